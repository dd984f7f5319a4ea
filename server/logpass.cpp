#include "server/logpass.h"

#include <QStringList>

#include <chrono>
#include <future>

#include "comms/commsapi.h"
#include "data/databasewriter.h"
#include "data/devicelog.h"
#include "data/diagnostics.h"
#include "data/lastlogrecord.h"
#include "data/svsdatabase.h"
#include "foundation/settings.h"
#include "notify/notificationmanager.h"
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

QString AlertKey(const QString &serial, const TLogRow &row)
{
    return serial + QLatin1Char('|') + QString::number(row.GetRecordNo()) + QLatin1Char('|') + row.GetDateText()
           + QLatin1Char(' ') + row.GetTimeText();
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

// A successful test of the last day, whose alerts may go.
bool InAlertWindow(const TLogRow &row, const QDateTime &windowStart, const QTimeZone &deviceZone)
{
    if (!row.IsSuccessfulTest())
        return false;
    const QDateTime when = row.GetDateTime(deviceZone);
    return when.isValid() && when >= windowStart;
}

// The rows of all that other no longer holds.
TDeviceLog RowsNotIn(const TDeviceLog &all, const TDeviceLog &other)
{
    TDeviceLog missing(all.GetSerial());
    missing.Append(all);
    missing.RemoveKnownRows(other);
    return missing;
}

} // namespace

/* Ledger */

bool TLogPassLedger::MarkAlerted(const QString &serial, const TLogRow &row)
{
    const QString key = AlertKey(serial, row);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_alerted.contains(key))
        return false;
    m_alerted.insert(key);
    return true;
}

void TLogPassLedger::ForgetAlerted(const QString &serial, const TDeviceLog &stored)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_alerted.isEmpty())
        return;
    for (const TLogRow &row : stored)
        m_alerted.remove(AlertKey(serial, row));
}

int TLogPassLedger::GetAlertedCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_alerted.size();
}

QList<int> TLogPassLedger::TakeUnnamedUnreadable(const QString &serial, const QList<int> &unread)
{
    QList<int> unnamed;
    std::lock_guard<std::mutex> lock(m_mutex);
    QSet<int> &named = m_unreadable[serial].named;
    for (int recordNo : unread) {
        if (!named.contains(recordNo)) {
            named.insert(recordNo);
            unnamed << recordNo;
        }
    }
    return unnamed;
}

void TLogPassLedger::SkipUnreadable(const QString &serial, TLogRecordNo from, TLogRecordNo next)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    TUnreadable &entry = m_unreadable[serial];
    entry.skipping = true;
    entry.from = from;
    entry.next = next;
}

TLogRecordNo TLogPassLedger::ResumeAfterUnreadable(const QString &serial, TLogRecordNo resume) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_unreadable.constFind(serial);
    if (it == m_unreadable.constEnd() || !it->skipping || it->from.Get() != resume.Get())
        return resume;
    return it->next;
}

void TLogPassLedger::LogWentOn(const QString &serial, const QList<int> &ahead)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (ahead.isEmpty()) {
        m_unreadable.remove(serial);
        return;
    }
    TUnreadable &entry = m_unreadable[serial];
    entry.skipping = false;
    entry.named = QSet<int>(ahead.begin(), ahead.end());
}

/* Pass */

