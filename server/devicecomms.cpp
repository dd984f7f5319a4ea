#include "server/devicecomms.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QPointer>
#include <QSet>
#include <QTimer>
#include <QTimeZone>

#include <atomic>
#include <deque>
#include <mutex>

#include "comms/commsethernet.h"
#include "data/deviceconfig.h"
#include "data/devicelog.h"
#include "data/diagnostics.h"
#include "data/deviceemailconfig.h"
#include "data/locationconfig.h"
#include "data/networksettings.h"
#include "data/notificationconfig.h"
#include "data/status.h"
#include "data/svsdatabase.h"
#include "foundation/qtutils.h"
#include "foundation/servercontext.h"
#include "server/devicemanager.h"
#include "server/serverlogger.h"
#include "server/servermail.h"

namespace Quorvel {
namespace Server {

using Database::TDeviceConfig;
using Database::TDeviceState;
using Database::TLocationConfig;

namespace {

constexpr int kTickMs = 250;
constexpr int kDefaultPeriodMs = 5000;
constexpr int kSyncingPeriodMs = 200;
constexpr int kWatchPeriodMs = 100;
constexpr int kChangePeriodMs = 10;
constexpr qint64 kClockCheckSeconds = 3600;
constexpr qint64 kClockToleranceSeconds = 10;
constexpr int kLogBatchSize = 20;
constexpr int kLogOptions = 0xFFEE;
constexpr int kLogPhotoOption = 0x01;
constexpr int kSyncingRecordCount = 9;  // more than this many new records: syncing
constexpr int kClockItem = 39;
constexpr quint32 kClockHoldFlag = 0x800000;

std::atomic<int> g_identificationLimitMs{30000};
std::atomic<int> g_unauthorisedCloseDelayMs{2000};
std::atomic<int> g_defaultPeriodMs{kDefaultPeriodMs};
std::atomic<qint64> g_clockOffsetMs{0};
std::atomic<int> g_replyTimeoutMs{0};

std::mutex g_alertSendersMutex;
TDeviceComms::TAlertSenders g_alertSenders;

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

// A store's outcome goes to the process-wide store state: a failure is the
// database's error, never the device's.
void ReportStore(const QString &kind, const Database::TQKSQLResult &stored)
{
    if (stored.IsOk())
        ReportStoreSuccess(kind);
    else
        ReportStoreFailure(kind, stored.GetErrorText());
}

const QString kStoreKindLogs = QStringLiteral("device logs");

// The sessions' clock: the machine's, moved by the offset a test sets.
QDateTime SessionNow()
{
    return QDateTime::currentDateTime().addMSecs(g_clockOffsetMs);
}

// The alert senders in use, the server's own where none is installed.
TDeviceComms::TAlertSenders CurrentAlertSenders()
{
    TDeviceComms::TAlertSenders senders;
    {
        std::lock_guard<std::mutex> lock(g_alertSendersMutex);
        senders = g_alertSenders;
    }
    if (!senders.http)
        senders.http = SendHTTPAlert;
    if (!senders.email)
        senders.email = SendOverLimitEmail;
    if (!senders.sms)
        senders.sms = SendOverLimitSMSEmail;
    return senders;
}

TCommsManagerResult Failure(const QString &text)
{
    return TCommsManagerResult(false, text);
}

TCommsManagerResult Success()
{
    return TCommsManagerResult(true, QString());
}

// Compares two texts in time that depends only on their lengths.
bool SameText(const QString &a, const QString &b)
{
    const QByteArray x = a.toUtf8();
    const QByteArray y = b.toUtf8();
    unsigned diff = x.size() == y.size() ? 0u : 1u;
    const int n = qMax(x.size(), y.size());
    for (int i = 0; i < n; ++i) {
        const unsigned char cx = i < x.size() ? static_cast<unsigned char>(x[i]) : 0;
        const unsigned char cy = i < y.size() ? static_cast<unsigned char>(y[i]) : 0;
        diff |= static_cast<unsigned>(cx ^ cy);
    }
    return diff == 0;
}

} // namespace

class TDeviceComms::Impl : public QObject
{
public:
    Impl(TDeviceComms *owner, const QString &peer);

