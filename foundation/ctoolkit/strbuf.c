/* strbuf: bounded text and byte buffer (see strbuf.h). */
#include "foundation/ctoolkit/strbuf.h"

#include <math.h>
#include <stddef.h>
#include <string.h>

/* ---- Internal helpers ---- */

/* A usable buffer: storage, a capacity, and a cursor inside the storage.
 * Every public function checks this first, so a zeroed or half set-up
 * record is harmless. */
static bool IsUsable(const TQK_StrBuf *buf)
{
    /* The cursor has to lie strictly below the storage end, so once this check passes a caller may
       write a NUL at the cursor without testing again. */
    return buf != NULL && buf->begin != NULL && buf->limit > 0 && buf->cursor >= buf->begin &&
           buf->cursor < buf->begin + buf->limit;
}

/* Last character of the storage: the only place a full text's NUL can go. */
static char *LastSlot(const TQK_StrBuf *buf)
{
    return buf->begin + buf->limit - 1;
}

/* True only below the last slot, so a character written here leaves at least one place behind it
   for the NUL. Writers that honour this can terminate without a further check. */
static bool HasRoomAt(const TQK_StrBuf *buf, const char *p)
{
    return p < LastSlot(buf);
}

/* First NUL at or after p within the storage; the end of the storage when
 * there is none. */
static char *NulFrom(const TQK_StrBuf *buf, char *p)
{
    char *storageEnd = buf->begin + buf->limit;
    /* p may equal the storage end, which makes the search length zero and returns the end itself.
       A p beyond the end would turn the difference into a huge size, so callers have to rule that
       out first. */
    char *nul = (char *)memchr(p, 0, (size_t)(storageEnd - p));
    return nul != NULL ? nul : storageEnd;
}

/* Codes 9 to 13 are tab, line feed, vertical tab, form feed and carriage return. Comparing codes
   directly keeps the result independent of the C locale. */
static bool IsSpace(char c)
{
    return c == ' ' || (c >= 9 && c <= 13);
}

/* Returns -1 for a character that is no digit in the chosen base, which keeps it distinct from a
   real 0. Hex letters count in both cases. */
static int DigitValue(char c, bool hex)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (hex) {
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
    }
    return -1;
}

/* Skips one separator character, but never the terminating NUL: a parser
 * that stepped over it would go on reading stale storage behind the text. */
static void SkipSeparator(TQK_StrBuf *buf)
{
    if (HasRoomAt(buf, buf->cursor) && *buf->cursor != '\0')
        buf->cursor++;
}

/* Inserts the n characters of src at p, shifting the text from p to its
 * NUL right. Characters pushed to
 * the last slot or beyond are dropped and the last slot gets the NUL, so
 * the text stays terminated. The cursor ends on the NUL of the text that
 * starts at `from`. */
static void InsertAt(TQK_StrBuf *buf, char *from, char *p, const char *src, uint32_t n)
{
    char *last = LastSlot(buf);
    bool placedNul = false;

    /* Insert passes the storage end here when its offset is out of range. Nothing is written then;
       only the cursor is brought to the end of the text. */
    if (p > last) {
        buf->cursor = NulFrom(buf, from);
        if (buf->cursor > last)
            buf->cursor = last;
        return;
    }

    /* Shift the tail, NUL included, from its end backwards. An insertion
     * point behind the text's NUL moves nothing: the inserted characters
     * then lie behind the terminator and the visible text is unchanged. */
    char *tailEnd = NulFrom(buf, from); /* the NUL, or the storage end */
    /* Text that fills the storage without a NUL gives up its last character, because that slot is
       needed for the terminator. */
    if (tailEnd > last)
        tailEnd = last;
    if (p > tailEnd) {
        placedNul = false;
    } else if (n > 0 || *tailEnd != '\0') {
        /* Going backwards keeps each character from being overwritten before it has moved. With a
           limit of 8, "abcd" and two characters inserted at index 1, the NUL goes from 4 to 6,
           then d to 5, c to 4 and b to 3, which leaves 1 and 2 open. */
        for (char *s = tailEnd;; --s) {
            size_t distance = (size_t)(last - s);
            /* n is compared with the distance to the last slot instead of forming s + n first, so
               a large n cannot produce a pointer outside the storage. A character whose target
               lies beyond the last slot is simply not copied. */
            if (n < distance) {
                s[n] = *s;
                if (s == tailEnd && *s == '\0')
                    placedNul = true;
            } else if (n == distance) {
                /* This character would land exactly on the last slot, so it is replaced by the
                   NUL. With a limit of 8, "abcd" and four characters inserted at index 1, d is
                   lost here and the result is a, the four new characters, b and c. */
                s[n] = '\0';
                placedNul = true;
            }
            if (s == p)
                break;
        }
    } else {
        placedNul = true; /* nothing moves; the tail's NUL stays */
    }

    /* Copy the inserted characters while there is room. */
    char *w = p;
    for (uint32_t i = 0; i < n && w < last; ++i)
        *w++ = src[i];
    /* No NUL was placed when the new characters alone fill the storage, where w has stopped on the
       last slot, or when the insertion point lay behind the text. Otherwise the shifted tail
       already carries its own terminator, and a NUL at w would cut it off. */
    if (!placedNul)
        *w = '\0';

    char *end = NulFrom(buf, from);
    buf->cursor = end > last ? last : end;
}

/* ---- Set-up and cursor ---- */

TQK_StrBuf *StrBuf_Init(TQK_StrBuf *buf, char *storage, uint32_t limit)
{
    if (buf == NULL)
        return buf;
    buf->begin = storage;
    buf->cursor = storage;
    buf->received = storage;
    /* Without storage the capacity is forced to zero, so IsUsable rejects the record and later
       calls leave it alone. */
    buf->limit = storage != NULL ? limit : 0;
    if (storage != NULL && limit > 0)
        storage[0] = '\0';
    return buf;
}

/* Unlike StrBuf_Init this leaves the storage contents untouched, so text already there can be
   parsed at once. The cursor starts at the front; call StrBuf_SyncCursor before appending, or the
   existing text is overwritten. */
TQK_StrBuf *StrBuf_Attach(TQK_StrBuf *buf, char *storage, uint32_t limit)
{
    if (buf == NULL)
        return buf;
    buf->begin = storage;
    buf->cursor = storage;
    buf->received = storage;
    buf->limit = storage != NULL ? limit : 0;
    return buf;
}

/* Only the first byte is cleared, and the old bytes behind it stay in the storage. The cursor is
   not tested, so this also brings a record with a stray cursor back into use. */
