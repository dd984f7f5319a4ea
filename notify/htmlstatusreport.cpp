/*
 * Builds one HTML page about the server and its devices and passes it piece by piece, in page
 * order, to the caller's writer. WriteHTML first gathers its inputs, preferring values set on the
 * report over the process-wide ones, then writes a summary table and a device table. Two static
 * helpers turn the up time and the server state into cell text. The pieces form a valid page only
 * in the order written, from the common start to the page end.
 */
#include "notify/htmlstatusreport.h"

#include "data/svsdatabase.h"
#include "foundation/servercontext.h"
#include "notify/statusreportsource.h"

#include <QMap>

#include <memory>

namespace Quorvel {
namespace Server {

THTMLStatusReport::THTMLStatusReport(int imageMode) : THTMLReport(imageMode) {}

THTMLStatusReport::~THTMLStatusReport() = default;

QString THTMLStatusReport::UpTimeText(qint64 seconds)
{
    // Integer division drops the remainder, and the first non-zero unit wins: 172799 seconds gives
    // "1 days", 86399 gives "23 hours".
    if (seconds / 86400 > 0)
        return QString::number(seconds / 86400) + QStringLiteral(" days");
    if (seconds / 3600 > 0)
        return QString::number(seconds / 3600) + QStringLiteral(" hours");
    return QString::number(qMax<qint64>(0, seconds / 60)) + QStringLiteral(" minutes");
}

QString THTMLStatusReport::StateCell(const TServerStatus &status, int enabledDevices,
                                     int connectedDevices)
{
    switch (status.state) {
    case TServerStatus::Stopped:
    case TServerStatus::Starting:
    case TServerStatus::Stopping:
        return Escape(status.GetStateName());
    case TServerStatus::Error:
        return Escape(status.GetErrorName()) + QStringLiteral("<br /> ")
               + Escape(status.errorText);
    case TServerStatus::Running:
        // Equality is tested first, so a server with no enabled devices (0 of 0) reads as normal
        // rather than offline.
        if (connectedDevices == enabledDevices)
            return QStringLiteral("All Systems Normal");
        if (connectedDevices > 0)
            return QStringLiteral("Some Quorvels are offline");
        return QStringLiteral("All Quorvels are offline");
    default:
        return QString();
    }
}

void THTMLStatusReport::WriteHTML(const TWriter &writer)
{
    using Database::TDeviceConfig;
    using Database::TDeviceState;

    // The report's own connection, closed when the page is written.
    std::unique_ptr<Database::TQVSDatabase> database;
    // Without settings the database pointer stays null and the zone is UTC; the later database
    // reads test for that.
    const std::shared_ptr<TQVSSettings> settings = GetServerSettings();
    if (settings)
        database = std::make_unique<Database::TQVSDatabase>(settings, settings->GetDb());
    const QTimeZone zone = settings ? settings->GetSystemTimezone() : QTimeZone::utc();

    // The moment is fixed once, so date, time, offset and up time all describe the same instant.
    const QDateTime moment = reportTime.isValid() ? reportTime : QDateTime::currentDateTimeUtc();
    // The zone can move the date too: 23:30 UTC at two hours ahead prints 01:30 on the next day.
    const QDateTime local = moment.toTimeZone(zone.isValid() ? zone : QTimeZone::utc());
    const TServerStatus status = hasServerStatus ? serverStatus : GetServerStatus();
    const std::shared_ptr<const TStatusReportSource> counts = source ? source : GetStatusReportSource();
    // Both counts are read once, so the state cell and the "Connected Devices" row cannot
    // disagree.
    const int enabled = counts->GetEnabledDeviceCount();
    const int connected = counts->GetConnectedDeviceCount();

    WriteCommonStart(writer);
    writer(QStringLiteral("<h2>Server Status Report</h2>"));
    writer(QStringLiteral("<table class=\"myClass\">"));
    WriteRow(writer, QStringLiteral("Date:"), local.date().toString(Qt::ISODate));
    WriteRow(writer, QStringLiteral("Time:"), local.time().toString(QStringLiteral("HH:mm:ss")));
    WriteRow(writer, QStringLiteral("UTC Offset:"), UtcOffsetText(local.offsetFromUtc()));
    // Measured to the report's moment, not the clock; a start time later than that gives a
    // negative span, shown as 0 minutes.
    const qint64 upSeconds = status.startTime.isValid() ? status.startTime.secsTo(moment) : 0;
    WriteRow(writer, QStringLiteral("Up Time:"), UpTimeText(upSeconds));
    // StateCell returns markup whose variable text is already escaped, so it is joined into the
    // row as it is.
    writer(QStringLiteral("<tr><td>State:</td><td>") + StateCell(status, enabled, connected)
           + QStringLiteral("</td></tr>"));
    WriteRow(writer, QStringLiteral("Connected Devices:"),
             QString::number(connected) + QStringLiteral(" / ") + QString::number(enabled));
    WriteRow(writer, QStringLiteral("Server Version:"), counts->GetServerVersion());
    WriteRow(writer, QStringLiteral("Database Version:"),
             QString::number(database && database->IsOpen() ? database->GetDBVersion() : -1));
    writer(QStringLiteral("</table>"));

    writer(QStringLiteral("<h2>Device States</h2>"));
    writer(QStringLiteral("<table class=\"myClass\">"));
    if (database && database->IsOpen()) {
        const QMap<qint64, TDeviceConfig> configs = database->GetDeviceConfigMap();
        const QList<TDeviceState> devices = database->GetItemList<TDeviceState>();
        for (const TDeviceState &device : devices) {
            QString cell;
            const auto config = configs.constFind(device.GetId());
            // Disabled outranks the reported state. A device without a configuration entry is not
            // taken as disabled and shows its state.
            if (config != configs.constEnd() && config->IsDisabled()) {
                cell = QStringLiteral("Disabled");
            } else {
                const int state = device.GetState();
                // A device still syncing its log counts as online and is shown in green; every
                // other state is red.
                const bool online = state == TDeviceState::StateOnline
                                    || state == TDeviceState::StateOnlineSyncingLog;
                cell = (online ? QStringLiteral("<div style=\"color:#28a745\">")
                               : QStringLiteral("<div style=\"color:#dc3545\">"))
                       + QStringLiteral("<b>") + Escape(device.GetStateText())
                       + QStringLiteral("</b></div>");
            }
            writer(QStringLiteral("<tr><td>Serial ") + Escape(device.GetSerial())
                   + QStringLiteral("</td><td>") + cell + QStringLiteral("</td></tr>"));
        }
    }
    // Closed outside the database check, so the table is well formed even without rows.
    writer(QStringLiteral("</table>"));
    writer(QString::fromLatin1(PageEnd));
}

} // namespace Server
} // namespace Quorvel
