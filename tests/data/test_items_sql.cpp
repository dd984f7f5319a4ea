// Tests of the items' SELECT statements and column maps against a real SQLite
// file with the configuration tables of schema version 14: which statements
// the database accepts or refuses, which row each finds, keys that are only
// ever bound values, and rows written and read back through the SQL layer.
#include "data/deviceconfig.h"
#include "data/devicestate.h"
#include "data/deviceemailconfig.h"
#include "data/locationconfig.h"
#include "data/notificationconfig.h"
#include "foundation/sql/sqlite.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <functional>
#include <memory>

using namespace Quorvel;
using namespace Quorvel::Database;

namespace {

// The configuration tables of version 14 as the schema defines them
// (resultLimit already widened to 32 characters).
const char *const kSchema[] = {
    "CREATE TABLE Devices (DevicesID INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, "
    "serial VARCHAR(10) NOT NULL UNIQUE, connected BOOLEAN NOT NULL, lastUpdated DATETIME, "
    "syncing BOOLEAN DEFAULT 0, State INTEGER DEFAULT 0, Status TEXT, Diagnostics TEXT, "
    "Network TEXT, lastLogRecord TEXT)",
    "CREATE TABLE EmailConfig (EmailConfigID INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, "
    "fromAddress VARCHAR(256), toAddresses TEXT, SMSAddress TEXT, subject TEXT, message TEXT, "
    "resultLimit VARCHAR(32) NOT NULL DEFAULT '0.05', Name VARCHAR(100))",
    "CREATE TABLE NotificationConfig (NotificationConfigID INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, "
    "name VARCHAR(100) UNIQUE, url VARCHAR(2048), method VARCHAR(100), headers TEXT, message TEXT, "
    "resultLimit VARCHAR(32) NOT NULL DEFAULT '0.05', alwaysSend BOOLEAN NOT NULL DEFAULT 0)",
    "CREATE TABLE Location (LocationID INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, name VARCHAR(100), "
    "EmailConfigID INTEGER REFERENCES EmailConfig(EmailConfigID), Timezone VARCHAR(100), "
    "NotificationConfigID INTEGER REFERENCES NotificationConfig(NotificationConfigID), "
    "DefaultConfig BOOLEAN)",
    "CREATE TABLE DeviceConfigs (DevicesID INTEGER NOT NULL UNIQUE, LocationID INTEGER, "
    "DeviceName VARCHAR(100), HostName VARCHAR(100), Disabled BOOLEAN DEFAULT 0, "
    "PRIMARY KEY (DevicesID, LocationID), "
    "FOREIGN KEY (DevicesID) REFERENCES Devices(DevicesID) ON DELETE CASCADE ON UPDATE CASCADE, "
    "FOREIGN KEY (LocationID) REFERENCES Location(LocationID) ON DELETE CASCADE ON UPDATE CASCADE)",
};

// Two of everything, so that a statement that matched every row would find
// the first row instead of the second one asked for.
const char *const kRows[] = {
    "INSERT INTO Devices (DevicesID, serial, connected, State) VALUES (1, '11111111', 0, 0)",
    "INSERT INTO Devices (DevicesID, serial, connected, State) VALUES (2, '22222222', 1, 1)",
    "INSERT INTO EmailConfig (EmailConfigID, Name, toAddresses) VALUES (1, 'Day', 'day@example.com')",
    "INSERT INTO EmailConfig (EmailConfigID, Name, toAddresses) VALUES (2, 'Night', 'night@example.com')",
    "INSERT INTO NotificationConfig (NotificationConfigID, name, url) VALUES (1, 'HookA', 'http://a.example.com/')",
    "INSERT INTO NotificationConfig (NotificationConfigID, name, url) VALUES (2, 'HookB', 'http://b.example.com/')",
    "INSERT INTO Location (LocationID, name, EmailConfigID, NotificationConfigID) VALUES (1, 'Head Office', 1, 1)",
    "INSERT INTO Location (LocationID, name, EmailConfigID, NotificationConfigID) VALUES (2, 'Depot', 2, 2)",
    "INSERT INTO DeviceConfigs (DevicesID, LocationID, DeviceName) VALUES (1, 1, 'Front Desk')",
    "INSERT INTO DeviceConfigs (DevicesID, LocationID, DeviceName) VALUES (2, 2, 'Back Door')",
};

// Each test runs on its own object of this class, so it gets its own folder and a freshly filled
// database file, and no test sees rows written by another. The fixture uses ids 1 and 2 in each
// table, which is why the tests expect the first row they add to have id 3. A query goes from an
// item's builder through Run, which fills an item from the row found; Save goes the other way.
class ItemsSql : public ::testing::Test
{
protected:
    // Opens the file, creates the tables, then adds the rows. kRows lists a parent before the rows
    // that refer to it (EmailConfig 2, then Location 2, then DeviceConfigs 2), so the inserts also
    // hold when foreign keys are enforced. A failed ASSERT here ends the setup, and the test body
    // is then not run.
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        TQKSQLSettings profile;
        profile.SetType(TQKSQLSettings::SQLite);
        profile.SetConnectionName(QStringLiteral("items"));
        profile.SetDatabaseName(m_dir.filePath(QStringLiteral("qvs.db")));
        m_db = std::make_unique<TQKSQLite>(profile);
        ASSERT_TRUE(m_db->Open().IsOk()) << m_db->Open().GetErrorText().toStdString();
        for (const char *statement : kSchema)
            ASSERT_TRUE(m_db->Exec(QLatin1String(statement)).GetSuccess()) << statement;
        for (const char *statement : kRows)
            ASSERT_TRUE(m_db->Exec(QLatin1String(statement)).GetSuccess()) << statement;
    }