TQK_StrBuf *StrBuf_Clear(TQK_StrBuf *buf)
{
    if (buf != NULL && buf->begin != NULL && buf->limit > 0) {
        buf->begin[0] = '\0';
        buf->cursor = buf->begin;
        buf->received = buf->begin;
    }
    return buf;
}

/* Zeroes the full capacity, not just the text, for when old contents must not remain in the
   storage. */
TQK_StrBuf *StrBuf_Wipe(TQK_StrBuf *buf)
{
    if (buf != NULL && buf->begin != NULL && buf->limit > 0) {
        memset(buf->begin, 0, buf->limit);
        buf->cursor = buf->begin;
    }
    return buf;
}

/* Moves to the front without changing the text, which is the usual step between writing a text and
   parsing or searching it, as those functions start at the cursor. */
TQK_StrBuf *StrBuf_Rewind(TQK_StrBuf *buf)
{
    if (buf != NULL && buf->begin != NULL && buf->limit > 0)
        buf->cursor = buf->begin;
    return buf;
}

/* This is the distance from the front to the cursor, not the length of the text. The two agree
   after an append, but after StrBuf_Rewind the result is 0 whatever the storage holds;
   StrBuf_TextLength looks for the NUL instead. */
uint32_t StrBuf_Length(const TQK_StrBuf *buf)
{
    return IsUsable(buf) ? (uint32_t)(buf->cursor - buf->begin) : 0;
}

uint32_t StrBuf_CursorOffset(const TQK_StrBuf *buf)
{
    return StrBuf_Length(buf);
}

uint32_t StrBuf_Free(const TQK_StrBuf *buf)
{
    /* One place is held back for the NUL: with a limit of 16 and the cursor at 5, ten characters
       still fit. */
    return IsUsable(buf) ? buf->limit - 1 - (uint32_t)(buf->cursor - buf->begin) : 0;
}

bool StrBuf_HasRoom(const TQK_StrBuf *buf, uint32_t n)
{
    /* The usable test is needed on its own, since StrBuf_Free returns 0 for an unusable buffer and
       a request for n = 0 would otherwise succeed. */
    return IsUsable(buf) && StrBuf_Free(buf) >= n;
}

uint32_t StrBuf_TailLength(const TQK_StrBuf *buf)
{
    if (!IsUsable(buf))
        return 0;
    return (uint32_t)(NulFrom(buf, buf->cursor) - buf->cursor);
}

/* Counts from the front whatever the cursor says. Storage without a NUL yields the full limit, one
   more than a terminated text can reach. */
uint32_t StrBuf_TextLength(const TQK_StrBuf *buf)
{
    if (buf == NULL || buf->begin == NULL || buf->limit == 0)
        return 0;
    const char *nul = (const char *)memchr(buf->begin, 0, buf->limit);
    return nul != NULL ? (uint32_t)(nul - buf->begin) : buf->limit;
}

uint32_t StrBuf_StrLen(const char *text)
{
    return text != NULL ? (uint32_t)strlen(text) : 0;
}

TQK_StrBuf *StrBuf_SyncCursor(TQK_StrBuf *buf)
{
    if (buf == NULL || buf->begin == NULL || buf->limit == 0)
        return buf;
    char *nul = (char *)memchr(buf->begin, 0, buf->limit);
    /* With no NUL in the storage the cursor goes to the last slot, where the next terminating call
       puts the NUL over the last character. */
    buf->cursor = nul != NULL ? nul : LastSlot(buf);
    return buf;
}

/* A pointer outside the storage is ignored and the cursor stays where it was; the call does not
   report this. */
TQK_StrBuf *StrBuf_SetCursor(TQK_StrBuf *buf, char *p)
{
    if (buf != NULL && buf->begin != NULL && buf->limit > 0 && p >= buf->begin && p < buf->begin + buf->limit)
        buf->cursor = p;
    return buf;
}

TQK_StrBuf *StrBuf_SetCursorOffset(TQK_StrBuf *buf, uint32_t n)
{
    if (buf != NULL && buf->begin != NULL && n < buf->limit)
        buf->cursor = buf->begin + n;
    return buf;
}

/* ---- Writing and editing ---- */

TQK_StrBuf *StrBuf_PutChar(TQK_StrBuf *buf, char c)
{
    /* The character is written without a NUL behind it, so that runs of characters need just one
       StrBuf_Terminate at the end. In a full buffer the character is dropped and the last slot
       gets the NUL. */
    if (!IsUsable(buf))
        return buf;
    if (HasRoomAt(buf, buf->cursor))
        *buf->cursor++ = c;
    else
        *buf->cursor = '\0';
    return buf;
}

/* Ends the text at the cursor. Anything that stood behind the cursor is cut off, which matters
   when a writer is used in the middle of a text. */
TQK_StrBuf *StrBuf_Terminate(TQK_StrBuf *buf)
{
    if (IsUsable(buf))
        *buf->cursor = '\0';
    return buf;
}

TQK_StrBuf *StrBuf_AppendChar(TQK_StrBuf *buf, char c)
{
    return StrBuf_Terminate(StrBuf_PutChar(buf, c));
}

TQK_StrBuf *StrBuf_Append(TQK_StrBuf *buf, const char *text)
{
    if (!IsUsable(buf))
        return buf;
    /* A null text adds nothing, yet the NUL below is still written, so the text ends at the cursor
       in either case. Text that does not fit is cut at the last slot. */
    if (text != NULL) {
        char *last = LastSlot(buf);
        while (*text != '\0' && buf->cursor < last)
            *buf->cursor++ = *text++;
    }
    *buf->cursor = '\0';
    return buf;
}

/* Copies raw bytes, NULs included, and does not terminate; call StrBuf_Terminate before using the
   result as text. Bytes beyond the free room are dropped, and the advance of the cursor tells how
   many were taken. */
TQK_StrBuf *StrBuf_AppendBytes(TQK_StrBuf *buf, const void *data, uint32_t n)
{
    if (!IsUsable(buf) || data == NULL)
        return buf;
    uint32_t room = StrBuf_Free(buf);
    if (n > room)
        n = room;
    memcpy(buf->cursor, data, n);
    buf->cursor += n;
    return buf;
}

TQK_StrBuf *StrBuf_Insert(TQK_StrBuf *buf, uint32_t offset, const char *text)
{
    if (!IsUsable(buf))
        return buf;
    char *from = buf->cursor;
    /* The offset counts from the cursor, whereas StrBuf_Delete counts from the front of the
       storage. Comparing it with the space left avoids forming a pointer beyond the storage end. */
    size_t space = (size_t)(buf->begin + buf->limit - from);
    char *p = offset < space ? from + offset : buf->begin + buf->limit; /* outside: nothing is written */
    InsertAt(buf, from, p, text != NULL ? text : "", StrBuf_StrLen(text));
    return buf;
}

