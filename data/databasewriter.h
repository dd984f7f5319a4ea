// TDatabaseWriter: one thread that makes the server's writes to an SQLite
// file: the device sessions' test logs, the device rows, the heartbeat and
// server state, the daily deletions and the event log, committing the
// writes of many threads in one transaction.
//
// Each session storing a batch of rows would otherwise take the file for a
// transaction of its own: with thousands of sessions the file spends its
// time handing itself over and committing. The writer owns one connection
// of its own; a write handed to it waits in a queue, and the writer takes
// whatever is queued (at most kMaximumGroupJobs writes) into one exclusive
// transaction, one write after another, then commits. A write that fails
// and whose work must be undone is left out and the group run again
// without it. A write is therefore run more than once when another in its
// group fails: its job must do the same again each time. Nothing waits to
// fill a group.
//
// Two kinds of write:
// - Submit: a store the caller waits for (a batch of test-log rows). The
//   caller gets its store's own result once the group is committed, so a
//   store reported done is on disk; a failed commit, or a transaction that
//   could not begin (another program holds the file), is its result.
// - Post: a write nobody waits for (device rows, the heartbeat, events). A
//   posted write that could not be made because the file could not be had
//   (the transaction did not begin or commit) stays queued, in its place,
//   and goes with the next group: it is written once the file is free, or
//   named as not written when the writer stops. Its callback hears every
//   attempt's outcome, on the writer's thread.
// A write raised on the writer's own thread (an event logged by a callback)
// is queued like any other; the writer never writes it while it waits.
//
// Stop commits what is queued before the thread ends; given a deadline it
// gives up at that time (each transaction then waits for the file at most
// until it) and names every write it could not make.
//
// The writer is made by its owner (the server object) and handed to the
// code that writes; nothing finds it through a registry.
//
// Threads: Submit, Post, Stop and the counters are safe from any thread; the
// jobs run on the writer's thread with its connection, never reached from
// elsewhere.
#pragma once

#include "data/svsdatabase.h" // jobs take the writer's connection, which converts to its base
#include "foundation/sql/sqlresult.h"
#include "foundation/sql/sqlsettings.h"

#include <QStringList>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

namespace Quorvel {

class TQVSettingsBase;

namespace Database {

/** How a posted write is treated. */
struct TPostedWriteOptions
{
    /** Names the write when it could not be made ("device state of
     *  10000001"). */
    QString what;
    /** Stays queued while the file cannot be had; false for a write a later
     *  one replaces anyway (the heartbeat). */
    bool keepUntilWritten = true;
};

class TDatabaseWriter
{
public:
    using TClock = std::chrono::steady_clock;

    /** Writes committed together at most. */
    static constexpr int kMaximumGroupJobs = 256;

    /** One write: runs inside the group's transaction on the writer's
     *  connection. A failed write sets keepWork when what it wrote before
     *  the failure stays (it is then committed with the group); otherwise
     *  its work is undone. */
    using TJob = std::function<TQKSQLResult(TQVSDatabase &, bool *keepWork)>;
    /** Hears a posted write's outcome, on the writer's thread: every failed
     *  attempt, then the one that wrote it (or the failure of giving up). */
    using TDone = std::function<void(const TQKSQLResult &)>;

    using TPostOptions = TPostedWriteOptions;

    /** Starts the thread, which opens the writer's connection; until it is
     *  open (and for good when it cannot be opened) IsRunning is false and
     *  Submit and Post refuse. */
    TDatabaseWriter(std::shared_ptr<TQVSettingsBase> settings, const TQKSQLSettings &profile);
    /** Stop without a deadline. */
    ~TDatabaseWriter();
    TDatabaseWriter(const TDatabaseWriter &) = delete;
    TDatabaseWriter &operator=(const TDatabaseWriter &) = delete;

    bool IsRunning() const;

    /** Queues a store and gives the future of its result; false (nothing
     *  queued) when the writer does not run. The job must stay valid until
     *  the future is ready. A store still queued or under way at the stop's
     *  deadline gets the failure "not written". */
    bool Submit(const TJob *job, std::future<TQKSQLResult> *done, const QString &what = QString());

    /** Queues a write the caller does not wait for; it runs in the next
     *  group, after everything queued before it. False (nothing queued) when
     *  the writer does not run. */
    bool Post(TJob job, TDone done = TDone(), TPostOptions options = TPostOptions());

    /** Hands a write nobody waits for to the writer (Post). Without a
     *  writer (null, or one whose connection never opened) it is made at
     *  once on fallback in a transaction of its own; to a writer that has
     *  stopped it is not made: done hears "not written" and the writer
     *  names it (TakeUnwritten). */
    static void PostOrWrite(TDatabaseWriter *writer, TQVSDatabase &fallback,
                            const std::function<TQKSQLResult(TQVSDatabase &)> &write, const TDone &done,
                            TPostOptions options = TPostOptions());

    /** How long a transaction waits for another program's hold on the
     *  file (kSQLiteBusyTimeoutMs unless set). */
    void SetWaitForFileMs(int ms);
    /** Sets the time after which no transaction waits for the file (a stop
     *  is under way); writes still queued then are given up at Stop. */
    void SetDeadline(TClock::time_point deadline);
    /** Commits what is queued and ends the thread. With a deadline (or one
     *  set before) it gives up at that time. Afterwards Submit and Post
     *  refuse. Returns what could not be written (also TakeUnwritten). */
    QStringList Stop(TClock::time_point deadline = TClock::time_point::max());
    /** What could not be written since the last call: writes given up at
     *  the deadline and posts refused after the stop. */
    QStringList TakeUnwritten();

    /** Writes waiting for the writer now. */
    int GetQueuedCount() const;
    /** Transactions committed (or tried) so far, and writes in them. */
    long long GetGroupCount() const;
    long long GetJobCount() const;

    /** The text of a result given to writes that were never made. */
    static QString NotWrittenText();

private:
    struct TPending
    {
        const TJob *job = nullptr;       // a waited-for store's job; null for a posted write
        std::shared_ptr<std::promise<TQKSQLResult>> done; // set for a waited-for store
        TJob posted;                     // a posted write's own job
        TDone postedDone;                // may be empty
        TPostOptions options;
    };

    void Loop(std::shared_ptr<TQVSettingsBase> settings);
    /** Runs the group; returns the posted writes to run again (the file
     *  could not be had). */
    std::deque<TPending> RunGroup(TQVSDatabase &db, std::deque<TPending> &group);
    /** Fails every write of pending with "not written" and names them
     *  (called without the mutex: the callbacks may post). */
    void GiveUp(std::deque<TPending> &pending);
    /** Begins a group's transaction, waiting for the file at most the
     *  wait for it and never past the deadline. */
    TQKSQLResult BeginGroup(TQVSDatabase &db);
    bool PastDeadline() const; // caller holds m_mutex

    TQKSQLSettings m_profile;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<TPending> m_queue;
    bool m_running = false;  // the connection is open and writes are taken
    bool m_opened = false;   // the connection opened once
    bool m_stopping = false;
    TClock::time_point m_deadline = TClock::time_point::max();
    QStringList m_unwritten;
    long long m_groups = 0;
    long long m_jobs = 0;
    int m_waitForFileMs;      // at most, for each transaction
    int m_busyTimeoutMs = -1; // the connection's current busy time-out; -1 its own (writer's thread only)
    std::thread m_thread;
};

} // namespace Database
} // namespace Quorvel