    /** Runs the query as the database object does; the row goes through
     *  FromMap into item. */
    TQKSQLResult Run(const TItemQuery &query, TItemBase &item)
    {
        // Each placeholder needs exactly one value. The count is taken from the statement text, so
        // it also shows a key pasted into the SQL: the key "? and ?" would add two question marks
        // without adding any values.
        EXPECT_EQ(query.values.size(), query.statement.count(QLatin1Char('?'))) << query.statement.toStdString();
        const TQKSQLResult result = m_db->ExecFirst(query.statement, query.values);
        // The item is filled only from a row that was found. After a refused statement or an empty
        // result it keeps its starting values, and the tests rely on this when they expect an id
        // of -1.
        if (result.IsOk())
            item.FromMap(TQKSQLBase::RecordToValueMap(result.GetRecord()));
        return result;
    }

    /** Writes the item as the saver does (update by id, else insert). */
    TQKSQLResult Save(const TItemBase &item)
    {
        // The id is passed as text for the lookup. The last argument is true for items whose id
        // the database does not assign; a device configuration, for example, must bring the id of
        // its device. The item is const, so an id assigned by the insert is not written back to
        // it; load the row again to learn it.
        return m_db->InsertOrUpdateMap(item.GetTableName(), item.ToMap(), item.GetIdColumn(),
                                       QString::number(item.GetId()), !item.IsIdAutoIncrement());
    }

    // Gives -1 when the statement fails, so a table that no longer exists can be told from an
    // empty one, which gives 0. The table name becomes part of the SQL text because a name cannot
    // be bound; pass fixed names only.
    int Count(const QString &table)
    {
        const TQKSQLResult result = m_db->ExecFirst(QStringLiteral("SELECT COUNT(*) FROM ") + table);
        return result.IsOk() ? result.GetRecord().value(0).toInt() : -1;
    }

    // Declared before m_db on purpose: members are destroyed in reverse order, so the database
    // object goes first and the folder with its file is removed afterwards.
    QTemporaryDir m_dir;
    std::unique_ptr<TQKSQLite> m_db;
};

// Creates an empty item for a kind name, which lets the tests loop over the item classes through
// their common base. Any text other than the first four names gives a TNotificationConfig, so a
// misspelt kind raises no error.
std::unique_ptr<TItemBase> MakeItem(const char *kind)
{
    // The QByteArray makes == compare the text; two plain char pointers would be compared by
    // address.
    const QByteArray k(kind);
    if (k == "state") return std::make_unique<TDeviceState>();
    if (k == "config") return std::make_unique<TDeviceConfig>();
    if (k == "location") return std::make_unique<TLocationConfig>();
    if (k == "email") return std::make_unique<TDeviceEmailConfig>();
    return std::make_unique<TNotificationConfig>();
}

