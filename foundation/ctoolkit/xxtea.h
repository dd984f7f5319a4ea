/* xxtea - the corrected block TEA cipher over 32-bit words, enciphering
 * device payloads in place.
 *
 * The Qt cipher wrappers cut payloads into pieces and call the byte-level
 * functions with the payload key. Words are read from bytes little-endian.
 * The key is the first 16 bytes of a key text that must be longer than 16
 * characters. The cipher gives no integrity check and a block of one word
 * passes unchanged, so it hides payloads from casual readers only; the
 * device link's TLS and shared-key check carry the real protection. Nothing
 * here allocates or keeps state.
 */
#ifndef QV_CTOOLKIT_XXTEA_H
#define QV_CTOOLKIT_XXTEA_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Shortest key text accepted is this many characters plus one. */
#define XXTEA_KEY_BYTES 16

/* The published block cipher: enciphers n words when n > 1, deciphers -n
 * words when n < -1, leaves the words alone for -1, 0 and 1. */
void Xxtea_Crypt(uint32_t *words, int n, const uint32_t key[4]);

/* Enciphers / deciphers count words with the key taken from keyText.
 * Returns false and changes nothing when keyText is null, has 16
 * characters or fewer, or count exceeds INT_MAX. */
bool Xxtea_EncryptWords(uint32_t *words, size_t count, const char *keyText);
bool Xxtea_DecryptWords(uint32_t *words, size_t count, const char *keyText);

/* Byte forms: first pad *length with zero bytes up to a multiple of 4 and
 * update *length (bytes must have room for 3 more), then encipher or
 * decipher *length / 4 little-endian words. The padding happens even when
 * the key is refused (false). Any alignment of bytes is fine. */
bool Xxtea_EncryptBytes(uint8_t *bytes, size_t *length, const char *keyText);
bool Xxtea_DecryptBytes(uint8_t *bytes, size_t *length, const char *keyText);

#ifdef __cplusplus
}
#endif

#endif
