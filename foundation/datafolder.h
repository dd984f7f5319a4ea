// Data folder and settings-file path: where both programs keep
// QuorvelServer.ini (and, with the default profile, the SQLite database).
//
// The server's entry and the controller take the settings path from
// GetSettingsFilePath and open the settings on it. The path functions create
// nothing; the Keep...Private functions create and narrow the folder and the
// database files. Every function may be called from any thread.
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

/** Whether folder carries the setgid bit: the service group's shared data
 *  folder, where the group may use the server's files too. */
bool IsSharedDataFolder(const QString &folder);

/** The data folder made or kept private whatever the umask: created when
 *  missing (with any missing parents) at 0700; an existing folder loses any
 *  mode bit beyond 0700, or beyond 02770 when it is the group's shared
 *  folder, set on the folder opened without following a link. A link at
 *  the folder's name is refused and named; run as root, so is a folder on
 *  the way that another account could change (platform/trustedpath.h), so
 *  that nothing outside it is ever made or changed. False, with *error
 *  naming the folder and why, when it cannot be created, opened or
 *  changed. */
bool KeepDataFolderPrivate(const QString &folder, QString *error = nullptr);

/** The mode the database and its journal files are kept at in folder:
 *  0600, or 0660 in the group's shared folder. */
unsigned DatabaseFileModeFor(const QString &folder);

/** Before an SQLite database is opened: a missing file is created empty at
 *  DatabaseFileModeFor its folder (SQLite gives its -wal, -shm and -journal
 *  files the mode of the database), and the database and any existing
 *  journal files at another mode are set to it, each through its opened
 *  descriptor. The folder may be one another account writes: a link at the
 *  database's name or a journal's is never followed and is refused, with
 *  words naming it, as is anything but a plain file; empty when the open
 *  may go ahead. Names SQLite does not read as a plain file path
 *  (":memory:", "file:" names) and a missing folder are left alone (the
 *  open reports the folder). */
QString KeepDatabaseFilesPrivate(const QString &databaseName);

/** The same checks as KeepDatabaseFilesPrivate for a database opened as it
 *  is (one a settings file names outside its own folder): a link or
 *  anything but a plain file at the database's name or a journal's is
 *  refused with words naming it; nothing is made and no mode is changed.
 *  Empty when the open may go ahead (a missing file too). */
QString CheckDatabaseFilesAsTheyAre(const QString &databaseName);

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
