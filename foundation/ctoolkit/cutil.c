/* cutil: integer, BCD, byte-array and calendar helpers (see cutil.h). */
#include "foundation/ctoolkit/cutil.h"

#include <math.h>
#include <stddef.h>
#include <string.h>

/* Devices and stored records use the Julian-style leap rule; the day tables
 * below are those of a non-leap year. */
static const uint8_t kMonthLength[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
/* Days of the year that come before each month, indexed by month - 1. Users add one day themselves
   for dates after February of a leap year, or take one off for January and February when leap days
   are already counted in full. */
static const uint16_t kDaysBeforeMonth[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
/* Each entry equals the kDaysBeforeMonth entry modulo 7, which is the number of weekdays a month's
   start is shifted from 1 January in a non-leap year. March gives 59 % 7 = 3. */
static const uint8_t kWeekdayKey[12] = {0, 3, 3, 6, 1, 4, 6, 2, 5, 0, 3, 5};
/* Exact in single precision up to 10^7; the scaled-rounding helper indexes
 * it with n & 7, so all eight entries must exist. */
static const float kPow10[8] = {1.0f, 10.0f, 100.0f, 1000.0f, 10000.0f, 100000.0f, 1000000.0f, 10000000.0f};

enum { kFirstYear = 1970, kLastYear = 9999, kSecondsPerDay = 86400, kDaysPer4Years = 1461 };

/* ---- Arithmetic ---- */

bool CUtil_DivMod(uint32_t a, uint32_t b, uint32_t *quotient, uint32_t *remainder)
{
    if (b == 0) {
        *quotient = 0;
        *remainder = a;
        return false;
    }
    *quotient = a / b;
    *remainder = a % b;
    return true;
}

bool CUtil_DivModSigned(int32_t a, int32_t b, int32_t *quotient, int32_t *remainder)
{
    if (b == 0) {
        *quotient = 0;
        *remainder = a;
        return false;
    }
    /* The true quotient 2147483648 does not fit in int32_t, so the division would be undefined
       behaviour and can trap on some processors. This case has to be caught before the operators
       below run. */
    if (a == INT32_MIN && b == -1) {
        *quotient = INT32_MIN;
        *remainder = 0;
        return false;
    }
    *quotient = a / b;
    *remainder = a % b;
    return true;
}

uint32_t CUtil_Abs(int32_t v)
{
    /* Negating in unsigned arithmetic wraps modulo 2^32 instead of overflowing: -5 converts to
       4294967291, and 0 - 4294967291 gives 5. */
    return v < 0 ? 0u - (uint32_t)v : (uint32_t)v;
}

float CUtil_Pow10(uint32_t n)
{
    if (n < 8)
        return kPow10[n];
    float r = kPow10[7];
    /* The infinity test bounds the work for a huge n: 10^39 is already beyond single precision, so
       at most 32 multiplications run. Each step rounds, so results above the table are
       approximate. */
    for (uint32_t i = 7; i < n && r < INFINITY; ++i)
        r *= 10.0f;
    return r;
}

uint32_t CUtil_ScaleRound(float x, uint32_t n)
{
    /* Adding one half before the truncating cast rounds to nearest: x = 1.25 with n = 1 gives 12.5
       + 0.5 = 13. The mask keeps the index inside the table, so n = 8 scales by 1, not by 10^8. */
    float r = x * kPow10[n & 7] + 0.5f;
    if (!(r >= 0.0f)) /* negative or NaN */
        return 0;
    /* Converting a float outside the range of uint32_t is undefined, so both ends are handled
       before the cast. The limit is written as 2^32 because UINT32_MAX has no exact
       single-precision value. */
    if (r >= 4294967296.0f)
        return UINT32_MAX;
    return (uint32_t)r;
}

void CUtil_QuadraticRoots(float a, float b, float c, float d, float *rootPlus, float *rootMinus)
{
    /* a must not be 0, since both roots divide by 2a. For a = 1, b = -3, c = 2, d = 0 the square
       root is 1 and the roots are 2 and 1. With a negative a, the plus root is the smaller one. */
    float s = sqrtf(b * b - 4.0f * a * (c - d));
    *rootPlus = (-b + s) / (2.0f * a);
    *rootMinus = (-b - s) / (2.0f * a);
}

float CUtil_QuadraticRootPlus(float a, float b, float c, float d)
{
    float p, m;
    CUtil_QuadraticRoots(a, b, c, d, &p, &m);
    return p;
}

float CUtil_QuadraticRootMinus(float a, float b, float c, float d)
{
    float p, m;
    CUtil_QuadraticRoots(a, b, c, d, &p, &m);
    return m;
}

bool CUtil_InCircularRange(uint16_t x, uint16_t start, uint16_t end)
{
    /* Equal bounds take this branch and give an empty range, not the full circle. With start 65530
       and end 10 the wrapped test below accepts 65535 and 3 but rejects 10. */
    if (start <= end)
        return start <= x && x < end;
    return x >= start || x < end;
}

/* ---- Tables and lists ---- */

const char *CUtil_FindNameByCode(const TQK_CodeName *table, int32_t code)
{
    if (table == NULL)
        return "";
    /* The row with the NULL name is the only stop condition, so a table without it would be read
       past its end. The code in that last row is never compared. */
    for (; table->name != NULL; ++table)
        if (table->code == code)
            return table->name;
    return "";
}

int32_t CUtil_FindCodeByName(const TQK_CodeName *table, const char *text)
{
    if (table == NULL || text == NULL)
        return -1;
    for (; table->name != NULL; ++table)
        if (strcmp(table->name, text) == 0)
            return table->code;
    /* A table that itself uses the code -1 makes a hit indistinguishable from a miss. */
    return -1;
}

const char *CUtil_ListItem(uint32_t i, const char *const *list, uint32_t n)
{
    if (list == NULL || i >= n || list[i] == NULL)
        return "";
    return list[i];
}

/* ---- Hex characters ---- */

bool CUtil_IsHexChar(char c, bool allowLower)
{
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))
        return true;
    return allowLower && c >= 'a' && c <= 'f';
}