// Tries the five builders on the five item classes, 25 cases in all. A case expects either the
// second row or a refusal, so a builder that starts or stops working for a class shows up here.
TEST_F(ItemsSql, BuildersAreAcceptedOrRefusedAndFindTheRowAsked)
{
    // An unscoped enum, so that std::to_string can print it in the trace: ById shows as 0 and
    // ByLocationId as 4.
    enum eBuilder { ById, ByKey, BySerial, ByDeviceId, ByLocationId };
    struct Case {
        const char *kind;
        eBuilder builder;
        const char *key;   // expected key of the row found; nullptr: refused
    };
    // The serial, the device id and the location id all point at the second
    // device, its location "Depot" and that location's configurations.
    const Case cases[] = {
        {"state", ById, "22222222"},
        {"state", ByKey, "22222222"},
        {"state", BySerial, "22222222"},
        {"state", ByDeviceId, nullptr},
        {"state", ByLocationId, nullptr},
        {"config", ById, "Back Door"},
        {"config", ByKey, "Back Door"},
        {"config", BySerial, "Back Door"},
        {"config", ByDeviceId, "Back Door"},
        {"config", ByLocationId, nullptr},
        {"location", ById, "Depot"},
        {"location", ByKey, "Depot"},
        {"location", BySerial, "Depot"},
        {"location", ByDeviceId, "Depot"},
        {"location", ByLocationId, "Depot"},
        // Regression: the device sub-selects named an EmailConfigID that
        // DeviceConfigs lacks, which bound to the outer row and matched all.
        {"email", ById, "Night"},
        {"email", ByKey, "Night"},
        {"email", BySerial, nullptr},
        {"email", ByDeviceId, nullptr},
        {"email", ByLocationId, "Night"},
        {"notification", ById, "HookB"},
        {"notification", ByKey, "HookB"},
        {"notification", BySerial, nullptr},
        {"notification", ByDeviceId, nullptr},
        {"notification", ByLocationId, "HookB"},
    };
    // Runs parallel to kinds below: the key at an index belongs to the kind at the same index, so
    // both arrays must be changed together. They hold the input for ByKey, while Case::key holds
    // the expected outcome and may be null.
    const char *const keys[] = {"22222222", "Back Door", "Depot", "Night", "HookB"};
    const char *const kinds[] = {"state", "config", "location", "email", "notification"};

    for (const Case &c : cases) {
        auto item = MakeItem(c.kind);
        QString key;
        for (int i = 0; i < 5; ++i)
            if (qstrcmp(kinds[i], c.kind) == 0)
                key = QLatin1String(keys[i]);
        TItemQuery query;
        // All builders aim at the second row, by different routes. For a location, serial 22222222
        // leads to device 2, its DeviceConfigs row to location 2, and that to "Depot". For an
        // email configuration, location 2 holds EmailConfigID 2, which is "Night". For a device
        // configuration the id is the device id, as DeviceConfigs has no id of its own.
        switch (c.builder) {
        case ById: query = item->MakeSelectByIdQuery(2); break;
        case ByKey: query = item->MakeSelectByKeyQuery(key); break;
        case BySerial: query = item->MakeSelectByDeviceSerialQuery(QStringLiteral("22222222")); break;
        case ByDeviceId: query = item->MakeSelectByDeviceIdQuery(2); break;
        case ByLocationId: query = item->MakeSelectByLocationIdQuery(2); break;
        }
        SCOPED_TRACE(std::string(c.kind) + " " + std::to_string(c.builder) + ": "
                     + query.statement.toStdString());
        const TQKSQLResult result = Run(query, *item);
        // A refusal is a statement that does not run, which differs from one that runs and finds
        // nothing; the latter still reports GetSuccess. One source of a refusal is an empty query,
        // which TDeviceState returns for a device id.
        if (!c.key) {
            EXPECT_FALSE(result.GetSuccess());
            EXPECT_EQ(item->GetId(), -1);
            continue;
        }
        ASSERT_TRUE(result.IsOk()) << result.GetErrorText().toStdString();
        EXPECT_EQ(item->GetKey(), QLatin1String(c.key));
        // The id is checked besides the key, so the id column of each class must be read from the
        // row as well.
        EXPECT_EQ(item->GetId(), 2);
        EXPECT_TRUE(item->IsValid());
    }
}

