// Bounded text buffer: writers, parsers, decoding and streaming. Every buffer
// here lives in heap storage of exactly its capacity, so AddressSanitizer
// reports any access one byte past the limit.
#include "foundation/ctoolkit/strbuf.h"
#include "tests/foundation/ctoolkit/datetimefixture.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

using QvTest::DateTime;

namespace {

// Heap storage of exactly `limit` bytes with a buffer record over it.
class Exact {
public:
    // Empty buffer (StrBuf_Init).
    explicit Exact(uint32_t limit)
        : m_limit(limit), m_bytes(static_cast<char *>(std::malloc(limit > 0 ? limit : 1)))
    {
        // With no zero byte in the fill, a writer that forgets its NUL is caught by Terminated().
        std::memset(m_bytes, 'Z', limit); // stale bytes, never NUL
        StrBuf_Init(&buf, m_bytes, limit);
    }
    // Storage holding exactly these bytes (NULs and stale bytes included),
    // attached for parsing.
    explicit Exact(const std::string &bytes)
        : m_limit(static_cast<uint32_t>(bytes.size())), m_bytes(static_cast<char *>(std::malloc(bytes.size())))
    {
        // Adds no NUL of its own. A test that wants terminated text must have the NUL counted in
        // the string, as Z() does; the others use this to get storage without one.
        std::memcpy(m_bytes, bytes.data(), bytes.size());
        StrBuf_Attach(&buf, m_bytes, m_limit);
    }
    ~Exact() { std::free(m_bytes); }
    // A copy would free the same storage twice, and its `buf` would still point into the first
    // object's bytes.
    Exact(const Exact &) = delete;
    Exact &operator=(const Exact &) = delete;

    // The length comes from StrBuf_TextLength, which stops at the storage end, so text without a
    // NUL is returned whole instead of being overrun.
    std::string Text() const { return std::string(m_bytes, StrBuf_TextLength(&buf)); }
    uint32_t Offset() const { return static_cast<uint32_t>(buf.cursor - buf.begin); }
    char *Storage() { return m_bytes; }
    // Needed beside Text(), which gives the same result for text that ends in a NUL and for text
    // that fills the storage without one.
    bool Terminated() const { return std::memchr(m_bytes, 0, m_limit) != nullptr; }

    TQK_StrBuf buf;

private:
    uint32_t m_limit;
    char *m_bytes;
};

// Text with a NUL and stale digits behind it, as left in a reused buffer.
std::string WithStale(const std::string &text)
{
    // For "1.2.3" the storage reads "1.2.3", NUL, "4.56789:01". A parser that steps over the NUL
    // finds the missing fourth number and wrongly succeeds. The result has no NUL at its very end.
    return text + std::string(1, '\0') + "4.56789:01";
}

// `expected` is the text with ample room. The capacity test takes both its range of limits and the
// cut texts from it, so it must be complete.
struct WriterCase {
    const char *name;
    std::function<void(TQK_StrBuf *)> write;
    const char *expected;
};

// Month, day, minute and second have one digit each, so missing zero padding shows. Day 9 and
// month 3 differ, which tells the day-first form from the ISO form.
const TQK_DateTime kStamp = DateTime(2024, 3, 9, 14, 7, 5);

// Some expected values come from wrapping. 6005 seconds are 100 minutes and 5 seconds, and the
// minutes keep two digits: "00:05". An offset of 86460 seconds is 24 hours and 1 minute, and the
// hours wrap at 24: "+0001". INT32_MIN is 596523 hours and 14 full minutes west, and 596523 modulo
// 24 is 3: "-0314".
const std::vector<WriterCase> &WriterCases()
{
    // The two number formats cut at different ends. AppendUIntFormatted keeps the leading digits,
    // so 1234 with at most 3 digits and 2 decimals becomes "1.23". AppendFixed wraps at 10000, so
    // 12345 becomes 2345 and prints as "23.45"; the fixed-width form then keeps three digits of
    // that, "234". PadTo adds its pad text whole, so "ab" up to width 5 ends at six characters.
    static const std::vector<WriterCase> cases = {
        {"Append", [](TQK_StrBuf *b) { StrBuf_Append(b, "hello world"); }, "hello world"},
        {"AppendChar", [](TQK_StrBuf *b) { StrBuf_AppendChar(StrBuf_AppendChar(b, 'x'), 'y'); }, "xy"},
        {"HexDigit", [](TQK_StrBuf *b) { StrBuf_AppendHexDigit(b, 0xB); }, "B"},
        {"HexN", [](TQK_StrBuf *b) { StrBuf_AppendHexN(b, 0xABCDE, 5); }, "ABCDE"},
        {"HexNWider", [](TQK_StrBuf *b) { StrBuf_AppendHexN(b, 0xFFFFFFFF, 10); }, "00FFFFFFFF"},
        {"Hex8", [](TQK_StrBuf *b) { StrBuf_AppendHex8(b, 0x1AB); }, "AB"},
        {"Hex16", [](TQK_StrBuf *b) { StrBuf_AppendHex16(b, 0xBEEF); }, "BEEF"},
        {"Hex32", [](TQK_StrBuf *b) { StrBuf_AppendHex32(b, 0xDEADBEEF); }, "DEADBEEF"},
        {"HexDump", [](TQK_StrBuf *b) { StrBuf_AppendHexDump(b, "\x00\x7F\xFF", 3); }, "007FFF"},
        {"BcdDigit", [](TQK_StrBuf *b) { StrBuf_AppendBcdDigit(b, 7); }, "7"},
        {"Dec2", [](TQK_StrBuf *b) { StrBuf_AppendDec2(b, 123); }, "23"},
        {"Dec2Single", [](TQK_StrBuf *b) { StrBuf_AppendDec2(b, 7); }, "07"},
        {"Dec4", [](TQK_StrBuf *b) { StrBuf_AppendDec4(b, 2025); }, "2025"},
        {"Dec4Wide", [](TQK_StrBuf *b) { StrBuf_AppendDec4(b, 12345); }, "2345"},
        {"Dec8", [](TQK_StrBuf *b) { StrBuf_AppendDec8(b, 1234567); }, "01234567"},
        {"BitLowByteOnly", [](TQK_StrBuf *b) { StrBuf_AppendBit(StrBuf_AppendBit(b, 0x100), 2); }, "01"},
        {"UIntMax", [](TQK_StrBuf *b) { StrBuf_AppendUInt(b, 4294967295u); }, "4294967295"},
        {"UIntZero", [](TQK_StrBuf *b) { StrBuf_AppendUInt(b, 0); }, "0"},
        {"IntMin", [](TQK_StrBuf *b) { StrBuf_AppendInt(b, INT32_MIN); }, "-2147483648"},
        {"FormattedLeadingPoint", [](TQK_StrBuf *b) { StrBuf_AppendUIntFormatted(b, 5, 3, '0', 3, 3, '.'); },
         ".005"},
        {"Formatted400", [](TQK_StrBuf *b) { StrBuf_AppendUIntFormatted(b, 400, 3, '0', 3, 3, '.'); }, ".400"},
        {"FormattedNoDecimals", [](TQK_StrBuf *b) { StrBuf_AppendUIntFormatted(b, 1760, 0, '0', 4, 0, '.'); },
         "1760"},
        {"FormattedCutToMaxDigits",
         [](TQK_StrBuf *b) { StrBuf_AppendUIntFormatted(b, 1234, 0, '0', 3, 2, '.'); }, "1.23"},
        {"FormattedBlankFill", [](TQK_StrBuf *b) { StrBuf_AppendUIntFormatted(b, 42, 6, ' ', 0, 0, '.'); },
         "    42"},
        {"FormattedDecimalsWiderThanText",
         [](TQK_StrBuf *b) { StrBuf_AppendUIntFormatted(b, 42, 0, '0', 0, 3, '.'); }, "42"},
        {"IntFormattedNegative", [](TQK_StrBuf *b) { StrBuf_AppendIntFormatted(b, -5, 3, '0', 3, 3, '.'); },
         "-.005"},
        {"Fixed120", [](TQK_StrBuf *b) { StrBuf_AppendFixed(b, 120, 2); }, "1.20"},
        {"Fixed5", [](TQK_StrBuf *b) { StrBuf_AppendFixed(b, 5, 2); }, "0.05"},
        {"FixedNegative", [](TQK_StrBuf *b) { StrBuf_AppendFixed(b, -5, 2); }, "-0.05"},
        {"FixedWrapsAt10000", [](TQK_StrBuf *b) { StrBuf_AppendFixed(b, 12345, 2); }, "23.45"},
        {"FixedDecimalsLimitedTo4", [](TQK_StrBuf *b) { StrBuf_AppendFixed(b, 7, 9); }, "0.0007"},
        {"FixedWidth", [](TQK_StrBuf *b) { StrBuf_AppendFixedWidth(b, 7, 3, 1); }, "00.7"},
        {"FixedWidthCuts", [](TQK_StrBuf *b) { StrBuf_AppendFixedWidth(b, 12345, 3, 0); }, "234"},
        {"Float150", [](TQK_StrBuf *b) { StrBuf_AppendFloat(b, 1.5f, 2); }, "1.50"},
        {"Float2675", [](TQK_StrBuf *b) { StrBuf_AppendFloat(b, 2.675f, 2); }, "2.68"},
        {"FloatNegativeZero", [](TQK_StrBuf *b) { StrBuf_AppendFloat(b, -0.001f, 2); }, "-0.00"},
        {"FloatNoDecimals", [](TQK_StrBuf *b) { StrBuf_AppendFloat(b, 2.5f, 0); }, "3"},
        {"FloatEightDecimals", [](TQK_StrBuf *b) { StrBuf_AppendFloat(b, 0.25f, 12); }, "0.25000000"},
        // Regression: the whole part was taken before rounding to float carried into it ("8.000000").
        {"FloatRoundingCarriesIntoWholePart",
         [](TQK_StrBuf *b) { StrBuf_AppendFloat(b, 8.99999905f, 6); }, "9.000000"},
        {"FloatRoundingCarriesIntoWholePartFourDecimals",
         [](TQK_StrBuf *b) { StrBuf_AppendFloat(b, 1023.99994f, 4); }, "1024.0000"},
        {"FloatHugeHeldAtInt32", [](TQK_StrBuf *b) { StrBuf_AppendFloat(b, 1e30f, 2); }, "2147483647.00"},
        {"MinSec", [](TQK_StrBuf *b) { StrBuf_AppendMinSec(b, 125); }, "02:05"},
        {"MinSecHundredMinutes", [](TQK_StrBuf *b) { StrBuf_AppendMinSec(b, 6005); }, "00:05"},
        {"Version", [](TQK_StrBuf *b) { StrBuf_AppendVersion(b, 0x01020A00); }, "001.002.010.000"},
        {"Words",
         [](TQK_StrBuf *b) {
             // Six writers in one case show that later ones add nothing once the text was cut.
             // With limit 4 the result is "OnO", and the four words after "Off" must leave it
             // alone.
             StrBuf_AppendOnOff(b, true);
             StrBuf_AppendOnOff(b, false);
             StrBuf_AppendYesNo(b, true);
             StrBuf_AppendYesNo(b, false);
             StrBuf_AppendTrueFalse(b, true);
             StrBuf_AppendTrueFalse(b, false);
         },
         "OnOffYesNoTrueFalse"},
        {"Time", [](TQK_StrBuf *b) { StrBuf_AppendTime(b, &kStamp); }, "14:07:05"},
        {"Date", [](TQK_StrBuf *b) { StrBuf_AppendDate(b, &kStamp); }, "09/03/24"},
        {"DateAndTime", [](TQK_StrBuf *b) { StrBuf_AppendDateAndTime(b, &kStamp, " "); }, "09/03/24 14:07:05"},
        {"TimeAndDate", [](TQK_StrBuf *b) { StrBuf_AppendTimeAndDate(b, &kStamp, ", "); },
         "14:07:05, 09/03/24"},
        {"IsoDate", [](TQK_StrBuf *b) { StrBuf_AppendIsoDate(b, &kStamp); }, "2024-03-09"},
        {"IsoDateTime", [](TQK_StrBuf *b) { StrBuf_AppendIsoDateTime(b, &kStamp); }, "2024-03-09T14:07:05"},
        {"UtcOffsetZero", [](TQK_StrBuf *b) { StrBuf_AppendUtcOffset(b, 0); }, "+0000"},
        {"UtcOffsetEast", [](TQK_StrBuf *b) { StrBuf_AppendUtcOffset(b, 19800); }, "+0530"},
        {"UtcOffsetWest", [](TQK_StrBuf *b) { StrBuf_AppendUtcOffset(b, -18000); }, "-0500"},
        {"UtcOffsetHoursModulo24", [](TQK_StrBuf *b) { StrBuf_AppendUtcOffset(b, 86400 + 60); }, "+0001"},
        {"UtcOffsetMinimum", [](TQK_StrBuf *b) { StrBuf_AppendUtcOffset(b, INT32_MIN); }, "-0314"},
        {"PadToAppends", [](TQK_StrBuf *b) { StrBuf_PadTo(b, "ab", 5, true); }, "ababab"},
    };
    return cases;
}

} // namespace

