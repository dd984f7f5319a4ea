#include "server/devicecomms.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QPointer>
#include <QSslSocket>
#include <QTimer>
#include <QTimeZone>

#include <atomic>
#include <deque>
#include <mutex>

#include <poll.h>

#include "comms/commsethernet.h"
#include "data/deviceconfig.h"
#include "data/devicelog.h"
#include "data/diagnostics.h"
#include "data/deviceemailconfig.h"
#include "data/lastlogrecord.h"
#include "data/locationconfig.h"
#include "data/networksettings.h"
#include "data/notificationconfig.h"
#include "data/readpool.h"
#include "data/status.h"
#include "data/svsdatabase.h"
#include "foundation/qtutils.h"
#include "foundation/servercontext.h"
#include "server/devicemanager.h"
#include "server/serverlogger.h"

namespace Quorvel {
namespace Server {

using Database::TDeviceConfig;
using Database::TDeviceState;
using Database::TLocationConfig;

namespace {

constexpr int kTickMs = 250;
constexpr int kSyncingPeriodMs = 200;
constexpr int kWatchPeriodMs = 100;
constexpr int kChangePeriodMs = 10;
constexpr qint64 kClockCheckSeconds = 3600;
constexpr qint64 kClockToleranceSeconds = 10;
constexpr int kSyncingRecordCount = 9; // more than this many new records: syncing

// The poll cycle while online. Network settings run once per entry into
// Online; the cycle then repeats from the status. A step may send the cycle
// elsewhere (the daylight-saving and zone watches to the clock, a syncing
// log to another log pass).
enum class ePollStep { NetworkSettings, Status, Diagnostics, DaylightWatch, ZoneWatch, ClockKeeping, LogPass };

struct TPollOrder
{
    ePollStep step;
    ePollStep next;
};
constexpr TPollOrder kPollOrder[] = {
    {ePollStep::NetworkSettings, ePollStep::Status},
    {ePollStep::Status, ePollStep::Diagnostics},
    {ePollStep::Diagnostics, ePollStep::DaylightWatch},
    {ePollStep::DaylightWatch, ePollStep::ZoneWatch},
    {ePollStep::ZoneWatch, ePollStep::ClockKeeping},
    {ePollStep::ClockKeeping, ePollStep::LogPass},
    {ePollStep::LogPass, ePollStep::Status},
};

ePollStep NextPollStep(ePollStep step)
{
    for (const TPollOrder &order : kPollOrder) {
        if (order.step == step)
            return order.next;
    }
    return ePollStep::Status;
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

// The log pass's view of the session's device command client.
class TCommsLogDevice : public TLogPassDevice
{
public:
    TCommsLogDevice(TCommsAPI &api, std::function<bool(bool)> watchConnection,
                    std::function<void()> lookAtConnection)
        : m_api(api), m_watchConnection(std::move(watchConnection)), m_lookAtConnection(std::move(lookAtConnection))
    {
    }

    TCommsManagerResult ReadInternalLog(TDeviceLog &log, TLogRecordNo initial, int size, int options,
                                        bool *gaveLog) override
    {
        const TCommsManagerResult read = m_api.ReadInternalLog(log, initial, size, options);
        if (gaveLog)
            *gaveLog = read.IsSuccess() && read.GetReplyType() == TCommsReply::Data;
        return read;
    }
    TCommsManagerResult DownloadLogImages(TDeviceLog &log) override { return m_api.DownloadLogImages(log); }
    QList<TGivenUpPhoto> TakeGivenUpPhotos(const QString &serial) override
    {
        QList<TGivenUpPhoto> photos;
        for (const TCommsAPI::TGivenUpPhoto &photo : m_api.TakeGivenUpPhotos(serial))
            photos.append(TGivenUpPhoto{photo.recordNo, photo.path});
        return photos;
    }
    bool WatchConnection(bool on) override { return m_watchConnection(on); }
    void LookAtConnection() override { m_lookAtConnection(); }

private:
    TCommsAPI &m_api;
    const std::function<bool(bool)> m_watchConnection;
    const std::function<void()> m_lookAtConnection;
};

static_assert(TLogPassDevice::kPhotoFailedPassLimit == TCommsAPI::PhotoFailedPassLimit,
              "the pass names the device client's limit");

} // namespace

class TDeviceComms::Impl : public QObject
{
public:
    Impl(TDeviceComms *owner, const QString &peer, TSetup setup);

