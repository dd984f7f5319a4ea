// Database items, device JSON columns, composite lookups and maintenance
// deletes on a real version-14 SQLite file with foreign keys on.
#include "data/database.h"
#include "tests/support/testdatabase.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <functional>

using namespace Quorvel;
using namespace Quorvel::Database;
using QvTest::Rows;
using QvTest::RunSql;
using QvTest::Value;

namespace {

// Texts that would change a statement if they were ever pasted into it.
const QString kInjection = QStringLiteral("O'Brien\"; DROP TABLE Location; --");

// The Add helpers build rows through SaveItem and give back their ids, so a test can chain them: a
// location takes the ids of its e-mail and notification configurations, a device configuration the
// id of its location.
class DatabaseItems : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_db = m_env.Open();
        const TQKSQLResult result = m_db->CreateOrUpgradeSchema();
        // Prints the database's own error text, since a failure here stops the test before its
        // body says anything.
        ASSERT_TRUE(result.IsOk()) << result.GetErrorText().toStdString();
    }

    TQKSQLBase &Backend() { return *m_db->GetBackend(); }

    qint64 AddDevice(const QString &serial, int state = TDeviceState::StateOffline)
    {
        TDeviceState device(serial, QDateTime(QDate(2024, 3, 1), QTime(9, 30), m_env.Zone()), state);
        EXPECT_TRUE(m_db->SaveItem(device).IsOk());
        // SaveItem does not hand back a generated id, so the row is found again by its serial in
        // the map from id to key; -1 means that it is not there. The save is checked with EXPECT
        // because GoogleTest's ASSERT cannot return from a function that has a result.
        return m_db->GetKeyIdMap(TDeviceState()).key(serial, -1);
    }

    // An id of -1 stands for "no reference" and is stored as NULL, so the short call makes a
    // location without e-mail or notification configuration.
    qint64 AddLocation(const QString &name, qint64 emailId = -1, qint64 notificationId = -1,
                       const QTimeZone &zone = QTimeZone("Europe/Paris"))
    {
        TLocationConfig location;
        location.SetName(name);
        location.SetEmailConfigId(emailId);
        location.SetNotificationConfigId(notificationId);
        location.SetTimezone(zone);
        EXPECT_TRUE(m_db->SaveItem(location).IsOk());
        // The lookup goes by name, so a test needs a different name for each location it adds.
        return m_db->GetKeyIdMap(TLocationConfig()).key(name, -1);
    }

    // A device configuration has no id of its own: it is stored under the id of its device, so the
    // device has to be added first.
    void AddConfig(qint64 devicesId, const QString &name, qint64 locationId)
    {
        TDeviceConfig config;
        config.SetId(devicesId);
        config.SetDeviceName(name);
        config.SetLocationId(locationId);
        const TQKSQLResult result = m_db->SaveItem(config);
        EXPECT_TRUE(result.IsOk()) << result.GetErrorText().toStdString();
    }

    qint64 AddEmailConfig(const QString &name)
    {
        TDeviceEmailConfig email;
        email.SetName(name);
        email.SetToAddresses({QStringLiteral("ops@example.com")});
        email.SetSubject(QStringLiteral("Over limit"));
        EXPECT_TRUE(m_db->SaveItem(email).IsOk());
        return m_db->GetKeyIdMap(TDeviceEmailConfig()).key(name, -1);
    }

    qint64 AddNotificationConfig(const QString &name)
    {
        TNotificationConfig notification;
        notification.SetName(name);
        notification.SetUrl(QStringLiteral("https://example.com/hook"));
        EXPECT_TRUE(m_db->SaveItem(notification).IsOk());
        return m_db->GetKeyIdMap(TNotificationConfig()).key(name, -1);
    }

    // Saves a new item, finds it, loads it by id and key, updates it in place,
    // deletes it. The fields are compared through their column maps.
    template <typename T>
    void ExpectFullCycle(T item, const std::function<void(T &)> &change)
    {
        // The item kinds share this code, so the trace puts the table name into each failure
        // message. The item itself is taken by value, which keeps the caller's object unchanged.
        SCOPED_TRACE(item.GetTableName().toStdString());
        const qint64 givenId = item.GetId();
        // Counted and compared as a difference, because the table need not be empty: the schema
        // already brings a default location, and tests add rows of their own.
        const int rowsBefore = m_db->GetKeyIdList(item).size();
        ASSERT_TRUE(m_db->SaveItem(item).IsOk());
        EXPECT_EQ(item.GetId(), givenId); // a generated id is not read back
        EXPECT_EQ(m_db->GetKeyIdList(item).size(), rowsBefore + 1);

        const qint64 id = m_db->GetKeyIdMap(item).key(item.GetKey(), -1);
        ASSERT_GE(id, 0);
        // An item with a generated id must be given that id before the comparison and the update,
        // or the next save would be taken for a new row. A device configuration already has its
        // id, which must be the one found.
        if (item.IsIdAutoIncrement())
            item.SetId(id);
        else
            EXPECT_EQ(id, givenId);

        T byId;
        ASSERT_TRUE(m_db->LoadItemById(byId, id));
        // Compares every column the item writes, so a field lost on the way to the file or back
        // shows up without being named here.
        EXPECT_EQ(byId.ToMap().GetMap(), item.ToMap().GetMap());
        T byKey;
        ASSERT_TRUE(m_db->LoadItemByKey(byKey, item.GetKey()));
        EXPECT_EQ(byKey.GetId(), id);

        change(item);
        ASSERT_TRUE(m_db->SaveItem(item).IsOk());
        // An unchanged count shows that the second save found the row by its id.
        EXPECT_EQ(m_db->GetKeyIdList(item).size(), rowsBefore + 1); // updated, not added
        T changed;
        ASSERT_TRUE(m_db->LoadItemById(changed, id));
        EXPECT_EQ(changed.ToMap().GetMap(), item.ToMap().GetMap());

        ASSERT_TRUE(m_db->DeleteItem(item).IsOk());
        T gone;
        // The deleted row must be gone for both ways of access, loading by id and the key map.
        EXPECT_FALSE(m_db->LoadItemById(gone, id));
        EXPECT_FALSE(m_db->GetKeyIdMap(item).contains(id));
    }

    QvTest::TDatabaseTestEnv m_env;
    std::unique_ptr<QvTest::TTestDatabase> m_db;
};

} // namespace

