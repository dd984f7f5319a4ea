#include "server/logpass.h"

#include <QStringList>

#include <algorithm>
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

// Leaves the log's rows before index (all of them for -1).
void KeepRowsBefore(TDeviceLog &log, int index)
{
    if (index < 0)
        return;
    TDeviceLog later(log.GetSerial());
    for (int i = index; i < log.GetRowCount(); ++i)
        later.AppendRow(log.GetRow(i));
    log.RemoveKnownRows(later);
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

int TLogPassLedger::NewOwner()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return ++m_lastOwner;
}

TLogPassLedger::eClaim TLogPassLedger::Claim(const QString &serial, const TLogRow &row, int owner)
{
    const QString key = AlertKey(serial, row);
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_claims.constFind(key);
    if (it == m_claims.constEnd() || (it->owner == owner && !it->finished)) {
        m_claims.insert(key, TClaim{owner, false});
        return eClaim::Claimed;
    }
    return it->finished ? eClaim::Finished : eClaim::HeldElsewhere;
}

int TLogPassLedger::FirstHeldElsewhere(const QString &serial, const TDeviceLog &log, int owner) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_claims.isEmpty())
        return -1;
    for (int i = 0; i < log.GetRowCount(); ++i) {
        const auto it = m_claims.constFind(AlertKey(serial, log.GetRow(i)));
        if (it != m_claims.constEnd() && !it->finished && it->owner != owner)
            return i;
    }
    return -1;
}

void TLogPassLedger::FinishClaim(const QString &serial, const TLogRow &row)
{
    const QString key = AlertKey(serial, row);
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_claims.find(key);
    if (it != m_claims.end())
        it->finished = true;
}

void TLogPassLedger::DropClaim(const QString &serial, const TLogRow &row, int owner)
{
    const QString key = AlertKey(serial, row);
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_claims.find(key);
    if (it != m_claims.end() && it->owner == owner)
        m_claims.erase(it);
}

void TLogPassLedger::ForgetAlerted(const QString &serial, const TDeviceLog &stored)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_claims.isEmpty())
        return;
    for (const TLogRow &row : stored)
        m_claims.remove(AlertKey(serial, row));
}

int TLogPassLedger::GetAlertedCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_claims.size();
}

quint64 TLogPassLedger::NewPass()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return ++m_lastPass;
}

QList<int> TLogPassLedger::TakeUnnamedUnreadable(const QString &serial, const QList<int> &unread, quint64 pass)
{
    QList<int> unnamed;
    std::lock_guard<std::mutex> lock(m_mutex);
    TUnreadable &entry = m_unreadable[serial];
    entry.pass = std::max(entry.pass, pass);
    QBitArray &named = entry.named;
    if (named.isEmpty())
        named.resize(TLogRecordNo::RingSize);
    for (int recordNo : unread) {
        if (!named.testBit(recordNo)) {
            named.setBit(recordNo);
            unnamed << recordNo;
        }
    }
    return unnamed;
}

void TLogPassLedger::SkipUnreadable(const QString &serial, TLogRecordNo from, TLogRecordNo next, quint64 pass,
                                    const QString &lastLine)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    TUnreadable &entry = m_unreadable[serial];
    if (entry.pass > pass)
        return;
    // While its records are read again from the oldest one, a skip made
    // without a marker keeps how far it had reached.
    const int ring = TLogRecordNo::RingSize;
    const bool behind = entry.skipping && !entry.from.IsValid() && !from.IsValid() && entry.reach.IsValid()
                        && (entry.reach.Get() - next.Get() + ring) % ring < ring / 2;
    entry.reach = behind ? entry.reach : next;
    entry.pass = pass;
    entry.skipping = true;
    entry.from = from;
    entry.next = next;
    entry.lastLine = lastLine;
}

TLogRecordNo TLogPassLedger::ResumeAfterUnreadable(const QString &serial, TLogRecordNo resume,
                                                   QString *lastLine) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_unreadable.constFind(serial);
    if (it == m_unreadable.constEnd() || !it->skipping || it->from.Get() != resume.Get())
        return resume;
    if (lastLine)
        *lastLine = it->lastLine;
    return it->next;
}

