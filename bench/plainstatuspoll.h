/* Plain status poll: the reference of the status poll benchmark.
 *
 * What a plain C program pays for one poll of a device's status page on a
 * kept-alive blocking socket: write the request, read until the page's
 * closing element, take each element's name and "value" attribute, and
 * compare them with the previous poll's (copied only when they changed). */
#ifndef QV_BENCH_PLAINSTATUSPOLL_H
#define QV_BENCH_PLAINSTATUSPOLL_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PLAIN_STATUS_FIELDS 32

typedef struct {
    char name[32];
    char value[96];
} PlainStatusField;

typedef struct {
    PlainStatusField fields[PLAIN_STATUS_FIELDS];
    int count;
} PlainStatus;

/* One poll on fd. Returns 1 when the fields changed (last then holds the
 * new ones), 0 when they did not, -1 on a failed exchange or a page without
 * success. */
int PlainStatus_Poll(int fd, const char *request, size_t requestLength, const char *closeTag, PlainStatus *last);

#ifdef __cplusplus
}
#endif

#endif
