/* Fuzz target: StrBuf_ParseDateTime, StrBuf_ParseDate and StrBuf_ParseTime
 * over arbitrary storage of exactly the input's size. No parse may pass the
 * first NUL or the last slot. A date-time that parses from terminated text
 * must write back (ISO form) to text that parses to the same record. */
#include "foundation/ctoolkit/strbuf.h"

#include <stdlib.h>
#include <string.h>

static void CheckCursor(const TQK_StrBuf *buf, const char *storage, uint32_t limit)
{
    const char *nul = memchr(storage, 0, limit);
    const char *stop = nul != NULL ? nul : storage + limit - 1;
    if (buf->cursor < storage || buf->cursor > stop)
        abort();
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > 0xFFFF)
        return 0;
    const uint32_t limit = (uint32_t)size;
    char *storage = malloc(limit);
    if (storage == NULL)
        return 0;

    TQK_StrBuf buf;
    TQK_DateTime dt;
    memcpy(storage, data, limit);
    StrBuf_Attach(&buf, storage, limit);
    StrBuf_ParseDate(&buf, &dt);
    CheckCursor(&buf, storage, limit);
    StrBuf_Rewind(&buf);
    StrBuf_ParseTime(&buf, &dt);
    CheckCursor(&buf, storage, limit);

    StrBuf_Rewind(&buf);
    bool ok = StrBuf_ParseDateTime(&buf, &dt);
    CheckCursor(&buf, storage, limit);
    if (ok && dt.hour <= 99 && dt.minute <= 99 && dt.second <= 99) {
        char text[32];
        TQK_StrBuf out;
        StrBuf_Init(&out, text, sizeof text);
        StrBuf_AppendIsoDateTime(&out, &dt);
        StrBuf_Rewind(&out);
        TQK_DateTime again;
        if (!StrBuf_ParseDateTime(&out, &again) || memcmp(&again, &dt, 7) != 0)
            abort();
    }
    free(storage);
    return 0;
}
