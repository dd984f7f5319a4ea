/* Fuzz target: StrBuf_ParseIpv4 over arbitrary storage of exactly the
 * input's size. The parse must never pass the first NUL (a separator is
 * never taken from the terminator), and a failed parse must give 0. A
 * successful parse of terminated text must match a plain reference reading
 * of four dotted decimal parts (first three digits of each, modulo 256). */
#include "foundation/ctoolkit/strbuf.h"

#include <stdlib.h>
#include <string.h>

static bool Reference(const char *text, size_t len, uint32_t *out)
{
    uint32_t result = 0;
    size_t i = 0;
    for (int shift = 24; shift >= 0; shift -= 8) {
        size_t digits = 0;
        uint32_t part = 0;
        while (i < len && digits < 3 && text[i] >= '0' && text[i] <= '9') {
            part = part * 10 + (uint32_t)(text[i] - '0');
            ++digits;
            ++i;
        }
        if (digits == 0)
            return false;
        if (i < len)
            ++i; /* separator, whatever it is */
        result |= (part % 256) << shift;
    }
    *out = result;
    return true;
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > 0xFFFF)
        return 0;
    const uint32_t limit = (uint32_t)size;
    char *storage = malloc(limit);
    if (storage == NULL)
        return 0;
    memcpy(storage, data, limit);
    const char *nul = memchr(storage, 0, limit);

    TQK_StrBuf buf;
    StrBuf_Attach(&buf, storage, limit);
    uint32_t out = 0xA5A5A5A5u;
    bool ok = StrBuf_ParseIpv4(&buf, &out);
    if (nul != NULL && buf.cursor > nul)
        abort();
    if (buf.cursor > storage + limit - 1)
        abort();
    if (!ok && out != 0)
        abort();
    if (nul != NULL) {
        uint32_t expected = 0;
        bool refOk = Reference(storage, (size_t)(nul - storage), &expected);
        if (refOk != ok || (ok && expected != out))
            abort();
    }
    free(storage);
    return 0;
}
