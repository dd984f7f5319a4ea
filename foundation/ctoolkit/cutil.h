/* cutil: integer, BCD, byte-array and calendar helpers of the C toolkit.
 *
 * Plain functions over plain records: division and absolute value, lookups
 * in {code, name} tables, packed BCD, checksums, date and time validity,
 * conversion between a calendar date-time and seconds since 1970, and the
 * BCD packing of the device clock. The text buffer, the HTTP engine, the
 * SMTP client and the device commands call it. It never allocates, keeps no
 * state and is safe from any thread.
 *
 * Calendar rule: a year is a leap year when it is divisible by 4 (the
 * devices know no century rule). Valid dates have years 1970 to 9999; the
 * date arithmetic agrees with the Gregorian calendar from 1970-01-01 through
 * 2100-02-28.
 *
 * Argument order: inputs first, outputs last (`CUtil_BcdToDate(bcd, out)`,
 * `CUtil_CopyDate(source, destination)`). Every pointer argument must be
 * valid unless a function says otherwise. */
#ifndef QV_FOUNDATION_CTOOLKIT_CUTIL_H
#define QV_FOUNDATION_CTOOLKIT_CUTIL_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A calendar date and time of day. A date alone uses the first four bytes
 * (year, month, day), a time alone the last three fields; functions that
 * take "a date" or "a time" read and write only those fields. */
typedef struct TQK_DateTime {
    uint16_t year;  /* 1970-9999 when valid */
    uint8_t month;  /* 1-12 */
    uint8_t day;    /* 1-31 */
    uint8_t hour;   /* 0-23 */
    uint8_t minute; /* 0-59 */
    uint8_t second; /* 0-59 */
} TQK_DateTime;

/* One row of a code/name table; a table ends with a row whose name is NULL. */
typedef struct TQK_CodeName {
    int32_t code;
    const char *name;
} TQK_CodeName;

/* Arithmetic */

/* a / b and a % b. A divisor of 0 gives quotient 0, remainder a and false. */
bool CUtil_DivMod(uint32_t a, uint32_t b, uint32_t *quotient, uint32_t *remainder);
/* Signed a / b and a % b (C truncation). A divisor of 0 gives 0, a and
 * false; INT32_MIN / -1 gives INT32_MIN, 0 and false (no overflow trap). */
bool CUtil_DivModSigned(int32_t a, int32_t b, int32_t *quotient, int32_t *remainder);
/* Magnitude of v; unsigned so that INT32_MIN gives 2147483648. */
uint32_t CUtil_Abs(int32_t v);
/* 10^n from the single-precision powers table (exact for n 0-7). */
float CUtil_Pow10(uint32_t n);
/* x * 10^(n & 7) + 0.5, truncated; negative results and NaN give 0,
 * results above UINT32_MAX give UINT32_MAX. */
uint32_t CUtil_ScaleRound(float x, uint32_t n);

/* Roots (-b + s) / 2a and (-b - s) / 2a of a x^2 + b x + (c - d) = 0 with
 * s = sqrt(b^2 - 4a(c - d)); a negative discriminant gives NaN. */
void CUtil_QuadraticRoots(float a, float b, float c, float d, float *rootPlus, float *rootMinus);
float CUtil_QuadraticRootPlus(float a, float b, float c, float d);
float CUtil_QuadraticRootMinus(float a, float b, float c, float d);

/* True when start <= x < end on a circular 16-bit scale; when end < start
 * the range wraps (x >= start or x < end). */
bool CUtil_InCircularRange(uint16_t x, uint16_t start, uint16_t end);

/* Tables and lists */

/* Name of the first row with this code; "" when absent or table is NULL. */
const char *CUtil_FindNameByCode(const TQK_CodeName *table, int32_t code);
/* Code of the first row whose name equals text (case-sensitive); -1 when
 * absent or when table or text is NULL. */
int32_t CUtil_FindCodeByName(const TQK_CodeName *table, const char *text);
/* Item i of a list of n texts; "" when i >= n or the item is NULL. */
const char *CUtil_ListItem(uint32_t i, const char *const *list, uint32_t n);

/* Hex characters */