// Every writer, into every capacity from 1 to past its full text: the text
// is always terminated inside the storage, is a prefix of the full text and
// the cursor stands on its NUL.
TEST(StrBufWriters, StopAtTheCapacityKeepTerminatedAndKeepAPrefix)
{
    for (const WriterCase &c : WriterCases()) {
        // 256 bytes hold every expected text here, so this first pass checks the full output
        // before the small capacities are compared with it.
        Exact big(256);
        c.write(&big.buf);
        ASSERT_EQ(big.Text(), c.expected) << c.name;
        ASSERT_EQ(big.Offset(), big.Text().size()) << c.name;

        const uint32_t full = static_cast<uint32_t>(std::strlen(c.expected));
        // Limit 0 is left out because it has no slot for the NUL. Limit full + 1 is the first that
        // holds everything, and full + 2 shows that spare room changes nothing.
        for (uint32_t limit = 1; limit <= full + 2; ++limit) {
            Exact small(limit);
            c.write(&small.buf);
            ASSERT_TRUE(small.Terminated()) << c.name << " limit " << limit;
            const std::string text = small.Text();
            // One slot belongs to the NUL, so limit - 1 characters remain: "AB" with limit 2
            // leaves "A". substr shortens the count by itself when the limit exceeds the text.
            ASSERT_EQ(text, std::string(c.expected).substr(0, limit - 1)) << c.name << " limit " << limit;
            ASSERT_EQ(small.Offset(), text.size()) << c.name << " limit " << limit;
        }
    }
}

TEST(StrBufWriters, ConsecutiveWritersConcatenate)
{
    Exact b(32);
    StrBuf_Append(&b.buf, "Date: ");
    StrBuf_AppendDec2(&b.buf, 5);
    StrBuf_AppendChar(&b.buf, ' ');
    StrBuf_Append(&b.buf, StrBuf_MonthName(3));
    StrBuf_AppendUtcOffset(&b.buf, 36000);
    EXPECT_EQ(b.Text(), "Date: 05 Mar+1000");
    // The pieces add up as 6 + 2 + 1 + 3 + 5 = 17. With one slot reserved for the NUL, 14 of the
    // 32 bytes are left, which is why HasRoom flips between 14 and 15.
    EXPECT_EQ(StrBuf_Length(&b.buf), 17u);
    EXPECT_EQ(StrBuf_Free(&b.buf), 32u - 1 - 17);
    EXPECT_TRUE(StrBuf_HasRoom(&b.buf, 14));
    EXPECT_FALSE(StrBuf_HasRoom(&b.buf, 15));
}

TEST(StrBufWriters, AppendAbcIntoLimitThreeKeepsAb)
{
    Exact b(3);
    StrBuf_Append(&b.buf, "abc");
    EXPECT_EQ(b.Text(), "ab");
    EXPECT_EQ(b.Offset(), 2u);
}

