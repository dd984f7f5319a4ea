// TDeviceManager: one entry per known device, and the supervision of the
// fleet from a thread of its own.
//
// Device sessions report to it through three callbacks (a device identified,
// a changed state, a closed connection). Every 3 seconds its thread runs the
// next step of the supervision rotation (kSupervisionOrder): resynchronise
// the entries with the database, rest, reset devices whose record has not
// been updated for more than 300 s, reset connected devices whose
// configuration is disabled, and report devices disconnected for more than
// 600 s. It resets unstable connections (the third comms error in a row is
// reported) and tells an older session that a newer connection of the same
// device took over. The web interface and the status report read its device
// counts.
//
// Each device's live state (the record, status, diagnostics and network
// settings its session last reported, and their coalesced writes) is kept
// by the manager's TLiveState, which has its own lock; the manager keeps its
// list of devices in step with it and runs its writes from its thread
// (TLiveState::WriteDue every second, WriteAll at the stop). The writes go
// through the database writer handed in; one the file could not take stays
// with the writer and goes with a later group. The supervision judges by the
// last-updated time the sessions report through the callbacks, the same one
// the live state shows.
//
// Threads: the supervision thread runs the steps; the callbacks run on the
// calling session's thread (which holds its own callback mutex); the counts
// are read from web and report threads. One mutex guards the entries (a
// TSpinMutex, like the live state's: every session reports at each poll
// step); under
// it the manager only queues session commands, logs events and tells the
// live state of changes to the list. The manager's write connection is used
// only by the live state's writes, under the live state's lock.
#pragma once

#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "data/deviceconfig.h"
#include "data/devicestate.h"
#include "server/connectionendwatch.h"
#include "server/devicesessionlink.h"
#include "server/livestate.h"
#include "foundation/sql/sqlsettings.h"

namespace Quorvel {
namespace Database {
class TDatabaseWriter;
class TQVSDatabase;
}
namespace Server {


class TDeviceManager
{
public:
    static constexpr qint64 kStepPeriodMs = 3000;
    static constexpr int kSleepMs = 100;
    /** How often the supervision thread hands freed memory back. */
    static constexpr qint64 kMemoryReleasePeriodMs = 30000;
    static constexpr qint64 kStoppedCommunicatingSeconds = 300;
    static constexpr qint64 kDisconnectedTooLongMs = 600000;
    static constexpr qint64 kResetForgetMs = 300000;
    /** How often the supervision thread writes the live state that has
     *  waited TLiveState::kWritePeriodMs. */
    static constexpr qint64 kLiveFlushPeriodMs = 1000;

    /** The supervision steps, run one every kStepPeriodMs in the order of
     *  kSupervisionOrder. */
    enum class eSupervisionStep { SyncWithDatabase, Rest, CheckStoppedCommunicating, DisconnectDisabledDevices,
                                  CheckDisconnectedTooLong };
    static constexpr eSupervisionStep kSupervisionOrder[] = {
        eSupervisionStep::SyncWithDatabase, eSupervisionStep::Rest, eSupervisionStep::CheckStoppedCommunicating,
        eSupervisionStep::DisconnectDisabledDevices, eSupervisionStep::CheckDisconnectedTooLong};

    /** Clocks the supervision reads; tests replace them so that minutes pass
     *  at once. Empty members mean the system's clocks. */
    struct TClocks
    {
        std::function<qint64()> monotonicMs;  ///< step, update and reset timers
        std::function<QDateTime()> now;       ///< compared with last-updated times
    };

    struct TDeviceEntry
    {
        Database::TDeviceState state;
        Database::TDeviceConfig config;
        int sessionState = 0;
        qint64 resetStartMs = -1;      // invalid until a reset is issued
        qint64 updateStartMs = 0;
        int commsErrorCount = 0;
        QString statusText;
        bool resetPending = false;
        const void *resetSession = nullptr; // the session the pending reset was sent to; never dereferenced
        bool reportedDisconnected = false;
        std::shared_ptr<TDeviceSessionLink> session;
    };