/* 0-9 or A-F, and a-f when allowLower. */
bool CUtil_IsHexChar(char c, bool allowLower);
/* n hex characters (either case) from text + offset, most significant first,
 * into *out; false at the first non-hex character (a NUL included, so it
 * never reads past the text's end). *out is written only on success. */
bool CUtil_ParseHexN(const char *text, uint32_t offset, uint32_t n, uint32_t *out);

/* Decimal text */

/* The whole text as 1-10 decimal digits, with a leading '-' when allowSign,
 * within minimum..maximum, into *out; false for anything else (blanks and
 * '+' too, and a NULL text). *out is written only on success. */
bool CUtil_ParseDecimal(const char *text, bool allowSign, int64_t minimum, int64_t maximum, int64_t *out);

/* BCD */

/* Packed BCD of the low 16 bits of value, lowest digit in the lowest nibble
 * (65535 gives 0x65535). */
uint32_t CUtil_BinToBcd(uint32_t value);
/* The four BCD digits of the low 16 bits as a number; nibbles above 9 are
 * taken as they are (0x1A00 gives 1*1000 + 10*100). */
uint32_t CUtil_BcdToBin(uint32_t bcd);
/* Both nibbles are 0-9. */
bool CUtil_IsBcdByte(uint8_t b);
/* BCD of bytes[0], bytes[1] and bytes[2] (used on &dt.hour and the like). */
uint8_t CUtil_ByteToBcd(const uint8_t *bytes);
uint8_t CUtil_NextByteToBcd(const uint8_t *bytes);
uint8_t CUtil_ThirdByteToBcd(const uint8_t *bytes);

/* Checksums and byte arrays (multi-byte numbers are big-endian) */

/* Bitwise complement of the 32-bit sum of n bytes; all bits set for n 0. */
uint32_t CUtil_ByteSumComplement8(const uint8_t *data, uint8_t n);
uint32_t CUtil_ByteSumComplement16(const uint8_t *data, uint16_t n);
/* XOR of the eight bits. */
uint8_t CUtil_Parity8(uint8_t b);
/* Shift an n-byte number by one bit. */
void CUtil_ShiftLeft1(uint8_t *bytes, uint8_t n);
void CUtil_ShiftRight1(uint8_t *bytes, uint8_t n);
/* destination += source, destination -= source (n bytes, carry or borrow
 * from the last byte toward the first; the final carry is dropped). */
void CUtil_AddBytes(const uint8_t *source, uint8_t *destination, uint32_t n);
void CUtil_SubBytes(const uint8_t *source, uint8_t *destination, uint32_t n);
/* 0 when a is below b, 1 equal, 2 above. */
uint8_t CUtil_CompareBytes(const uint8_t *a, const uint8_t *b, uint32_t n);
/* Copies n bytes starting with the last (overlapping moves upward). */
void CUtil_CopyBackward(const void *source, void *destination, uint32_t n);

/* Date and time validity and set-up */

/* Year 1970-9999, month 1-12, day 1 to the month's length. */
bool CUtil_IsValidDate(const TQK_DateTime *date);
/* Hour at most 23, minute and second at most 59. */
bool CUtil_IsValidTime(const TQK_DateTime *time);
bool CUtil_IsValidDateTime(const TQK_DateTime *dateTime);
/* Days in a month of a year (0 for a month outside 1-12). */
uint8_t CUtil_MonthLength(uint16_t year, uint8_t month);
bool CUtil_IsLeapYear(uint16_t year);

/* Forces the date into range: year 1970-9999, month 0 -> 1 and above 12 ->
 * 12, day 0 -> 1 and above the month's length -> that length. True when
 * anything changed. */
bool CUtil_ClampDate(TQK_DateTime *date);
/* CUtil_ClampDate, then min when earlier than min, max when later than max.
 * True when anything changed. */
bool CUtil_ClampDateRange(TQK_DateTime *date, const TQK_DateTime *min, const TQK_DateTime *max);
/* 0 equal, 1 a later, 2 a earlier (the date-time form compares epochs). */
uint8_t CUtil_CompareDate(const TQK_DateTime *a, const TQK_DateTime *b);
uint8_t CUtil_CompareDateTime(const TQK_DateTime *a, const TQK_DateTime *b);