TLogPass::TLogPass(TLogPassDevice &device, TStore store, std::shared_ptr<TQVSSettings> settings,
                   std::function<QDateTime()> clock, TAlertSenders senders,
                   std::function<void(const TServerEvent &)> logEvent)
    : m_device(device)
    , m_database(std::move(store.reads))
    , m_writer(std::move(store.writer))
    , m_ledger(store.ledger ? std::move(store.ledger) : std::make_shared<TLogPassLedger>())
    , m_settings(std::move(settings))
    , m_now(clock ? std::move(clock) : [] { return QDateTime::currentDateTime(); })
    , m_send(WithServerSenders(std::move(senders)))
    , m_logEvent(logEvent ? std::move(logEvent) : LogServerEvent)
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
    // Records that could not be read are asked for no more.
    const TLastLogRecord marker = m_database->GetLastLogRecordMarker(serial, true);
    const TLogRecordNo devicePoint = m_device.ResumePointAfter(marker);
    const TLogRecordNo resume = m_ledger->ResumeAfterUnreadable(serial, devicePoint);
    if (resume.Get() == diagnostics.GetLogRecord())
        return outcome; // nothing new

    // Batch: the next records after it.
    TDeviceLog log(serial);
    outcome.result = m_device.ReadInternalLog(log, resume, kBatchSize, kReadOptions);
    if (!outcome.result.IsSuccess())
        return outcome;
    ReportUnreadable(serial, log);
    if (log.GetRowCount() == 0) {
        // Nothing moves the marker past these records: the next pass asks
        // for the records after them while the device's point stays here.
        if (!log.GetUnreadRecordNumbers().isEmpty())
            m_ledger->SkipUnreadable(serial, devicePoint,
                                     TLogRecordNo(TLogRecordNo::Next(log.GetUnreadRecordNumbers().last())));
        return outcome;
    }

    // Drop the rows the database holds already, so their photos are not
    // read again; they are known stored, so their alert marks go.
    const TDeviceLog read = log;
    m_database->MergeStoredLogRows(log);
    if (log.GetRowCount() < read.GetRowCount())
        m_ledger->ForgetAlerted(serial, RowsNotIn(read, log));
    if (log.GetRowCount() == 0) {
        LogWentOn(serial, read);
        return outcome;
    }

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
    const TUnsentAlerts unsent = SendOverLimitAlerts(log, email, http, deviceZone);
    if (unsent.firstRow >= 0) {
        // The server stops: the rows from the first one whose alert could
        // not go are not stored, so the device gives them (and the next
        // start their alerts) again.
        ReportUnsentAlerts(serial, unsent.names);
        TDeviceLog later(serial);
        for (int i = unsent.firstRow; i < log.GetRowCount(); ++i)
            later.AppendRow(log.GetRow(i));
        log.RemoveKnownRows(later);
        outcome.newRows = log.GetRowCount();
        if (log.GetRowCount() == 0)
            return outcome;
    }

    // Store. A failure is the database's error, not the device's: the rows
    // come again with a later pass, without their alerts.
    const Database::TQKSQLResult stored = Store(log);
    if (!stored.IsOk()) {
        ReportStoreFailure(kStoreKindLogs, stored.GetErrorText());
        outcome.stored = false;
        return outcome;
    }
    ReportStoreSuccess(kStoreKindLogs);
    m_ledger->ForgetAlerted(serial, log);
    if (unsent.firstRow < 0)
        LogWentOn(serial, read);
    return outcome;
}

void TLogPass::ReportUnsentAlerts(const QString &serial, const QStringList &names)
{
    LogServiceMessage(QStringLiteral("Stopped before these alerts of device %1 could be sent; their records are "
                                     "read and alerted again after the next start: %2")
                          .arg(serial, names.join(QStringLiteral("; "))),
                      EventLevelError);
}

void TLogPass::LogWentOn(const QString &serial, const TDeviceLog &read)
{
    // The unreadable records after the batch's last row: the marker stops
    // before them, so they are skipped from the point after that row.
    const int lastRow = read.GetLastRow().GetRecordNo();
    QList<int> ahead;
    for (int recordNo : read.GetUnreadRecordNumbers()) {
        const int distance = (recordNo - lastRow + TLogRecordNo::RingSize) % TLogRecordNo::RingSize;
        if (distance >= 1 && distance <= kBatchSize)
            ahead << recordNo;
    }
    m_ledger->LogWentOn(serial, ahead);
    if (!ahead.isEmpty())
        m_ledger->SkipUnreadable(serial, TLogRecordNo(TLogRecordNo::Next(lastRow)),
                                 TLogRecordNo(TLogRecordNo::Next(ahead.last())));
}