void TLogPassLedger::LogWentOn(const QString &serial, int lastRow, QList<int> ahead, quint64 pass)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_unreadable.find(serial);
    if (it != m_unreadable.end() && it->pass > pass)
        return;
    if (it != m_unreadable.end() && it->skipping && !it->from.IsValid() && !it->named.isEmpty()) {
        // Rows stored inside a skip made without a marker (its records read
        // again): the records named after them up to the farthest the skip
        // reached are read again after the rows, and are not named twice.
        const int ring = TLogRecordNo::RingSize;
        const int end = (it->reach.Get() + ring - 1) % ring; // the skip's farthest last record
        const int forward = (end - lastRow + ring) % ring;
        if (forward > 0 && forward < ring / 2) {
            for (int distance = 1; distance <= forward; ++distance) {
                const int recordNo = (lastRow + distance) % ring;
                if (it->named.testBit(recordNo) && !ahead.contains(recordNo))
                    ahead << recordNo;
            }
        }
    }
    if (ahead.isEmpty()) {
        if (it != m_unreadable.end())
            m_unreadable.erase(it);
        return;
    }
    TUnreadable &entry = m_unreadable[serial];
    entry.pass = pass;
    entry.skipping = false;
    entry.lastLine.clear();
    entry.named = QBitArray(TLogRecordNo::RingSize);
    for (int recordNo : ahead)
        entry.named.setBit(recordNo);
}

void TLogPassLedger::MarkerGone(const QString &serial)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_unreadable.find(serial);
    if (it != m_unreadable.end() && it->skipping && it->from.IsValid())
        m_unreadable.erase(it);
}

void TLogPassLedger::ForgetUnreadable(const QString &serial)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_unreadable.remove(serial);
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
    , m_owner(m_ledger->NewOwner())
{
}

TLogPass::TOutcome TLogPass::Run(const TDiagnostics &diagnostics, const QString &deviceSerial,
                                 const QTimeZone &deviceZone)
{
    TOutcome outcome;
    const QString serial = diagnostics.GetSerial();
    m_pass = m_ledger->NewPass();
    TLogRecordNo devicePoint;
    TLogRecordNo resume;
    if (!FindResume(serial, &devicePoint, &resume, outcome))
        return outcome; // the device could not be asked
    if (resume.Get() == diagnostics.GetLogRecord()) {
        // Nothing is new. Records that come later after a skip made without
        // a marker are not read on from this session's reading of the log.
        m_walkAt = TLogRecordNo();
        return outcome;
    }

    // Batch: the next records after it.
    TDeviceLog read(serial);
    bool gaveLog = false;
    outcome.result = m_device.ReadInternalLog(read, resume, kBatchSize, kReadOptions, &gaveLog);
    if (!outcome.result.IsSuccess())
        return outcome;
    if (!devicePoint.IsValid() && gaveLog) {
        // Without a marker: this session reads the log from its oldest
        // record on, one batch after the other (a walk), or a batch goes on
        // from a skip it did not make just now. Rows there end the skip for
        // good, so the skipped records are read again first: the log may
        // have been reset since they were read, with records that read now
        // where the probes did not look.
        const bool walking = resume == devicePoint || resume == m_walkAt;
        if (!walking && read.GetRowCount() > 0) {
            m_skipReadAgain = false;
            return outcome;
        }
        m_skipReadAgain = true;
        m_walkAt = walking && read.GetRowCount() == 0 && !read.GetUnreadRecordNumbers().isEmpty()
                       ? TLogRecordNo(TLogRecordNo::Next(read.GetUnreadRecordNumbers().last()))
                       : TLogRecordNo();
    } else if (devicePoint.IsValid()) {
        m_walkAt = TLogRecordNo(); // read after a marker: no walk goes on
    }
    ReportUnreadable(serial, read);
    if (read.GetRowCount() == 0) {
        // Nothing moves the marker past these records: the next pass asks
        // for the records after them while the device's point stays here.
        if (!read.GetUnreadRecordNumbers().isEmpty())
            m_ledger->SkipUnreadable(serial, devicePoint,
                                     TLogRecordNo(TLogRecordNo::Next(read.GetUnreadRecordNumbers().last())), m_pass,
                                     read.GetUnreadLines().last());
        return outcome;
    }
    TDeviceLog log;
    if (!NewRows(read, log, outcome))
        return outcome;
    if (log.GetRowCount() == 0) {
        LogWentOn(serial, read);
        return outcome;
    }

    // A row whose alerts another session still sends waits for a later
    // pass, with the rows after it; their photos are not read meanwhile.
    const int held = m_ledger->FirstHeldElsewhere(serial, log, m_owner);
    KeepRowsBefore(log, held);
    if (log.GetRowCount() == 0)
        return outcome;

    // Photos: a photo that keeps failing is given up and its row goes on.
    if (!m_settings || m_settings->GetDevicesPhotoDownload())
        outcome.result = m_device.DownloadLogImages(log);
    ReportGivenUpPhotos(serial);
    if (!outcome.result.IsSuccess())
        return outcome;
    outcome.newRows = log.GetRowCount();
    AlertAndStore(log, read, held >= 0, deviceSerial, deviceZone, outcome);
    return outcome;
}

