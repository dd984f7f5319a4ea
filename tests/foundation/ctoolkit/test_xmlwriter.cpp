// One-line XML element writers: byte-exact output, escaped values, cuts at
// the buffer's limit.
#include "foundation/ctoolkit/xmlwriter.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// Runs the writer on a fresh buffer and returns a copy of the text, as the storage ends with this
// call. The limit includes the terminating NUL, so 16 leaves room for 15 characters.
std::string Write(const std::function<void(TQK_StrBuf *)> &writer, uint32_t limit = 512)
{
    // Filled with "X" and not with zeros, so the end of the text comes from the buffer functions
    // and not from storage that was zero anyway.
    std::vector<char> storage(limit, 'X');
    TQK_StrBuf buf;
    StrBuf_Init(&buf, storage.data(), limit);
    writer(&buf);
    // The tracked length must agree with the position of the NUL, also after a cut.
    EXPECT_EQ(StrBuf_Length(&buf), std::string(storage.data()).size());
    return std::string(storage.data());
}

// The writer is a function and not a value, so one case can make several calls in a row. The name
// becomes part of the test's name and must be unique, made of letters and digits.
struct TXmlCase {
    const char *name;
    std::function<void(TQK_StrBuf *)> writer;
    const char *expected;
};

class XmlWriter : public ::testing::TestWithParam<TXmlCase> {};

TEST_P(XmlWriter, WritesTheElementByteForByte)
{
    EXPECT_EQ(Write(GetParam().writer), GetParam().expected);
}

// Each opening tag starts with CR LF, while a closing tag adds none and follows directly.
INSTANTIATE_TEST_SUITE_P(
    Elements, XmlWriter,
    ::testing::Values(
        TXmlCase { "Int", [](TQK_StrBuf *b) { StrBuf_XmlInt(b, "yr", 2024); }, "\r\n<yr value=\"2024\"/>" },
        TXmlCase { "NegativeInt", [](TQK_StrBuf *b) { StrBuf_XmlInt(b, "t", -40); }, "\r\n<t value=\"-40\"/>" },
        TXmlCase { "Hex", [](TQK_StrBuf *b) { StrBuf_XmlHex(b, "flags", 0x1aU); },
                   "\r\n<flags value=\"0000001A\"/>" },
        TXmlCase { "Float", [](TQK_StrBuf *b) { StrBuf_XmlFloat(b, "f", 1.5f); },
                   "\r\n<f value=\"1.50000000\"/>" },
        TXmlCase { "OnOffTrue", [](TQK_StrBuf *b) { StrBuf_XmlOnOff(b, "led", true); },
                   "\r\n<led value=\"On\"/>" },
        TXmlCase { "OnOffFalseIsEmpty", [](TQK_StrBuf *b) { StrBuf_XmlOnOff(b, "led", false); },
                   "\r\n<led value=\"\"/>" },
        TXmlCase { "Bool", [](TQK_StrBuf *b) { StrBuf_XmlBool(b, "ok", true); StrBuf_XmlBool(b, "no", false); },
                   "\r\n<ok value=\"1\"/>\r\n<no value=\"0\"/>" },
        TXmlCase { "Text", [](TQK_StrBuf *b) { StrBuf_XmlText(b, "serial", "QV-0042"); },
                   "\r\n<serial value=\"QV-0042\"/>" },
        TXmlCase { "OpenTagsAndClose",
                   [](TQK_StrBuf *b) {
                       // The open-tag writers leave their element open, and nothing tracks the
                       // nesting: a closing tag is written just for the names passed to
                       // StrBuf_XmlCloseTag, so the caller must pair them.
                       StrBuf_XmlOpenTag(b, "status");
                       StrBuf_XmlOpenTagText(b, "unit", "mg/L");
                       StrBuf_XmlOpenTagInt(b, "n", 7);
                       StrBuf_XmlOpenTagHex(b, "h", 0xDEADBEEFu);
                       StrBuf_XmlCloseTag(b, "h");
                       StrBuf_XmlCloseTag(b, "status");
                   },
                   "\r\n<status>\r\n<unit value=\"mg/L\">\r\n<n value=\"7\">\r\n<h value=\"DEADBEEF\"></h></status>" },
        TXmlCase { "DateTimeWithSuccess",
                   [](TQK_StrBuf *b) {
                       TQK_DateTime dt { 2024, 2, 29, 23, 5, 9 };
                       // The first flag decides whether a success element is written, the second
                       // gives its value. Numbers are not padded: minute 5 becomes "5", not "05".
                       StrBuf_XmlDateTime(b, &dt, true, true);
                   },
                   "\r\n<rtc>\r\n<yr value=\"2024\"/>\r\n<mon value=\"2\"/>\r\n<day value=\"29\"/>"
                   "\r\n<hr value=\"23\"/>\r\n<min value=\"5\"/>\r\n<sec value=\"9\"/>"
                   "\r\n<success value=\"1\"/></rtc>" },
        TXmlCase { "DateTimeWithoutSuccess",
                   [](TQK_StrBuf *b) {
                       TQK_DateTime dt { 1999, 12, 31, 0, 0, 0 };
                       // The second flag is true but has no effect, because the first one switches
                       // the element off.
                       StrBuf_XmlDateTime(b, &dt, false, true);
                   },
                   "\r\n<rtc>\r\n<yr value=\"1999\"/>\r\n<mon value=\"12\"/>\r\n<day value=\"31\"/>"
                   "\r\n<hr value=\"0\"/>\r\n<min value=\"0\"/>\r\n<sec value=\"0\"/></rtc>" },
        TXmlCase { "NullDateTimeWritesNothing", [](TQK_StrBuf *b) { StrBuf_XmlDateTime(b, nullptr, true, true); },
                   "" }),
    [](const ::testing::TestParamInfo<TXmlCase> &info) { return std::string(info.param.name); });

