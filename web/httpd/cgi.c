/* cgi: the endpoint table and its page-name match. */
#include "web/httpd/cgi.h"

#include <stdatomic.h>
#include <string.h>

/* Holds only the pointer, so the installed rows must outlive every lookup. The release store makes
   rows filled in before it visible to a thread that loads the pointer with acquire. */
static _Atomic(const TQK_CgiEntry *) g_table = NULL;

void Cgi_SetHandlerTable(const TQK_CgiEntry *table)
{
    atomic_store_explicit(&g_table, table, memory_order_release);
}

const TQK_CgiEntry *Cgi_GetHandlerTable(void)
{
    return atomic_load_explicit(&g_table, memory_order_acquire);
}

bool Cgi_FindHandler(const char *path, const TQK_CgiEntry **row)
{
    const TQK_CgiEntry *table = Cgi_GetHandlerTable();
    if (table == NULL || path == NULL)
        return false;
    char page[CGI_NAME_MAX + 5];
    for (const TQK_CgiEntry *entry = table; entry->handler != NULL; ++entry) {
        size_t length = entry->name ? strlen(entry->name) : 0;
        if (length == 0 || length > CGI_NAME_MAX)
            continue;
        memcpy(page, entry->name, length);
        /* Five bytes take the closing NUL along, which strstr needs. */
        memcpy(page + length, ".cgi", 5);
        /* A hit anywhere counts: "/mytest.cgi" finds a row named "test", so a name that ends
           another row's name must stand after it. */
        if (strstr(path, page) != NULL) {
            if (row)
                *row = entry;
            return true;
        }
    }
    return false;
}

bool Cgi_Dispatch(TQK_HTTPSession *session)
{
    const TQK_CgiEntry *row = NULL;
    if (session == NULL || !Cgi_FindHandler(session->path, &row))
        return false;
    row->handler(session);
    return true;
}