bool TLogPass::FindResume(const QString &serial, TLogRecordNo *devicePoint, TLogRecordNo *resume,
                          TOutcome &outcome)
{
    // Marker: where the device's log goes on. The database holds the newest
    // stored record, which is compared with the record the device holds at
    // that number (only the device is asked meanwhile). A marker dated days
    // ahead (a device clock running ahead) still gives the position.
    bool readFailed = false;
    const TLastLogRecord marker = m_database->GetLastLogRecordMarker(serial, true, &readFailed);
    *devicePoint = TLogRecordNo();
    if (readFailed) {
        // Not "no marker": reading from the oldest record would store
        // again what the clean-up deleted.
        ReportStoreFailure(kStoreKindLogs, QStringLiteral("the newest stored record of %1 could not be read")
                                               .arg(serial));
        outcome.stored = false;
        return false;
    }
    if (marker.IsValid()) {
        TDeviceLog record;
        bool gaveLog = false;
        outcome.result = m_device.ReadInternalLog(record, marker.GetRecordNo(), 1, TCommsAPI::LogShowIndex, &gaveLog);
        // No answer, or a page (busy) in place of the record, is no word on
        // the log: reading it from its oldest record would store again
        // rows the daily clean-up deleted.
        if (!outcome.result.IsSuccess() || !gaveLog)
            return false;
        if (record.GetRowCount() > 0 && marker.Marks(record.GetRow(0)))
            *devicePoint = TLogRecordNo(TLogRecordNo::Next(marker.GetRecordNo().Get()));
        else
            m_ledger->MarkerGone(serial);
    }
    // Records that could not be read are asked for no more while the log
    // is the one they were found in.
    QString lastLine;
    *resume = m_ledger->ResumeAfterUnreadable(serial, *devicePoint, &lastLine);
    if (devicePoint->IsValid() || *resume == *devicePoint)
        return true;
    if (!m_skipReadAgain) {
        // The first pass of this session over a skip made without a marker
        // reads its records again from the oldest one (and so does a pass
        // that found rows after a skip this session did not just make): a
        // record in the range that reads now is stored (the store drops the
        // rows it holds already), and one still unreadable is not named
        // again. Later passes of the session check the skip with the two
        // probes below.
        *resume = *devicePoint;
        return true;
    }
    bool holds = false;
    if (!SkipStillHolds(*resume, lastLine, outcome, &holds))
        return false;
    if (!holds) {
        // A new log: read from its oldest record, and name its unreadable
        // records afresh.
        m_ledger->ForgetUnreadable(serial);
        *resume = *devicePoint;
    }
    return true;
}

