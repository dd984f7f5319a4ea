// Schema creation on real SQLite files: an empty file opened as the server
// opens it becomes exactly the version-14 schema; creation of version 1
// matches a version-1 database made by hand; a current database runs no step;
// zone ids that cannot be a column default.
#include "data/schema.h"
#include "tests/support/testdatabase.h"
#include "tests/data/schemaexpected.h"

#include <gtest/gtest.h>

using namespace Quorvel::Database;
using QvTest::Rows;
using QvTest::RunSql;
using QvTest::Value;

namespace {

// Opens the database as the server does: connect, foreign keys on, forced
// schema step.
TQKSQLResult OpenAsServer(QvTest::TTestDatabase &db, const TQKSQLSettings &profile)
{
    // A failed connection is handed back unchanged, so the caller's assertion shows the connection
    // error and not a later schema error.
    const TQKSQLResult connected = db.Connect(profile);
    if (!connected.IsOk())
        return connected;
    db.EnableForeignKeys();
    return db.Initialise(true);
}

} // namespace

TEST(SchemaCreation, EmptyFileOpenedAsServerBecomesTheExactVersion14Schema)
{
    QvTest::TDatabaseTestEnv env;
    auto db = env.Open();
    const TQKSQLResult result = OpenAsServer(*db, env.Profile());
    ASSERT_TRUE(result.IsOk()) << result.GetErrorText().toStdString();
    TQKSQLBase &backend = *db->GetBackend();

    // The two arguments are the column defaults expected for this environment's zone: the quoted
    // zone id, and its offset of one hour as 3600 seconds.
    EXPECT_EQ(QvTest::ReadSqliteSchema(backend),
              QvTest::ExpectedSqliteSchemaV14("'Africa/Lagos'", "3600"));
    // The extra parentheses keep the commas of the braced list from being taken as separators
    // between macro arguments.
    EXPECT_EQ(QvTest::TableNames(backend),
              (std::vector<std::string>{"DeviceConfigs", "DeviceImages", "DeviceLogs", "Devices",
                                        "EmailConfig", "EventLog", "Info", "Location",
                                        "NotificationConfig"}));

    // Value joins the columns of the row with "|", so this reads as InfoID 1, version 14, minimum
    // software 5 and restrictUtility 0.
    EXPECT_EQ(Value(backend, QStringLiteral("SELECT InfoID, dbVersion, dbSoftwareMinimum, "
                                            "restrictUtility FROM Info")),
              "1|14|5|0");
    // Created in the system zone (one hour ahead of UTC).
    const QString heartbeat = QString::fromStdString(
        Value(backend, QStringLiteral("SELECT heartbeat FROM Info")));
    EXPECT_TRUE(heartbeat.endsWith(QStringLiteral("+01:00"))) << heartbeat.toStdString();
    EXPECT_TRUE(QDateTime::fromString(heartbeat, Qt::ISODate).isValid());
    // Creation also leaves one location, already marked as the default. The literal <null> stands
    // for SQL NULL, which keeps it apart from an empty text.
    EXPECT_EQ(Rows(backend, QStringLiteral("SELECT name, Timezone, DefaultConfig, EmailConfigID, "
                                           "NotificationConfigID FROM Location")),
              std::vector<std::string>{"Default Location|Africa/Lagos|1|<null>|<null>"});
    EXPECT_EQ(Value(backend, QStringLiteral("PRAGMA journal_mode;")), "wal");
    // SQLite keeps this setting per connection and not in the file, so it has to be read through
    // the back-end that was just opened.
    EXPECT_EQ(Value(backend, QStringLiteral("PRAGMA foreign_keys;")), "1");
    EXPECT_TRUE(Rows(backend, QStringLiteral("PRAGMA foreign_key_check;")).empty());
}

