// Schema upgrade on real SQLite files: databases of older versions with rows
// in them reach version 14 with their data carried as each step says; a step
// that fails leaves the last completed version with its data and the next
// open resumes; the default location is marked inside its step; foreign-key
// enforcement comes back on, and failing to switch it on is an error.
#include "data/schema.h"
#include "foundation/sql/sqlite.h"
#include "tests/support/testdatabase.h"
#include "tests/data/schemaexpected.h"

#include <gtest/gtest.h>

#include <functional>

using namespace Quorvel::Database;
using QvTest::Rows;
using QvTest::RunSql;
using QvTest::Value;

namespace {

// A database at the version: version 1 made by hand as the old software
// made it, later versions by the schema routine stopped there.
std::unique_ptr<QvTest::TTestDatabase> MakeOldDatabase(const QvTest::TDatabaseTestEnv &env,
                                                       int version, const QString &fileName)
{
    auto db = env.Open(fileName);
    if (version == 1) {
        QvTest::RunSqlFixture(*db->GetBackend(), "schema_v1_sqlite.sql");
    } else {
        const TQKSQLResult result = db->RunSchemaRoutine(version, false);
        EXPECT_TRUE(result.IsOk()) << result.GetErrorText().toStdString();
    }
    EXPECT_EQ(db->GetDBVersion(), version);
    return db;
}

// Rows of every kind, in the shape the version has.
void InsertRows(TQKSQLBase &b, int version)
{
    RunSql(b, QStringLiteral("INSERT INTO Devices (DevicesID, serial, connected, lastUpdated) VALUES "
                             "(1, '10000001', 1, '2024-01-01T10:00:00+01:00'), "
                             "(2, '10000002', 0, NULL)"));
    RunSql(b, QStringLiteral("INSERT INTO EmailConfig (EmailConfigID, fromAddress, toAddresses, "
                             "subject, message, resultLimit) VALUES (1, 'qv@example.com', "
                             "'a@example.com,b@example.com', 'Over limit', 'Result', '0.050')"));
    if (version >= 4)
        RunSql(b, QStringLiteral("UPDATE EmailConfig SET Name = 'Alerts'"));
    if (version >= 12)
        RunSql(b, QStringLiteral("INSERT INTO NotificationConfig (NotificationConfigID, name, url, "
                                 "method) VALUES (1, 'Hook', 'https://example.com/h', 'POST')"));
    if (version >= 7) {
        RunSql(b, QStringLiteral("INSERT INTO Location (LocationID, name, EmailConfigID, Timezone) "
                                 "VALUES (1, 'Zeta', 1, 'Europe/Paris'), (2, 'Alpha', NULL, "
                                 "'Europe/Paris')"));
    } else {
        RunSql(b, QStringLiteral("INSERT INTO Location (LocationID, name) VALUES (1, 'Zeta'), "
                                 "(2, 'Alpha')"));
        RunSql(b, QStringLiteral("INSERT INTO LocationConfigs (LocationID, EmailConfigID) VALUES (1, 1)"));
    }
    if (version >= 12)
        RunSql(b, QStringLiteral("UPDATE Location SET NotificationConfigID = 1 WHERE LocationID = 1"));
    const QString link = (version == 1 || version == 3) ? QStringLiteral("DeviceLocations")
                                                        : QStringLiteral("DeviceConfigs");
    RunSql(b, QStringLiteral("INSERT INTO ") + link
                  + QStringLiteral(" (DevicesID, LocationID) VALUES (1, 1), (2, 2)"));
    if (version >= 2)
        RunSql(b, QStringLiteral("UPDATE ") + link
                      + QStringLiteral(" SET DeviceName = 'Front door' WHERE DevicesID = 1"));
    if (version <= 9) {
        RunSql(b, QStringLiteral("INSERT INTO Status (StatusID, DevicesID, state) VALUES (1, 1, 'Idle')"));
        RunSql(b, QStringLiteral("INSERT INTO Diagnostics (DiagnosticsID, DevicesID, logRecord) "
                                 "VALUES (1, 1, 5)"));
    }
    RunSql(b, QStringLiteral("INSERT INTO DeviceLogs (DeviceLogsID, DevicesID, recordNo, date, time, "
                             "serial, type, outcome, result, firstName, lastName) VALUES (1, 1, 7, "
                             "'2024-02-29', '08:15:00', '10000001', 'TEST', 'PASS', '0.000', ?, "
                             "'Smith')"),
           {QStringLiteral("O'Neil")});
    if (version >= 7)
        RunSql(b, QStringLiteral("UPDATE DeviceLogs SET offsetFromUTC = 7200"));
    RunSql(b, QStringLiteral("INSERT INTO DeviceImages (DeviceImagesID, DeviceLogsID, imageNo, "
                             "filename, data) VALUES (1, 1, 0, 'img1.jpg', X'FFD8FFD9')"));
    RunSql(b, QStringLiteral("INSERT INTO EventLog (EventLogID, timeStamp, serial, event, type) "
                             "VALUES (1, '2024-02-29T08:00:00+01:00', '10000001', 'Server Started', "
                             "'Information')"));
}

// A database of the version with rows, upgraded to 14 by a fresh object.
std::unique_ptr<QvTest::TTestDatabase> UpgradedCopy(const QvTest::TDatabaseTestEnv &env,
                                                    int version, const QString &fileName)
{
    {
        auto old = MakeOldDatabase(env, version, fileName);
        InsertRows(*old->GetBackend(), version);
    }
    auto db = env.Open(fileName);
    const TQKSQLResult result = db->CreateOrUpgradeSchema();
    EXPECT_TRUE(result.IsOk()) << result.GetErrorText().toStdString();
    return db;
}

class SchemaUpgradeFrom : public ::testing::TestWithParam<int>
{
};

} // namespace

