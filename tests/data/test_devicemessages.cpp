// Tests of the device messages: the messages.cgi reply, the 253-character
// limit and the INI file form.
#include "data/devicemessages.h"

#include "tests/data/datafixtures.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace Quorvel;
using QvTest::DataFixture;

namespace {

TEST(DeviceMessages, FromXml_ReadsIndexedMessagesOverTheCurrentTexts)
{
    TDeviceMessages messages = TDeviceMessages::Defaults();
    const QString scroll = messages.GetMessage(11);
    ASSERT_TRUE(messages.FromXml(DataFixture("messages.xml")));
    EXPECT_EQ(messages.GetMessage(0), QStringLiteral("Zero & nothing"));
    EXPECT_EQ(messages.GetMessage(3), QStringLiteral("Three bold words"));
    EXPECT_EQ(messages.GetMessage(11), scroll);

    TDeviceMessages fresh;
    EXPECT_TRUE(fresh.FromXml("<m><message value=\"15\">lost</message></m>"));
    EXPECT_TRUE(fresh.IsEmpty());
    EXPECT_FALSE(fresh.FromXml("<m><other value=\"1\">x</other></m>"));
    EXPECT_FALSE(fresh.FromXml("<m><message value=\"2\">kept</message><message value=\"3\">"));
    EXPECT_EQ(fresh.GetMessage(2), QStringLiteral("kept"));
}

TEST(DeviceMessages, TextsAreCutTo253Characters)
{
    TDeviceMessages messages;
    const QString longText(300, QLatin1Char('x'));
    messages.FromXml(QByteArray("<m><message value=\"3\">") + longText.toLatin1() + "</message></m>");
    EXPECT_EQ(messages.GetMessage(3).size(), 253);
    messages.SetMessage(4, longText);
    EXPECT_EQ(messages.GetMessage(4).size(), 253);
    messages.SetMessage(15, QStringLiteral("ignored"));
    EXPECT_EQ(messages.GetMessage(15), QString());
    EXPECT_EQ(messages.GetMessage(unsigned(-1)), QString());
    EXPECT_EQ(TDeviceMessages::MessageCount(), 15);
}

TEST(DeviceMessages, IniRoundTripKeepsEveryText)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("messages.ini"));
    TDeviceMessages original = TDeviceMessages::Defaults();
    // Leading blanks, commas, quotes, equals signs and non-ASCII text.
    original.SetMessage(6, QStringLiteral("Enter your ID, then press \"OK\" = go; caf\u00e9 \u20ac"));
    original.SetMessage(13, QStringLiteral("  two leading blanks"));
    ASSERT_TRUE(original.WriteIni(path));
    TDeviceMessages copy;
    ASSERT_TRUE(copy.ReadIni(path));
    EXPECT_TRUE(copy == original);
    EXPECT_EQ(copy.GetMessage(7), QStringLiteral("          Test Report"));
}

TEST(DeviceMessages, ReadIniOfAMissingFileEmptiesEveryText)
{
    QTemporaryDir dir;
    TDeviceMessages messages = TDeviceMessages::Defaults();
    EXPECT_TRUE(messages.ReadIni(dir.filePath(QStringLiteral("absent.ini"))));
    EXPECT_TRUE(messages.IsEmpty());
    // A plain file where the folder should be: the write cannot succeed.
    ASSERT_TRUE(QvTest::WriteFileBytes(dir.filePath(QStringLiteral("blocker")), "x"));
    EXPECT_FALSE(TDeviceMessages::Defaults().WriteIni(dir.filePath(QStringLiteral("blocker/m.ini"))));
    EXPECT_EQ(TDeviceMessages::IniKey(9), QStringLiteral("OutOfServiceMessage"));
}

} // namespace
