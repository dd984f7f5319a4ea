/* strbuf: bounded text and byte buffer over caller-owned storage.
 *
 * A TQK_StrBuf describes storage of fixed capacity with one cursor: the
 * write end for writers, the read position for parsers. The HTTP engine,
 * the SMTP client, the concentration formatter, the socket and file layers
 * build, parse and stream their text through it. It never allocates, never
 * blocks by itself (only the caller's read callback may) and never reads or
 * writes outside the `limit` characters of the storage, whatever the input.
 *
 * Conventions:
 * - Room means (cursor - begin) < limit - 1. Writers that run out of room
 *   drop the rest silently and keep the text NUL-terminated; they leave the
 *   cursor on the NUL they write, so consecutive writers concatenate.
 *   `StrBuf_PutChar` and `StrBuf_AppendBytes` write no terminator.
 * - Readers start at the cursor and advance it past what they consumed;
 *   no reader ever steps past the terminating NUL.
 * - Whitespace is the characters 9 to 13 and 32.
 * - A limit of 0 is not a valid buffer; every function then does nothing
 *   and returns its failure value.
 * - Writers return the buffer so calls can be chained. */
#ifndef QV_FOUNDATION_CTOOLKIT_STRBUF_H
#define QV_FOUNDATION_CTOOLKIT_STRBUF_H

#include <stdbool.h>
#include <stdint.h>

#include "foundation/ctoolkit/cutil.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TQK_StrBuf {
    char *begin;    /* first character of the caller's storage */
    char *cursor;   /* end of the text (writers) or next character (readers) */
    uint32_t limit; /* capacity in characters, including the terminating NUL */
    char *received; /* line reader: end of the bytes received but not yet
                     * returned as lines (they may hold NULs); set up by
                     * StrBuf_Init, StrBuf_Attach and StrBuf_Clear */
} TQK_StrBuf;

/* Flush callback of StrBuf_WriteThrough: hands over len bytes at data;
 * last is 1 for the final block of a stream. Returns nonzero to go on and
 * zero to fail. */
typedef int (*TQK_StrBufFlushFn)(const char *data, uint32_t len, void *ctx, int last);

/* Read callback of StrBuf_Fill and StrBuf_ReadLine: stores at most max bytes
 * at dst (max is at least 1) and returns their number (more than 0), or 0 or
 * a negative code when it stored nothing. arg is passed through unchanged
 * (the socket layer's time-out in milliseconds). */
typedef int32_t (*TQK_StrBufReadFn)(char *dst, uint32_t max, void *ctx, int32_t arg);

/* StrBuf_Fill's answer when the buffer has no room to read into. */
#define TQK_STRBUF_FULL (-9990)

/* Set-up and cursor */

/* Set up on storage and clear it (first character NUL, cursor at begin). */
TQK_StrBuf *StrBuf_Init(TQK_StrBuf *buf, char *storage, uint32_t limit);
/* Set up over text already in storage without clearing; cursor at begin. */
TQK_StrBuf *StrBuf_Attach(TQK_StrBuf *buf, char *storage, uint32_t limit);
/* NUL at begin, cursor at begin. */
TQK_StrBuf *StrBuf_Clear(TQK_StrBuf *buf);
/* Zero all limit characters, cursor at begin. */
TQK_StrBuf *StrBuf_Wipe(TQK_StrBuf *buf);
/* Cursor at begin, text kept (read back what was written). */
TQK_StrBuf *StrBuf_Rewind(TQK_StrBuf *buf);
/* cursor - begin. StrBuf_CursorOffset is the same under the name readers use. */
uint32_t StrBuf_Length(const TQK_StrBuf *buf);
uint32_t StrBuf_CursorOffset(const TQK_StrBuf *buf);
/* limit - (cursor - begin) - 1: characters a writer can still add. */
uint32_t StrBuf_Free(const TQK_StrBuf *buf);
/* Free space is at least n. */
bool StrBuf_HasRoom(const TQK_StrBuf *buf, uint32_t n);
/* Characters from the cursor to the NUL, bounded by the end of the storage. */
uint32_t StrBuf_TailLength(const TQK_StrBuf *buf);
/* Characters from begin to the NUL, bounded by limit. */
uint32_t StrBuf_TextLength(const TQK_StrBuf *buf);
/* Length of a NUL-terminated text (0 for NULL). */
uint32_t StrBuf_StrLen(const char *text);
/* Cursor to the text's NUL; to begin + limit - 1 when there is none. */
TQK_StrBuf *StrBuf_SyncCursor(TQK_StrBuf *buf);
/* Cursor to p when p lies inside the storage; ignored otherwise. */
TQK_StrBuf *StrBuf_SetCursor(TQK_StrBuf *buf, char *p);
/* Cursor to begin + n when inside the storage; ignored otherwise. */
TQK_StrBuf *StrBuf_SetCursorOffset(TQK_StrBuf *buf, uint32_t n);