TEST(SchemaCreation, KeysAreGeneratedAndInfoHoldsOneRow)
{
    QvTest::TDatabaseTestEnv env;
    auto db = env.Open();
    ASSERT_TRUE(db->CreateOrUpgradeSchema().IsOk());
    TQKSQLBase &backend = *db->GetBackend();

    // AUTOINCREMENT stops SQLite from giving the id of a deleted row to a new one. Info is not in
    // this list because its key is limited to a single row, as checked below.
    for (const char *table : {"Devices", "Location", "EmailConfig", "NotificationConfig",
                              "DeviceLogs", "DeviceImages", "EventLog"}) {
        // The CREATE statement is read back from SQLite's own catalogue, since the keyword appears
        // in that text. The table name can be bound here because it is compared as a value, not
        // used as an identifier.
        const QString sql = QString::fromStdString(
            Value(backend, QStringLiteral("SELECT sql FROM sqlite_master WHERE name = ?"),
                  {QString::fromLatin1(table)}));
        EXPECT_TRUE(sql.contains(QStringLiteral("AUTOINCREMENT"))) << table;
    }
    // The single-row check of Info.
    EXPECT_FALSE(backend.Exec(QStringLiteral("INSERT INTO Info (InfoID, heartbeat) VALUES (2, 'x')"))
                     .IsOk());
    // Shows that the row made by creation is still there and that the refused insert added
    // nothing.
    EXPECT_EQ(Value(backend, QStringLiteral("SELECT COUNT(*) FROM Info")), "1");
    // Serials are unique.
    RunSql(backend, QStringLiteral("INSERT INTO Devices (serial, connected) VALUES ('12345678', 0)"));
    EXPECT_FALSE(
        backend.Exec(QStringLiteral("INSERT INTO Devices (serial, connected) VALUES ('12345678', 0)"))
            .IsOk());
}

TEST(SchemaCreation, VersionOneMatchesAVersionOneDatabaseMadeByHand)
{
    QvTest::TDatabaseTestEnv env;
    auto created = env.Open(QStringLiteral("created.db"));
    // The routine stops at version 1, so the later steps do not hide a difference in the first
    // one.
    ASSERT_TRUE(created->RunSchemaRoutine(1, false).IsOk());
    EXPECT_EQ(created->GetDBVersion(), 1);

    auto handMade = env.Open(QStringLiteral("handmade.db"));
    QvTest::RunSqlFixture(*handMade->GetBackend(), "schema_v1_sqlite.sql");

    std::vector<std::string> expected = QvTest::ReadSqliteSchema(*handMade->GetBackend());
    // Databases made before keep their narrower limit column; new ones get
    // room for a limit with its unit name.
    for (std::string &line : expected) {
        // Searching backwards from position 0 makes rfind a "starts with" test, so only the
        // EmailConfig column line is changed. The 11 is the length of "VARCHAR(10)"; both must
        // change together.
        if (line.rfind("EmailConfig col resultLimit VARCHAR(10)", 0) == 0)
            line.replace(line.find("VARCHAR(10)"), 11, "VARCHAR(32)");
    }
    EXPECT_EQ(QvTest::ReadSqliteSchema(*created->GetBackend()), expected);
}

TEST(SchemaCreation, CurrentDatabaseRunsNoStepAndLeavesEnforcementAlone)
{
    QvTest::TDatabaseTestEnv env;
    auto db = env.Open();
    ASSERT_TRUE(db->CreateOrUpgradeSchema().IsOk());
    TQKSQLBase &backend = *db->GetBackend();
    // Any version write would now fail.
    RunSql(backend, QStringLiteral("CREATE TRIGGER no_version_write BEFORE UPDATE OF dbVersion ON "
                                   "Info BEGIN SELECT RAISE(ABORT, 'version written'); END"));
    // Switched off on purpose: a run that executed steps would switch enforcement back on, so the
    // 0 read after the call shows that it was not touched.
    RunSql(backend, QStringLiteral("PRAGMA foreign_keys = OFF;"));

    const TQKSQLResult result = db->CreateOrUpgradeSchema();
    EXPECT_TRUE(result.IsOk()) << result.GetErrorText().toStdString();
    EXPECT_EQ(Value(backend, QStringLiteral("PRAGMA foreign_keys;")), "0");
    // A second run must not add another default location beside the one made by the first.
    EXPECT_EQ(Value(backend, QStringLiteral("SELECT COUNT(*) FROM Location")), "1");
}

// Asks SQLite for its query plan instead of timing the query. An index on device, date and time
// already holds the rows in the wanted order, so it can be read from its end and stopped after 100
// rows. A "TEMP B-TREE" step would mean that the rows are collected and sorted first.
static void ExpectNewestRowsReadFromTheIndex(TQKSQLBase &backend)
{
    const std::vector<std::string> plan = Rows(
        backend, QStringLiteral("EXPLAIN QUERY PLAN SELECT DeviceLogsID FROM DeviceLogs WHERE DevicesID = 5 "
                                "ORDER BY date DESC, time DESC LIMIT 100"));
    // Must stop this helper on failure, because the next line reads plan[0]. A fatal assertion
    // leaves only this function, so the calling test carries on.
    ASSERT_EQ(plan.size(), 1u);
    EXPECT_NE(plan[0].find("DeviceLogs_DevicesID_DateTime_Index"), std::string::npos) << plan[0];
    for (const std::string &step : plan)
        EXPECT_EQ(step.find("TEMP B-TREE"), std::string::npos) << step;
}

