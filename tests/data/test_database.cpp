// Database object on real SQLite files: back-end choice and reconnection,
// opening and reopening, the version check, the schema step at open, and the
// Info-row writes with bound texts. (The open against another program's
// lock starts a child: test_database_heldlock.cpp.)
#include "data/database.h"
#include "foundation/sql/sqlite.h"
#include "tests/support/testdatabase.h"

#include <QFileInfo>
#include <QSqlDatabase>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

using namespace Quorvel::Database;
using QvTest::Rows;
using QvTest::RunSql;
using QvTest::Value;

namespace {

// The fixed start of the refusal text; a test appends the version it expects to be reported, so
// kMismatch + "-1" is the whole message for a file without a version. The required version 14 is
// spelled out inside the text, so a rise of the schema version has to be made here too.
const QString kMismatch = QStringLiteral("QV Database version mismatch. Expected version 14 but "
                                         "actual version is ");

// GoogleTest builds a new fixture object for each test, so each one starts with its own
// environment and a freshly made schema, and changes to the Info row do not reach the next test.
class DatabaseAtVersion14 : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_db = m_env.Open();
        // A fatal failure in SetUp keeps the test body from running, so the bodies may rely on a
        // complete schema.
        ASSERT_TRUE(m_db->CreateOrUpgradeSchema().IsOk());
    }
    // Asks the database for its back end at every call: Connect installs another one, so a
    // reference should not be kept across a reconnection.
    TQKSQLBase &Backend() { return *m_db->GetBackend(); }

    // Declared before m_db, because members are destroyed in reverse order: the database goes
    // first, while the environment that gave it settings and a file still exists.
    QvTest::TDatabaseTestEnv m_env;
    std::unique_ptr<QvTest::TTestDatabase> m_db;
};

} // namespace

TEST(DatabaseConnect, BackEndFollowsTheProfileTypeAndUnknownNeverOpens)
{
    QvTest::TDatabaseTestEnv env;
    TQKSQLSettings unknown;
    unknown.SetType(TQKSQLSettings::Unknown);
    // The constructor itself tries to connect, so an unknown type has to leave a closed but usable
    // object behind. The version then reads as -1, and the same object connects normally once it
    // gets a real profile.
    QvTest::TTestDatabase db(env.Settings(), unknown);
    EXPECT_FALSE(db.IsOpen());
    EXPECT_FALSE(db.Connect(unknown).IsOk());
    EXPECT_FALSE(db.IsOpen());
    EXPECT_EQ(db.GetDBVersion(), -1);
    EXPECT_FALSE(db.EnsureOpen().IsOk());

    const TQKSQLResult connected = db.Connect(env.Profile());
    EXPECT_TRUE(connected.IsOk()) << connected.GetErrorText().toStdString();
    EXPECT_TRUE(db.IsOpen());
    EXPECT_EQ(db.GetConnectionSettings(), env.Profile());
    // SQLite keeps this switch per connection, not in the file, so it has to be set at each
    // connect. The cascading deletes tested further down depend on it.
    EXPECT_EQ(Value(*db.GetBackend(), QStringLiteral("PRAGMA foreign_keys;")), "1");
}

TEST(DatabaseConnect, ReconnectInstallsTheNewConnectionAndRemovesTheOld)
{
    QvTest::TDatabaseTestEnv env;
    QvTest::TTestDatabase db(env.Settings(), env.Profile(QStringLiteral("first.db")));
    ASSERT_TRUE(db.IsOpen());
    // Qt registers connections by name for the whole process. The name is copied before Connect
    // replaces the back end, so that the registry can still be asked about the old connection
    // afterwards.
    const QString firstName = db.GetBackend()->GetConnectionName();
    ASSERT_TRUE(QSqlDatabase::contains(firstName));

    ASSERT_TRUE(db.Connect(env.Profile(QStringLiteral("second.db"))).IsOk());
    EXPECT_FALSE(QSqlDatabase::contains(firstName));
    EXPECT_NE(db.GetBackend()->GetConnectionName(), firstName);
    EXPECT_EQ(db.GetConnectionSettings().GetDatabaseName(), env.Path(QStringLiteral("second.db")));
}