/* Writing and editing */

/* Write c and advance when there is room (no terminator); without room
 * write NUL at the cursor and stay. */
TQK_StrBuf *StrBuf_PutChar(TQK_StrBuf *buf, char c);
/* NUL at the cursor. */
TQK_StrBuf *StrBuf_Terminate(TQK_StrBuf *buf);
TQK_StrBuf *StrBuf_AppendChar(TQK_StrBuf *buf, char c);
/* Append a NUL-terminated text (NULL appends nothing). */
TQK_StrBuf *StrBuf_Append(TQK_StrBuf *buf, const char *text);
/* Copy n bytes while there is room; no terminator (byte payloads). */
TQK_StrBuf *StrBuf_AppendBytes(TQK_StrBuf *buf, const void *data, uint32_t n);
/* Insert text at cursor + offset, shifting the rest right (characters pushed
 * past the capacity are dropped); the cursor ends on the NUL of the whole
 * text. An offset beyond the tail leaves the visible text unchanged. */
TQK_StrBuf *StrBuf_Insert(TQK_StrBuf *buf, uint32_t offset, const char *text);
/* Remove count characters at begin + offset, shifting the rest left; the
 * cursor ends on the new NUL. The characters that move are those from
 * begin + offset + count to their own NUL, so the removed span may contain
 * NULs; a span reaching past the storage removes everything from offset. */
TQK_StrBuf *StrBuf_Delete(TQK_StrBuf *buf, uint32_t offset, uint32_t count);
/* Cut the whitespace that ends the text from the cursor; cursor on the NUL. */
TQK_StrBuf *StrBuf_TrimRight(TQK_StrBuf *buf);
/* With the cursor at begin: remove leading whitespace; cursor stays. */
TQK_StrBuf *StrBuf_TrimLeft(TQK_StrBuf *buf);
TQK_StrBuf *StrBuf_Trim(TQK_StrBuf *buf);
/* While the text from begin is shorter than n and there is room: append fill
 * (append true) or insert it at the cursor (append false). */
TQK_StrBuf *StrBuf_PadTo(TQK_StrBuf *buf, const char *fill, uint32_t n, bool append);
/* Upper-case ASCII letters from the cursor to the NUL; cursor on the NUL. */
TQK_StrBuf *StrBuf_ToUpper(TQK_StrBuf *buf);

/* Searching and testing */

/* Offset from begin of the first occurrence of pattern at or after the
 * cursor; -1 when absent (or starting at limit - 1 or later). */
int32_t StrBuf_Find(const TQK_StrBuf *buf, const char *pattern);
/* The same as a pointer; NULL when absent. */
char *StrBuf_FindPtr(const TQK_StrBuf *buf, const char *pattern);
/* The text from begin is NUL-terminated within the limit, all characters
 * are 32-126 and it has at least n characters. */
bool StrBuf_IsPrintable(const TQK_StrBuf *buf, uint32_t n);
/* Consecutive decimal digits at the cursor ('A'-'F' as well when hex),
 * not counting the last slot of the storage (the terminator's). */
uint32_t StrBuf_CountDigits(const TQK_StrBuf *buf, bool hex);

