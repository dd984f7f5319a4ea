#include "server/logpass.h"

#include <QSet>

#include <mutex>

#include "comms/commsapi.h"
#include "data/devicelog.h"
#include "data/diagnostics.h"
#include "data/svsdatabase.h"
#include "foundation/settings.h"
#include "server/serverlogger.h"
#include "server/servermail.h"

namespace Quorvel {
namespace Server {

namespace {

// What a pass asks the device for: each record with its index in the ring,
// the "vp" fields and the result unit (configuration item 6). Photos are
// read after the stored rows are dropped, and the pass stores the rows
// itself after the alerts, so the device client neither fetches photos with
// the batch nor stores it.
constexpr int kReadOptions = TCommsAPI::LogShowIndex | TCommsAPI::LogVp | TCommsAPI::LogResultUnit;

const QString kStoreKindLogs = QStringLiteral("device logs");

// Rows whose alerts have been sent but which are not stored yet (their
// store failed): a later pass that reads them again stores them without
// alerting them again. A row is forgotten once it is stored.
std::mutex g_alertedMutex;
QSet<QString> g_alerted;

QString AlertKey(const QString &serial, const TLogRow &row)
{
    return serial + QLatin1Char('|') + QString::number(row.GetRecordNo()) + QLatin1Char('|') + row.GetDateText()
           + QLatin1Char(' ') + row.GetTimeText();
}

// Marks the row alerted; true when it was already.
bool MarkAlerted(const QString &key)
{
    std::lock_guard<std::mutex> lock(g_alertedMutex);
    const bool already = g_alerted.contains(key);
    g_alerted.insert(key);
    return already;
}

TLogPass::TAlertSenders WithServerSenders(TLogPass::TAlertSenders senders)
{
    if (!senders.http)
        senders.http = SendHTTPAlert;
    if (!senders.email)
        senders.email = SendOverLimitEmail;
    if (!senders.sms)
        senders.sms = SendOverLimitSMSEmail;
    return senders;
}

} // namespace

TLogPass::TLogPass(TCommsAPI &device, Database::TPooledDatabase database, std::shared_ptr<TQVSSettings> settings,
                   std::function<QDateTime()> clock, TAlertSenders senders)
    : m_device(device)
    , m_database(std::move(database))
    , m_settings(std::move(settings))
    , m_now(clock ? std::move(clock) : [] { return QDateTime::currentDateTime(); })
    , m_send(WithServerSenders(std::move(senders)))
{
}

TLogPass::TOutcome TLogPass::Run(const TDiagnostics &diagnostics, const QString &deviceSerial,
                                 const QTimeZone &deviceZone)
{
    TOutcome outcome;
    const QString serial = diagnostics.GetSerial();

    // Marker: where the device's log goes on. The database holds the newest
    // stored record; the device client compares it with the record the
    // device holds at that number (only the device is asked meanwhile).
    const TLastLogRecord marker = m_database->GetLastLogRecordMarker(serial, true);
    const TLogRecordNo resume = m_device.ResumePointAfter(marker);
    if (resume.Get() == diagnostics.GetLogRecord())
        return outcome; // nothing new

    // Batch: the next records after it.
    TDeviceLog log(serial);
    outcome.result = m_device.ReadInternalLog(log, resume, kBatchSize, kReadOptions);
    if (!outcome.result.IsSuccess() || log.GetRowCount() == 0)
        return outcome;

    // Drop the rows the database holds already.
    m_database->MergeStoredLogRows(log);
    if (log.GetRowCount() == 0)
        return outcome;

    // Photos: a photo that keeps failing is given up and its row goes on.
    if (!m_settings || m_settings->GetDevicesPhotoDownload())
        outcome.result = m_device.DownloadLogImages(log);
    ReportGivenUpPhotos(serial);
    if (!outcome.result.IsSuccess())
        return outcome;
    outcome.newRows = log.GetRowCount();

    // Alerts, before the rows are stored.
    const Database::TDeviceEmailConfigFull email = m_database->GetDeviceEmailConfigFull(deviceSerial);
    Database::TNotificationConfig http;
    m_database->LoadItemForDevice(http, deviceSerial);
    SendOverLimitAlerts(log, email, http, deviceZone);

    // Store. The log writer, when one runs, stores the rows while this
    // session holds no connection. A failure is the database's error, not
    // the device's: the rows come again with a later pass, without their
    // alerts.
    Database::TQVDatabase::TPreparedDeviceLog store = m_database->PrepareDeviceLog(log, true, true);
    Database::TQVDatabase::HandToLogWriter(store);
    const Database::TQKSQLResult stored = m_database->StorePreparedDeviceLog(store);
    if (!stored.IsOk()) {
        ReportStoreFailure(kStoreKindLogs, stored.GetErrorText());
        outcome.stored = false;
        return outcome;
    }
    ReportStoreSuccess(kStoreKindLogs);
    ForgetAlerted(log);
    return outcome;
}

void TLogPass::ReportGivenUpPhotos(const QString &serial)
{
    const QList<TCommsAPI::TGivenUpPhoto> givenUp = TCommsAPI::TakeGivenUpPhotos(serial);
    if (givenUp.isEmpty())
        return;
    const QDateTime now = m_settings ? m_now().toTimeZone(m_settings->GetSystemTimezone()) : m_now();
    for (const TCommsAPI::TGivenUpPhoto &photo : givenUp) {
        LogServerEvent(TServerEvent(QStringLiteral("Photo %1 of record %2 could not be read in %3 passes; "
                                                   "the record is stored without it")
                                        .arg(photo.path)
                                        .arg(photo.recordNo)
                                        .arg(TCommsAPI::PhotoFailedPassLimit),
                                    EventLevelWarning, now, serial));
    }
}

void TLogPass::ForgetAlerted(const TDeviceLog &stored)
{
    std::lock_guard<std::mutex> lock(g_alertedMutex);
    if (g_alerted.isEmpty())
        return;
    for (const TLogRow &row : stored)
        g_alerted.remove(AlertKey(stored.GetSerial(), row));
}

void TLogPass::SendOverLimitAlerts(const TDeviceLog &log, const Database::TDeviceEmailConfigFull &email,
                                   const Database::TNotificationConfig &http, const QTimeZone &deviceZone)
{
    const bool emailUsable = email.IsValid();
    const bool httpUsable = http.IsValid();
    if (!emailUsable && !httpUsable)
        return;
    const QDateTime now = m_now().toTimeZone(deviceZone);
    const QDateTime windowStart = now.addDays(-1);
    const QDateTime followUpStart = now.addSecs(-3600LL * m_settings->GetFollowUpEmailPeriod());
    const Database::TDeviceEmailConfig &emailConfig = email.GetEmailConfig();
    const TConcentration emailLimit = emailConfig.GetResultLimit();
    // Over-limit tests met earlier in this pass count for follow-ups as
    // stored ones do: both tests often arrive in the same batch.
    struct TOverLimit
    {
        QString first, last;
        QDateTime when;
    };
    QList<TOverLimit> passOverLimit;

    for (const TLogRow &row : log) {
        if (!row.IsSuccessfulTest())
            continue;
        const QDateTime when = row.GetDateTime(deviceZone);
        if (!when.isValid() || when < windowStart)
            continue;
        const bool alreadyAlerted = MarkAlerted(AlertKey(log.GetSerial(), row));
        const TConcentration result = row.GetResultValue();
        if (!result.IsValid()) {
            if (!alreadyAlerted)
                LogServerEvent(TServerEvent(
                    QStringLiteral("Failed to send email due to invalid result in record %1").arg(row.GetRecordNo()),
                    EventLevelError));
            continue;
        }
        QString error;
        if (!alreadyAlerted && httpUsable && (http.GetAlwaysSend() || result >= http.GetResultLimit())) {
            if (!m_send.http(row, http, deviceZone, &error))
                LogServerEvent(TServerEvent(QStringLiteral("Failed to send HTTP alert - ") + error, EventLevelError));
        }
        if (!emailUsable)
            continue;
        const bool hasReport = !emailConfig.GetToAddresses().isEmpty();
        const bool hasSms = !emailConfig.GetSMSAddresses().isEmpty();
        bool alert = false;
        bool followUp = false;
        if (result >= emailLimit) {
            alert = true;
            passOverLimit.append({row.GetFirstName(), row.GetLastName(), when});
        } else if (m_settings->GetFollowUpEmailEnabled() && emailLimit.Raw() > 0) {
            QList<QDateTime> times;
            m_database->GetOverLimitTestTimes(times, row, emailLimit);
            for (const TOverLimit &earlier : qAsConst(passOverLimit)) {
                if (earlier.first == row.GetFirstName() && earlier.last == row.GetLastName() && earlier.when <= when)
                    times.append(earlier.when);
            }
            for (const QDateTime &t : qAsConst(times)) {
                if (t >= followUpStart) {
                    alert = followUp = true;
                    break;
                }
            }
        }
        if (!alert || alreadyAlerted)
            continue;
        if (hasReport && !m_send.email(row, email, followUp, &error))
            LogServerEvent(TServerEvent(QStringLiteral("Failed to send over limit email - ") + error, EventLevelError));
        if (hasSms && !m_send.sms(row, email, &error))
            LogServerEvent(TServerEvent(QStringLiteral("Failed to send over limit SMS email - ") + error,
                                        EventLevelError));
    }
}

} // namespace Server
} // namespace Quorvel
