/*
 * Keeps one entry per device in a list ordered by serial, with a hash for lookup, and works on it
 * from two sides: the sessions' callbacks and the rotation run by the supervision thread. The
 * constructor loads the list before it starts that thread, and the destructor joins the thread
 * before it frees what the thread uses. A session enters through DeviceConnected, reports through
 * DeviceStateChanged and is released by DeviceStateUpdated. Both sides hold m_mutex while they
 * touch entries. Database reads for the list are made without that mutex, so a result can be older
 * than the entries it is merged into.
 */
#include "server/devicemanager.h"

#include <QSet>

#include <algorithm>
#include <chrono>
#include <iterator>

#include "data/databasewriter.h"
#include "data/locationconfig.h"
#include "data/svsdatabase.h"
#include "foundation/servercontext.h"
#include "platform/systemfunctions.h"
#include "server/serverlogger.h"
#include "server/steadyclock.h"

namespace Quorvel {
namespace Server {

using Database::TDeviceConfig;
using Database::TDeviceState;

struct TDeviceManager::TWorker
{
    qint64 stepStartMs = 0;
    size_t stepIndex = 0; // into kSupervisionOrder
    // Atomic because the destructor clears it on its own thread while the supervision thread reads
    // it.
    std::atomic<bool> running{true};
};

constexpr TDeviceManager::eSupervisionStep TDeviceManager::kSupervisionOrder[];

namespace {

// The one ordering of m_entries: SortEntries sorts by it and AddEntry searches by it, and the
// binary search finds the right place only while both use the same order.
bool SerialLess(const TDeviceManager::TDeviceEntry *a, const TDeviceManager::TDeviceEntry *b)
{
    return a->state.GetSerial() < b->state.GetSerial();
}

// An entry has no session before its device connects and after the connection closes, so a null
// session is normal here and the command is dropped.
void Send(const std::shared_ptr<TDeviceSessionLink> &session, int command)
{
    if (session)
        session->QueueEvent(command);
}

const QString kStoreKindState = QStringLiteral("device state");

void StoreWrite(Database::TDatabaseWriter *writer, Database::TQVSDatabase &fallback,
                const std::function<Database::TQKSQLResult(Database::TQVSDatabase &)> &write, const QString &kind,
                const QString &what)
{
    // The callback holds its own copy of kind, so it stays valid if the result arrives after this
    // call has returned.
    Database::TDatabaseWriter::PostOrWrite(
        writer, fallback, write, [kind](const Database::TQKSQLResult &stored) { ReportStoreResult(kind, stored); },
        {what, true});
}

} // namespace

TDeviceManager::TDeviceManager(const Database::TQKSQLSettings &profile, TClocks clocks,
                               std::shared_ptr<Database::TDatabaseWriter> writer)
    : m_clocks(std::move(clocks))
    , m_profile(profile)
    , m_writer(std::move(writer))
    , m_database(std::make_unique<Database::TQVSDatabase>(GetServerSettings(), profile))
    , m_live(TLiveState::TWriters{[this](const TDeviceState &record) { WriteRecord(record); },
                                  [this](TLiveState::eColumn column, const QString &serial,
                                         const QJsonObject &json) { WriteJson(column, serial, json); }},
             [this] { return NowMs(); })
    , m_reads(std::make_unique<Database::TQVSDatabase>(GetServerSettings(), profile))
{
    // No lock is taken in this part because the supervision thread does not exist yet. A device
    // without a configuration row gets a default one.
    const QList<TDeviceState> devices = m_database->GetItemList<TDeviceState>();
    const QMap<qint64, TDeviceConfig> configs = m_database->GetDeviceConfigMap();
    for (const TDeviceState &device : devices)
        AddEntry(device, configs.value(device.GetId(), TDeviceConfig()));
    // With m_sorted still false, AddEntry only appended, so the fleet is sorted once here instead
    // of being searched for each device.
    SortEntries();
    m_live.SetLocationNames(m_database->GetKeyIdMap(Database::TLocationConfig()));
    m_live.SetNetworks(m_database->ReadJsonColumnForAll(TLiveState::Column(TLiveState::Network).column,
                                                        TLiveState::Column(TLiveState::Network).table));

    m_worker = std::make_unique<TWorker>();
    // Starting the period now puts the first step, the database sync, a little over 3 s after the
    // start, since the list has just been loaded.
    m_worker->stepStartMs = NowMs();
    m_thread = std::thread([this] {
        // These two periods follow the machine's steady clock even when the supervision clock is
        // replaced, so a clock held still stops the steps but not the live state's writes.
        qint64 memoryReleasedMs = SteadyMs();
        qint64 flushedMs = SteadyMs();
        while (m_worker->running) {
            RunStep();
            if (SteadyMs() - flushedMs >= kLiveFlushPeriodMs) {
                m_live.WriteDue();
                flushedMs = SteadyMs();
            }
            if (SteadyMs() - memoryReleasedMs >= kMemoryReleasePeriodMs) {
                Platform::ReleaseFreeMemory();
                memoryReleasedMs = SteadyMs();
            }
            // The sleep sets how finely the periods are kept, and a stop waits for at most one
            // sleep plus the work in progress.
            std::this_thread::sleep_for(std::chrono::milliseconds(kSleepMs));
        }
    });
}

// The order matters: once the thread is joined nothing else runs the live state's writes, and
// WriteAll may still need m_database when no writer was handed in, so the connections go after it.
// Sessions must have stopped calling in by now, as the entries are freed here.
TDeviceManager::~TDeviceManager()
{
    m_worker->running = false;
    if (m_thread.joinable())
        m_thread.join();
    m_live.WriteAll();
    m_reads.reset();
    m_database.reset();
    m_worker.reset();
    m_bySerial.clear();
    qDeleteAll(m_entries);
    m_entries.clear();
}

qint64 TDeviceManager::NowMs() const
{
    return m_clocks.monotonicMs ? m_clocks.monotonicMs() : SteadyMs();
}

// Gives the time in the server's configured zone, or the machine's local time when there are no
// settings. The zone affects how the time reads in events, not the age checks, because secsTo
// compares instants.
QDateTime TDeviceManager::Now() const
{
    if (m_clocks.now)
        return m_clocks.now();
    const std::shared_ptr<TQVSSettings> settings = GetServerSettings();
    return settings ? QDateTime::currentDateTimeUtc().toTimeZone(settings->GetSystemTimezone())
                    : QDateTime::currentDateTime();
}

// Needs a serial that is not in the list yet: a second insert would replace the hash's pointer and
// leave the older entry only in m_entries. The later callers therefore look the serial up first.
// Once the thread runs, the caller must hold the mutex.
TDeviceManager::TDeviceEntry *TDeviceManager::AddEntry(const TDeviceState &state, const TDeviceConfig &config)
{
    auto *entry = new TDeviceEntry;
    entry->state = state;
    entry->config = config;
    m_connectedCount += int(state.IsConnected());
    m_enabledCount += int(!config.IsDisabled());
    // A new entry gets the full 600 s before it can be reported as disconnected too long.
    entry->updateStartMs = NowMs();
    m_bySerial.insert(state.GetSerial(), entry);
    m_live.AddDevice(state, config);
    if (m_sorted) // kept in order: a new device never costs a sort of the fleet
        m_entries.insert(std::upper_bound(m_entries.begin(), m_entries.end(), entry, SerialLess), entry);
    else
        m_entries.append(entry);
    return entry;
}

void TDeviceManager::SetRecord(TDeviceEntry *entry, const TDeviceState &record)
{
    // Worked out before the old record is overwritten, and added as one difference: connected to
    // disconnected gives 0 - 1 = -1, no change gives 0. Readers without the lock thus never see a
    // half-made update.
    m_connectedCount += int(record.IsConnected()) - int(entry->state.IsConnected());
    entry->state = record;
}

void TDeviceManager::SetConfig(TDeviceEntry *entry, const TDeviceConfig &config)
{
    m_enabledCount += int(!config.IsDisabled()) - int(!entry->config.IsDisabled());
    entry->config = config;
    m_live.SetConfig(entry->state.GetSerial(), config);
}

// Frees the entry but leaves its pointer in m_entries, so the caller must erase that element at
// once without following it. The serial is read from the entry, so the delete comes last.
void TDeviceManager::DeleteEntry(TDeviceEntry *entry)
{
    m_connectedCount -= int(entry->state.IsConnected());
    m_enabledCount -= int(!entry->config.IsDisabled());
    m_live.RemoveDevice(entry->state.GetSerial());
    m_bySerial.remove(entry->state.GetSerial());
    delete entry;
}

void TDeviceManager::SortEntries()
{
    std::stable_sort(m_entries.begin(), m_entries.end(), SerialLess);
    m_sorted = true;
}

// Returns null for an unknown serial. The pointer is good only while the mutex is held, since a
// sync may delete the entry.
TDeviceManager::TDeviceEntry *TDeviceManager::FindEntry(const QString &serial)
{
    return m_bySerial.value(serial, nullptr);
}

void TDeviceManager::RunStep()
{
    if (NowMs() - m_worker->stepStartMs <= kStepPeriodMs)
        return;
    RunSupervisionStep(kSupervisionOrder[m_worker->stepIndex]);
    // Wraps after the fifth step: (4 + 1) % 5 = 0, back to the database sync.
    m_worker->stepIndex = (m_worker->stepIndex + 1) % std::size(kSupervisionOrder);
    // The period restarts when the step has finished, so a slow database read delays the next step
    // rather than making steps bunch up.
    m_worker->stepStartMs = NowMs();
}

void TDeviceManager::RunSupervisionStep(eSupervisionStep step)
{
    QList<Database::TDeviceAndConfig> devices;
    QMap<qint64, QString> locationNames;
    // Only the sync needs the database. Its read ends, and m_readMutex is released, before m_mutex
    // is taken, so the two are not held together and sessions can report during a long read.
    if (step == eSupervisionStep::SyncWithDatabase) {
        std::lock_guard<std::mutex> reading(m_readMutex);
        devices = m_reads->GetDeviceList();
        locationNames = m_reads->GetKeyIdMap(Database::TLocationConfig());
    }
    std::lock_guard<TSpinMutex> lock(m_mutex);
    switch (step) {
    case eSupervisionStep::SyncWithDatabase:
        SyncWithDatabase(devices);
        m_live.SetLocationNames(locationNames);
        break;
    case eSupervisionStep::Rest:
        break;
    case eSupervisionStep::CheckStoppedCommunicating:
        CheckStoppedCommunicating();
        break;
    case eSupervisionStep::DisconnectDisabledDevices:
        DisconnectDisabledDevices();
        break;
    case eSupervisionStep::CheckDisconnectedTooLong:
        CheckDisconnectedTooLong();
        break;
    }
}

void TDeviceManager::SyncWithDatabase(const QList<Database::TDeviceAndConfig> &devices)
{
    // Starts with every known serial and loses each one the database lists; what remains are the
    // entries to drop.
    QSet<QString> unseen;
    for (const TDeviceEntry *entry : m_entries)
        unseen.insert(entry->state.GetSerial());
    for (const Database::TDeviceAndConfig &device : devices) {
        if (TDeviceEntry *entry = FindEntry(device.state.GetSerial())) {
            SetConfig(entry, device.config);
            unseen.remove(device.state.GetSerial());
        } else {
            AddEntry(device.state, device.config);
        }
    }
    if (!m_sorted)
        SortEntries();
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        TDeviceEntry *entry = *it;
        if (!unseen.contains(entry->state.GetSerial())) {
            // A device that is no longer listed but still connected keeps its entry, because its
            // session goes on reporting to it. A later sync removes it once its record says
            // disconnected.
            ++it;
        } else if (entry->state.IsConnected()) {
            m_live.SetConfig(entry->state.GetSerial(), entry->config, false); // no longer listed
            ++it;
        } else {
            DeleteEntry(entry);
            // erase returns the element after the removed one, so the loop does not advance the
            // iterator itself in this branch.
            it = m_entries.erase(it);
        }
    }
}

void TDeviceManager::CheckStoppedCommunicating()
{
    const QDateTime now = Now();
    for (TDeviceEntry *entry : qAsConst(m_entries)) {
        if (!entry->state.IsConnected())
            continue;
        const QDateTime updated = entry->state.GetLastUpdated();
        // The distance counts in both directions, so a last-updated time more than 300 s ahead is
        // treated like one as far behind, and an invalid time counts as stopped. 300 s passes, 301
        // s forces the reset. The reset and the event repeat each rotation while the record stays
        // connected and stale.
        if (updated.isValid() && qAbs(updated.secsTo(now)) <= kStoppedCommunicatingSeconds)
            continue;
        entry->statusText = QStringLiteral("Device has stopped communicating, forcing disconnect.");
        Send(entry->session, TDeviceSessionLink::CommandReset);
        LogServerEvent(TServerEvent(QStringLiteral("Device has stopped communicating, forcing disconnect"),
                                    EventLevelWarning, now, entry->state.GetSerial()));
    }
}

// Sends the reset again on each rotation until the record no longer says connected, so a device
// disabled in the database is dropped after the sync that brings in its new configuration.
void TDeviceManager::DisconnectDisabledDevices()
{
    for (TDeviceEntry *entry : qAsConst(m_entries)) {
        if (entry->state.IsConnected() && entry->config.IsDisabled())
            Send(entry->session, TDeviceSessionLink::CommandReset);
    }
}

void TDeviceManager::CheckDisconnectedTooLong()
{
    const qint64 nowMs = NowMs();
    for (TDeviceEntry *entry : qAsConst(m_entries)) {
        if (entry->config.IsDisabled() || entry->state.IsConnected() || entry->reportedDisconnected)
            continue;
        // The time runs from the last report that was not a comms error, or from the entry's
        // creation, not from the moment the connection closed. With updateStartMs at 100000, a
        // check at 700000 still passes and one at 700001 reports.
        if (nowMs - entry->updateStartMs <= kDisconnectedTooLongMs)
            continue;
        entry->statusText = QStringLiteral("Device has been disconnected too long.");
        LogServerEvent(TServerEvent(QStringLiteral("Device has been disconnected too long"),
                                    EventLevelError, Now(), entry->state.GetSerial()));
        // Limits the report to one per outage; DeviceStateChanged clears the flag at the next
        // report that is not a comms error.
        entry->reportedDisconnected = true;
    }
}

bool TDeviceManager::DeviceConnected(const TDeviceState &record, int sessionState,
                                     std::shared_ptr<TDeviceSessionLink> session)
{
    std::unique_lock<TSpinMutex> lock(m_mutex);
    TDeviceEntry *entry = FindEntry(record.GetSerial());
    if (!entry) {
        // A device new to the list: its configuration is read without the
        // lock; another connection of the same device may add it meanwhile.
        lock.unlock();
        TDeviceConfig config;
        {
            std::lock_guard<std::mutex> reading(m_readMutex);
            // The device is refused before an entry is made, so the list and the counts stay as
            // they were.
            if (!m_reads->LoadItemByDeviceSerial(config, record.GetSerial()) || !config.IsValid())
                return false;
        }
        lock.lock();
        // Looked up again because the list may have changed while the lock was released; adding
        // without this check could create a second entry for the serial.
        entry = FindEntry(record.GetSerial());
        if (!entry)
            entry = AddEntry(record, config);
    }
    SetRecord(entry, record);
    // The older session is told before the entry lets go of it. From then on its reports no longer
    // match entry->session, so its late close cannot disturb the new connection.
    if (entry->session) {
        Send(entry->session, TDeviceSessionLink::CommandSuperseded);
        entry->session.reset();
    }
    entry->sessionState = sessionState;
    // Must come before the move below, which leaves session null.
    m_live.SetSpeaker(record.GetSerial(), session.get());
    entry->session = std::move(session);
    entry->resetPending = false; // a reset pending was the older connection's
    if (entry->reportedDisconnected) {
        LogServerEvent(TServerEvent(QStringLiteral("Device Reconnected"), EventLevelError, Now(),
                                    record.GetSerial()));
    }
    return true;
}

void TDeviceManager::DeviceStateChanged(const TDeviceState &record, int sessionState,
                                        const TDeviceSessionLink *from)
{
    TDeviceState replaced; // freed after the lock is released
    std::lock_guard<TSpinMutex> lock(m_mutex);
    TDeviceEntry *entry = FindEntry(record.GetSerial());
    if (!entry || (from && entry->session.get() != from))
        return;
    // Holds on to the old record's data, so that the assignment in SetRecord is not what frees it
    // under the spin lock. It works because replaced is declared before the lock and locals are
    // destroyed in reverse order.
    replaced = entry->state;
    SetRecord(entry, record);
    entry->sessionState = sessionState;
    switch (record.GetState()) {
    case TDeviceState::StateCommsError:
        // A session keeps reporting its record's Comms Error while the reset
        // asked for it is under way (it reports its move to Disconnecting
        // too): one failing connection counts once.
        if (entry->resetPending && entry->resetSession == entry->session.get())
            break;
        entry->resetSession = entry->session.get();
        entry->resetPending = true;
        entry->resetStartMs = NowMs();
        // The first and second errors raise the count to 1 and 2 and only reset the connection;
        // the third finds 2, logs the event and starts again from 0. The count lasts across
        // reconnections because DeviceConnected leaves it alone and DeviceStateUpdated keeps it
        // after a reset.
        if (entry->commsErrorCount < 2) {
            ++entry->commsErrorCount;
            entry->statusText = QStringLiteral("Comms Error; resetting connection");
            Send(entry->session, TDeviceSessionLink::CommandReset);
        } else {
            entry->commsErrorCount = 0;
            entry->statusText = QStringLiteral("Comms Error; connection unstable - resetting");
            Send(entry->session, TDeviceSessionLink::CommandReset);
            LogServerEvent(TServerEvent(QStringLiteral("Device connection unstable; resetting"),
                                        EventLevelError, Now(), record.GetSerial()));
        }
        break;
    // Only the record and session state are stored: no reset is sent, and the disconnected timer
    // is not restarted.
    case TDeviceState::StateCommsErrorUnrecoverable:
        break;
    default:
        entry->updateStartMs = NowMs();
        entry->reportedDisconnected = false;
        // Errors are forgotten once a good report comes more than 300 s after the last reset: a
        // reset at 50000 still counts at 350000 and no longer at 350001. A negative resetStartMs
        // means no reset was ever sent.
        if (entry->resetStartMs >= 0 && NowMs() - entry->resetStartMs > kResetForgetMs)
            entry->commsErrorCount = 0;
        break;
    }
}

void TDeviceManager::DeviceStateUpdated(const TDeviceState &record, const TDeviceSessionLink *from)
{
    // Declared before the lock so that it is destroyed after the unlock: this may be the last
    // reference to the session, and its deleter should not run under the spin lock.
    std::shared_ptr<TDeviceSessionLink> released;
    std::lock_guard<TSpinMutex> lock(m_mutex);
    TDeviceEntry *entry = FindEntry(record.GetSerial());
    // A connection reset by this manager may close only after the device
    // has connected again: its close must not release the newer session.
    if (!entry || (from && entry->session.get() != from))
        return;
    SetRecord(entry, record);
    // A close that follows a requested reset keeps the error count, so that repeated failures add
    // up; any other close clears it. The flag has to be tested before it is cleared below.
    if (!entry->resetPending)
        entry->commsErrorCount = 0;
    entry->resetPending = false;
    released = std::move(entry->session);
}

// Runs under the live state's lock, and the manager calls the live state while holding m_mutex.
// Taking m_mutex here would reverse that order and could deadlock. The record is captured by value
// so that a queued write does not depend on the entry.
void TDeviceManager::WriteRecord(const TDeviceState &record)
{
    StoreWrite(m_writer.get(), *m_database,
               [record](Database::TQVSDatabase &db) { return db.WriteItem(record); }, kStoreKindState,
               QStringLiteral("device state of %1 (%2)").arg(record.GetSerial(), record.GetStateText()));
}

void TDeviceManager::WriteJson(TLiveState::eColumn column, const QString &serial, const QJsonObject &json)
{
    const TLiveState::TColumn info = TLiveState::Column(column);
    StoreWrite(m_writer.get(), *m_database,
               [info, serial, json](Database::TQVSDatabase &db) {
                   return db.UpdateJsonColumn(json, info.column, info.table, serial);
               },
               info.storeKind, QStringLiteral("device %1 of %2").arg(info.column.toLower(), serial));
}

// Leaves out untouched when the serial is unknown. The cast is needed because FindEntry is not
// const; nothing is changed through it.
bool TDeviceManager::GetEntry(const QString &serial, TDeviceEntry *out) const
{
    std::lock_guard<TSpinMutex> lock(m_mutex);
    TDeviceEntry *entry = const_cast<TDeviceManager *>(this)->FindEntry(serial);
    if (!entry)
        return false;
    *out = *entry;
    // The copy must not keep a session alive. The entry still holds its own reference under the
    // lock, so this is not the last one. resetSession stays in the copy as a bare address, good
    // only for comparison.
    out->session.reset();
    return true;
}

} // namespace Server
} // namespace Quorvel