/* Removes count characters at an offset from the front and leaves the cursor on the new NUL.
   Deleting two characters at offset 1 of "abcdef" gives "adef" with the cursor at 4. */
TQK_StrBuf *StrBuf_Delete(TQK_StrBuf *buf, uint32_t offset, uint32_t count)
{
    if (!IsUsable(buf) || offset >= buf->limit)
        return buf;
    /* The characters that move are those from p + count to their own NUL;
     * the deleted span may itself contain NULs (the line reader drops a
     * line whose line end it has already replaced by NULs). */
    char *p = buf->begin + offset;
    char *storageEnd = buf->begin + buf->limit;
    char *last = LastSlot(buf);
    char *w = p;
    /* A count that reaches the storage end or goes beyond it moves nothing, so the text simply
       ends at the offset. The test comes before p + count is formed. */
    if ((size_t)count < (size_t)(storageEnd - p)) {
        const char *r = p + count;
        while (r < storageEnd && *r != '\0' && w < last)
            *w++ = *r++;
    }
    if (w > last)
        w = last;
    *w = '\0';
    buf->cursor = w;
    return buf;
}

TQK_StrBuf *StrBuf_TrimRight(TQK_StrBuf *buf)
{
    if (!IsUsable(buf))
        return buf;
    char *end = NulFrom(buf, buf->cursor);
    if (end > LastSlot(buf))
        end = LastSlot(buf);
    /* The loop stops at the cursor, so blanks in front of it are kept even when nothing else
       follows. */
    while (end > buf->cursor && IsSpace(end[-1]))
        --end;
    *end = '\0';
    buf->cursor = end;
    return buf;
}

TQK_StrBuf *StrBuf_TrimLeft(TQK_StrBuf *buf)
{
    if (!IsUsable(buf))
        return buf;
    char *nul = NulFrom(buf, buf->cursor);
    char *r = buf->cursor;
    while (r < nul && IsSpace(*r))
        ++r;
    /* The cursor stays in place and the text moves up to it. The copy runs forwards because the
       target lies below the source; without leading blanks nothing is written. */
    if (r != buf->cursor) {
        char *w = buf->cursor;
        while (r < nul)
            *w++ = *r++;
        *w = '\0'; /* w < nul, so inside the storage */
    }
    return buf;
}

TQK_StrBuf *StrBuf_Trim(TQK_StrBuf *buf)
{
    /* The left side has to come first: StrBuf_TrimRight leaves the cursor at the end of the text,
       where StrBuf_TrimLeft would find nothing to trim. */
    return StrBuf_TrimRight(StrBuf_TrimLeft(buf));
}

TQK_StrBuf *StrBuf_PadTo(TQK_StrBuf *buf, const char *fill, uint32_t n, bool append)
{
    /* An empty fill could not lengthen the text, so it is turned away before the loop. */
    if (!IsUsable(buf) || fill == NULL || fill[0] == '\0')
        return buf;
    /* Each round adds at least one character or ends, so limit rounds are
     * enough; the bound only guards against surprises. */
    for (uint32_t round = 0; round < buf->limit; ++round) {
        /* The length is tested before a whole fill is added, so a longer fill may overshoot:
           appending "ab" to an empty buffer with n = 5 ends at six characters. */
        if (StrBuf_TextLength(buf) >= n || !HasRoomAt(buf, buf->cursor))
            break;
        if (append)
            StrBuf_Append(buf, fill);
        else
            StrBuf_Insert(buf, 0, fill);
    }
    return buf;
}

/* Changes only ASCII letters from the cursor on, then leaves the cursor at the end so that an
   append can follow directly. */
TQK_StrBuf *StrBuf_ToUpper(TQK_StrBuf *buf)
{
    if (!IsUsable(buf))
        return buf;
    char *end = NulFrom(buf, buf->cursor);
    if (end > LastSlot(buf)) {
        end = LastSlot(buf);
        *end = '\0';
    }
    for (char *p = buf->cursor; p < end; ++p)
        if (*p >= 'a' && *p <= 'z')
            *p = (char)(*p - 'a' + 'A');
    buf->cursor = end;
    return buf;
}

/* ---- Searching and testing ---- */

char *StrBuf_FindPtr(const TQK_StrBuf *buf, const char *pattern)
{
    if (!IsUsable(buf) || pattern == NULL)
        return NULL;
    size_t m = strlen(pattern);
    char *hay = buf->cursor;
    size_t hayLen = (size_t)(NulFrom(buf, hay) - hay);
    /* This also keeps the comparison below inside the text, as every position tried has m
       characters before the NUL. An empty pattern matches at the cursor, provided that is not the
       last slot. */
    if (m > hayLen)
        return NULL;
    for (size_t i = 0; i + m <= hayLen; ++i) {
        if (hay + i >= LastSlot(buf))
            return NULL;
        if (memcmp(hay + i, pattern, m) == 0)
            return hay + i;
    }
    return NULL;
}

/* The result counts from the front of the storage although the search starts at the cursor. It
   therefore suits StrBuf_Delete and StrBuf_SetCursorOffset directly, but not StrBuf_Insert, whose
   offset is relative to the cursor. */
int32_t StrBuf_Find(const TQK_StrBuf *buf, const char *pattern)
{
    char *p = StrBuf_FindPtr(buf, pattern);
    return p != NULL ? (int32_t)(p - buf->begin) : -1;
}

/* Checks the whole text from the front, ignoring the cursor; n is the least length accepted. Empty
   text passes when n is 0, and storage without a NUL fails. */
bool StrBuf_IsPrintable(const TQK_StrBuf *buf, uint32_t n)
{
    if (buf == NULL || buf->begin == NULL || buf->limit == 0)
        return false;
    const char *nul = (const char *)memchr(buf->begin, 0, buf->limit);
    if (nul == NULL)
        return false;
    /* The casts matter where char is signed: bytes from 128 up would otherwise compare as negative
       numbers. */
    for (const char *p = buf->begin; p < nul; ++p)
        if ((unsigned char)*p < 32 || (unsigned char)*p > 126)
            return false;
    return (uint32_t)(nul - buf->begin) >= n;
}

/* Looks ahead without moving the cursor, which lets the address and date parsers check a field's
   length before they consume it. Only upper-case letters count as hex digits here, while
   DigitValue takes both cases. */