bool CUtil_ParseHexN(const char *text, uint32_t offset, uint32_t n, uint32_t *out)
{
    uint32_t v = 0;
    if (text == NULL)
        return false;
    /* The offset is applied without looking at the skipped characters, so the caller must make
       sure it does not lie beyond the text's terminator. */
    text += offset;
    for (uint32_t i = 0; i < n; ++i) {
        char c = text[i];
        if (!CUtil_IsHexChar(c, true))
            return false;
        /* The character is already known to be a hex digit, so anything above '9' is a letter, and
           setting bit 0x20 folds it to lower case. "7F" builds 7, then 7 * 16 + 15 = 127. */
        uint32_t digit = (c <= '9') ? (uint32_t)(c - '0') : (uint32_t)((c | 0x20) - 'a' + 10);
        /* Only 32 bits are kept: with n above 8 the leading digits are shifted out and the last
           eight remain. With n = 0 the result is 0 and the call succeeds. */
        v = (v << 4) | digit;
    }
    *out = v;
    return true;
}

/* ---- Decimal text ---- */

bool CUtil_ParseDecimal(const char *text, bool allowSign, int64_t minimum, int64_t maximum, int64_t *out)
{
    if (text == NULL)
        return false;
    bool negative = false;
    if (allowSign && *text == '-') {
        negative = true;
        ++text;
    }
    int64_t value = 0;
    uint32_t digits = 0;
    for (; *text != '\0'; ++text) {
        /* The ten-digit limit keeps value at or below 9999999999, so the 64-bit accumulation
           cannot overflow. Leading zeros count toward the limit too. */
        if (*text < '0' || *text > '9' || ++digits > 10)
            return false;
        value = value * 10 + (*text - '0');
    }
    /* Catches both an empty text and a lone '-', which reach this point without having failed in
       the loop. */
    if (digits == 0)
        return false;
    if (negative)
        value = -value;
    if (value < minimum || value > maximum)
        return false;
    *out = value;
    return true;
}

/* ---- BCD ---- */

uint32_t CUtil_BinToBcd(uint32_t value)
{
    uint32_t v = value & 0xFFFFu;
    uint32_t r = 0;
    /* Peels off decimal digits from the lowest up and gives each its own nibble: 1234 yields 4,
       0x34, 0x234, then 0x1234. The 16-bit mask limits this to five digits, so the shift never
       exceeds 16. */
    for (unsigned shift = 0; v != 0; shift += 4) {
        r |= (v % 10) << shift;
        v /= 10;
    }
    return r;
}