// Without an index on the photo table's log id, every log row that the daily
// clean-up deletes made the cascade scan all photos (minutes on a full
// database, with the write lock held).
TEST(SchemaCreation, ExistingDatabaseGainsTheIndexesThatDeletesOfLogsAndPhotosNeed)
{
    QvTest::TDatabaseTestEnv env;
    {
        // The inner scope destroys this database object before the file is opened again, so the
        // indexes are looked for by a fresh one, as after a restart.
        auto db = env.Open();
        ASSERT_TRUE(OpenAsServer(*db, env.Profile()).IsOk());
        // Only indexes are dropped and dbVersion stays at 14. No upgrade step is due on the next
        // open, so the indexes come back only if they are checked apart from the version.
        RunSql(*db->GetBackend(), QStringLiteral("DROP INDEX DeviceImages_DeviceLogsID_Index"));
        RunSql(*db->GetBackend(), QStringLiteral("DROP INDEX DeviceLogs_DevicesID_Index"));
        RunSql(*db->GetBackend(), QStringLiteral("DROP INDEX DeviceLogs_DevicesID_DateTime_Index"));
        RunSql(*db->GetBackend(), QStringLiteral("DROP INDEX DeviceLogs_DateTypeResult_Index"));
    }
    auto db = env.Open();
    const TQKSQLResult reopened = OpenAsServer(*db, env.Profile());
    ASSERT_TRUE(reopened.IsOk()) << reopened.GetErrorText().toStdString();
    TQKSQLBase &backend = *db->GetBackend();
    EXPECT_EQ(Value(backend, QStringLiteral("SELECT dbVersion FROM Info")), "14");
    const std::vector<std::string> photos = Rows(
        backend, QStringLiteral("EXPLAIN QUERY PLAN SELECT DeviceImagesID FROM DeviceImages "
                                "WHERE DeviceLogsID = 5"));
    ASSERT_EQ(photos.size(), 1u);
    // "COVERING" means that the index alone answers the query, without a visit to the table's
    // rows. A plan that merely uses the index would not pass.
    EXPECT_NE(photos[0].find("USING COVERING INDEX DeviceImages_DeviceLogsID_Index"), std::string::npos)
        << photos[0];
    const std::vector<std::string> logs = Rows(
        backend, QStringLiteral("EXPLAIN QUERY PLAN SELECT DeviceLogsID FROM DeviceLogs "
                                "WHERE DevicesID = 5"));
    ASSERT_EQ(logs.size(), 1u);
    // The name is cut after "DevicesID_" because two indexes begin with that column,
    // DeviceLogs_DevicesID_Index and DeviceLogs_DevicesID_DateTime_Index, and SQLite may choose
    // either one.
    EXPECT_NE(logs[0].find("USING COVERING INDEX DeviceLogs_DevicesID_"), std::string::npos) << logs[0];
    // The web's count of a filtered month reads only an index.
    const std::vector<std::string> count = Rows(
        backend, QStringLiteral("EXPLAIN QUERY PLAN SELECT COUNT(*) FROM DeviceLogs WHERE date >= '2024-01-01' "
                                "AND type NOT LIKE '%multi%' AND CAST(result AS REAL) >= 0.08"));
    ASSERT_EQ(count.size(), 1u);
    // The LIKE and CAST conditions cannot narrow the search, but the index holds date, type and
    // result, so they are evaluated from its entries without reading the log rows.
    EXPECT_NE(count[0].find("COVERING INDEX DeviceLogs_DateTypeResult_Index"), std::string::npos) << count[0];
    ExpectNewestRowsReadFromTheIndex(backend);
}

// A new file too: the newest rows of one device in date order come from the
// end of an index, with no sort of all the device's rows.
TEST(SchemaCreation, NewDatabaseReadsOneDevicesNewestRowsFromAnIndex)
{
    QvTest::TDatabaseTestEnv env;
    auto db = env.Open();
    ASSERT_TRUE(OpenAsServer(*db, env.Profile()).IsOk());
    ExpectNewestRowsReadFromTheIndex(*db->GetBackend());
}

