/* base64 - RFC 4648 Base64 encoder and decoder. */
#include "foundation/ctoolkit/base64.h"

#include <limits.h>
#include <string.h>

/* Converts bytes to padded Base64 text and back. Encoding turns each full group of three bytes
   into two look-ups in a pair table and builds a final one or two bytes from the single-character
   alphabet; the string variant calls the byte encoder and then terminates the result. Decoding
   maps four characters at a time through a reverse table, checking and unpacking in one pass, and
   treats the last group apart because padding is accepted only there. */
static const char kAlphabet[64] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

/* The two characters of every 12-bit value: entry v is kAlphabet[v >> 6]
   followed by kAlphabet[v & 63], so a group of three bytes takes two
   look-ups. */
#define QK_B64_PAIRS(c) c "A" c "B" c "C" c "D" c "E" c "F" c "G" c "H" c "I" c "J" c "K" c "L" \
     c "M" c "N" c "O" c "P" c "Q" c "R" c "S" c "T" c "U" c "V" c "W" c "X" c "Y" c "Z" c "a" \
     c "b" c "c" c "d" c "e" c "f" c "g" c "h" c "i" c "j" c "k" c "l" c "m" c "n" c "o" c "p" \
     c "q" c "r" c "s" c "t" c "u" c "v" c "w" c "x" c "y" c "z" c "0" c "1" c "2" c "3" c "4" \
     c "5" c "6" c "7" c "8" c "9" c "+" c "/"
/* Rows and columns must stay in alphabet order, because the 12-bit value is the index: value 1
   sits at offset 2 and reads "AB". The extra byte holds the literal's terminator. */
static const char kPairs[4096 * 2 + 1] =
    QK_B64_PAIRS("A") QK_B64_PAIRS("B") QK_B64_PAIRS("C") QK_B64_PAIRS("D") QK_B64_PAIRS("E")
    QK_B64_PAIRS("F") QK_B64_PAIRS("G") QK_B64_PAIRS("H") QK_B64_PAIRS("I") QK_B64_PAIRS("J")
    QK_B64_PAIRS("K") QK_B64_PAIRS("L") QK_B64_PAIRS("M") QK_B64_PAIRS("N") QK_B64_PAIRS("O")
    QK_B64_PAIRS("P") QK_B64_PAIRS("Q") QK_B64_PAIRS("R") QK_B64_PAIRS("S") QK_B64_PAIRS("T")
    QK_B64_PAIRS("U") QK_B64_PAIRS("V") QK_B64_PAIRS("W") QK_B64_PAIRS("X") QK_B64_PAIRS("Y")
    QK_B64_PAIRS("Z") QK_B64_PAIRS("a") QK_B64_PAIRS("b") QK_B64_PAIRS("c") QK_B64_PAIRS("d")
    QK_B64_PAIRS("e") QK_B64_PAIRS("f") QK_B64_PAIRS("g") QK_B64_PAIRS("h") QK_B64_PAIRS("i")
    QK_B64_PAIRS("j") QK_B64_PAIRS("k") QK_B64_PAIRS("l") QK_B64_PAIRS("m") QK_B64_PAIRS("n")
    QK_B64_PAIRS("o") QK_B64_PAIRS("p") QK_B64_PAIRS("q") QK_B64_PAIRS("r") QK_B64_PAIRS("s")
    QK_B64_PAIRS("t") QK_B64_PAIRS("u") QK_B64_PAIRS("v") QK_B64_PAIRS("w") QK_B64_PAIRS("x")
    QK_B64_PAIRS("y") QK_B64_PAIRS("z") QK_B64_PAIRS("0") QK_B64_PAIRS("1") QK_B64_PAIRS("2")
    QK_B64_PAIRS("3") QK_B64_PAIRS("4") QK_B64_PAIRS("5") QK_B64_PAIRS("6") QK_B64_PAIRS("7")
    QK_B64_PAIRS("8") QK_B64_PAIRS("9") QK_B64_PAIRS("+") QK_B64_PAIRS("/");
#undef QK_B64_PAIRS

/* Rounds up to whole groups: 1 and 3 bytes both give 4 characters, 4 bytes give 8. */
size_t Base64_EncodedLength(size_t count)
{
    /* Up to this bound neither count + 2 nor the multiplication by 4 can wrap. Above it SIZE_MAX
       marks a length that cannot be held, which Base64_Encode refuses through its INT_MAX test. */
    if (count > (SIZE_MAX / 4 - 1) * 3)
        return SIZE_MAX;
    return (count + 2) / 3 * 4;
}