TEST(DatabaseConnect, EnsureOpenReopensAClosedConnectionAndNamesAFailedOpen)
{
    QvTest::TDatabaseTestEnv env;
    QvTest::TTestDatabase db(env.Settings(), env.Profile());
    db.Close();
    EXPECT_FALSE(db.IsOpen());
    EXPECT_TRUE(db.EnsureOpen().IsOk());
    EXPECT_TRUE(db.IsOpen());
    EXPECT_TRUE(db.EnsureOpen().IsOk()); // open and answering

    // A file in a folder that does not exist cannot be opened.
    QvTest::TTestDatabase missing(env.Settings(), env.Profile(QStringLiteral("no/such/dir/qvs.db")));
    EXPECT_FALSE(missing.IsOpen());
    const TQKSQLResult result = missing.EnsureOpen();
    EXPECT_FALSE(result.IsOk());
    // Only the start is compared, since the rest is the driver's own text. IsLockOrOpenFailure is
    // tested below with a text that has this same start.
    EXPECT_TRUE(result.GetErrorText().startsWith(QStringLiteral("Failed to open: ")))
        << result.GetErrorText().toStdString();
}

namespace {

// SQLite back-end that loses its connection for good on request, as a
// connection to a server that went away and does not come back.
class TBreakableSqlite : public TQKSQLite
{
public:
    using TQKSQLite::TQKSQLite;
    // After this call the connection still reports itself open, so EnsureOpen cannot rely on
    // IsOpen alone to notice the loss.
    void Break() { SetSetupError(QStringLiteral("server gone")); }
};

using TBreakableDatabase = QvTest::TTestDatabaseWithBackend<TBreakableSqlite>;

} // namespace

TEST(DatabaseConnect, EnsureOpenNamesAConnectionLostBeyondReopening)
{
    QvTest::TDatabaseTestEnv env;
    TBreakableDatabase db(env.Settings(), TQKSQLSettings());
    ASSERT_TRUE(db.Connect(env.Profile()).IsOk());
    ASSERT_TRUE(db.EnsureOpen().IsOk());
    // A cast to a reference throws when the type is wrong, so the test cannot go on with a back
    // end that was not broken.
    dynamic_cast<TBreakableSqlite &>(*db.GetBackend()).Break();
    ASSERT_TRUE(db.IsOpen());

    const TQKSQLResult result = db.EnsureOpen();
    EXPECT_FALSE(result.IsOk());
    // The message is a fixed start followed by the back end's own error, here "server gone", so
    // the cause reaches the caller.
    EXPECT_EQ(result.GetErrorText(), QStringLiteral("Lost Connection, failed to reopen: server gone"));
    // Before EnsureOpen the connection still claimed to be open; a failed reopening must leave it
    // closed, or later callers would go on using it.
    EXPECT_FALSE(db.IsOpen());
    // The object stays usable: a new connection works.
    EXPECT_TRUE(db.Connect(env.Profile()).IsOk());
    EXPECT_TRUE(db.EnsureOpen().IsOk());
}

TEST(DatabaseVersion, EmptyFileHasNoVersionAndIsRefusedWithMinusOne)
{
    QvTest::TDatabaseTestEnv env;
    auto db = env.Open();
    EXPECT_EQ(db->GetRequiredDBVersion(), 14);
    // SQLite opens an empty file as a database without tables. There is no Info row to read, so
    // both numbers come back as -1, which counts as older than 14 and as unrestricted.
    EXPECT_EQ(db->GetDBVersion(), -1);
    EXPECT_EQ(db->GetDBSoftwareMinimum(), -1);
    EXPECT_TRUE(db->NeedsUpgrade());
    EXPECT_FALSE(db->IsCurrentVersion());
    EXPECT_TRUE(db->IsUnrestricted());
    const TQKSQLResult check = db->CheckDBVersion();
    EXPECT_FALSE(check.IsOk());
    EXPECT_EQ(check.GetErrorText(), kMismatch + QStringLiteral("-1"));
    // The refusal comes from comparing numbers and not from a failed statement, so the result
    // carries no query text.
    EXPECT_TRUE(check.GetQuery().isEmpty());
}