/* Number and word writers (each ends with a NUL at the cursor) */

/* One upper-case hex digit of v (0-15). */
TQK_StrBuf *StrBuf_AppendHexDigit(TQK_StrBuf *buf, uint32_t v);
/* The n low nibbles of v, most significant first, upper case. */
TQK_StrBuf *StrBuf_AppendHexN(TQK_StrBuf *buf, uint32_t v, uint32_t n);
/* 2, 4 or 8 upper-case hex digits of the low byte, 16 or 32 bits. */
TQK_StrBuf *StrBuf_AppendHex8(TQK_StrBuf *buf, uint32_t v);
TQK_StrBuf *StrBuf_AppendHex16(TQK_StrBuf *buf, uint32_t v);
TQK_StrBuf *StrBuf_AppendHex32(TQK_StrBuf *buf, uint32_t v);
/* Two upper-case hex digits per byte. */
TQK_StrBuf *StrBuf_AppendHexDump(TQK_StrBuf *buf, const void *data, uint32_t n);
/* One decimal digit of v (0-9). */
TQK_StrBuf *StrBuf_AppendBcdDigit(TQK_StrBuf *buf, uint32_t v);
/* Low byte as two digits, low 16 bits as four digits (the last digits when
 * wider); Dec8 is Dec4 of v / 10000 then of v % 10000. */
TQK_StrBuf *StrBuf_AppendDec2(TQK_StrBuf *buf, uint32_t v);
TQK_StrBuf *StrBuf_AppendDec4(TQK_StrBuf *buf, uint32_t v);
TQK_StrBuf *StrBuf_AppendDec8(TQK_StrBuf *buf, uint32_t v);
/* '1' when the low byte of b is not zero, else '0'. */
TQK_StrBuf *StrBuf_AppendBit(TQK_StrBuf *buf, uint32_t b);
/* Decimal without leading zeros; AppendInt writes '-' for negatives. */
TQK_StrBuf *StrBuf_AppendUInt(TQK_StrBuf *buf, uint32_t v);
TQK_StrBuf *StrBuf_AppendInt(TQK_StrBuf *buf, int32_t v);
/* Fixed-point text: v in decimal, cut to its first maxDigits digits when
 * maxDigits (0: no limit) >= minWidth and it has more, else left-filled
 * with fill up to minWidth; then point inserted before the last `decimals`
 * characters when decimals is not 0 and not more than the width. Text cut
 * at the capacity is a prefix of the full text.
 * 5 with (3, '0', 3, 3, '.') gives ".005"; 1234 with (0, '0', 3, 2, '.')
 * gives "1.23". */
TQK_StrBuf *StrBuf_AppendUIntFormatted(TQK_StrBuf *buf, uint32_t v, uint32_t minWidth, char fill,
                                       uint32_t maxDigits, uint32_t decimals, char point);
/* '-' for negatives, then StrBuf_AppendUIntFormatted of the magnitude. */
TQK_StrBuf *StrBuf_AppendIntFormatted(TQK_StrBuf *buf, int32_t v, uint32_t minWidth, char fill,
                                      uint32_t maxDigits, uint32_t decimals, char point);
/* v taken as signed 16-bit (reduced modulo 10000 when 10000 or more) with
 * decimals (at most 4): 120 with 2 gives "1.20", 5 with 2 gives "0.05". */
TQK_StrBuf *StrBuf_AppendFixed(TQK_StrBuf *buf, int32_t v, uint32_t decimals);
/* The same with width (at most 4) as both minimum width and digit limit. */
TQK_StrBuf *StrBuf_AppendFixedWidth(TQK_StrBuf *buf, int32_t v, uint32_t width, uint32_t decimals);
/* Single-precision x rounded to n decimals (n at most 8); the integer part
 * must fit in int32. 2.675 with 2 gives "2.68", -0.001 with 2 "-0.00". */