uint32_t CUtil_BcdToBin(uint32_t bcd)
{
    return ((bcd >> 12) & 0xF) * 1000 + ((bcd >> 8) & 0xF) * 100 + ((bcd >> 4) & 0xF) * 10 + (bcd & 0xF);
}

bool CUtil_IsBcdByte(uint8_t b)
{
    return (b & 0xF) <= 9 && (b >> 4) <= 9;
}

/* Two BCD digits of the last two decimal digits of v. */
static uint8_t ByteBcd(uint32_t v)
{
    /* Higher decimal digits are dropped without notice: 123 becomes 0x23. */
    return (uint8_t)((((v / 10) % 10) << 4) | (v % 10));
}

uint8_t CUtil_ByteToBcd(const uint8_t *bytes)
{
    return ByteBcd(bytes[0]);
}

uint8_t CUtil_NextByteToBcd(const uint8_t *bytes)
{
    /* Given the address of a record's hour field, this packs the minute, and the function after it
       packs the second. That relies on the three byte fields staying adjacent and in that order in
       TQK_DateTime. */
    return ByteBcd(bytes[1]);
}

uint8_t CUtil_ThirdByteToBcd(const uint8_t *bytes)
{
    return ByteBcd(bytes[2]);
}

/* ---- Checksums and byte arrays ---- */

uint32_t CUtil_ByteSumComplement8(const uint8_t *data, uint8_t n)
{
    uint32_t sum = 0;
    for (uint32_t i = 0; i < n; ++i)
        sum += data[i];
    return ~sum;
}

uint32_t CUtil_ByteSumComplement16(const uint8_t *data, uint16_t n)
{
    /* Even 65535 bytes of 255 add up to only 16711425, so the 32-bit sum cannot wrap. The
       complement is taken over all 32 bits, and a caller needing a narrower checksum has to cut it
       down. */
    uint32_t sum = 0;
    for (uint32_t i = 0; i < n; ++i)
        sum += data[i];
    return ~sum;
}

uint8_t CUtil_Parity8(uint8_t b)
{
    /* Each step folds the upper half of the remaining bits onto the lower half, so bit 0 ends up
       as the XOR of all eight. The other bits hold leftovers, hence the final mask. 0x07 has three
       set bits and gives 1. */
    b ^= (uint8_t)(b >> 4);
    b ^= (uint8_t)(b >> 2);
    b ^= (uint8_t)(b >> 1);
    return b & 1u;
}

void CUtil_ShiftLeft1(uint8_t *bytes, uint8_t n)
{
    uint8_t carry = 0;
    /* Works from the last, least significant byte so that each top bit can move into the byte
       before it: {0x01, 0x80} becomes {0x03, 0x00}. The top bit of the first byte is lost. Testing
       before decrementing lets the unsigned index end at 0 and makes n = 0 do nothing. */
    for (uint32_t i = n; i-- > 0;) {
        uint8_t out = (uint8_t)(bytes[i] >> 7);
        bytes[i] = (uint8_t)((bytes[i] << 1) | carry);
        carry = out;
    }
}

void CUtil_ShiftRight1(uint8_t *bytes, uint8_t n)
{
    uint8_t carry = 0;
    /* The mirror of the left shift: it starts at the most significant byte, and each low bit
       enters the next byte at the top. {0x01, 0x80} becomes {0x00, 0xC0}. */
    for (uint32_t i = 0; i < n; ++i) {
        uint8_t out = (uint8_t)(bytes[i] & 1u);
        bytes[i] = (uint8_t)((bytes[i] >> 1) | (carry << 7));
        carry = out;
    }
}

void CUtil_AddBytes(const uint8_t *source, uint8_t *destination, uint32_t n)
{
    uint32_t carry = 0;
    for (uint32_t i = n; i-- > 0;) {
        /* The sum is at most 255 + 255 + 1 = 511, so the carry passed to the next byte is 0 or 1. */
        uint32_t s = (uint32_t)destination[i] + source[i] + carry;
        destination[i] = (uint8_t)s;
        carry = s >> 8;
    }
}

