// The web API's endpoint table, in the order the registry searches it.
#include "web/cgitable.h"

#include "web/cgiendpoints.h"

using namespace Quorvel::Server;

extern "C" {

const TQK_CgiEntry CgiHandlerTable[] = {
    {"serverStatus", cgi_serverStatus},
    {"deviceStatus", cgi_deviceStatus},
    {"deviceList", cgi_deviceList},
    {"deviceLog", cgi_deviceLog},
    {"systemLog", cgi_systemLog},
    {"logReport", cgi_logReport},
    {"statusReport", cgi_statusReport},
    {"test", cgi_test},
    {"docs", cgi_docs},
    {"settings", cgi_settings},
    {nullptr, nullptr},
};

}