// Values from outside must never add markup.
TEST(XmlWriterEscaping, EscapesEveryMarkupCharacterInValues)
{
    // Unescaped, the quote would end the attribute and the rest would be read as a new element x.
    EXPECT_EQ(Write([](TQK_StrBuf *b) { StrBuf_XmlText(b, "name", "a\"/><x value=\"1"); }),
              "\r\n<name value=\"a&quot;/&gt;&lt;x value=&quot;1\"/>");
    EXPECT_EQ(Write([](TQK_StrBuf *b) { StrBuf_XmlOpenTagText(b, "loc", "Tom & Jerry's <bar>"); }),
              "\r\n<loc value=\"Tom &amp; Jerry&apos;s &lt;bar&gt;\">");
    // Text that looks escaped is escaped again, so a reader gets back exactly "&amp;" and not "&".
    EXPECT_EQ(Write([](TQK_StrBuf *b) { StrBuf_XmlText(b, "e", "&amp;"); }),
              "\r\n<e value=\"&amp;amp;\"/>");
}

// In the first case "ab" brings the text to 14 characters, and the five of "&amp;" do not fit the
// one slot left. The rest of the value is dropped too, although "c" would fit, and the closing
// quote takes the slot. In the second case "abc" fills all 15, so not even the quote is written.
// Text that has been cut is therefore not complete XML.
TEST(XmlWriterEscaping, CutAtTheLimitNeverSplitsAnEntity)
{
    // 15 characters of room: CR LF <e value=" takes 12; "ab" fits, "&amp;" does not.
    EXPECT_EQ(Write([](TQK_StrBuf *b) { StrBuf_XmlText(b, "e", "ab&cd"); }, 16), "\r\n<e value=\"ab\"");
    // Plain characters fill the buffer up to its last slot.
    EXPECT_EQ(Write([](TQK_StrBuf *b) { StrBuf_XmlText(b, "e", "abcdefgh"); }, 16), "\r\n<e value=\"abc");
}

} // namespace