    void ProcessState();
    TCommsManagerResult UpdateStatus(bool write);
    void PollDevice();
    TCommsManagerResult ReadDiagnostics();
    TCommsManagerResult CheckDeviceClock(bool &attempted);
    TCommsManagerResult DownloadLogs(bool &newRecords);
    bool SendOverLimitAlerts(const TDeviceLog &log, const Database::TDeviceEmailConfigFull &email,
                             const Database::TNotificationConfig &http);

    void Identify();
    void EnterState(int state);
    bool TakeCommand(int remembered);
    QTimeZone DeviceZone() const;
    QDateTime NowInSystemZone() const;
    void SaveRecord();
    void StoreJson(TDeviceManager::eLiveColumn column, const QJsonObject &json, const QString &serial);

    TDeviceComms *owner;
    QPointer<QSslSocket> socket; // adopted by the connection thread, which deletes it
    QString peerAddress; // names a peer whose serial cannot be trusted
    std::mutex callbackMutex;
    TDeviceConnectedCallback deviceConnected;
    TStateUpdatedCallback stateUpdated;
    TStateChangedCallback stateChanged;
    std::shared_ptr<TQVSSettings> settings;
    std::unique_ptr<Database::TQVSDatabase> database;
    std::mutex queueMutex;
    std::deque<int> queue;
    TDeviceState record{QString(), QDateTime(), TDeviceState::StateUnknown};
    TDeviceState saved{QString(), QDateTime(), TDeviceState::StateUnknown};
    TStatus status;
    TLocationConfig location;
    TDiagnostics diagnostics;
    QDateTime diagnosticsTime;
    QDateTime lastClockCheck;
    QTimer tickTimer;
    QElapsedTimer stepTimer;
    int stepPeriod = kDefaultPeriodMs;
    std::atomic<int> state{Identifying};
    int previousState = NoState;
    int pollStep = 0;
    bool daylight = false;
    QTimeZone zone;
    bool wasOnline = true;
    int failureCount = 0;
    std::atomic<bool> deleteRequested{false};
    bool closed = false;
    bool registered = false;
    bool offlineStored = false;
    bool inTick = false;
    QElapsedTimer unauthorisedTimer;
    QTimer identificationTimer;
};

TDeviceComms::Impl::Impl(TDeviceComms *sessionOwner, const QString &peer)
    : QObject(sessionOwner)
    , owner(sessionOwner)
    , peerAddress(peer)
    , settings(GetServerSettings())
{
    const Database::TQKSQLSettings profile = settings ? settings->GetDb() : Database::TQKSQLSettings();
    database = std::make_unique<Database::TQVSDatabase>(settings, profile);
    stepTimer.start();
    tickTimer.setInterval(kTickMs);
    connect(&tickTimer, &QTimer::timeout, this, [this] { ProcessState(); });
    identificationTimer.setSingleShot(true);
    // A peer that keeps the identification busy (silent, or answering a
    // byte at a time) loses its connection at the limit; the command in
    // progress then fails and the session disconnects.
    connect(&identificationTimer, &QTimer::timeout, this, [this] {
        if (!registered && state != Unauthorised)
            owner->AbortConnection();
    });
}

QDateTime TDeviceComms::Impl::NowInSystemZone() const
{
    const QDateTime now = SessionNow();
    return settings ? now.toTimeZone(settings->GetSystemTimezone()) : now;
}

QTimeZone TDeviceComms::Impl::DeviceZone() const
{
    const QTimeZone fallback = settings ? settings->GetSystemTimezone() : QTimeZone::systemTimeZone();
    return location.GetTimezoneOrDefault(fallback);
}

// The device manager keeps what the session reports as the device's live
// state and writes it coalesced without waiting for the database; a
// session run without one writes it itself.
void TDeviceComms::Impl::SaveRecord()
{
    if (const std::shared_ptr<TDeviceManager> manager = GetDeviceManager())
        manager->StoreDeviceRecord(record, owner);
    else
        database->SaveItem(record);
}

void TDeviceComms::Impl::StoreJson(TDeviceManager::eLiveColumn column, const QJsonObject &json,
                                   const QString &serial)
{
    if (const std::shared_ptr<TDeviceManager> manager = GetDeviceManager()) {
        manager->StoreDeviceJson(column, serial, json, owner);
        return;
    }
    const TDeviceManager::TLiveColumn target = TDeviceManager::LiveColumn(column);
    const Database::TQKSQLResult stored = database->WriteJsonColumn(json, target.column, target.table, serial);
    if (!target.storeKind.isEmpty())
        ReportStore(target.storeKind, stored);
}

TCommsManagerResult TDeviceComms::Impl::UpdateStatus(bool write)
{
    TCommsManagerResult result = owner->GetStatus(status);
    if (!result.IsSuccess())
        return result;
    if (status.GetSerial().isEmpty())
        return Failure(QStringLiteral("Serial No is empty"));
    if (write) {
        // A failed write is the database's error, not the device's: it is
        // reported as such and does not count against the connection.
        StoreJson(TDeviceManager::LiveStatus, status.ToJson(), status.GetSerial());
    }
    return Success();
}

void TDeviceComms::Impl::Identify()
{
    QString sharedKey;
    const bool keyReadable = settings && settings->TryGetDeviceServerSharedKey(&sharedKey);
    if (!keyReadable) {
        // A key that cannot be read refuses every device; never "no key".
        state = Unauthorised;
        return;
    }
    if (!sharedKey.isEmpty() && !SameText(owner->GetServerKey(), sharedKey)) {
        state = Unauthorised; // "Shared key from device doesn't match server."
        return;
    }
    if (!UpdateStatus(false).IsSuccess()) {
        state = Disconnecting;
        return;
    }

    record = TDeviceState(QString(), QDateTime(), TDeviceState::StateUnknown);
    // The serial comes from the peer: one that is not a serial number (it
    // also fits the column only then) is disconnected with nothing written
    // or logged under it.
    if (!IsValidSerialNumber(status.GetSerial())) {
        state = Disconnecting;
        registered = false;
        return;
    }
    if (database->LoadItemByKey(record, status.GetSerial())) {
        record.SetLastUpdated(NowInSystemZone());
        record.SetState(TDeviceState::StateOnline);
    } else if (settings->GetDevicesAutoAdd()) {
        record = TDeviceState(status.GetSerial(), NowInSystemZone(), TDeviceState::StateOnline);
        database->SaveItem(record);
        database->LoadItemByKey(record, status.GetSerial());
    } else {
        record = TDeviceState(QString(), QDateTime(), TDeviceState::StateUnknown);
    }
    if (!record.IsValid()) {
        state = Disconnecting;
        registered = false;
        return;
    }

    TDeviceConfig config;
    if (!database->LoadItemByDeviceSerial(config, record.GetSerial())) {
        config = TDeviceConfig();
        config.SetId(record.GetId());
        config.SetLocationId(database->GetDefaultLocationConfig().GetId());
        database->SaveItem(config);
    }
    location = TLocationConfig();
    if (!database->LoadItemByDeviceSerial(location, record.GetSerial()))
        location = TLocationConfig();
    const QTimeZone deviceZone = DeviceZone();
    daylight = deviceZone.isDaylightTime(SessionNow());

    if (config.IsDisabled()) {
        state = Disconnecting;
        registered = false;
        return;
    }
    state = Online;
    registered = true;
    identificationTimer.stop();
    if (deviceConnected && !deviceConnected(record, state, owner->shared_from_this())) {
        state = Disconnecting;
        registered = false;
    }
}

bool TDeviceComms::Impl::TakeCommand(int remembered)
{
    int command = 0;
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        if (queue.empty())
            return false;
        command = queue.front();
        queue.pop_front();
    }
    switch (command) {
    case CommandSuperseded:
        wasOnline = false; // the newer connection owns the record
        Q_FALLTHROUGH();
    case CommandReset:
        state = Disconnecting;
        previousState = Disconnecting;
        if (remembered != Disconnecting)
            owner->CloseConnection();
        return true;
    case CommandUnrecoverable:
        state = CommsUnrecoverable;
        previousState = CommsUnrecoverable;
        if (remembered != CommsUnrecoverable) {
            record.SetState(TDeviceState::StateCommsErrorUnrecoverable);
        }
        return true;
    default:
        return false;
    }
}

void TDeviceComms::Impl::EnterState(int entered)
{
    switch (entered) {
    case Online:
        pollStep = 0;
        record.SetState(TDeviceState::StateOnline);
        break;
    case Disconnecting:
        owner->CloseConnection();
        break;
    case Offline:
        record.SetState(TDeviceState::StateOffline);
        break;
    case CommsUnrecoverable:
        record.SetState(TDeviceState::StateCommsErrorUnrecoverable);
        break;
    case Unauthorised: {
        UpdateStatus(false);
        // The serial comes from an unauthenticated peer: only a well-formed
        // one is recorded; otherwise the peer's address names it.
        const QString serial = status.GetSerial();
        QString text = QStringLiteral("Unauthorised access, invalid shared key.");
        QString eventSerial;
        if (IsValidSerialNumber(serial))
            eventSerial = serial;
        else
            text += QStringLiteral(" Peer ") + peerAddress;
        LogServerEvent(TServerEvent(text, EventLevelInformation, NowInSystemZone(), eventSerial));
        unauthorisedTimer.start();
        break;
    }
    default:
        break;
    }
}

void TDeviceComms::Impl::ProcessState()
{
    if (inTick)
        return; // a blocking command is turning this thread's events
    inTick = true;
    std::lock_guard<std::mutex> lock(callbackMutex);

    if (closed) {
        if (!offlineStored && wasOnline && record.IsValid()) {
            record.SetState(TDeviceState::StateOffline);
            if (stateUpdated)
                stateUpdated(record);
            SaveRecord();
            offlineStored = true;
        }
        emit owner->DeviceDisconnected();
        inTick = false;
        return;
    }
    if (deleteRequested) {
        inTick = false;
        return; // the connection thread deletes the session
    }

    int remembered = previousState;
    if (state == Identifying) {
        previousState = Identifying;
        remembered = Identifying;
        Identify();
        if (!registered) {
            inTick = false;
            return; // nothing is reported for an unknown or refused device
        }
    } else {
        remembered = previousState;
        if (!TakeCommand(remembered)) {
            previousState = state;
            if (remembered != state)
                EnterState(state);
            if (state == Online)
                PollDevice();
            if (state == Unauthorised
                && unauthorisedTimer.isValid()
                && unauthorisedTimer.elapsed() > g_unauthorisedCloseDelayMs)
                owner->CloseConnection();
        }
    }

    if (registered && (state != remembered || record != saved)) {
        if (stateChanged)
            stateChanged(record, state);
        SaveRecord();
        saved = record;
    }
    inTick = false;
}

void TDeviceComms::Impl::PollDevice()
{
    if (pollStep != 0 && stepTimer.elapsed() < stepPeriod)
        return;
    stepTimer.restart();
    stepPeriod = record.GetState() == TDeviceState::StateOnlineSyncingLog ? kSyncingPeriodMs : g_defaultPeriodMs.load();

    TCommsManagerResult result = Success();
    switch (pollStep) {
    case 0: {
        TConfigItems items;
        result = owner->GetAllConfigItems(items);
        if (result.IsSuccess()) {
            const TNetworkSettings network = TNetworkSettings::FromConfigItems(items);
            if (network.IsValid())
                StoreJson(TDeviceManager::LiveNetwork, network.ToJson(), record.GetSerial());
        }
        failureCount = 0;
        pollStep = 1;
        stepPeriod = 0;
        break;
    }
    case 1:
        result = UpdateStatus(true);
        pollStep = 2;
        break;
    case 2:
        result = ReadDiagnostics();
        pollStep = 3;
        break;
    case 3: {
        stepPeriod = kWatchPeriodMs;
        const QTimeZone deviceZone = DeviceZone();
        const QDateTime now = SessionNow();
        const bool ahead = deviceZone.isDaylightTime(now.addSecs(60));
        if (ahead == daylight) {
            pollStep = 4;
        } else if (deviceZone.isDaylightTime(now) != ahead) {
            pollStep = 3; // the change is still to come
        } else {
            daylight = ahead;
            lastClockCheck = QDateTime();
            stepPeriod = kChangePeriodMs;
            // The clock check compares the device clock of the last
            // diagnostics with the time they were read; read before the
            // change, the two still agree. Read again, the device clock
            // shows the hour it has not moved.
            result = ReadDiagnostics();
            pollStep = 5;
        }
        break;
    }
    case 4: {
        stepPeriod = kWatchPeriodMs;
        if (!database->LoadItemByDeviceSerial(location, record.GetSerial()))
            location = TLocationConfig();
        const QTimeZone deviceZone = DeviceZone();
        if (deviceZone != zone) {
            zone = deviceZone;
            lastClockCheck = QDateTime();
            stepPeriod = kChangePeriodMs;
        }
        pollStep = 5;
        break;
    }
    case 5: {
        const QDateTime now = NowInSystemZone();
        if (lastClockCheck.isValid() && qAbs(lastClockCheck.secsTo(now)) <= kClockCheckSeconds) {
            stepPeriod = kWatchPeriodMs;
        } else {
            lastClockCheck = now;
            bool attempted = false;
            result = CheckDeviceClock(attempted);
            if (!attempted)
                stepPeriod = kWatchPeriodMs;
        }
        pollStep = 6;
        break;
    }
    case 6: {
        bool newRecords = false;
        result = DownloadLogs(newRecords);
        if (result.IsSuccess() && !newRecords)
            stepPeriod = kWatchPeriodMs;
        // While a large log is syncing the batches follow each other at
        // the tick rate; otherwise the cycle starts again.
        pollStep = record.GetState() == TDeviceState::StateOnlineSyncingLog ? 6 : 1;
        break;
    }
    default:
        result = Failure(QStringLiteral("Unknown State"));
        owner->CloseConnection();
        break;
    }

    if (result.IsSuccess()) {
        failureCount = 0;
        record.SetLastUpdated(SessionNow().toTimeZone(DeviceZone()));
    } else {
        ++failureCount;
        if (failureCount <= 2)
            record.SetLastUpdated(SessionNow().toTimeZone(DeviceZone()));
        else
            record.SetState(TDeviceState::StateCommsError);
    }
}

TCommsManagerResult TDeviceComms::Impl::ReadDiagnostics()
{
    TCommsManagerResult result = owner->GetDiagnostics(diagnostics);
    if (!result.IsSuccess())
        return result;
    // The device reports its clock in whole seconds; the server's time of
    // the reading is kept to the second too, so that a device a whole
    // number of seconds off compares as exactly that.
    const QDateTime now = SessionNow();
    diagnosticsTime = now.addMSecs(-now.time().msec()).toTimeZone(DeviceZone());
    owner->SetFirmwareVersion(diagnostics.GetFirmware());
    StoreJson(TDeviceManager::LiveDiagnostics, diagnostics.ToJson(), diagnostics.GetSerial());
    return result;
}

TCommsManagerResult TDeviceComms::Impl::CheckDeviceClock(bool &attempted)
{
    attempted = false;
    const QTimeZone deviceZone = DeviceZone();
    const QDateTime deviceClock = diagnostics.GetRtcDateTime(deviceZone);
    if (deviceClock.isValid() && diagnosticsTime.isValid()
        && qAbs(deviceClock.secsTo(diagnosticsTime)) <= kClockToleranceSeconds)
        return Success();

    TConfigItem item;
    TCommsManagerResult result = owner->GetConfigItem(kClockItem, item);
    if (result.IsSuccess() && item.TestFlags(kClockHoldFlag)) {
        item.SetFlags(kClockHoldFlag, false);
        result = owner->SetConfigItem(item, true, true);
    }
    if (result.IsSuccess())
        result = owner->SetDateTime(SessionNow().toTimeZone(deviceZone), false);
    attempted = true;
    return result;
}

TCommsManagerResult TDeviceComms::Impl::DownloadLogs(bool &newRecords)
{
    newRecords = false;
    TDeviceLog log;
    const int options = kLogOptions | (settings->GetDevicesPhotoDownload() ? kLogPhotoOption : 0);
    TCommsManagerResult result =
        owner->AddInternalLogsToDatabase(database.get(), diagnostics, log, kLogBatchSize, options);
    for (const TCommsAPI::TGivenUpPhoto &photo : TCommsAPI::TakeGivenUpPhotos(diagnostics.GetSerial())) {
        LogServerEvent(TServerEvent(QStringLiteral("Photo %1 of record %2 could not be read in %3 passes; "
                                                   "the record is stored without it")
                                        .arg(photo.path)
                                        .arg(photo.recordNo)
                                        .arg(TCommsAPI::PhotoFailedPassLimit),
                                    EventLevelWarning, NowInSystemZone(), diagnostics.GetSerial()));
    }
    if (!result.IsSuccess())
        return result;
    if (log.GetRowCount() == 0) {
        record.SetState(TDeviceState::StateOnline);
        return result;
    }
    newRecords = true;
    if (log.GetRowCount() > kSyncingRecordCount)
        record.SetState(TDeviceState::StateOnlineSyncingLog);
    const Database::TDeviceEmailConfigFull email = database->GetDeviceEmailConfigFull(status.GetSerial());
    Database::TNotificationConfig http;
    database->LoadItemForDevice(http, status.GetSerial());
    SendOverLimitAlerts(log, email, http);
    const Database::TQKSQLResult stored = database->AddDeviceLog(log, true, true);
    if (!stored.IsOk()) {
        // The database's error, not the device's: the connection stays, the
        // rows come again with a later pass (their alerts are not sent
        // again), once per cycle rather than at the syncing rate.
        ReportStoreFailure(kStoreKindLogs, stored.GetErrorText());
        record.SetState(TDeviceState::StateOnline);
        return result;
    }
    ReportStoreSuccess(kStoreKindLogs);
    {
        std::lock_guard<std::mutex> lock(g_alertedMutex);
        if (!g_alerted.isEmpty()) {
            for (const TLogRow &row : log)
                g_alerted.remove(AlertKey(log.GetSerial(), row));
        }
    }
    return result;
}

bool TDeviceComms::Impl::SendOverLimitAlerts(const TDeviceLog &log, const Database::TDeviceEmailConfigFull &email,
                                             const Database::TNotificationConfig &http)
{
    const bool emailUsable = email.IsValid();
    const bool httpUsable = http.IsValid();
    if (!emailUsable && !httpUsable)
        return true;
    const QTimeZone deviceZone = DeviceZone();
    const QDateTime now = SessionNow().toTimeZone(deviceZone);
    const QDateTime windowStart = now.addDays(-1);
    const QDateTime followUpStart = now.addSecs(-3600LL * settings->GetFollowUpEmailPeriod());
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
    const TAlertSenders send = CurrentAlertSenders();

    for (const TLogRow &row : log) {
        if (!row.IsSuccessfulTest())
            continue;
        const QDateTime when = row.GetDateTime(deviceZone);
        if (!when.isValid() || when < windowStart)
            continue;
        const QString alertKey = AlertKey(log.GetSerial(), row);
        bool alreadyAlerted = false;
        {
            std::lock_guard<std::mutex> lock(g_alertedMutex);
            alreadyAlerted = g_alerted.contains(alertKey);
            g_alerted.insert(alertKey);
        }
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
            if (!send.http(row, http, deviceZone, &error))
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
        } else if (settings->GetFollowUpEmailEnabled() && emailLimit.Raw() > 0) {
            QList<QDateTime> times;
            database->GetOverLimitTestTimes(times, row, emailLimit);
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
        if (hasReport && !send.email(row, email, followUp, &error))
            LogServerEvent(TServerEvent(QStringLiteral("Failed to send over limit email - ") + error, EventLevelError));
        if (hasSms && !send.sms(row, email, &error))
            LogServerEvent(TServerEvent(QStringLiteral("Failed to send over limit SMS email - ") + error,
                                        EventLevelError));
    }
    return true;
}

TDeviceComms::TDeviceComms(QObject *parent, QSslSocket *socket)
    : TCommsAPI(parent, socket)
    , m_impl(new Impl(this, socket ? socket->peerAddress().toString() : QString()))
{
    m_impl->socket = socket;
    if (g_replyTimeoutMs > 0 && GetEthernetTransport())
        GetEthernetTransport()->SetReplyTimeout(g_replyTimeoutMs);
    connect(this, &TCommsManager::Disconnected, this, &TDeviceComms::ConnectionClosed);
}

TDeviceComms::~TDeviceComms() = default;

void TDeviceComms::SetDeviceConnectedCallback(TDeviceConnectedCallback callback)
{
    std::lock_guard<std::mutex> lock(m_impl->callbackMutex);
    m_impl->deviceConnected = std::move(callback);
}

void TDeviceComms::SetStateUpdatedCallback(TStateUpdatedCallback callback)
{
    std::lock_guard<std::mutex> lock(m_impl->callbackMutex);
    m_impl->stateUpdated = std::move(callback);
}

void TDeviceComms::SetStateChangedCallback(TStateChangedCallback callback)
{
    std::lock_guard<std::mutex> lock(m_impl->callbackMutex);
    m_impl->stateChanged = std::move(callback);
}

void TDeviceComms::StartComms()
{
    QMetaObject::invokeMethod(this, "StartCommsActual", Qt::DirectConnection);
}

void TDeviceComms::StartCommsActual()
{
    m_impl->stepTimer.restart();
    m_impl->tickTimer.start();
    m_impl->identificationTimer.start(g_identificationLimitMs);
}

void TDeviceComms::QueueEvent(int command)
{
    std::lock_guard<std::mutex> lock(m_impl->queueMutex);
    m_impl->queue.push_back(command);
}

void TDeviceComms::RequestDelete()
{
    m_impl->deleteRequested = true;
}

bool TDeviceComms::IsDeleteRequested() const
{
    return m_impl->deleteRequested;
}

int TDeviceComms::GetState() const
{
    return m_impl->state;
}

void TDeviceComms::AbortConnection()
{
    if (m_impl->socket)
        m_impl->socket->abort();
}

void TDeviceComms::ConnectionClosed()
{
    m_impl->closed = true;
}

void TDeviceComms::SetIdentificationLimit(int ms)
{
    g_identificationLimitMs = ms;
}

int TDeviceComms::GetIdentificationLimit()
{
    return g_identificationLimitMs;
}

void TDeviceComms::SetUnauthorisedCloseDelay(int ms)
{
    g_unauthorisedCloseDelayMs = ms;
}

void TDeviceComms::SetDefaultStepPeriod(int ms)
{
    g_defaultPeriodMs = ms;
}

void TDeviceComms::SetClockOffset(qint64 ms)
{
    g_clockOffsetMs = ms;
}

void TDeviceComms::SetReplyTimeout(int ms)
{
    g_replyTimeoutMs = ms;
}

void TDeviceComms::SetAlertSenders(TAlertSenders senders)
{
    std::lock_guard<std::mutex> lock(g_alertSendersMutex);
    g_alertSenders = std::move(senders);
}

} // namespace Server
} // namespace Quorvel
