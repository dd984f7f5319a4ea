// Tests of the database items without a database: column maps in both
// directions, ids and references, state texts, e-mail lists and limits,
// notification methods and headers, locations and their time zones, and the
// records built from several items.
#include "data/deviceconfig.h"
#include "data/devicestate.h"
#include "data/deviceemailconfig.h"
#include "data/locationconfig.h"
#include "data/notificationconfig.h"

#include <gtest/gtest.h>

#include <QMap>

using namespace Quorvel;
using namespace Quorvel::Database;

namespace {

TQKSQLValueMap MakeMap(std::initializer_list<std::pair<const char *, const char *>> entries)
{
    TQKSQLValueMap map;
    for (const auto &entry : entries)
        map.Insert(QString::fromLatin1(entry.first), QString::fromUtf8(entry.second));
    return map;
}

QMap<QString, QString> Entries(std::initializer_list<std::pair<const char *, const char *>> entries)
{
    QMap<QString, QString> map;
    for (const auto &entry : entries)
        map.insert(QString::fromLatin1(entry.first).toLower(), QString::fromUtf8(entry.second));
    return map;
}

/* Names */

TEST(ItemNames, EachItemNamesItsTableIdAndKeyColumns)
{
    const TDeviceState state;
    const TDeviceConfig config;
    const TLocationConfig location;
    const TDeviceEmailConfig email;
    const TNotificationConfig notification;
    struct Case { const TItemBase *item; const char *table, *id, *key; bool autoId; };
    const Case cases[] = {
        {&state, "Devices", "DevicesID", "serial", true},
        {&config, "DeviceConfigs", "DevicesID", "DeviceName", false},
        {&location, "Location", "LocationID", "name", true},
        {&email, "EmailConfig", "EmailConfigID", "Name", true},
        {&notification, "NotificationConfig", "NotificationConfigID", "name", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.table);
        EXPECT_EQ(c.item->GetTableName(), QLatin1String(c.table));
        EXPECT_EQ(c.item->GetIdColumn(), QLatin1String(c.id));
        EXPECT_EQ(c.item->GetKeyColumn(), QLatin1String(c.key));
        EXPECT_EQ(c.item->IsIdAutoIncrement(), c.autoId);
        EXPECT_EQ(c.item->GetId(), -1);
        EXPECT_TRUE(c.item->GetKey().isEmpty());
    }
}

/* Column maps of new items */

TEST(ItemMaps, NewItemsWriteExactlyTheirColumnsWithEmptyIds)
{
    EXPECT_EQ(TDeviceState(QStringLiteral("12345678")).ToMap().GetMap(),
              Entries({{"serial", "12345678"}, {"connected", "0"}, {"lastUpdated", ""}, {"state", "6"}}));
    EXPECT_EQ(TDeviceConfig().ToMap().GetMap(),
              Entries({{"DevicesID", ""}, {"LocationID", ""}, {"DeviceName", ""}, {"HostName", ""},
                       {"Disabled", "0"}}));
    EXPECT_EQ(TLocationConfig().ToMap().GetMap(),
              Entries({{"LocationID", ""}, {"name", ""}, {"EmailConfigID", ""},
                       {"NotificationConfigID", ""}, {"Timezone", ""}, {"DefaultConfig", "0"}}));
    EXPECT_EQ(TDeviceEmailConfig().ToMap().GetMap(),
              Entries({{"EmailConfigID", ""}, {"Name", ""}, {"toAddresses", ""}, {"SMSAddress", ""},
                       {"subject", ""}, {"message", ""}, {"resultLimit", "0.000 g/210L"}}));
    EXPECT_EQ(TNotificationConfig().ToMap().GetMap(),
              Entries({{"NotificationConfigID", ""}, {"name", ""}, {"url", ""}, {"method", "POST"},
                       {"headers", ""}, {"message", ""}, {"resultLimit", "0.000 g/210L"},
                       {"alwaysSend", "0"}}));
}

/* Round trips through the column map */

TEST(ItemMaps, DeviceStateRoundTripsAndTakesItsIdFromTheRow)
{
    const QDateTime when(QDate(2024, 2, 29), QTime(23, 59, 58), Qt::OffsetFromUTC, -5 * 3600);
    TDeviceState state(QStringLiteral("00001234"), when, TDeviceState::StateOnlineSyncingLog);
    TQKSQLValueMap map = state.ToMap();
    EXPECT_EQ(map.Value(QStringLiteral("lastUpdated")), QStringLiteral("2024-02-29T23:59:58-05:00"));
    EXPECT_EQ(map.Value(QStringLiteral("connected")), QStringLiteral("1"));
    map.Insert(QStringLiteral("DevicesID"), QStringLiteral("41"));

    TDeviceState loaded;
    ASSERT_TRUE(loaded.FromMap(map));
    EXPECT_EQ(loaded.GetId(), 41);
    EXPECT_EQ(loaded.GetSerial(), QStringLiteral("00001234"));
    EXPECT_EQ(loaded.GetLastUpdated(), when);
    EXPECT_EQ(loaded.GetState(), 2);
}

TEST(ItemMaps, DeviceStateReadsAMissingStateAsOfflineAndIgnoresConnected)
{
    TDeviceState state(QStringLiteral("12345678"), QDateTime::currentDateTime(), 5);
    EXPECT_TRUE(state.FromMap(MakeMap({{"serial", "87654321"}, {"connected", "1"}})));
    EXPECT_EQ(state.GetId(), -1);
    EXPECT_EQ(state.GetState(), TDeviceState::StateOffline);
    EXPECT_EQ(state.GetStateText(), QStringLiteral("Offline"));
    EXPECT_FALSE(state.GetLastUpdated().isValid());
}

TEST(ItemMaps, DeviceConfigRoundTrips)
{
    TDeviceConfig config;
    config.SetId(7);
    config.SetKey(QStringLiteral("Front Desk, Gate 2"));
    config.SetHostName(QStringLiteral("qv-07.local"));
    config.SetLocationId(3);
    config.SetDisabled(true);

    TDeviceConfig loaded;
    ASSERT_TRUE(loaded.FromMap(config.ToMap()));
    EXPECT_EQ(loaded.GetId(), 7);
    EXPECT_EQ(loaded.GetDeviceName(), QStringLiteral("Front Desk, Gate 2"));
    EXPECT_EQ(loaded.GetHostName(), QStringLiteral("qv-07.local"));
    EXPECT_EQ(loaded.GetLocationId(), 3);
    EXPECT_TRUE(loaded.IsDisabled());
}

TEST(ItemMaps, LocationRoundTripsWithItsZone)
{
    TLocationConfig location;
    location.SetId(2);
    location.SetKey(QStringLiteral("Depot"));
    location.SetEmailConfigId(5);
    location.SetNotificationConfigId(6);
    location.SetTimezone(QTimeZone("America/New_York"));
    location.SetDefaultConfig(true);
    ASSERT_TRUE(location.GetTimezone().isValid()) << "tzdata is needed";

    const TQKSQLValueMap map = location.ToMap();
    EXPECT_EQ(map.Value(QStringLiteral("Timezone")), QStringLiteral("America/New_York"));
    TLocationConfig loaded;
    ASSERT_TRUE(loaded.FromMap(map));
    EXPECT_EQ(loaded.GetId(), 2);
    EXPECT_EQ(loaded.GetKey(), QStringLiteral("Depot"));
    EXPECT_EQ(loaded.GetEmailConfigId(), 5);
    EXPECT_EQ(loaded.GetNotificationConfigId(), 6);
    EXPECT_EQ(loaded.GetTimezone(), QTimeZone("America/New_York"));
    EXPECT_TRUE(loaded.IsDefaultConfig());
}

TEST(ItemMaps, EmailConfigRoundTripsWithLimitAndUnit)
{
    TDeviceEmailConfig email;
    email.SetId(9);
    email.SetKey(QStringLiteral("Night shift"));
    email.SetToAddresses({QStringLiteral("a@example.com"), QStringLiteral("b@example.com")});
    email.SetSMSAddresses({QStringLiteral("5550100@sms.example.com")});
    email.SetSubject(QStringLiteral("Over limit: O'Brien"));
    email.SetMessage(QStringLiteral("Line one\nLine two"));
    email.SetResultLimit(TConcentration(0.08, 0));

    const TQKSQLValueMap map = email.ToMap();
    EXPECT_EQ(map.Value(QStringLiteral("toAddresses")), QStringLiteral("a@example.com,b@example.com"));
    EXPECT_EQ(map.Value(QStringLiteral("resultLimit")), QStringLiteral("0.080 g/100ml"));

    TDeviceEmailConfig loaded;
    ASSERT_TRUE(loaded.FromMap(map));
    EXPECT_EQ(loaded.GetId(), 9);
    EXPECT_EQ(loaded.GetKey(), QStringLiteral("Night shift"));
    EXPECT_EQ(loaded.GetToAddresses(), email.GetToAddresses());
    EXPECT_EQ(loaded.GetSMSAddresses(), email.GetSMSAddresses());
    EXPECT_EQ(loaded.GetSubject(), email.GetSubject());
    EXPECT_EQ(loaded.GetMessage(), email.GetMessage());
    EXPECT_EQ(loaded.GetResultLimit().Unit().Index(), 0);
    EXPECT_EQ(loaded.GetResultLimit().ToString(TConcentration::WithUnitName),
              QStringLiteral("0.080 g/100ml"));
}

TEST(ItemMaps, NotificationConfigRoundTrips)
{
    TNotificationConfig config;
    config.SetId(4);
    config.SetKey(QStringLiteral("Dispatch"));
    config.SetUrl(QStringLiteral("https://alerts.example.com/hook?x=1"));
    config.SetMethod(TNotificationConfig::MethodPut);
    config.SetHeaders({{QStringLiteral("X-Site"), QStringLiteral("North")},
                       {QStringLiteral("Accept"), QStringLiteral("text/plain")}});
    config.SetMessage(QStringLiteral("{\"serial\":\"%serial%\"}"));
    config.SetResultLimit(TConcentration(0.05, 10));
    config.SetAlwaysSend(true);

    const TQKSQLValueMap map = config.ToMap();
    EXPECT_EQ(map.Value(QStringLiteral("method")), QStringLiteral("PUT"));
    EXPECT_EQ(map.Value(QStringLiteral("headers")), QStringLiteral("X-Site: North,Accept: text/plain"));
    EXPECT_EQ(map.Value(QStringLiteral("alwaysSend")), QStringLiteral("1"));

    TNotificationConfig loaded;
    ASSERT_TRUE(loaded.FromMap(map));
    EXPECT_EQ(loaded.GetId(), 4);
    EXPECT_EQ(loaded.GetKey(), QStringLiteral("Dispatch"));
    EXPECT_EQ(loaded.GetUrl(), config.GetUrl());
    EXPECT_EQ(loaded.GetMethod(), 1);
    EXPECT_EQ(loaded.GetHeaders(), config.GetHeaders());
    EXPECT_EQ(loaded.GetMessage(), config.GetMessage());
    EXPECT_EQ(loaded.GetResultLimit().ToString(1), QStringLiteral("0.050 g/210L"));
    EXPECT_TRUE(loaded.GetAlwaysSend());
}

/* Ids and references */

TEST(ItemIds, OwnIdReadsMinusOneWhenMissingAndZeroWhenEmpty)
{
    TDeviceConfig config;
    config.FromMap(MakeMap({{"DeviceName", "x"}}));
    EXPECT_EQ(config.GetId(), -1);
    EXPECT_FALSE(config.IsValid());
    EXPECT_TRUE(config.FromMap(MakeMap({{"DevicesID", ""}})));
    EXPECT_EQ(config.GetId(), 0);

    TNotificationConfig notification;
    notification.FromMap(MakeMap({{"NotificationConfigID", ""}}));
    EXPECT_EQ(notification.GetId(), 0);
}

TEST(ItemIds, EmptyOrMissingReferenceReadsAsNoReference)
{
    // A NULL reference read as 0 would be saved back as a dangling
    // reference to row 0 and break the foreign key.
    struct Case { const char *text; bool present; qint64 expected; };
    const Case cases[] = {{"", true, -1}, {nullptr, false, -1}, {"abc", true, -1},
                          {"0", true, 0}, {"12", true, 12}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.present ? c.text : "(missing)");
        TQKSQLValueMap map = MakeMap({{"name", "L"}, {"DevicesID", "1"}});
        if (c.present) {
            map.Insert(QStringLiteral("LocationID"), QLatin1String(c.text));
            map.Insert(QStringLiteral("EmailConfigID"), QLatin1String(c.text));
            map.Insert(QStringLiteral("NotificationConfigID"), QLatin1String(c.text));
        }
        TDeviceConfig config;
        config.FromMap(map);
        EXPECT_EQ(config.GetLocationId(), c.expected);

        TLocationConfig location;
        location.SetEmailConfigId(77);
        location.SetNotificationConfigId(78);
        location.FromMap(map);
        EXPECT_EQ(location.GetEmailConfigId(), c.expected);
        EXPECT_EQ(location.GetNotificationConfigId(), c.expected);
    }
}