// The settings file may be the service account's: a profile it names
// outside its folder is opened as it is. Run as root, the server's open
// writes no schema into such a file (an empty root file would have become
// a database); a file in the folder is made and given its schema as ever.
TEST(DatabaseVersion, RunAsRootNoSchemaIsWrittenIntoAFileTheSettingsNameOutsideTheirFolder)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the refusal holds for a program run as root";
    QvTest::TDatabaseTestEnv env;
    const QString outside = env.Path(QStringLiteral("elsewhere.db"));
    // An empty file is a valid empty database to SQLite, which would write tables into it without
    // complaint. The size of 0 checked after the open shows that nothing was written.
    ASSERT_TRUE(QvTest::WriteFileBytes(outside, QByteArray()));
    // Sets the mode outright, so that the later comparison with 0644 does not depend on the
    // process's umask.
    ASSERT_EQ(::chmod(QFile::encodeName(outside).constData(), 0644), 0);
    // The same steps run for both places, so the location of the file is what makes the
    // difference: the first name must be refused, the second must end at version 14.
    for (const QString &name : {outside, QFileInfo(env.Settings()->fileName()).absolutePath() + QStringLiteral("/qvs.db")}) {
        TQKSQLSettings profile = env.Profile();
        profile.SetDatabaseName(name);
        env.Settings()->SetDb(profile);
        // The test goes on with the profile read back from the settings, as the server would, and
        // not with the one built here. The mark for a file outside the folder is checked on that
        // copy.
        const TQKSQLSettings named = env.Settings()->GetDb();
        EXPECT_EQ(named.IsDatabaseOutsideHome(), name == outside);
        QvTest::TTestDatabase db(env.Settings(), named);
        const TQKSQLResult opened = db.Initialise(true);
        if (name == outside) {
            EXPECT_FALSE(opened.IsOk());
            EXPECT_TRUE(opened.GetErrorText().contains(outside)) << opened.GetErrorText().toStdString();
            EXPECT_EQ(QFileInfo(outside).size(), 0);
            EXPECT_EQ(QvTest::FileMode(outside), 0644u);
        } else {
            EXPECT_TRUE(opened.IsOk()) << opened.GetErrorText().toStdString();
            EXPECT_EQ(db.GetDBVersion(), 14);
        }
    }
}

TEST_F(DatabaseAtVersion14, VersionCheckRefusesOtherVersionsAndMinimumsAbove14)
{
    // The values are SQL literals, quotes included where text is meant. A pair is accepted when
    // the version is 14 and the minimum lies from 0 to 14. The message reports the version even
    // when the minimum is at fault: 14 with a minimum of 15 ends in "14", while the unreadable
    // version 'abc' ends in "-1".
    struct Case
    {
        const char *version;
        const char *minimum;
        bool accepted;
        const char *messageEnd;
    };
    const Case cases[] = {
        {"14", "5", true, ""},    {"14", "14", true, ""},    {"14", "0", true, ""},
        {"14", "15", false, "14"}, {"13", "5", false, "13"}, {"14", "-1", false, "14"},
        {"14", "'x'", false, "14"}, {"'abc'", "5", false, "-1"},
    };
    for (const Case &c : cases) {
        // The literals are pasted and not bound, so that 15 arrives as a number and 'x' as text.
        RunSql(Backend(), QStringLiteral("UPDATE Info SET dbVersion = %1, dbSoftwareMinimum = %2")
                              .arg(QString::fromLatin1(c.version), QString::fromLatin1(c.minimum)));
        const TQKSQLResult check = m_db->CheckDBVersion();
        EXPECT_EQ(check.IsOk(), c.accepted) << c.version << "/" << c.minimum;
        if (!c.accepted) {
            EXPECT_EQ(check.GetErrorText(), kMismatch + QString::fromLatin1(c.messageEnd))
                << c.version << "/" << c.minimum;
        }
    }
}

TEST_F(DatabaseAtVersion14, UpgradeOfADatabaseWithTooHighAMinimumIsRefusedAfterTheSteps)
{
    RunSql(Backend(), QStringLiteral("UPDATE Info SET dbSoftwareMinimum = 15"));
    const TQKSQLResult result = m_db->CreateOrUpgradeSchema();
    EXPECT_FALSE(result.IsOk());
    // The version itself is right, so the minimum of 15 alone causes the refusal, and the message
    // names 14 both as expected and as actual.
    EXPECT_EQ(result.GetErrorText(), kMismatch + QStringLiteral("14"));
    EXPECT_EQ(m_db->GetDBVersion(), 14);
}