uint32_t StrBuf_CountDigits(const TQK_StrBuf *buf, bool hex)
{
    if (!IsUsable(buf))
        return 0;
    const char *last = LastSlot(buf); /* the terminator's slot holds no text */
    uint32_t count = 0;
    for (const char *p = buf->cursor; p < last; ++p) {
        char c = *p;
        if (!((c >= '0' && c <= '9') || (hex && c >= 'A' && c <= 'F')))
            break;
        ++count;
    }
    return count;
}

/* ---- Number and word writers ---- */

static const char kUpperHex[] = "0123456789ABCDEF";
static const char kLowerHex[] = "0123456789abcdef";

TQK_StrBuf *StrBuf_AppendHexDigit(TQK_StrBuf *buf, uint32_t v)
{
    return StrBuf_AppendChar(buf, kUpperHex[v & 0xFu]);
}

TQK_StrBuf *StrBuf_AppendHexN(TQK_StrBuf *buf, uint32_t v, uint32_t n)
{
    if (!IsUsable(buf))
        return buf;
    /* Digits are written from the highest place down, and n selects how many low digits appear:
       0x1A2 gives "01A2" for n = 4 and "A2" for n = 2. */
    for (uint32_t i = n; i-- > 0;) {
        /* Places from the ninth digit up are written as 0 without shifting, since shifting a
           32-bit value by 32 or more is undefined in C. */
        uint32_t nibble = i < 8 ? (v >> (4 * i)) & 0xFu : 0;
        StrBuf_PutChar(buf, kUpperHex[nibble]);
    }
    return StrBuf_Terminate(buf);
}

TQK_StrBuf *StrBuf_AppendHex8(TQK_StrBuf *buf, uint32_t v)
{
    return StrBuf_AppendHexN(buf, v & 0xFFu, 2);
}

TQK_StrBuf *StrBuf_AppendHex16(TQK_StrBuf *buf, uint32_t v)
{
    return StrBuf_AppendHexN(buf, v & 0xFFFFu, 4);
}

TQK_StrBuf *StrBuf_AppendHex32(TQK_StrBuf *buf, uint32_t v)
{
    return StrBuf_AppendHexN(buf, v, 8);
}

TQK_StrBuf *StrBuf_AppendHexDump(TQK_StrBuf *buf, const void *data, uint32_t n)
{
    if (!IsUsable(buf))
        return buf;
    const uint8_t *bytes = (const uint8_t *)data;
    /* The room test ends a long dump early instead of counting through all remaining bytes. If
       just one place is left, the high digit of a byte is kept and the low one dropped. Null data
       writes only the terminator. */
    for (uint32_t i = 0; bytes != NULL && i < n && HasRoomAt(buf, buf->cursor); ++i) {
        StrBuf_PutChar(buf, kUpperHex[bytes[i] >> 4]);
        StrBuf_PutChar(buf, kUpperHex[bytes[i] & 0xFu]);
    }
    return StrBuf_Terminate(buf);
}

TQK_StrBuf *StrBuf_AppendBcdDigit(TQK_StrBuf *buf, uint32_t v)
{
    return StrBuf_AppendChar(buf, (char)('0' + v % 10));
}

TQK_StrBuf *StrBuf_AppendDec2(TQK_StrBuf *buf, uint32_t v)
{
    /* Only the low byte counts, then its last two decimal digits: 123 gives "23" and 263 gives
       "07". Callers with larger values have to reduce them first. */
    uint32_t b = (v & 0xFFu) % 100;
    StrBuf_PutChar(buf, (char)('0' + b / 10));
    return StrBuf_AppendChar(buf, (char)('0' + b % 10));
}

TQK_StrBuf *StrBuf_AppendDec4(TQK_StrBuf *buf, uint32_t v)
{
    /* The value is cut to 16 bits before the last four digits are taken, so 12345 gives "2345" but
       70000 gives "4464". */
    uint32_t w = (v & 0xFFFFu) % 10000;
    StrBuf_PutChar(buf, (char)('0' + w / 1000));
    StrBuf_PutChar(buf, (char)('0' + (w / 100) % 10));
    StrBuf_PutChar(buf, (char)('0' + (w / 10) % 10));
    return StrBuf_AppendChar(buf, (char)('0' + w % 10));
}

/* Splits the value into two groups of four digits, with leading zeros in both. Values up to
   99999999 come out exactly. */
TQK_StrBuf *StrBuf_AppendDec8(TQK_StrBuf *buf, uint32_t v)
{
    StrBuf_AppendDec4(buf, v / 10000);
    return StrBuf_AppendDec4(buf, v % 10000);
}

TQK_StrBuf *StrBuf_AppendBit(TQK_StrBuf *buf, uint32_t b)
{
    return StrBuf_AppendChar(buf, (b & 0xFFu) != 0 ? '1' : '0');
}