TEST_P(SchemaUpgradeFrom, OldVersionWithRowsReachesVersion14WithItsDataCarried)
{
    const int from = GetParam();
    QvTest::TDatabaseTestEnv env;
    auto db = UpgradedCopy(env, from, QStringLiteral("old.db"));
    TQKSQLBase &b = *db->GetBackend();

    EXPECT_EQ(db->GetDBVersion(), 14);
    EXPECT_EQ(QvTest::ReadSqliteSchema(b),
              QvTest::ExpectedSqliteSchemaV14("'Africa/Lagos'", "3600",
                                              from == 1 ? "VARCHAR(10)" : "VARCHAR(32)"));
    EXPECT_EQ(Value(b, QStringLiteral("SELECT dbVersion, dbSoftwareMinimum FROM Info")), "14|5");

    EXPECT_EQ(Rows(b, QStringLiteral("SELECT DevicesID, serial, connected, lastUpdated, syncing, "
                                     "State, Status, Diagnostics, Network, lastLogRecord FROM "
                                     "Devices ORDER BY DevicesID")),
              (std::vector<std::string>{
                  "1|10000001|1|2024-01-01T10:00:00+01:00|0|0|<null>|<null>|<null>|<null>",
                  "2|10000002|0|<null>|0|0|<null>|<null>|<null>|<null>"}));
    const std::string deviceName = from >= 2 ? "Front door" : "<null>";
    EXPECT_EQ(Rows(b, QStringLiteral("SELECT DevicesID, LocationID, DeviceName, HostName, Disabled "
                                     "FROM DeviceConfigs ORDER BY DevicesID")),
              (std::vector<std::string>{"1|1|" + deviceName + "|<null>|0", "2|2|<null>|<null>|0"}));

    // Step 7 copies the link row's e-mail configuration (Zeta only) and gives
    // existing locations the system zone; step 13 marks the first by name.
    // Alpha has no configurations and keeps NULL references through the save.
    const std::string zone = from < 7 ? "Africa/Lagos" : "Europe/Paris";
    const std::string hook = from >= 12 ? "1" : "<null>";
    EXPECT_EQ(Rows(b, QStringLiteral("SELECT LocationID, name, EmailConfigID, Timezone, "
                                     "NotificationConfigID, DefaultConfig FROM Location ORDER BY "
                                     "LocationID")),
              (std::vector<std::string>{"1|Zeta|1|" + zone + "|" + hook + "|<null>",
                                        "2|Alpha|<null>|" + zone + "|<null>|1"}));
    EXPECT_EQ(Value(b, QStringLiteral("SELECT Name, toAddresses, resultLimit FROM EmailConfig")),
              (from >= 4 ? "Alerts" : "<null>") + std::string("|a@example.com,b@example.com|0.050"));

    const std::string offset = from < 7 ? "3600" : "7200";
    EXPECT_EQ(Rows(b, QStringLiteral("SELECT DeviceLogsID, DevicesID, recordNo, date, time, serial, "
                                     "type, outcome, result, firstName, lastName, offsetFromUTC FROM "
                                     "DeviceLogs")),
              std::vector<std::string>{"1|1|7|2024-02-29|08:15:00|10000001|TEST|PASS|0.000|O'Neil|"
                                       "Smith|" + offset});
    EXPECT_EQ(Value(b, QStringLiteral("SELECT DeviceLogsID, imageNo, filename, hex(data) FROM "
                                      "DeviceImages")),
              "1|0|img1.jpg|FFD8FFD9");
    EXPECT_EQ(Value(b, QStringLiteral("SELECT timeStamp, serial, event, type FROM EventLog")),
              "2024-02-29T08:00:00+01:00|10000001|Server Started|Information");

    EXPECT_EQ(Value(b, QStringLiteral("PRAGMA foreign_keys;")), "1");
    EXPECT_TRUE(Rows(b, QStringLiteral("PRAGMA foreign_key_check;")).empty());
}