TEST_F(DatabaseItems, EveryItemKindSavesLoadsUpdatesAndDeletes)
{
    ExpectFullCycle<TDeviceState>(
        TDeviceState(QStringLiteral("10000001"), QDateTime(QDate(2024, 3, 1), QTime(9, 30), m_env.Zone()),
                     TDeviceState::StateOnline),
        [](TDeviceState &d) { d.SetState(TDeviceState::StateCommsError); });

    // The cycle above ended by deleting its device, so the configuration needs another one to
    // belong to.
    const qint64 deviceId = AddDevice(QStringLiteral("10000002"));
    const qint64 locationId = AddLocation(QStringLiteral("Depot"));
    TDeviceConfig config;
    config.SetId(deviceId);
    config.SetDeviceName(kInjection);
    config.SetHostName(QStringLiteral("gate-1.example.com"));
    config.SetLocationId(locationId);
    // Here the id is given by the caller, which takes the other branch in ExpectFullCycle: the id
    // found must equal the device's id.
    ExpectFullCycle<TDeviceConfig>(config, [](TDeviceConfig &c) { c.SetDisabled(true); });

    TLocationConfig location;
    location.SetName(kInjection);
    location.SetTimezone(QTimeZone("America/New_York"));
    ExpectFullCycle<TLocationConfig>(location, [](TLocationConfig &l) {
        l.SetTimezone(QTimeZone("Asia/Tokyo"));
    });

    TDeviceEmailConfig email;
    email.SetName(kInjection);
    // The second address begins with a space. Whatever the setter makes of it, the loaded item
    // must give the same column text as the saved one.
    email.SetToAddresses({QStringLiteral("a@example.com"), QStringLiteral(" b@example.com")});
    email.SetSMSAddresses({QStringLiteral("123@sms.example.com")});
    email.SetSubject(kInjection);
    // The %1 is a place marker to QString::arg, so it would be lost if a statement were built by
    // filling this text into a pattern and then filling further values.
    email.SetMessage(QStringLiteral("{\"r\": \"%1\"}"));
    email.SetResultLimit(TConcentration(0.05, 10));
    // Going from one address to none checks that an update also empties a column and does not keep
    // the old text.
    ExpectFullCycle<TDeviceEmailConfig>(email, [](TDeviceEmailConfig &e) {
        e.SetSMSAddresses({});
    });

    TNotificationConfig notification;
    notification.SetName(kInjection);
    notification.SetUrl(QStringLiteral("https://example.com/alert?x=1&y='2'"));
    notification.SetMethod(TNotificationConfig::MethodPut);
    notification.SetHeaders({qMakePair(QStringLiteral("X-Key"), QStringLiteral("v'1"))});
    notification.SetMessage(kInjection);
    ExpectFullCycle<TNotificationConfig>(notification, [](TNotificationConfig &n) {
        n.SetAlwaysSend(true);
    });

    // The injection texts changed nothing else.
    EXPECT_EQ(QvTest::TableNames(Backend()).size(), 9u);
}

