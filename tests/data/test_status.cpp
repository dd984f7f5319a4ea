// Tests of the device status record: the status.cgi reply, its validity, and
// the JSON and key/value forms.
#include "data/status.h"

#include "tests/data/datafixtures.h"

#include <gtest/gtest.h>

using namespace Quorvel;
using QvTest::DataFixture;

namespace {

// Every getter is compared with a value from the fixture, so a field tied to the wrong element
// name shows up here.
TEST(Status, FromXml_ReadsEveryFieldOfAFullReply)
{
    TStatus status;
    ASSERT_TRUE(status.FromXml(DataFixture("status.xml")));
    EXPECT_TRUE(status.IsValid());
    EXPECT_EQ(status.GetSerial(), QStringLiteral("20231042"));
    EXPECT_EQ(status.GetState(), QStringLiteral("Idle"));
    EXPECT_EQ(status.GetTestState(), QStringLiteral("Waiting for Subject"));
    EXPECT_EQ(status.GetLastOutcome(), QStringLiteral("Test Successful"));
    EXPECT_EQ(status.GetErrorState(), QStringLiteral("No Error"));
    EXPECT_EQ(status.GetFirmware(), QStringLiteral("1.0812"));
    EXPECT_EQ(status.GetBootloader(), QStringLiteral("2.03"));
    EXPECT_EQ(status.GetSSSerial(), QStringLiteral("77001234"));
    EXPECT_EQ(status.GetSSFirmware(), QStringLiteral("3.1"));
    // The top bit is set, so the flags do not fit a positive int; the same 32 bits read as the
    // signed number -2147483584.
    EXPECT_EQ(status.GetFeatureFlags(), int(0x80000040));
    EXPECT_EQ(status.GetTestCount(), 15023);
    EXPECT_EQ(status.GetDaysTillService(), -3);
    EXPECT_EQ(status.GetCoinCount(), 412);
    EXPECT_EQ(status.GetLastResult(), -1);
}

// The return value and the valid flag answer different questions. A reply that reports success but
// has a missing or seven-digit serial returns true and still leaves the record invalid.
TEST(Status, FromXml_ValidFlagFollowsSuccessSerialAndWellFormedness)
{
    struct Case { const char *name; QByteArray body; bool result; bool valid; };
    const Case cases[] = {
        {"error element, success 0", DataFixture("status_error.xml"), false, false},
        {"missing serial", DataFixture("status_no_serial.xml"), true, false},
        {"truncated", DataFixture("status_truncated.xml"), false, false},
        {"malformed", DataFixture("status_malformed.xml"), false, false},
        {"empty body", QByteArray(), false, false},
        {"seven-digit serial", "<s><success value=\"1\"/><Serial value=\"1234567\"/></s>", true, false},
        {"no success element", "<s><Serial value=\"12345678\"/></s>", false, false},
        {"last success wins", "<s><success value=\"1\"/><success value=\"0\"/><Serial value=\"12345678\"/></s>", false, false},
        {"success as root attribute only", "<success value=\"1\"><Serial value=\"12345678\"/></success>", true, true},
    };
    for (const Case &c : cases) {
        // The record starts with a valid serial on purpose. If FromXml did not clear it, the
        // "missing serial" case would come out valid.
        TStatus status(QStringLiteral("99999999"));
        EXPECT_EQ(status.FromXml(c.body), c.result) << c.name;
        EXPECT_EQ(status.IsValid(), c.valid) << c.name;
    }
}

// FromXml clears the record first and then fills it as it reads, so a failed call leaves a mix of
// new values and defaults.
TEST(Status, FromXml_ResetsAndKeepsWhatWasReadBeforeAnError)
{
    TStatus status;
    ASSERT_TRUE(status.FromXml(DataFixture("status.xml")));
    EXPECT_FALSE(status.FromXml(DataFixture("status_error.xml")));
    // Since the test count below is back at 0, this serial was read from the error reply itself
    // and is not left over from the first one.
    EXPECT_EQ(status.GetSerial(), QStringLiteral("20231042"));
    EXPECT_EQ(status.GetTestCount(), 0);       // reset, not kept from the first reply
    EXPECT_EQ(status.GetState(), QString());

    // The serial stands before the cut in this reply, so it survives although the call fails.
    EXPECT_FALSE(status.FromXml(DataFixture("status_truncated.xml")));
    EXPECT_EQ(status.GetSerial(), QStringLiteral("20231042"));
}

// One body gathers the rules for single elements: names are case-sensitive, depth does not matter,
// a repeated element overwrites the earlier one, and only the value attribute counts.
TEST(Status, FromXml_ElementRules)
{
    const QByteArray body =
        "<status.cgi><success value=\"1\"/>"
        "<serial value=\"11111111\"/>"                    // wrong case: ignored
        "<Serial value=\"22222222\"/><Serial value=\"33333333\"/>"  // last wins
        "<wrap><TestCount value=\"12abc\"/></wrap>"       // nested, unreadable
        "<CoinCount/>"                                     // no value attribute
        "<Firmware value=\" 1.2 \">text is not used</Firmware>"
        "</status.cgi>";
    TStatus status;
    EXPECT_TRUE(status.FromXml(body));
    EXPECT_EQ(status.GetSerial(), QStringLiteral("33333333"));
    // "12abc" gives 0 and not 12, and an unreadable number does not make the whole reply fail.
    EXPECT_EQ(status.GetTestCount(), 0);
    EXPECT_EQ(status.GetCoinCount(), 0);
    // The spaces inside the attribute are kept; the value is not trimmed.
    EXPECT_EQ(status.GetFirmware(), QStringLiteral(" 1.2 "));
}

// Validity is not among the 14 stored keys, so FromJson has to work it out again from what it
// read.
TEST(Status, JsonRoundTripKeepsEveryField)
{
    const TStatus original(DataFixture("status.xml"));
    ASSERT_TRUE(original.IsValid());
    const QJsonObject json = original.ToJson();
    EXPECT_EQ(json.size(), 14);
    EXPECT_FALSE(json.contains(QStringLiteral("valid")));
    TStatus copy;
    EXPECT_TRUE(copy.FromJson(json));
    EXPECT_EQ(copy, original);

    // Every field is replaced: another shape gives an empty, invalid record.
    EXPECT_FALSE(copy.FromJson(QJsonObject{{"serial", 12345678}, {"testCount", 1.5}}));
    // Wrong types are not converted: the numeric serial does not become text and 1.5 is not
    // rounded to a count. The values of the earlier round trip are gone as well.
    EXPECT_EQ(copy, TStatus());
}

TEST(Status, KeyValueRoundTripKeepsEveryField)
{
    const TStatus original(DataFixture("status.xml"));
    const TKeyValueList list = original.ToKeyValueList();
    // This must stop the test on failure, because the reads below go up to index 13.
    ASSERT_EQ(list.size(), 14);
    EXPECT_EQ(list.at(0).first, QStringLiteral("serial"));
    // Flags are written as an unsigned number: the stored -2147483584 plus 4294967296 is
    // 2147483712.
    EXPECT_EQ(list.at(9), qMakePair(QStringLiteral("featureFlags"), QStringLiteral("2147483712")));
    EXPECT_EQ(list.at(11), qMakePair(QStringLiteral("daysTillService"), QStringLiteral("-3")));
    // The last result is unsigned too, so -1 appears as 4294967295, while daysTillService keeps
    // its sign.
    EXPECT_EQ(list.at(13), qMakePair(QStringLiteral("lastResult"), QStringLiteral("4294967295")));
    TStatus copy;
    // Reading must turn the large unsigned texts back into the same negative ints, or the
    // comparison below fails.
    EXPECT_TRUE(copy.FromKeyValueList(list));
    EXPECT_EQ(copy, original);
}

// Unlike FromXml and FromJson, this call does not reset the record, so the test count from the
// fixture remains. An unknown key is skipped without making the call fail.
TEST(Status, FromKeyValueList_UpdatesOnlyTheNamedFieldsIgnoringKeyCase)
{
    TStatus status(DataFixture("status.xml"));
    EXPECT_TRUE(status.FromKeyValueList({{"SERIAL", "87654321"}, {"unknown", "x"}}));
    EXPECT_EQ(status.GetSerial(), QStringLiteral("87654321"));
    EXPECT_EQ(status.GetTestCount(), 15023);
    // The result follows the validity of the record after the update, and seven digits are too few
    // for a serial.
    EXPECT_FALSE(status.FromKeyValueList({{"serial", "8765432"}}));
}

TEST(Status, ConstructorsAndColumnNames)
{
    // A well-formed serial alone makes a record valid; no reply from a device is needed.
    EXPECT_TRUE(TStatus(QStringLiteral("12345678")).IsValid());
    EXPECT_FALSE(TStatus().IsValid());
    EXPECT_EQ(TStatus::DatabaseTable(), QStringLiteral("Devices"));
    EXPECT_EQ(TStatus::DatabaseColumn(), QStringLiteral("Status"));
    // The record must survive being carried in a QVariant by value, which needs TStatus to be
    // known to Qt's meta type system.
    const QVariant carried = QVariant::fromValue(TStatus(DataFixture("status.xml")));
    EXPECT_EQ(carried.value<TStatus>().GetSerial(), QStringLiteral("20231042"));
}

// The stored JSON text and the display list of the fixture record, to the
// byte: rows written before stay readable and look the same.
TEST(Status, StoredJsonAndDisplayListAreExactlyTheKnownForms)
{
    // The pair holds the JSON text first and the display list second.
    const auto forms = QvTest::StoredForms(TStatus(DataFixture("status.xml")));
    // QJsonObject keeps its keys sorted, so the order here is alphabetical and not that of the
    // fields. The flags stay signed in this form.
    EXPECT_EQ(forms.first,
              "{\"bootloader\":\"2.03\",\"coinCount\":412,\"daysTillService\":-3,\"errorState\":\"No Error\","
              "\"featureFlags\":-2147483584,\"firmware\":\"1.0812\",\"lastOutcome\":\"Test Successful\","
              "\"lastResult\":-1,\"serial\":\"20231042\",\"ssFirmware\":\"3.1\",\"ssSerial\":\"77001234\","
              "\"state\":\"Idle\",\"testCount\":15023,\"testState\":\"Waiting for Subject\"}");
    // This form follows the order of ToKeyValueList and shows the flags and last result unsigned,
    // so the same record prints different numbers in the two texts.
    EXPECT_EQ(forms.second,
              "serial=20231042 state=Idle testState=Waiting for Subject lastOutcome=Test Successful "
              "errorState=No Error firmware=1.0812 bootloader=2.03 ssSerial=77001234 ssFirmware=3.1 "
              "featureFlags=2147483712 testCount=15023 daysTillService=-3 coinCount=412 lastResult=4294967295");
}

} // namespace