INSTANTIATE_TEST_SUITE_P(Versions, SchemaUpgradeFrom, ::testing::Values(1, 3, 6, 9, 12));

class SchemaUpgradeFailingStep : public ::testing::TestWithParam<int>
{
};

TEST_P(SchemaUpgradeFailingStep, LeavesTheLastCompletedVersionIntactAndTheNextOpenResumes)
{
    const int failing = GetParam();
    QvTest::TDatabaseTestEnv env;

    // What the database looks like at the version before the failing step,
    // and at the end, when nothing fails.
    std::vector<std::string> schemaBefore, rowsBefore, schemaAfter, rowsAfter;
    {
        auto reference = MakeOldDatabase(env, 1, QStringLiteral("reference.db"));
        InsertRows(*reference->GetBackend(), 1);
        ASSERT_TRUE(reference->RunSchemaRoutine(failing - 1, false).IsOk());
        schemaBefore = QvTest::ReadSqliteSchema(*reference->GetBackend());
        rowsBefore = QvTest::DumpRows(*reference->GetBackend());
        ASSERT_TRUE(reference->CreateOrUpgradeSchema().IsOk());
        schemaAfter = QvTest::ReadSqliteSchema(*reference->GetBackend());
        rowsAfter = QvTest::DumpRows(*reference->GetBackend());
    }

    {
        auto db = MakeOldDatabase(env, 1, QStringLiteral("failing.db"));
        TQKSQLBase &b = *db->GetBackend();
        InsertRows(b, 1);
        // The step's version write is refused, after all its other work.
        RunSql(b, QStringLiteral("CREATE TRIGGER fail_step BEFORE UPDATE OF dbVersion ON Info WHEN "
                                 "CAST(NEW.dbVersion AS INTEGER) = %1 BEGIN SELECT RAISE(ABORT, "
                                 "'injected step failure'); END")
                      .arg(failing));

        const TQKSQLResult result = db->CreateOrUpgradeSchema();
        EXPECT_FALSE(result.IsOk());
        EXPECT_TRUE(result.GetErrorText().contains(QStringLiteral("injected step failure")))
            << result.GetErrorText().toStdString();
        EXPECT_EQ(db->GetDBVersion(), failing - 1);
        RunSql(b, QStringLiteral("DROP TRIGGER fail_step"));
        EXPECT_EQ(QvTest::ReadSqliteSchema(b), schemaBefore);
        EXPECT_EQ(QvTest::DumpRows(b), rowsBefore);
        EXPECT_EQ(Value(b, QStringLiteral("PRAGMA foreign_keys;")), "1");
    }

    auto reopened = env.Open(QStringLiteral("failing.db"));
    const TQKSQLResult result = reopened->CreateOrUpgradeSchema();
    ASSERT_TRUE(result.IsOk()) << result.GetErrorText().toStdString();
    EXPECT_EQ(QvTest::ReadSqliteSchema(*reopened->GetBackend()), schemaAfter);
    EXPECT_EQ(QvTest::DumpRows(*reopened->GetBackend()), rowsAfter);
}

