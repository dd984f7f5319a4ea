// The web API's endpoint handlers, one plain function per page, registered
// in CgiHandlerTable (web/cgitable.h) and run by the HTTP engine on the
// connection's thread with that thread's own database.
#pragma once

#include <QString>

#include <functional>

#include "web/httpd/httpd.h"


namespace Quorvel {
namespace Database {
class TQVSDatabase;
}
namespace Server {

void cgi_serverStatus(TQK_HTTPSession *session);
void cgi_deviceStatus(TQK_HTTPSession *session);
void cgi_deviceList(TQK_HTTPSession *session);
void cgi_deviceLog(TQK_HTTPSession *session);
void cgi_systemLog(TQK_HTTPSession *session);
void cgi_logReport(TQK_HTTPSession *session);
void cgi_statusReport(TQK_HTTPSession *session);
void cgi_test(TQK_HTTPSession *session);
void cgi_docs(TQK_HTTPSession *session);
void cgi_settings(TQK_HTTPSession *session);

/** The device list as the database alone holds it: what cgi_deviceList
 *  answers while no device manager runs. */
QByteArray DeviceListFromDatabase(Database::TQVSDatabase &database);

/** The folder cgi_docs serves from: the one set here, else "manuals" in the
 *  program's own folder. */
void SetDocumentsFolder(const QString &folder);
QString GetDocumentsFolder();

/** Device counts shown by the server status: enabled and connected. */
struct TWebDeviceCounts
{
    int enabled = 0;
    int connected = 0;
};
/** Replaces where the counts come from; without a source they are the
 *  device manager's of the server context (0 and 0 without one). */
void SetWebDeviceCountSource(std::function<TWebDeviceCounts()> source);
TWebDeviceCounts GetWebDeviceCounts();

/** The text published as a status's "ErrorString": for database errors only
 *  the error's name, since the full text names the database's address,
 *  port, name and user (it goes to the event log instead). */
QString PublishedErrorText(int errorCode, const QString &errorText);

/** A database error text as the web may show it: the current profile's
 *  address, port, database name and user name, where the text names them as
 *  whole words, are replaced by "***". */
QString PublishedDatabaseText(const QString &errorText);

} // namespace Server
} // namespace Quorvel
