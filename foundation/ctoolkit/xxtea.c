/* xxtea - the corrected block TEA cipher (Wheeler and Needham). */
#include "foundation/ctoolkit/xxtea.h"

#include <limits.h>

/* Enciphers or deciphers a block in place, with the sign of the word count choosing the direction.
   The text-key functions check the count, build four key words from the text and pass a signed
   count to the cipher body. That body is one macro expanded twice, for word arrays and for bytes
   read and written as little-endian words, so both forms give the same result for the same word
   values. This constant is added to the running sum on each enciphering round and subtracted on
   each deciphering round. */
#define XXTEA_DELTA 0x9E3779B9u
/* Mixes the neighbouring words y and z with the sum and one key word; it reads y, z, sum, p, e and
   key from the code around it. The loops leave p at count - 1 when enciphering and at 0 when
   deciphering, which is the index the step after each loop needs. Short blocks get more rounds: 2
   words take 6 + 52 / 2 = 32, while 53 or more take 6. Deciphering starts from rounds times the
   constant, modulo 2^32, and walks the sum back to 0. */
#define XXTEA_MX (((z >> 5 ^ y << 2) + (y >> 3 ^ z << 4)) ^ ((sum ^ y) + (key[(p & 3) ^ e] ^ z)))

/* One body for the word array and the little-endian byte array; GET/SET
 * name word i of the block. */
#define XXTEA_BODY(GET, SET)                                                   \
    uint32_t y, z, sum;                                                        \
    unsigned p, rounds, e;                                                     \
    if (n > 1) {                                                               \
        unsigned count = (unsigned)n;                                          \
        rounds = 6 + 52 / count;                                               \
        sum = 0;                                                               \
        z = GET(count - 1);                                                    \
        do {                                                                   \
            sum += XXTEA_DELTA;                                                \
            e = (sum >> 2) & 3;                                                \
            for (p = 0; p < count - 1; p++) {                                  \
                y = GET(p + 1);                                                \
                z = GET(p) + XXTEA_MX;                                         \
                SET(p, z);                                                     \
            }                                                                  \
            y = GET(0);                                                        \
            z = GET(count - 1) + XXTEA_MX;                                     \
            SET(count - 1, z);                                                 \
        } while (--rounds);                                                    \
    } else if (n < -1) {                                                       \
        unsigned count = 0u - (unsigned)n;                                     \
        rounds = 6 + 52 / count;                                               \
        sum = rounds * XXTEA_DELTA;                                            \
        y = GET(0);                                                            \
        do {                                                                   \
            e = (sum >> 2) & 3;                                                \
            for (p = count - 1; p > 0; p--) {                                  \
                z = GET(p - 1);                                                \
                y = GET(p) - XXTEA_MX;                                         \
                SET(p, y);                                                     \
            }                                                                  \
            z = GET(count - 1);                                                \
            y = GET(0) - XXTEA_MX;                                             \
            SET(0, y);                                                         \
            sum -= XXTEA_DELTA;                                                \
        } while (--rounds);                                                    \
    }

/* The index is bracketed because the body passes expressions such as p + 1. */
#define WORD_GET(i) (v[(i)])
#define WORD_SET(i, x) (v[(i)] = (x))

void Xxtea_Crypt(uint32_t *v, int n, const uint32_t key[4])
{
    XXTEA_BODY(WORD_GET, WORD_SET)
}

static uint32_t LoadLe(const uint8_t *b)
{
    /* Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more shifted by
       24 would not fit. Bytes 61 62 63 64 (hex) give 0x64636261. */
    return (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
}

static void StoreLe(uint8_t *b, uint32_t x)
{
    b[0] = (uint8_t)x;
    b[1] = (uint8_t)(x >> 8);
    b[2] = (uint8_t)(x >> 16);
    b[3] = (uint8_t)(x >> 24);
}

/* Going through single bytes avoids alignment demands and gives the same words on a host of either
   byte order. */
#define BYTE_GET(i) LoadLe(bytes + 4u * (i))
#define BYTE_SET(i, x) StoreLe(bytes + 4u * (i), (x))

static void CryptBytes(uint8_t *bytes, int n, const uint32_t key[4])
{
    XXTEA_BODY(BYTE_GET, BYTE_SET)
}

/* The key is the first 16 bytes of a text longer than 16 characters. */
static bool KeyFromText(const char *keyText, uint32_t key[4])
{
    if (keyText == NULL)
        return false;
    /* Checks 17 characters, indexes 0 to 16, and stops at the first terminator, so a shorter text
       is not read past its end. A text of exactly 16 characters fails at index 16. */
    for (int i = 0; i <= XXTEA_KEY_BYTES; i++)
        if (keyText[i] == '\0')
            return false;
    /* Characters after the sixteenth do not affect the key. */
    for (int i = 0; i < 4; i++)
        key[i] = LoadLe((const uint8_t *)keyText + 4 * i);
    return true;
}

static bool CryptWordsWithText(uint32_t *words, size_t count, const char *keyText, int sign)
{
    uint32_t key[4];
    /* Checked before any word is touched; the limit also keeps the cast and the negated count
       within int. */
    if (count > (size_t)INT_MAX || !KeyFromText(keyText, key))
        return false;
    /* Three words with sign -1 pass -3, which deciphers. Counts of 0 and 1 leave the data alone
       and still return true. */
    Xxtea_Crypt(words, sign * (int)count, key);
    return true;
}

bool Xxtea_EncryptWords(uint32_t *words, size_t count, const char *keyText)
{
    return CryptWordsWithText(words, count, keyText, 1);
}

bool Xxtea_DecryptWords(uint32_t *words, size_t count, const char *keyText)
{
    return CryptWordsWithText(words, count, keyText, -1);
}

static bool CryptBytesWithText(uint8_t *bytes, size_t *length, const char *keyText, int sign)
{
    if (length == NULL)
        return false;
    /* A length of 5 grows to 8 with three zero bytes, giving 2 words. This must precede the
       division below, which would otherwise drop the tail. */
    while (*length % 4 != 0)
        bytes[(*length)++] = 0;
    uint32_t key[4];
    size_t words = *length / 4;
    if (words > (size_t)INT_MAX || !KeyFromText(keyText, key))
        return false;
    /* The length before padding is not stored anywhere, so after deciphering *length is still the
       padded one; a caller that needs the exact size must carry it separately. */
    CryptBytes(bytes, sign * (int)words, key);
    return true;
}

bool Xxtea_EncryptBytes(uint8_t *bytes, size_t *length, const char *keyText)
{
    return CryptBytesWithText(bytes, length, keyText, 1);
}

bool Xxtea_DecryptBytes(uint8_t *bytes, size_t *length, const char *keyText)
{
    return CryptBytesWithText(bytes, length, keyText, -1);
}