// First compares some statements as exact text, so even a change of spacing or letter case fails,
// then runs the list statements of all five classes against the two fixture rows.
TEST_F(ItemsSql, ListStatementsNameKeyAndIdInKeyOrder)
{
    EXPECT_EQ(TLocationConfig().MakeSelectKeyListQuery().statement,
              QStringLiteral("SELECT name, LocationID FROM Location ORDER BY name"));
    EXPECT_EQ(TDeviceEmailConfig().MakeSelectKeyListQuery().statement,
              QStringLiteral("SELECT Name, EmailConfigID FROM EmailConfig ORDER BY Name"));
    // Names four columns instead of using *, so connected is not read through this list. The
    // lower-case state still matches the State column because SQLite ignores case in column names.
    EXPECT_EQ(TDeviceState().MakeSelectAllQuery().statement,
              QStringLiteral("SELECT DevicesID, serial, lastUpdated, state FROM Devices ORDER BY serial"));
    // The id is written into the statement as a number and not bound. The value -1 marks an item
    // without a row, and the loop below uses it as an id that matches nothing.
    EXPECT_EQ(TDeviceConfig().MakeSelectByIdQuery(-1).statement,
              QStringLiteral("SELECT * FROM DeviceConfigs WHERE DevicesID = -1"));
    EXPECT_TRUE(TDeviceState().MakeSelectByDeviceIdQuery(1).IsEmpty());

    const char *const kinds[] = {"state", "config", "location", "email", "notification"};
    for (const char *kind : kinds) {
        SCOPED_TRACE(kind);
        auto item = MakeItem(kind);
        QSqlQuery keys = m_db->PrepareQuery(item->MakeSelectKeyListQuery().statement);
        ASSERT_TRUE(TQKSQLBase::ExecQuery(keys).GetSuccess());
        QStringList seen;
        // Reads the key by the column name the item reports, so a list statement that left out the
        // key column would give empty strings here.
        while (keys.next())
            seen << TQKSQLBase::QueryToValueMap(keys).Value(item->GetKeyColumn());
        EXPECT_EQ(seen.size(), 2);
        // Comparing with a sorted copy checks the ORDER BY. Locations and device configurations
        // are the telling cases, since their rows were inserted in reverse key order: "Head
        // Office" before "Depot" and "Front Desk" before "Back Door".
        QStringList sorted = seen;
        sorted.sort();
        EXPECT_EQ(seen, sorted);

        QSqlQuery all = m_db->PrepareQuery(item->MakeSelectAllQuery().statement);
        ASSERT_TRUE(TQKSQLBase::ExecQuery(all).GetSuccess());
        int valid = 0;
        while (all.next()) {
            // A new item for each row, so that no value of the row before can make an incomplete
            // row look valid.
            auto row = MakeItem(kind);
            valid += row->FromMap(TQKSQLBase::QueryToValueMap(all)) ? 1 : 0;
        }
        EXPECT_EQ(valid, 2);

        auto none = MakeItem(kind);
        const TQKSQLResult result = Run(none->MakeSelectByIdQuery(-1), *none);
        // Finding no row is not an error: GetSuccess says that the statement ran, GetResult says
        // whether a row came back. Callers that need a row must not rely on GetSuccess alone.
        EXPECT_TRUE(result.GetSuccess());
        EXPECT_FALSE(result.GetResult());
    }
}

// Stores locations under names made of quotes, separators, comment marks and placeholders, then
// looks each one up again. All are saved before the first lookup, so each search must pick its row
// from among the others.
TEST_F(ItemsSql, KeysWithSqlCharactersAreOnlyBoundValues)
{
    const QStringList keys = {QStringLiteral("O'Brien's"), QStringLiteral("a,b"),
                              QStringLiteral("x;y"), QStringLiteral("'; DROP TABLE Devices; --"),
                              QStringLiteral("\"quoted\" name"), QStringLiteral("? and ?")};
    for (const QString &key : keys) {
        TLocationConfig location;
        location.SetKey(key);
        ASSERT_TRUE(Save(location).GetSuccess()) << key.toStdString();
    }
    for (const QString &key : keys) {
        SCOPED_TRACE(key.toStdString());
        TLocationConfig location;
        const TItemQuery query = location.MakeSelectByKeyQuery(key);
        // Checks the text directly: the key may appear in the values but not in the statement.
        EXPECT_FALSE(query.statement.contains(key));
        ASSERT_TRUE(Run(query, location).IsOk());
        EXPECT_EQ(location.GetKey(), key);
        // Ids 1 and 2 belong to the fixture, so a larger id proves that an added row was found.
        EXPECT_GT(location.GetId(), 2);

        // The email and notification classes are left out because their serial queries are refused
        // whatever the serial is. For these three the statement must run and find nothing, as no
        // device has such a serial.
        for (const char *kind : {"state", "config", "location"}) {
            auto item = MakeItem(kind);
            const TQKSQLResult bySerial = Run(item->MakeSelectByDeviceSerialQuery(key), *item);
            EXPECT_TRUE(bySerial.GetSuccess()) << kind;
            EXPECT_FALSE(bySerial.GetResult()) << kind;
        }
    }
    // The DROP TABLE key must have had no effect; had the table gone, Count would give -1. For
    // locations the two fixture rows and the six keys make 8.
    EXPECT_EQ(Count(QStringLiteral("Devices")), 2);
    EXPECT_EQ(Count(QStringLiteral("Location")), 2 + keys.size());

    // A near miss of a key finds nothing.
    TLocationConfig location;
    // "O'Brien" is the start of the stored "O'Brien's", so a prefix match would find a row. The
    // next key would match all rows if it were read as SQL.
    EXPECT_FALSE(Run(location.MakeSelectByKeyQuery(QStringLiteral("O'Brien")), location).GetResult());
    EXPECT_FALSE(Run(location.MakeSelectByKeyQuery(QStringLiteral("' OR '1'='1")), location).GetResult());
}

