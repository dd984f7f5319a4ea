// HTML server status report: date, time, up time and state of the server,
// its version and the database's, and the state of every device, for the
// daily status e-mail and the web interface.
//
// The report opens a database connection of its own (the server settings'
// current profile) for the time of one WriteHTML call, and reads the server
// status and the device counts through their thread-safe accessors, so it
// may run on a web connection's thread and on the notification worker at
// the same time.
#pragma once

#include "foundation/serverstatus.h"
#include "notify/htmlreport.h"
#include "notify/statusreportsource.h"

#include <QDateTime>
#include <QString>

#include <memory>

namespace Quorvel {
namespace Server {

class THTMLStatusReport : public THTMLReport
{
public:
    explicit THTMLStatusReport(int imageMode);
    ~THTMLStatusReport() override;

    /** A database that cannot be read gives version -1 and no device rows;
     *  the page is complete all the same. */
    void WriteHTML(const TWriter &writer) override;

    /** The moment the report describes; an invalid time (the default) means
     *  the current time. */
    void SetReportTime(const QDateTime &time) { reportTime = time; }
    /** The server status the report describes in place of the published
     *  one (a page for readers who may see less of it). */
    void SetServerStatus(const TServerStatus &status)
    {
        serverStatus = status;
        hasServerStatus = true;
    }
    /** Where this report takes the version and the device counts from in
     *  place of the process-wide source. */
    void SetSource(std::shared_ptr<const TStatusReportSource> reportSource)
    {
        source = std::move(reportSource);
    }

    /** "N days", else "N hours", else "N minutes", by whole units; 0 minutes
     *  for anything below a minute, a negative span included. */
    static QString UpTimeText(qint64 seconds);
    /** The state cell: the state name; for Error the error name, "<br /> "
     *  and the escaped error text; for Running a summary of the devices;
     *  empty for an unknown state. Markup, ready to write. */
    static QString StateCell(const TServerStatus &status, int enabledDevices,
                             int connectedDevices);

private:
    QDateTime reportTime;
    TServerStatus serverStatus;
    bool hasServerStatus = false;
    std::shared_ptr<const TStatusReportSource> source;
};

} // namespace Server
} // namespace Quorvel
