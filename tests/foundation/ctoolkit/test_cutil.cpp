// Calendar, BCD and byte-array helpers of the C toolkit. The calendar is
// checked against glibc's timegm/gmtime_r over its whole promised range.
#include "foundation/ctoolkit/cutil.h"
#include "tests/foundation/ctoolkit/datetimefixture.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <ctime>
#include <string>

using QvTest::DateTime;

namespace {

// Both overloads end in the same text form, so comparing two strings compares all six fields at
// once and a failure prints readable dates.
std::string Show(const TQK_DateTime &dt)
{
    char text[40];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", dt.year, dt.month, dt.day, dt.hour,
                  dt.minute, dt.second);
    return text;
}

// struct tm counts years from 1900 and months from 0, so both are shifted before the shared
// formatting.
std::string Show(const struct tm &tm)
{
    return Show(DateTime(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec));
}

// 2100-02-28 is the last day on which the divisible-by-4 rule and the
// Gregorian calendar still agree.
const int64_t kLastAgreeingDay = (4107542400LL - 86400) / 86400; // 2100-02-28

} // namespace

TEST(CUtilCalendar, EpochConversionAgreesWithGlibcEveryDayThrough2100)
{
    // Checks the loop's end point first. 4107542400 / 86400 is 47541, the day number of
    // 2100-03-01, so the last agreeing day is 47540. One day further the toolkit expects
    // 2100-02-29 where glibc has 1 March.
    ASSERT_EQ(Show(DateTime(2100, 2, 28)), [] {
        time_t t = static_cast<time_t>(kLastAgreeingDay * 86400);
        struct tm tm;
        gmtime_r(&t, &tm);
        return Show(tm);
    }());

    for (int64_t day = 0; day <= kLastAgreeingDay; ++day) {
        // A different time of day on every day, so every hour, minute and
        // second value occurs many times.
        const int64_t epoch = day * 86400 + (day * 7919) % 86400;
        // The step 7919 shares no factor with 86400, so no time of day repeats within the loop.
        // Day 1 gets 7919 seconds, 02:11:59; day 11 gets 87109 - 86400 = 709 seconds, 00:11:49.
        time_t t = static_cast<time_t>(epoch);
        struct tm tm;
        ASSERT_NE(gmtime_r(&t, &tm), nullptr);

        TQK_DateTime fromSeconds;
        ASSERT_TRUE(CUtil_EpochToDateTime(epoch, &fromSeconds)) << epoch;
        ASSERT_EQ(Show(fromSeconds), Show(tm)) << "seconds " << epoch;

        // The way back starts from glibc's fields, not from fromSeconds, so matching errors in the
        // two conversions cannot cancel out.
        TQK_DateTime fromFields =
            DateTime(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        ASSERT_EQ(CUtil_DateTimeToEpoch(&fromFields), static_cast<uint64_t>(timegm(&tm))) << Show(tm);
        // tm_yday counts from 0 and the helper from 1, which leaves 0 free to mark an invalid
        // date.
        ASSERT_EQ(CUtil_DayOfYear(&fromFields), tm.tm_yday + 1) << Show(tm);
    }
}

TEST(CUtilCalendar, DayOfWeekMatchesGlibcFor1970Through2047)
{
    // The loop has no end in its header and stops at the first day of 2048. Day 0 was a Thursday:
    // glibc says 4, the helper must say 5.
    for (int64_t day = 0;; ++day) {
        time_t t = static_cast<time_t>(day * 86400);
        struct tm tm;
        gmtime_r(&t, &tm);
        if (tm.tm_year + 1900 > 2047)
            break;
        TQK_DateTime date = DateTime(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
        // 0 is Saturday, 1 Sunday ... 6 Friday; glibc counts from Sunday.
        ASSERT_EQ(CUtil_DayOfWeek(&date), (tm.tm_wday + 1) % 7) << Show(tm);
    }
}

TEST(CUtilCalendar, DayOfWeekKnownDaysAndInvalidDate)
{
    TQK_DateTime monday = DateTime(2024, 1, 1);
    EXPECT_EQ(CUtil_DayOfWeek(&monday), 2);
    TQK_DateTime leapDay = DateTime(2024, 2, 29); // a Thursday
    EXPECT_EQ(CUtil_DayOfWeek(&leapDay), 5);
    // An invalid date gives 7, just outside the weekday range 0 to 6, so it cannot be mistaken for
    // a Saturday. The day of the year gives 0 in the same way.
    TQK_DateTime invalid = DateTime(2023, 2, 29);
    EXPECT_EQ(CUtil_DayOfWeek(&invalid), 7);
    EXPECT_EQ(CUtil_DayOfYear(&invalid), 0);
}

TEST(CUtilCalendar, DateValidityTable)
{
    struct Case {
        TQK_DateTime date;
        bool valid;
    };
    // The rows sit on both sides of the limits: 1969-12-31 and 1970-01-01, 9999-12-31 and
    // 10000-01-01, 29 February in 2024 and in 2023. The valid 2100-02-29 is the reason why the
    // comparison with glibc ends one day earlier.
    const Case cases[] = {
        {DateTime(2024, 2, 29), true},   {DateTime(2100, 2, 29), true}, // leap rule without centuries
        {DateTime(2023, 2, 29), false},  {DateTime(1969, 12, 31), false}, {DateTime(1970, 1, 1), true},
        {DateTime(9999, 12, 31), true},  {DateTime(10000, 1, 1), false},  {DateTime(2024, 0, 1), false},
        {DateTime(2024, 13, 1), false},  {DateTime(2024, 1, 0), false},   {DateTime(2024, 4, 31), false},
        {DateTime(2024, 12, 31), true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(CUtil_IsValidDate(&c.date), c.valid) << Show(c.date);

    struct TimeCase {
        TQK_DateTime dt;
        bool valid;
    };
    // Hour 24, minute 60 and second 60 are each the first value too high, so leap seconds are
    // refused too. The last row has a good time on a bad date, which shows that both parts are
    // checked.
    const TimeCase times[] = {
        {DateTime(2024, 1, 1, 23, 59, 59), true},
        {DateTime(2024, 1, 1, 24, 0, 0), false},
        {DateTime(2024, 1, 1, 0, 60, 0), false},
        {DateTime(2024, 1, 1, 0, 0, 60), false},
        {DateTime(2023, 2, 29, 0, 0, 0), false},
    };
    for (const TimeCase &c : times)
        EXPECT_EQ(CUtil_IsValidDateTime(&c.dt), c.valid) << Show(c.dt);
}

TEST(CUtilCalendar, EpochConversionEdges)
{
    TQK_DateTime dt;
    ASSERT_TRUE(CUtil_EpochToDateTime(0, &dt));
    EXPECT_EQ(Show(dt), "1970-01-01 00:00:00");
    // 86399 is the last second of day 0, so the date must not have moved on yet.
    ASSERT_TRUE(CUtil_EpochToDateTime(86399, &dt));
    EXPECT_EQ(Show(dt), "1970-01-01 23:59:59");

    TQK_DateTime leap = DateTime(2000, 2, 29);
    ASSERT_TRUE(CUtil_EpochToDateTime(static_cast<int64_t>(CUtil_DateTimeToEpoch(&leap)), &dt));
    EXPECT_EQ(Show(dt), "2000-02-29 00:00:00");

    // An invalid date gives 0, which is also the correct result for 1970-01-01 00:00:00. Only a
    // validity check beforehand can tell the two apart.
    TQK_DateTime invalid = DateTime(2023, 2, 29, 12);
    EXPECT_EQ(CUtil_DateTimeToEpoch(&invalid), 0u);

    // Out of range input is held at the ends and reported, never looped over.
    EXPECT_FALSE(CUtil_EpochToDateTime(-1, &dt));
    EXPECT_EQ(Show(dt), "1970-01-01 00:00:00");
    EXPECT_FALSE(CUtil_EpochToDateTime(INT64_MAX, &dt));
    EXPECT_EQ(Show(dt), "9999-12-31 23:59:59");
    // The upper end itself still converts and reports success. Its epoch value comes from the
    // helper and not from glibc, because the two calendars differ after February 2100.
    TQK_DateTime last = DateTime(9999, 12, 31, 23, 59, 59);
    ASSERT_TRUE(CUtil_EpochToDateTime(static_cast<int64_t>(CUtil_DateTimeToEpoch(&last)), &dt));
    EXPECT_EQ(Show(dt), "9999-12-31 23:59:59");
}

TEST(CUtilCalendar, DifferencesAndComparisons)
{
    // The span crosses 29 February 2024: one day to the 29th at 23:00, then 2:30:15, together
    // 95415 seconds. The larger units drop the remainder, giving 1 day, 26 hours and 1590 minutes.
    TQK_DateTime a = DateTime(2024, 2, 28, 23, 0, 0);
    TQK_DateTime b = DateTime(2024, 3, 1, 1, 30, 15);
    EXPECT_EQ(CUtil_SecondsBetween(&a, &b), 86400 + 2 * 3600 + 30 * 60 + 15);
    EXPECT_EQ(CUtil_DaysBetween(&a, &b), 1);
    EXPECT_EQ(CUtil_HoursBetween(&a, &b), 26);
    EXPECT_EQ(CUtil_MinutesBetween(&a, &b), 26 * 60 + 30);
    // The result is the second argument minus the first, so swapping them only changes the sign.
    EXPECT_EQ(CUtil_SecondsBetween(&b, &a), -(86400 + 2 * 3600 + 30 * 60 + 15));

    // The result is a code and not a sign: 0 for equal, 1 when the first is later, 2 when the
    // second is later. Testing for less than zero would never match.
    EXPECT_EQ(CUtil_CompareDate(&a, &a), 0);
    EXPECT_EQ(CUtil_CompareDate(&b, &a), 1);
    EXPECT_EQ(CUtil_CompareDate(&a, &b), 2);
    // One second apart on the same day: equal for the date comparison, different for the full one.
    TQK_DateTime sameDayLater = DateTime(2024, 2, 28, 23, 0, 1);
    EXPECT_EQ(CUtil_CompareDate(&sameDayLater, &a), 0);
    EXPECT_EQ(CUtil_CompareDateTime(&sameDayLater, &a), 1);
    EXPECT_EQ(CUtil_CompareDateTime(&a, &sameDayLater), 2);
}

TEST(CUtilCalendar, ClampDateTable)
{
    struct Case {
        TQK_DateTime in;
        TQK_DateTime out;
        bool changed;
    };
    // The day is held against the month and year that come out of the clamping. 2024-14-40 first
    // becomes month 12 and then day 31; 30 February becomes the 28th in 2023 and the 29th in 2024.
    const Case cases[] = {
        {DateTime(2024, 6, 15), DateTime(2024, 6, 15), false},
        {DateTime(1900, 6, 15), DateTime(1970, 6, 15), true},
        {DateTime(12000, 6, 15), DateTime(9999, 6, 15), true},
        {DateTime(2024, 0, 15), DateTime(2024, 1, 15), true},
        {DateTime(2024, 14, 40), DateTime(2024, 12, 31), true},
        {DateTime(2024, 6, 0), DateTime(2024, 6, 1), true},
        {DateTime(2023, 2, 30), DateTime(2023, 2, 28), true},
        {DateTime(2024, 2, 30), DateTime(2024, 2, 29), true},
    };
    for (const Case &c : cases) {
        // The clamp works in place, so it gets a copy and c.in stays intact for the failure
        // message.
        TQK_DateTime d = c.in;
        EXPECT_EQ(CUtil_ClampDate(&d), c.changed) << Show(c.in);
        EXPECT_EQ(Show(d), Show(c.out)) << Show(c.in);
    }

    // Unlike ClampDate, the range version replaces the whole date: 2019-05-05 becomes 2020-01-01
    // and not 2020-05-05.
    TQK_DateTime min = DateTime(2020, 1, 1), max = DateTime(2030, 12, 31);
    TQK_DateTime early = DateTime(2019, 5, 5), late = DateTime(2031, 1, 1), inside = DateTime(2025, 5, 5);
    EXPECT_TRUE(CUtil_ClampDateRange(&early, &min, &max));
    EXPECT_EQ(Show(early), Show(min));
    EXPECT_TRUE(CUtil_ClampDateRange(&late, &min, &max));
    EXPECT_EQ(Show(late), Show(max));
    EXPECT_FALSE(CUtil_ClampDateRange(&inside, &min, &max));
}

TEST(CUtilCalendar, DefaultsAndCopiesTouchOnlyTheirFields)
{
    // No two fields share a value, so a write to the wrong field shows up in the text.
    TQK_DateTime dt = DateTime(2024, 5, 6, 7, 8, 9);
    CUtil_ClearTime(&dt);
    EXPECT_EQ(Show(dt), "2024-05-06 00:00:00");
    dt = DateTime(2024, 5, 6, 7, 8, 9);
    CUtil_DefaultDate(&dt);
    EXPECT_EQ(Show(dt), "1970-01-01 07:08:09");
    CUtil_DefaultDateTime(&dt);
    EXPECT_EQ(Show(dt), "1970-01-01 00:00:00");

    TQK_DateTime src = DateTime(2030, 11, 12, 13, 14, 15);
    CUtil_CopyDate(&src, &dt);
    EXPECT_EQ(Show(dt), "2030-11-12 00:00:00");
    // Without this reset the date from CopyDate would still be there and would hide a CopyTime
    // that copies the date as well.
    CUtil_DefaultDateTime(&dt);
    CUtil_CopyTime(&src, &dt);
    EXPECT_EQ(Show(dt), "1970-01-01 13:14:15");
    CUtil_CopyDateTime(&src, &dt);
    EXPECT_EQ(Show(dt), Show(src));
}

TEST(CUtilBcd, PackingTable)
{
    // Five decimal digits need 20 bits, so the result does not fit in 16 bits although the input
    // does.
    EXPECT_EQ(CUtil_BinToBcd(65535), 0x65535u);
    EXPECT_EQ(CUtil_BinToBcd(0x1FFFF), 0x65535u); // taken as 16-bit
    EXPECT_EQ(CUtil_BinToBcd(0), 0u);
    EXPECT_EQ(CUtil_BinToBcd(1234), 0x1234u);
    EXPECT_EQ(CUtil_BcdToBin(0x1234), 1234u);
    EXPECT_EQ(CUtil_BcdToBin(0x00A5), 105u); // nibbles above 9 count as they are
    EXPECT_TRUE(CUtil_IsBcdByte(0x99));
    EXPECT_FALSE(CUtil_IsBcdByte(0x9A));
    EXPECT_FALSE(CUtil_IsBcdByte(0xA9));

    TQK_DateTime dt = DateTime(2024, 3, 9, 14, 7, 59);
    // The packed forms drop parts of the date. The date keeps a two-digit year, as year, month,
    // day; the combined form is month, day, hour, minute, with neither year nor seconds.
    EXPECT_EQ(CUtil_DateToBcd(&dt), 0x240309u);
    EXPECT_EQ(CUtil_TimeToBcd(&dt), 0x140759u);
    EXPECT_EQ(CUtil_DateTimeToBcd(&dt), 0x03091407u);
    EXPECT_EQ(CUtil_HourMinToBcd(&dt), 0x1407u);
    // These three take the address of the hour and read the byte there, the next one and the one
    // after that. They rely on hour, minute and second being neighbouring bytes in the struct: 14,
    // 7, 59.
    EXPECT_EQ(CUtil_ByteToBcd(&dt.hour), 0x14);
    EXPECT_EQ(CUtil_NextByteToBcd(&dt.hour), 0x07);
    EXPECT_EQ(CUtil_ThirdByteToBcd(&dt.hour), 0x59);
    EXPECT_EQ(CUtil_YearToBcd(&dt), 0x24);
    EXPECT_EQ(CUtil_MonthToBcd(&dt), 0x03);
    EXPECT_EQ(CUtil_DayToBcd(&dt), 0x09);

    // The byte form runs day, month, year, the reverse of the packed date above.
    uint8_t bytes[3];
    CUtil_DateToBcdBytes(&dt, bytes);
    EXPECT_EQ(bytes[0], 0x09);
    EXPECT_EQ(bytes[1], 0x03);
    EXPECT_EQ(bytes[2], 0x24);
}

TEST(CUtilBcd, UnpackingRoundTrips)
{
    // The ones mark fields that a call has not touched: after BcdToDate the time still reads
    // 01:01:01.
    TQK_DateTime dt = DateTime(1999, 1, 1, 1, 1, 1);
    CUtil_BcdToDate(0x240309, &dt);
    EXPECT_EQ(Show(dt), "2024-03-09 01:01:01");
    CUtil_BcdToTime(0x235958, &dt);
    EXPECT_EQ(Show(dt), "2024-03-09 23:59:58");
    // Hour and minute are taken from the value and the seconds are set to 0, so the 58 from the
    // call before disappears.
    CUtil_BcdToHourMin(0x0630, &dt);
    EXPECT_EQ(Show(dt), "2024-03-09 06:30:00");
    // The packed form carries no year, so the year falls back to 1970 instead of keeping 2024. The
    // seconds are cleared too.
    CUtil_BcdToDateTime(0x12312359, &dt);
    EXPECT_EQ(Show(dt), "1970-12-31 23:59:00");
    // Two-digit years always land in this century here: 0x96 means 2096, not 1996.
    const uint8_t bytes[3] = {0x28, 0x02, 0x96};
    CUtil_BcdBytesToDate(bytes, &dt);
    EXPECT_EQ(Show(dt).substr(0, 10), "2096-02-28");
    CUtil_BcdToYear(0x07, &dt);
    CUtil_BcdToMonth(0x11, &dt);
    CUtil_BcdToDay(0x30, &dt);
    CUtil_BcdToHour(0x08, &dt);
    CUtil_BcdToMinute(0x09, &dt);
    CUtil_BcdToSecond(0x10, &dt);
    EXPECT_EQ(Show(dt), "2007-11-30 08:09:10");
}

TEST(CUtilTables, LookupsAreExactAndCaseSensitive)
{
    // The row with the null name ends the table, and the code 200 appears twice to show which row
    // is taken.
    const TQK_CodeName table[] = {{200, "OK"}, {404, "Not Found"}, {200, "Duplicate"}, {0, nullptr}};
    EXPECT_STREQ(CUtil_FindNameByCode(table, 404), "Not Found");
    EXPECT_STREQ(CUtil_FindNameByCode(table, 200), "OK"); // first row wins
    // An unknown code gives an empty string and not null, so the result can be printed without a
    // check.
    EXPECT_STREQ(CUtil_FindNameByCode(table, 500), "");
    EXPECT_EQ(CUtil_FindCodeByName(table, "Not Found"), 404);
    EXPECT_EQ(CUtil_FindCodeByName(table, "not found"), -1);
    EXPECT_EQ(CUtil_FindCodeByName(table, "Not"), -1);
    EXPECT_EQ(CUtil_FindCodeByName(table, nullptr), -1);

    // The count passed below is 3, so index 2 is inside the list but holds null, while index 3
    // lies past the end. Both give an empty string.
    const char *const list[] = {"zero", "one", nullptr};
    EXPECT_STREQ(CUtil_ListItem(1, list, 3), "one");
    EXPECT_STREQ(CUtil_ListItem(2, list, 3), "");
    EXPECT_STREQ(CUtil_ListItem(3, list, 3), "");
}

TEST(CUtilArithmetic, CircularRangeTable)
{
    struct Case {
        uint16_t x, start, end;
        bool inside;
    };
    // The start belongs to the range and the end does not. With start 1380 above end 60 the range
    // wraps: 1400 and 5 are inside, 100 is not. Equal ends, as in 5, 5, 5, give an empty range and
    // not a full circle.
    const Case cases[] = {
        {5, 1380, 60, true}, {1400, 1380, 60, true}, {100, 1380, 60, false}, {30, 10, 60, true},
        {70, 10, 60, false}, {10, 10, 60, true},     {60, 10, 60, false},    {1380, 1380, 60, true},
        {60, 1380, 60, false}, {5, 5, 5, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(CUtil_InCircularRange(c.x, c.start, c.end), c.inside)
            << c.x << " in [" << c.start << ", " << c.end << ")";
}

TEST(CUtilArithmetic, DivisionNeverTraps)
{
    uint32_t q = 1, r = 1;
    EXPECT_TRUE(CUtil_DivMod(17, 5, &q, &r));
    EXPECT_EQ(q, 3u);
    EXPECT_EQ(r, 2u);
    // A zero divisor returns false but still sets both outputs: quotient 0 and the dividend as
    // remainder.
    EXPECT_FALSE(CUtil_DivMod(17, 0, &q, &r));
    EXPECT_EQ(q, 0u);
    EXPECT_EQ(r, 17u);

    int32_t sq = 0, sr = 0;
    // Division rounds towards zero and the remainder takes the dividend's sign: -17 = -3 * 5 - 2.
    EXPECT_TRUE(CUtil_DivModSigned(-17, 5, &sq, &sr));
    EXPECT_EQ(sq, -3);
    EXPECT_EQ(sr, -2);
    // The true quotient is 2147483648, one more than int32_t can hold, and the plain division
    // would be undefined behaviour.
    EXPECT_FALSE(CUtil_DivModSigned(INT32_MIN, -1, &sq, &sr));
    EXPECT_FALSE(CUtil_DivModSigned(1, 0, &sq, &sr));

    EXPECT_EQ(CUtil_Abs(-5), 5u);
    // The unsigned result is what makes this value possible, as int32_t has no positive
    // counterpart for its minimum.
    EXPECT_EQ(CUtil_Abs(INT32_MIN), 2147483648u);
}

TEST(CUtilArithmetic, PowersAndScaledRounding)
{
    EXPECT_EQ(CUtil_Pow10(0), 1.0f);
    EXPECT_EQ(CUtil_Pow10(3), 1000.0f);
    // 1.2345 times 1000 is about 1234.5, which rounds up to 1235.
    EXPECT_EQ(CUtil_ScaleRound(1.2345f, 3), 1235u);
    EXPECT_EQ(CUtil_ScaleRound(0.4f, 0), 0u);
    // Results that do not fit are held at the ends of uint32_t: negative numbers and NaN give 0,
    // values too large give UINT32_MAX.
    EXPECT_EQ(CUtil_ScaleRound(-2.0f, 2), 0u);
    EXPECT_EQ(CUtil_ScaleRound(NAN, 2), 0u);
    EXPECT_EQ(CUtil_ScaleRound(1e30f, 3), UINT32_MAX);
    EXPECT_EQ(CUtil_ScaleRound(2.5f, 8), 3u); // n & 7 = 0
    // Regression: n & 7 of 4-7 used to index past a four-entry powers table.
    EXPECT_EQ(CUtil_ScaleRound(1.0f, 5), 100000u);
    // 7 is the largest exponent that n & 7 lets through.
    EXPECT_EQ(CUtil_ScaleRound(1.0f, 7), 10000000u);
}

TEST(CUtilArithmetic, QuadraticRoots)
{
    float plus = 0, minus = 0;
    // The fourth argument is the value the polynomial has to reach, so 5 and 3 leave the constant
    // 5 - 3 = 2. The discriminant is 9 - 8 = 1 and the roots are (3 + 1) / 2 and (3 - 1) / 2.
    CUtil_QuadraticRoots(1, -3, 5, 3, &plus, &minus); // x^2 - 3x + 2
    EXPECT_FLOAT_EQ(plus, 2.0f);
    EXPECT_FLOAT_EQ(minus, 1.0f);
    EXPECT_FLOAT_EQ(CUtil_QuadraticRootPlus(2, 0, -8, 0), 2.0f);
    EXPECT_FLOAT_EQ(CUtil_QuadraticRootMinus(2, 0, -8, 0), -2.0f);
    // The discriminant is -4, so there is no real root. NaN never compares equal to anything,
    // hence isnan.
    EXPECT_TRUE(std::isnan(CUtil_QuadraticRootPlus(1, 0, 1, 0)));
}

TEST(CUtilBytes, HexCharactersAndHexFields)
{
    // The second argument decides whether lower-case letters count as hex digits.
    EXPECT_TRUE(CUtil_IsHexChar('F', false));
    EXPECT_FALSE(CUtil_IsHexChar('f', false));
    EXPECT_TRUE(CUtil_IsHexChar('f', true));
    EXPECT_FALSE(CUtil_IsHexChar('g', true));

    uint32_t v = 7;
    // Offset 2 skips "xx", then exactly four characters are read, upper and lower case mixed.
    EXPECT_TRUE(CUtil_ParseHexN("xx1aFf", 2, 4, &v));
    EXPECT_EQ(v, 0x1AFFu);
    v = 7;
    // Four digits are asked for and only two are there. The call refuses as a whole instead of
    // storing 0x12.
    EXPECT_FALSE(CUtil_ParseHexN("12", 0, 4, &v)); // stops at the NUL
    EXPECT_EQ(v, 7u);
    EXPECT_FALSE(CUtil_ParseHexN("1G", 0, 2, &v));
}

TEST(CUtilDecimal, ParseDecimal_TakesOnlyWholeTextWithinTheRange)
{
    struct Case { const char *text; bool allowSign; int64_t min; int64_t max; bool ok; int64_t value; };
    // The limits are the caller's, so one parser serves signed and unsigned types. The length is
    // limited as well: eleven digits are refused even though 00000000001 is only 1. Blanks and a
    // plus sign are never accepted.
    const Case cases[] = {
        {"0", false, 0, UINT32_MAX, true, 0},
        {"4294967295", false, 0, UINT32_MAX, true, 4294967295},
        {"4294967296", false, 0, UINT32_MAX, false, 0},
        {"-2147483648", true, INT32_MIN, INT32_MAX, true, INT32_MIN},
        {"2147483648", true, INT32_MIN, INT32_MAX, false, 0},
        {"-1", false, 0, UINT32_MAX, false, 0},      // sign refused where not allowed
        {"00000000001", true, INT32_MIN, INT32_MAX, false, 0},  // eleven digits
        {"-", true, INT32_MIN, INT32_MAX, false, 0},
        {"", true, INT32_MIN, INT32_MAX, false, 0},
        {"+5", true, INT32_MIN, INT32_MAX, false, 0},
        {" 5", true, INT32_MIN, INT32_MAX, false, 0},
        {"5 ", true, INT32_MIN, INT32_MAX, false, 0},
    };
    for (const Case &c : cases) {
        // 77 is not an expected value in the table, so it must survive each refused text.
        int64_t value = 77;
        EXPECT_EQ(CUtil_ParseDecimal(c.text, c.allowSign, c.min, c.max, &value), c.ok) << c.text;
        EXPECT_EQ(value, c.ok ? c.value : 77) << c.text;
    }
    int64_t value = 77;
    EXPECT_FALSE(CUtil_ParseDecimal(nullptr, true, INT32_MIN, INT32_MAX, &value));
    EXPECT_EQ(value, 77);
}

TEST(CUtilBytes, ChecksumsAndParity)
{
    const uint8_t data[] = {0x01, 0x02, 0xFF};
    // The sum is 0x01 + 0x02 + 0xFF = 0x102, and the complement is taken over all 32 bits, not
    // over one byte.
    EXPECT_EQ(CUtil_ByteSumComplement8(data, 3), ~0x102u);
    EXPECT_EQ(CUtil_ByteSumComplement16(data, 2), ~0x3u);
    EXPECT_EQ(CUtil_ByteSumComplement8(data, 0), 0xFFFFFFFFu);
    EXPECT_EQ(CUtil_Parity8(0x00), 0);
    EXPECT_EQ(CUtil_Parity8(0x01), 1);
    EXPECT_EQ(CUtil_Parity8(0xFF), 0);
    // Three bits are set, and an odd number of set bits gives 1.
    EXPECT_EQ(CUtil_Parity8(0x80 | 0x08 | 0x01), 1);
}

TEST(CUtilBytes, BigEndianArithmeticCarriesAcrossBytes)
{
    // The first byte is the most significant: 0x0080FF doubled is 0x0101FE, with a carry out of
    // both lower bytes.
    uint8_t n[3] = {0x00, 0x80, 0xFF};
    CUtil_ShiftLeft1(n, 3);
    EXPECT_EQ(0, std::memcmp(n, "\x01\x01\xFE", 3));
    CUtil_ShiftRight1(n, 3);
    EXPECT_EQ(0, std::memcmp(n, "\x00\x80\xFF", 3));

    uint8_t acc[3] = {0x00, 0xFF, 0xFF};
    const uint8_t one[3] = {0x00, 0x00, 0x01};
    // The second array is both operand and result. 0x00FFFF + 1 carries through two bytes to
    // 0x010000, and the subtraction below borrows all the way back.
    CUtil_AddBytes(one, acc, 3);
    EXPECT_EQ(0, std::memcmp(acc, "\x01\x00\x00", 3));
    CUtil_SubBytes(one, acc, 3);
    EXPECT_EQ(0, std::memcmp(acc, "\x00\xFF\xFF", 3));

    const uint8_t a[2] = {0x01, 0x00}, b[2] = {0x00, 0xFF};
    // The codes differ from those of CompareDate: 2 when the first is larger, 1 for equal, 0 when
    // it is smaller. A result of 0 does not mean equal here.
    EXPECT_EQ(CUtil_CompareBytes(a, b, 2), 2);
    EXPECT_EQ(CUtil_CompareBytes(b, a, 2), 0);
    EXPECT_EQ(CUtil_CompareBytes(a, a, 2), 1);

    char text[] = "abcdef";
    // Copying starts at the last byte. From the front, 'a' and 'b' would overwrite 'c' and 'd'
    // before those were read, giving "ababab".
    CUtil_CopyBackward(text, text + 2, 4); // overlapping move upwards
    EXPECT_STREQ(text, "ababcd");
}
