/* base64 - RFC 4648 Base64 encoder and decoder. */
#include "foundation/ctoolkit/base64.h"

#include <limits.h>
#include <string.h>

static const char kAlphabet[64] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

size_t Base64_EncodedLength(size_t count)
{
    if (count > (SIZE_MAX / 4 - 1) * 3)
        return SIZE_MAX;
    return (count + 2) / 3 * 4;
}

int Base64_Encode(const void *data, size_t count, char *out, size_t outSize)
{
    const uint8_t *in = (const uint8_t *)data;
    size_t need = Base64_EncodedLength(count);
    if (count == 0 || data == NULL || out == NULL || need > outSize || need > (size_t)INT_MAX)
        return -1;

    char *o = out;
    size_t i = 0;
    for (; i + 3 <= count; i += 3) {
        uint32_t g = (uint32_t)in[i] << 16 | (uint32_t)in[i + 1] << 8 | in[i + 2];
        *o++ = kAlphabet[g >> 18];
        *o++ = kAlphabet[(g >> 12) & 63];
        *o++ = kAlphabet[(g >> 6) & 63];
        *o++ = kAlphabet[g & 63];
    }
    /* The tail reads only the bytes that exist; missing bits are zero. */
    size_t rest = count - i;
    if (rest > 0) {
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
    return pads >= full ? 0 : full - pads;
}

/* Value of an alphabet character, -1 for anything else ('=' included). */
static int DecodeChar(unsigned char c)
{
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

bool Base64_Decode(const char *text, uint8_t *out, size_t outSize)
{
    if (text == NULL)
        return false;
    size_t len = strlen(text);
    if (len % 4 != 0)
        return false;
    size_t pads = TrailingPads(text, len);
    /* Padding only closes the last group, so the decoded length is exact. */
    if (pads > 2)
        return false;
    size_t need = Base64_DecodedLength(text);
    if (need > outSize || (need > 0 && out == NULL))
        return false;
    for (size_t i = 0; i < len - pads; i++)
        if (DecodeChar((unsigned char)text[i]) < 0)
            return false;

    uint8_t *o = out;
    for (size_t i = 0; i < len; i += 4) {
        uint32_t g = 0;
        int chars = 0;
        for (int k = 0; k < 4; k++) {
            int v = DecodeChar((unsigned char)text[i + k]);
            if (v >= 0) {
                g |= (uint32_t)v << (18 - 6 * k);
                chars++;
            }
        }
        *o++ = (uint8_t)(g >> 16);
        if (chars > 2)
            *o++ = (uint8_t)(g >> 8);
        if (chars > 3)
            *o++ = (uint8_t)g;
    }
    return true;
}
