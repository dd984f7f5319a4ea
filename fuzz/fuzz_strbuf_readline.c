/* Fuzz target: StrBuf_ReadLine with a reader callback that feeds the input
 * in pieces. The first byte picks the buffer capacity (1 to 64, in heap
 * storage of exactly that size), the second the piece size. Every line
 * returned must be terminated inside the storage and hold no LF; the reader
 * must never be asked for 0 bytes or for more than the free space; and for
 * text without NUL bytes the lines read must be exactly the input's complete
 * lines (line ends removed, a CR only before the LF) up to the end of the
 * data or the first line too long for the buffer. */
#include "foundation/ctoolkit/strbuf.h"

#include <stdlib.h>
#include <string.h>

typedef struct Feed {
    const uint8_t *data;
    size_t size;
    size_t at;
    size_t piece;
    const TQK_StrBuf *buf;
} Feed;

static int32_t ReadPiece(char *dst, uint32_t max, void *ctx, int32_t arg)
{
    Feed *feed = (Feed *)ctx;
    (void)arg;
    if (max == 0 || max > StrBuf_Free(feed->buf))
        abort();
    if (feed->at >= feed->size)
        return -9998;
    size_t n = feed->size - feed->at;
    if (n > feed->piece)
        n = feed->piece;
    if (n > max)
        n = max;
    memcpy(dst, feed->data + feed->at, n);
    feed->at += n;
    return (int32_t)n;
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const uint32_t limit = 1u + data[0] % 64u;
    Feed feed = {data + 2, size - 2, 0, 1u + data[1] % 16u, NULL};
    char *storage = malloc(limit);
    if (storage == NULL)
        return 0;
    memset(storage, 'Z', limit);

    TQK_StrBuf buf;
    StrBuf_Init(&buf, storage, limit);
    feed.buf = &buf;

    /* Expected lines are taken from the input directly. The buffer carries
     * text, so a NUL byte in the input ends what can be compared; such
     * inputs get the structural checks only. */
    const uint8_t *text = feed.data;
    const bool comparable = memchr(feed.data, 0, feed.size) == NULL;
    size_t lineStart = 0;
    bool overlong = false;
    while (StrBuf_ReadLine(&buf, 0, ReadPiece, &feed)) {
        const char *nul = memchr(storage, 0, limit);
        if (nul == NULL)
            abort();
        if (memchr(storage, '\n', (size_t)(nul - storage)) != NULL)
            abort();
        if (buf.cursor > storage + limit - 1)
            abort();
        if (!comparable)
            continue;
        const uint8_t *lf = memchr(text + lineStart, '\n', feed.size - lineStart);
        if (lf == NULL)
            abort(); /* a line without a line end in the input */
        size_t end = (size_t)(lf - text);
        size_t lineLen = end - lineStart;
        if (lineLen > 0 && text[end - 1] == '\r')
            --lineLen;
        if ((size_t)(nul - storage) != lineLen || memcmp(storage, text + lineStart, lineLen) != 0)
            abort();
        lineStart = end + 1;
    }
    /* Reading stops on an overlong line or at the end of the data; in the
     * second case no complete line may be left unread. */
    overlong = StrBuf_Length(&buf) >= limit - 1;
    if (comparable && !overlong) {
        if (feed.at < feed.size)
            abort();
        if (memchr(text + lineStart, '\n', feed.size - lineStart) != NULL)
            abort();
    }
    free(storage);
    return 0;
}