INSTANTIATE_TEST_SUITE_P(Steps, SchemaUpgradeFailingStep,
                         ::testing::Values(2, 3, 4, 5, 7, 9, 10, 11, 12, 13, 14));

// Regression: a failed default-location save once left version 13 committed
// with no location marked, and no later run marked one.
TEST(SchemaUpgradeDefaultLocation, FailedMarkingRollsStep13BackAndTheNextOpenMarksOne)
{
    QvTest::TDatabaseTestEnv env;
    {
        auto db = MakeOldDatabase(env, 12, QStringLiteral("qvs.db"));
        TQKSQLBase &b = *db->GetBackend();
        RunSql(b, QStringLiteral("CREATE TRIGGER no_location BEFORE INSERT ON Location BEGIN SELECT "
                                 "RAISE(ABORT, 'location refused'); END"));
        const TQKSQLResult result = db->CreateOrUpgradeSchema();
        EXPECT_FALSE(result.IsOk());
        EXPECT_TRUE(result.GetErrorText().contains(QStringLiteral("location refused")))
            << result.GetErrorText().toStdString();
        EXPECT_EQ(db->GetDBVersion(), 12);
        const QStringList columns = b.GetTableColumnNames(QStringLiteral("Location"));
        EXPECT_FALSE(columns.contains(QStringLiteral("DefaultConfig"))) << columns.join(',').toStdString();
        RunSql(b, QStringLiteral("DROP TRIGGER no_location"));
    }
    auto db = env.Open();
    ASSERT_TRUE(db->CreateOrUpgradeSchema().IsOk());
    EXPECT_EQ(Rows(*db->GetBackend(),
                   QStringLiteral("SELECT name, Timezone, DefaultConfig FROM Location")),
              std::vector<std::string>{"Default Location|Africa/Lagos|1"});
    EXPECT_EQ(db->GetDefaultLocationConfig().GetName(), QStringLiteral("Default Location"));
}

// Regression: marking the default by saving the whole location back erased a
// zone id this machine does not know.
TEST(SchemaUpgradeDefaultLocation, MarkingTheFirstLocationChangesNothingElseInItsRow)
{
    QvTest::TDatabaseTestEnv env;
    {
        auto db = MakeOldDatabase(env, 12, QStringLiteral("qvs.db"));
        RunSql(*db->GetBackend(),
               QStringLiteral("INSERT INTO Location (name, Timezone) VALUES ('Zeta', 'Europe/Paris'), "
                              "('Alpha', 'Not/AZone')"));
    }
    auto db = env.Open();
    ASSERT_TRUE(db->CreateOrUpgradeSchema().IsOk());
    EXPECT_EQ(Rows(*db->GetBackend(), QStringLiteral("SELECT name, Timezone, EmailConfigID, "
                                                     "NotificationConfigID, DefaultConfig FROM "
                                                     "Location ORDER BY name")),
              (std::vector<std::string>{"Alpha|Not/AZone|<null>|<null>|1",
                                        "Zeta|Europe/Paris|<null>|<null>|<null>"}));
}

TEST(SchemaUpgradeDeviceName, SQLiteStoresTwoConfigurationsWithTheSameName)
{
    QvTest::TDatabaseTestEnv env;
    auto db = env.Open();
    ASSERT_TRUE(db->CreateOrUpgradeSchema().IsOk());
    TQKSQLBase &b = *db->GetBackend();
    RunSql(b, QStringLiteral("INSERT INTO Devices (serial, connected) VALUES ('10000001', 0), "
                             "('10000002', 0)"));
    RunSql(b, QStringLiteral("INSERT INTO DeviceConfigs (DevicesID, LocationID, DeviceName) VALUES "
                             "(1, 1, 'Gate'), (2, 1, 'Gate')"));
    EXPECT_EQ(Value(b, QStringLiteral("SELECT COUNT(*) FROM DeviceConfigs WHERE DeviceName = 'Gate'")),
              "2");
}