/* 1970-01-01, 00:00:00, or both. */
void CUtil_DefaultDate(TQK_DateTime *date);
void CUtil_ClearTime(TQK_DateTime *time);
void CUtil_DefaultDateTime(TQK_DateTime *dateTime);
/* Copy the date fields, the time fields, or the whole record. */
void CUtil_CopyDate(const TQK_DateTime *source, TQK_DateTime *destination);
void CUtil_CopyTime(const TQK_DateTime *source, TQK_DateTime *destination);
void CUtil_CopyDateTime(const TQK_DateTime *source, TQK_DateTime *destination);

/* Calendar arithmetic */

/* 0 Saturday, 1 Sunday ... 6 Friday; 7 for an invalid date. Exact for the
 * years 1970 to 2047 (the formula uses the year's low 8 bits). */
uint8_t CUtil_DayOfWeek(const TQK_DateTime *date);
/* 1-based day of the year; 0 for an invalid date. */
uint16_t CUtil_DayOfYear(const TQK_DateTime *date);
/* Seconds since 1970-01-01 00:00:00; 0 for an invalid date-time. */
uint64_t CUtil_DateTimeToEpoch(const TQK_DateTime *dateTime);
/* Calendar date-time of seconds since 1970. Negative seconds give
 * 1970-01-01 00:00:00 and seconds past 9999-12-31 23:59:59 give that
 * moment; both return false. */
bool CUtil_EpochToDateTime(int64_t seconds, TQK_DateTime *out);
/* epoch(b) - epoch(a), and that divided (truncating) by 86400, 3600, 60. */
int64_t CUtil_SecondsBetween(const TQK_DateTime *a, const TQK_DateTime *b);
int64_t CUtil_DaysBetween(const TQK_DateTime *a, const TQK_DateTime *b);
int64_t CUtil_HoursBetween(const TQK_DateTime *a, const TQK_DateTime *b);
int64_t CUtil_MinutesBetween(const TQK_DateTime *a, const TQK_DateTime *b);

/* BCD packing of dates and times */

/* 0xYYMMDD (year modulo 100) and 0xHHMMSS. */
uint32_t CUtil_DateToBcd(const TQK_DateTime *date);
uint32_t CUtil_TimeToBcd(const TQK_DateTime *time);
/* BCD of year modulo 100, of month, of day. */
uint8_t CUtil_YearToBcd(const TQK_DateTime *date);
uint8_t CUtil_MonthToBcd(const TQK_DateTime *date);
uint8_t CUtil_DayToBcd(const TQK_DateTime *date);
/* Store one BCD byte into a field (the year as 2000 plus its value). */
void CUtil_BcdToYear(uint8_t bcd, TQK_DateTime *out);
void CUtil_BcdToMonth(uint8_t bcd, TQK_DateTime *out);
void CUtil_BcdToDay(uint8_t bcd, TQK_DateTime *out);
void CUtil_BcdToHour(uint8_t bcd, TQK_DateTime *out);
void CUtil_BcdToMinute(uint8_t bcd, TQK_DateTime *out);
void CUtil_BcdToSecond(uint8_t bcd, TQK_DateTime *out);
/* Hour and minute as 0xHHMM, and back (second set to 0). */
uint16_t CUtil_HourMinToBcd(const TQK_DateTime *time);
void CUtil_BcdToHourMin(uint16_t bcd, TQK_DateTime *out);
/* 0xYYMMDD to a date (year 2000 + YY); 0xHHMMSS to a time. */
void CUtil_BcdToDate(uint32_t bcd, TQK_DateTime *out);
void CUtil_BcdToTime(uint32_t bcd, TQK_DateTime *out);
/* Month, day, hour, minute as 0xMMDDHHMM, and back (year 1970, second 0). */
uint32_t CUtil_DateTimeToBcd(const TQK_DateTime *dateTime);
void CUtil_BcdToDateTime(uint32_t bcd, TQK_DateTime *out);
/* Three BCD bytes in the order day, month, year modulo 100, and back
 * (year 2000 plus the value). */
void CUtil_DateToBcdBytes(const TQK_DateTime *date, uint8_t *bytes3);
void CUtil_BcdBytesToDate(const uint8_t *bytes3, TQK_DateTime *out);

#ifdef __cplusplus
}
#endif

#endif /* QV_FOUNDATION_CTOOLKIT_CUTIL_H */