// Saves one item of each class and loads it into a new object. The blocks depend on their order:
// the device configuration needs the device saved first, and the location refers to the email
// configuration saved before it.
TEST_F(ItemsSql, EveryItemRoundTripsThroughItsRow)
{
    // The time is 08:30 at an offset of 3600 seconds, which is 07:30 UTC, so the offset has to
    // survive storage for the comparison below to hold.
    TDeviceState state(QStringLiteral("33333333"),
                       QDateTime(QDate(2024, 3, 1), QTime(8, 30, 0), Qt::OffsetFromUTC, 3600),
                       TDeviceState::StateCommsError);
    ASSERT_TRUE(Save(state).IsOk());
    TDeviceState loadedState;
    ASSERT_TRUE(Run(loadedState.MakeSelectByKeyQuery(state.GetSerial()), loadedState).IsOk());
    EXPECT_EQ(loadedState.GetId(), 3);
    // The saved object still has no id because Save does not change it. Clearing the loaded id
    // leaves the comparison to the other values.
    loadedState.SetId(-1);
    EXPECT_TRUE(loadedState == state);
    // Read with a statement of its own, since the item's select list does not include connected.
    // The column is NOT NULL without a default, so the item has to supply a value when it is
    // inserted.
    EXPECT_EQ(m_db->ExecFirst(QStringLiteral("SELECT connected FROM Devices WHERE DevicesID = 3"))
                  .GetRecord().value(0).toString(),
              QStringLiteral("1"));

    TDeviceConfig config;
    // The id is that of the device saved above. It has to be set by hand, because DevicesID in
    // this table is not assigned by the database.
    config.SetId(3);
    config.SetKey(QStringLiteral("Side Gate"));
    config.SetHostName(QStringLiteral("gate.local"));
    config.SetDisabled(true);
    ASSERT_TRUE(Save(config).IsOk());
    TDeviceConfig loadedConfig;
    ASSERT_TRUE(Run(loadedConfig.MakeSelectByDeviceSerialQuery(QStringLiteral("33333333")), loadedConfig).IsOk());
    EXPECT_EQ(loadedConfig.GetId(), 3);
    EXPECT_EQ(loadedConfig.GetKey(), QStringLiteral("Side Gate"));
    EXPECT_EQ(loadedConfig.GetHostName(), QStringLiteral("gate.local"));
    // No location was set, and the unset reference reads back as -1, not 0.
    EXPECT_EQ(loadedConfig.GetLocationId(), -1);
    EXPECT_TRUE(loadedConfig.IsDisabled());

    TDeviceEmailConfig email;
    email.SetKey(QStringLiteral("Weekend"));
    // The second address starts with a blank. The check below compares with what the item itself
    // returns, so it asks for an unchanged list after storage, not for a particular treatment of
    // the blank.
    email.SetToAddresses({QStringLiteral("a@example.com"), QStringLiteral(" b@example.com")});
    email.SetSubject(QStringLiteral("Result, over limit; O'Brien"));
    email.SetResultLimit(TConcentration(0.08, 0));
    ASSERT_TRUE(Save(email).IsOk());
    TDeviceEmailConfig loadedEmail;
    ASSERT_TRUE(Run(loadedEmail.MakeSelectByKeyQuery(QStringLiteral("Weekend")), loadedEmail).IsOk());
    EXPECT_EQ(loadedEmail.GetId(), 3);
    EXPECT_EQ(loadedEmail.GetToAddresses(), email.GetToAddresses());
    EXPECT_TRUE(loadedEmail.GetSMSAddresses().isEmpty());
    EXPECT_EQ(loadedEmail.GetSubject(), email.GetSubject());
    // The limit is kept in a text column; comparing the formatted text shows that value and unit
    // both came back.
    EXPECT_EQ(loadedEmail.GetResultLimit().ToString(1), QStringLiteral("0.080 g/100ml"));

    TNotificationConfig notification;
    notification.SetKey(QStringLiteral("Hook, third"));
    notification.SetUrl(QStringLiteral("http://c.example.com/?a=1&b=2"));
    notification.SetMethod(TNotificationConfig::MethodGet);
    notification.SetHeaders({{QStringLiteral("X-Token"), QStringLiteral("abc")}});
    ASSERT_TRUE(Save(notification).IsOk());
    TNotificationConfig loadedNotification;
    ASSERT_TRUE(Run(loadedNotification.MakeSelectByKeyQuery(notification.GetKey()), loadedNotification).IsOk());
    EXPECT_EQ(loadedNotification.GetId(), 3);
    EXPECT_EQ(loadedNotification.GetUrl(), notification.GetUrl());
    // The plain number fixes the value of MethodGet at 2, the number that stands for it in stored
    // rows; renumbering the constants would change what existing rows mean.
    EXPECT_EQ(loadedNotification.GetMethod(), 2);
    EXPECT_EQ(loadedNotification.GetHeaders(), notification.GetHeaders());
    EXPECT_FALSE(loadedNotification.GetAlwaysSend());

    TLocationConfig location;
    location.SetKey(QStringLiteral("Annex"));
    // Refers to the "Weekend" email configuration, which got id 3 above. The notification
    // reference stays unset and must come back as -1.
    location.SetEmailConfigId(3);
    location.SetTimezone(QTimeZone("Pacific/Auckland"));
    ASSERT_TRUE(Save(location).IsOk());
    TLocationConfig loadedLocation;
    ASSERT_TRUE(Run(loadedLocation.MakeSelectByKeyQuery(QStringLiteral("Annex")), loadedLocation).IsOk());
    EXPECT_EQ(loadedLocation.GetId(), 3);
    EXPECT_EQ(loadedLocation.GetEmailConfigId(), 3);
    EXPECT_EQ(loadedLocation.GetNotificationConfigId(), -1);
    EXPECT_EQ(loadedLocation.GetTimezone(), QTimeZone("Pacific/Auckland"));
    EXPECT_FALSE(loadedLocation.IsDefaultConfig());
}