TQK_StrBuf *StrBuf_AppendFloat(TQK_StrBuf *buf, float x, uint32_t n);
/* MM:SS of the low 16 bits of seconds (minutes keep their last two digits). */
TQK_StrBuf *StrBuf_AppendMinSec(TQK_StrBuf *buf, uint32_t seconds);
/* Four bytes, high first, three digits each, '.'-separated: 001.002.010.000 */
TQK_StrBuf *StrBuf_AppendVersion(TQK_StrBuf *buf, uint32_t v);
TQK_StrBuf *StrBuf_AppendOnOff(TQK_StrBuf *buf, bool b);
TQK_StrBuf *StrBuf_AppendYesNo(TQK_StrBuf *buf, bool b);
TQK_StrBuf *StrBuf_AppendTrueFalse(TQK_StrBuf *buf, bool b);
/* Lower-case hex digit of the low nibble. */
char StrBuf_HexChar(uint32_t v);
/* Value of a hex digit of either case; 0 for any other character. */
uint8_t StrBuf_HexValue(char c);

/* Reading numbers */

/* Character at the cursor, cursor advanced; 0 at the NUL and at limit - 1
 * (cursor then stays). */
char StrBuf_ReadChar(TQK_StrBuf *buf);
/* Core number parser at the cursor. Digit budget: maxDigits when 1-8 (hex)
 * or 1-10 (decimal), else 8 or 10. Non-digits before the first digit are
 * skipped, except that a budget of 1 without lenient fails on them; a '-'
 * before anything else is the sign when decimal and isSigned. Scanning ends
 * at the first non-digit after a digit, when the budget is used up, at the
 * NUL and at limit - 1. True with *out = sign * value (32-bit, wrapping;
 * cast to int32_t for signed numbers) and the cursor after the last consumed
 * character; false when no digit was read, the cursor then advanced by the
 * budget but never past the NUL or limit - 1, and *out unchanged. */
bool StrBuf_ParseNumber(TQK_StrBuf *buf, uint32_t *out, uint32_t maxDigits, bool hex, bool isSigned,
                        bool lenient);
/* Wrappers: digit count and base as named; 0 when the parse fails. */
uint8_t StrBuf_ParseHex1(TQK_StrBuf *buf);
uint8_t StrBuf_ParseHex2(TQK_StrBuf *buf);
uint16_t StrBuf_ParseHex4(TQK_StrBuf *buf);
uint32_t StrBuf_ParseHex32(TQK_StrBuf *buf);
uint8_t StrBuf_ParseDec1(TQK_StrBuf *buf);
uint8_t StrBuf_ParseDec2(TQK_StrBuf *buf);
uint16_t StrBuf_ParseDec4(TQK_StrBuf *buf);
uint32_t StrBuf_ParseDec8(TQK_StrBuf *buf);
/* One decimal digit; nonzero is true. */
bool StrBuf_ParseBool(TQK_StrBuf *buf);
/* Up to 10 digits, unsigned; ParseInt takes an optional leading '-'. */
uint32_t StrBuf_ParseUInt(TQK_StrBuf *buf);
int32_t StrBuf_ParseInt(TQK_StrBuf *buf);
/* Dotted IPv4 text as a 32-bit value, first number in the high byte (each
 * part is its first three digits modulo 256). False with *out = 0 when a
 * part has no digits; a separator is never taken from the NUL, so "1.2.3"
 * fails whatever follows its terminator. */
bool StrBuf_ParseIpv4(TQK_StrBuf *buf, uint32_t *out);

/* Dates and times (TQK_DateTime from cutil.h) */

