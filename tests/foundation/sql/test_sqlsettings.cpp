// Connection profiles: type vocabulary, comparison, labels, list search and
// sort, and the settings-file form with protected passwords.
#include "foundation/sql/sqlsettings.h"
#include "foundation/sql/sqlite.h"
#include "tests/foundation/sql/sqltestenv.h"
#include "tests/support/testsupport.h"

#include <QSettings>

#include <gtest/gtest.h>

using namespace Quorvel::Database;

namespace {

// Checks connection profiles first as plain values and then as entries of a settings file.
// MakeProfile gives a completely filled profile that the cases alter, and Names reduces a list to
// its connection names so that order can be compared. The file tests write through QSettings,
// which puts its data on disk when synced or destroyed, so raw bytes are inspected only after one
// of these. Stored passwords depend on the key file in use at that moment, which one test
// exchanges and then restores.
TQKSQLSettings MakeProfile(const QString &name, int type = TQKSQLSettings::MSSqlServer)
{
    TQKSQLSettings p;
    p.SetType(type);
    p.SetConnectionName(name);
    p.SetAddress(QStringLiteral("db.example.test"));
    p.SetPort(1433);
    p.SetDatabaseName(QStringLiteral("QV"));
    p.SetUserName(QStringLiteral("qvs"));
    // The password follows from the name, so profiles with different names also differ here, and
    // the raw file can be searched for the common prefix.
    p.SetPassword(QStringLiteral("pw-") + name);
    return p;
}

QStringList Names(const TQKSQLSettingsList &list)
{
    QStringList names;
    for (const TQKSQLSettings &p : list)
        names << p.GetConnectionName();
    return names;
}

} // namespace

TEST(SQLSettingsTypes, TypeFromKey_LastKeyFoundWinsIgnoringCase)
{
    // "Last" refers to the order of the keys and not to their position in the text: "MSSqlServer
    // then SQLite" gives 1, because MSSqlServer comes after SQLite in the key list. A text that
    // contains no key at all gives 2, the code of Unknown.
    const struct {
        const char *text;
        int type;
    } cases[] = {
        {"sqlite", 0},
        {"SQLite", 0},
        {"MSSQLSERVER", 1},
        {"MSSqlServer", 1},
        {"", 2},
        {"Oracle", 2},
        {"Unknown", 2},
        {"SQLite or MSSqlServer", 1},
        {"MSSqlServer then SQLite", 1},
        {"SQLite Unknown", 2},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(SQLTypeFromKey(QString::fromLatin1(c.text)), c.type) << c.text;
        TQKSQLSettings p;
        p.SetTypeFromKey(QString::fromLatin1(c.text));
        EXPECT_EQ(p.GetType(), c.type) << c.text;
    }
}

TEST(SQLSettingsTypes, KeysAndDisplayNames_EmptyOutsideTheThreeCodes)
{
    EXPECT_EQ(SQLTypeKeys(), (QStringList{"SQLite", "MSSqlServer", "Unknown"}));
    EXPECT_EQ(SQLTypeDisplayNames(), (QStringList{"SQLite", "Microsoft SQL Server", "Unknown"}));
    // -1 and 3 are the neighbours of the valid range 0 to 2.
    for (int code : {-1, 3, 7}) {
        EXPECT_TRUE(SQLTypeToKey(code).isEmpty()) << code;
        EXPECT_TRUE(SQLTypeToDisplayName(code).isEmpty()) << code;
    }
}

