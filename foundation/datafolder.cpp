#include "foundation/datafolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/nofollowfile.h"
#include "platform/systemfunctions.h"
#include "platform/trustedpath.h"

#ifdef Q_OS_WIN
#include "foundation/windowsfunctions.h"
#endif

namespace Quorvel {

namespace {

const char kFolderName[] = "QuorvelServer";
const char kSettingsFileName[] = "QuorvelServer.ini";

} // namespace

QString FindWindowsDataFolder(const QStringList &configLocations,
                              const QList<QStringList> &diskRows)
{
    static const QString programData = QStringLiteral("ProgramData");
    static const QString folder = QStringLiteral("/QuorvelServer/");

    for (const QString &location : configLocations) {
        const int at = location.lastIndexOf(programData, -1, Qt::CaseInsensitive);
        if (at >= 0)
            return location.left(at + programData.size()) + folder;
    }

    QString root = QStringLiteral("C:/");
    for (const QStringList &row : diskRows) {
        if (row.size() >= 3 && row.at(2).trimmed() == QLatin1String("3")) {
            root = row.at(1);
            break;
        }
    }
    return root + QLatin1Char('/') + programData + folder;
}

QString LinuxDataFolderPath(const QString &programData)
{
    if (programData.isEmpty())
        return QStringLiteral("/var/lib/") + QLatin1String(kFolderName) + QLatin1Char('/');
    const QString base = QDir::cleanPath(QDir(programData).absolutePath());
    return (base == QLatin1String("/") ? QString() : base) + QLatin1Char('/')
           + QLatin1String(kFolderName) + QLatin1Char('/');
}

QString GetDataFolderPath()
{
#ifdef Q_OS_WIN
    const QStringList locations =
        QStandardPaths::standardLocations(QStandardPaths::ConfigLocation);
    bool named = false;
    for (const QString &location : locations)
        named = named || location.contains(QLatin1String("ProgramData"), Qt::CaseInsensitive);
    // The disk listing is only needed when no location names ProgramData.
    return FindWindowsDataFolder(locations, named ? QList<QStringList>() : ListLogicalDisks());
#else
    return LinuxDataFolderPath(QFile::decodeName(qgetenv("PROGRAMDATA")));
#endif
}

QString GetSettingsFilePath()
{
    const QString folder = GetDataFolderPath();
    if (folder.isEmpty())
        return QString();
    return folder + QLatin1String(kSettingsFileName);
}

/* Modes of the server's private files */

namespace {

bool StatPath(const QString &path, struct stat *st)
{
    return ::stat(QFile::encodeName(path).constData(), st) == 0;
}

} // namespace

bool IsSharedDataFolder(const QString &folder)
{
    struct stat st;
    return StatPath(folder, &st) && S_ISDIR(st.st_mode) && (st.st_mode & S_ISGID);
}

namespace {

// The folder holding the data folder. Run as root, every folder from "/"
// down must be one no other account can change (missing ones are made);
// otherwise it is opened as named, made first when missing.
int OpenDataFolderParent(const QString &parent, QString *error)
{
    if (::geteuid() == 0)
        return Platform::OpenFolderFromRoot(parent, true, 0755, error);
    if (!QDir().mkpath(parent)) {
        *error = QStringLiteral("%1 cannot be made").arg(parent);
        return -1;
    }
    const int fd = ::open(QFile::encodeName(parent).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        *error = QStringLiteral("%1: %2").arg(parent, Platform::ErrorCodeText(errno));
    return fd;
}

// The data folder, made at 0700 when missing, opened without following a
// link; -1 with *error naming it.
int OpenDataFolder(int parentFd, const QString &path, QString *error)
{
    const QByteArray name = QFile::encodeName(QFileInfo(path).fileName());
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(parentFd, name.constData(), flags);
    if (fd < 0 && errno == ENOENT && (::mkdirat(parentFd, name.constData(), 0700) == 0 || errno == EEXIST))
        fd = ::openat(parentFd, name.constData(), flags);
    if (fd >= 0)
        return fd;
    const int code = errno;
    struct stat st {};
    if (::fstatat(parentFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        *error = Platform::LinkRefusedText(path);
    else if (code == ENOTDIR)
        *error = QStringLiteral("%1 is not a folder").arg(path);
    else
        *error = QStringLiteral("%1: %2").arg(path, Platform::ErrorCodeText(code));
    return -1;
}

} // namespace

bool KeepDataFolderPrivate(const QString &folder, QString *error)
{
    QString ignored;
    QString &why = error ? *error : ignored;
    const QString path = QDir::cleanPath(QDir(folder).absolutePath());
    const int parentFd = OpenDataFolderParent(QFileInfo(path).absolutePath(), &why);
    if (parentFd < 0)
        return false;
    const int fd = path == QLatin1String("/") ? -1 : OpenDataFolder(parentFd, path, &why);
    struct stat parentStat {};
    struct stat st {};
    bool kept = fd >= 0 && ::fstat(parentFd, &parentStat) == 0 && ::fstat(fd, &st) == 0;
    // Run as root, a folder that another account could swap for another
    // under its name (in a sticky folder such as /tmp) is no data folder.
    if (kept && ::geteuid() == 0 && !Platform::FolderKeepsEntry(parentStat, st)) {
        why = QStringLiteral("%1 may be changed by another account than root").arg(path);
        kept = false;
    }
    if (kept) {
        const mode_t allowed = (st.st_mode & S_ISGID) ? 02770 : 0700;
        const mode_t mode = st.st_mode & 07777;
        const mode_t wanted = (mode & allowed) | 0700;
        kept = wanted == mode || ::fchmod(fd, wanted) == 0;
        if (!kept)
            why = QStringLiteral("%1: %2").arg(path, Platform::ErrorCodeText(errno));
    }
    if (fd >= 0)
        ::close(fd);
    ::close(parentFd);
    return kept;
}

unsigned DatabaseFileModeFor(const QString &folder)
{
    return IsSharedDataFolder(folder) ? 0660 : 0600;
}

namespace {

// One database file, never through a link: a missing database is made
// empty at the mode (SQLite gives its -wal, -shm and -journal files the mode
// of the database); an existing file gets the mode. The file is held by an
// O_PATH descriptor only: closing a descriptor opened for reading or
// writing would drop the locks this program's other connections hold on it.
QString KeepDatabaseFile(const QString &path, mode_t wanted, bool create, bool setMode = true)
{
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int code = errno;
        if (code != ENOENT)
            return QStringLiteral("%1: %2").arg(path, Platform::ErrorCodeText(code));
        if (create) {
            const int made = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, wanted);
            if (made >= 0) {
                (void)::fchmod(made, wanted); // the umask may have taken bits the mode needs
                ::close(made);
            }
        }
        return QString(); // the open says why a database could not be made
    }
    struct stat st {};
    QString refused;
    if (::fstat(fd, &st) != 0)
        refused = QStringLiteral("%1: %2").arg(path, Platform::ErrorCodeText(errno));
    else if (S_ISLNK(st.st_mode))
        refused = Platform::LinkRefusedText(path);
    else if (!S_ISREG(st.st_mode))
        refused = QStringLiteral("%1 is not a plain file").arg(path);
    // Set on the file checked, through its descriptor; a file with another
    // name as well may be one outside the folder and keeps its mode.
    else if (setMode && (st.st_mode & 07777) != wanted && st.st_nlink == 1)
        (void)::chmod(QByteArray("/proc/self/fd/" + QByteArray::number(fd)).constData(), wanted);
    ::close(fd);
    return refused;
}

} // namespace

QString KeepDatabaseFilesPrivate(const QString &databaseName)
{
    if (databaseName.isEmpty() || databaseName == QLatin1String(":memory:")
        || databaseName.startsWith(QLatin1String("file:")))
        return QString();
    const QFileInfo info(databaseName);
    if (!QFileInfo::exists(info.absolutePath()))
        return QString(); // the open says so
    const mode_t wanted = DatabaseFileModeFor(info.absolutePath());
    const QString path = info.absoluteFilePath();
    for (const char *suffix : {"", "-wal", "-shm", "-journal"}) {
        const QString refused = KeepDatabaseFile(path + QLatin1String(suffix), wanted, *suffix == '\0');
        if (!refused.isEmpty())
            return refused;
    }
    return QString();
}

QString CheckDatabaseFilesAsTheyAre(const QString &databaseName)
{
    const QString path = QFileInfo(databaseName).absoluteFilePath();
    if (!QFileInfo::exists(QFileInfo(path).absolutePath()))
        return QString(); // the open says so
    for (const char *suffix : {"", "-wal", "-shm", "-journal"}) {
        const QString refused = KeepDatabaseFile(path + QLatin1String(suffix), 0, false, false);
        if (!refused.isEmpty())
            return refused;
    }
    return QString();
}

} // namespace Quorvel