/* HH:MM:SS */
TQK_StrBuf *StrBuf_AppendTime(TQK_StrBuf *buf, const TQK_DateTime *time);
/* DD/MM/YY (year modulo 100) */
TQK_StrBuf *StrBuf_AppendDate(TQK_StrBuf *buf, const TQK_DateTime *date);
/* Date, separator, time; and time, separator, date (separator may be NULL). */
TQK_StrBuf *StrBuf_AppendDateAndTime(TQK_StrBuf *buf, const TQK_DateTime *dateTime, const char *separator);
TQK_StrBuf *StrBuf_AppendTimeAndDate(TQK_StrBuf *buf, const TQK_DateTime *dateTime, const char *separator);
/* YYYY-MM-DD and YYYY-MM-DDTHH:MM:SS */
TQK_StrBuf *StrBuf_AppendIsoDate(TQK_StrBuf *buf, const TQK_DateTime *date);
TQK_StrBuf *StrBuf_AppendIsoDateTime(TQK_StrBuf *buf, const TQK_DateTime *dateTime);
/* '+' or '-' then HHMM of the magnitude (hours modulo 24): 19800 gives
 * "+0530", -18000 gives "-0500", 0 gives "+0000". */
TQK_StrBuf *StrBuf_AppendUtcOffset(TQK_StrBuf *buf, int32_t seconds);
/* "Jan".."Dec" for 1-12 and "Sun".."Sat" for 0-6; "" otherwise. */
const char *StrBuf_MonthName(uint32_t month);
const char *StrBuf_DayName(uint32_t day);
/* Time fields zeroed, then hour, minute, second of at most 2 digits each,
 * one separator skipped after hour and minute. False when a field fails
 * (fields read so far are kept). */
bool StrBuf_ParseTime(TQK_StrBuf *buf, TQK_DateTime *time);
/* Date set to 1970-01-01, then exactly 4, 2 and 2 digits of year, month and
 * day, one separator skipped after year and month. False when a field is
 * missing or has another digit count. The value is not range-checked. */
bool StrBuf_ParseDate(TQK_StrBuf *buf, TQK_DateTime *date);
/* StrBuf_ParseDate, one separator, StrBuf_ParseTime. */
bool StrBuf_ParseDateTime(TQK_StrBuf *buf, TQK_DateTime *dateTime);

/* Text decoding */

/* Decode the text from the cursor in place: '+' to a blank, '%' and two
 * hex characters to one byte; the cursor ends on the new NUL. */
TQK_StrBuf *StrBuf_UrlDecode(TQK_StrBuf *buf);

/* Streaming */

/* Block writer: copies len bytes in and hands every full block of exactly
 * limit - 1 bytes to flush(begin, limit - 1, ctx, 0). len 0 hands over what
 * the buffer holds with last = 1 (nothing when it is empty). Writes no NUL.
 * Returns false as soon as a flush fails (the buffer is then empty) or when
 * flush is NULL. */
bool StrBuf_WriteThrough(TQK_StrBuf *buf, const void *data, uint32_t len, TQK_StrBufFlushFn flush, void *ctx);
/* Drops `drop` bytes from the front of the buffered bytes (begin to the
 * cursor, NULs included), then reads at the cursor through
 * read(cursor, max, ctx, arg) with max = free space (at most maxRead when
 * maxRead is not 0) and terminates. Returns the buffered length (cursor -
 * begin) after a read, the read's own result when it is 0 or less,
 * TQK_STRBUF_FULL without calling read when there is no room, and -1 when
 * read is NULL. */
int32_t StrBuf_Fill(TQK_StrBuf *buf, uint32_t drop, int32_t arg, uint32_t maxRead, TQK_StrBufReadFn read,
                    void *ctx);
/* Line reader over StrBuf_Fill: drops the line returned before, reads until
 * a LF is buffered and returns true with the line (without LF or CR LF)
 * NUL-terminated at begin; the cursor then stands after the LF. False when
 * a read fails or the buffer fills (limit - 1 characters) without a LF, so
 * a line may hold at most limit - 2 characters plus its line end. A lone CR
 * stays in the line. The lines do not depend on how the bytes were cut into
 * reads: bytes received after the returned line, NULs included, move to the
 * front whole on the next call. A NUL inside a line ends its C text, but
 * the bytes up to the cursor are the whole line. */
bool StrBuf_ReadLine(TQK_StrBuf *buf, int32_t arg, TQK_StrBufReadFn read, void *ctx);

#ifdef __cplusplus
}
#endif

#endif /* QV_FOUNDATION_CTOOLKIT_STRBUF_H */
