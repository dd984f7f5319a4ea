// Tests of the device diagnostics record: the diagnostics.cgi reply with its
// flag words, dates and sticky fields, and the JSON and key/value forms.
#include "data/diagnostics.h"

#include "tests/data/datafixtures.h"

#include <gtest/gtest.h>

using namespace Quorvel;
using QvTest::DataFixture;

namespace {

TEST(Diagnostics, FromXml_ReadsEveryFieldOfAFullReply)
{
    TDiagnostics d;
    ASSERT_TRUE(d.FromXml(DataFixture("diagnostics.xml")));
    EXPECT_TRUE(d.IsValid());
    EXPECT_EQ(d.GetSerial(), QStringLiteral("20231042"));
    EXPECT_EQ(d.GetLogRecord(), 7695);
    EXPECT_EQ(d.GetOldestLogRecord(), 12);
    EXPECT_EQ(d.GetFirmware(), QStringLiteral("1.0812"));
    EXPECT_EQ(d.GetBootloader(), QStringLiteral("2.03"));
    EXPECT_EQ(d.GetFeatureFlags(), 64);
    EXPECT_EQ(d.GetRtcDate(), QDate(2024, 2, 29));
    EXPECT_EQ(d.GetRtcTime(), QTime(13, 45, 9));
    EXPECT_EQ(d.GetRtcDateLastSet(), QDate(2000, 1, 1));
    EXPECT_EQ(d.GetRtcTimeLastSet(), QTime(0, 0, 1));
    EXPECT_EQ(d.GetErrorFlags(), 0x8000000000000005ull);
    EXPECT_EQ(d.GetStatusFlags(), 0xFFFFFFFFFFFFFFFEull);
    EXPECT_EQ(d.GetKeypadButton(), 51);
    EXPECT_EQ(d.GetFuelCell(), -120);
    EXPECT_EQ(d.GetPressure(), 1013);
    EXPECT_EQ(d.GetUSBVRG(), 498);
    EXPECT_EQ(d.GetBarometer(), 1009);
    EXPECT_EQ(d.GetAltitude(), -28);
    EXPECT_EQ(d.GetTemperature(), 231);
    EXPECT_EQ(d.GetFlow(), 17);
    EXPECT_EQ(d.GetCoinSum(), 99);
    EXPECT_EQ(d.GetRtcCompensation(), -7);
    EXPECT_TRUE(d.GetFuelCellShort());
    EXPECT_TRUE(d.GetBeeper());
    EXPECT_FALSE(d.GetPump());  // 2 is not 1
    EXPECT_TRUE(d.GetAutoCal());
    EXPECT_FALSE(d.GetSpareOut());
    EXPECT_TRUE(d.GetSpareIn1());
    EXPECT_TRUE(d.GetSpareIn2());
    EXPECT_TRUE(d.GetCoinEnabled());
    EXPECT_TRUE(d.GetCoinInhibit());
    EXPECT_EQ(d.GetRtcDateTime(), QDateTime(QDate(2024, 2, 29), QTime(13, 45, 9), Qt::LocalTime));
    const QTimeZone berlin("Europe/Berlin");
    EXPECT_EQ(d.GetRtcDateTime(berlin).toUTC(), QDateTime(QDate(2024, 2, 29), QTime(12, 45, 9), Qt::UTC));
}

TEST(Diagnostics, FromXml_KeepsFieldsALaterReplyOmits)
{
    TDiagnostics d;
    ASSERT_TRUE(d.FromXml(DataFixture("diagnostics.xml")));
    ASSERT_TRUE(d.FromXml(DataFixture("diagnostics_second.xml")));
    EXPECT_EQ(d.GetBarometer(), 1009);
    EXPECT_EQ(d.GetLogRecord(), 3);
    // Errors2 -1 replaces only the lower half.
    EXPECT_EQ(d.GetErrorFlags(), 0x80000000FFFFFFFFull);
    EXPECT_EQ(d.GetRtcDate(), QDate(2099, 12, 31));
}

TEST(Diagnostics, FromXml_ValidFlagFollowsSuccessSerialAndWellFormedness)
{
    struct Case { const char *name; QByteArray body; bool result; bool valid; };
    const Case cases[] = {
        {"error element, success 0", DataFixture("diagnostics_error.xml"), false, false},
        {"truncated", DataFixture("diagnostics_truncated.xml"), false, false},
        {"empty", QByteArray(), false, false},
        {"no serial element", "<d><success value=\"1\"/><LogRecord value=\"4\"/></d>", true, false},
        {"empty serial", "<d><success value=\"1\"/><Serial value=\"\"/></d>", true, false},
        {"any serial text", "<d><success value=\"1\"/><Serial value=\"A1\"/></d>", true, true},
    };
    for (const Case &c : cases) {
        TDiagnostics d;
        EXPECT_EQ(d.FromXml(c.body), c.result) << c.name;
        EXPECT_EQ(d.IsValid(), c.valid) << c.name;
    }
}

TEST(Diagnostics, DeviceDatesReadTwoDigitYearsAs2000Plus)
{
    struct Case { const char *text; QDate date; };
    const Case cases[] = {
        {"31/12/99", QDate(2099, 12, 31)},
        {"01/01/00", QDate(2000, 1, 1)},
        // Regression: reading yy as 1900 + yy made the leap day of 2000 a null date.
        {"29/02/00", QDate(2000, 2, 29)},
        {"29/02/01", QDate()},
        {"2024-02-29", QDate()},
        {"", QDate()},
    };
    for (const Case &c : cases) {
        TDiagnostics d;
        d.FromXml(QByteArray("<d><success value=\"1\"/><Date value=\"") + c.text + "\"/></d>");
        EXPECT_EQ(d.GetRtcDate(), c.date) << c.text;
    }
}

// Device times are read by hand, without Qt's format parser: exactly two
// digits per field, as that parser took them, and nothing out of range.
TEST(Diagnostics, DeviceTimesAreTwoDigitFieldsInRange)
{
    struct Case { const char *text; QTime time; };
    const Case cases[] = {
        {"13:45:09", QTime(13, 45, 9)},
        {"00:00:00", QTime(0, 0, 0)},
        {"23:59:59", QTime(23, 59, 59)},
        {"24:00:00", QTime()},
        {"12:60:00", QTime()},
        {"12:00:60", QTime()},
        {"1:02:03", QTime()},
        {"01:2:03", QTime()},
        {"12:34", QTime()},
        {"12:34:56:", QTime()},
        {" 12:34:56", QTime()},
        {"12-34-56", QTime()},
        {"1a:34:56", QTime()},
        {"", QTime()},
    };
    for (const Case &c : cases) {
        TDiagnostics d;
        d.FromXml(QByteArray("<d><success value=\"1\"/><Time value=\"") + c.text + "\"/></d>");
        EXPECT_EQ(d.GetRtcTime(), c.time) << c.text;
    }
}

TEST(Diagnostics, StatusFlagTestWidensTheMaskWithItsSign)
{
    TDiagnostics d;
    d.FromXml("<d><success value=\"1\"/><StatusFlags value=\"-1\"/></d>");
    EXPECT_EQ(d.GetStatusFlags(), ~quint64(0));
    EXPECT_TRUE(d.IsStatusFlagSet(-1));
    d.FromXml("<d><success value=\"1\"/><StatusFlags value=\"4\"/></d>");
    EXPECT_TRUE(d.IsStatusFlagSet(4));
    EXPECT_FALSE(d.IsStatusFlagSet(3));
    EXPECT_FALSE(d.IsStatusFlagSet(int(0x80000000)));  // widened: bits 31..63
}

TEST(Diagnostics, JsonRoundTripKeepsEveryField)
{
    TDiagnostics original(DataFixture("diagnostics.xml"));
    ASSERT_TRUE(original.IsValid());
    const QJsonObject json = original.ToJson();
    EXPECT_EQ(json.size(), 31);
    EXPECT_EQ(json.value("rtcDate").toString(), QStringLiteral("2024-02-29"));
    EXPECT_EQ(json.value("rtcTime").toString(), QStringLiteral("13:45:09"));
    TDiagnostics copy;
    EXPECT_TRUE(copy.FromJson(json));
    // Regression: flag words stored as doubles lost every bit below bit 11
    // once a high bit was set (the device error mask with Errors1 set).
    EXPECT_EQ(copy.GetErrorFlags(), 0x8000000000000005ull);
    EXPECT_EQ(copy.GetStatusFlags(), 0xFFFFFFFFFFFFFFFEull);
    EXPECT_EQ(copy, original);
}

TEST(Diagnostics, FlagWordsStayJsonNumbersWhileExact)
{
    TDiagnostics d(QStringLiteral("s"));
    d.FromXml("<d><success value=\"1\"/><Errors1 value=\"1\"/><Errors2 value=\"2\"/><StatusFlags value=\"12\"/></d>");
    const QJsonObject json = d.ToJson();
    EXPECT_TRUE(json.value("errorFlags").isDouble());
    EXPECT_EQ(json.value("errorFlags").toDouble(), 4294967298.0);
    EXPECT_TRUE(json.value("statusFlags").isDouble());
    d.FromXml("<d><success value=\"1\"/><Errors1 value=\"-1\"/></d>");
    EXPECT_EQ(d.ToJson().value("errorFlags").toString(), QStringLiteral("18446744069414584322"));
}

TEST(Diagnostics, FromJson_GuardsNumbersThatDoNotFit)
{
    TDiagnostics d;
    EXPECT_TRUE(d.FromJson(QJsonObject{{"serial", "s"},
                                       {"errorFlags", 1e30},
                                       {"statusFlags", -5.0},
                                       {"logRecord", 3e9},
                                       {"pressure", 2.5},
                                       {"rtcDate", "not a date"}}));
    EXPECT_EQ(d.GetErrorFlags(), ~quint64(0));
    EXPECT_EQ(d.GetStatusFlags(), 0u);
    EXPECT_EQ(d.GetLogRecord(), 0);
    EXPECT_EQ(d.GetPressure(), 0);
    EXPECT_FALSE(d.GetRtcDate().isValid());
    EXPECT_FALSE(d.FromJson(QJsonObject()));
}

TEST(Diagnostics, KeyValueRoundTripKeepsEveryListedField)
{
    TDiagnostics original(DataFixture("diagnostics.xml"));
    const TKeyValueList list = original.ToKeyValueList();
    ASSERT_EQ(list.size(), 25);
    EXPECT_EQ(list.at(2), qMakePair(QStringLiteral("rtc"), QStringLiteral("2024-02-29T13:45:09")));
    EXPECT_EQ(list.at(5), qMakePair(QStringLiteral("statusFlags"), QStringLiteral("18446744073709551614")));
    EXPECT_EQ(list.at(24).first, QStringLiteral("oldestLogRecord"));
    TDiagnostics copy(QStringLiteral("stale"));
    copy.FromKeyValueList(list);
    EXPECT_TRUE(copy.IsValid());
    // The display list has no firmware, bootloader, feature flags or autoCal.
    EXPECT_EQ(copy.GetFirmware(), QString());
    EXPECT_EQ(copy.GetFeatureFlags(), 0);
    EXPECT_FALSE(copy.GetAutoCal());
    TDiagnostics expected(original);
    QJsonObject withoutUnlisted = original.ToJson();
    withoutUnlisted["firmware"] = "";
    withoutUnlisted["bootloader"] = "";
    withoutUnlisted["featureFlags"] = 0;
    withoutUnlisted["autoCal"] = false;
    expected.FromJson(withoutUnlisted);
    EXPECT_EQ(copy, expected);
    EXPECT_EQ(copy.ToKeyValueList(), list);
}

TEST(Diagnostics, NullClockGivesEmptyRtcText)
{
    const TKeyValueList list = TDiagnostics(QStringLiteral("1")).ToKeyValueList();
    EXPECT_EQ(list.at(2).second, QString());
    EXPECT_EQ(list.at(1).second, QStringLiteral("-1"));
    EXPECT_EQ(list.at(6).second, QStringLiteral("48"));
    EXPECT_EQ(TDiagnostics::DatabaseColumn(), QStringLiteral("Diagnostics"));
}

// The stored JSON text and the display list of the fixture record, to the
// byte: rows written before stay readable and look the same.
TEST(Diagnostics, StoredJsonAndDisplayListAreExactlyTheKnownForms)
{
    const auto forms = QvTest::StoredForms(TDiagnostics(DataFixture("diagnostics.xml")));
    EXPECT_EQ(forms.first,
              "{\"USBVRG\":498,\"altitude\":-28,\"autoCal\":true,\"barometer\":1009,\"beeper\":true,"
              "\"bootloader\":\"2.03\",\"coinEnabled\":true,\"coinInhibit\":true,\"coinSum\":99,"
              "\"errorFlags\":\"9223372036854775813\",\"featureFlags\":64,\"firmware\":\"1.0812\",\"flow\":17,"
              "\"fuelCell\":-120,\"fuelCellShort\":true,\"keypadButton\":51,\"logRecord\":7695,"
              "\"oldestLogRecord\":12,\"pressure\":1013,\"pump\":false,\"rtcCompensation\":-7,"
              "\"rtcDate\":\"2024-02-29\",\"rtcDateLastSet\":\"2000-01-01\",\"rtcTime\":\"13:45:09\","
              "\"rtcTimeLastSet\":\"00:00:01\",\"serial\":\"20231042\",\"spareIn1\":true,\"spareIn2\":true,"
              "\"spareOut\":false,\"statusFlags\":\"18446744073709551614\",\"temperature\":231}");
    EXPECT_EQ(forms.second,
              "serial=20231042 logRecord=7695 rtc=2024-02-29T13:45:09 rtcLastSet=2000-01-01T00:00:01 "
              "errorFlags=9223372036854775813 statusFlags=18446744073709551614 keypadButton=51 fuelCell=-120 "
              "fuelCellShort=1 pressure=1013 USBVRG=498 barometer=1009 altitude=-28 temperature=231 flow=17 "
              "beeper=1 pump=0 spareOut=0 spareIn1=1 spareIn2=1 coinSum=99 coinEnabled=1 coinInhibit=1 "
              "rtcCompensation=-7 oldestLogRecord=12");
}

} // namespace
