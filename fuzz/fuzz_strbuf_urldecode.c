/* Fuzz target: StrBuf_UrlDecode in place over arbitrary storage of exactly
 * the input's size, from a cursor picked by the first byte. The decoded text
 * must end with a NUL inside the storage, never be longer than the text it
 * came from, leave everything before the cursor untouched, and the cursor
 * must stand on the new NUL. */
#include "foundation/ctoolkit/strbuf.h"

#include <stdlib.h>
#include <string.h>

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2 || size > 0xFFFF)
        return 0;
    const uint32_t limit = (uint32_t)(size - 1);
    char *storage = malloc(limit);
    char *original = malloc(limit);
    if (storage == NULL || original == NULL) {
        free(storage);
        free(original);
        return 0;
    }
    memcpy(storage, data + 1, limit);
    memcpy(original, storage, limit);
    const uint32_t start = data[0] % limit;
    const char *oldNul = memchr(original + start, 0, limit - start);
    const size_t oldLen = oldNul != NULL ? (size_t)(oldNul - (original + start)) : limit - start;

    TQK_StrBuf buf;
    StrBuf_Attach(&buf, storage, limit);
    StrBuf_SetCursorOffset(&buf, start);
    StrBuf_UrlDecode(&buf);

    if (buf.cursor < storage + start || buf.cursor > storage + limit - 1 || *buf.cursor != '\0')
        abort();
    if ((size_t)(buf.cursor - (storage + start)) > oldLen)
        abort();
    if (memcmp(storage, original, start) != 0)
        abort();
    free(storage);
    free(original);
    return 0;
}