TEST_F(DatabaseItems, EmptyReferenceIdsAreStoredAsNullAndReadAsMinusOne)
{
    const qint64 locationId = AddLocation(QStringLiteral("Plain"));
    // Read with plain SQL, because the item class turns NULL back into -1 and would hide what is
    // really stored.
    EXPECT_EQ(Value(Backend(), QStringLiteral("SELECT EmailConfigID, NotificationConfigID FROM "
                                              "Location WHERE LocationID = ?"),
                    {locationId}),
              "<null>|<null>");
    TLocationConfig location;
    ASSERT_TRUE(m_db->LoadItemById(location, locationId));
    EXPECT_EQ(location.GetEmailConfigId(), -1);
    EXPECT_EQ(location.GetNotificationConfigId(), -1);
    // Saving it again keeps the references empty (a 0 would break the keys).
    location.SetDefaultConfig(false);
    ASSERT_TRUE(m_db->SaveItem(location).IsOk());
    // SQLite returns one row for each broken reference, so an empty result means that each stored
    // reference has its target.
    EXPECT_TRUE(Rows(Backend(), QStringLiteral("PRAGMA foreign_key_check;")).empty());

    const qint64 deviceId = AddDevice(QStringLiteral("10000003"));
    AddConfig(deviceId, QStringLiteral("Nowhere"), -1);
    TDeviceConfig config;
    ASSERT_TRUE(m_db->LoadItemById(config, deviceId));
    // The same rule holds for the location of a device configuration: -1 goes in, NULL is stored,
    // and -1 comes back.
    EXPECT_EQ(config.GetLocationId(), -1);
}

TEST_F(DatabaseItems, LoadersReportMissingRowsAndLeaveTheItemAlone)
{
    TLocationConfig location;
    location.SetName(QStringLiteral("untouched"));
    EXPECT_FALSE(m_db->LoadItemById(location, -1));
    EXPECT_FALSE(m_db->LoadItemById(location, 999));
    // Bound as a value, the text is compared whole with the names and matches none. Pasted in, its
    // OR would be true for every row and load a location.
    EXPECT_FALSE(m_db->LoadItemByKey(location, QStringLiteral("' OR '1'='1")));
    // A failed load must not clear the item first, so that a caller can keep using what it had.
    EXPECT_EQ(location.GetName(), QStringLiteral("untouched"));
    EXPECT_EQ(location.GetId(), -1);

    // A device state is never loaded by device id; a location has no device
    // id column to be found through.
    const qint64 deviceId = AddDevice(QStringLiteral("10000004"));
    TDeviceState state;
    // The device does exist, so the refusal is due to the item kind and not to a missing row.
    EXPECT_FALSE(m_db->LoadItemByDeviceId(state, deviceId));
    TDeviceConfig config;
    // No device configuration has been saved in this test, so none can refer to location 1.
    EXPECT_FALSE(m_db->LoadItemByLocationId(config, 1));
}