TEST(SQLSettingsProfile, LabelValidityAndPort)
{
    TQKSQLSettings p = MakeProfile(QStringLiteral("Main"));
    EXPECT_EQ(p.GetLabel(), QStringLiteral("Main (Microsoft SQL Server)"));
    // The setter stores an unknown code as it is. The label then keeps its brackets around an
    // empty type name.
    p.SetType(7);
    EXPECT_EQ(p.GetType(), 7);
    EXPECT_EQ(p.GetLabel(), QStringLiteral("Main ()"));

    TQKSQLSettings fresh;
    EXPECT_EQ(fresh.GetType(), 2);
    EXPECT_EQ(fresh.GetPort(), 0);
    EXPECT_FALSE(fresh.IsValid());

    // A profile is valid with a known type, a connection name and a database name. The steps below
    // take these away one at a time.
    TQKSQLSettings unknown = MakeProfile(QStringLiteral("Main"), TQKSQLSettings::Unknown);
    EXPECT_FALSE(unknown.IsValid());
    TQKSQLSettings sqlite = MakeProfile(QStringLiteral("Main"), TQKSQLSettings::SQLite);
    EXPECT_TRUE(sqlite.IsValid());
    sqlite.SetDatabaseName(QString());
    EXPECT_FALSE(sqlite.IsValid());
    sqlite.SetDatabaseName(QStringLiteral("x.db"));
    sqlite.SetConnectionName(QString());
    EXPECT_FALSE(sqlite.IsValid());

    // The setter keeps the low 16 bits: 70000 - 65536 = 4464. A port text from a settings file is
    // treated differently and reads as 0 when out of range.
    p.SetPort(70000);
    EXPECT_EQ(p.GetPort(), 4464);
}

TEST(SQLSettingsProfile, Equality_EveryFieldCountsAndTextsAreCaseSensitive)
{
    const TQKSQLSettings base = MakeProfile(QStringLiteral("Main"));
    EXPECT_TRUE(base == MakeProfile(QStringLiteral("Main")));

    // Each change touches one field, and most differ from the base in letter case alone, so a
    // comparison that ignored case would fail here.
    const std::function<void(TQKSQLSettings &)> changes[] = {
        [](TQKSQLSettings &p) { p.SetType(0); },
        [](TQKSQLSettings &p) { p.SetConnectionName(QStringLiteral("MAIN")); },
        [](TQKSQLSettings &p) { p.SetAddress(QStringLiteral("DB.example.test")); },
        [](TQKSQLSettings &p) { p.SetPort(1434); },
        [](TQKSQLSettings &p) { p.SetDatabaseName(QStringLiteral("qv")); },
        [](TQKSQLSettings &p) { p.SetUserName(QStringLiteral("QVS")); },
        [](TQKSQLSettings &p) { p.SetPassword(QStringLiteral("PW-Main")); },
    };
    for (size_t i = 0; i < sizeof(changes) / sizeof(changes[0]); ++i) {
        // A new copy for each change keeps an earlier difference from hiding a field that is not
        // compared.
        TQKSQLSettings changed = base;
        changes[i](changed);
        EXPECT_TRUE(changed != base) << "change " << i;
        EXPECT_FALSE(changed == base) << "change " << i;
    }
}

TEST(SQLSettingsList, IndexOfIgnoresCaseAndFindsTheFirst)
{
    TQKSQLSettingsList list;
    // Beta and beta count as the same name in a search. The earlier position 1 wins, so the entry
    // at 2 cannot be found by name.
    list << MakeProfile(QStringLiteral("Alpha")) << MakeProfile(QStringLiteral("Beta"))
         << MakeProfile(QStringLiteral("beta"));
    EXPECT_EQ(list.IndexOf(QStringLiteral("ALPHA")), 0);
    EXPECT_EQ(list.IndexOf(QStringLiteral("BETA")), 1);
    EXPECT_EQ(list.IndexOf(QStringLiteral("Gamma")), -1);
    EXPECT_EQ(TQKSQLSettingsList().IndexOf(QString()), -1);
}