TEST_F(DatabaseAtVersion14, RestrictedOpenWithoutForceOnlyChecksTheVersion)
{
    RunSql(Backend(), QStringLiteral("INSERT INTO Devices (serial, connected, State) VALUES "
                                     "('10000001', 1, 1)"));
    // The flag has to be set before Initialise, which reads it to choose between the bare version
    // check and the full open.
    ASSERT_TRUE(m_db->SetRestrictUtility(true).IsOk());
    EXPECT_FALSE(m_db->IsUnrestricted());

    EXPECT_TRUE(m_db->Initialise(false).IsOk());
    EXPECT_EQ(Value(Backend(), QStringLiteral("SELECT connected, State FROM Devices")), "1|1");
    // "delete" is the journal mode a SQLite file starts with, so it shows that the unforced open
    // did not switch the file. The forced open below changes both the devices and the mode.
    EXPECT_EQ(Value(Backend(), QStringLiteral("PRAGMA journal_mode;")), "delete");

    EXPECT_TRUE(m_db->Initialise(true).IsOk());
    EXPECT_EQ(Value(Backend(), QStringLiteral("SELECT connected, State FROM Devices")), "0|0");
    EXPECT_EQ(Value(Backend(), QStringLiteral("PRAGMA journal_mode;")), "wal");
    EXPECT_TRUE(m_db->WalCheckpoint(false).IsOk()); // restricted: nothing to do
    EXPECT_TRUE(m_db->WalCheckpoint(true).IsOk());
}

TEST_F(DatabaseAtVersion14, UnrestrictedOpenResetsDevicesEvenWithoutForce)
{
    // State is 2 here and 1 in the restricted test; the reset takes both to 0.
    RunSql(Backend(), QStringLiteral("INSERT INTO Devices (serial, connected, State) VALUES "
                                     "('10000001', 1, 2)"));
    ASSERT_TRUE(m_db->SetRestrictUtility(false).IsOk());
    EXPECT_EQ(Value(Backend(), QStringLiteral("SELECT restrictUtility FROM Info")), "0");
    EXPECT_TRUE(m_db->IsUnrestricted());
    EXPECT_TRUE(m_db->Initialise(false).IsOk());
    EXPECT_EQ(Value(Backend(), QStringLiteral("SELECT connected, State FROM Devices")), "0|0");

    ASSERT_TRUE(m_db->SetRestrictUtility(true).IsOk());
    EXPECT_EQ(Value(Backend(), QStringLiteral("SELECT restrictUtility FROM Info")), "1");
}

namespace {

// The ids of the log rows the search index gives for a three-character
// piece, in id order.
std::vector<std::string> SearchIndexRows(TQKSQLBase &backend, const QString &piece)
{
    // The double quotes make the piece one FTS5 phrase, so that characters in it are not read as
    // search operators. A double quote inside the piece would end the phrase early.
    return Rows(backend,
                QStringLiteral("SELECT rowid FROM DeviceLogsSearch WHERE DeviceLogsSearch MATCH ? ORDER BY rowid"),
                {QLatin1Char('"') + piece + QLatin1Char('"')});
}

// True when the search index holds exactly what the log's rows hold.
bool SearchIndexMatchesLog(TQKSQLBase &backend)
{
    // With a rank of 1, FTS5 also compares the index with the content it was built from. A
    // difference makes the statement fail, so its success is the answer.
    return backend.Exec(QStringLiteral("INSERT INTO DeviceLogsSearch (DeviceLogsSearch, rank) VALUES "
                                       "('integrity-check', 1)"))
        .IsOk();
}

void AddSearchRow(TQKSQLBase &backend, int id, int device, const QString &first, const QString &last)
{
    // The serial is seven zeros and the device number, so device 2 gives '00000002' and the number
    // must have one digit. The device row must exist first because of the foreign key. The names
    // are pasted in, so an apostrophe in one would end its literal.
    RunSql(backend, QStringLiteral("INSERT INTO DeviceLogs (DeviceLogsID, DevicesID, date, time, serial, type, "
                                   "outcome, result, firstName, lastName) VALUES (%1, %2, '2024-03-01', '10:00:00', "
                                   "'0000000%2', 'Normal Test', 'Test Successful', '0.010', '%3', '%4')")
                          .arg(id)
                          .arg(device)
                          .arg(first, last));
}

} // namespace

