#include <gtest/gtest.h>

#include "foundation/datafolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

using namespace Quorvel;

TEST(DataFolder, WindowsSearchOverLocationsAndDisks)
{
    struct Case {
        const char *name;
        QStringList locations;
        QList<QStringList> disks;
        const char *folder;
    };
    const QStringList users = {QStringLiteral("C:/Users/op/AppData/Local/QuorvelServer")};
    const Case cases[] = {
        {"location with ProgramData", {users.at(0), QStringLiteral("C:/ProgramData/QuorvelServer")}, {},
         "C:/ProgramData/QuorvelServer/"},
        {"lower case kept", {QStringLiteral("D:/programdata/Vendor/App")}, {}, "D:/programdata/QuorvelServer/"},
        {"last occurrence", {QStringLiteral("E:/ProgramData/x/PROGRAMDATA/y")}, {}, "E:/ProgramData/x/PROGRAMDATA/QuorvelServer/"},
        {"first matching location wins", {QStringLiteral("F:/ProgramData/a"), QStringLiteral("C:/ProgramData/b")}, {},
         "F:/ProgramData/QuorvelServer/"},
        {"no location, fixed disk C", users, {{QStringLiteral("C:"), QStringLiteral("C:/"), QStringLiteral("3")}},
         "C://ProgramData/QuorvelServer/"},
        {"no location, empty disk list", users, {}, "C://ProgramData/QuorvelServer/"},
        {"first fixed disk taken", {},
         {{QStringLiteral("A:"), QStringLiteral("A:/"), QStringLiteral("2")},
          {QStringLiteral("D:"), QStringLiteral("D:/"), QStringLiteral("3")},
          {QStringLiteral("E:"), QStringLiteral("E:/"), QStringLiteral("3")}},
         "D://ProgramData/QuorvelServer/"},
        {"short rows ignored", {}, {{QStringLiteral("Z:")}, {}}, "C://ProgramData/QuorvelServer/"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(FindWindowsDataFolder(c.locations, c.disks), QString::fromLatin1(c.folder)) << c.name;
}

TEST(DataFolder, LinuxFolderComesFromProgramDataOrVarLib)
{
    EXPECT_EQ(LinuxDataFolderPath(QString()), QStringLiteral("/var/lib/QuorvelServer/"));
    EXPECT_EQ(LinuxDataFolderPath(QStringLiteral("/srv/pd")), QStringLiteral("/srv/pd/QuorvelServer/"));
    EXPECT_EQ(LinuxDataFolderPath(QStringLiteral("/srv/pd/")), QStringLiteral("/srv/pd/QuorvelServer/"));
    EXPECT_EQ(LinuxDataFolderPath(QStringLiteral("/")), QStringLiteral("/QuorvelServer/"));
    const QString relative = LinuxDataFolderPath(QStringLiteral("rel"));
    EXPECT_TRUE(relative.startsWith(QLatin1Char('/'))) << qPrintable(relative);
    EXPECT_TRUE(relative.endsWith(QStringLiteral("/rel/QuorvelServer/")));

    const QByteArray old = qgetenv("PROGRAMDATA");
    const bool had = qEnvironmentVariableIsSet("PROGRAMDATA");
    qputenv("PROGRAMDATA", "/tmp/qv-data-test");
    EXPECT_EQ(GetDataFolderPath(), QStringLiteral("/tmp/qv-data-test/QuorvelServer/"));
    EXPECT_EQ(GetSettingsFilePath(), QStringLiteral("/tmp/qv-data-test/QuorvelServer/QuorvelServer.ini"));
    qputenv("PROGRAMDATA", "");
    EXPECT_EQ(GetSettingsFilePath(), QStringLiteral("/var/lib/QuorvelServer/QuorvelServer.ini"));
    qunsetenv("PROGRAMDATA");
    EXPECT_EQ(GetSettingsFilePath(), QStringLiteral("/var/lib/QuorvelServer/QuorvelServer.ini"));
    if (had)
        qputenv("PROGRAMDATA", old);
}

namespace {

unsigned ModeOf(const QString &path)
{
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777) : 01000;
}

} // namespace

// The data folder is made private whatever the umask, and an existing one
// loses what it has beyond 0700 (02770 for the service group's setgid
// folder); narrower modes stay.
TEST(DataFolder, FolderIsMadeAndKeptPrivate)
{
    QTemporaryDir scratch;
    const mode_t oldMask = ::umask(0);
    const QString made = scratch.filePath(QStringLiteral("parent/QuorvelServer/"));
    EXPECT_TRUE(KeepDataFolderPrivate(made));
    EXPECT_EQ(ModeOf(made), 0700u);
    ::umask(022);
    struct Case
    {
        mode_t before;
        unsigned after;
    };
    const Case cases[] = {
        {0755, 0700}, {0777, 0700}, {01777, 0700}, {0700, 0700}, {0500, 0700},
        {02775, 02770}, {02777, 02770}, {02770, 02770}, {02750, 02750},
    };
    const QString folder = scratch.filePath(QStringLiteral("existing"));
    ASSERT_TRUE(QDir().mkpath(folder));
    for (const Case &c : cases) {
        ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), c.before), 0);
        EXPECT_TRUE(KeepDataFolderPrivate(folder));
        EXPECT_EQ(ModeOf(folder), c.after) << std::oct << c.before;
        EXPECT_EQ(IsSharedDataFolder(folder), (c.before & S_ISGID) != 0);
        EXPECT_EQ(DatabaseFileModeFor(folder), (c.before & S_ISGID) ? 0660u : 0600u);
    }
    // A file in the folder's place is no folder.
    const QString file = scratch.filePath(QStringLiteral("file"));
    QFile(file).open(QIODevice::WriteOnly);
    EXPECT_FALSE(KeepDataFolderPrivate(file));
    ::umask(oldMask);
}