Database::TQKSQLResult TLogPass::Store(const TDeviceLog &log)
{
    // The rows are never handed over as already merged: the writer's
    // transaction checks them against the committed rows.
    Database::TQVDatabase::TPreparedDeviceLog prepared = m_database->PrepareDeviceLog(log, false, true);
    if (prepared.finished)
        return prepared.result;
    if (m_writer) {
        const Database::TDatabaseWriter::TJob job = [&prepared](Database::TQVSDatabase &db, bool *keepWork) {
            return db.WriteDeviceLogRows(prepared.rows, prepared.devicesId, prepared.alreadyMerged,
                                         prepared.keepOrder, keepWork);
        };
        std::future<Database::TQKSQLResult> committed;
        const QString what = QStringLiteral("test log of %1 (%2 rows)").arg(log.GetSerial()).arg(log.GetRowCount());
        // The session waits for its own commit; it has nothing else to do
        // meanwhile but notice that its device left, and the stop's
        // deadline ends the wait at the latest.
        if (m_writer->Submit(&job, &committed, what)) {
            if (committed.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
                if (m_device.WatchConnection(true)) {
                    committed.wait();
                    m_device.WatchConnection(false);
                } else {
                    while (committed.wait_for(std::chrono::milliseconds(kConnectionLookMs)) !=
                           std::future_status::ready)
                        m_device.LookAtConnection();
                }
            }
            return committed.get();
        }
    }
    return m_database->StorePreparedDeviceLog(prepared);
}

QDateTime TLogPass::NowInSystemZone() const
{
    return m_settings ? m_now().toTimeZone(m_settings->GetSystemTimezone()) : m_now();
}

void TLogPass::ReportUnreadable(const QString &serial, const TDeviceLog &log)
{
    if (log.GetUnreadRecordNumbers().isEmpty())
        return;
    // A batch read again (after a failed store) names nothing twice.
    const QList<int> unread = m_ledger->TakeUnnamedUnreadable(serial, log.GetUnreadRecordNumbers());
    if (unread.isEmpty())
        return;
    // Runs of numbers as ranges ("0-19 25"): event texts carry no commas.
    QStringList numbers;
    for (int i = 0; i < unread.size();) {
        int j = i;
        while (j + 1 < unread.size() && unread.at(j + 1) == unread.at(j) + 1)
            ++j;
        numbers << (j > i ? QStringLiteral("%1-%2").arg(unread.at(i)).arg(unread.at(j)) : QString::number(unread.at(i)));
        i = j + 1;
    }
    const QDateTime now = NowInSystemZone();
    m_logEvent(TServerEvent(QStringLiteral("Test log records %1 could not be read and are skipped")
                                .arg(numbers.join(QLatin1Char(' '))),
                            EventLevelWarning, now, serial));
}

void TLogPass::ReportGivenUpPhotos(const QString &serial)
{
    const QList<TLogPassDevice::TGivenUpPhoto> givenUp = m_device.TakeGivenUpPhotos(serial);
    if (givenUp.isEmpty())
        return;
    const QDateTime now = NowInSystemZone();
    for (const TLogPassDevice::TGivenUpPhoto &photo : givenUp) {
        m_logEvent(TServerEvent(QStringLiteral("Photo %1 of record %2 could not be read in %3 passes; "
                                               "the record is stored without it")
                                    .arg(photo.path)
                                    .arg(photo.recordNo)
                                    .arg(TLogPassDevice::kPhotoFailedPassLimit),
                                EventLevelWarning, now, serial));
    }
}