TEST_F(DatabaseAtVersion14, TheLogSearchIndexFollowsEveryInsertUpdateAndDeleteOfTheLog)
{
    RunSql(Backend(), QStringLiteral("INSERT INTO Devices (DevicesID, serial, connected) VALUES (1, '00000001', 0), "
                                     "(2, '00000002', 0)"));
    AddSearchRow(Backend(), 1, 1, QStringLiteral("Jamie"), QStringLiteral("Brown"));
    AddSearchRow(Backend(), 2, 1, QStringLiteral("Sam"), QStringLiteral("Brownlow"));
    AddSearchRow(Backend(), 3, 2, QStringLiteral("Ann"), QStringLiteral("JAMESON"));
    // "own" sits inside Brown and Brownlow but not in JAMESON, so pieces are found in the middle
    // of a word.
    EXPECT_EQ(SearchIndexRows(Backend(), QStringLiteral("own")), (std::vector<std::string>{"1", "2"}));
    // Letter case is folded: a search then tests the word itself.
    EXPECT_EQ(SearchIndexRows(Backend(), QStringLiteral("jam")), (std::vector<std::string>{"1", "3"}));
    EXPECT_TRUE(SearchIndexMatchesLog(Backend()));

    // An update of a searched column, of another column, of the row's id.
    RunSql(Backend(), QStringLiteral("UPDATE DeviceLogs SET lastName = 'Green' WHERE DeviceLogsID = 1"));
    RunSql(Backend(), QStringLiteral("UPDATE DeviceLogs SET time = '11:00:00' WHERE DeviceLogsID = 2"));
    // The index knows a log row by its id, so the old entry 3 has to go and a new entry 7 has to
    // appear, although no searched text changed.
    RunSql(Backend(), QStringLiteral("UPDATE DeviceLogs SET DeviceLogsID = 7 WHERE DeviceLogsID = 3"));
    EXPECT_EQ(SearchIndexRows(Backend(), QStringLiteral("own")), std::vector<std::string>{"2"});
    EXPECT_EQ(SearchIndexRows(Backend(), QStringLiteral("een")), std::vector<std::string>{"1"});
    EXPECT_EQ(SearchIndexRows(Backend(), QStringLiteral("jam")), (std::vector<std::string>{"1", "7"}));
    EXPECT_TRUE(SearchIndexMatchesLog(Backend()));

    // A delete, and the rows a deleted device takes with it.
    RunSql(Backend(), QStringLiteral("DELETE FROM DeviceLogs WHERE DeviceLogsID = 2"));
    // Device 2 owns the row now numbered 7. The foreign key deletes it, and the delete trigger has
    // to run for that removal too, or a search for "jam" would still give 7.
    RunSql(Backend(), QStringLiteral("DELETE FROM Devices WHERE DevicesID = 2"));
    EXPECT_TRUE(SearchIndexRows(Backend(), QStringLiteral("own")).empty());
    EXPECT_EQ(SearchIndexRows(Backend(), QStringLiteral("jam")), std::vector<std::string>{"1"});
    EXPECT_EQ(Value(Backend(), QStringLiteral("SELECT count(*) FROM DeviceLogs")), "1");
    EXPECT_TRUE(SearchIndexMatchesLog(Backend()));
}

