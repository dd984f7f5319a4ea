// Tests of the sample-system status and platform information replies.
#include "data/samplesystem.h"

#include "tests/data/datafixtures.h"

#include <gtest/gtest.h>

using namespace Quorvel;
using QvTest::DataFixture;

namespace {

// These tests feed reply XML to FromXml and check its boolean result apart from the fields,
// because a refused reply can still fill fields. One object takes several replies in turn, so the
// order of calls matters: some expectations rest on a value left by an earlier reply.
TEST(SampleSystemStatus, ReadsARealReply)
{
    TSampleSystemStatus status;
    ASSERT_TRUE(status.FromXml(DataFixture("samplesystem_status.xml")));
    EXPECT_EQ(status.GetSerial(), QStringLiteral("77001234"));
    EXPECT_EQ(status.GetFirmware(), QStringLiteral("3.1"));
    EXPECT_EQ(status.GetStatusFlags(), 1);         // 65537 keeps its low 16 bits
    EXPECT_EQ(status.GetErrors(), 0xFFFF);
    EXPECT_DOUBLE_EQ(status.GetCurrentTemp(), -0.5);
    EXPECT_EQ(status.GetLiquid(), 4294967295u);
}

TEST(SampleSystemStatus, ValidityAndFieldsKeptAcrossReplies)
{
    TSampleSystemStatus status;
    // An empty serial still counts, as the element is present. Temperature arrives in tenths, so
    // 253 reads as 25.3, and -4 becomes 0 instead of wrapping to a huge unsigned number.
    EXPECT_TRUE(status.FromXml("<s><serial value=\"\"/><currentTemp value=\"253\"/><liquid value=\"-4\"/></s>"));
    EXPECT_DOUBLE_EQ(status.GetCurrentTemp(), 25.3);
    EXPECT_EQ(status.GetLiquid(), 0u);
    // No serial element: not valid, though the other fields are read.
    EXPECT_FALSE(status.FromXml("<s><firmware value=\"9\"/><statusFlags value=\"3\"/><errors value=\"1\"/></s>"));
    EXPECT_EQ(status.GetStatusFlags(), 3);
    EXPECT_DOUBLE_EQ(status.GetCurrentTemp(), 25.3);  // not reset
    // The root element is left open, so the reply fails despite its complete serial.
    EXPECT_FALSE(status.FromXml("<s><serial value=\"1\"/>"));
    EXPECT_FALSE(status.FromXml(QByteArray()));
    EXPECT_FALSE(status.FromXml("<s><error value=\"no sample system\"/></s>"));
}

TEST(PlatformInfo, SuccessOfTheLastElementDecides)
{
    TPlatformInfo info;
    ASSERT_TRUE(info.FromXml(DataFixture("platform.xml")));
    EXPECT_EQ(info.GetType(), 3);
    EXPECT_EQ(info.GetRevision(), 12);
    EXPECT_FALSE(info.FromXml("<p><success value=\"1\"/><success value=\"0\"/></p>"));
    EXPECT_FALSE(info.FromXml("<p><success value=\"0\"/><error value=\"x\"/></p>"));
    // Cut short before the closing tag: refused, yet type 4 was already stored.
    EXPECT_FALSE(info.FromXml("<p><success value=\"1\"/><type value=\"4\"/>"));
    EXPECT_EQ(info.GetType(), 4);
    EXPECT_FALSE(info.IsValid());
}

} // namespace