TEST_F(DatabaseItems, DeviceItemsAreFoundBySerialAndConfigurationsThroughTheLocation)
{
    // Built from the far end: the location stores the ids of both configurations, and the device
    // configuration stores the id of the location, so each must exist before the row that points
    // to it.
    const qint64 emailId = AddEmailConfig(QStringLiteral("Alerts"));
    const qint64 hookId = AddNotificationConfig(QStringLiteral("Hook"));
    const qint64 locationId = AddLocation(QStringLiteral("Depot"), emailId, hookId);
    const qint64 deviceId = AddDevice(QStringLiteral("10000005"));
    AddConfig(deviceId, QStringLiteral("Gate"), locationId);

    TDeviceConfig config;
    ASSERT_TRUE(m_db->LoadItemByDeviceSerial(config, QStringLiteral("10000005")));
    EXPECT_EQ(config.GetDeviceName(), QStringLiteral("Gate"));
    TLocationConfig location;
    // The serial leads to the device, from there to its configuration, and by that one's location
    // id to the location.
    ASSERT_TRUE(m_db->LoadItemByDeviceSerial(location, QStringLiteral("10000005")));
    EXPECT_EQ(location.GetName(), QStringLiteral("Depot"));
    TDeviceState state;
    ASSERT_TRUE(m_db->LoadItemByDeviceSerial(state, QStringLiteral("10000005")));
    EXPECT_EQ(state.GetId(), deviceId);
    TDeviceConfig byDeviceId;
    ASSERT_TRUE(m_db->LoadItemByDeviceId(byDeviceId, deviceId));
    EXPECT_EQ(byDeviceId.GetDeviceName(), QStringLiteral("Gate"));

    // DeviceConfigs has no column for these: found through the location.
    TNotificationConfig hook;
    EXPECT_FALSE(m_db->LoadItemByDeviceSerial(hook, QStringLiteral("10000005")));
    // The same serial that failed in the direct lookup succeeds here, because this call takes the
    // longer way through the location that holds the notification id.
    ASSERT_TRUE(m_db->LoadItemForDevice(hook, QStringLiteral("10000005")));
    EXPECT_EQ(hook.GetId(), hookId);
    TDeviceEmailConfig email;
    ASSERT_TRUE(m_db->LoadItemForDevice(email, QStringLiteral("10000005")));
    EXPECT_EQ(email.GetId(), emailId);
    TDeviceEmailConfig none;
    EXPECT_FALSE(m_db->LoadItemForDevice(none, QStringLiteral("99999999")));
    // The valid serial at the start of this text must not help: the whole text is one bound value
    // and equals no stored serial.
    EXPECT_FALSE(m_db->LoadItemForDevice(none, QStringLiteral("10000005' OR '1'='1")));
}

TEST_F(DatabaseItems, ListsSkipRowsThatMakeNoValidItem)
{
    AddDevice(QStringLiteral("20000002"));
    const qint64 firstId = AddDevice(QStringLiteral("10000001"));
    // Two rows that cannot become device states. They are dropped at different points: the empty
    // serial already by the key map and key list, the malformed one only when whole items are
    // made.
    RunSql(Backend(), QStringLiteral("INSERT INTO Devices (serial, connected) VALUES ('', 0), "
                                     "('not-a-serial', 0)"));
    AddConfig(firstId, QStringLiteral("First"), 1);

    const QMap<qint64, QString> keys = m_db->GetKeyIdMap(TDeviceState());
    EXPECT_EQ(keys.size(), 3); // the empty serial has no entry
    EXPECT_FALSE(keys.values().contains(QString()));
    const QList<QPair<qint64, QString>> list = m_db->GetKeyIdList(TDeviceState());
    ASSERT_EQ(list.size(), 3);
    // The device with serial 20000002 was added first, so this order comes from the serials and
    // not from the ids.
    EXPECT_EQ(list.first().second, QStringLiteral("10000001")); // key order

    const QList<TDeviceState> states = m_db->GetItemList<TDeviceState>();
    // One less than in the key list: "not-a-serial" is a key but makes no valid device state.
    ASSERT_EQ(states.size(), 2);
    EXPECT_EQ(states.at(0).GetSerial(), QStringLiteral("10000001"));
    EXPECT_EQ(states.at(1).GetSerial(), QStringLiteral("20000002"));

    const QList<TDeviceAndConfig> devices = m_db->GetDeviceList();
    ASSERT_EQ(devices.size(), 2);
    EXPECT_EQ(devices.at(0).config.GetDeviceName(), QStringLiteral("First"));
    // A device without a configuration stays in the list, with a default configuration whose id is
    // -1. The map below goes the other way and holds configured devices only.
    EXPECT_EQ(devices.at(1).config.GetId(), -1);
    EXPECT_EQ(m_db->GetDeviceConfigMap().keys(), QList<qint64>{firstId});

    AddLocation(QStringLiteral("Zeta"));
    AddLocation(QStringLiteral("Alpha"));
    RunSql(Backend(), QStringLiteral("INSERT INTO Location (name) VALUES ('')"));
    QStringList names;
    for (const TLocationConfig &location : m_db->GetItemList<TLocationConfig>())
        names << location.GetName();
    // The nameless row is skipped, and the default location from the schema is sorted in by name
    // among the two added here.
    EXPECT_EQ(names, (QStringList{QStringLiteral("Alpha"), QStringLiteral("Default Location"),
                                  QStringLiteral("Zeta")}));
}

