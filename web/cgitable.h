// CgiHandlerTable: the endpoints of the web API, in the order the registry
// searches them. The web server installs it (web/httpd/cgi.h).
#pragma once

#include "web/httpd/cgi.h"

extern "C" {
/** Ended by a row whose handler is null. */
extern const TQK_CgiEntry CgiHandlerTable[];
}