TEST(StrBufWriters, PutCharOnAFullBufferWritesNulAndStays)
{
    Exact b(3);
    // PutChar writes no terminator while there is room, so text built this way is not terminated
    // by itself. In storage of 3 bytes, 'a' and 'b' take slots 0 and 1; 'c' is refused and slot 2
    // gets the NUL instead.
    StrBuf_PutChar(&b.buf, 'a');
    StrBuf_PutChar(&b.buf, 'b');
    EXPECT_EQ(b.Storage()[2], 'Z'); // no terminator yet
    StrBuf_PutChar(&b.buf, 'c');
    EXPECT_EQ(b.Offset(), 2u);
    EXPECT_EQ(b.Storage()[2], '\0');
    EXPECT_EQ(b.Text(), "ab");
}

TEST(StrBufWriters, AppendBytesCopiesWhatFitsWithoutTerminator)
{
    Exact b(4);
    // The count is passed because the data contains a NUL. Three bytes fit and 'z' is dropped: the
    // last slot stays reserved, yet it is not written either.
    StrBuf_AppendBytes(&b.buf, "x\0yz", 4);
    EXPECT_EQ(b.Offset(), 3u);
    EXPECT_EQ(std::memcmp(b.Storage(), "x\0y", 3), 0);
    EXPECT_EQ(b.Storage()[3], 'Z');
}

TEST(StrBufSetup, CursorAndLengthHelpers)
{
    // TextLength counts from the start of the storage and TailLength from the cursor. Both give 3
    // here only because the cursor still stands at 0.
    Exact b(std::string("abc\0def", 7));
    EXPECT_EQ(StrBuf_TextLength(&b.buf), 3u);
    EXPECT_EQ(StrBuf_TailLength(&b.buf), 3u);
    StrBuf_SyncCursor(&b.buf);
    EXPECT_EQ(b.Offset(), 3u);
    // Offset 4 is the 'd' behind the NUL, which is a legal position. The valid range ends at the
    // last slot, 6, and the same bound holds for SetCursor with a pointer.
    StrBuf_SetCursorOffset(&b.buf, 4);
    EXPECT_EQ(StrBuf_TailLength(&b.buf), 3u); // "def" up to the storage end
    StrBuf_SetCursorOffset(&b.buf, 7);        // outside: ignored
    EXPECT_EQ(b.Offset(), 4u);
    StrBuf_SetCursor(&b.buf, b.Storage() + 7);
    EXPECT_EQ(b.Offset(), 4u);
    StrBuf_SetCursor(&b.buf, b.Storage() + 6);
    EXPECT_EQ(b.Offset(), 6u);
    EXPECT_EQ(StrBuf_CursorOffset(&b.buf), 6u);
    StrBuf_Rewind(&b.buf);
    EXPECT_EQ(b.Offset(), 0u);
    EXPECT_EQ(b.Text(), "abc");

    // The text length may equal the capacity, but the cursor may not: it stops at slot 3, where a
    // later terminator has to go. Free room is therefore 0, not negative.
    Exact full(std::string("abcd"));
    EXPECT_EQ(StrBuf_TextLength(&full.buf), 4u);
    StrBuf_SyncCursor(&full.buf);
    EXPECT_EQ(full.Offset(), 3u); // no NUL: the last slot
    EXPECT_EQ(StrBuf_Free(&full.buf), 0u);

    StrBuf_Wipe(&full.buf);
    // Reads all four bytes by an explicit length, since Text() would stop at the first NUL and
    // miss bytes that were not wiped.
    EXPECT_EQ(std::string(full.Storage(), 4), std::string(4, '\0'));
    StrBuf_Append(&full.buf, "xy");
    StrBuf_Clear(&full.buf);
    EXPECT_EQ(full.Text(), "");
    EXPECT_EQ(full.Offset(), 0u);
    EXPECT_EQ(StrBuf_StrLen("four"), 4u);
    EXPECT_EQ(StrBuf_StrLen(nullptr), 0u);
}

TEST(StrBufSetup, ZeroedRecordIsRefusedEverywhere)
{
    // The record has null pointers and capacity 0, so each call has to notice this before it
    // touches storage. The parser must also leave its output alone, hence the 9 that is checked
    // below.
    TQK_StrBuf none = {};
    StrBuf_Append(&none, "x");
    StrBuf_Insert(&none, 0, "x");
    uint32_t v = 9;
    EXPECT_FALSE(StrBuf_ParseNumber(&none, &v, 0, false, false, false));
    EXPECT_EQ(v, 9u);
    EXPECT_EQ(StrBuf_Find(&none, "x"), -1);
    EXPECT_EQ(StrBuf_Free(&none), 0u);
    EXPECT_FALSE(StrBuf_ReadLine(&none, 0, nullptr, nullptr));
    EXPECT_EQ(StrBuf_Fill(&none, 0, 0, 0, nullptr, nullptr), -1);
}

TEST(StrBufEditing, InsertTable)
{
    // `offset` counts from `cursor`, not from the start of the text.
    struct Case {
        const char *text;
        uint32_t cursor, offset;
        const char *insert;
        uint32_t limit;
        const char *expected;
        uint32_t expectedCursor;
    };
    // Offset 0 with the cursor at 2 turns "abcd" into "ab-cd". With limit 5 only four characters
    // fit, so inserting "XY" into "abc" pushes the 'c' out and leaves "aXYb". An offset exactly on
    // the NUL appends, and one behind it inserts nothing. In each row the cursor ends on the NUL,
    // even if the text did not change.
    const Case cases[] = {
        {"abc", 0, 1, "XY", 16, "aXYbc", 5},
        {"abc", 0, 1, "XY", 5, "aXYb", 4},
        {"abc", 0, 0, "XY", 4, "XYa", 3},
        {"abcd", 2, 0, "-", 16, "ab-cd", 5},
        {"abc", 0, 3, "XY", 16, "abcXY", 5},
        {"abc", 0, 5, "XY", 16, "abc", 3}, // behind the terminator: text unchanged
        {"abc", 0, 40, "XY", 16, "abc", 3},
        {"abcd", 0, 4, "XY", 5, "abcd", 4}, // no room at all
        {"abc", 1, 0, "", 16, "abc", 3},
    };
    for (const Case &c : cases) {
        Exact b(c.limit);
        StrBuf_Append(&b.buf, c.text);
        // Append has left the cursor at the end, so the row's starting position must be set
        // afterwards.
        StrBuf_SetCursorOffset(&b.buf, c.cursor);
        StrBuf_Insert(&b.buf, c.offset, c.insert);
        EXPECT_TRUE(b.Terminated()) << c.text << " + " << c.insert;
        EXPECT_EQ(b.Text(), c.expected) << c.text << " + " << c.insert << " at " << c.offset;
        EXPECT_EQ(b.Offset(), c.expectedCursor) << c.text << " + " << c.insert << " at " << c.offset;
    }
}