TEST_F(DatabaseAtVersion14, ASearchIndexThatIsMissingOrIncompleteIsMadeAnewFromTheStoredRows)
{
    RunSql(Backend(), QStringLiteral("INSERT INTO Devices (DevicesID, serial, connected) VALUES (1, '00000001', 0)"));
    AddSearchRow(Backend(), 1, 1, QStringLiteral("Jamie"), QStringLiteral("Brown"));
    // As a database made before the index: rows, but no index.
    for (const char *drop : {"DROP TRIGGER DeviceLogsSearch_Insert", "DROP TRIGGER DeviceLogsSearch_Delete",
                             "DROP TRIGGER DeviceLogsSearch_Update", "DROP TABLE DeviceLogsSearch"})
        RunSql(Backend(), QString::fromLatin1(drop));
    // Stored while there is neither index nor trigger, so a search can find row 2 only if the open
    // fills the new index from the table.
    AddSearchRow(Backend(), 2, 1, QStringLiteral("Sam"), QStringLiteral("Brownlow"));
    ASSERT_TRUE(m_db->Initialise(true).IsOk());
    EXPECT_EQ(SearchIndexRows(Backend(), QStringLiteral("own")), (std::vector<std::string>{"1", "2"}));
    EXPECT_TRUE(SearchIndexMatchesLog(Backend()));

    // A trigger gone: rows stored meanwhile are missing from the index, which
    // is therefore made again.
    RunSql(Backend(), QStringLiteral("DROP TRIGGER DeviceLogsSearch_Insert"));
    AddSearchRow(Backend(), 3, 1, QStringLiteral("Ann"), QStringLiteral("Brown"));
    // Shows that row 3 really is missing from the index, so that the next open has something to
    // mend.
    EXPECT_FALSE(SearchIndexMatchesLog(Backend()));
    ASSERT_TRUE(m_db->Initialise(true).IsOk());
    EXPECT_EQ(SearchIndexRows(Backend(), QStringLiteral("own")), (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_TRUE(SearchIndexMatchesLog(Backend()));
    // Three triggers mean that the dropped one is back and that the others were not doubled.
    EXPECT_EQ(Value(Backend(), QStringLiteral("SELECT count(*) FROM sqlite_master WHERE name LIKE "
                                              "'DeviceLogsSearch%' AND type = 'trigger'")),
              "3");
}

// The decision rests on the error text. The word "database" occurs in both kinds, so it cannot
// decide alone: a lock or a failed open counts, while a file of another format, a wrong version or
// a full disk does not.
TEST(DatabaseLockFailure, OnlyLockAndOpenFailuresCountAsConnectionFailures)
{
    const struct { const char *text; bool connection; } cases[] = {
        {"database is locked Unable to fetch row", true},
        {"database table is locked", true},
        {"Failed to open: unable to open database file Error opening database", true},
        {"file is not a database Unable to execute statement", false},
        {"QV Database version mismatch. Expected version 14 but actual version is 15", false},
        {"database or disk is full", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(TQVDatabase::IsLockOrOpenFailure(TQKSQLResult::Failure(QString::fromLatin1(c.text))), c.connection)
            << c.text;
    EXPECT_FALSE(TQVDatabase::IsLockOrOpenFailure(TQKSQLResult::Success()));
}

TEST_F(DatabaseAtVersion14, ServerStateTextsAreStoredVerbatim)
{
    const QString state = QStringLiteral("Error");
    // Pasted into a statement, this text would close its literal and drop a table. Bound, it is
    // stored as it is, and the nine tables counted below are still there.
    const QString error = QStringLiteral("Can't open '); DROP TABLE Devices; --");
    ASSERT_TRUE(m_db->SetServerState(state, error).IsOk());
    EXPECT_EQ(Rows(Backend(), QStringLiteral("SELECT ServerState, errorMessage FROM Info")),
              std::vector<std::string>{(state + QLatin1Char('|') + error).toStdString()});
    EXPECT_EQ(QvTest::TableNames(Backend()).size(), 9u);
}

TEST_F(DatabaseAtVersion14, HeartbeatIsStoredToTheSecondWithItsOffset)
{
    struct Case
    {
        QDateTime time;
        const char *stored;
    };
    // The wall-clock time is kept and the offset added, with no conversion to UTC. Milliseconds
    // are cut and not rounded, so 12:00:05.789 is stored as 12:00:05. UTC is written as Z, and New
    // York is still at -05:00 because daylight saving has not begun on 1 March.
    const Case cases[] = {
        {QDateTime(QDate(2024, 3, 1), QTime(12, 0, 5, 789), QTimeZone("Africa/Lagos")),
         "2024-03-01T12:00:05+01:00"},
        {QDateTime(QDate(2024, 3, 1), QTime(12, 0, 5), QTimeZone("America/New_York")),
         "2024-03-01T12:00:05-05:00"},
        {QDateTime(QDate(2024, 3, 1), QTime(11, 0, 5), Qt::UTC), "2024-03-01T11:00:05Z"},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(m_db->SetHeartbeat(c.time).IsOk());
        EXPECT_EQ(Value(Backend(), QStringLiteral("SELECT heartbeat FROM Info")), c.stored);
    }
}
