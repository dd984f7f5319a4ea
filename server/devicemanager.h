// TDeviceManager: one entry per known device, and the supervision of the
// fleet from a thread of its own.
//
// Device sessions report to it through three callbacks (a device identified,
// a changed state, a closed connection). Every 3 seconds its thread runs one
// slot of a five-slot rotation: resynchronise the entries with the database,
// (nothing), reset devices whose record has not been updated for more than
// 300 s, reset connected devices whose configuration is disabled, and
// report devices disconnected for more than 600 s. It resets unstable
// connections (the third comms error in a row is reported) and tells an
// older session that a newer connection of the same device took over. The
// web interface and the status report read its device counts.
//
// It also holds each device's live state: the record the device's session
// last reported (state, last-updated time) and its status and diagnostics.
// The web shows these from memory; the database gets them coalesced,
// through the database writer handed in: a change of state at once,
// otherwise at most once per device every kLiveWritePeriodMs, and
// everything still pending when the server stops (FlushLiveState). A write
// the file could not take stays with the writer and goes with a later
// group. The supervision judges by the live last-updated time.
//
// Threads: the supervision thread runs the slots; the callbacks run on the
// calling session's thread (which holds its own callback mutex); the counts
// are read from web and report threads. One mutex guards the entries; under
// it the manager only queues session commands and logs events. The manager's
// database connection is used only under that mutex.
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
#include "server/devicesessionlink.h"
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
    /** Longest a device's stored last-updated time, status and diagnostics
     *  lag behind its live ones. */
    static constexpr qint64 kLiveWritePeriodMs = 30000;
    /** How often the supervision thread writes what has waited that long. */
    static constexpr qint64 kLiveFlushPeriodMs = 1000;

    /** The Devices columns a session reports as JSON. */
    enum eLiveColumn { LiveStatus, LiveDiagnostics, LiveNetwork };
    /** Where a live column is stored, and the name its failed writes are
     *  reported under (empty: not reported). */
    struct TLiveColumn
    {
        QString column;
        QString table;
        QString storeKind;
    };
    static TLiveColumn LiveColumn(eLiveColumn column);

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

        // Live state as the database holds it, and what is still to write.
        const void *liveSession = nullptr; // the session that speaks for the device; never dereferenced
        int storedState = -1;             // state value last handed to the store; -1 none this run
        qint64 recordStoredMs = -1;       // when the record was last handed over
        bool recordPending = false;
        QJsonObject status;               // last status reported in this run; empty when none
        QJsonObject diagnostics;          // held only until written
        qint64 statusStoredMs = -1;
        qint64 diagnosticsStoredMs = -1;
        bool statusPending = false;
        bool diagnosticsPending = false;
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

    /* Live state */

    /** Keeps a session's device record as the device's live state and hands
     *  it to the store: at once when its state value differs from the one
     *  stored last, else once kLiveWritePeriodMs has passed since the last
     *  write. A report of a session that no longer speaks for the device is
     *  dropped; a serial without entry is stored at once. Never waits for the
     *  database while a writer runs. */
    void StoreDeviceRecord(const Database::TDeviceState &record, const TDeviceSessionLink *from = nullptr);
    /** A session's status, diagnostics or network settings of a device, as
     *  JSON for its Devices column: the first of a run at once, later status
     *  and diagnostics coalesced like the record, network settings at once.
     *  A failed status or diagnostics write is reported as the database's
     *  store failure. */
    void StoreDeviceJson(eLiveColumn column, const QString &serial, const QJsonObject &json,
                         const TDeviceSessionLink *from = nullptr);
    /** Hands every pending write to the store now (the server stops; the
     *  sessions have ended). */
    void FlushLiveState();
    /** The device's live status; empty when none was reported in this run. */
    QJsonObject GetLiveStatus(const QString &serial) const;
    /** Every device's live record, by serial. */
    QHash<QString, Database::TDeviceState> GetLiveRecords() const;

    /* Counts: kept as the list changes and read without the lock, so the
     * web's status badge never waits behind the fleet's updates. */

    int GetEnabledDeviceCount() const { return m_enabledCount.load(std::memory_order_relaxed); }
    int GetConnectedDeviceCount() const { return m_connectedCount.load(std::memory_order_relaxed); }

    /** Runs one supervision slot now (0 sync, 1 none, 2 stopped
     *  communicating, 3 disabled, 4 disconnected too long), as the thread
     *  does every 3 s; for tests that hold the clock still. */
    void RunSlot(int slot);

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
    /** Writes the entry's pending live state; all of it, or only what has
     *  waited kLiveWritePeriodMs. Caller holds the mutex. */
    void WritePending(TDeviceEntry *entry, bool all);
    void WriteRecord(const Database::TDeviceState &record);
    void WriteJson(eLiveColumn column, const QString &serial, const QJsonObject &json);

    TClocks m_clocks;
    Database::TQKSQLSettings m_profile;
    bool m_sorted = false;
    mutable std::mutex m_mutex;
    QList<TDeviceEntry *> m_entries;
    std::atomic<int> m_enabledCount{0};
    std::atomic<int> m_connectedCount{0};
    std::unique_ptr<TWorker> m_worker;
    std::shared_ptr<Database::TDatabaseWriter> m_writer;
    /** Writes when no writer is handed in; used under the mutex. */
    std::unique_ptr<Database::TQVSDatabase> m_database;
    /** Reads, made under m_readMutex alone: a read of the whole fleet, or
     *  of a new device's configuration while a fleet connects, never holds
     *  up the sessions' live state or the web's counts. */
    std::mutex m_readMutex;
    std::unique_ptr<Database::TQVSDatabase> m_reads;
    std::thread m_thread;
};

} // namespace Server
} // namespace Quorvel
