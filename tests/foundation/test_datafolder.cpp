#include <gtest/gtest.h>

#include "foundation/datafolder.h"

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