TEST(StrBufEditing, DeleteTrimPadAndUpper)
{
    struct Case {
        const char *text;
        uint32_t offset, count;
        const char *expected;
    };
    // A count beyond the end is shortened: from offset 4, 99 characters remove just "ef".
    const Case deletes[] = {
        {"abcdef", 1, 2, "adef"}, {"abcdef", 0, 6, ""}, {"abcdef", 4, 99, "abcd"}, {"abc", 0, 0, "abc"},
    };
    for (const Case &c : deletes) {
        Exact b(8);
        StrBuf_Append(&b.buf, c.text);
        // The cursor is at the end of the text here, so the results show that Delete counts its
        // offset from the start, unlike Insert.
        StrBuf_Delete(&b.buf, c.offset, c.count);
        EXPECT_EQ(b.Text(), c.expected) << c.text;
        EXPECT_EQ(b.Offset(), std::strlen(c.expected)) << c.text; // cursor on the new NUL
    }

    Exact t(16);
    // Blanks, tabs, CR and LF go at both ends, while the blank inside "ab c" stays.
    StrBuf_Append(&t.buf, " \t ab c \r\n");
    StrBuf_Rewind(&t.buf);
    StrBuf_Trim(&t.buf);
    EXPECT_EQ(t.Text(), "ab c");
    EXPECT_EQ(t.Offset(), 4u);

    Exact blank(8);
    // Nothing but blanks: the trimming from both ends has to meet without running past the text.
    StrBuf_Append(&blank.buf, "   ");
    StrBuf_Rewind(&blank.buf);
    StrBuf_Trim(&blank.buf);
    EXPECT_EQ(blank.Text(), "");

    Exact tail(8);
    StrBuf_Append(&tail.buf, "ab   ");
    // The cursor starts inside the text, before the blanks. TrimRight still works from the end of
    // the text and then puts the cursor on the new NUL.
    StrBuf_SetCursorOffset(&tail.buf, 1);
    StrBuf_TrimRight(&tail.buf);
    EXPECT_EQ(tail.Text(), "ab");
    EXPECT_EQ(tail.Offset(), 2u);

    // Insert mode pads once in front, then appends (the cursor moves to the end).
    Exact pad(16);
    StrBuf_Append(&pad.buf, "42");
    StrBuf_Rewind(&pad.buf);
    // The single "0" in front makes "042", then two more are appended to reach width 5, giving
    // "04200".
    StrBuf_PadTo(&pad.buf, "0", 5, false);
    EXPECT_EQ(pad.Text(), "04200");
    Exact padFull(4);
    // The width of 100 is far beyond the storage, so padding has to end when the three usable
    // slots are filled instead of looping on.
    StrBuf_PadTo(&padFull.buf, "-", 100, true);
    EXPECT_EQ(padFull.Text(), "---");

    Exact up(16);
    StrBuf_Append(&up.buf, "abc-xyz");
    // Conversion starts at the cursor, so the "abc-" before it keeps its case.
    StrBuf_SetCursorOffset(&up.buf, 4);
    StrBuf_ToUpper(&up.buf);
    EXPECT_EQ(up.Text(), "abc-XYZ");
    EXPECT_EQ(up.Offset(), 7u);
}

TEST(StrBufSearch, FindStaysInsideTheText)
{
    Exact b(32);
    StrBuf_Append(&b.buf, "GET /index.html HTTP/1.1");
    StrBuf_Rewind(&b.buf);
    EXPECT_EQ(StrBuf_Find(&b.buf, "HTTP"), 16);
    EXPECT_EQ(StrBuf_FindPtr(&b.buf, "HTTP"), b.Storage() + 16);
    EXPECT_EQ(StrBuf_Find(&b.buf, "http"), -1);
    // "HTTP" starts at 16, one before the cursor, so a search that begins at the cursor must miss
    // it.
    StrBuf_SetCursorOffset(&b.buf, 17);
    EXPECT_EQ(StrBuf_Find(&b.buf, "HTTP"), -1);
    EXPECT_EQ(StrBuf_FindPtr(&b.buf, "HTTP"), nullptr);

    // The match lies behind the NUL, inside the storage but outside the text.
    Exact stale(std::string("ab\0HTTP", 7));
    EXPECT_EQ(StrBuf_Find(&stale.buf, "HTTP"), -1);

    // A match that would start in the terminator's slot does not count.
    Exact unterminated(std::string("abcX"));
    EXPECT_EQ(StrBuf_Find(&unterminated.buf, "c"), 2);
    EXPECT_EQ(StrBuf_Find(&unterminated.buf, "X"), -1);
}

TEST(StrBufSearch, PrintableAndDigitCounts)
{
    // `n` asks for that many printable characters before the NUL: "abc" passes with 3 and fails
    // with 4. With 0 no count is asked for, but a tab, the byte 0x7F or a missing NUL still fails.
    struct Case {
        std::string bytes;
        uint32_t n;
        bool printable;
    };
    const Case cases[] = {
        {std::string("abc\0", 4), 3, true},  {std::string("abc\0", 4), 4, false},
        {std::string("\0", 1), 0, true},     {std::string("\0", 1), 1, false},
        {std::string("a\tb\0", 4), 0, false}, {std::string("a\x7f\0", 3), 0, false},
        {std::string("abcd"), 0, false}, // not terminated within the limit
    };
    for (const Case &c : cases) {
        Exact b(c.bytes);
        EXPECT_EQ(StrBuf_IsPrintable(&b.buf, c.n), c.printable) << c.bytes << " n " << c.n;
    }

    // As hexadecimal "12AF" counts, as decimal just "12"; 'g' ends both.
    Exact d(std::string("12AFg\0", 6));
    EXPECT_EQ(StrBuf_CountDigits(&d.buf, true), 4u);
    EXPECT_EQ(StrBuf_CountDigits(&d.buf, false), 2u);
    // Lower-case hex letters end the count, although HexValue accepts them.
    Exact lower(std::string("1af\0", 4));
    EXPECT_EQ(StrBuf_CountDigits(&lower.buf, true), 1u);
    Exact allDigits(std::string("9999"));
    EXPECT_EQ(StrBuf_CountDigits(&allDigits.buf, false), 3u); // not the last slot

    // Only the low four bits count, and the letter is lower case, whereas AppendHexDigit writes
    // upper case.
    EXPECT_EQ(StrBuf_HexChar(0x1A), 'a');
    EXPECT_EQ(StrBuf_HexValue('F'), 15);
    EXPECT_EQ(StrBuf_HexValue('f'), 15);
    // An invalid character gives 0 just like '0', so a caller that must tell them apart has to
    // check the character first.
    EXPECT_EQ(StrBuf_HexValue('g'), 0);
    // Months count from 1 and days from 0. A number out of range gives an empty string, not a null
    // pointer, so the result can be appended directly.
    EXPECT_STREQ(StrBuf_MonthName(1), "Jan");
    EXPECT_STREQ(StrBuf_MonthName(12), "Dec");
    EXPECT_STREQ(StrBuf_MonthName(13), "");
    EXPECT_STREQ(StrBuf_MonthName(0), "");
    EXPECT_STREQ(StrBuf_DayName(0), "Sun");
    EXPECT_STREQ(StrBuf_DayName(6), "Sat");
    EXPECT_STREQ(StrBuf_DayName(7), "");
}

namespace {

// `cursor` is the offset where parsing must stop. It is checked for failures too, because a failed
// parse still consumes characters.
struct ParseCase {
    const char *name;
    std::string input; // the storage, exactly
    std::function<int64_t(TQK_StrBuf *, bool *)> parse;
    bool ok;
    int64_t value;
    uint32_t cursor;
};

// The output starts as 0xDEAD and the failing rows expect that value, which proves that a failed
// parse does not write it. Captures are by value because the returned function outlives these
// arguments.
std::function<int64_t(TQK_StrBuf *, bool *)> Number(uint32_t digits, bool hex, bool isSigned, bool lenient)
{
    return [=](TQK_StrBuf *b, bool *ok) {
        uint32_t v = 0xDEAD;
        *ok = StrBuf_ParseNumber(b, &v, digits, hex, isSigned, lenient);
        // The cast to int32_t has to come before widening: 0xFFFFFFF4 is then -12, while a direct
        // conversion would give 4294967284.
        return isSigned ? static_cast<int64_t>(static_cast<int32_t>(v)) : static_cast<int64_t>(v);
    };
}

// Adapts the parsers that return just a value. They have no failure flag, so `ok` is set to true
// and a failed parse shows as value 0.
template <typename F> std::function<int64_t(TQK_StrBuf *, bool *)> Wrapper(F f)
{
    return [=](TQK_StrBuf *b, bool *ok) {
        *ok = true;
        return static_cast<int64_t>(f(b));
    };
}

// Makes the NUL part of the string's size. Exact copies exactly that many bytes, so the hidden
// terminator of a std::string would not be copied.
std::string Z(const char *text)
{
    return std::string(text) + '\0';
}

} // namespace