void CUtil_SubBytes(const uint8_t *source, uint8_t *destination, uint32_t n)
{
    uint32_t borrow = 0;
    for (uint32_t i = n; i-- > 0;) {
        /* Kept wider than a byte because 255 plus a borrow is 256. In that case the byte stays
           unchanged and the borrow is passed on, which is correct. The borrow must be worked out
           before destination[i] is overwritten. */
        uint32_t sub = (uint32_t)source[i] + borrow;
        borrow = destination[i] < sub ? 1u : 0u;
        destination[i] = (uint8_t)(destination[i] - sub);
    }
}

uint8_t CUtil_CompareBytes(const uint8_t *a, const uint8_t *b, uint32_t n)
{
    /* The first differing byte decides, because the most significant byte comes first. These
       result codes differ from those of CUtil_CompareDate, where 0 means equal. */
    for (uint32_t i = 0; i < n; ++i) {
        if (a[i] < b[i])
            return 0;
        if (a[i] > b[i])
            return 2;
    }
    return 1;
}

void CUtil_CopyBackward(const void *source, void *destination, uint32_t n)
{
    const uint8_t *s = (const uint8_t *)source;
    uint8_t *d = (uint8_t *)destination;
    /* Going from the end lets a block move to a higher, overlapping address, as each source byte
       is read before it is overwritten. For an overlapping move to a lower address this order
       would destroy bytes not yet copied. */
    while (n-- > 0)
        d[n] = s[n];
}

/* ---- Date and time validity ---- */

bool CUtil_IsLeapYear(uint16_t year)
{
    /* The 1461-day blocks in CUtil_EpochToDateTime and the year / 4 term in CUtil_DateTimeToEpoch
       build on this exact rule, so the three must change together. */
    return (year % 4) == 0;
}

uint8_t CUtil_MonthLength(uint16_t year, uint8_t month)
{
    if (month < 1 || month > 12)
        return 0;
    return (uint8_t)(kMonthLength[month - 1] + ((month == 2 && CUtil_IsLeapYear(year)) ? 1 : 0));
}

bool CUtil_IsValidDate(const TQK_DateTime *date)
{
    if (date->year < kFirstYear || date->year > kLastYear)
        return false;
    if (date->month < 1 || date->month > 12)
        return false;
    return date->day >= 1 && date->day <= CUtil_MonthLength(date->year, date->month);
}

bool CUtil_IsValidTime(const TQK_DateTime *time)
{
    return time->hour <= 23 && time->minute <= 59 && time->second <= 59;
}

bool CUtil_IsValidDateTime(const TQK_DateTime *dateTime)
{
    return CUtil_IsValidDate(dateTime) && CUtil_IsValidTime(dateTime);
}

bool CUtil_ClampDate(TQK_DateTime *date)
{
    TQK_DateTime before = *date;
    if (date->year < kFirstYear)
        date->year = kFirstYear;
    else if (date->year > kLastYear)
        date->year = kLastYear;
    if (date->month == 0)
        date->month = 1;
    else if (date->month > 12)
        date->month = 12;
    /* The length depends on the year and month, so both must be clamped first: 2023-02-31 becomes
       2023-02-28, while 2024-02-31 becomes 2024-02-29. */
    uint8_t length = CUtil_MonthLength(date->year, date->month);
    if (date->day == 0)
        date->day = 1;
    else if (date->day > length)
        date->day = length;
    return before.year != date->year || before.month != date->month || before.day != date->day;
}

uint8_t CUtil_CompareDate(const TQK_DateTime *a, const TQK_DateTime *b)
{
    /* Packing year, month and day from high to low bits makes one integer comparison order the
       dates: 2024-03-05 becomes 0x07E80305. No validity check is made, so out-of-range fields are
       compared as they stand. */
    uint32_t ka = ((uint32_t)a->year << 16) | ((uint32_t)a->month << 8) | a->day;
    uint32_t kb = ((uint32_t)b->year << 16) | ((uint32_t)b->month << 8) | b->day;
    if (ka == kb)
        return 0;
    return ka > kb ? 1 : 2;
}