    /** The tick: runs what is due, then arms the timer for the next tick
     *  with work. */
    void ProcessState();
    void RunTick();
    TCommsManagerResult UpdateStatus(bool write);
    void Identify();
    void EnterState(int state);
    bool TakeCommand(int remembered);

    void PollDevice();
    /** The scheduled time of the tick now due or last passed, on tickClock. */
    qint64 CurrentTickMs() const;
    /** Arms the tick timer for the next tick at which something is due:
     *  the next tick while anything waits for one, else the tick at which
     *  the poll step falls due, else none. */
    void ScheduleNextTick();
    /** Arms the tick timer for the first tick at or after atMs unless it
     *  is armed for an earlier one. */
    void WakeAtTick(qint64 atMs);
    TCommsManagerResult RunPollStep(ePollStep step);
    void CountStepResult(const TCommsManagerResult &result);
    TCommsManagerResult ReadNetworkSettings();
    TCommsManagerResult ReadDiagnostics();
    TCommsManagerResult WatchDaylightSaving();
    TCommsManagerResult WatchZone();
    TCommsManagerResult KeepClock();
    TCommsManagerResult CheckDeviceClock(bool &attempted);
    TCommsManagerResult DownloadLogs(bool &newRecords);

    QDateTime SessionNow() const;
    QTimeZone DeviceZone() const;
    QDateTime NowInSystemZone() const;
    /** Reads the configured system zone once for the tick to come. */
    void ReadSystemZone();
    void SaveRecord();
    /** The connection has ended: the live state shows the device Offline
     *  at once, whatever the session still waits for. */
    void ShowConnectionEnded();
    /** While the session waits without serving its thread's events, the
     *  device manager's watch shows the device Offline if the connection
     *  ends. False when the socket cannot be watched. */
    bool WatchConnection(bool on);
    /** Looks at the socket without serving this thread's events. */
    void LookAtConnection();
    void StoreJson(TLiveState::eColumn column, const QJsonObject &json, const QString &serial);

