// TLogPass: one pass of a device session over the device's test log.
//
// A pass reads the stored marker of the device's newest record, reads the
// next batch of records from the device after it, drops the rows the
// database holds already (so their photos are not read again), reads the
// rows' photos, sends the over-limit alerts of the new rows and stores
// them. Everything a pass needs is handed to it: the device (a small
// interface, TLogPassDevice), the shared read connections, the database
// writer (none: the store takes a transaction of a read connection), the
// ledger the server keeps for every pass (TLogPassLedger), the settings,
// the session's clock and the alert senders; the device's zone and its
// diagnostics (which carry its newest record number) come with each pass.
//
// What is stored is decided in one place: the writer's transaction checks
// every row against the device's committed rows (record number and the
// device's own date and time) and stores only new ones, with their photos.
// The read before it only spares reading photos again; it never makes the
// writer skip its check, since rows another session of the same device has
// still queued are not committed yet.
//
// When the server stops while alerts wait for their receivers, the alerts
// not sent are named on the console and in the system log, and their rows
// (and the rows after them) are not stored: the device gives them again
// after the next start, which alerts them then.
//
// Alerts are sent once per row and channel, across sessions and
// reconnections: a row is claimed in the ledger just before its alerts go,
// the claim is marked finished once they have gone (or failed for another
// reason than the stop), and it is cleared only once the row is known
// stored. A row claimed already, or found stored by a read made after the
// claim, is not alerted. A row whose store failed keeps its finished claim:
// a later pass (of this session or of a reconnection) stores it without
// alerting it again. A row whose claim another session holds unfinished
// (its alert still on the way) is not stored: the pass leaves it and the
// rows after it for a later pass, as it does for its own alerts the stop
// kept from going, and the claims of those go with the pass, so the next
// start reads and alerts the rows again.
//
// A pass never stalls on records that cannot be read: lines that do not
// parse are dropped (nothing of them is guessed at but the record number
// each line starts with) and each such record is named once, in a Warning
// with the device. Unreadable records the marker cannot move past (a batch
// without a row, or the tail of a batch after its last row) are skipped:
// while the device's resume point stays where it was, the next pass asks
// for the records after them, however many batches a run of them spans.
// What a pass tells of them counts only while no pass that began after it
// has told of them since (an old session of a device that reconnected
// finishes its pass late). A skip holds only for the log it was made on:
// once the device's log no longer holds the marker's record, the log is
// new (cleared, renumbered or overwritten) and is read from its oldest
// record. A skip made without a marker is checked otherwise: the first
// pass of each session (one pass object per connection of the device)
// reads the skipped records again from the oldest one, so a record that
// reads now is stored and one that still does not is not named again (a
// run of thousands of unreadable records is read once per session, not on
// every pass); so does a pass that finds rows after such a skip that its
// session did not make in one reading just before, since storing them ends
// the skip. Later passes of the session read two records before they use
// the skip: its last record must still be there unreadable as the same
// line, and the oldest record must not read; else the log is new, is read
// from its oldest record and its unreadable records are named afresh. Only
// a device that answered with its log tells any of that: a read that got
// no answer, or a page in place of records (busy, an error), ends the pass
// and leaves everything where it was for the next pass.
//
// Threads: a pass runs on its session's connection thread and waits there
// for the writer's commit (no event loop runs meanwhile); the ledger is
// shared by every session and guarded by its own mutex.
#pragma once

#include <QBitArray>
#include <QDateTime>
#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimeZone>

#include <functional>
#include <memory>
#include <mutex>

#include "comms/commsmanager.h"
#include "data/deviceemailconfig.h"
#include "data/logrow.h"
#include "data/notificationconfig.h"
#include "data/readpool.h"
#include "data/serverevent.h"
#include "foundation/sql/sqlresult.h"