TEST(SQLSettingsList, SortComparesCodeUnitsUpperCaseFirst)
{
    TQKSQLSettingsList list;
    // The code units are B 0x42, Z 0x5a, a 0x61, b 0x62 and 0xe9 for the accented letter. Ordering
    // by them puts all capitals before small letters and does not depend on the locale.
    for (const char *name : {"b", "Z", "a", "\xc3\xa9", "B"})
        list << MakeProfile(QString::fromUtf8(name));
    list.Sort(true);
    EXPECT_EQ(Names(list), (QStringList{"B", "Z", "a", "b", QString::fromUtf8("\xc3\xa9")}));
    list.Sort(false);
    EXPECT_EQ(Names(list), (QStringList{QString::fromUtf8("\xc3\xa9"), "b", "a", "Z", "B"}));
}

// GoogleTest creates a new fixture object for each test, so each one gets its own environment
// object.
class SQLSettingsFile : public ::testing::Test
{
protected:
    QString IniPath() const { return m_env.Path(QStringLiteral("QuorvelServer.ini")); }
    // Reads the file itself, so changes that a QSettings object still holds in memory do not show.
    QByteArray RawIni() const { return QvTest::ReadFileBytes(IniPath()); }

    TSqlTestEnv m_env;
};

TEST_F(SQLSettingsFile, MissingKeysReadAsDefaults)
{
    QSettings settings(IniPath(), QSettings::IniFormat);
    const TQKSQLSettings p = ReadSQLSettings(settings, QStringLiteral("db"));
    EXPECT_EQ(p.GetType(), 2);
    EXPECT_EQ(p.GetConnectionName(), QStringLiteral("Default"));
    EXPECT_EQ(p.GetPort(), 0);
    EXPECT_TRUE(p.GetAddress().isEmpty());
    EXPECT_TRUE(p.GetDatabaseName().isEmpty());
    EXPECT_TRUE(p.GetUserName().isEmpty());
    EXPECT_TRUE(p.GetPassword().isEmpty());
    // A password that was never stored is empty but not unreadable. The difference matters because
    // an unreadable one blocks the connection.
    EXPECT_FALSE(p.IsPasswordUnreadable());
}

TEST_F(SQLSettingsFile, ProfileRoundTripsAndTheFileNeverHoldsThePlainPassword)
{
    TQKSQLSettings written = MakeProfile(QStringLiteral("Main"));
    // Semicolon, equals sign and brace have a meaning in INI files or connection texts, and the
    // accented letter tests the encoding.
    const QString password = QString::fromUtf8("S3cr;et}=P\xc3\xa4ss word");
    written.SetPassword(password);
    {
        // The inner scope ends the QSettings object, which writes the file before its bytes are
        // read.
        QSettings settings(IniPath(), QSettings::IniFormat);
        written.Save(settings, QStringLiteral("db"));
    }
    const QByteArray raw = RawIni();
    EXPECT_FALSE(raw.contains(password.toUtf8()));
    // QSettings escapes some characters, so a plain password might not match byte for byte. The
    // simple start of it would still be found.
    EXPECT_FALSE(raw.contains("S3cr"));
    EXPECT_TRUE(raw.contains("type=MSSqlServer"));
    EXPECT_TRUE(raw.contains("port=1433"));

    QSettings settings(IniPath(), QSettings::IniFormat);
    TQKSQLSettings read;
    read.Load(settings, QStringLiteral("db"));
    EXPECT_TRUE(read == written);
    EXPECT_EQ(read.GetPassword(), password);
}