bool TLogPass::SkipStillHolds(TLogRecordNo next, const QString &lastLine, TOutcome &outcome, bool *holds)
{
    // Without a marker the device's resume point stays -1 whatever happens
    // to its log. Within a session that has read the skipped records once
    // already, the skip (every record from the oldest up to next) is kept
    // while its last record is still there as the same unreadable line and
    // the oldest record does not read either. These two reads look at two
    // records only: a log cleared or renumbered since with the same bare
    // line at both and readable records between passes them; the session's
    // first pass, which reads the whole range again, finds those records
    // (see FindResume).
    *holds = false;
    const int last = (next.Get() + TLogRecordNo::RingSize - 1) % TLogRecordNo::RingSize;
    TDeviceLog probe;
    bool gaveLog = false;
    // The device's line may depend on the options (the "vp" fields): the
    // probes ask as the batch does, so a line compares with the one kept.
    outcome.result = m_device.ReadInternalLog(probe, TLogRecordNo(last), 1, kReadOptions, &gaveLog);
    if (!outcome.result.IsSuccess() || !gaveLog)
        return false;
    const int at = probe.GetUnreadRecordNumbers().indexOf(last);
    if (probe.GetRowCount() > 0 || at < 0 || probe.GetUnreadLines().at(at) != lastLine)
        return true;
    TDeviceLog oldest;
    outcome.result = m_device.ReadInternalLog(oldest, TLogRecordNo(), 1, kReadOptions, &gaveLog);
    if (!outcome.result.IsSuccess() || !gaveLog)
        return false;
    *holds = oldest.GetRowCount() == 0;
    return true;
}

bool TLogPass::NewRows(const TDeviceLog &read, TDeviceLog &log, TOutcome &outcome)
{
    // Drop the rows the database holds already, so their photos are not
    // read again; they are known stored, so their claims go. A read that
    // failed tells nothing: taking its rows for new ones would alert
    // stored rows again.
    log = read;
    const Database::TQKSQLResult merged = m_database->MergeStoredLogRows(log);
    if (!merged.IsOk()) {
        ReportStoreFailure(kStoreKindLogs, merged.GetErrorText());
        outcome.stored = false;
        return false;
    }
    if (log.GetRowCount() < read.GetRowCount())
        m_ledger->ForgetAlerted(read.GetSerial(), RowsNotIn(read, log));
    return true;
}