TEST_F(DatabaseItems, DefaultLocationIsTheMarkedOneOrADefaultRecord)
{
    TLocationConfig marked = m_db->GetDefaultLocationConfig();
    EXPECT_EQ(marked.GetName(), QStringLiteral("Default Location"));
    EXPECT_TRUE(marked.IsDefaultConfig());
    // The location made with the schema gets the system zone of the test environment, not a fixed
    // one.
    EXPECT_EQ(marked.GetTimezone().id(), QByteArray("Africa/Lagos"));

    // Takes the mark away but leaves the row, so a lookup by the name "Default Location" would
    // still succeed where the lookup by mark must not. The answer is then an empty record with the
    // id -1.
    RunSql(Backend(), QStringLiteral("UPDATE Location SET DefaultConfig = 0"));
    const TLocationConfig none = m_db->GetDefaultLocationConfig();
    EXPECT_EQ(none.GetId(), -1);
    EXPECT_TRUE(none.GetName().isEmpty());
}

TEST_F(DatabaseItems, DeviceConfigurationComesWithItsLocationOrADefaultOne)
{
    const qint64 locationId = AddLocation(QStringLiteral("Depot"));
    const qint64 withLocation = AddDevice(QStringLiteral("10000006"));
    AddConfig(withLocation, QStringLiteral("Gate"), locationId);
    const qint64 withoutLocation = AddDevice(QStringLiteral("10000007"));
    AddConfig(withoutLocation, QStringLiteral("Loose"), -1);

    const TDeviceConfigAndLocation found = m_db->GetDeviceConfigAndLocation(QStringLiteral("10000006"));
    EXPECT_TRUE(found.IsFound());
    EXPECT_EQ(found.GetLocationConfig().GetName(), QStringLiteral("Depot"));
    const TDeviceConfigAndLocation loose = m_db->GetDeviceConfigAndLocation(QStringLiteral("10000007"));
    // IsFound speaks of the device's configuration and not of its location: a device without a
    // location is found and comes with a default location, while an unknown serial is not found at
    // all.
    EXPECT_TRUE(loose.IsFound());
    EXPECT_EQ(loose.GetLocationConfig().GetId(), -1);
    EXPECT_FALSE(m_db->GetDeviceConfigAndLocation(QStringLiteral("10000008")).IsFound());
}

TEST_F(DatabaseItems, DeviceEmailConfigurationCarriesNamesAndTheRightZone)
{
    const qint64 emailId = AddEmailConfig(QStringLiteral("Alerts"));
    const qint64 paris = AddLocation(QStringLiteral("Paris"), emailId, -1, QTimeZone("Europe/Paris"));
    // A default-made QTimeZone is invalid, so this location has an e-mail configuration but no
    // usable zone.
    const qint64 nowhere = AddLocation(QStringLiteral("Nowhere"), emailId, -1, QTimeZone());
    const qint64 silent = AddLocation(QStringLiteral("Silent"));
    struct Case
    {
        const char *serial;
        qint64 locationId;
        bool valid;
        const char *location;
        QByteArray zone;
    };
    // The first two devices differ in the zone alone: Paris keeps its own, and Nowhere falls back
    // to the system zone. The third has a location and a configuration, but without an e-mail
    // configuration the whole answer is empty.
    const Case cases[] = {
        {"10000011", paris, true, "Paris", "Europe/Paris"},
        {"10000012", nowhere, true, "Nowhere", "Africa/Lagos"}, // invalid zone: the system zone
        {"10000013", silent, false, "", ""},                    // no e-mail configuration
    };
    for (const Case &c : cases) {
        const QString serial = QString::fromLatin1(c.serial);
        AddConfig(AddDevice(serial), QStringLiteral("Device ") + serial, c.locationId);
        const TDeviceEmailConfigFull full = m_db->GetDeviceEmailConfigFull(serial);
        EXPECT_EQ(full.IsValid(), c.valid) << c.serial;
        EXPECT_EQ(full.GetLocationName(), QString::fromLatin1(c.location)) << c.serial;
        EXPECT_EQ(full.GetTimeZone().id(), c.zone) << c.serial;
        // An invalid answer must not be half filled: the third device has a name in the database,
        // yet none is given.
        EXPECT_EQ(full.GetDeviceName(), c.valid ? QStringLiteral("Device ") + serial : QString());
        EXPECT_EQ(full.GetEmailConfig().GetId(), c.valid ? emailId : -1);
    }
    EXPECT_FALSE(m_db->GetDeviceEmailConfigFull(QStringLiteral("99999999")).IsValid());
}