TEST(StrBufParsers, NumberTable)
{
    const auto uint10 = Number(10, false, false, false);
    const auto int10 = Number(10, false, true, false);
    // The digit budget limits how much is read: of eleven nines ten are taken, and 9999999999
    // modulo 2^32 is stored. In strict mode junk uses up the budget too, so "x5" with budget 1
    // fails at offset 1; lenient mode skips the 'x' and reads 5. A sign counts only directly
    // before a digit, so "-x7" and "--5" fail when signed.
    const ParseCase cases[] = {
        {"UIntStopsAtLetter", Z("12abc"), uint10, true, 12, 2},
        {"UIntSkipsLeadingBlank", Z(" 42"), uint10, true, 42, 3},
        {"UIntSkipsMinus", Z("-12"), uint10, true, 12, 3},
        {"UIntNoDigits", Z("abc"), uint10, false, 0xDEAD, 3},
        {"UIntEmpty", Z(""), uint10, false, 0xDEAD, 0},
        {"UIntTenDigitBudget", Z("99999999999"), uint10, true, 9999999999LL % 4294967296LL, 10},
        {"UIntWraps", Z("4294967297"), uint10, true, 1, 10},
        {"IntNegative", Z("-12"), int10, true, -12, 3},
        {"IntLoneMinus", Z("-"), int10, false, 0xDEAD, 1},
        {"IntMinusThenLetter", Z("-x7"), int10, false, 0xDEAD, 3},
        {"IntDoubleMinus", Z("--5"), int10, false, 0xDEAD, 3},
        {"IntMinimum", Z("-2147483648"), int10, true, INT32_MIN, 11},
        {"ContentLengthLenient", Z("123"), Number(10, false, false, true), true, 123, 3},
        {"BudgetOneStrictFailsOnJunk", Z("x5"), Number(1, false, false, false), false, 0xDEAD, 1},
        {"BudgetOneLenientSkipsJunk", Z("x5"), Number(1, false, false, true), true, 5, 2},
        {"HexBudgetDefaultsTo8", Z("123456789"), Number(0, true, false, false), true, 0x12345678, 8},
        {"HexIgnoresSign", Z("-1f"), Number(8, true, true, false), true, 0x1F, 3},
        {"Dec1Fails", Z("x5"), Wrapper(StrBuf_ParseDec1), true, 0, 1},
        {"Dec1", Z("5x"), Wrapper(StrBuf_ParseDec1), true, 5, 1},
        {"Dec2", Z("987"), Wrapper(StrBuf_ParseDec2), true, 98, 2},
        {"Dec4", Z("123456"), Wrapper(StrBuf_ParseDec4), true, 1234, 4},
        {"Dec8", Z("20240102x"), Wrapper(StrBuf_ParseDec8), true, 20240102, 8},
        {"Hex1", Z("fF"), Wrapper(StrBuf_ParseHex1), true, 15, 1},
        {"Hex2", Z("zz7Fe"), Wrapper(StrBuf_ParseHex2), true, 0x7F, 4},
        {"Hex4", Z("FFFFF"), Wrapper(StrBuf_ParseHex4), true, 0xFFFF, 4},
        {"Hex32", Z("1f"), Wrapper(StrBuf_ParseHex32), true, 31, 2},
        {"BoolZero", Z("0"), Wrapper(StrBuf_ParseBool), true, 0, 1},
        {"BoolNonZero", Z("3"), Wrapper(StrBuf_ParseBool), true, 1, 1},
        {"ParseUIntFails", Z("abc"), Wrapper(StrBuf_ParseUInt), true, 0, 3},
        {"ParseIntNegative", Z("-12"), Wrapper(StrBuf_ParseInt), true, -12, 3},
        {"ParseIntLoneMinus", Z("-"), Wrapper(StrBuf_ParseInt), true, 0, 1},
        // No terminator at all: scanning stops one short of the storage end.
        {"UnterminatedStorage", "12345678", uint10, true, 1234567, 7},
    };
    for (const ParseCase &c : cases) {
        Exact b(c.input);
        bool ok = false;
        const int64_t value = c.parse(&b.buf, &ok);
        EXPECT_EQ(ok, c.ok) << c.name;
        EXPECT_EQ(value, c.value) << c.name;
        EXPECT_EQ(b.Offset(), c.cursor) << c.name;
    }
}

TEST(StrBufParsers, ReadCharStopsAtTheNulAndTheLastSlot)
{
    Exact b(std::string("ab\0c", 4));
    EXPECT_EQ(StrBuf_ReadChar(&b.buf), 'a');
    EXPECT_EQ(StrBuf_ReadChar(&b.buf), 'b');
    // Reading at the NUL returns it without moving, so repeated reads never reach the 'c' behind
    // it.
    EXPECT_EQ(StrBuf_ReadChar(&b.buf), '\0');
    EXPECT_EQ(b.Offset(), 2u);

    // Without a NUL the last slot is treated as one: 'y' is never returned and the cursor stays at
    // 1.
    Exact full(std::string("xy"));
    EXPECT_EQ(StrBuf_ReadChar(&full.buf), 'x');
    EXPECT_EQ(StrBuf_ReadChar(&full.buf), '\0'); // slot limit - 1
    EXPECT_EQ(full.Offset(), 1u);
}

TEST(StrBufParsers, Ipv4Table)
{
    struct Case {
        std::string input;
        bool ok;
        uint32_t value;
    };
    // Each part may have up to three digits and keeps its low byte: 300 is 0x12C, so it becomes
    // 0x2C. A fourth digit, as in 1234, is refused. A leading blank is refused too, unlike in
    // ParseNumber, and text such as ":80" after the fourth number is ignored.
    const Case cases[] = {
        {Z("192.168.1.10"), true, 0xC0A8010A},
        {Z("1.2.3"), false, 0},
        {Z("300.1.1.1"), true, 0x2C010101},
        {Z("1234.5.6.7"), false, 0},
        {Z("0.0.0.0"), true, 0},
        {Z("255.255.255.255"), true, 0xFFFFFFFF},
        {Z("10.0.0.1:80"), true, 0x0A000001},
        {Z(" 1.2.3.4"), false, 0},
        {Z(""), false, 0},
        {"1.2.3.4", false, 0}, // exactly filled: the last digit sits in the terminator's slot
    };
    for (const Case &c : cases) {
        Exact b(c.input);
        // The failing rows expect 0, not this marker, so ParseIpv4 clears its output on failure
        // where ParseNumber leaves it unchanged.
        uint32_t out = 0xDEADBEEF;
        EXPECT_EQ(StrBuf_ParseIpv4(&b.buf, &out), c.ok) << c.input;
        EXPECT_EQ(out, c.value) << c.input;
    }
}

// Regression: separators were skipped even when they were the terminating
// NUL, so a short address was completed from stale bytes behind it.
TEST(StrBufParsers, ParseIpv4_RefusesThreeOctetsEvenWithStaleDigits)
{
    // The literals are split before the 4 because "\04" would be read as one octal escape instead
    // of a NUL and a digit.
    const std::string inputs[] = {WithStale("1.2.3"), std::string("1.2.3\0" "4\0", 8),
                                  std::string("1.2.3\0" "4", 7)};
    for (const std::string &input : inputs) {
        Exact b(input);
        uint32_t out = 0xDEADBEEF;
        EXPECT_FALSE(StrBuf_ParseIpv4(&b.buf, &out));
        EXPECT_EQ(out, 0u);
        // The NUL is at index 5, so the cursor may reach it but not pass it.
        EXPECT_LE(b.Offset(), 5u);
    }
}