TQK_StrBuf *StrBuf_AppendUInt(TQK_StrBuf *buf, uint32_t v)
{
    /* Ten places hold the largest 32-bit value, 4294967295. The digits arrive lowest first and are
       written in reverse; the loop runs at least once so that 0 prints as "0". */
    char digits[10];
    int n = 0;
    do {
        digits[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (n > 0)
        StrBuf_PutChar(buf, digits[--n]);
    return StrBuf_Terminate(buf);
}

TQK_StrBuf *StrBuf_AppendInt(TQK_StrBuf *buf, int32_t v)
{
    if (v < 0)
        StrBuf_PutChar(buf, '-');
    return StrBuf_AppendUInt(buf, CUtil_Abs(v));
}

TQK_StrBuf *StrBuf_AppendUIntFormatted(TQK_StrBuf *buf, uint32_t v, uint32_t minWidth, char fill,
                                       uint32_t maxDigits, uint32_t decimals, char point)
{
    if (!IsUsable(buf))
        return buf;
    /* The layout is decided on the whole number first and then written from
     * left to right, so a buffer that runs out of room keeps a prefix of the
     * full text rather than a differently laid out number. */
    char digits[10];
    uint32_t len = 0;
    do {
        digits[len++] = (char)('0' + v % 10);
        v /= 10;
    } while (v != 0);

    uint32_t shown = len; /* leading digits kept */
    uint32_t pad = 0;     /* fill characters in front */
    /* The limit cuts from the right and keeps the leading digits: 12345 with maxDigits 3 and a
       smaller minWidth shows "123". A maxDigits of 0 or below minWidth has no effect. */
    if (maxDigits != 0 && maxDigits >= minWidth && len > maxDigits)
        shown = maxDigits;
    else if (len < minWidth)
        pad = minWidth - len;
    uint32_t width = pad + shown;
    /* The point is placed by counting from the right of the padded number and adds to the width.
       The value 5 with minWidth 3, fill '0' and two decimals has width 3 and the point before
       index 1, giving "0.05". If decimals exceeds the width no point is written, as i cannot reach
       UINT32_MAX. */
    uint32_t pointAt = (decimals != 0 && decimals <= width) ? width - decimals : UINT32_MAX;

    for (uint32_t i = 0; i < width && HasRoomAt(buf, buf->cursor); ++i) {
        if (i == pointAt)
            StrBuf_PutChar(buf, point);
        /* digits holds the lowest digit first, so the index runs down from len - 1 once the
           padding is done. */
        StrBuf_PutChar(buf, i < pad ? fill : digits[len - 1 - (i - pad)]);
    }
    return StrBuf_Terminate(buf);
}

TQK_StrBuf *StrBuf_AppendIntFormatted(TQK_StrBuf *buf, int32_t v, uint32_t minWidth, char fill,
                                      uint32_t maxDigits, uint32_t decimals, char point)
{
    /* The sign comes before the padding and is not part of minWidth: -5 with minWidth 3 and fill
       '0' gives "-005". */
    if (v < 0)
        StrBuf_PutChar(buf, '-');
    return StrBuf_AppendUIntFormatted(buf, CUtil_Abs(v), minWidth, fill, maxDigits, decimals, point);
}

/* The device format: a signed 16-bit value whose large positive values
 * wrap at 10000. */
static int32_t FixedValue(int32_t v)
{
    /* Keeps the low 16 bits and reads them as signed, so 70000 becomes 4464 and 40000 becomes
       -25536. The step below then turns 12345 into 2345, while negative values pass through
       unchanged. */
    int32_t s = (int16_t)(uint16_t)(uint32_t)v;
    return s >= 10000 ? s % 10000 : s;
}

TQK_StrBuf *StrBuf_AppendFixed(TQK_StrBuf *buf, int32_t v, uint32_t decimals)
{
    if (decimals > 4)
        decimals = 4;
    /* A minimum width of decimals + 1 guarantees a digit before the point: 5 with two decimals
       gives "0.05", and -1234 gives "-12.34". */
    return StrBuf_AppendIntFormatted(buf, FixedValue(v), decimals + 1, '0', 0, decimals, '.');
}

TQK_StrBuf *StrBuf_AppendFixedWidth(TQK_StrBuf *buf, int32_t v, uint32_t width, uint32_t decimals)
{
    if (width > 4)
        width = 4;
    if (decimals > 4)
        decimals = 4;
    /* Passing width as both minimum and maximum fixes the number of digits, with sign and point
       added on top: 7 with width 3 and one decimal gives "00.7". */
    return StrBuf_AppendIntFormatted(buf, FixedValue(v), width, '0', width, decimals, '.');
}

TQK_StrBuf *StrBuf_AppendFloat(TQK_StrBuf *buf, float x, uint32_t n)
{
    if (!IsUsable(buf))
        return buf;
    uint32_t d = n > 8 ? 8 : n;
    /* Half a unit of the last printed place is added once, so that the later truncation rounds to
       nearest; for two decimals this is 0.005. */
    double r = 0.5 / (double)CUtil_Pow10(d);
    double y;
    /* NaN is printed as zero. It needs its own test because every ordered comparison with NaN is
       false, which would send it to the negative branch. */
    if (isnan(x)) {
        y = r;
    } else if (x >= 0.0f) {
        y = (double)x + r;
    } else {
        StrBuf_PutChar(buf, '-');
        y = -(double)x + r;
    }
    /* The integer part must fit int32; larger values are held at its end
     * instead of invoking an undefined conversion. */
    if (y >= 2147483647.0)
        y = 2147483647.0;
    /* Both parts come from the same single-precision value: rounding y to
     * float can carry into the next whole number (8.999999f + 0.0000005
     * becomes 9.0f), and a whole part taken before that carry would print
     * 8.000000. */
    float fy = (float)y;
    double whole = (double)truncf(fy);
    /* The second limit is needed because 2147483647 has no exact float value: fy rounds up to
       2147483648, which would not fit the int32 conversion. */
    if (whole > 2147483647.0)
        whole = 2147483647.0;
    StrBuf_AppendInt(buf, (int32_t)whole);
    if (n == 0)
        return buf;

    StrBuf_AppendChar(buf, '.');
    /* The fraction is scaled up to a whole number and padded with zeros to d digits, so that 3.05
       with two decimals prints "05" and not "5" behind the point. */
    float frac = fy - truncf(fy);
    for (uint32_t i = 0; i < d; ++i)
        frac *= 10.0f;
    return StrBuf_AppendUIntFormatted(buf, (uint32_t)frac, d, '0', d, 0, '\0');
}

TQK_StrBuf *StrBuf_AppendMinSec(TQK_StrBuf *buf, uint32_t seconds)
{
    /* The low 16 bits are used, and minutes run on beyond 59 instead of becoming hours: 3725 gives
       "62:05". From 100 minutes on, only the last two digits remain. */
    uint32_t s = seconds & 0xFFFFu;
    StrBuf_AppendDec2(buf, (s / 60) % 100);
    StrBuf_AppendChar(buf, ':');
    return StrBuf_AppendDec2(buf, s % 60);
}

TQK_StrBuf *StrBuf_AppendVersion(TQK_StrBuf *buf, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8) {
        uint32_t b = (v >> shift) & 0xFFu;
        StrBuf_PutChar(buf, (char)('0' + b / 100));
        StrBuf_PutChar(buf, (char)('0' + (b / 10) % 10));
        StrBuf_PutChar(buf, (char)('0' + b % 10));
        if (shift > 0)
            StrBuf_PutChar(buf, '.');
    }
    return StrBuf_Terminate(buf);
}

TQK_StrBuf *StrBuf_AppendOnOff(TQK_StrBuf *buf, bool b)
{
    return StrBuf_Append(buf, b ? "On" : "Off");
}

TQK_StrBuf *StrBuf_AppendYesNo(TQK_StrBuf *buf, bool b)
{
    return StrBuf_Append(buf, b ? "Yes" : "No");
}

TQK_StrBuf *StrBuf_AppendTrueFalse(TQK_StrBuf *buf, bool b)
{
    return StrBuf_Append(buf, b ? "True" : "False");
}

/* Returns a lower-case digit, unlike the StrBuf_AppendHex functions, which write upper case. */
char StrBuf_HexChar(uint32_t v)
{
    return kLowerHex[v & 0xFu];
}

/* A character that is no hex digit also yields 0, so callers who need to tell the two apart have
   to test it beforehand. */
uint8_t StrBuf_HexValue(char c)
{
    int d = DigitValue(c, true);
    return d < 0 ? 0 : (uint8_t)d;
}

/* ---- Reading numbers ---- */

char StrBuf_ReadChar(TQK_StrBuf *buf)
{
    /* At the end of the text the cursor stays put, so repeated calls keep returning NUL. */
    if (!IsUsable(buf) || !HasRoomAt(buf, buf->cursor) || *buf->cursor == '\0')
        return '\0';
    return *buf->cursor++;
}

bool StrBuf_ParseNumber(TQK_StrBuf *buf, uint32_t *out, uint32_t maxDigits, bool hex, bool isSigned,
                        bool lenient)
{
    if (!IsUsable(buf))
        return false;
    /* The digit budget also bounds how far a failed read moves the cursor. Zero or a value out of
       range selects the full width, 8 hex or 10 decimal digits. */
    uint32_t budget = hex ? ((maxDigits >= 1 && maxDigits <= 8) ? maxDigits : 8)
                          : ((maxDigits >= 1 && maxDigits <= 10) ? maxDigits : 10);
    uint32_t base = hex ? 16 : 10;
    uint32_t remaining = budget;
    uint32_t value = 0;
    uint32_t digits = 0;
    bool negative = false;
    bool signRead = false;
    char *last = LastSlot(buf);
    char *p = buf->cursor;

    while (p < last && *p != '\0') {
        char c = *p;
        /* One minus is accepted, in signed decimal reads and before the first digit. Once it is
           read only digits may follow, so "- 5" fails. */
        if (c == '-' && !hex && isSigned && digits == 0 && !signRead) {
            negative = true;
            signRead = true;
            ++p;
            continue;
        }
        int d = DigitValue(c, hex);
        if (d >= 0) {
            /* The arithmetic is unsigned, so ten-digit input above 4294967295 wraps modulo 2^32
               and is not reported. */
            value = value * base + (uint32_t)d;
            ++digits;
            ++p;
            /* Stopping at the budget lets packed fields be read one after another: with two digits
               allowed, "1234" yields 12 and leaves the cursor on the 3. */
            if (--remaining == 0)
                break;
            continue;
        }
        if (digits > 0 || signRead)
            break;
        /* A strict one-digit read does not search ahead for its digit. For "x5" it fails and the
           code below steps over the x, so the next call reads 5. */
        if (budget == 1 && !lenient)
            break;
        ++p; /* leading junk before the number */
    }

    /* out is written only on success, so a caller's default survives a failed read. */
    if (digits > 0) {
        /* Negation is done in unsigned arithmetic, and StrBuf_ParseInt casts the bit pattern back:
           "-12" becomes 0u - 12 and then -12. */
        if (out != NULL)
            *out = negative ? 0u - value : value;
        buf->cursor = p;
        return true;
    }

    /* Nothing read: step over at most `budget` characters so that a caller
     * looping over fields makes progress, but never past the text's NUL. */
    for (uint32_t i = 0; i < budget && p < last && *p != '\0'; ++i)
        ++p;
    buf->cursor = p;
    return false;
}

/* A failed read and a real 0 look the same here, and so they do in the short parsers built on it.
   Use StrBuf_ParseNumber where the difference matters. */
static uint32_t ParseOr0(TQK_StrBuf *buf, uint32_t digits, bool hex)
{
    uint32_t v = 0;
    return StrBuf_ParseNumber(buf, &v, digits, hex, false, false) ? v : 0;
}

uint8_t StrBuf_ParseHex1(TQK_StrBuf *buf)
{
    return (uint8_t)ParseOr0(buf, 1, true);
}

uint8_t StrBuf_ParseHex2(TQK_StrBuf *buf)
{
    return (uint8_t)ParseOr0(buf, 2, true);
}

/* Four hex digits reach at most 0xFFFF, so the cast loses nothing; the digit limits of the other
   narrow parsers fit their types in the same way. */
uint16_t StrBuf_ParseHex4(TQK_StrBuf *buf)
{
    return (uint16_t)ParseOr0(buf, 4, true);
}

uint32_t StrBuf_ParseHex32(TQK_StrBuf *buf)
{
    return ParseOr0(buf, 8, true);
}

uint8_t StrBuf_ParseDec1(TQK_StrBuf *buf)
{
    return (uint8_t)ParseOr0(buf, 1, false);
}

uint8_t StrBuf_ParseDec2(TQK_StrBuf *buf)
{
    return (uint8_t)ParseOr0(buf, 2, false);
}

uint16_t StrBuf_ParseDec4(TQK_StrBuf *buf)
{
    return (uint16_t)ParseOr0(buf, 4, false);
}

uint32_t StrBuf_ParseDec8(TQK_StrBuf *buf)
{
    return ParseOr0(buf, 8, false);
}

/* Reads a single decimal digit at the cursor, with anything but 0 meaning true. Words such as
   "True" give false. */
bool StrBuf_ParseBool(TQK_StrBuf *buf)
{
    return ParseOr0(buf, 1, false) != 0;
}

uint32_t StrBuf_ParseUInt(TQK_StrBuf *buf)
{
    return ParseOr0(buf, 10, false);
}

int32_t StrBuf_ParseInt(TQK_StrBuf *buf)
{
    uint32_t v = 0;
    return StrBuf_ParseNumber(buf, &v, 10, false, true, false) ? (int32_t)v : 0;
}

bool StrBuf_ParseIpv4(TQK_StrBuf *buf, uint32_t *out)
{
    uint32_t result = 0;
    if (out != NULL)
        *out = 0;
    if (!IsUsable(buf))
        return false;
    for (int shift = 24; shift >= 0; shift -= 8) {
        uint32_t count = StrBuf_CountDigits(buf, false);
        /* Each part must start with a digit. On failure out is 0, while the cursor stays behind
           the parts already read. */
        if (count == 0) {
            if (out != NULL)
                *out = 0;
            return false;
        }
        if (count > 3)
            count = 3;
        uint32_t part = 0;
        /* Reading one digit at a time keeps the parser within the counted digits, so it cannot run
           on into the following part. */
        for (uint32_t i = 0; i < count; ++i)
            part = part * 10 + StrBuf_ParseDec1(buf);
        SkipSeparator(buf);
        result |= (part % 256) << shift;
    }
    if (out != NULL)
        *out = result;
    return true;
}

/* ---- Dates and times ---- */

static const char *const kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
static const char *const kDayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

TQK_StrBuf *StrBuf_AppendTime(TQK_StrBuf *buf, const TQK_DateTime *time)
{
    if (time == NULL)
        return buf;
    StrBuf_AppendDec2(buf, time->hour);
    StrBuf_AppendChar(buf, ':');
    StrBuf_AppendDec2(buf, time->minute);
    StrBuf_AppendChar(buf, ':');
    return StrBuf_AppendDec2(buf, time->second);
}

TQK_StrBuf *StrBuf_AppendDate(TQK_StrBuf *buf, const TQK_DateTime *date)
{
    if (date == NULL)
        return buf;
    StrBuf_AppendDec2(buf, date->day);
    StrBuf_AppendChar(buf, '/');
    StrBuf_AppendDec2(buf, date->month);
    StrBuf_AppendChar(buf, '/');
    /* The year has to be reduced here, because StrBuf_AppendDec2 first cuts to a byte: 2024 would
       become 232 and print "32" instead of "24". */
    return StrBuf_AppendDec2(buf, date->year % 100u);
}

TQK_StrBuf *StrBuf_AppendDateAndTime(TQK_StrBuf *buf, const TQK_DateTime *dateTime, const char *separator)
{
    /* With a null dateTime both the date and the time add nothing, so just the separator is
       appended. */
    StrBuf_AppendDate(buf, dateTime);
    StrBuf_Append(buf, separator);
    return StrBuf_AppendTime(buf, dateTime);
}

TQK_StrBuf *StrBuf_AppendTimeAndDate(TQK_StrBuf *buf, const TQK_DateTime *dateTime, const char *separator)
{
    StrBuf_AppendTime(buf, dateTime);
    StrBuf_Append(buf, separator);
    return StrBuf_AppendDate(buf, dateTime);
}

TQK_StrBuf *StrBuf_AppendIsoDate(TQK_StrBuf *buf, const TQK_DateTime *date)
{
    if (date == NULL)
        return buf;
    StrBuf_AppendDec4(buf, date->year);
    StrBuf_AppendChar(buf, '-');
    StrBuf_AppendDec2(buf, date->month);
    StrBuf_AppendChar(buf, '-');
    return StrBuf_AppendDec2(buf, date->day);
}

TQK_StrBuf *StrBuf_AppendIsoDateTime(TQK_StrBuf *buf, const TQK_DateTime *dateTime)
{
    StrBuf_AppendIsoDate(buf, dateTime);
    StrBuf_AppendChar(buf, 'T');
    return StrBuf_AppendTime(buf, dateTime);
}

TQK_StrBuf *StrBuf_AppendUtcOffset(TQK_StrBuf *buf, int32_t seconds)
{
    /* The sign is written separately, so hours and minutes come from the magnitude: 19800 gives
       "+0530" and -12600 gives "-0330". */
    uint32_t magnitude = CUtil_Abs(seconds);
    StrBuf_AppendChar(buf, seconds < 0 ? '-' : '+');
    StrBuf_AppendDec2(buf, (magnitude / 3600) % 24);
    return StrBuf_AppendDec2(buf, (magnitude % 3600) / 60);
}

/* Months count from 1, whereas StrBuf_DayName counts from 0 for Sunday. Out of range both return
   an empty string, not null, so the result can be appended directly. */
const char *StrBuf_MonthName(uint32_t month)
{
    return (month >= 1 && month <= 12) ? kMonthNames[month - 1] : "";
}

const char *StrBuf_DayName(uint32_t day)
{
    return day <= 6 ? kDayNames[day] : "";
}

/* Callers ask for two digits, so the value is at most 99 and fits the byte. The field keeps its
   earlier value when no number is found. */
static bool ParseField(TQK_StrBuf *buf, uint32_t digits, uint8_t *field)
{
    uint32_t v = 0;
    if (!StrBuf_ParseNumber(buf, &v, digits, false, false, false))
        return false;
    *field = (uint8_t)v;
    return true;
}

bool StrBuf_ParseTime(TQK_StrBuf *buf, TQK_DateTime *time)
{
    if (time == NULL)
        return false;
    CUtil_ClearTime(time);
    if (!ParseField(buf, 2, &time->hour))
        return false;
    /* A separator is expected between the fields. SkipSeparator takes any character, even a digit,
       so a packed "123456" would lose its 3 here. */
    SkipSeparator(buf);
    if (!ParseField(buf, 2, &time->minute))
        return false;
    SkipSeparator(buf);
    return ParseField(buf, 2, &time->second);
}

/* A date field must have exactly `digits` digits at the cursor. */
static bool ParseExactField(TQK_StrBuf *buf, uint32_t digits, uint32_t *value)
{
    /* Counting first is what makes the field strict: StrBuf_ParseNumber alone would skip leading
       junk and accept fewer digits. A packed "20240105" fails at the year because eight digits are
       counted. */
    if (StrBuf_CountDigits(buf, false) != digits)
        return false;
    return StrBuf_ParseNumber(buf, value, digits, false, false, false);
}

bool StrBuf_ParseDate(TQK_StrBuf *buf, TQK_DateTime *date)
{
    uint32_t v = 0;
    if (date == NULL)
        return false;
    /* The defaults are set before anything is read, so a failed parse leaves defined values.
       Fields read before the failure keep what was parsed. */
    CUtil_DefaultDate(date);
    if (!IsUsable(buf))
        return false;
    if (!ParseExactField(buf, 4, &v))
        return false;
    date->year = (uint16_t)v;
    SkipSeparator(buf);
    if (!ParseExactField(buf, 2, &v))
        return false;
    date->month = (uint8_t)v;
    SkipSeparator(buf);
    if (!ParseExactField(buf, 2, &v))
        return false;
    date->day = (uint8_t)v;
    return true;
}

bool StrBuf_ParseDateTime(TQK_StrBuf *buf, TQK_DateTime *dateTime)
{
    if (!StrBuf_ParseDate(buf, dateTime))
        return false;
    /* One character of any kind may stand between date and time, such as the 'T' written by
       StrBuf_AppendIsoDateTime or a blank. */
    SkipSeparator(buf);
    return StrBuf_ParseTime(buf, dateTime);
}

/* ---- Text decoding ---- */

TQK_StrBuf *StrBuf_UrlDecode(TQK_StrBuf *buf)
{
    if (!IsUsable(buf))
        return buf;
    const char *end = buf->begin + buf->limit;
    const char *r = buf->cursor;
    /* Decoding works in place: each step reads at least as many characters as it writes, so w
       cannot overtake r. */
    char *w = buf->cursor;
    while (r < end && *r != '\0') {
        char c = *r;
        if (c == '%') {
            if (r + 1 >= end || r[1] == '\0')
                break; /* a final '%' is dropped */
            if (r + 2 >= end || r[2] == '\0') {
                ++r; /* '%' with one character left: drop the '%' only */
                continue;
            }
            /* An invalid first digit counts as 0, and an invalid second one leaves just the high
               half: "%4Z" decodes to 0x40, '@'. All three characters are consumed either way. */
            uint8_t byte = (uint8_t)(StrBuf_HexValue(r[1]) << 4);
            if (CUtil_IsHexChar(r[2], true))
                byte = (uint8_t)(byte | StrBuf_HexValue(r[2]));
            *w++ = (char)byte;
            r += 3;
        } else if (c == '+') {
            *w++ = ' ';
            ++r;
        } else {
            *w++ = c;
            ++r;
        }
    }
    /* Full storage without a NUL can bring w to the storage end, so it is pulled back and the last
       character gives way to the terminator. */
    if (w > LastSlot(buf))
        w = LastSlot(buf);
    *w = '\0';
    buf->cursor = w;
    return buf;
}

/* ---- Streaming ---- */

bool StrBuf_WriteThrough(TQK_StrBuf *buf, const void *data, uint32_t len, TQK_StrBufFlushFn flush, void *ctx)
{
    /* A capacity below 2 holds no byte besides the terminator slot, so no
     * block could ever be handed on. */
    if (!IsUsable(buf) || buf->limit < 2 || flush == NULL)
        return false;
    uint32_t block = buf->limit - 1;

    /* A call with len 0 ends the stream: the held bytes go out with the last argument set to 1. If
       nothing is held, flush is not called at all. */
    if (len == 0) {
        uint32_t held = (uint32_t)(buf->cursor - buf->begin);
        if (held == 0)
            return true;
        /* The cursor is reset before the callback, so the buffer counts as empty even if flush
           fails. */
        buf->cursor = buf->begin;
        return flush(buf->begin, held, ctx, 1) != 0;
    }
    if (data == NULL)
        return false;

    const char *src = (const char *)data;
    uint32_t remaining = len;
    for (;;) {
        /* Input is gathered into full blocks. With a limit of 5 the block is 4, so ten bytes into
           an empty buffer cause two flushes and leave two bytes for the next call or the closing
           one. */
        uint32_t room = block - (uint32_t)(buf->cursor - buf->begin);
        uint32_t take = room < remaining ? room : remaining;
        memcpy(buf->cursor, src, take);
        buf->cursor += take;
        src += take;
        /* An exactly filled block does not stop here; it is flushed at once, so a successful call
           returns with at least one place free. */
        if (room > remaining)
            return true;
        remaining -= take;
        buf->cursor = buf->begin;
        /* On failure the block just offered is no longer held and the rest of data is not taken,
           so the caller cannot resume by repeating the call. */
        if (!flush(buf->begin, block, ctx, 0))
            return false;
        if (remaining == 0)
            return true;
    }
}

/* Moves the bytes from begin + count to end (NULs included) to the front,
 * leaves the cursor and the received mark after them and terminates. */
static void DropFront(TQK_StrBuf *buf, uint32_t count, char *end)
{
    size_t length = (size_t)(end - buf->begin);
    /* A count at or beyond the held length leaves the buffer empty instead of underflowing. */
    size_t keep = count < length ? length - count : 0;
    /* memmove is needed because source and target overlap when more bytes are kept than dropped. */
    if (keep > 0)
        memmove(buf->begin, end - keep, keep);
    buf->cursor = buf->begin + keep;
    buf->received = buf->cursor;
    *buf->cursor = '\0';
}

/* The end of the buffered bytes: the cursor, or the received mark when the
 * line reader left bytes after the cursor. A mark outside the storage (a
 * buffer copied or set up by hand) counts as none. */
static char *ReceivedEnd(const TQK_StrBuf *buf)
{
    char *mark = buf->received;
    if (mark > buf->cursor && mark <= LastSlot(buf))
        return mark;
    return buf->cursor;
}

/* Adds one read behind the cursor and returns the total number of bytes now held, not the number
   just read. A result of 0 or less from the callback is handed back unchanged. */
int32_t StrBuf_Fill(TQK_StrBuf *buf, uint32_t drop, int32_t arg, uint32_t maxRead, TQK_StrBufReadFn read,
                    void *ctx)
{
    if (!IsUsable(buf))
        return -1;
    /* Dropping comes before the room is measured, so the space it frees is available to this read. */
    if (drop > 0)
        DropFront(buf, drop, ReceivedEnd(buf));
    if (read == NULL)
        return -1;
    /* The free room already leaves out the last slot, so the NUL fits even when the callback fills
       all of max. */
    uint32_t max = StrBuf_Free(buf);
    if (max == 0)
        return TQK_STRBUF_FULL;
    if (maxRead != 0 && maxRead < max)
        max = maxRead;
    int32_t n = read(buf->cursor, max, ctx, arg);
    if (n <= 0)
        return n;
    if ((uint32_t)n > max) /* a reader that claims more than it may store */
        n = (int32_t)max;
    buf->cursor += n;
    buf->received = buf->cursor;
    *buf->cursor = '\0';
    return (int32_t)(buf->cursor - buf->begin);
}

bool StrBuf_ReadLine(TQK_StrBuf *buf, int32_t arg, TQK_StrBufReadFn read, void *ctx)
{
    if (!IsUsable(buf))
        return false;
    /* A cursor beyond the front marks where the previous line ended. That line is dropped and the
       bytes behind it move to the front, so a returned line is valid only until the next call, and
       the cursor must not be moved in between. */
    if (buf->cursor > buf->begin) {
        DropFront(buf, (uint32_t)(buf->cursor - buf->begin), ReceivedEnd(buf));
    } else if (StrBuf_Fill(buf, 0, arg, 0, read, ctx) <= 0) {
        return false;
    }

    for (;;) {
        /* The search covers only bytes up to the cursor, as those behind it may be left over from
           earlier contents. */
        char *lf = (char *)memchr(buf->begin, '\n', (size_t)(buf->cursor - buf->begin));
        if (lf != NULL) {
            *lf = '\0';
            if (lf > buf->begin && lf[-1] == '\r')
                lf[-1] = '\0';
            /* The order matters: the mark must take the end of the received bytes before the
               cursor moves to the next line. For "ab\r\ncd" the text becomes "ab", the mark is 6
               and the cursor 4; the next call drops four bytes and goes on with "cd". */
            buf->received = buf->cursor;
            buf->cursor = lf + 1;
            return true;
        }
        if (!HasRoomAt(buf, buf->cursor))
            return false; /* the line does not fit */
        if (StrBuf_Fill(buf, 0, arg, 0, read, ctx) <= 0)
            return false;
    }
}