// Follows an unset reference through insert, load and update. In the item it is -1 and in the
// table it must be NULL, which a foreign key accepts.
TEST_F(ItemsSql, LocationWithoutConfigurationsSavesBackUnderForeignKeys)
{
    // Regression: NULL references read as 0 were written back as references
    // to a row 0 that does not exist, and the foreign key refused the save.
    ASSERT_TRUE(m_db->SetForeignKeysEnabled(true).GetSuccess());
    TLocationConfig location;
    location.SetKey(QStringLiteral("Bare"));
    ASSERT_TRUE(Save(location).IsOk());
    // IS NULL yields 1 or 0, which tells a real NULL from a stored 0 or -1; reading the columns as
    // integers would turn NULL into 0.
    const TQKSQLResult nulls = m_db->ExecFirst(QStringLiteral(
        "SELECT EmailConfigID IS NULL, NotificationConfigID IS NULL FROM Location WHERE name = 'Bare'"));
    ASSERT_TRUE(nulls.IsOk());
    EXPECT_EQ(nulls.GetRecord().value(0).toInt(), 1);
    EXPECT_EQ(nulls.GetRecord().value(1).toInt(), 1);

    TLocationConfig loaded;
    ASSERT_TRUE(Run(loaded.MakeSelectByKeyQuery(QStringLiteral("Bare")), loaded).IsOk());
    EXPECT_EQ(loaded.GetEmailConfigId(), -1);
    EXPECT_EQ(loaded.GetNotificationConfigId(), -1);
    // The loaded item has an id, so this save updates the row. The references are part of the
    // item's map, so changing just the time zone still writes them, and they must go back as NULL.
    loaded.SetTimezone(QTimeZone("Europe/Berlin"));
    const TQKSQLResult saved = Save(loaded);
    EXPECT_TRUE(saved.IsOk()) << saved.GetErrorText().toStdString();

    // The foreign key is live: a real dangling reference is refused.
    loaded.SetEmailConfigId(0);
    // Unlike -1, an id of 0 is written as a real reference, and no EmailConfig row has that id.
    EXPECT_FALSE(Save(loaded).GetSuccess());
}

} // namespace
