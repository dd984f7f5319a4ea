/* cgi: the registry that maps a request path to an endpoint handler.
 *
 * One process-wide table of {name, handler} rows, installed by the web
 * server while it is built and consulted by the engine's dispatcher for
 * every request that passed authentication, before any built-in file. The
 * first row whose page name (its name followed by ".cgi") occurs anywhere in
 * the path wins; the query is not part of the path. A handler writes the
 * whole reply through the engine (httpd.h).
 *
 * The table pointer is written while no request is served and read by every
 * connection thread afterwards; rows are constant.
 */
#ifndef QV_WEB_HTTPD_CGI_H
#define QV_WEB_HTTPD_CGI_H

#include <stdbool.h>

#include "web/httpd/httpd.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Longest endpoint name: its page name must fit 54 bytes with ".cgi". */
#define CGI_NAME_MAX 49

typedef void (*TQK_CgiHandler)(TQK_HTTPSession *session);

/* A table ends with a row whose handler is NULL. */
typedef struct TQK_CgiEntry {
    const char *name; /* endpoint name without ".cgi" */
    TQK_CgiHandler handler;
} TQK_CgiEntry;

/* Installs the table (replacing any earlier one); NULL removes it. */
void Cgi_SetHandlerTable(const TQK_CgiEntry *table);
const TQK_CgiEntry *Cgi_GetHandlerTable(void);
/* The first row, in table order, whose page name occurs in path. Rows whose
 * name is empty or longer than CGI_NAME_MAX never match. */
bool Cgi_FindHandler(const char *path, const TQK_CgiEntry **row);
/* Runs the handler for the session's path; false (session untouched) when
 * no row matches. */
bool Cgi_Dispatch(TQK_HTTPSession *session);

#ifdef __cplusplus
}
#endif

#endif /* QV_WEB_HTTPD_CGI_H */