    TDeviceComms *owner;
    const TTimings timings;
    const std::function<QDateTime()> clock;
    QPointer<QSslSocket> socket; // adopted by the connection thread, which deletes it
    QString peerAddress; // names a peer whose serial cannot be trusted
    std::mutex callbackMutex;
    TDeviceConnectedCallback deviceConnected;
    TStateUpdatedCallback stateUpdated;
    TStateChangedCallback stateChanged;
    std::shared_ptr<TQVSSettings> settings;
    Database::TPooledDatabase database; // a shared read connection for each call
    TCommsLogDevice logDevice;
    TLogPass logPass;
    std::shared_ptr<TCommsAPI::TPhotoFailures> photoFailures; // handed in; null: the client's own
    std::mutex queueMutex;
    std::deque<int> queue;
    TDeviceState record{QString(), QDateTime(), TDeviceState::StateUnknown};
    TDeviceState saved{QString(), QDateTime(), TDeviceState::StateUnknown};
    TStatus status;
    QByteArray statusPage;       // the page status was read from
    QJsonObject statusJson;      // status as JSON
    TLocationConfig location;
    TDiagnostics diagnostics;
    QDateTime diagnosticsTime;
    QDateTime lastClockCheck;
    QTimeZone systemZone; // the configured system zone, read at each tick
    QTimer tickTimer;        // single shot, armed for the next tick with work
    QElapsedTimer tickClock; // ticks fall on its multiples of kTickMs
    qint64 armedTickMs = -1; // the tick the timer is armed for; -1 none
    qint64 stepStartMs = 0;  // the tick the last poll step ran on
    int stepPeriod;
    std::atomic<int> state{Identifying};
    int previousState = NoState;
    ePollStep pollStep = ePollStep::NetworkSettings;
    bool daylight = false;
    QTimeZone zone;
    bool wasOnline = true;
    int failureCount = 0;
    std::atomic<bool> deleteRequested{false};
    bool closed = false;
    bool registered = false;
    bool offlineStored = false;
    bool endShown = false; // the live state shows the ended connection's device Offline
    std::shared_ptr<TDeviceManager> endWatcher; // whose watch has the socket while the session waits
    quint64 endWatch = 0;
    bool inTick = false;
    QElapsedTimer unauthorisedTimer;
    QTimer identificationTimer;
};

namespace {

// The read connections handed in, or one of the session's own.
Database::TPooledDatabase ReadsOf(const TSessionSetup &setup, const std::shared_ptr<TQVSSettings> &settings)
{
    if (setup.reads)
        return Database::TPooledDatabase(setup.reads);
    const Database::TQKSQLSettings profile = settings ? settings->GetDb() : Database::TQKSQLSettings();
    return Database::TPooledDatabase(std::make_shared<Database::TReadConnectionPool>(settings, profile, 1));
}

} // namespace

TDeviceComms::Impl::Impl(TDeviceComms *sessionOwner, const QString &peer, TSetup setup)
    : QObject(sessionOwner)
    , owner(sessionOwner)
    , timings(setup.timings)
    // Every use turns now into a zone's time: read in UTC, the machine's own
    // zone (whose file the C library looks up again at each local reading)
    // is never consulted.
    , clock(setup.clock ? std::move(setup.clock) : [] { return QDateTime::currentDateTimeUtc(); })
    , peerAddress(peer)
    , settings(GetServerSettings())
    , database(ReadsOf(setup, settings))
    , logDevice(*sessionOwner, [this](bool on) { return WatchConnection(on); }, [this] { LookAtConnection(); })
    , logPass(logDevice, TLogPass::TStore{database, setup.writer, setup.ledger}, settings, clock,
              std::move(setup.alertSenders))
    , photoFailures(setup.photoFailures)
    , stepPeriod(timings.defaultStepPeriodMs)
{
    tickClock.start();
    // The session ticks every 250 ms, but its thread wakes only for the
    // ticks at which something is due: a poll step whose period has passed,
    // a queued command, a state to enter, a closed connection. An idle
    // device's thread sleeps from one step to the next.
    tickTimer.setSingleShot(true);
    // A coarse timer would round every session's tick to the same 250 ms
    // boundary, so a fleet would wake all at once; precise ticks keep the
    // phase each session started with and spread the fleet over the interval.
    tickTimer.setTimerType(Qt::PreciseTimer);
    connect(&tickTimer, &QTimer::timeout, this, [this] {
        armedTickMs = -1;
        ProcessState();
    });
    identificationTimer.setSingleShot(true);
    // A peer that keeps the identification busy (silent, or answering a
    // byte at a time) loses its connection at the limit; the command in
    // progress then fails and the session disconnects.
    connect(&identificationTimer, &QTimer::timeout, this, [this] {
        if (!registered && state != Unauthorised)
            owner->AbortConnection();
    });
}

QDateTime TDeviceComms::Impl::SessionNow() const
{
    return clock();
}

QDateTime TDeviceComms::Impl::NowInSystemZone() const
{
    const QDateTime now = SessionNow();
    return settings ? now.toTimeZone(systemZone) : now;
}

QTimeZone TDeviceComms::Impl::DeviceZone() const
{
    return location.GetTimezoneOrDefault(systemZone);
}

void TDeviceComms::Impl::ReadSystemZone()
{
    systemZone = settings ? settings->GetSystemTimezone() : QTimeZone::systemTimeZone();
}

// The device manager keeps what the session reports as the device's live
// state and writes it coalesced without waiting for the database; a
// session run without one writes it itself.
void TDeviceComms::Impl::SaveRecord()
{
    // Once the device is shown Offline, the end of a wait it had begun
    // before leaving reports nothing else.
    if (endShown && record.GetState() != TDeviceState::StateOffline)
        return;
    if (const std::shared_ptr<TDeviceManager> manager = GetDeviceManager())
        manager->LiveState().StoreRecord(record, owner);
    else
        database->SaveItem(record);
}

void TDeviceComms::Impl::ShowConnectionEnded()
{
    if (endShown || !registered || !wasOnline || !record.IsValid())
        return;
    const std::shared_ptr<TDeviceManager> manager = GetDeviceManager();
    if (!manager)
        return;
    endShown = true;
    TDeviceState offline = record;
    offline.SetState(TDeviceState::StateOffline);
    manager->LiveState().StoreRecord(offline, owner);
}

bool TDeviceComms::Impl::WatchConnection(bool on)
{
    if (!on) {
        if (endWatcher)
            endWatcher->ConnectionEnds().Forget(endWatch);
        endWatcher.reset();
        endWatch = 0;
        return true;
    }
    if (endShown || !socket)
        return true; // nothing left to show
    std::shared_ptr<TDeviceManager> manager = GetDeviceManager();
    if (!manager)
        return true; // no live state to show it in
    // The watch calls back on its own thread while this one waits: the
    // session's members are not touched here until Forget has returned.
    endWatch = manager->ConnectionEnds().Watch(static_cast<int>(socket->socketDescriptor()),
                                               [this] { ShowConnectionEnded(); });
    if (endWatch == 0)
        return false;
    endWatcher = std::move(manager);
    return true;
}

void TDeviceComms::Impl::LookAtConnection()
{
    if (endShown || !socket)
        return;
    pollfd watched{};
    watched.fd = static_cast<int>(socket->socketDescriptor());
    watched.events = POLLRDHUP;
    if (watched.fd >= 0 && ::poll(&watched, 1, 0) > 0 && (watched.revents & (POLLRDHUP | POLLHUP | POLLERR)))
        ShowConnectionEnded();
}

void TDeviceComms::Impl::StoreJson(TLiveState::eColumn column, const QJsonObject &json,
                                   const QString &serial)
{
    if (const std::shared_ptr<TDeviceManager> manager = GetDeviceManager()) {
        manager->LiveState().StoreJson(column, serial, json, owner);
        return;
    }
    const TLiveState::TColumn target = TLiveState::Column(column);
    const Database::TQKSQLResult stored = database->WriteJsonColumn(json, target.column, target.table, serial);
    // A failed store is the database's error, never the device's.
    ReportStoreResult(target.storeKind, stored);
}

// A device at rest answers every status poll with the same page: it is
// parsed and turned into JSON only when it changed; the live state still
// gets the status at every poll, to write it at its own pace.
TCommsManagerResult TDeviceComms::Impl::UpdateStatus(bool write)
{
    bool changed = false;
    TCommsManagerResult result = owner->GetStatusIfChanged(status, statusPage, changed);
    if (!result.IsSuccess())
        return result;
    if (status.GetSerial().isEmpty())
        return Failure(QStringLiteral("Serial No is empty"));
    if (changed || statusJson.isEmpty())
        statusJson = status.ToJson();
    if (write) {
        // A failed write is the database's error, not the device's: it is
        // reported as such and does not count against the connection.
        StoreJson(TLiveState::Status, statusJson, status.GetSerial());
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
        pollStep = ePollStep::NetworkSettings;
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
    ReadSystemZone();
    {
        std::lock_guard<std::mutex> lock(callbackMutex);
        RunTick();
    }
    ScheduleNextTick();
    inTick = false;
}

void TDeviceComms::Impl::RunTick()
{
    if (closed) {
        if (!offlineStored && wasOnline && record.IsValid()) {
            record.SetState(TDeviceState::StateOffline);
            if (stateUpdated)
                stateUpdated(record);
            SaveRecord();
            offlineStored = true;
        }
        emit owner->DeviceDisconnected();
        return;
    }
    if (deleteRequested)
        return; // the connection thread deletes the session

    int remembered = previousState;
    if (state == Identifying) {
        previousState = Identifying;
        remembered = Identifying;
        Identify();
        if (!registered)
            return; // nothing is reported for an unknown or refused device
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
                && unauthorisedTimer.elapsed() > timings.unauthorisedCloseDelayMs)
                owner->CloseConnection();
        }
    }

