// Folders and programs a program run as root may act on without being led
// elsewhere by another account: each name of the path is opened from "/"
// down, one at a time, on the descriptor of the folder before it, and
// checked on what was opened. The caller then acts on the descriptor it
// gets back (fchmod, openat, fexecve), never on the path again, so nothing
// can be swapped between the check and the use.
//
// A folder is trusted when it is owned by root or by the running account
// and no other account may change its entries: it is writable by neither
// group nor others, or it has the sticky bit (as /tmp) and the entry taken
// from it is owned by root or the running account. A link is followed only
// when it lies in a trusted folder (then only root or this account made it);
// the names it gives are walked the same way.
//
// Failures come back as words naming the path and what is wrong with it.
#pragma once

#include <QString>

#include <sys/stat.h>

namespace Quorvel {
namespace Platform {

/** Opens the folder at path (absolute) read-only (O_DIRECTORY, close on
 *  exec), every folder on the way trusted as above; the folder itself must
 *  be owned by root or the running account (whether it keeps the entries
 *  the caller takes from it is the caller's to check). With create, missing
 *  folders are made on the way, each at mode (the umask applies). Returns
 *  the descriptor, or -1 with *error set. */
int OpenFolderFromRoot(const QString &path, bool create, unsigned mode, QString *error);

/** Whether no account but root and the running one can change the entry
 *  (entry) of a folder (folder): as for a trusted folder above. */
bool FolderKeepsEntry(const struct ::stat &folder, const struct ::stat &entry);

/** Opens the program at path for running it: its folder as above with
 *  OwnersChecked, and the program a plain executable file owned by root or
 *  the running account, writable by neither group nor others, not a link.
 *  The descriptor is opened read-only WITHOUT close-on-exec, so that a
 *  child may run it as "/proc/self/fd/N" (what fexecve does; a script's
 *  interpreter is handed that name and reads the same file). The caller
 *  closes it once the child has started. -1 with *error set. */
int OpenTrustedProgram(const QString &path, QString *error);

/** The name under which a child runs the program opened on fd. */
QString ProgramOfDescriptor(int fd);

} // namespace Platform
} // namespace Quorvel