int Base64_Encode(const void *data, size_t count, char *out, size_t outSize)
{
    const uint8_t *in = (const uint8_t *)data;
    size_t need = Base64_EncodedLength(count);
    /* The INT_MAX limit keeps the character count representable in the int result. */
    if (count == 0 || data == NULL || out == NULL || need > outSize || need > (size_t)INT_MAX)
        return -1;

    char *o = out;
    size_t i = 0;
    for (; i + 3 <= count; i += 3, o += 4) {
        /* Bytes 4D 61 6E give g = 0x4D616E; the upper half 0x4D6 looks up "TW" and the lower half
           0x16E looks up "Fu". */
        uint32_t g = (uint32_t)in[i] << 16 | (uint32_t)in[i + 1] << 8 | in[i + 2];
        memcpy(o, kPairs + 2 * (g >> 12), 2);
        memcpy(o + 2, kPairs + 2 * (g & 0xfff), 2);
    }
    /* The tail reads only the bytes that exist; missing bits are zero. */
    size_t rest = count - i;
    if (rest > 0) {
        /* The lone byte 4D becomes "TQ==", and the two bytes 4D 61 become "TWE=". */
        uint32_t g = (uint32_t)in[i] << 16;
        if (rest == 2)
            g |= (uint32_t)in[i + 1] << 8;
        *o++ = kAlphabet[g >> 18];
        *o++ = kAlphabet[(g >> 12) & 63];
        *o++ = rest == 2 ? kAlphabet[(g >> 6) & 63] : '=';
        *o++ = '=';
    }
    return (int)(o - out);
}

int Base64_EncodeString(const char *text, char *out, size_t outSize)
{
    if (out == NULL || outSize == 0)
        return -1;
    int n = text ? Base64_Encode(text, strlen(text), out, outSize) : -1;
    /* When n equals outSize the characters fitted but the NUL does not: a three-character text
       needs 5 bytes, not 4. The encoder has already filled out by then, so it is emptied again. */
    if (n < 0 || (size_t)n >= outSize) {
        /* No room for the terminator: callers use the result as a C text. */
        out[0] = '\0';
        return -1;
    }
    out[n] = '\0';
    return n;
}

static size_t TrailingPads(const char *text, size_t len)
{
    size_t pads = 0;
    while (pads < len && text[len - 1 - pads] == '=')
        pads++;
    return pads;
}

size_t Base64_DecodedLength(const char *text)
{
    if (text == NULL)
        return 0;
    size_t len = strlen(text);
    size_t full = len / 4 * 3;
    size_t pads = TrailingPads(text, len);
    /* The whole run of '=' is counted, so "====" has 4 pads against 3 bytes; the comparison keeps
       the unsigned subtraction from wrapping. */
    return pads >= full ? 0 : full - pads;
}

/* Value of each byte as an alphabet character; 255 for every other byte
   ('=' included), so one test of the top bit of four values ORed together
   finds a bad character anywhere in a group. */
static const uint8_t kDecode[256] = {
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,  62, 255, 255, 255,  63,
     52,  53,  54,  55,  56,  57,  58,  59,  60,  61, 255, 255, 255, 255, 255, 255,
    255,   0,   1,   2,   3,   4,   5,   6,   7,   8,   9,  10,  11,  12,  13,  14,
     15,  16,  17,  18,  19,  20,  21,  22,  23,  24,  25, 255, 255, 255, 255, 255,
    255,  26,  27,  28,  29,  30,  31,  32,  33,  34,  35,  36,  37,  38,  39,  40,
     41,  42,  43,  44,  45,  46,  47,  48,  49,  50,  51, 255, 255, 255, 255, 255,
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
};

bool Base64_Decode(const char *text, uint8_t *out, size_t outSize)
{
    if (text == NULL)
        return false;
    size_t len = strlen(text);
    if (len % 4 != 0)
        return false;
    /* Empty text succeeds before out is looked at, so out may be null here. Past this point len is
       at least 4, which the look-back for padding and the last-group pointer need. */
    if (len == 0)
        return true;
    /* Padding only closes the last group, so the decoded length is exact;
       a third '=' fails as a character outside the alphabet. */
    size_t pads = text[len - 1] == '=' ? (text[len - 2] == '=' ? 2 : 1) : 0;
    size_t need = len / 4 * 3 - pads;
    if (need > outSize || out == NULL)
        return false;

    /* One pass: every group is checked as it is decoded. */
    const unsigned char *in = (const unsigned char *)text;
    const unsigned char *last = in + len - 4;
    uint8_t *o = out;
    for (; in < last; in += 4, o += 3) {
        uint32_t a = kDecode[in[0]], b = kDecode[in[1]], c = kDecode[in[2]], d = kDecode[in[3]];
        /* Valid values end at 63, so only the 255 entries set this bit. A '=' before the last
           group is caught here as well. */
        if ((a | b | c | d) & 0x80)
            return false;
        uint32_t g = a << 18 | b << 12 | c << 6 | d;
        o[0] = (uint8_t)(g >> 16);
        o[1] = (uint8_t)(g >> 8);
        o[2] = (uint8_t)g;
    }
    /* Padded positions count as zero instead of going through the table, where '=' would be
       rejected. The first two characters are always looked up, so "====" fails. */
    uint32_t a = kDecode[in[0]], b = kDecode[in[1]];
    uint32_t c = pads >= 2 ? 0 : kDecode[in[2]];
    uint32_t d = pads >= 1 ? 0 : kDecode[in[3]];
    if ((a | b | c | d) & 0x80)
        return false;
    uint32_t g = a << 18 | b << 12 | c << 6 | d;
    *o++ = (uint8_t)(g >> 16);
    /* Two pads leave one byte and one pad leaves two, matching need exactly, so nothing is stored
       past the size checked above. */
    if (pads < 2)
        *o++ = (uint8_t)(g >> 8);
    if (pads < 1)
        *o = (uint8_t)g;
    return true;
}