namespace Quorvel {

class TDeviceLog;
class TDiagnostics;
class TLastLogRecord;

namespace Database {
class TDatabaseWriter;
}

namespace Server {

class TQVSSettings;

/** What a log pass asks of the device. */
class TLogPassDevice
{
public:
    /** A photo the device could not give on several passes; its row was
     *  stored without it. */
    struct TGivenUpPhoto
    {
        int recordNo;
        QString path;
    };
    /** Passes a photo may fail before its row goes on without it. */
    static constexpr int kPhotoFailedPassLimit = 3;

    virtual ~TLogPassDevice() = default;
    /** Up to size records from initial (-1: the oldest) into log. gaveLog
     *  (when given) is set when the device answered with its log (a data
     *  reply, with records or without), and cleared when it did not answer
     *  or answered with a page in place of records (busy, an error): such
     *  an answer tells nothing of what the log holds. */
    virtual TCommsManagerResult ReadInternalLog(TDeviceLog &log, TLogRecordNo initial, int size, int options,
                                                bool *gaveLog = nullptr) = 0;
    /** The photos of the log's rows. */
    virtual TCommsManagerResult DownloadLogImages(TDeviceLog &log) = 0;
    /** The photos of the device's rows left out since the last call. */
    virtual QList<TGivenUpPhoto> TakeGivenUpPhotos(const QString &serial) = 0;
    /** Called with true before the pass waits for its commit without
     *  serving its thread's events, with false after: meanwhile a session
     *  has its connection watched, to show at once that it ended. False
     *  when it cannot be watched: the pass then calls LookAtConnection
     *  every kConnectionLookMs while it waits. */
    virtual bool WatchConnection(bool on)
    {
        Q_UNUSED(on);
        return false;
    }
    /** Looks whether the connection has ended; see WatchConnection. */
    virtual void LookAtConnection() {}
};

/** What every log pass of a server run shares: the claims on rows' alerts
 *  until the rows are known stored, and where a device's log goes on after
 *  records that could not be read. Made by the server object and handed to
 *  each session. */
class TLogPassLedger
{
public:
    /** What a pass finds when it claims a row's alerts. */
    enum class eClaim
    {
        Claimed,       // the pass sends them
        Finished,      // they have gone already
        HeldElsewhere  // another pass claimed them and has not finished
    };
    /** A number of its own for each pass object, which owns its claims. */
    int NewOwner();
    eClaim Claim(const QString &serial, const TLogRow &row, int owner);
    /** The first row of the log on which another owner holds an unfinished
     *  claim; -1 when none. */
    int FirstHeldElsewhere(const QString &serial, const TDeviceLog &log, int owner) const;
    /** The row's alerts have gone, or failed for another reason than the
     *  stop: the claim stays (as alerted) until the row is known stored. */
    void FinishClaim(const QString &serial, const TLogRow &row);
    /** The owner stopped before the row's alerts went: its claim goes. */
    void DropClaim(const QString &serial, const TLogRow &row, int owner);
    /** Clears the claims on rows known stored. */
    void ForgetAlerted(const QString &serial, const TDeviceLog &stored);
    int GetAlertedCount() const;

