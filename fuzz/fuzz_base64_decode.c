/* Fuzz target: Base64_Decode and Base64_DecodedLength on arbitrary text.
 * The text sits in exact-size heap storage so any read past its NUL, and
 * the output in storage of exactly the decoded length so any write past
 * it, is caught. A text that decodes must encode back to itself up to the
 * unused low bits of its last group. */
#include "foundation/ctoolkit/base64.h"

#include <stdlib.h>
#include <string.h>

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    char *text = malloc(size + 1);
    if (text == NULL)
        return 0;
    memcpy(text, data, size);
    text[size] = '\0';

    size_t need = Base64_DecodedLength(text);
    uint8_t *out = malloc(need ? need : 1);
    if (out != NULL && Base64_Decode(text, out, need)) {
        size_t len = strlen(text);
        if (need > 0) {
            char *again = malloc(len);
            int n = Base64_Encode(out, need, again, len);
            if (n != (int)len)
                abort();
            /* Only the very last data character may differ (dropped bits). */
            size_t pads = text[len - 1] == '=' ? (text[len - 2] == '=' ? 2 : 1) : 0;
            size_t last = len - pads - 1;
            if (memcmp(again, text, last) != 0 || memcmp(again + last + 1, text + last + 1, pads) != 0)
                abort();
            free(again);
        } else if (len != 0) {
            abort();
        }
        /* One byte too few must be refused. */
        if (need > 0 && Base64_Decode(text, out, need - 1))
            abort();
    }
    free(out);
    free(text);
    return 0;
}
