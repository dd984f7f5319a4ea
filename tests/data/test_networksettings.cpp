// Tests of the network settings taken from configuration items and of the
// last-log-record marker, with their JSON forms.
#include "data/configitems.h"
#include "data/lastlogrecord.h"
#include "data/networksettings.h"

#include "tests/data/datafixtures.h"

#include <gtest/gtest.h>

using namespace Quorvel;
using QvTest::DataFixture;

namespace {

// The settings must also survive their JSON form unchanged, with addresses written as dotted text.
TEST(NetworkSettings, TakenFromTheConfigurationReply)
{
    TConfigItems items;
    ASSERT_TRUE(items.FromXml(DataFixture("config.xml")));
    const TNetworkSettings net = TNetworkSettings::FromConfigItems(items);
    EXPECT_EQ(net.GetIp(), QHostAddress(QStringLiteral("192.168.1.100")));
    EXPECT_EQ(net.GetSubnet(), QHostAddress(QStringLiteral("255.255.255.0")));
    EXPECT_EQ(net.GetGateway(), QHostAddress(QStringLiteral("192.168.1.1")));
    EXPECT_EQ(net.GetDns(), QHostAddress(QStringLiteral("8.8.8.8")));
    EXPECT_EQ(net.GetPort(), 26000);
    EXPECT_TRUE(net.GetDhcp());
    EXPECT_TRUE(net.IsValid());

    TNetworkSettings copy;
    EXPECT_TRUE(copy.FromJson(net.ToJson()));
    EXPECT_EQ(copy, net);
    EXPECT_EQ(net.ToJson().value("ip").toString(), QStringLiteral("192.168.1.100"));
}

TEST(NetworkSettings, ZeroAddressesAndPortAreNotValid)
{
    TConfigItems items;
    // Items 67, 68, 69 and 99 hold the addresses as plain numbers, and 83 holds the port.
    for (int id : {67, 68, 69, 99})
        items.Item(id).AssignValue(0);
    items.Item(83).AssignValue(0);
    const TNetworkSettings net = TNetworkSettings::FromConfigItems(items);
    EXPECT_EQ(net.GetIp(), QHostAddress(QStringLiteral("0.0.0.0")));
    EXPECT_FALSE(net.GetIp().isNull());
    EXPECT_FALSE(net.IsValid());

    // 0x10050 keeps 0x50, port 80. The settings are built again below because the items have
    // changed.
    items.Item(83).AssignValue(0x10050);  // only the low 16 bits count
    // Bit 27 of item 39 turns DHCP on.
    items.Item(39).AssignValue(0x8000000);
    EXPECT_EQ(TNetworkSettings::FromConfigItems(items).GetPort(), 0x50);
    EXPECT_TRUE(TNetworkSettings::FromConfigItems(items).GetDhcp());
}

TEST(NetworkSettings, FromJsonRefusesWhatIsNotAnIpv4Network)
{
    TNetworkSettings net;
    // An empty DNS text is accepted and gives a null address, unlike a text that cannot be parsed.
    const QJsonObject good{{"ip", "10.0.0.5"}, {"subnet", "255.0.0.0"}, {"gateway", "10.0.0.1"},
                           {"dns", ""}, {"port", 26000}, {"dhcp", false}};
    EXPECT_TRUE(net.FromJson(good));
    EXPECT_TRUE(net.GetDns().isNull());

    // Each variant spoils one field of a copy of the good object, so a refusal can come from that
    // field alone.
    QJsonObject v6 = good;
    v6["gateway"] = "fe80::1";
    EXPECT_FALSE(net.FromJson(v6));
    QJsonObject badText = good;
    badText["ip"] = "10.0.0.999";
    EXPECT_FALSE(net.FromJson(badText));
    QJsonObject bigPort = good;
    // 196688 is three times 65536 plus 80, so a port that is too large is cut to its low 16 bits
    // and not refused.
    bigPort["port"] = 65536.0 * 3 + 80;
    EXPECT_TRUE(net.FromJson(bigPort));
    EXPECT_EQ(net.GetPort(), 80);
    QJsonObject hugePort = good;
    // Converting a double this large straight to an integer is undefined in C++. The result is not
    // checked; the call just has to get through it.
    hugePort["port"] = 1e300;
    net.FromJson(hugePort);  // must not overflow
    EXPECT_FALSE(net.FromJson(QJsonObject()));
    EXPECT_EQ(TNetworkSettings::DatabaseColumn(), QStringLiteral("Network"));
}

// The marker carries the row's date and time as the device wrote them, with no zone or offset
// applied. 7695 is the highest record number accepted; the next test refuses 7696.
TEST(LastLogRecord, RoundTripsTheDevicesOwnDateAndTime)
{
    TLogRow row(7695);
    ASSERT_TRUE(row.FromFields({"7695", "29/02/24", "23:59:58", "20231042", "Normal Test", "Test Successful",
                                "0.000", "A", "B"}));
    const TLastLogRecord marker = TLastLogRecord::FromLogRow(row);
    EXPECT_TRUE(marker.IsValid());
    const QJsonObject json = marker.ToJson();
    EXPECT_EQ(json.value("recordNo").toInt(), 7695);
    EXPECT_EQ(json.value("date").toString(), QStringLiteral("2024-02-29"));
    EXPECT_EQ(json.value("time").toString(), QStringLiteral("23:59:58"));
    TLastLogRecord copy;
    EXPECT_TRUE(copy.FromJson(json));
    EXPECT_EQ(copy.GetRecordNo(), marker.GetRecordNo());
    EXPECT_EQ(copy.GetDateTime(), marker.GetDateTime());
}

TEST(LastLogRecord, FromJsonRules)
{
    // recordNo is the number expected after the call, also when the call returns false.
    struct Case { QJsonObject json; int recordNo; bool valid; };
    // Numbers outside 0 to 7695 become -1 and make the marker invalid. A fraction is not rounded:
    // 1.5 counts as 0, like a missing number. A bad date or time makes FromJson return false but
    // the number 5 is still taken, so a failed call does not leave the marker as it was.
    const Case cases[] = {
        {{{"recordNo", 7696}, {"date", "2024-01-01"}, {"time", "10:00:00"}}, -1, false},
        {{{"recordNo", -3}, {"date", "2024-01-01"}, {"time", "10:00:00"}}, -1, false},
        {{{"date", "2024-01-01"}, {"time", "10:00:00"}}, 0, true},               // missing counts as 0
        {{{"recordNo", 1.5}, {"date", "2024-01-01"}, {"time", "10:00:00"}}, 0, true},
        {{{"recordNo", 1e300}, {"date", "2024-01-01"}, {"time", "10:00:00"}}, -1, false},
        {{{"recordNo", 5}, {"date", ""}, {"time", "10:00:00"}}, 5, false},
        {{{"recordNo", 5}, {"date", "2024-01-01"}, {"time", "25:00:00"}}, 5, false},
    };
    for (const Case &c : cases) {
        TLastLogRecord marker;
        EXPECT_EQ(marker.FromJson(c.json), c.valid);
        EXPECT_EQ(marker.GetRecordNo().Get(), c.recordNo);
    }
    // An unset marker writes -1 and not 0, since 0 is a real record number.
    EXPECT_EQ(TLastLogRecord().ToJson().value("recordNo").toInt(), -1);
    EXPECT_EQ(TLastLogRecord().ToJson().value("date").toString(), QString());
    EXPECT_EQ(TLastLogRecord::DatabaseColumn(), QStringLiteral("lastLogRecord"));
}

} // namespace