TEST(StrBufParsers, DateAndTimeTable)
{
    struct Case {
        const char *name;
        std::string input;
        int which; // 0 date, 1 time, 2 date-time
        bool ok;
        TQK_DateTime expected;
    };
    // Nines in the time and date fields show which ones a parser leaves alone: a date parse must
    // keep the time, and a time parse the date.
    const TQK_DateTime initial = DateTime(1999, 9, 9, 9, 9, 9);
    // Failures leave defined values. Parts of a date that were not read become 1 and a bad year
    // becomes 1970, so "2024/3/09" gives 2024-01-01. Missing parts of a time become 0. In the
    // unterminated row the last digit sits in the terminator's slot, so second 56 is read as 5 and
    // still succeeds.
    const Case cases[] = {
        {"IsoDate", Z("2024-03-09"), 0, true, DateTime(2024, 3, 9, 9, 9, 9)},
        {"DateMonthOneDigit", Z("2024/3/09"), 0, false, DateTime(2024, 1, 1, 9, 9, 9)},
        {"DateTwoDigitYear", Z("24-03-09"), 0, false, DateTime(1970, 1, 1, 9, 9, 9)},
        {"DateFiveDigitYear", Z("20240-03-09"), 0, false, DateTime(1970, 1, 1, 9, 9, 9)},
        {"DateMissingDay", WithStale("2024-03-"), 0, false, DateTime(2024, 3, 1, 9, 9, 9)},
        {"DateEndsAtYear", WithStale("2024"), 0, false, DateTime(2024, 1, 1, 9, 9, 9)},
        {"Time", Z("12:34:56"), 1, true, DateTime(1999, 9, 9, 12, 34, 56)},
        {"TimeSingleDigits", Z("1:2:3"), 1, true, DateTime(1999, 9, 9, 1, 2, 3)},
        {"TimeMissingSecond", WithStale("12:34"), 1, false, DateTime(1999, 9, 9, 12, 34, 0)},
        {"TimeEndsAtHour", WithStale("12"), 1, false, DateTime(1999, 9, 9, 12, 0, 0)},
        {"TimeEmpty", Z(""), 1, false, DateTime(1999, 9, 9, 0, 0, 0)},
        {"DateTime", Z("2024-03-09T12:34:56"), 2, true, DateTime(2024, 3, 9, 12, 34, 56)},
        {"DateTimeBlank", Z("2024-03-09 7:05:00"), 2, true, DateTime(2024, 3, 9, 7, 5, 0)},
        {"DateTimeDateOnly", WithStale("2024-03-09"), 2, false, DateTime(2024, 3, 9, 0, 0, 0)},
        {"DateTimeUnterminated", "2024-03-09T12:34:56", 2, true, DateTime(2024, 3, 9, 12, 34, 5)},
    };
    for (const Case &c : cases) {
        Exact b(c.input);
        TQK_DateTime dt = initial;
        bool ok = c.which == 0 ? StrBuf_ParseDate(&b.buf, &dt)
                               : c.which == 1 ? StrBuf_ParseTime(&b.buf, &dt) : StrBuf_ParseDateTime(&b.buf, &dt);
        EXPECT_EQ(ok, c.ok) << c.name;
        // Compares the first 7 bytes, so whatever lies behind them in the record has no effect.
        // The unary plus in the message makes small integer fields print as numbers, not as
        // characters.
        EXPECT_EQ(std::memcmp(&dt, &c.expected, 7), 0)
            << c.name << ": " << dt.year << "-" << +dt.month << "-" << +dt.day << " " << +dt.hour << ":"
            << +dt.minute << ":" << +dt.second;
    }
}

TEST(StrBufDecoding, UrlDecodeTable)
{
    struct Case {
        std::string input;
        uint32_t cursor;
        std::string expected;
    };
    // An escape cut off by the end loses only its '%': "a+b%41%4" becomes "a bA4". A character
    // that is no hex digit counts as 0, so "%4g" is 0x40, '@', and "%g4" is 0x04. Decoding starts
    // at the cursor, which is why the "k=" row begins at 2.
    const Case cases[] = {
        {Z("a+b%41%4"), 0, "a bA4"},
        {Z("100%"), 0, "100"},
        {Z("%7e%7E"), 0, "~~"},
        {Z("%4g"), 0, "@"},
        {Z("%g4"), 0, "\x04"},
        {Z("k=%41+"), 2, "k=A "},
        {Z("plain"), 0, "plain"},
        {WithStale("%4"), 0, "4"},
        {"ab%4", 0, "ab4"}, // unterminated: the dropped '%' makes room for the NUL
        {"a%41", 0, "aA"},
    };
    for (const Case &c : cases) {
        Exact b(c.input);
        StrBuf_SetCursorOffset(&b.buf, c.cursor);
        StrBuf_UrlDecode(&b.buf);
        EXPECT_TRUE(b.Terminated()) << c.input;
        EXPECT_EQ(b.Text(), c.expected) << c.input;
        EXPECT_EQ(b.Offset(), c.expected.size()) << c.input;
    }
}

// Every parser and decoder, on every input, with stale text behind the
// terminator: the cursor never moves past the NUL and the NUL stays.
TEST(StrBufParsers, NoReaderPassesTheTerminator)
{
    // Many of these end just where a parser expects more, such as "1.2.3." or "12:". The digits
    // that WithStale puts behind the NUL would then satisfy it.
    const char *texts[] = {"", "-", "x", "abc", "1.2.3", "1.2.3.", "12:34", "12:", "2024-01", "2024-01-02",
                           "2024-01-02T12", "%4", "%", "99999", " "};
    // Some readers parse several times in a row, so a later call starts on the NUL itself. Twenty
    // ReadChar calls are more than the longest text, which has 13 characters.
    const std::vector<std::function<void(TQK_StrBuf *)>> readers = {
        [](TQK_StrBuf *b) { uint32_t v; StrBuf_ParseNumber(b, &v, 10, false, true, false); },
        [](TQK_StrBuf *b) { uint32_t v; StrBuf_ParseNumber(b, &v, 8, true, false, true); },
        [](TQK_StrBuf *b) { uint32_t v; StrBuf_ParseNumber(b, &v, 1, false, false, false); },
        [](TQK_StrBuf *b) { uint32_t v; StrBuf_ParseNumber(b, &v, 0, false, false, true); },
        [](TQK_StrBuf *b) { StrBuf_ParseUInt(b); StrBuf_ParseUInt(b); },
        [](TQK_StrBuf *b) { StrBuf_ParseDec1(b); StrBuf_ParseHex2(b); StrBuf_ParseDec4(b); },
        [](TQK_StrBuf *b) { uint32_t v; StrBuf_ParseIpv4(b, &v); },
        [](TQK_StrBuf *b) { TQK_DateTime d; StrBuf_ParseDate(b, &d); },
        [](TQK_StrBuf *b) { TQK_DateTime d; StrBuf_ParseTime(b, &d); },
        [](TQK_StrBuf *b) { TQK_DateTime d; StrBuf_ParseDateTime(b, &d); },
        [](TQK_StrBuf *b) { for (int i = 0; i < 20; ++i) StrBuf_ReadChar(b); },
        [](TQK_StrBuf *b) { StrBuf_UrlDecode(b); },
    };
    for (const char *text : texts) {
        const uint32_t nul = static_cast<uint32_t>(std::strlen(text));
        for (size_t r = 0; r < readers.size(); ++r) {
            // Needs a fresh buffer for each reader, since UrlDecode rewrites the storage.
            Exact b(WithStale(text));
            readers[r](&b.buf);
            ASSERT_LE(b.Offset(), nul) << "reader " << r << " on \"" << text << "\"";
            // The text may get shorter by decoding but never longer. A longer one would mean that
            // the NUL was overwritten and the stale digits had joined the text.
            ASSERT_LE(b.Text().size(), nul) << "reader " << r << " on \"" << text << "\"";
        }
    }
}

namespace {

// Records every block handed to a flush callback.
struct FlushLog {
    std::vector<std::string> blocks;
    // Entry i belongs to blocks[i].
    std::vector<int> lastFlags;
    // -1 matches no index, so by default no call fails.
    int failOnCall = -1; // fail the call with this index

    std::string All() const
    {
        std::string all;
        for (const std::string &b : blocks)
            all += b;
        return all;
    }
};

// Stores the block before deciding on failure, so a failed block is in the log as well. Returns 0
// for failure and 1 for success.
int RecordFlush(const char *data, uint32_t len, void *ctx, int last)
{
    FlushLog *log = static_cast<FlushLog *>(ctx);
    const int index = static_cast<int>(log->blocks.size());
    log->blocks.emplace_back(data, len);
    log->lastFlags.push_back(last);
    return index == log->failOnCall ? 0 : 1;
}

} // namespace

