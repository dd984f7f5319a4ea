/*
 * Performs one poll on an open socket: sends the request, collects the reply in a fixed buffer
 * until the closing tag appears, and takes the fields between the headers and that tag. They are
 * built in a local PlainStatus first, so a failed poll leaves the caller's previous fields
 * untouched.
 */
#define _GNU_SOURCE /* memmem */
#include "bench/plainstatuspoll.h"

#include <string.h>
#include <unistd.h>

static int WriteAll(int fd, const char *bytes, size_t length)
{
    while (length > 0) {
        const ssize_t n = write(fd, bytes, length);
        if (n <= 0)
            return -1;
        bytes += n;
        length -= (size_t)n;
    }
    return 0;
}

/* Copies at most size - 1 bytes and ends the text. */
static void CopyText(char *to, size_t size, const char *from, size_t length)
{
    if (length >= size)
        length = size - 1;
    memcpy(to, from, length);
    to[length] = '\0';
}

/* Goes from one '<' to the next without building a tree: an element temp with value="21" gives the
   pair temp and 21. The result is 1 only if the last success element read holds exactly 1. */
static int ParseFields(const char *body, const char *end, PlainStatus *status)
{
    int success = 0;
    status->count = 0;
    for (const char *p = memchr(body, '<', (size_t)(end - body)); p != NULL && p < end;
         p = memchr(p + 1, '<', (size_t)(end - p - 1))) {
        const char *name = p + 1;
        const char *nameEnd = name;
        while (nameEnd < end && *nameEnd != ' ' && *nameEnd != '>' && *nameEnd != '/')
            ++nameEnd;
        /* Closing tags and elements without attributes have no space after the name and are passed
           over. */
        if (nameEnd >= end || *nameEnd != ' ')
            continue;
        const char *close = memchr(nameEnd, '>', (size_t)(end - nameEnd));
        if (close == NULL)
            break;
        const char *value = memmem(nameEnd, (size_t)(close - nameEnd), "value=\"", 7);
        if (value == NULL)
            continue;
        value += 7;
        const char *valueEnd = memchr(value, '"', (size_t)(close - value));
        if (valueEnd == NULL)
            continue;
        if (nameEnd - name == 7 && memcmp(name, "success", 7) == 0) {
            success = valueEnd - value == 1 && *value == '1';
            continue;
        }
        /* Fields past the 32nd are dropped, but the scan goes on so that a later success still
           counts. */
        if (status->count < PLAIN_STATUS_FIELDS) {
            PlainStatusField *field = &status->fields[status->count++];
            CopyText(field->name, sizeof field->name, name, (size_t)(nameEnd - name));
            CopyText(field->value, sizeof field->value, value, (size_t)(valueEnd - value));
        }
    }
    return success;
}

/* last->count is read on the first poll too, so the caller must set it beforehand, for example to
   0. */
int PlainStatus_Poll(int fd, const char *request, size_t requestLength, const char *closeTag, PlainStatus *last)
{
    char buffer[8192];
    size_t used = 0;
    const size_t tagLength = strlen(closeTag);
    if (WriteAll(fd, request, requestLength) != 0)
        return -1;
    const char *tag = NULL;
    while (tag == NULL) {
        if (used == sizeof buffer)
            return -1;
        const ssize_t n = read(fd, buffer + used, sizeof buffer - used);
        if (n <= 0)
            return -1;
        /* Steps back by the tag's length to find a tag split between two reads: with 100 bytes
           held and a 9-byte tag, the search starts at 91. */
        const size_t from = used > tagLength ? used - tagLength : 0;
        used += (size_t)n;
        tag = memmem(buffer + from, used - from, closeTag, tagLength);
    }
    const char *body = memmem(buffer, used, "\r\n\r\n", 4);
    if (body == NULL)
        return -1;
    PlainStatus now;
    if (!ParseFields(body + 4, tag, &now))
        return -1;
    if (now.count == last->count && memcmp(now.fields, last->fields, sizeof now.fields[0] * (size_t)now.count) == 0)
        return 0;
    *last = now;
    return 1;
}
