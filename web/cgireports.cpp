// The two HTML report pages of the web API: the report of one test-log row
// and the server status report. Both stream the page into the reply piece by
// piece, with photos and the logo embedded as data.
#include "web/cgiendpoints.h"

#include <limits>

#include "data/locationconfig.h"
#include "data/svsdatabase.h"
#include "foundation/servercontext.h"
#include "foundation/serverstatus.h"
#include "foundation/settings.h"
#include "notify/htmllogreport.h"
#include "notify/htmlstatusreport.h"
#include "web/webreply.h"

namespace Quorvel {
namespace Server {

namespace {

// "g/210L" in the unit table: the unit of a device without configuration.
constexpr int kUnitGramsPer210L = 10;

// Starts an HTML reply. The page is UTF-8 and says so with a byte-order
// mark, which browsers honour before any guess of their own (the head
// names no character set), so names like "Zürich" read as written.
void StartHtmlReply(TQK_HTTPSession *session)
{
    StartReply(session, HTTPD_TYPE_HTML);
    WriteText(session, QString(QChar(QChar::ByteOrderMark)));
}

THTMLReport::TWriter ReplyWriter(TQK_HTTPSession *session)
{
    return [session](const QString &piece) {
        if (!piece.isEmpty())
            WriteText(session, piece);
    };
}

// The report options the web gives a row: the device's names and its
// location's zone (else the system zone) with the server-wide limit, or
// nothing but a zero limit when the device has no configuration.
TLogReportOptions WebLogReportOptions(Database::TQVSDatabase &database, const TLogRow &row)
{
    TLogReportOptions options;
    const Database::TDeviceConfigAndLocation found = database.GetDeviceConfigAndLocation(row.GetSerial());
    const std::shared_ptr<TQVSSettings> settings = GetServerSettings();
    if (found.IsFound() && settings) {
        options.locationName = found.GetLocationConfig().GetName();
        options.deviceName = found.GetDeviceConfig().GetKey();
        options.resultLimit = settings->GetResultLimitUUM();
        options.timeZone = found.GetLocationConfig().GetTimezoneOrDefault(settings->GetSystemTimezone());
    } else {
        options.resultLimit = TConcentration(0.0, kUnitGramsPer210L);
    }
    return options;
}

// The status page counts the devices as the server status does.
class TWebStatusReportSource : public TStatusReportSource
{
public:
    QString GetServerVersion() const override { return Quorvel::Server::GetServerVersion(); }
    int GetEnabledDeviceCount() const override { return GetWebDeviceCounts().enabled; }
    int GetConnectedDeviceCount() const override { return GetWebDeviceCounts().connected; }
};

} // namespace

void cgi_logReport(TQK_HTTPSession *session)
{
    bool isNumber = false;
    const qulonglong id = SessionQuery(session)
                              .queryItemValue(QStringLiteral("logID"), QUrl::FullyDecoded)
                              .toULongLong(&isNumber);
    if (!isNumber) {
        WriteJsonError(session, QStringLiteral("Missing logID parameter."));
        return;
    }
    Database::TQVSDatabase *database = SessionDatabase(session);
    TLogRow row;
    Database::TQKSQLResult loaded;
    // An id past the column's range names no row: the same empty error.
    if (database && id <= qulonglong(std::numeric_limits<qint64>::max()))
        loaded = database->GetLogRowById(row, qint64(id), true);
    if (!loaded.IsOk()) {
        WriteJsonError(session, PublishedDatabaseText(loaded.GetErrorText()));
        return;
    }
    if (!row.IsValid()) {
        // The page would be empty: a stored row the log cannot read.
        WriteJsonError(session, QStringLiteral("The log record with this logID cannot be read."));
        return;
    }
    const TLogReportOptions options = WebLogReportOptions(*database, row);
    StartHtmlReply(session);
    THTMLLogReport report(row, options, THTMLReport::ImagesAsDataUri);
    report.WriteHTML(ReplyWriter(session));
}

void cgi_statusReport(TQK_HTTPSession *session)
{
    StartHtmlReply(session);
    THTMLStatusReport report(THTMLReport::ImagesAsDataUri);
    // A database error's text names the database's address, port, name and
    // user: the page shows the error's name only.
    TServerStatus status = GetServerStatus();
    if (status.IsDatabaseError())
        status.errorText.clear();
    report.SetServerStatus(status);
    report.SetSource(std::make_shared<TWebStatusReportSource>());
    report.WriteHTML(ReplyWriter(session));
}

} // namespace Server
} // namespace Quorvel