    /** Loads every device with its configuration and starts the thread.
     *  Writes go through writer (the server's); without one they are made
     *  on the manager's own connection. */
    explicit TDeviceManager(const Database::TQKSQLSettings &profile, TClocks clocks = TClocks(),
                            std::shared_ptr<Database::TDatabaseWriter> writer = nullptr);
    /** Stops and joins the thread, then frees the entries. */
    ~TDeviceManager();
    TDeviceManager(const TDeviceManager &) = delete;
    TDeviceManager &operator=(const TDeviceManager &) = delete;

    /* Callbacks of the sessions */

    /** A session identified its device. False refuses it (no configuration);
     *  an older session of the same device is superseded. */
    bool DeviceConnected(const Database::TDeviceState &record, int sessionState,
                         std::shared_ptr<TDeviceSessionLink> session);
    /** The session's state or device record changed. from names the
     *  reporting session: a report of a session the entry no longer holds (a
     *  newer connection of the device took over) is ignored. */
    void DeviceStateChanged(const Database::TDeviceState &record, int sessionState,
                            const TDeviceSessionLink *from = nullptr);
    /** The session's connection closed; from as for DeviceStateChanged. */
    void DeviceStateUpdated(const Database::TDeviceState &record, const TDeviceSessionLink *from = nullptr);

    /** The devices' live state: sessions store their reports in it, the
     *  web reads it. */
    TLiveState &LiveState() { return m_live; }
    const TLiveState &LiveState() const { return m_live; }
    /** Watches the connections of sessions that wait for something else. */
    TConnectionEndWatch &ConnectionEnds() { return m_connectionEnds; }

    /* Counts: kept as the list changes and read without the lock, so the
     * web's status badge never waits behind the fleet's updates. */

    int GetEnabledDeviceCount() const { return m_enabledCount.load(std::memory_order_relaxed); }
    int GetConnectedDeviceCount() const { return m_connectedCount.load(std::memory_order_relaxed); }

    /** Runs one supervision step now, as the thread does every 3 s; for
     *  tests that hold the clock still. */
    void RunSupervisionStep(eSupervisionStep step);

    /** A copy of the entry of a serial's device (without its session); false
     *  when there is none. */
    bool GetEntry(const QString &serial, TDeviceEntry *entry) const;

private:
    struct TWorker;

    void RunStep();
    /** Merges the devices read from the database into the list. Caller
     *  holds the mutex; the read is made before, without it. */
    void SyncWithDatabase(const QList<Database::TDeviceAndConfig> &devices);
    void CheckStoppedCommunicating();
    void DisconnectDisabledDevices();
    void CheckDisconnectedTooLong();
    TDeviceEntry *FindEntry(const QString &serial);
    void SortEntries();
    TDeviceEntry *AddEntry(const Database::TDeviceState &state, const Database::TDeviceConfig &config);
    /** Change an entry's record or configuration, or drop it, keeping the
     *  counts in step. Caller holds the mutex. */
    void SetRecord(TDeviceEntry *entry, const Database::TDeviceState &record);
    void SetConfig(TDeviceEntry *entry, const Database::TDeviceConfig &config);
    void DeleteEntry(TDeviceEntry *entry);
    qint64 NowMs() const;
    QDateTime Now() const;
    /** The live state's writes; run under the live state's lock. */
    void WriteRecord(const Database::TDeviceState &record);
    void WriteJson(TLiveState::eColumn column, const QString &serial, const QJsonObject &json);

    TClocks m_clocks;
    Database::TQKSQLSettings m_profile;
    bool m_sorted = false;
    mutable TSpinMutex m_mutex;
    QList<TDeviceEntry *> m_entries;
    QHash<QString, TDeviceEntry *> m_bySerial; // the entries of m_entries by serial
    std::atomic<int> m_enabledCount{0};
    std::atomic<int> m_connectedCount{0};
    std::unique_ptr<TWorker> m_worker;
    std::shared_ptr<Database::TDatabaseWriter> m_writer;
    /** Writes when no writer is handed in; used under the live state's lock. */
    std::unique_ptr<Database::TQVSDatabase> m_database;
    TLiveState m_live;
    /** Reads, made under m_readMutex alone: a read of the whole fleet, or
     *  of a new device's configuration while a fleet connects, never holds
     *  up the sessions' live state or the web's counts. */
    std::mutex m_readMutex;
    std::unique_ptr<Database::TQVSDatabase> m_reads;
    std::thread m_thread;
    TConnectionEndWatch m_connectionEnds;
};

} // namespace Server
} // namespace Quorvel
