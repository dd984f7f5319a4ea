/* base64 - RFC 4648 Base64 text for bytes, in caller storage.
 *
 * The SMTP client encodes AUTH LOGIN credentials and attachment chunks with
 * it; the decoder completes the module. Standard alphabet with '=' padding,
 * no line breaks. Nothing here allocates, keeps state or reads past the
 * byte count it is given.
 */
#ifndef QV_CTOOLKIT_BASE64_H
#define QV_CTOOLKIT_BASE64_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Characters that count bytes encode to (padding included), without NUL. */
size_t Base64_EncodedLength(size_t count);

/* Encodes count bytes into out. Returns the number of characters written, or
 * -1 when count is 0 or the text does not fit in outSize characters; on
 * failure nothing is written. No terminator is written. */
int Base64_Encode(const void *data, size_t count, char *out, size_t outSize);

/* Encodes the characters of a NUL-terminated text and terminates the
 * result. Returns the number of characters before the NUL, or -1 when the
 * text is empty or null, or when the characters and their NUL do not fit;
 * on failure out holds an empty text (when outSize is at least 1). */
int Base64_EncodeString(const char *text, char *out, size_t outSize);

/* Bytes a well-formed Base64 text decodes to: (length / 4) * 3 minus its
 * trailing '=' characters; 0 for a null text, never negative. */
size_t Base64_DecodedLength(const char *text);

/* Decodes a NUL-terminated Base64 text into out, which must hold
 * Base64_DecodedLength(text) bytes. Fails when the length is not a multiple
 * of 4, a character is outside the alphabet, '=' appears anywhere but as the
 * one or two last characters, or out is too small. The text is checked as it
 * is decoded, in one pass: a length or size failure writes nothing, a bad
 * character may leave the groups before it decoded in out. */
bool Base64_Decode(const char *text, uint8_t *out, size_t outSize);

#ifdef __cplusplus
}
#endif

#endif
