// Files in a folder another account may write: the data folder, whose group
// includes the service account, and the machine key's path. Every function
// here opens the path's last part without following a link, refuses
// anything but a plain file, and sets modes on the opened descriptor, so a
// program run as root can never be made to read, write or change a file the
// path does not name. A replacement is a new file made in
// the same folder and renamed over the name, which replaces a link planted
// there instead of writing through it.
//
// Programs that read, merge and replace one such file take TFolderSaveLock
// around it, so two saves at once never lose each other's change.
//
// Failures come back as words naming the path ("... is a symbolic link
// that is never followed"), empty on success, for callers to show or log.
#pragma once

#include <QByteArray>
#include <QString>

#include <functional>

namespace Quorvel {
namespace Platform {

/** The words that refuse a link found at path. */
QString LinkRefusedText(const QString &path);

enum class eNoFollowRead { Read, Missing, Refused };

/** Reads the plain file at path, at most maxBytes + 1 bytes (so a caller
 *  can tell an oversized file), without following a link. Missing: nothing
 *  at path (bytes empty). Refused: a link, something other than a plain
 *  file, or a read error, with error naming path and why. When narrowTo is
 *  not 0, mode bits of the opened file beyond narrowTo are taken away and
 *  the owner's bits of narrowTo given, unless the file has another name as
 *  well (a failure to do so is left alone: another account's file). */
eNoFollowRead ReadFileNoFollow(const QString &path, qint64 maxBytes, QByteArray *bytes, QString *error,
                               unsigned narrowTo = 0);

/** Replaces path by a new plain file holding bytes at mode (whatever the
 *  umask), made in path's folder, synced to disk and renamed over path.
 *  A link at path is refused and nothing is written. Empty on success, else
 *  the words of what failed. */
QString ReplaceFileNoFollow(const QString &path, const QByteArray &bytes, unsigned mode);

/** An advisory lock (flock) on the folder holding a file, held by a program
 *  from reading the file to replacing it, so programs saving it take turns.
 *  The folder itself is locked, opened read-only as a folder: no lock file
 *  is made beside the file, and nothing found at a name is ever opened.
 *  Waits at most waitMs for the program that holds it; Error() then says
 *  that another program is saving the file, naming it. onWait, when given,
 *  runs once (on the calling thread) before the wait, only when another
 *  program holds the lock at the first try. Released when the object goes,
 *  or when the program ends, however it ends. */
class TFolderSaveLock
{
public:
    TFolderSaveLock(const QString &filePath, int waitMs, const std::function<void()> &onWait = {});
    ~TFolderSaveLock();
    TFolderSaveLock(const TFolderSaveLock &) = delete;
    TFolderSaveLock &operator=(const TFolderSaveLock &) = delete;

    bool IsHeld() const { return m_fd >= 0; }
    /** Why the lock is not held; empty when it is. */
    QString Error() const { return m_error; }

private:
    int m_fd = -1;
    QString m_error;
};

} // namespace Platform
} // namespace Quorvel