uint8_t CUtil_CompareDateTime(const TQK_DateTime *a, const TQK_DateTime *b)
{
    /* An invalid date-time has epoch 0 and therefore compares equal to 1970-01-01 00:00:00. */
    uint64_t ea = CUtil_DateTimeToEpoch(a);
    uint64_t eb = CUtil_DateTimeToEpoch(b);
    if (ea == eb)
        return 0;
    return ea > eb ? 1 : 2;
}

bool CUtil_ClampDateRange(TQK_DateTime *date, const TQK_DateTime *min, const TQK_DateTime *max)
{
    bool changed = CUtil_ClampDate(date);
    /* The bounds are copied as they are, without being clamped, so the caller must pass valid
       dates with min not later than max. Time fields are left alone. */
    if (CUtil_CompareDate(date, min) == 2) {
        CUtil_CopyDate(min, date);
        changed = true;
    } else if (CUtil_CompareDate(date, max) == 1) {
        CUtil_CopyDate(max, date);
        changed = true;
    }
    return changed;
}

void CUtil_DefaultDate(TQK_DateTime *date)
{
    date->year = kFirstYear;
    date->month = 1;
    date->day = 1;
}

void CUtil_ClearTime(TQK_DateTime *time)
{
    time->hour = 0;
    time->minute = 0;
    time->second = 0;
}

void CUtil_DefaultDateTime(TQK_DateTime *dateTime)
{
    CUtil_DefaultDate(dateTime);
    CUtil_ClearTime(dateTime);
}

void CUtil_CopyDate(const TQK_DateTime *source, TQK_DateTime *destination)
{
    destination->year = source->year;
    destination->month = source->month;
    destination->day = source->day;
}

void CUtil_CopyTime(const TQK_DateTime *source, TQK_DateTime *destination)
{
    destination->hour = source->hour;
    destination->minute = source->minute;
    destination->second = source->second;
}

void CUtil_CopyDateTime(const TQK_DateTime *source, TQK_DateTime *destination)
{
    *destination = *source;
}

/* ---- Calendar arithmetic ---- */

uint8_t CUtil_DayOfWeek(const TQK_DateTime *date)
{
    if (!CUtil_IsValidDate(date))
        return 7;
    uint32_t y8 = date->year & 0xFFu;
    /* Adds one weekday per year and one per leap day, then the month and day shifts; the 6 aligns
       the result with Saturday as 0. For 1970-01-01, y8 is 178, and 178 + 44 + 1 + 0 + 6 = 229,
       which leaves 5, Thursday. */
    uint32_t r = (y8 + y8 / 4 + date->day + kWeekdayKey[date->month - 1] + 6) % 7;
    /* y8 / 4 already counts the current year's leap day, which has not yet happened in January and
       February, so one weekday is taken back, wrapping from 0 to 6. */
    if (CUtil_IsLeapYear(date->year) && date->month <= 2)
        r = (r == 0) ? 6 : r - 1;
    return (uint8_t)r;
}

uint16_t CUtil_DayOfYear(const TQK_DateTime *date)
{
    if (!CUtil_IsValidDate(date))
        return 0;
    uint32_t d = kDaysBeforeMonth[date->month - 1] + date->day;
    if (CUtil_IsLeapYear(date->year) && date->month > 2)
        d += 1;
    return (uint16_t)d;
}

uint64_t CUtil_DateTimeToEpoch(const TQK_DateTime *dateTime)
{
    if (!CUtil_IsValidDateTime(dateTime))
        return 0;
    uint64_t year = dateTime->year;
    /* 492 is 1970 / 4, so the second term counts leap days since 1970, including the current
       year's. For 2000-03-01 this is 30 * 365 + 8 + 59 + 1 - 1 = 11017 days. */
    uint64_t days = (year - kFirstYear) * 365u + (year / 4 - 492) + kDaysBeforeMonth[dateTime->month - 1] +
                    dateTime->day - 1;
    if (CUtil_IsLeapYear(dateTime->year) && dateTime->month <= 2)
        days -= 1;
    return days * kSecondsPerDay + (uint64_t)dateTime->hour * 3600u + (uint64_t)dateTime->minute * 60u +
           dateTime->second;
}