TEST_F(DatabaseItems, JsonColumnsRoundTripByBoundSerialInIndentedForm)
{
    AddDevice(QStringLiteral("10000021"));
    AddDevice(QStringLiteral("10000022"));
    QJsonObject status;
    status.insert(QStringLiteral("Serial"), QStringLiteral("10000021"));
    // Quotes inside the JSON value are escaped by the JSON writer, so the stored text has to pass
    // both that step and the binding unchanged.
    status.insert(QStringLiteral("Message"), kInjection);
    status.insert(QStringLiteral("Flags"), QJsonArray{1, 2});

    // The four columns share one reader and one writer; each is checked by name, so that leaving
    // one out of the allowed set is noticed.
    for (const char *column : {"Status", "Diagnostics", "Network", "lastLogRecord"}) {
        const QString name = QString::fromLatin1(column);
        ASSERT_TRUE(m_db->WriteJsonColumn(status, name, QStringLiteral("Devices"),
                                          QStringLiteral("10000021"))
                        .IsOk())
            << column;
        EXPECT_EQ(m_db->ReadJsonColumn(name, QStringLiteral("Devices"), QStringLiteral("10000021")),
                  status)
            << column;
        // Reading back through JSON would accept any layout. Comparing the raw text also fixes the
        // indented form that is stored.
        EXPECT_EQ(Value(Backend(), QStringLiteral("SELECT ") + name
                                       + QStringLiteral(" FROM Devices WHERE serial = '10000021'")),
                  QJsonDocument(status).toJson(QJsonDocument::Indented).toStdString())
            << column;
        // The other device is untouched and reads as empty.
        EXPECT_TRUE(m_db->ReadJsonColumn(name, QStringLiteral("Devices"), QStringLiteral("10000022"))
                        .isEmpty());
    }

    // A serial matches only itself, and a write to a serial without a row
    // succeeds and writes nothing.
    EXPECT_TRUE(m_db->ReadJsonColumn(QStringLiteral("Status"), QStringLiteral("Devices"),
                                     QStringLiteral("x' OR '1'='1"))
                    .isEmpty());
    // An UPDATE that matches no row is no error in SQL, so success here does not mean that
    // something was stored. Callers that need the row must make sure of it themselves.
    EXPECT_TRUE(m_db->WriteJsonColumn(QJsonObject{{QStringLiteral("a"), 1}}, QStringLiteral("Status"),
                                      QStringLiteral("Devices"), QStringLiteral("x' OR '1'='1"))
                    .IsOk());
    // Had the serial been pasted in, its OR would have matched every device and replaced this
    // status.
    EXPECT_EQ(m_db->ReadJsonColumn(QStringLiteral("Status"), QStringLiteral("Devices"),
                                   QStringLiteral("10000021")),
              status);
    EXPECT_TRUE(m_db->ReadJsonColumn(QStringLiteral("Status"), QStringLiteral("Devices"),
                                     QStringLiteral("99999999"))
                    .isEmpty());
}