// The service account writes the data folder: a link it planted at the
// database's name or a journal's once had the database's mode set on the
// file it named. The link is refused and named; that file stays as it was.
TEST(DataFolder, ALinkAtTheDatabaseOrAJournalIsRefusedAndWhatItNamesKeepsItsMode)
{
    QTemporaryDir scratch;
    const QString folder = scratch.filePath(QStringLiteral("QuorvelServer"));
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 02770), 0);
    const QString outside = scratch.filePath(QStringLiteral("passwd"));
    {
        QFile file(outside);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("root:x:0:0::/root:/bin/sh\n");
    }
    ASSERT_EQ(::chmod(QFile::encodeName(outside).constData(), 0644), 0);
    const QString database = folder + QStringLiteral("/qvs.db");
    for (const char *suffix : {"", "-wal", "-shm", "-journal"}) {
        QFile::remove(database);
        if (*suffix) {
            ASSERT_TRUE(QFile(database).open(QIODevice::WriteOnly)); // the database itself is a file
        }
        const QString link = database + QLatin1String(suffix);
        ASSERT_EQ(::symlink(QFile::encodeName(outside).constData(), QFile::encodeName(link).constData()), 0);
        const QString refused = KeepDatabaseFilesPrivate(database);
        EXPECT_TRUE(refused.contains(link) && refused.contains(QLatin1String("symbolic link"))) << refused.toStdString();
        EXPECT_EQ(ModeOf(outside), 0644u) << suffix;
        ASSERT_EQ(::unlink(QFile::encodeName(link).constData()), 0);
    }
    // Without a link the files are made and kept at the group's mode.
    EXPECT_EQ(KeepDatabaseFilesPrivate(database), QString());
    EXPECT_EQ(ModeOf(database), 0660u);
}

// The server's start once set the data folder's mode by name: a link put in
// its place by the owner of the folder above had the folder it named made
// 0700. A link there is refused and named, and, run as root, so is a folder
// on the way that another account owns; the target keeps its mode.
TEST(DataFolder, ALinkInTheDataFoldersPlaceIsRefusedAndWhatItNamesKeepsItsMode)
{
    QTemporaryDir scratch;
    ASSERT_EQ(::chmod(QFile::encodeName(scratch.path()).constData(), 0755), 0);
    const QString target = scratch.filePath(QStringLiteral("target"));
    ASSERT_TRUE(QDir().mkpath(target));
    ASSERT_EQ(::chmod(QFile::encodeName(target).constData(), 0755), 0);
    struct Case
    {
        const char *label;
        const char *parent;
        uid_t owner; // of the parent
        const char *words;
    };
    std::vector<Case> cases = {{"a link in an own folder", "own", ::geteuid(), "is a symbolic link that is never followed"}};
    if (::geteuid() == 0)
        cases.push_back({"a link in another account's folder", "others", 65534, "may be changed by another account"});
    for (const Case &c : cases) {
        const QString parent = scratch.filePath(QLatin1String(c.parent));
        ASSERT_TRUE(QDir().mkpath(parent));
        const QString folder = parent + QStringLiteral("/QuorvelServer");
        ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(folder).constData()), 0);
        ASSERT_EQ(::lchown(QFile::encodeName(folder).constData(), c.owner, c.owner), 0);
        ASSERT_EQ(::chown(QFile::encodeName(parent).constData(), c.owner, c.owner), 0);
        QString error;
        EXPECT_FALSE(KeepDataFolderPrivate(folder + QLatin1Char('/'), &error)) << c.label;
        EXPECT_TRUE(error.contains(QLatin1String(c.words))) << c.label << ": " << error.toStdString();
        EXPECT_EQ(ModeOf(target), 0755u) << c.label;
        // Run as root, nothing is made in another account's folder either.
        if (c.owner != ::geteuid()) {
            ASSERT_EQ(::unlink(QFile::encodeName(folder).constData()), 0);
            EXPECT_FALSE(KeepDataFolderPrivate(folder, &error)) << c.label;
            EXPECT_FALSE(QFileInfo::exists(folder)) << c.label;
        }
    }
}