TEST_F(SQLSettingsFile, StoredTypeAndPortTextsAreReadLeniently)
{
    // An unreadable port reads as 0 whether it is negative, too large or not a number, while
    // 65535, the largest valid one, is kept. An unreadable type becomes 2.
    const struct {
        const char *type;
        const char *port;
        int wantType;
        int wantPort;
    } cases[] = {
        {"sqlite", "0", 0, 0},
        {"MSSQLSERVER", "1433", 1, 1433},
        {"", "70000", 2, 0}, // out of range: unreadable, never 70000 & 0xffff
        {"sqlite", "65535", 0, 65535},
        {"sqlite", "-1", 0, 0},
        {"Oracle", "abc", 2, 0},
    };
    for (const auto &c : cases) {
        QSettings settings(IniPath(), QSettings::IniFormat);
        settings.setValue(QStringLiteral("db/type"), QString::fromLatin1(c.type));
        settings.setValue(QStringLiteral("db/port"), QString::fromLatin1(c.port));
        const TQKSQLSettings p = ReadSQLSettings(settings, QStringLiteral("db"));
        EXPECT_EQ(p.GetType(), c.wantType) << c.type;
        EXPECT_EQ(p.GetPort(), c.wantPort) << c.port;
    }
}

TEST_F(SQLSettingsFile, OutOfRangeTypeIsWrittenEmptyAndReadsBackUnknown)
{
    // Code 7 has no key, so an empty text is stored. Reading that back finds no key either and
    // gives 2, so the odd code does not survive the file.
    TQKSQLSettings p = MakeProfile(QStringLiteral("Main"), 7);
    QSettings settings(IniPath(), QSettings::IniFormat);
    WriteSQLSettings(p, settings, QStringLiteral("db"));
    EXPECT_EQ(settings.value(QStringLiteral("db/type")).toString(), QString());
    EXPECT_EQ(ReadSQLSettings(settings, QStringLiteral("db")).GetType(), 2);
}

TEST_F(SQLSettingsFile, HandWrittenPlainPasswordIsUsedAndStoredProtectedOnNextWrite)
{
    {
        QSettings settings(IniPath(), QSettings::IniFormat);
        // Stands for a file edited by a person: the password is stored without the protected form
        // that Save writes.
        settings.setValue(QStringLiteral("db/type"), QStringLiteral("MSSqlServer"));
        settings.setValue(QStringLiteral("db/password"), QStringLiteral("typed-by-hand"));
    }
    QSettings settings(IniPath(), QSettings::IniFormat);
    TQKSQLSettings p = ReadSQLSettings(settings, QStringLiteral("db"));
    EXPECT_EQ(p.GetPassword(), QStringLiteral("typed-by-hand"));
    p.Save(settings, QStringLiteral("db"));
    // Forces the new value to disk while the object is still alive; without it the raw bytes could
    // still be the old ones.
    settings.sync();
    EXPECT_FALSE(RawIni().contains("typed-by-hand"));
    EXPECT_EQ(ReadSQLSettings(settings, QStringLiteral("db")).GetPassword(),
              QStringLiteral("typed-by-hand"));
}

// Regression: a password protected with another machine's key read as an empty
// password, which the connection then tried silently.
TEST_F(SQLSettingsFile, PasswordOfAnotherKeyIsUnreadableRefusedAndKeptOnWriteBack)
{
    // SQLite needs no server, and it creates a missing database file on opening. The file's
    // absence later proves that no connection was attempted.
    TQKSQLSettings written = MakeProfile(QStringLiteral("Main"), TQKSQLSettings::SQLite);
    written.SetDatabaseName(m_env.Path(QStringLiteral("never-created.db")));
    {
        QSettings settings(IniPath(), QSettings::IniFormat);
        written.Save(settings, QStringLiteral("db"));
    }
    QString storedBefore;
    {
        QSettings settings(IniPath(), QSettings::IniFormat);
        storedBefore = settings.value(QStringLiteral("db/password")).toString();
    }

    // From here on the process behaves like a machine with another key. The profile has to be
    // saved before this, under the first key.
    TSqlTestEnv::UseKeyFile(m_env.Path(QStringLiteral("other-machine.key")));
    {
        QSettings settings(IniPath(), QSettings::IniFormat);
        const TQKSQLSettings read = ReadSQLSettings(settings, QStringLiteral("db"));
        EXPECT_TRUE(read.IsPasswordUnreadable());
        EXPECT_TRUE(read.GetPassword().isEmpty());
        EXPECT_FALSE(read == written);

        TQKSQLite sql(read);
        // The object can still be constructed and records the problem as a setup error. Open then
        // refuses and names the password as the reason.
        EXPECT_FALSE(sql.GetSetupError().isEmpty());
        const TQKSQLResult open = sql.Open();
        EXPECT_FALSE(open.IsOk());
        EXPECT_TRUE(open.GetErrorText().contains(QStringLiteral("password")))
            << open.GetErrorText().toStdString();
        EXPECT_FALSE(QFile::exists(written.GetDatabaseName()));

        // Saving must carry the stored text over unchanged. Writing the empty password instead
        // would destroy a value that the right key can still read.
        read.Save(settings, QStringLiteral("db2"));
        settings.sync();
        EXPECT_EQ(settings.value(QStringLiteral("db2/password")).toString(), storedBefore);
    }

    // With the first key back, the copy under db2 is readable again, so the pass through the wrong
    // key lost nothing.
    TSqlTestEnv::UseKeyFile(m_env.KeyFile());
    QSettings settings(IniPath(), QSettings::IniFormat);
    const TQKSQLSettings again = ReadSQLSettings(settings, QStringLiteral("db2"));
    EXPECT_FALSE(again.IsPasswordUnreadable());
    EXPECT_EQ(again.GetPassword(), written.GetPassword());
}