namespace {

// SQLite back-end whose switch of enforcement back on fails once armed.
class TFailingEnableSqlite : public TQKSQLite
{
public:
    using TQKSQLite::TQKSQLite;
    bool armed = false;

    TQKSQLResult SetForeignKeysEnabled(bool enabled) override
    {
        if (enabled && armed) {
            return TQKSQLResult::Failure(QStringLiteral("switch refused"));
        }
        return TQKSQLite::SetForeignKeysEnabled(enabled);
    }
};

using TFailingEnableDatabase = QvTest::TTestDatabaseWithBackend<TFailingEnableSqlite>;

} // namespace

// Regression: switching enforcement back on once ignored its failure, so a
// database could be reported upgraded with its constraints left off.
TEST(SchemaUpgradeForeignKeys, FailureToSwitchEnforcementBackOnIsReported)
{
    QvTest::TDatabaseTestEnv env;
    TFailingEnableDatabase db(env.Settings(), TQKSQLSettings());
    ASSERT_TRUE(db.Connect(env.Profile()).IsOk());
    auto *backend = dynamic_cast<TFailingEnableSqlite *>(db.GetBackend());
    ASSERT_NE(backend, nullptr);
    backend->armed = true;

    const TQKSQLResult result = db.CreateOrUpgradeSchema();
    EXPECT_FALSE(result.IsOk());
    EXPECT_TRUE(result.GetErrorText().startsWith(
        QStringLiteral("Failed to switch foreign keys back on: switch refused")))
        << result.GetErrorText().toStdString();
    // The steps themselves are committed.
    EXPECT_EQ(db.GetDBVersion(), 14);

    // A current database switches nothing, so nothing can fail.
    EXPECT_TRUE(db.CreateOrUpgradeSchema().IsOk());
}

namespace {

// SQLite back-end that lets another program finish its own work on the same
// file just before its first exclusive transaction begins: the moment two
// programs opening one new (or old) database meet.
class TOvertakenSqlite : public TQKSQLite
{
public:
    using TQKSQLite::TQKSQLite;
    std::function<void()> beforeFirstTransaction;

    TQKSQLResult BeginTransaction() override
    {
        if (beforeFirstTransaction) {
            auto other = std::move(beforeFirstTransaction);
            beforeFirstTransaction = nullptr;
            other();
        }
        return TQKSQLite::BeginTransaction();
    }
};

using TOvertakenDatabase = QvTest::TTestDatabaseWithBackend<TOvertakenSqlite>;

} // namespace

// Regression: the server and the controller starting on the same new file
// both read "no schema", and the later one failed with "table Devices
// already exists". The version read inside the exclusive transaction
// decides, for the creation and for every upgrade step.
TEST(SchemaConcurrentOpen, AProgramOvertakenBeforeItsTransactionSeesTheWorkDone)
{
    for (const bool fromVersion1 : {false, true}) {
        QvTest::TDatabaseTestEnv env;
        if (fromVersion1) {
            auto seed = env.Open();
            QvTest::RunSqlFixture(*seed->GetBackend(), "schema_v1_sqlite.sql");
        }
        TOvertakenDatabase late(env.Settings(), TQKSQLSettings());
        ASSERT_TRUE(late.Connect(env.Profile()).IsOk());
        auto *backend = dynamic_cast<TOvertakenSqlite *>(late.GetBackend());
        ASSERT_NE(backend, nullptr);
        backend->beforeFirstTransaction = [&env] {
            auto early = env.Open();
            const TQKSQLResult done = early->CreateOrUpgradeSchema();
            EXPECT_TRUE(done.IsOk()) << done.GetErrorText().toStdString();
        };

        const TQKSQLResult result = late.CreateOrUpgradeSchema();
        EXPECT_TRUE(result.IsOk()) << (fromVersion1 ? "from version 1: " : "new file: ")
                                   << result.GetErrorText().toStdString();
        EXPECT_EQ(late.GetDBVersion(), 14);
        EXPECT_EQ(QvTest::Value(*late.GetBackend(), QStringLiteral("SELECT COUNT(*) FROM Info")), "1");
        EXPECT_EQ(QvTest::Value(*late.GetBackend(),
                                QStringLiteral("SELECT COUNT(*) FROM Location WHERE DefaultConfig = 1")),
                  "1");
    }
}