bool CUtil_EpochToDateTime(int64_t seconds, TQK_DateTime *out)
{
    static const TQK_DateTime kLast = {kLastYear, 12, 31, 23, 59, 59};
    bool inRange = true;
    /* Negative input carries on as 0, so the normal path fills in the first moment of 1970, and
       only the return value reports the correction. */
    if (seconds < 0) {
        seconds = 0;
        inRange = false;
    } else if ((uint64_t)seconds > CUtil_DateTimeToEpoch(&kLast)) {
        *out = kLast;
        return false;
    }

    uint64_t s = (uint64_t)seconds;
    uint32_t inDay = (uint32_t)(s % kSecondsPerDay);
    out->hour = (uint8_t)(inDay / 3600);
    out->minute = (uint8_t)((inDay % 3600) / 60);
    out->second = (uint8_t)(inDay % 60);

    /* Every leap year is divisible by 4, so the calendar repeats in blocks of
     * 1461 days starting at 1970; only the years inside one block need the
     * year-by-year walk. */
    uint64_t days = s / kSecondsPerDay;
    /* For day 11017 there are 7 whole blocks, giving 1998, and 790 days remain, so n is 791.
       Taking off 365 for 1998 and for 1999 leaves day 61 of 2000; less 31 and 29, that is 1 March. */
    uint32_t year = kFirstYear + (uint32_t)(days / kDaysPer4Years) * 4;
    uint32_t n = (uint32_t)(days % kDaysPer4Years) + 1; /* 1-based day in the block */
    for (;;) {
        uint32_t yearLength = CUtil_IsLeapYear((uint16_t)year) ? 366 : 365;
        if (n <= yearLength)
            break;
        n -= yearLength;
        ++year;
    }
    uint8_t month = 1;
    for (;;) {
        uint32_t length = CUtil_MonthLength((uint16_t)year, month);
        if (n <= length || month == 12)
            break;
        n -= length;
        ++month;
    }
    out->year = (uint16_t)year;
    out->month = month;
    out->day = (uint8_t)n;
    return inRange;
}

int64_t CUtil_SecondsBetween(const TQK_DateTime *a, const TQK_DateTime *b)
{
    /* Both epochs are made signed before subtracting so that a b earlier than a gives a negative
       result. An invalid argument counts as epoch 0. */
    return (int64_t)CUtil_DateTimeToEpoch(b) - (int64_t)CUtil_DateTimeToEpoch(a);
}

int64_t CUtil_DaysBetween(const TQK_DateTime *a, const TQK_DateTime *b)
{
    /* Counts full 24-hour spans, not calendar days: from 23:00 to 01:00 the next day gives 0. */
    return CUtil_SecondsBetween(a, b) / 86400;
}

int64_t CUtil_HoursBetween(const TQK_DateTime *a, const TQK_DateTime *b)
{
    return CUtil_SecondsBetween(a, b) / 3600;
}

int64_t CUtil_MinutesBetween(const TQK_DateTime *a, const TQK_DateTime *b)
{
    return CUtil_SecondsBetween(a, b) / 60;
}

/* ---- BCD packing of dates and times ---- */

uint8_t CUtil_YearToBcd(const TQK_DateTime *date)
{
    return ByteBcd(date->year % 100u);
}

uint8_t CUtil_MonthToBcd(const TQK_DateTime *date)
{
    return ByteBcd(date->month);
}

uint8_t CUtil_DayToBcd(const TQK_DateTime *date)
{
    return ByteBcd(date->day);
}

uint32_t CUtil_DateToBcd(const TQK_DateTime *date)
{
    /* 2024-03-05 packs to 0x240305. The century is dropped, and CUtil_BcdToDate puts back 2000, so
       only the years 2000 to 2099 survive the round trip. */
    return ((uint32_t)CUtil_YearToBcd(date) << 16) | ((uint32_t)CUtil_MonthToBcd(date) << 8) |
           CUtil_DayToBcd(date);
}

uint32_t CUtil_TimeToBcd(const TQK_DateTime *time)
{
    return ((uint32_t)ByteBcd(time->hour) << 16) | ((uint32_t)ByteBcd(time->minute) << 8) |
           ByteBcd(time->second);
}

void CUtil_BcdToYear(uint8_t bcd, TQK_DateTime *out)
{
    out->year = (uint16_t)(2000u + CUtil_BcdToBin(bcd));
}