QSet<int> TLogPass::ClaimAlerts(const TDeviceLog &log, const QDateTime &windowStart, const QTimeZone &deviceZone)
{
    // Marked first, then looked for among the committed rows: a session
    // that stored a row cleared its mark only after its commit, so a row
    // whose mark is gone is found stored here.
    TDeviceLog marked(log.GetSerial());
    QList<int> markedIndexes;
    for (int i = 0; i < log.GetRowCount(); ++i) {
        const TLogRow &row = log.GetRow(i);
        if (InAlertWindow(row, windowStart, deviceZone) && m_ledger->MarkAlerted(log.GetSerial(), row)) {
            marked.AppendRow(row);
            markedIndexes << i;
        }
    }
    QSet<int> claimed;
    if (markedIndexes.isEmpty())
        return claimed;
    TDeviceLog unstored = marked;
    m_database->MergeStoredLogRows(unstored);
    if (unstored.GetRowCount() < marked.GetRowCount())
        m_ledger->ForgetAlerted(log.GetSerial(), RowsNotIn(marked, unstored));
    QSet<QString> unstoredKeys;
    for (const TLogRow &row : unstored)
        unstoredKeys.insert(AlertKey(log.GetSerial(), row));
    for (int i = 0; i < marked.GetRowCount(); ++i) {
        if (unstoredKeys.contains(AlertKey(log.GetSerial(), marked.GetRow(i))))
            claimed.insert(markedIndexes.at(i));
    }
    return claimed;
}

TLogPass::TUnsentAlerts TLogPass::SendOverLimitAlerts(const TDeviceLog &log,
                                                      const Database::TDeviceEmailConfigFull &email,
                                                      const Database::TNotificationConfig &http,
                                                      const QTimeZone &deviceZone)
{
    TUnsentAlerts unsent;
    const bool emailUsable = email.IsValid();
    const bool httpUsable = http.IsValid();
    if (!emailUsable && !httpUsable)
        return unsent;
    const QDateTime now = m_now().toTimeZone(deviceZone);
    const QDateTime windowStart = now.addDays(-1);
    // Without settings (a pass run on its own) no follow-up is sent.
    const bool followUpEnabled = m_settings && m_settings->GetFollowUpEmailEnabled();
    const QDateTime followUpStart = now.addSecs(-3600LL * (m_settings ? m_settings->GetFollowUpEmailPeriod() : 0));
    const Database::TDeviceEmailConfig &emailConfig = email.GetEmailConfig();
    const TConcentration emailLimit = emailConfig.GetResultLimit();
    const QSet<int> claimed = ClaimAlerts(log, windowStart, deviceZone);
    // Over-limit tests met earlier in this pass count for follow-ups as
    // stored ones do: both tests often arrive in the same batch.
    struct TOverLimit
    {
        QString first, last;
        QDateTime when;
    };
    QList<TOverLimit> passOverLimit;

    for (int i = 0; i < log.GetRowCount(); ++i) {
        const TLogRow &row = log.GetRow(i);
        if (!InAlertWindow(row, windowStart, deviceZone))
            continue;
        const QDateTime when = row.GetDateTime(deviceZone);
        const bool alreadyAlerted = !claimed.contains(i);
        const TConcentration result = row.GetResultValue();
        if (!result.IsValid()) {
            if (!alreadyAlerted)
                m_logEvent(TServerEvent(
                    QStringLiteral("Failed to send email due to invalid result in record %1").arg(row.GetRecordNo()),
                    EventLevelError));
            continue;
        }
        QString error;
        // An alert the server's stop kept from going is named, not failed.
        const auto failed = [&](const char *what, const QString &failure) {
            if (error == QLatin1String(TNotificationManager::kStoppedText)) {
                if (unsent.firstRow < 0)
                    unsent.firstRow = i;
                unsent.names << QStringLiteral("%1 of record %2").arg(QLatin1String(what)).arg(row.GetRecordNo());
            } else {
                m_logEvent(TServerEvent(failure + error, EventLevelError));
            }
        };
        if (!alreadyAlerted && httpUsable && (http.GetAlwaysSend() || result >= http.GetResultLimit())) {
            if (!m_send.http(row, http, deviceZone, &error))
                failed("HTTP alert", QStringLiteral("Failed to send HTTP alert - "));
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
        } else if (followUpEnabled && emailLimit.Raw() > 0) {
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
            failed("e-mail", QStringLiteral("Failed to send over limit email - "));
        if (hasSms && !m_send.sms(row, email, &error))
            failed("SMS e-mail", QStringLiteral("Failed to send over limit SMS email - "));
    }
    return unsent;
}

} // namespace Server
} // namespace Quorvel