void TLogPass::AlertAndStore(TDeviceLog &log, const TDeviceLog &read, bool held, const QString &deviceSerial,
                             const QTimeZone &deviceZone, TOutcome &outcome)
{
    const QString serial = log.GetSerial();
    const Database::TDeviceEmailConfigFull email = m_database->GetDeviceEmailConfigFull(deviceSerial);
    Database::TNotificationConfig http;
    m_database->LoadItemForDevice(http, deviceSerial);
    const TUnsentAlerts unsent = SendOverLimitAlerts(log, email, http, deviceZone);
    // The rows from the first one whose alert has not gone (the server
    // stops, or another session still sends it) are not stored: the device
    // gives them again, and the next start (or pass) alerts them.
    if (!unsent.names.isEmpty())
        ReportUnsentAlerts(serial, unsent.names);
    KeepRowsBefore(log, unsent.firstRow);
    outcome.newRows = log.GetRowCount();
    if (log.GetRowCount() == 0)
        return;

    // Store. A failure is the database's error, not the device's: the rows
    // come again with a later pass, without their alerts.
    const Database::TQKSQLResult stored = Store(log);
    if (!stored.IsOk()) {
        ReportStoreFailure(kStoreKindLogs, stored.GetErrorText());
        outcome.stored = false;
        return;
    }
    ReportStoreSuccess(kStoreKindLogs);
    m_ledger->ForgetAlerted(serial, log);
    if (!held && unsent.firstRow < 0)
        LogWentOn(serial, read);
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
    m_ledger->LogWentOn(serial, lastRow, ahead, m_pass);
    if (!ahead.isEmpty())
        m_ledger->SkipUnreadable(serial, TLogRecordNo(TLogRecordNo::Next(lastRow)),
                                 TLogRecordNo(TLogRecordNo::Next(ahead.last())), m_pass);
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
    const QList<int> unread = m_ledger->TakeUnnamedUnreadable(serial, log.GetUnreadRecordNumbers(), m_pass);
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

TLogPass::TClaims TLogPass::ClaimAlerts(const TDeviceLog &log, const QDateTime &windowStart,
                                        const QTimeZone &deviceZone)
{
    // Claimed first, then looked for among the committed rows: a session
    // that stored a row cleared its claim only after its commit, so a row
    // whose claim is gone is found stored here.
    TClaims claims;
    const QString serial = log.GetSerial();
    TDeviceLog claimed(serial);
    QList<int> claimedIndexes;
    for (int i = 0; i < log.GetRowCount(); ++i) {
        const TLogRow &row = log.GetRow(i);
        if (!InAlertWindow(row, windowStart, deviceZone))
            continue;
        const TLogPassLedger::eClaim claim = m_ledger->Claim(serial, row, m_owner);
        if (claim == TLogPassLedger::eClaim::HeldElsewhere) {
            claims.heldFrom = i;
            break;
        }
        if (claim == TLogPassLedger::eClaim::Claimed) {
            claimed.AppendRow(row);
            claimedIndexes << i;
        }
    }
    if (claimedIndexes.isEmpty())
        return claims;
    TDeviceLog unstored = claimed;
    if (!m_database->MergeStoredLogRows(unstored).IsOk()) {
        // Whether these rows are stored cannot be told now: none of them
        // is alerted or stored by this pass, and its claims on them go.
        for (const TLogRow &row : claimed)
            m_ledger->DropClaim(serial, row, m_owner);
        claims.heldFrom = claimedIndexes.first();
        return claims;
    }
    if (unstored.GetRowCount() < claimed.GetRowCount())
        m_ledger->ForgetAlerted(serial, RowsNotIn(claimed, unstored));
    QSet<QString> unstoredKeys;
    for (const TLogRow &row : unstored)
        unstoredKeys.insert(AlertKey(serial, row));
    for (int i = 0; i < claimed.GetRowCount(); ++i) {
        if (unstoredKeys.contains(AlertKey(serial, claimed.GetRow(i))))
            claims.rows.insert(claimedIndexes.at(i));
    }
    return claims;
}

struct TLogPass::TAlertRun
{
    const TDeviceLog &log;
    const Database::TDeviceEmailConfigFull &email;
    const Database::TNotificationConfig &http;
    const QTimeZone &zone;
    QDateTime followUpStart;
    bool followUpEnabled;
    // Over-limit tests met earlier in this pass count for follow-ups as
    // stored ones do: both tests often arrive in the same batch.
    struct TOverLimit
    {
        QString first, last;
        QDateTime when;
    };
    QList<TOverLimit> overLimit;
};

TLogPass::TUnsentAlerts TLogPass::SendOverLimitAlerts(const TDeviceLog &log,
                                                      const Database::TDeviceEmailConfigFull &email,
                                                      const Database::TNotificationConfig &http,
                                                      const QTimeZone &deviceZone)
{
    TUnsentAlerts unsent;
    if (!email.IsValid() && !http.IsValid())
        return unsent;
    const QDateTime now = m_now().toTimeZone(deviceZone);
    const QDateTime windowStart = now.addDays(-1);
    // Without settings (a pass run on its own) no follow-up is sent.
    TAlertRun run{log, email, http, deviceZone,
                  now.addSecs(-3600LL * (m_settings ? m_settings->GetFollowUpEmailPeriod() : 0)),
                  m_settings && m_settings->GetFollowUpEmailEnabled(), {}};
    const TClaims claims = ClaimAlerts(log, windowStart, deviceZone);
    const int end = claims.heldFrom >= 0 ? claims.heldFrom : log.GetRowCount();
    for (int i = 0; i < end; ++i) {
        const TLogRow &row = log.GetRow(i);
        if (!InAlertWindow(row, windowStart, deviceZone))
            continue;
        const bool claimed = claims.rows.contains(i);
        if (AlertRow(run, i, !claimed, unsent) && claimed)
            m_ledger->FinishClaim(log.GetSerial(), row);
    }
    if (unsent.firstRow < 0)
        unsent.firstRow = claims.heldFrom;
    // The rows from the first one not stored now are read again later and
    // alerted then: this pass's claims on them go with it.
    for (int i : claims.rows) {
        if (unsent.firstRow >= 0 && i >= unsent.firstRow)
            m_ledger->DropClaim(log.GetSerial(), log.GetRow(i), m_owner);
    }
    return unsent;
}

bool TLogPass::AlertRow(TAlertRun &run, int index, bool alreadyAlerted, TUnsentAlerts &unsent)
{
    const TLogRow &row = run.log.GetRow(index);
    const TConcentration result = row.GetResultValue();
    if (!result.IsValid()) {
        if (!alreadyAlerted)
            m_logEvent(TServerEvent(
                QStringLiteral("Failed to send email due to invalid result in record %1").arg(row.GetRecordNo()),
                EventLevelError));
        return true;
    }
    bool sent = true;
    QString error;
    // An alert the server's stop kept from going is named, not failed.
    const auto failed = [&](const char *what, const QString &failure) {
        if (error == QLatin1String(TNotificationManager::kStoppedText)) {
            sent = false;
            if (unsent.firstRow < 0)
                unsent.firstRow = index;
            unsent.names << QStringLiteral("%1 of record %2").arg(QLatin1String(what)).arg(row.GetRecordNo());
        } else {
            m_logEvent(TServerEvent(failure + error, EventLevelError));
        }
    };
    const bool httpDue = run.http.IsValid() && (run.http.GetAlwaysSend() || result >= run.http.GetResultLimit());
    if (!alreadyAlerted && httpDue && !m_send.http(row, run.http, run.zone, &error))
        failed("HTTP alert", QStringLiteral("Failed to send HTTP alert - "));
    bool followUp = false;
    if (!run.email.IsValid() || !EmailDue(run, row, result, alreadyAlerted, &followUp) || alreadyAlerted)
        return sent;
    const Database::TDeviceEmailConfig &config = run.email.GetEmailConfig();
    if (!config.GetToAddresses().isEmpty() && !m_send.email(row, run.email, followUp, &error))
        failed("e-mail", QStringLiteral("Failed to send over limit email - "));
    if (!config.GetSMSAddresses().isEmpty() && !m_send.sms(row, run.email, &error))
        failed("SMS e-mail", QStringLiteral("Failed to send over limit SMS email - "));
    return sent;
}

bool TLogPass::EmailDue(TAlertRun &run, const TLogRow &row, const TConcentration &result, bool alreadyAlerted,
                        bool *followUp)
{
    const TConcentration limit = run.email.GetEmailConfig().GetResultLimit();
    const QDateTime when = row.GetDateTime(run.zone);
    if (result >= limit) {
        run.overLimit.append({row.GetFirstName(), row.GetLastName(), when});
        return true;
    }
    if (alreadyAlerted || !run.followUpEnabled || limit.Raw() <= 0)
        return false;
    QList<QDateTime> times;
    m_database->GetOverLimitTestTimes(times, row, limit);
    for (const TAlertRun::TOverLimit &earlier : qAsConst(run.overLimit)) {
        if (earlier.first == row.GetFirstName() && earlier.last == row.GetLastName() && earlier.when <= when)
            times.append(earlier.when);
    }
    for (const QDateTime &t : qAsConst(times)) {
        if (t >= run.followUpStart) {
            *followUp = true;
            return true;
        }
    }
    return false;
}

} // namespace Server
} // namespace Quorvel