TEST_F(DatabaseItems, JsonColumnAccessRefusesEveryOtherTableOrColumn)
{
    AddDevice(QStringLiteral("10000031"));
    struct Case
    {
        const char *table;
        const char *column;
    };
    // Table and column names cannot be bound as parameters, so they have to be compared with a
    // fixed set before they enter a statement. The cases are real columns without JSON, a JSON
    // column's name on another table, a real column of another table, names with SQL added, and
    // empty names.
    const Case cases[] = {
        {"Devices", "serial"},
        {"Devices", "State"},
        {"Location", "Status"},
        {"Info", "errorMessage"},
        {"Devices", "Status = 'x' --"},
        {"Devices; DROP TABLE Info", "Status"},
        {"", ""},
    };
    for (const Case &c : cases) {
        const QString table = QString::fromLatin1(c.table);
        const QString column = QString::fromLatin1(c.column);
        const TQKSQLResult write = m_db->WriteJsonColumn(QJsonObject{{QStringLiteral("a"), 1}},
                                                         column, table, QStringLiteral("10000031"));
        EXPECT_FALSE(write.IsOk()) << c.table << "." << c.column;
        EXPECT_TRUE(write.GetErrorText().startsWith(QStringLiteral("Not a JSON column of Devices")));
        // Reading has no result object to carry an error, so a refused column looks the same as an
        // empty one. Only the write says why it refused.
        EXPECT_TRUE(m_db->ReadJsonColumn(column, table, QStringLiteral("10000031")).isEmpty());
        EXPECT_TRUE(m_db->ReadJsonColumnForAll(column, table).isEmpty());
    }
    // Neither the refused writes to real columns nor the added SQL reached the file: serial and
    // State are as AddDevice stored them.
    EXPECT_EQ(Value(Backend(), QStringLiteral("SELECT serial, State FROM Devices")), "10000031|0");
    EXPECT_EQ(QvTest::TableNames(Backend()).size(), 9u);
}

TEST_F(DatabaseItems, JsonColumnOfAllDevicesKeepsOnlyObjects)
{
    for (const char *serial : {"10000041", "10000042", "10000043", "10000044"})
        AddDevice(QString::fromLatin1(serial));
    const QJsonObject object{{QStringLiteral("Serial"), QStringLiteral("10000041")}};
    ASSERT_TRUE(m_db->WriteJsonColumn(object, QStringLiteral("Network"), QStringLiteral("Devices"),
                                      QStringLiteral("10000041"))
                    .IsOk());
    // Valid JSON, but an array and not an object. The next row is not JSON at all, and the fourth
    // device is never given a value; all three have to be left out.
    RunSql(Backend(), QStringLiteral("UPDATE Devices SET Network = '[1,2]' WHERE serial = '10000042'"));
    RunSql(Backend(), QStringLiteral("UPDATE Devices SET Network = '{broken' WHERE serial = '10000043'"));

    const QMap<QString, QJsonObject> all =
        m_db->ReadJsonColumnForAll(QStringLiteral("Network"), QStringLiteral("Devices"));
    // A row that cannot be used is left out without spoiling the rest, so one damaged device does
    // not hide the others.
    EXPECT_EQ(all.keys(), QStringList{QStringLiteral("10000041")});
    EXPECT_EQ(all.value(QStringLiteral("10000041")), object);
    EXPECT_TRUE(m_db->ReadJsonColumn(QStringLiteral("Network"), QStringLiteral("Devices"),
                                     QStringLiteral("10000043"))
                    .isEmpty());
}

namespace {

class DatabaseMaintenance : public DatabaseItems
{
protected:
    void SetUp() override
    {
        // Must come first, since it opens the database that the rows below are written to.
        DatabaseItems::SetUp();
        const qint64 device = AddDevice(QStringLiteral("10000051"));
        // The ids follow the dates, so log 1 is from 28 February and log 4 from 2 March. The tests
        // use this to tell from an id which day a photo belonged to.
        int id = 0;
        for (const char *date : {"2024-02-28", "2024-02-29", "2024-03-01", "2024-03-02"}) {
            ++id;
            // Each log is from the last second of its day, so a delete that takes the day itself
            // cannot be resting on an early time.
            RunSql(Backend(), QStringLiteral("INSERT INTO DeviceLogs (DeviceLogsID, DevicesID, date, "
                                             "time, serial, type) VALUES (?, ?, ?, '23:59:59', "
                                             "'10000051', 'TEST')"),
                   {id, device, QString::fromLatin1(date)});
            RunSql(Backend(), QStringLiteral("INSERT INTO DeviceImages (DeviceLogsID, imageNo, "
                                             "filename, data) VALUES (?, 0, 'a.jpg', X'FFD8')"),
                   {id});
        }
        // The first two stamps lie one second apart on either side of midnight, which puts the
        // border between the two days under test.
        for (const char *stamp : {"2024-02-29T23:59:59+01:00", "2024-03-01T00:00:00+01:00",
                                  "2024-03-01T08:00:00+01:00", "2024-03-02T08:00:00+01:00"}) {
            RunSql(Backend(), QStringLiteral("INSERT INTO EventLog (timeStamp, event, type) VALUES "
                                             "(?, 'e', 'Information')"),
                   {QString::fromLatin1(stamp)});
        }
    }

