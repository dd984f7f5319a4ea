// TLogStoreWriter: one thread that writes every device's test-log rows into
// an SQLite file, committing the stores of many sessions in one transaction.
//
// Each session storing a batch of rows would otherwise take the file for a
// transaction of its own: with thousands of sessions the file spends its
// time handing itself over and committing. The writer owns one connection
// of its own; a store handed to it waits in a queue, and the writer takes
// whatever is queued (at most kMaximumGroupJobs stores) into one exclusive
// transaction, one store after another, then commits. A store that fails
// and whose work must be undone is left out and the group run again
// without it. The caller gets its store's own result once the group is
// committed, so a store reported done is on disk as before; a failed commit
// is every store's result. A store is therefore run more than once when
// another in its group fails: its job must do the same again each time.
// Nothing waits to fill a group: a store waits at most for the group
// before it and its own.
//
// While a writer is installed, TQVDatabase::AddDeviceLog on the same file
// hands its rows over (database work that needs no stored row still runs
// on the caller's connection); without one, or once it has stopped, each
// store takes its own transaction.
//
// Writes nobody needs to wait for (device rows, the heartbeat, events) are
// posted: they join the next group like a store, and the poster goes on at
// once. A posted write's outcome reaches its callback on the writer's thread
// after the group's commit.
//
// Threads: Submit, Post and For are safe from any thread; the jobs run on
// the writer's thread with its connection, never reached from elsewhere.
#pragma once

#include "data/svsdatabase.h" // jobs take the writer's connection, which converts to its base
#include "foundation/sql/sqlresult.h"
#include "foundation/sql/sqlsettings.h"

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


class TLogStoreWriter
{
public:
    /** Stores committed together at most. */
    static constexpr int kMaximumGroupJobs = 256;

    /** One store: runs inside the group's transaction on the writer's
     *  connection. A failed store sets keepWork when what it wrote before
     *  the failure stays (it is then committed with the group); otherwise
     *  its work is undone. */
    using TJob = std::function<TQKSQLResult(TQVSDatabase &, bool *keepWork)>;
    /** Receives a posted write's outcome, on the writer's thread, once its
     *  group is committed (a failed commit is the outcome of every write in
     *  it). */
    using TDone = std::function<void(const TQKSQLResult &)>;

    /** Starts the thread, which opens the writer's connection; until it is
     *  open (and for good when it cannot be opened) IsRunning is false and
     *  stores take their own transactions. */
    TLogStoreWriter(std::shared_ptr<TQVSettingsBase> settings, const TQKSQLSettings &profile);
    /** Leaves the registry, commits what is queued and stops the thread. */
    ~TLogStoreWriter();
    TLogStoreWriter(const TLogStoreWriter &) = delete;
    TLogStoreWriter &operator=(const TLogStoreWriter &) = delete;

    bool IsRunning() const;

    /** Queues a store; false (nothing queued) once the writer has stopped.
     *  The job must stay valid until the future is ready. */
    bool Submit(const TJob *job, std::future<TQKSQLResult> *done);

    /** Queues a write the caller does not wait for; it runs in the next
     *  group, after everything queued before it. False (nothing queued) once
     *  the writer has stopped: the caller then writes it itself. */
    bool Post(TJob job, TDone done = TDone());

    /** Hands a write nobody waits for to the running writer of the
     *  profile's file (Post); when there is none, makes it at once on
     *  fallback in a transaction of its own. done (may be empty) receives
     *  the outcome, on the writer's thread or on the caller's. */
    static void PostOrWrite(const TQKSQLSettings &profile, TQVSDatabase &fallback,
                            const std::function<TQKSQLResult(TQVSDatabase &)> &write, const TDone &done);

    /** Stores waiting for the writer now. */
    int GetQueuedCount() const;
    /** Transactions committed (or tried) so far, and stores in them. */
    long long GetGroupCount() const;
    long long GetJobCount() const;

    /** Makes the writer the one stores on its file are handed to (one per
     *  process) for as long as its owner keeps it; null removes it. */
    static void Install(std::shared_ptr<TLogStoreWriter> writer);
    /** The installed, running writer of the profile's file; null when there
     *  is none, for another file or database kind, and on the writer's own
     *  thread. */
    static std::shared_ptr<TLogStoreWriter> For(const TQKSQLSettings &profile);

private:
    struct TPending
    {
        const TJob *job;                 // a waited-for store's job; null for a posted write
        std::promise<TQKSQLResult> done; // set for a waited-for store
        TJob posted;                     // a posted write's own job
        TDone postedDone;                // may be empty
    };

    void Loop(std::shared_ptr<TQVSettingsBase> settings);
    void RunGroup(TQVSDatabase &db, std::deque<TPending> &group);

    TQKSQLSettings m_profile;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<TPending> m_queue;
    bool m_running = false;
    bool m_stopping = false;
    long long m_groups = 0;
    long long m_jobs = 0;
    std::thread m_thread;
};

} // namespace Database
} // namespace Quorvel
