// One writer at a time per SQLite file, in arrival order, inside the process.
//
// SQLite lets one connection write a file at a time; the others learn it
// from SQLITE_BUSY and retry after sleeps of up to 100 ms. With hundreds of
// connections (one per device session) that polling leaves the file idle
// between writers and lets an unlucky connection lose every race for many
// seconds. Every connection of this program to a file therefore queues at
// the file's gate before it writes: the gate is handed to the longest
// waiter the moment it is released. SQLite's own lock and busy wait still
// stand between this program and others (the controller) on the same file.
//
// The gate is recursive for its holding thread: a write inside a transaction
// passes the gate the transaction holds.
#pragma once

#include <QString>

class QSqlDriver;

#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

namespace Quorvel {
namespace Database {

/** How long a connection waits for another writer of its file, both at the
 *  program's own write gate and at SQLite's lock (other programs). */
constexpr int kSQLiteBusyTimeoutMs = 30000;

class TSQLiteWriteGate
{
public:
    using TClock = std::chrono::steady_clock;

    TSQLiteWriteGate();
    ~TSQLiteWriteGate();
    TSQLiteWriteGate(const TSQLiteWriteGate &) = delete;
    TSQLiteWriteGate &operator=(const TSQLiteWriteGate &) = delete;

    /** From `at` on, no wait of this process for a database file's lock
     *  lasts: waits at every gate and in SQLite's busy wait of every
     *  connection end then (woken at once when `at` has passed), as if
     *  their own time had run out. A stopping server sets it so that its
     *  threads end within the stop's limit. */
    static void EndAllWaitsAt(TClock::time_point at);
    /** Waits last their own time again (a new start). */
    static void WaitAsUsual();
    /** When every wait ends; TClock::time_point::max() when none is set. */
    static TClock::time_point AllWaitsEndAt();
    /** One pause of a connection waiting for another's lock: sleeps until
     *  at most `until` or the end of all waits, whichever comes first (woken
     *  when that end is set). False when the end of all waits has come. */
    static bool PauseWhileLocked(TClock::time_point until);

    /** The gate of a database file, by its absolute path; the same object
     *  for the life of the process. */
    static TSQLiteWriteGate &ForFile(const QString &databaseName);

    /** Marks an open connection's driver with this gate ... */
    void AttachTo(QSqlDriver *driver);
    /** ... which a statement run on that connection finds here; null for a
     *  driver without a gate (other databases). */
    static TSQLiteWriteGate *OfDriver(const QSqlDriver *driver);

    /** Waits in line for the gate, at most timeoutMs (no limit when
     *  negative) and never past AllWaitsEndAt(); false when the time ran
     *  out (the caller is then out of the line). */
    bool Acquire(int timeoutMs);
    /** Gives up one level of holding; at the last, the gate passes to the
     *  first in line. */
    void Release();

    /** Whether the calling thread holds the gate. */
    bool HeldByCurrentThread() const;
    /** Threads in line (not counting the holder). */
    int Waiting() const;

    /** Whether a statement's text writes to the file (INSERT, UPDATE,
     *  DELETE, REPLACE, schema statements); such statements pass the gate
     *  outside a transaction as well. */
    static bool IsWriteStatement(const QString &statement);

private:
    struct TWaiter {
        std::thread::id thread;
        std::condition_variable woken;
        bool granted = false;
    };

    mutable std::mutex m_mutex;
    std::thread::id m_holder;
    int m_depth = 0;
    std::list<TWaiter *> m_line;
};

/** Holds a gate for a scope; holds nothing when given none or when the wait
 *  timed out (IsHeld false). */
class TSQLiteWriteGateHold
{
public:
    TSQLiteWriteGateHold(TSQLiteWriteGate *gate, int timeoutMs)
        : m_gate(gate && gate->Acquire(timeoutMs) ? gate : nullptr), m_timedOut(gate && !m_gate)
    {
    }
    ~TSQLiteWriteGateHold()
    {
        if (m_gate)
            m_gate->Release();
    }
    TSQLiteWriteGateHold(const TSQLiteWriteGateHold &) = delete;
    TSQLiteWriteGateHold &operator=(const TSQLiteWriteGateHold &) = delete;

    /** A gate was given and its wait ran out. */
    bool TimedOut() const { return m_timedOut; }

private:
    TSQLiteWriteGate *m_gate;
    bool m_timedOut;
};

} // namespace Database
} // namespace Quorvel