    std::vector<std::string> LogDates()
    {
        return Rows(Backend(), QStringLiteral("SELECT date FROM DeviceLogs ORDER BY date"));
    }
    std::vector<std::string> ImageLogs()
    {
        // Photos carry no date of their own here; their age is that of the log row they belong to,
        // so the log id is what the tests look at.
        return Rows(Backend(), QStringLiteral("SELECT DeviceLogsID FROM DeviceImages ORDER BY 1"));
    }
    std::vector<std::string> EventStamps()
    {
        return Rows(Backend(), QStringLiteral("SELECT timeStamp FROM EventLog ORDER BY 1"));
    }
};

} // namespace

TEST_F(DatabaseMaintenance, DeletesUpToADayRemoveExactlyTheOlderRows)
{
    const QDate day(2024, 3, 1);
    // Photos have to be deleted before the logs in this test, since deleting a log takes its
    // photos along and would leave nothing to check.
    ASSERT_TRUE(m_db->DeleteDeviceImagesUpTo(day).IsOk());
    // Logs 1 to 3 are from 1 March or earlier and lose their photos; log 4 is from the day after.
    EXPECT_EQ(ImageLogs(), std::vector<std::string>{"4"});
    EXPECT_EQ(LogDates().size(), 4u); // photos only

    ASSERT_TRUE(m_db->DeleteDeviceLogsUpTo(day).IsOk());
    EXPECT_EQ(LogDates(), std::vector<std::string>{"2024-03-02"}); // the day itself goes too

    // The stamps are compared as text with "2024-03-01". A stamp of that day has the same ten
    // characters and more after them, so it sorts later and stays, while 2024-02-29 sorts earlier
    // and goes. The log's date column holds the ten characters alone, which is why the same day
    // was included there.
    ASSERT_TRUE(m_db->DeleteEventsUpTo(day).IsOk());
    // An event on the day after its first instant compares after the bare date.
    EXPECT_EQ(EventStamps(), (std::vector<std::string>{"2024-03-01T00:00:00+01:00",
                                                       "2024-03-01T08:00:00+01:00",
                                                       "2024-03-02T08:00:00+01:00"}));
}

TEST_F(DatabaseMaintenance, DeletingLogRowsTakesTheirPhotosAndAnInvalidDayDeletesNothing)
{
    // A default-made QDate is invalid and has no day to compare with. Each delete must report this
    // as a failure, and the counts below show that no row went.
    EXPECT_FALSE(m_db->DeleteDeviceLogsUpTo(QDate()).IsOk());
    EXPECT_FALSE(m_db->DeleteDeviceImagesUpTo(QDate()).IsOk());
    EXPECT_FALSE(m_db->DeleteEventsUpTo(QDate()).IsOk());
    EXPECT_EQ(LogDates().size(), 4u);
    EXPECT_EQ(ImageLogs().size(), 4u);
    EXPECT_EQ(EventStamps().size(), 4u);

    ASSERT_TRUE(m_db->DeleteDeviceLogsUpTo(QDate(2024, 2, 29)).IsOk());
    // Logs 1 and 2 go with their photos by way of the foreign key, without a delete on the photos
    // themselves.
    EXPECT_EQ(ImageLogs(), (std::vector<std::string>{"3", "4"}));

    ASSERT_TRUE(m_db->DeleteAllDeviceImages().IsOk());
    EXPECT_TRUE(ImageLogs().empty());
    // Deleting all photos leaves the two remaining log rows in place: the cascade runs from log to
    // photo and not back.
    EXPECT_EQ(LogDates().size(), 2u);
    ASSERT_TRUE(m_db->DeleteAllDeviceLogs().IsOk());
    EXPECT_TRUE(LogDates().empty());
    ASSERT_TRUE(m_db->DeleteAllEvents().IsOk());
    EXPECT_TRUE(EventStamps().empty());
    // Emptying the logs must not reach upwards to the device that the rows belonged to.
    EXPECT_EQ(Value(Backend(), QStringLiteral("SELECT COUNT(*) FROM Devices")), "1");
}
