/* Fuzz target: StrBuf_ParseNumber over arbitrary storage. The first byte
 * picks the digit budget and the hex, signed and lenient flags; the rest is
 * the storage itself, copied into heap memory of exactly its size (with or
 * without a NUL inside), so ASan sees any access past the capacity. The
 * parser is run until the cursor stops moving; it must never pass the first
 * NUL nor the last slot, and a failed parse must leave the output alone. */
#include "foundation/ctoolkit/strbuf.h"

#include <stdlib.h>
#include <string.h>

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2 || size > 0xFFFF)
        return 0;
    const uint8_t flags = data[0];
    const uint32_t limit = (uint32_t)(size - 1);
    char *storage = malloc(limit);
    if (storage == NULL)
        return 0;
    memcpy(storage, data + 1, limit);
    const char *nul = memchr(storage, 0, limit);
    const char *stop = nul != NULL ? nul : storage + limit - 1;

    TQK_StrBuf buf;
    StrBuf_Attach(&buf, storage, limit);
    for (uint32_t round = 0; round <= limit; ++round) {
        char *before = buf.cursor;
        uint32_t out = 0xA5A5A5A5u;
        bool ok = StrBuf_ParseNumber(&buf, &out, flags & 0x0F, (flags & 0x10) != 0, (flags & 0x20) != 0,
                                     (flags & 0x40) != 0);
        if (buf.cursor < before || buf.cursor > stop)
            abort();
        if (!ok && out != 0xA5A5A5A5u)
            abort();
        if (ok && buf.cursor == before)
            abort(); /* a number was read, so something was consumed */
        if (buf.cursor == before)
            break;
    }
    free(storage);
    return 0;
}
