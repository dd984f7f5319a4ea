// The settings store's private copy of the settings file.
//
// QSettings reads and writes its file by name and follows a link there (its
// atomic save even renames over the link's target). The settings file lies
// in the data folder, which the service account writes, so the settings
// object never lets QSettings near it: QSettings works on a copy in a
// folder of this process's own (made 0700 in the temporary folder), and
// this class moves the bytes between the copy and the real file through
// platform/nofollowfile.h, which never follows a link and replaces the file
// by a new one made in its folder.
//
// Every settings object of the process on one file shares one copy, as
// QSettings shares one store per file name, so what one object wrote is
// seen by the others before any sync. All functions may be called from any
// thread; each runs under one process-wide lock.
#pragma once

#include <QByteArray>
#include <QString>

namespace Quorvel {
namespace Server {

class TSettingsCopy
{
public:
    /** The copy's path for the settings file at realPath, filled from the
     *  real file when this is the first object on it. loadError gets the
     *  words when the real file is there and cannot be taken in (a link,
     *  not a plain file, unreadable); the copy then starts empty. Wider
     *  mode bits of the real file than mode are taken away. */
    static QString Acquire(const QString &realPath, unsigned mode, QString *loadError);
    /** One object fewer on realPath; the last one removes the copy. */
    static void Release(const QString &realPath);
    /** Before the store syncs: what another program saved in the real file
     *  since it was last taken in goes into the copy (the store then reads
     *  it and adds its own unsaved changes). Empty, or the words of why the
     *  real file cannot be read. */
    static QString TakeIn(const QString &realPath);
    /** After the store synced the copy: the copy's bytes replace the real
     *  file when they differ from what it holds. Empty, or the words of why
     *  the file was not written. */
    static QString PutOut(const QString &realPath, unsigned mode);
};

} // namespace Server
} // namespace Quorvel