TEST(StrBufStreaming, WriteThroughHandsOnFullBlocksThenTheRestAsLast)
{
    // Limit 5 gives blocks of 4 bytes. Ten bytes make two full blocks, and "ij" is held back until
    // more data or the final call.
    Exact b(5);
    FlushLog log;
    EXPECT_TRUE(StrBuf_WriteThrough(&b.buf, "abcdefghij", 10, RecordFlush, &log));
    ASSERT_EQ(log.blocks, (std::vector<std::string>{"abcd", "efgh"}));
    EXPECT_EQ(log.lastFlags, (std::vector<int>{0, 0}));
    EXPECT_EQ(std::string(b.Storage(), StrBuf_Length(&b.buf)), "ij");

    // A length of 0 is the request to flush what is held, and just this call marks its block as
    // last.
    EXPECT_TRUE(StrBuf_WriteThrough(&b.buf, nullptr, 0, RecordFlush, &log));
    ASSERT_EQ(log.blocks.size(), 3u);
    EXPECT_EQ(log.blocks[2], "ij");
    EXPECT_EQ(log.lastFlags[2], 1);
    EXPECT_EQ(StrBuf_Length(&b.buf), 0u);

    EXPECT_TRUE(StrBuf_WriteThrough(&b.buf, nullptr, 0, RecordFlush, &log));
    EXPECT_EQ(log.blocks.size(), 3u); // nothing held, nothing flushed
}

TEST(StrBufStreaming, WriteThroughEndingOnABlockBoundaryFlushesNoEmptyLastBlock)
{
    // 8 bytes are exactly two blocks of 4. Both go out with flag 0 before the end is known, and
    // the final call finds nothing to send. A receiver therefore cannot count on seeing a block
    // marked as last.
    Exact b(5);
    FlushLog log;
    EXPECT_TRUE(StrBuf_WriteThrough(&b.buf, "abcdefgh", 8, RecordFlush, &log));
    EXPECT_TRUE(StrBuf_WriteThrough(&b.buf, nullptr, 0, RecordFlush, &log));
    EXPECT_EQ(log.blocks, (std::vector<std::string>{"abcd", "efgh"}));
    EXPECT_EQ(log.lastFlags, (std::vector<int>{0, 0}));
}

TEST(StrBufStreaming, WriteThroughCarriesAnyPayloadUnchangedInAnyPieces)
{
    // The fixed seed makes the payload the same in each run, so a failure can be repeated.
    std::mt19937 rng(1234);
    std::string payload(10007, '\0');
    for (char &c : payload)
        c = static_cast<char>(rng()); // NUL bytes included: the buffer carries bytes

    // 2 is the smallest usable limit, with one byte per block. The piece sizes lie below, on and
    // above the block sizes; 2047 is exactly one block of the largest buffer, and 10007 passes the
    // payload in one call.
    const uint32_t limits[] = {2, 5, 64, 2048};
    const size_t pieces[] = {1, 3, 4, 7, 2047, 4096, 10007};
    for (uint32_t limit : limits) {
        for (size_t piece : pieces) {
            Exact b(limit);
            FlushLog log;
            for (size_t at = 0; at < payload.size(); at += piece) {
                // The last piece is shortened to what is left of the payload.
                const size_t n = std::min(piece, payload.size() - at);
                ASSERT_TRUE(StrBuf_WriteThrough(&b.buf, payload.data() + at, static_cast<uint32_t>(n),
                                                RecordFlush, &log));
            }
            ASSERT_TRUE(StrBuf_WriteThrough(&b.buf, nullptr, 0, RecordFlush, &log));
            ASSERT_EQ(log.All(), payload) << "limit " << limit << " piece " << piece;
            // Leaves out the last block, which may be short. Writing the condition as i + 1 also
            // avoids an underflow if no block was logged.
            for (size_t i = 0; i + 1 < log.blocks.size(); ++i) {
                ASSERT_EQ(log.blocks[i].size(), limit - 1u) << "limit " << limit << " piece " << piece;
                ASSERT_EQ(log.lastFlags[i], 0);
            }
            // For limit 2 the blocks are 1 byte, so nothing is left over and no block is marked
            // last. For limit 5, 10007 modulo 4 is 3, so the final call sends a marked block of 3
            // bytes.
            const bool partialTail = payload.size() % (limit - 1) != 0;
            EXPECT_EQ(log.lastFlags.back(), partialTail ? 1 : 0) << "limit " << limit << " piece " << piece;
        }
    }
}

TEST(StrBufStreaming, WriteThroughReportsAFailedFlushAndEmptiesTheBuffer)
{
    Exact b(5);
    FlushLog log;
    // Twelve bytes are three blocks of 4. The second one fails, the third is never offered, and
    // the held bytes are dropped, so a caller cannot simply continue after a failure.
    log.failOnCall = 1;
    EXPECT_FALSE(StrBuf_WriteThrough(&b.buf, "abcdefghijkl", 12, RecordFlush, &log));
    EXPECT_EQ(log.blocks.size(), 2u); // stopped at the failure
    EXPECT_EQ(StrBuf_Length(&b.buf), 0u);

    FlushLog lastFails;
    // "ab" is only held, so the first callback, and with it the failure, comes with the final
    // flush.
    lastFails.failOnCall = 0;
    EXPECT_TRUE(StrBuf_WriteThrough(&b.buf, "ab", 2, RecordFlush, &lastFails));
    EXPECT_FALSE(StrBuf_WriteThrough(&b.buf, nullptr, 0, RecordFlush, &lastFails));
    EXPECT_EQ(StrBuf_Length(&b.buf), 0u);

    // A null callback is refused at once, although "ab" would have fitted without a flush.
    EXPECT_FALSE(StrBuf_WriteThrough(&b.buf, "ab", 2, nullptr, nullptr));
    // With limit 1 the only slot is the reserved one, so no byte could ever be held.
    Exact one(1);
    EXPECT_FALSE(StrBuf_WriteThrough(&one.buf, "ab", 2, RecordFlush, &log));
}

namespace {

// Feeds its data in pieces of a fixed size, then answers with `endCode`.
struct PieceReader {
    std::string data;
    size_t piece = 1;
    size_t at = 0;
    int32_t endCode = -9998;
    int calls = 0;
    int32_t lastArg = 0;
    // Starts at the largest value so that the first call replaces it. A result of at least 1
    // proves that the reader was never asked for 0 bytes.
    uint32_t smallestMax = UINT32_MAX;
};

// Returns the number of bytes copied, or `endCode` once the data is used up. Each call is
// recorded, even when it delivers nothing.
int32_t ReadPieces(char *dst, uint32_t max, void *ctx, int32_t arg)
{
    PieceReader *r = static_cast<PieceReader *>(ctx);
    ++r->calls;
    r->lastArg = arg;
    r->smallestMax = std::min(r->smallestMax, max);
    if (r->at >= r->data.size())
        return r->endCode;
    // The piece size may exceed the room offered, so `max` has to take part; without it memcpy
    // would write past the buffer.
    const size_t n = std::min({r->piece, static_cast<size_t>(max), r->data.size() - r->at});
    std::memcpy(dst, r->data.data() + r->at, n);
    r->at += n;
    return static_cast<int32_t>(n);
}

// One buffer serves all the lines, so bytes read beyond a line end have to carry over to the next
// call. `endedClean` tells whether all input was read and the reader got sensible arguments.
// ReadLineTable does not check it, because an overlong line stops the reading early.
std::vector<std::string> ReadAllLines(uint32_t limit, const std::string &input, size_t piece, bool *endedClean)
{
    Exact b(limit);
    PieceReader reader;
    reader.data = input;
    reader.piece = piece;
    std::vector<std::string> lines;
    while (StrBuf_ReadLine(&b.buf, 250, ReadPieces, &reader)) {
        // Copies up to the first NUL, which is right for input without NUL bytes. The test with
        // NULs therefore has its own loop.
        lines.emplace_back(b.Storage());
        EXPECT_TRUE(b.Terminated());
        // Ends the loop if ReadLine were to keep succeeding without making progress.
        if (lines.size() > 1000)
            break;
    }
    *endedClean = reader.at == input.size() && reader.smallestMax >= 1 && reader.lastArg == 250;
    return lines;
}

} // namespace