    /** A number for each pass, larger for a later one. What a pass tells
     *  of the device's unreadable records below carries its number: a pass
     *  that began before the last one to tell of them (the old session of
     *  a device that reconnected, say) no longer moves them on. */
    quint64 NewPass();
    /** Of a batch's unreadable records, those no Warning has named yet;
     *  from now on they count as named. */
    QList<int> TakeUnnamedUnreadable(const QString &serial, const QList<int> &unread, quint64 pass);
    /** While the device's own resume point stays at from, the log goes on
     *  at next: the records in between could not be read. lastLine: the
     *  line the device gave for the record before next. */
    void SkipUnreadable(const QString &serial, TLogRecordNo from, TLogRecordNo next, quint64 pass,
                        const QString &lastLine = QString());
    /** Where to ask from instead of the device's resume point, and (when
     *  given) the line of the last record skipped. */
    TLogRecordNo ResumeAfterUnreadable(const QString &serial, TLogRecordNo resume, QString *lastLine = nullptr) const;
    /** Rows up to lastRow were stored: the log went on past every
     *  unreadable record named so far but those still ahead of the stored
     *  rows (ahead, and those a skip made without a marker named after
     *  them). */
    void LogWentOn(const QString &serial, int lastRow, QList<int> ahead, quint64 pass);
    /** The device's log no longer holds the marker's record: a skip made
     *  after the marker was another log's, and goes with the records it
     *  named (a skip made since, from the oldest record, stays). */
    void MarkerGone(const QString &serial);
    /** The device's log is no longer the one the unreadable records were
     *  found in: everything remembered of them goes. */
    void ForgetUnreadable(const QString &serial);

private:
    struct TClaim
    {
        int owner;
        bool finished;
    };
    // At most one per device, and never more than about a kilobyte: the
    // records named are one bit per place in the ring.
    struct TUnreadable
    {
        bool skipping = false;
        TLogRecordNo from;  // the device's resume point ...
        TLogRecordNo next;  // ... and where the log goes on instead
        TLogRecordNo reach; // without a marker: the farthest next, while its records are read again
        QString lastLine;   // the line of the record before next
        QBitArray named;    // unreadable records named in a Warning (empty: none)
        quint64 pass = 0;   // the latest pass that told of them
    };
    mutable std::mutex m_mutex;
    int m_lastOwner = 0;
    quint64 m_lastPass = 0;
    QHash<QString, TClaim> m_claims;
    QHash<QString, TUnreadable> m_unreadable;
};

class TLogPass
{
public:
    /** Where the over-limit alerts of a pass go. Each sends one alert for
     *  one test record and waits for the outcome: false with the reason in
     *  the text when it was not sent. An empty member means the server's
     *  own sender (servermail.h). */
    struct TAlertSenders
    {
        std::function<bool(const TLogRow &, const Database::TNotificationConfig &, const QTimeZone &deviceZone,
                           QString *)>
            http;
        std::function<bool(const TLogRow &, const Database::TDeviceEmailConfigFull &, bool followUp, QString *)>
            email;
        std::function<bool(const TLogRow &, const Database::TDeviceEmailConfigFull &, QString *)> sms;
    };

    /** Where a pass reads and stores, handed in by the server object. */
    struct TStore
    {
        Database::TPooledDatabase reads;
        /** Null: the store takes a transaction of a read connection. */
        std::shared_ptr<Database::TDatabaseWriter> writer;
        /** Null: the pass keeps one of its own. */
        std::shared_ptr<TLogPassLedger> ledger;
    };

    /** Records read from the device in one pass at most. */
    static constexpr int kBatchSize = 20;
    /** How often the device's connection is looked at while the pass
     *  waits for its commit: a commit that comes sooner (the usual case)
     *  costs no look at all, and a long wait two wake-ups a second. */
    static constexpr int kConnectionLookMs = 500;

    /** What a pass found and did. */
    struct TOutcome
    {
        /** The device's part: a failed read or photo read. A failed store is
         *  the database's error (reported as such) and leaves it a success. */
        TCommsManagerResult result{true, QString()};
        int newRows = 0;     // rows the database did not hold yet
        bool stored = true;  // false when the new rows could not be stored
    };

    /** logEvent: where the pass's server events go (empty: the server's
     *  event logger). Without settings, photos are read and no follow-up
     *  e-mail is sent. */
    TLogPass(TLogPassDevice &device, TStore store, std::shared_ptr<TQVSSettings> settings,
             std::function<QDateTime()> clock, TAlertSenders senders,
             std::function<void(const TServerEvent &)> logEvent = {});