void CUtil_BcdToMonth(uint8_t bcd, TQK_DateTime *out)
{
    /* The nibbles are not checked here or in the sibling setters: 0x1F stores 25. Callers can test
       the byte with CUtil_IsBcdByte beforehand or the finished record with CUtil_IsValidDateTime. */
    out->month = (uint8_t)CUtil_BcdToBin(bcd);
}

void CUtil_BcdToDay(uint8_t bcd, TQK_DateTime *out)
{
    out->day = (uint8_t)CUtil_BcdToBin(bcd);
}

void CUtil_BcdToHour(uint8_t bcd, TQK_DateTime *out)
{
    out->hour = (uint8_t)CUtil_BcdToBin(bcd);
}

void CUtil_BcdToMinute(uint8_t bcd, TQK_DateTime *out)
{
    out->minute = (uint8_t)CUtil_BcdToBin(bcd);
}

void CUtil_BcdToSecond(uint8_t bcd, TQK_DateTime *out)
{
    out->second = (uint8_t)CUtil_BcdToBin(bcd);
}

uint16_t CUtil_HourMinToBcd(const TQK_DateTime *time)
{
    return (uint16_t)(((uint32_t)ByteBcd(time->hour) << 8) | ByteBcd(time->minute));
}

void CUtil_BcdToHourMin(uint16_t bcd, TQK_DateTime *out)
{
    CUtil_BcdToHour((uint8_t)(bcd >> 8), out);
    CUtil_BcdToMinute((uint8_t)bcd, out);
    out->second = 0;
}

void CUtil_BcdToDate(uint32_t bcd, TQK_DateTime *out)
{
    /* Only the date fields are written, so the time in out keeps its earlier contents;
       CUtil_BcdToTime likewise leaves the date alone. */
    CUtil_BcdToYear((uint8_t)(bcd >> 16), out);
    CUtil_BcdToMonth((uint8_t)(bcd >> 8), out);
    CUtil_BcdToDay((uint8_t)bcd, out);
}

void CUtil_BcdToTime(uint32_t bcd, TQK_DateTime *out)
{
    CUtil_BcdToHour((uint8_t)(bcd >> 16), out);
    CUtil_BcdToMinute((uint8_t)(bcd >> 8), out);
    CUtil_BcdToSecond((uint8_t)bcd, out);
}

uint32_t CUtil_DateTimeToBcd(const TQK_DateTime *dateTime)
{
    /* Year and second have no place in the 32 bits: 31 December 23:59 packs to 0x12312359 whatever
       the year. */
    return ((uint32_t)ByteBcd(dateTime->month) << 24) | ((uint32_t)ByteBcd(dateTime->day) << 16) |
           ((uint32_t)ByteBcd(dateTime->hour) << 8) | ByteBcd(dateTime->minute);
}

void CUtil_BcdToDateTime(uint32_t bcd, TQK_DateTime *out)
{
    /* 1970 is a placeholder for the year that was not packed. As it is not a leap year, an
       unpacked 29 February counts as invalid until the caller sets a leap year. */
    out->year = kFirstYear;
    CUtil_BcdToMonth((uint8_t)(bcd >> 24), out);
    CUtil_BcdToDay((uint8_t)(bcd >> 16), out);
    CUtil_BcdToHour((uint8_t)(bcd >> 8), out);
    CUtil_BcdToMinute((uint8_t)bcd, out);
    out->second = 0;
}

void CUtil_DateToBcdBytes(const TQK_DateTime *date, uint8_t *bytes3)
{
    /* Day first, the reverse of the byte order in CUtil_DateToBcd: 5 March 2024 is stored as 0x05,
       0x03, 0x24. */
    bytes3[0] = CUtil_DayToBcd(date);
    bytes3[1] = CUtil_MonthToBcd(date);
    bytes3[2] = CUtil_YearToBcd(date);
}

void CUtil_BcdBytesToDate(const uint8_t *bytes3, TQK_DateTime *out)
{
    CUtil_BcdToDay(bytes3[0], out);
    CUtil_BcdToMonth(bytes3[1], out);
    CUtil_BcdToYear(bytes3[2], out);
}
