// Data folder and settings-file path: where both programs keep
// QuorvelServer.ini (and, with the default profile, the SQLite database).
//
// The server's entry and the controller take the settings path from
// GetSettingsFilePath and open the settings on it. Nothing here creates the
// folder or the file; every function may be called from any thread.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>

namespace Quorvel {

/** The data folder, ending with "/". On Linux "$PROGRAMDATA/QuorvelServer/"
 *  when PROGRAMDATA is set and not empty (made absolute), else
 *  "/var/lib/QuorvelServer/". On Windows the search of
 *  FindWindowsDataFolder over the machine's configuration locations and
 *  logical disks. */
QString GetDataFolderPath();

/** GetDataFolderPath() + "QuorvelServer.ini"; empty only when the folder is
 *  empty, which the Linux rule never gives. */
QString GetSettingsFilePath();

/** The Linux rule of GetDataFolderPath for a given PROGRAMDATA value. */
QString LinuxDataFolderPath(const QString &programData);

/** The Windows search, as a pure function:
 *  1. the first of configLocations that contains "ProgramData" (letter case
 *     ignored), cut right after its last occurrence, + "/QuorvelServer/";
 *  2. otherwise a drive root — the second element of the first disk row
 *     whose third element (drive type) is "3", a local fixed disk, else
 *     "C:/" — followed by "/ProgramData/QuorvelServer/" (so a root of "C:/"
 *     gives "C://ProgramData/QuorvelServer/").
 *  Disk rows are the rows of the logical-disk listing (name, root, type). */
QString FindWindowsDataFolder(const QStringList &configLocations,
                              const QList<QStringList> &diskRows);

} // namespace Quorvel
