/* Fuzz target: HTTPd_ParseRequestLine and HTTPd_IsPathAcceptable on any
 * text. An accepted line must leave a NUL-terminated path shorter than 1023
 * characters, a query inside the path's storage and the method it began
 * with; its path holds "/./" or "/../" only when it is kept whole to be
 * refused. A refused line leaves a status of 400, 414 or 501. */
#include "web/httpd/httpd.h"

#include <stdlib.h>
#include <string.h>

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static char rx[64], tx[64];
    char *line = malloc(size + 1);
    if (line == NULL)
        return 0;
    memcpy(line, data, size);
    line[size] = '\0';

    TQK_HTTPSession s;
    HTTPd_InitSession(&s, NULL, NULL, rx, sizeof rx, tx, sizeof tx);
    if (HTTPd_ParseRequestLine(&s, line)) {
        size_t n = strlen(s.path);
        if (n >= HTTPD_PATH_SIZE - 1)
            abort();
        if ((strstr(s.path, "/./") || strstr(s.path, "/../")) && HTTPd_IsPathAcceptable(s.path))
            abort();
        if (s.query < s.path || s.query > s.path + HTTPD_PATH_SIZE - 1)
            abort();
        if (s.method != (line[0] == 'G' ? HTTPD_METHOD_GET : HTTPD_METHOD_POST))
            abort();
    } else if (s.status != 400 && s.status != 414 && s.status != 501) {
        abort();
    }
    free(line);
    return 0;
}