TEST_F(SQLSettingsFile, ListWrittenOverALongerListLeavesOnlyTheNewEntries)
{
    TQKSQLSettingsList five;
    for (const char *name : {"p1", "p2", "p3", "p4", "p5"})
        five << MakeProfile(QString::fromLatin1(name));
    TQKSQLSettingsList two;
    two << MakeProfile(QStringLiteral("Main")) << MakeProfile(QStringLiteral("Backup"),
                                                              TQKSQLSettings::SQLite);
    {
        QSettings settings(IniPath(), QSettings::IniFormat);
        // The longer list goes in first, so entries 3 to 5 would remain behind the new ones if the
        // second write did not remove them.
        WriteSQLSettingsList(five, settings, QStringLiteral("dbList"));
        settings.sync();
        two.Save(settings, QStringLiteral("dbList"));
    }
    QSettings settings(IniPath(), QSettings::IniFormat);
    // QSettings keeps an array as a size value and groups numbered from 1. A leftover group would
    // stay invisible to a reader that trusts the size, so the groups are checked as well.
    EXPECT_EQ(settings.value(QStringLiteral("dbList/size")).toInt(), 2);
    settings.beginGroup(QStringLiteral("dbList"));
    QStringList groups = settings.childGroups();
    groups.sort();
    EXPECT_EQ(groups, (QStringList{"1", "2"}));
    settings.endGroup();
    EXPECT_FALSE(RawIni().contains("pw-p"));

    TQKSQLSettingsList read;
    read.Load(settings, QStringLiteral("dbList"));
    ASSERT_EQ(read.size(), 2);
    EXPECT_TRUE(read.at(0) == two.at(0));
    EXPECT_TRUE(read.at(1) == two.at(1));
    EXPECT_EQ(read.IndexOf(QStringLiteral("backup")), 1);
}

TEST_F(SQLSettingsFile, EmptyArrayNameReadsNothingAndWritesNothing)
{
    QSettings settings(IniPath(), QSettings::IniFormat);
    // An empty name addresses the root of the settings, where clearing old entries would also
    // remove unrelated keys. This one has to survive, and no other may appear.
    settings.setValue(QStringLiteral("keep"), 1);
    TQKSQLSettingsList list;
    list << MakeProfile(QStringLiteral("Main"));
    WriteSQLSettingsList(list, settings, QString());
    EXPECT_EQ(settings.allKeys(), QStringList{"keep"});
    EXPECT_TRUE(ReadSQLSettingsList(settings, QString()).isEmpty());
}