TEST(SchemaCreation, InfoVersionZeroFailsOnTheFirstExistingTableAndKeepsNothing)
{
    QvTest::TDatabaseTestEnv env;
    auto db = env.Open();
    TQKSQLBase &backend = *db->GetBackend();
    // Info exists but says version 0, which counts as no schema. The routine therefore starts with
    // creation, not with an upgrade step, and meets this table on the way.
    RunSql(backend, QStringLiteral("CREATE TABLE Info (InfoID INTEGER PRIMARY KEY, dbVersion "
                                   "INTEGER, heartbeat DATETIME)"));
    RunSql(backend, QStringLiteral("INSERT INTO Info (dbVersion, heartbeat) VALUES (0, 'x')"));

    const TQKSQLResult result = db->CreateOrUpgradeSchema();
    EXPECT_FALSE(result.IsOk());
    EXPECT_TRUE(result.GetErrorText().contains(QStringLiteral("already exists")))
        << result.GetErrorText().toStdString();
    // The failing statement is kept in the result, which shows that creation stopped at Info and
    // not at another table.
    EXPECT_TRUE(result.GetQuery().startsWith(QStringLiteral("CREATE TABLE Info")))
        << result.GetQuery().toStdString();
    // The tables created before the failure were rolled back with it.
    EXPECT_EQ(QvTest::TableNames(backend), std::vector<std::string>{"Info"});
    EXPECT_EQ(db->GetDBVersion(), 0);
    // Enforcement must be on again after a failed run too, or later writes on this connection
    // would go unchecked.
    EXPECT_EQ(Value(backend, QStringLiteral("PRAGMA foreign_keys;")), "1");
}

TEST(SchemaZoneDefault, OnlyPlainValidZoneIdsBecomeAQuotedDefault)
{
    struct Case
    {
        QTimeZone zone;
        QString expected;
    };
    // Slashes, underscores, digits and "+" are accepted inside the quotes. An empty result means
    // that no default can be written, either because the id has another character or because the
    // zone is not valid.
    const Case cases[] = {
        {QTimeZone("Europe/Berlin"), QStringLiteral("'Europe/Berlin'")},
        {QTimeZone("America/Argentina/Buenos_Aires"),
         QStringLiteral("'America/Argentina/Buenos_Aires'")},
        {QTimeZone("Etc/GMT+5"), QStringLiteral("'Etc/GMT+5'")},
        {QTimeZone("UTC+01:00"), QString()}, // valid, but ":" is not written into SQL
        {QTimeZone(), QString()},
        {QTimeZone("No/Such_Zone"), QString()},
    };
    // Qt compares a null QString as equal to an empty one, so this does not tell the two apart.
    for (const Case &c : cases)
        EXPECT_EQ(MakeZoneIdDefault(c.zone), c.expected) << c.zone.id().toStdString();
}

TEST(SchemaZoneDefault, ZoneIdThatCannotBeADefaultIsBoundIntoExistingLocations)
{
    QvTest::TDatabaseTestEnv env("UTC+01:00");
    // Makes sure that the environment really runs in this zone. With a fallback zone the rest
    // would test the ordinary quoted default.
    ASSERT_EQ(env.Zone().id(), QByteArray("UTC+01:00"));
    auto db = env.Open();
    // Stops just before step 7, the one that adds Timezone, so that the location inserted next
    // already exists when that step runs.
    ASSERT_TRUE(db->RunSchemaRoutine(6, false).IsOk());
    TQKSQLBase &backend = *db->GetBackend();
    RunSql(backend, QStringLiteral("INSERT INTO Location (name) VALUES ('Depot')"));

    const TQKSQLResult result = db->CreateOrUpgradeSchema();
    ASSERT_TRUE(result.IsOk()) << result.GetErrorText().toStdString();
    // The column carries no default here, unlike in a zone with a plain id; the offset default is
    // still 3600.
    EXPECT_EQ(QvTest::ReadSqliteSchema(backend),
              QvTest::ExpectedSqliteSchemaV14("<null>", "3600"));
    // Depot gets the zone through the bound UPDATE of step 7, not through a column default. Being
    // the only location, it is also the one marked as default.
    EXPECT_EQ(Rows(backend, QStringLiteral("SELECT name, Timezone, DefaultConfig FROM Location")),
              std::vector<std::string>{"Depot|UTC+01:00|1"});
}