    if (registered && (state != remembered || record != saved)) {
        if (stateChanged)
            stateChanged(record, state);
        SaveRecord();
        saved = record;
    }
}

qint64 TDeviceComms::Impl::CurrentTickMs() const
{
    const qint64 now = tickClock.elapsed();
    return now - now % kTickMs;
}

void TDeviceComms::Impl::WakeAtTick(qint64 atMs)
{
    const qint64 next = CurrentTickMs() + kTickMs;
    qint64 tick = qMax(atMs, next);
    tick += (kTickMs - tick % kTickMs) % kTickMs; // a tick, never between two
    if (armedTickMs >= 0 && armedTickMs <= tick && tickTimer.isActive())
        return;
    armedTickMs = tick;
    // One millisecond late rather than early: the clock is read in whole
    // milliseconds, and a tick must find its own time passed.
    tickTimer.start(int(qMax<qint64>(0, tick - tickClock.elapsed() + 1)));
}

void TDeviceComms::Impl::ScheduleNextTick()
{
    if (deleteRequested && !closed)
        return; // nothing more to do; the connection thread ends the session
    bool commandWaiting = false;
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        commandWaiting = !queue.empty();
    }
    const qint64 nextTick = CurrentTickMs() + kTickMs;
    if (closed || commandWaiting || state == Identifying || state != previousState) {
        WakeAtTick(nextTick);
        return;
    }
    if (state == Unauthorised && unauthorisedTimer.isValid()) {
        WakeAtTick(tickClock.elapsed() + timings.unauthorisedCloseDelayMs - unauthorisedTimer.elapsed() + 1);
        return;
    }
    if (state != Online)
        return; // waits for a command or the connection's end
    if (pollStep == ePollStep::NetworkSettings)
        WakeAtTick(nextTick);
    else
        WakeAtTick(stepStartMs + stepPeriod);
}

void TDeviceComms::Impl::PollDevice()
{
    // Nothing is due: the tick asks neither the device nor the database.
    const qint64 tickMs = CurrentTickMs();
    if (pollStep != ePollStep::NetworkSettings && tickMs - stepStartMs < stepPeriod)
        return;
    stepStartMs = tickMs;
    stepPeriod = record.GetState() == TDeviceState::StateOnlineSyncingLog ? kSyncingPeriodMs
                                                                          : timings.defaultStepPeriodMs;
    const ePollStep step = pollStep;
    pollStep = NextPollStep(step); // a step may send the cycle elsewhere
    CountStepResult(RunPollStep(step));
}

TCommsManagerResult TDeviceComms::Impl::RunPollStep(ePollStep step)
{
    switch (step) {
    case ePollStep::NetworkSettings:
        return ReadNetworkSettings();
    case ePollStep::Status:
        return UpdateStatus(true);
    case ePollStep::Diagnostics:
        return ReadDiagnostics();
    case ePollStep::DaylightWatch:
        return WatchDaylightSaving();
    case ePollStep::ZoneWatch:
        return WatchZone();
    case ePollStep::ClockKeeping:
        return KeepClock();
    case ePollStep::LogPass: {
        bool newRecords = false;
        const TCommsManagerResult result = DownloadLogs(newRecords);
        if (result.IsSuccess() && !newRecords)
            stepPeriod = kWatchPeriodMs;
        // While a large log is syncing the batches follow each other at
        // the tick rate; otherwise the cycle starts again.
        if (record.GetState() == TDeviceState::StateOnlineSyncingLog)
            pollStep = ePollStep::LogPass;
        return result;
    }
    }
    return Success();
}

// Every step refreshes the record's last-updated time, which the device
// manager's watchdog measures; the third failed step in a row shows a
// communication error instead.
void TDeviceComms::Impl::CountStepResult(const TCommsManagerResult &result)
{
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

// Once per entry into Online; a failed read counts as one failure.
TCommsManagerResult TDeviceComms::Impl::ReadNetworkSettings()
{
    TConfigItems items;
    const TCommsManagerResult result = owner->GetAllConfigItems(items);
    if (result.IsSuccess()) {
        const TNetworkSettings network = TNetworkSettings::FromConfigItems(items);
        if (network.IsValid())
            StoreJson(TLiveState::Network, network.ToJson(), record.GetSerial());
    }
    failureCount = 0;
    stepPeriod = 0;
    return result;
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
    StoreJson(TLiveState::Diagnostics, diagnostics.ToJson(), diagnostics.GetSerial());
    return result;
}

// A daylight-saving change within the next minute holds the cycle here
// until it has happened; the clock is then checked at once.
TCommsManagerResult TDeviceComms::Impl::WatchDaylightSaving()
{
    stepPeriod = kWatchPeriodMs;
    const QTimeZone deviceZone = DeviceZone();
    const QDateTime now = SessionNow();
    const bool ahead = deviceZone.isDaylightTime(now.addSecs(60));
    if (ahead == daylight)
        return Success();
    if (deviceZone.isDaylightTime(now) != ahead) {
        pollStep = ePollStep::DaylightWatch; // the change is still to come
        return Success();
    }
    daylight = ahead;
    lastClockCheck = QDateTime();
    stepPeriod = kChangePeriodMs;
    pollStep = ePollStep::ClockKeeping;
    // The clock check compares the device clock of the last diagnostics
    // with the time they were read; read before the change, the two still
    // agree. Read again, the device clock shows the hour it has not moved.
    return ReadDiagnostics();
}

// The device's location may have moved to another zone meanwhile.
TCommsManagerResult TDeviceComms::Impl::WatchZone()
{
    stepPeriod = kWatchPeriodMs;
    if (!database->LoadItemByDeviceSerial(location, record.GetSerial()))
        location = TLocationConfig();
    const QTimeZone deviceZone = DeviceZone();
    if (deviceZone != zone) {
        zone = deviceZone;
        lastClockCheck = QDateTime();
        stepPeriod = kChangePeriodMs;
    }
    return Success();
}

// The device clock is checked at most once an hour unless a zone or
// daylight-saving change asks for it sooner.
TCommsManagerResult TDeviceComms::Impl::KeepClock()
{
    const QDateTime now = NowInSystemZone();
    if (lastClockCheck.isValid() && qAbs(lastClockCheck.secsTo(now)) <= kClockCheckSeconds) {
        stepPeriod = kWatchPeriodMs;
        return Success();
    }
    lastClockCheck = now;
    bool attempted = false;
    const TCommsManagerResult result = CheckDeviceClock(attempted);
    if (!attempted)
        stepPeriod = kWatchPeriodMs;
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
    // A clock correction first clears this bit on the device when it is set.
    TCommsManagerResult result = owner->GetConfigItem(TConfigItems::FlagsItem, item);
    if (result.IsSuccess() && item.TestFlags(TConfigItems::FlagClearedBeforeClockSet)) {
        item.SetFlags(TConfigItems::FlagClearedBeforeClockSet, false);
        result = owner->SetConfigItem(item, true, true);
    }
    if (result.IsSuccess())
        result = owner->SetDateTime(SessionNow().toTimeZone(deviceZone), false);
    attempted = true;
    return result;
}

// The log pass, and the device record's state from what it found: syncing
// while a large log comes in, online once nothing new came. A failed read
// leaves the state alone; a failed store is no failure of the device's (the
// rows come again, at the cycle's pace rather than the syncing rate).
TCommsManagerResult TDeviceComms::Impl::DownloadLogs(bool &newRecords)
{
    const TLogPass::TOutcome pass = logPass.Run(diagnostics, status.GetSerial(), DeviceZone());
    newRecords = false;
    if (!pass.result.IsSuccess())
        return pass.result;
    if (pass.newRows == 0) {
        record.SetState(TDeviceState::StateOnline);
        return pass.result;
    }
    newRecords = true;
    if (pass.newRows > kSyncingRecordCount)
        record.SetState(TDeviceState::StateOnlineSyncingLog);
    if (!pass.stored)
        record.SetState(TDeviceState::StateOnline);
    return pass.result;
}

TDeviceComms::TDeviceComms(QObject *parent, QSslSocket *socket, TSetup setup)
    : TCommsAPI(parent, socket)
    , m_impl(new Impl(this, socket ? socket->peerAddress().toString() : QString(), std::move(setup)))
{
    m_impl->socket = socket;
    SetPhotoFailures(m_impl->photoFailures);
    if (m_impl->timings.replyTimeoutMs > 0 && GetEthernetTransport())
        GetEthernetTransport()->SetReplyTimeout(m_impl->timings.replyTimeoutMs);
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
    m_impl->tickClock.restart();
    m_impl->stepStartMs = 0;
    m_impl->WakeAtTick(kTickMs); // the first tick identifies the device
    m_impl->identificationTimer.start(m_impl->timings.identificationLimitMs);
}

void TDeviceComms::QueueEvent(int command)
{
    {
        std::lock_guard<std::mutex> lock(m_impl->queueMutex);
        m_impl->queue.push_back(command);
    }
    // The session may be asleep until its next step: the command is taken
    // at the next tick. Posted, so it is safe from any thread.
    Impl *impl = m_impl;
    QMetaObject::invokeMethod(
        impl, [impl] { impl->WakeAtTick(impl->CurrentTickMs() + kTickMs); }, Qt::QueuedConnection);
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
    // Also while the session waits in a loop of its own (an alert's
    // outcome): the live state learns of it now.
    m_impl->ShowConnectionEnded();
    m_impl->WakeAtTick(m_impl->CurrentTickMs() + kTickMs);
}

} // namespace Server
} // namespace Quorvel
