// TReadConnectionPool: a few database connections shared by every device
// session of a server run (the server object makes it and hands it in).
//
// A session reads its device's rows now and then (at identification, on a
// zone watch, before storing a log batch) and writes little; a connection
// of its own would cost it descriptors and most of its memory for a
// connection that is idle nearly all the time. The pool opens connections
// on demand up to its capacity (one that could not be opened, at the
// process's open-file limit say, is opened again when next lent) and lends
// each to one thread at a time; a thread that already holds one gets the
// same connection again, so a database call made inside another never
// waits for a second connection.
// A lease is held for one database call or a short run of them, never
// while a device is being asked something. Statements prepared through
// TQKSQLBase::CachedQuery stay prepared on a pooled connection for its
// whole life.
//
// The connections are ordinary database objects for the profile (SQLite
// or SQL Server through ODBC alike): writes on them pass the file's write
// gate as any other connection's do.
//
// Threads: Borrow and the counters are safe from any thread; a lent
// connection is used only by the thread that borrowed it until the lease
// ends.
#pragma once

#include "foundation/sql/sqlsettings.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace Quorvel {

class TQVSettingsBase;

namespace Database {

class TQVSDatabase;

class TReadConnectionPool
{
public:
    /** Connections a pool opens at most unless told otherwise: two for each
     *  processor, from 4 to 16. Every read of every session waits for one,
     *  and a read after a commit of the log writer finds its connection's
     *  pages stale and reads them again from the file: with too few
     *  connections a syncing fleet waits in line while processors idle. */
    static int DefaultCapacity();

    class TLease
    {
    public:
        TLease(TLease &&other) noexcept;
        TLease(const TLease &) = delete;
        TLease &operator=(const TLease &) = delete;
        TLease &operator=(TLease &&) = delete;
        ~TLease();

        TQVSDatabase *operator->() const { return m_database; }
        TQVSDatabase &operator*() const { return *m_database; }

    private:
        friend class TReadConnectionPool;
        TLease(TReadConnectionPool *pool, int slot, TQVSDatabase *database)
            : m_pool(pool), m_slot(slot), m_database(database)
        {
        }
        TReadConnectionPool *m_pool;
        int m_slot;
        TQVSDatabase *m_database;
    };

    TReadConnectionPool(std::shared_ptr<TQVSettingsBase> settings, const TQKSQLSettings &profile,
                        int capacity = DefaultCapacity());
    /** Closes the connections; no lease may be outstanding. */
    ~TReadConnectionPool();
    TReadConnectionPool(const TReadConnectionPool &) = delete;
    TReadConnectionPool &operator=(const TReadConnectionPool &) = delete;

    /** A connection for the calling thread: the one it holds already, a
     *  free one, a new one while fewer than the capacity are open and no
     *  other is being opened, or else the first one given back or opened. */
    TLease Borrow();

    int GetCapacity() const { return m_capacity; }
    /** Connections opened so far (at most the capacity). */
    int GetOpenCount() const;
    /** Leases given out so far, nested ones included: every database call a
     *  session makes through the pool takes one. */
    long long GetLeaseCount() const;
    /** Descriptors the connections not open yet will take once opened (a
     *  database file and its journal each): what a caller that counts the
     *  process's free descriptors must leave for the pool. */
    int DescriptorsToCome() const;

private:
    struct TSlot
    {
        std::unique_ptr<TQVSDatabase> database; // null while it is being opened
        std::thread::id holder;
        int depth = 0;
    };
    static bool IsOpen(const TSlot &slot);

    void GiveBack(int slot);

    std::shared_ptr<TQVSettingsBase> m_settings;
    TQKSQLSettings m_profile;
    const int m_capacity;
    mutable std::mutex m_mutex;
    std::condition_variable m_returned;
    std::vector<TSlot> m_slots;
    bool m_opening = false; // a slot's connection is being opened
    long long m_leases = 0;
};

/** A database reached through a pool: `database->Call(...)` borrows a
 *  connection for that one expression. */
class TPooledDatabase
{
public:
    explicit TPooledDatabase(std::shared_ptr<TReadConnectionPool> pool) : m_pool(std::move(pool)) {}

    TReadConnectionPool::TLease operator->() const { return m_pool->Borrow(); }
    /** A lease for a run of calls that belong together. */
    TReadConnectionPool::TLease Borrow() const { return m_pool->Borrow(); }
    TReadConnectionPool &Pool() const { return *m_pool; }

private:
    std::shared_ptr<TReadConnectionPool> m_pool;
};

} // namespace Database
} // namespace Quorvel