TEST(ItemIds, FlagsAreTrueForAnyNonZeroNumber)
{
    struct Case { const char *text; bool expected; };
    const Case cases[] = {{"1", true}, {"2", true}, {"-1", true}, {"0", false},
                          {"", false}, {"yes", false}, {"true", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        TDeviceConfig config;
        config.FromMap(MakeMap({{"Disabled", c.text}}));
        EXPECT_EQ(config.IsDisabled(), c.expected);
        TLocationConfig location;
        location.FromMap(MakeMap({{"DefaultConfig", c.text}}));
        EXPECT_EQ(location.IsDefaultConfig(), c.expected);
        TNotificationConfig notification;
        notification.FromMap(MakeMap({{"alwaysSend", c.text}}));
        EXPECT_EQ(notification.GetAlwaysSend(), c.expected);
    }
    TLocationConfig location;
    location.SetDefaultConfig(true);
    location.FromMap(MakeMap({{"name", "L"}}));
    EXPECT_FALSE(location.IsDefaultConfig());
}

/* Device state */

TEST(DeviceState, StateTextsAndConnectionByValue)
{
    struct Case { int state; const char *text; bool connected; };
    const Case cases[] = {
        {0, "Offline", false},
        {1, "Online", true},
        {2, "Online, Syncing Log", true},
        {3, "Unknown State", true},
        {4, "Comms Error", true},
        {5, "Comms Error, Unrecoverable", true},
        {6, "Unknown State", false},
        {7, "Unknown State", false},
        {8, "Unknown State", true},
        {-1, "Unknown State", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.state);
        TDeviceState state(QStringLiteral("12345678"), QDateTime(), c.state);
        EXPECT_EQ(state.GetStateText(), QLatin1String(c.text));
        EXPECT_EQ(state.IsConnected(), c.connected);
        EXPECT_EQ(state.ToMap().Value(QStringLiteral("connected")),
                  QLatin1String(c.connected ? "1" : "0"));
    }
}

TEST(DeviceState, NewStateIsUnknownAndNotConnected)
{
    const TDeviceState state(QStringLiteral("12345678"));
    EXPECT_EQ(state.GetState(), 6);
    EXPECT_EQ(state.GetStateText(), QStringLiteral("Unknown State"));
    EXPECT_FALSE(state.IsConnected());
    EXPECT_TRUE(state.IsValid());
}

TEST(DeviceState, ValidOnlyForEightDecimalDigits)
{
    struct Case { const char *serial; bool valid; };
    const Case cases[] = {{"12345678", true}, {"00000000", true}, {"1234567", false},
                          {"123456789", false}, {"1234567A", false}, {" 1234567", false},
                          {"+1234567", false}, {"", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.serial);
        TDeviceState state(QLatin1String(c.serial));
        EXPECT_EQ(state.IsValid(), c.valid);
        EXPECT_EQ(state.FromMap(MakeMap({{"serial", c.serial}})), c.valid);
        TDeviceAndConfig pair(state, TDeviceConfig());
        pair.config.SetId(1);
        EXPECT_EQ(pair.IsValid(), c.valid);
    }
}

TEST(DeviceState, EqualityCoversEveryFieldAndCopyKeepsTheId)
{
    const QDateTime t1(QDate(2024, 5, 1), QTime(10, 0), Qt::UTC);
    TDeviceState a(QStringLiteral("12345678"), t1, 1);
    TDeviceState b = a;
    EXPECT_FALSE(a != b);
    b.SetLastUpdated(t1.addSecs(1));
    EXPECT_TRUE(a != b);
    b = a;
    b.SetId(3);
    EXPECT_TRUE(a != b);

    TDeviceState target(QStringLiteral("11111111"), QDateTime(), 0);
    target.SetId(99);
    target.CopyStateFrom(a);
    EXPECT_EQ(target.GetId(), 99);
    EXPECT_EQ(target.GetSerial(), a.GetSerial());
    EXPECT_EQ(target.GetLastUpdated(), t1);
    EXPECT_EQ(target.GetState(), 1);
}

/* E-mail configuration */

TEST(EmailConfig, AddressListsSplitAtCommasWithoutTrimming)
{
    TDeviceEmailConfig email;
    EXPECT_TRUE(email.FromMap(MakeMap({{"toAddresses", "a@example.com, b@example.com"},
                                       {"SMSAddress", ",,,"}})));
    EXPECT_EQ(email.GetToAddresses(),
              QStringList({QStringLiteral("a@example.com"), QStringLiteral(" b@example.com")}));
    EXPECT_TRUE(email.GetSMSAddresses().isEmpty());

    EXPECT_FALSE(email.FromMap(MakeMap({{"toAddresses", ",,"}, {"SMSAddress", ","}})));
}

TEST(EmailConfig, ValidWithAnyNonEmptyAddressInEitherList)
{
    TDeviceEmailConfig email;
    EXPECT_FALSE(email.IsValid());
    email.SetSMSAddresses({QStringLiteral("5550100@sms.example.com")});
    EXPECT_TRUE(email.IsValid());
    email.SetSMSAddresses({QString(), QString()});
    email.SetToAddresses({QString()});
    EXPECT_FALSE(email.IsValid());
}

TEST(EmailConfig, LimitWithoutUnitNameReadsInUnitTen)
{
    struct Case { const char *text; const char *expected; };
    const Case cases[] = {
        {"0.05", "0.050 g/210L"},            // the schema's column default
        {"0.040 g/100ml", "0.040 g/100ml"},
        {"25 ug/100mL", "25 ug/100mL"},
        {"", "0.000 g/210L"},
        {"limit", "0.000 g/210L"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        TDeviceEmailConfig email;
        email.FromMap(MakeMap({{"resultLimit", c.text}}));
        EXPECT_TRUE(email.GetResultLimit().IsValid());
        EXPECT_EQ(email.GetResultLimit().ToString(TConcentration::WithUnitName), QLatin1String(c.expected));
        TNotificationConfig notification;
        notification.FromMap(MakeMap({{"resultLimit", c.text}}));
        EXPECT_EQ(notification.GetResultLimit().ToString(TConcentration::WithUnitName),
                  QLatin1String(c.expected));
    }
}

TEST(EmailConfig, FromMapLeavesTheCarriedZoneAlone)
{
    TDeviceEmailConfig email;
    email.SetTimeZone(QTimeZone("Europe/Berlin"));
    email.FromMap(MakeMap({{"toAddresses", "a@example.com"}}));
    EXPECT_EQ(email.GetTimeZone(), QTimeZone("Europe/Berlin"));
    EXPECT_FALSE(email.ToMap().Contains(QStringLiteral("timezone")));
}

TEST(EmailConfig, FullRecordTakesNamesOnlyFromValidItemsAndFallsBackForTheZone)
{
    TDeviceEmailConfig email;
    email.SetToAddresses({QStringLiteral("a@example.com")});
    const QTimeZone fallback("Australia/Perth");

    const TDeviceEmailConfigFull none(email, TDeviceConfig(), TLocationConfig(), fallback);
    EXPECT_TRUE(none.GetDeviceName().isEmpty());
    EXPECT_TRUE(none.GetLocationName().isEmpty());
    EXPECT_EQ(none.GetTimeZone(), fallback);
    EXPECT_TRUE(none.IsValid());

    TDeviceConfig device;
    device.SetId(0);
    device.SetKey(QStringLiteral("Gate"));
    TLocationConfig location;
    location.SetKey(QStringLiteral("North"));
    location.SetTimezone(QTimeZone("Asia/Tokyo"));
    const TDeviceEmailConfigFull full(email, device, location, fallback);
    EXPECT_EQ(full.GetDeviceName(), QStringLiteral("Gate"));
    EXPECT_EQ(full.GetLocationName(), QStringLiteral("North"));
    EXPECT_EQ(full.GetTimeZone(), QTimeZone("Asia/Tokyo"));
    EXPECT_EQ(full.GetEmailConfig().GetToAddresses(), email.GetToAddresses());

    const TDeviceEmailConfigFull empty;
    EXPECT_FALSE(empty.IsValid());
    EXPECT_EQ(empty.GetEmailConfig().GetId(), -1);
    EXPECT_FALSE(empty.GetTimeZone().isValid());
    EXPECT_EQ(empty.GetEmailConfig().GetResultLimit().ToString(1), QStringLiteral("0.000 g/210L"));
}

/* Notification configuration */

TEST(NotificationConfig, MethodNamesMatchIgnoringCaseAndOthersLeaveTheMethod)
{
    struct Case { const char *text; int expected; };
    const Case cases[] = {{"post", 0}, {"PuT", 1}, {"get", 2}, {"GET", 2},
                          {"DELETE", 1}, {"", 1}, {" PUT", 1}, {"PATCH", 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        TNotificationConfig config;
        config.SetMethod(TNotificationConfig::MethodPut);
        config.FromMap(MakeMap({{"method", c.text}}));
        EXPECT_EQ(config.GetMethod(), c.expected);
    }
    TNotificationConfig fresh;
    fresh.FromMap(MakeMap({{"method", "HEAD"}}));
    EXPECT_EQ(fresh.GetMethod(), 0);

    EXPECT_STREQ(NotificationMethodNames[0], "POST");
    EXPECT_STREQ(NotificationMethodNames[1], "PUT");
    EXPECT_STREQ(NotificationMethodNames[2], "GET");
    EXPECT_EQ(TNotificationConfig::GetMethodName(2), QStringLiteral("GET"));
    EXPECT_TRUE(TNotificationConfig::GetMethodName(3).isEmpty());
    fresh.SetMethod(5);
    EXPECT_EQ(fresh.GetMethodName(), QStringLiteral("POST"));
}

TEST(NotificationConfig, HeadersParseTrimmedAndSkipPartsWithoutValue)
{
    TNotificationConfig config;
    config.FromMap(MakeMap({{"headers", "X-Site: North,Accept:text/plain,Bare,Colon:,Host:a:b,, "}}));
    const TNotificationConfig::THeaderList expected = {
        {QStringLiteral("X-Site"), QStringLiteral("North")},
        {QStringLiteral("Accept"), QStringLiteral("text/plain")},
        {QStringLiteral("Host"), QStringLiteral("a:b")}, // a later colon stays in the value
    };
    EXPECT_EQ(config.GetHeaders(), expected);
    EXPECT_EQ(config.ToMap().Value(QStringLiteral("headers")),
              QStringLiteral("X-Site: North,Accept: text/plain,Host: a:b"));
}

TEST(NotificationConfig, FromMapAppendsHeadersBehindThoseHeld)
{
    TNotificationConfig config;
    config.SetHeaders({{QStringLiteral("A"), QStringLiteral("1")}});
    config.FromMap(MakeMap({{"headers", "B: 2"}}));
    ASSERT_EQ(config.GetHeaders().size(), 2);
    EXPECT_EQ(config.GetHeaders().at(1), TNotificationConfig::THeader(QStringLiteral("B"), QStringLiteral("2")));
}

TEST(NotificationConfig, HeaderTextForms)
{
    EXPECT_EQ(TNotificationConfig::MakeHeaderString(QStringLiteral("  X-Key "), QStringLiteral(" v ")),
              QStringLiteral("X-Key: v"));
    EXPECT_EQ(TNotificationConfig::HeaderToString({QStringLiteral("A"), QString()}), QStringLiteral("A: "));
    struct Case { const char *text, *name, *value; };
    const Case cases[] = {{" Name : Value ", "Name", "Value"}, {"a:b:c", "a", "b:c"}, {"X-Time: 12:30", "X-Time", "12:30"}, {"a::b", "a", "b"},
                          {"::x:y", "x", "y"}, {"Name", "", ""}, {"Name:", "", ""}, {"", "", ""}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        const auto header = TNotificationConfig::HeaderFromString(QLatin1String(c.text));
        EXPECT_EQ(header.first, QLatin1String(c.name));
        EXPECT_EQ(header.second, QLatin1String(c.value));
        EXPECT_EQ(TNotificationConfig::ParseHeaderString(QLatin1String(c.text)), header);
    }
}

TEST(NotificationConfig, ValidOnlyWithAUrl)
{
    TNotificationConfig config;
    EXPECT_FALSE(config.FromMap(MakeMap({{"name", "n"}})));
    EXPECT_EQ(config.GetKey(), QStringLiteral("n"));
    EXPECT_TRUE(config.FromMap(MakeMap({{"url", "http://example.com/"}})));
}

/* Location */

TEST(LocationConfig, UnknownOrEmptyZoneFallsBack)
{
    const QTimeZone fallback("Europe/Berlin");
    ASSERT_TRUE(fallback.isValid()) << "tzdata is needed";
    for (const char *zone : {"", "Mars/Olympus_Mons", "Europe/Nowhere"}) {
        SCOPED_TRACE(zone);
        TLocationConfig location;
        location.SetTimezone(QTimeZone("Asia/Tokyo"));
        EXPECT_TRUE(location.FromMap(MakeMap({{"name", "L"}, {"Timezone", zone}})));
        EXPECT_FALSE(location.GetTimezone().isValid());
        EXPECT_EQ(location.GetTimezoneOrDefault(fallback), fallback);
        EXPECT_EQ(location.ToMap().Value(QStringLiteral("Timezone")), QString());
    }
}

TEST(LocationConfig, PairIsFoundOnlyWithAConfiguredDevice)
{
    EXPECT_FALSE(TDeviceConfigAndLocation().IsFound());
    TDeviceConfig config;
    EXPECT_FALSE(TDeviceConfigAndLocation(config, TLocationConfig()).IsFound());
    config.SetId(0);
    const TDeviceConfigAndLocation pair(config, TLocationConfig());
    EXPECT_TRUE(pair.IsFound());
    EXPECT_EQ(pair.GetLocationConfig().GetId(), -1);
}

} // namespace