TEST(StrBufStreaming, ReadLineTable)
{
    struct Case {
        const char *name;
        std::string input;
        std::vector<std::string> lines;
    };
    // These run with limit 8, so 7 bytes can be held and the LF must be among them. "123456" plus
    // LF is exactly 7. "1234567" fills the buffer with no LF in sight, so ReadLine returns false
    // and the following line is not delivered either.
    const Case cases[] = {
        {"CrLfAndLf", "ab\r\ncd\n", {"ab", "cd"}},
        {"EmptyLines", "\n\r\n\n", {"", "", ""}},
        {"LoneCrStaysInTheLine", "a\rb\n", {"a\rb"}},
        {"TrailingCrWithoutLf", "a\n\r", {"a"}},
        {"UnfinishedLastLine", "a\nbc", {"a"}},
        {"LongestLfLine", "123456\nx\n", {"123456", "x"}},   // limit - 2 characters
        {"LongestCrLfLine", "12345\r\nx\n", {"12345", "x"}}, // the CR counts
        {"OverlongLine", "1234567\nx\n", {}},
        {"OverlongCrLfLine", "123456\r\nx\n", {}},
        {"OverlongAfterGoodLine", "ok\n12345678\n", {"ok"}},
    };
    // Piece 1 separates a CR from its LF; 64 delivers each input in as few reads as the buffer
    // allows.
    const size_t pieces[] = {1, 2, 3, 5, 7, 64};
    for (const Case &c : cases) {
        for (size_t piece : pieces) {
            bool clean = false;
            const std::vector<std::string> lines = ReadAllLines(8, c.input, piece, &clean);
            EXPECT_EQ(lines, c.lines) << c.name << " piece " << piece;
        }
    }
}

TEST(StrBufStreaming, ReadLineSplitsRandomTextAtEveryBlockBoundary)
{
    std::mt19937 rng(99);
    const char *endings[] = {"\n", "\r\n"};
    std::vector<std::string> expected;
    std::string input;
    for (int i = 0; i < 300; ++i) {
        // At most 29 characters, so even with CR LF a line takes 31 bytes and fits the 32 that
        // limit 33 can hold.
        std::string line(rng() % 30, 'x');
        for (char &ch : line)
            ch = static_cast<char>(' ' + rng() % 95);
        // The CR is never put on the last character: followed by "\n" it would be taken as part of
        // the line end and be missing from the result. The length check also keeps the modulo from
        // being 0.
        if (rng() % 5 == 0 && line.size() >= 2)
            line[rng() % (line.size() - 1)] = '\r'; // a lone CR inside the line
        expected.push_back(line);
        input += line + endings[rng() % 2];
    }
    // 31, 32 and 33 lie around the 32 usable bytes, so reads end just before, on and after a full
    // buffer.
    const size_t pieces[] = {1, 2, 13, 31, 32, 33, 500};
    for (size_t piece : pieces) {
        bool clean = false;
        EXPECT_EQ(ReadAllLines(33, input, piece, &clean), expected) << "piece " << piece;
        EXPECT_TRUE(clean) << "piece " << piece; // every byte read, reader never asked for 0 bytes
    }
}

// Regression: a request that arrived in one read lost everything after a NUL
// (the rest of the buffer was moved to the front only up to the NUL), and the
// reader then waited for bytes it had already received.
TEST(StrBufStreaming, ReadLineKeepsBytesAfterANulWhateverTheReadSizes)
{
    const char raw[] = "GET / HTTP/1.1\r\nX: a\0b\r\nHost: h\r\n\r\n\0tail\n";
    // The explicit size keeps the embedded NULs; the - 1 drops the one that the literal adds at
    // its end.
    const std::string input(raw, sizeof raw - 1);
    // Each line as its whole bytes: begin up to the line end, whose CR (if
    // any) the reader has turned into a NUL.
    const std::vector<std::string> expected = {"GET / HTTP/1.1", std::string("X: a\0b", 6), "Host: h", "",
                                               std::string("\0tail", 5)};
    const size_t pieces[] = {1, 2, 3, 7, 20, sizeof raw - 1, 100};
    for (size_t piece : pieces) {
        Exact b(64);
        PieceReader reader;
        reader.data = input;
        reader.piece = piece;
        std::vector<std::string> lines;
        while (StrBuf_ReadLine(&b.buf, 0, ReadPieces, &reader) && lines.size() < 10) {
            // The cursor stands just behind the LF's slot, so one byte is taken off. "Host: h"
            // with CR LF is 9 bytes: 8 are copied, and the NUL in the CR's place is removed next,
            // leaving 7. A line whose own last byte is NUL would lose it as well, so the input has
            // none.
            std::string line(b.buf.begin, static_cast<size_t>(b.buf.cursor - b.buf.begin - 1));
            if (!line.empty() && line.back() == '\0')
                line.pop_back();
            lines.push_back(line);
        }
        EXPECT_EQ(lines, expected) << "piece " << piece;
        EXPECT_EQ(reader.at, input.size()) << "piece " << piece;
    }
}

// Fill's drop moves the rest of the buffered bytes whole, NULs included.
TEST(StrBufStreaming, FillDropKeepsBytesAfterANul)
{
    Exact b(16);
    PieceReader reader;
    reader.data = std::string("ab\0cd", 5);
    reader.piece = 100;
    ASSERT_EQ(StrBuf_Fill(&b.buf, 0, 0, 0, ReadPieces, &reader), 5);
    // The reader's position is already 5, so these two bytes are what the next call delivers.
    reader.data += "ef";
    // Fill returns the total now buffered, not the bytes just read: 5 less the 1 dropped plus 2
    // new ones is 6.
    EXPECT_EQ(StrBuf_Fill(&b.buf, 1, 0, 0, ReadPieces, &reader), 6);
    EXPECT_EQ(std::string(b.buf.begin, 6), std::string("b\0cdef", 6));
}

TEST(StrBufStreaming, ReadLinePassesReaderFailuresOn)
{
    const int32_t codes[] = {0, -1, -9997, -9998};
    for (int32_t code : codes) {
        Exact b(16);
        PieceReader reader;
        // Without an LF, ReadLine takes in these 7 bytes and asks again, which is when it meets
        // the end code.
        reader.data = "partial";
        reader.piece = 100;
        reader.endCode = code;
        EXPECT_FALSE(StrBuf_ReadLine(&b.buf, 0, ReadPieces, &reader)) << code;
        // The buffer still has room, so the reader is asked once more, and Fill must return its
        // code unchanged, 0 included.
        EXPECT_EQ(StrBuf_Fill(&b.buf, 0, 0, 0, ReadPieces, &reader), code);
    }
    Exact b(16);
    EXPECT_FALSE(StrBuf_ReadLine(&b.buf, 0, nullptr, nullptr));
}

TEST(StrBufStreaming, FillDropsReadsBoundedAndTerminates)
{
    Exact b(8);
    PieceReader reader;
    reader.data = "hello world";
    reader.piece = 100;
    EXPECT_EQ(StrBuf_Fill(&b.buf, 0, 42, 3, ReadPieces, &reader), 3); // maxRead caps the read
    EXPECT_EQ(b.Text(), "hel");
    EXPECT_EQ(reader.lastArg, 42);
    // Dropping "he" keeps 1 of the 7 usable bytes, so 6 more are read: "lo wor" joins the "l". A
    // maxRead of 0 sets no cap beyond the free room.
    EXPECT_EQ(StrBuf_Fill(&b.buf, 2, 0, 0, ReadPieces, &reader), 7); // "l" kept, 6 more fit
    EXPECT_EQ(b.Text(), "llo wor");
    EXPECT_TRUE(b.Terminated());
    // Dropping "llo " keeps "wor", and the last two bytes of the input bring the total to 5.
    EXPECT_EQ(StrBuf_Fill(&b.buf, 4, 0, 0, ReadPieces, &reader), 5);
    EXPECT_EQ(b.Text(), "world");
}

// Regression: a full buffer asked the reader for 0 bytes (and a reader that
// keeps one byte back for itself for -1), which could overrun the storage.
TEST(StrBufStreaming, Fill_DoesNotCallTheReaderWhenTheBufferIsFull)
{
    Exact b(4);
    // Three characters and the reserved slot use up all 4 bytes, and the drop count of 0 below
    // frees none of them. The special return value lets a caller tell a full buffer from a reader
    // failure.
    StrBuf_Append(&b.buf, "abc");
    PieceReader reader;
    reader.data = "more";
    EXPECT_EQ(StrBuf_Fill(&b.buf, 0, 0, 0, ReadPieces, &reader), TQK_STRBUF_FULL);
    EXPECT_EQ(reader.calls, 0);
    EXPECT_EQ(b.Text(), "abc");
}