    /** Runs one pass for the device whose diagnostics were read last; the
     *  alert configurations are those of deviceSerial. */
    TOutcome Run(const TDiagnostics &diagnostics, const QString &deviceSerial, const QTimeZone &deviceZone);

private:
    /** Event times: now in the configured system zone (the clock's own
     *  zone without settings). */
    QDateTime NowInSystemZone() const;
    void ReportGivenUpPhotos(const QString &serial);
    /** One Warning for the batch's unreadable records that none has named
     *  yet. */
    void ReportUnreadable(const QString &serial, const TDeviceLog &log);
    /** The batch's rows are stored (or were already): the log goes on after
     *  them, and after the unreadable records that follow them. */
    void LogWentOn(const QString &serial, const TDeviceLog &read);
    /** Where the pass reads from: after the stored marker (devicePoint,
     *  -1 when unknown), or after unreadable records skipped there
     *  (resume); the oldest record in place of a skip made without a
     *  marker that this session has not read again yet. False when the
     *  device did not answer with its log: the pass ends and nothing
     *  moves. */
    bool FindResume(const QString &serial, TLogRecordNo *devicePoint, TLogRecordNo *resume, TOutcome &outcome);
    /** Whether a skip made without a known position still holds, once this
     *  session has read its records again: its last record is there,
     *  unreadable, as the same line, and the oldest record does not read
     *  either. False when the device did not answer with its log. */
    bool SkipStillHolds(TLogRecordNo next, const QString &lastLine, TOutcome &outcome, bool *holds);
    /** The batch's rows the database does not hold yet; false when the
     *  database could not tell (reported as its error). */
    bool NewRows(const TDeviceLog &read, TDeviceLog &log, TOutcome &outcome);
    /** Sends the alerts of the new rows and stores the rows whose alerts
     *  have gone. */
    void AlertAndStore(TDeviceLog &log, const TDeviceLog &read, bool held, const QString &deviceSerial,
                       const QTimeZone &deviceZone, TOutcome &outcome);
    /** Of the pass's alerts: the first row not to store now (its alert was
     *  kept from going by the server's stop, or another pass still sends
     *  it), and those the stop kept from going, each named ("HTTP alert of
     *  record 12"). */
    struct TUnsentAlerts
    {
        int firstRow = -1;
        QStringList names;
    };
    TUnsentAlerts SendOverLimitAlerts(const TDeviceLog &log, const Database::TDeviceEmailConfigFull &email,
                                      const Database::TNotificationConfig &http, const QTimeZone &deviceZone);
    /** Names the alerts on the console and in the system log. */
    void ReportUnsentAlerts(const QString &serial, const QStringList &names);
    /** The rows of a log the alerts of this pass go for (claimed now, and
     *  not found stored by a read made after the claim), and the first row
     *  another pass still alerts (-1: none). */
    struct TClaims
    {
        QSet<int> rows;
        int heldFrom = -1;
    };
    TClaims ClaimAlerts(const TDeviceLog &log, const QDateTime &windowStart, const QTimeZone &deviceZone);
    /** What one pass's alerts share. */
    struct TAlertRun;
    /** Sends the alerts of one row (none when already alerted); false when
     *  the server's stop kept one of them from going (named in unsent). */
    bool AlertRow(TAlertRun &run, int index, bool alreadyAlerted, TUnsentAlerts &unsent);
    /** Whether the row's e-mails are due, and whether as a follow-up (not
     *  looked for when the row is alerted already). */
    bool EmailDue(TAlertRun &run, const TLogRow &row, const TConcentration &result, bool alreadyAlerted,
                  bool *followUp);
    /** Stores the prepared rows through the writer (waiting for its commit)
     *  or in a transaction of a read connection. */
    Database::TQKSQLResult Store(const TDeviceLog &log);

    TLogPassDevice &m_device;
    Database::TPooledDatabase m_database;
    std::shared_ptr<Database::TDatabaseWriter> m_writer;
    std::shared_ptr<TLogPassLedger> m_ledger;
    std::shared_ptr<TQVSSettings> m_settings;
    std::function<QDateTime()> m_now;
    TAlertSenders m_send;
    std::function<void(const TServerEvent &)> m_logEvent;
    const int m_owner; // of this pass's claims in the ledger
    quint64 m_pass = 0; // the running pass's number in the ledger
    // Without a marker, this object (one per session of the device) has
    // read the log from its oldest record, and the skip it made so goes on
    // at m_walkAt (invalid once a pass found nothing new).
    bool m_skipReadAgain = false;
    TLogRecordNo m_walkAt;
};

} // namespace Server
} // namespace Quorvel
