// The settings store's working copy of the settings file.
//
// QSettings reads and writes its file by name and follows a link there (its
// atomic save even renames over the link's target). The settings file lies
// in the data folder, which the service account writes, so the settings
// object never lets QSettings near it: the object holds the file's bytes
// only while it reads or saves them, and QSettings works on a working copy
// made for that one read or save and removed right after it. Between two
// of them no copy exists, so nothing a cleaner of the temporary folder or
// another account does to it can reach the file.
//
// Each settings object has a copy name of its own (never used again in the
// program), so no two objects share what QSettings keeps of a file. The
// copies lie in one folder of the program's own, made 0700 in the temporary
// folder and reached only through a descriptor held open on it (the name
// QSettings is given goes through /proc/self/fd): a folder renamed away and
// a link put in its place is never followed, and a folder removed by a
// cleaner is made again at the next read or save. The folder is removed,
// by descriptor, with the program's last settings object; a folder left by
// a program that ended without removing it is removed the same way by the
// next.
//
// The real file is read and replaced through platform/nofollowfile.h,
// which never follows a link. All functions may be called from any thread.
#pragma once

#include <QByteArray>
#include <QString>

namespace Quorvel {
namespace Server {

class TSettingsCopy
{
public:
    /** Takes a copy name of its own; makes nothing yet. */
    TSettingsCopy();
    /** Removes the copy if it is there; the program's last object removes
     *  the folder. */
    ~TSettingsCopy();
    TSettingsCopy(const TSettingsCopy &) = delete;
    TSettingsCopy &operator=(const TSettingsCopy &) = delete;

    /** The name the store is given. */
    QString Path() const { return m_path; }

    /** Makes the copy afresh holding bytes, with a time stamp the store has
     *  not seen (so it reads it again). Empty, or the words of why the copy
     *  could not be made or filled (temporary folder full or unwritable),
     *  naming the settings file realPath. */
    QString Put(const QByteArray &bytes, const QString &realPath);
    /** The copy's bytes as the store left them; the copy is removed. */
    QString Take(QByteArray *bytes, const QString &realPath);
    /** Removes the copy (and anything the store left beside it). */
    void Remove();

    /** The real file's bytes, read without following a link: missing is
     *  empty bytes and *exists false. Empty, or the words of why the file
     *  cannot be taken in (a link, not a plain file, unreadable, larger than
     *  any settings file). Mode bits beyond narrowTo are taken away when it
     *  is not 0. */
    static QString ReadReal(const QString &realPath, unsigned narrowTo, QByteArray *bytes, bool *exists);

private:
    QString m_path;
    QByteArray m_name; // inside the folder
};

} // namespace Server
} // namespace Quorvel
