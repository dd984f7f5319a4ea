#include "data/logstorewriter.h"

#include "data/svsdatabase.h"
#include "foundation/sql/sqlite.h"

#include <vector>

namespace Quorvel {
namespace Database {

namespace {

std::mutex g_installedMutex;
std::weak_ptr<TLogStoreWriter> g_installed; // the owner decides when it stops
thread_local const TLogStoreWriter *t_writerOfThread = nullptr;

} // namespace

TLogStoreWriter::TLogStoreWriter(std::shared_ptr<TQVSettingsBase> settings, const TQKSQLSettings &profile)
    : m_profile(profile)
{
    m_thread = std::thread(&TLogStoreWriter::Loop, this, std::move(settings));
}

TLogStoreWriter::~TLogStoreWriter()
{
    {
        std::lock_guard<std::mutex> lock(g_installedMutex);
        if (g_installed.expired()) // this one: new stores take their own transactions
            g_installed.reset();
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

bool TLogStoreWriter::IsRunning() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_running && !m_stopping;
}

bool TLogStoreWriter::Submit(const TJob *job, std::future<TQKSQLResult> *done)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_running || m_stopping)
            return false;
        m_queue.push_back(TPending{job, std::promise<TQKSQLResult>(), TJob(), TDone()});
        *done = m_queue.back().done.get_future();
    }
    m_wake.notify_one();
    return true;
}

bool TLogStoreWriter::Post(TJob job, TDone done)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_running || m_stopping)
            return false;
        m_queue.push_back(TPending{nullptr, std::promise<TQKSQLResult>(), std::move(job), std::move(done)});
    }
    m_wake.notify_one();
    return true;
}

void TLogStoreWriter::PostOrWrite(const TQKSQLSettings &profile, TQVSDatabase &fallback,
                                  const std::function<TQKSQLResult(TQVSDatabase &)> &write, const TDone &done)
{
    if (const std::shared_ptr<TLogStoreWriter> writer = For(profile)) {
        if (writer->Post([write](TQVSDatabase &db, bool *) { return write(db); }, done))
            return;
    }
    TQKSQLBase &backend = *fallback.GetBackend();
    TQKSQLResult result = backend.BeginTransaction();
    if (result.IsOk())
        result = backend.EndTransaction(write(fallback));
    if (done)
        done(result);
}

int TLogStoreWriter::GetQueuedCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<int>(m_queue.size());
}

long long TLogStoreWriter::GetGroupCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_groups;
}

long long TLogStoreWriter::GetJobCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_jobs;
}

void TLogStoreWriter::Install(std::shared_ptr<TLogStoreWriter> writer)
{
    std::lock_guard<std::mutex> lock(g_installedMutex);
    g_installed = std::move(writer);
}

std::shared_ptr<TLogStoreWriter> TLogStoreWriter::For(const TQKSQLSettings &profile)
{
    std::shared_ptr<TLogStoreWriter> writer;
    {
        std::lock_guard<std::mutex> lock(g_installedMutex);
        writer = g_installed.lock();
    }
    if (!writer || t_writerOfThread == writer.get() || profile.GetType() != TQKSQLSettings::SQLite
        || writer->m_profile.GetType() != TQKSQLSettings::SQLite
        || writer->m_profile.GetDatabaseName() != profile.GetDatabaseName() || !writer->IsRunning())
        return nullptr;
    return writer;
}

void TLogStoreWriter::Loop(std::shared_ptr<TQVSettingsBase> settings)
{
    t_writerOfThread = this;
    {
        TQVSDatabase db(std::move(settings), m_profile);
        const bool usable = db.IsOpen() && m_profile.GetType() == TQKSQLSettings::SQLite;
        if (usable) {
            // The writer makes nearly every write of the file: a page cache
            // that keeps the pages of the log's indexes between groups;
            // statement journals in memory (a batch insert journals each
            // page it first changes, in a file one more write of the page);
            // and a log copied into the file every 8,192 pages rather than
            // 1,000, so a page changed by several groups is copied once.
            TQKSQLBase &backend = *db.GetBackend();
            backend.SetLastingCache(kSQLiteLogWriterCacheKiB);
            backend.Exec(QStringLiteral("PRAGMA temp_store = MEMORY;"));
            backend.Exec(QStringLiteral("PRAGMA wal_autocheckpoint = 8192;"));
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_running = usable;
        }
        while (usable) {
            std::deque<TPending> group;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
                if (m_queue.empty())
                    break; // stopping, and everything queued is stored
                while (!m_queue.empty() && static_cast<int>(group.size()) < kMaximumGroupJobs) {
                    group.push_back(std::move(m_queue.front()));
                    m_queue.pop_front();
                }
            }
            RunGroup(db, group);
        }
    }
    t_writerOfThread = nullptr;
}

void TLogStoreWriter::RunGroup(TQVSDatabase &db, std::deque<TPending> &group)
{
    TQKSQLBase &backend = *db.GetBackend();
    // The stores run one after another in one transaction with nothing
    // between them: a savepoint per store would cost statements and make
    // the log's search index write out its pending entries at each one. A
    // store that fails with work that must not stay is set aside with its
    // error, the transaction rolled back and the group run again without
    // it; stores hardly ever fail, so a group nearly always runs once.
    std::vector<TQKSQLResult> results(group.size(), TQKSQLResult::Success());
    std::vector<bool> setAside(group.size(), false);
    TQKSQLResult committed;
    for (;;) {
        committed = backend.BeginTransaction();
        if (!committed.IsOk())
            break;
        bool runAgain = false;
        for (size_t i = 0; i < group.size() && !runAgain; ++i) {
            if (setAside[i])
                continue;
            bool keepWork = false;
            const TJob &job = group[i].job ? *group[i].job : group[i].posted;
            results[i] = job(db, &keepWork);
            runAgain = setAside[i] = !results[i].IsOk() && !keepWork;
        }
        if (!runAgain) {
            committed = backend.EndTransaction(TQKSQLResult::Success());
            break;
        }
        backend.RollbackTransaction();
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_groups;
        m_jobs += static_cast<long long>(group.size());
    }
    for (size_t i = 0; i < group.size(); ++i) {
        const TQKSQLResult &outcome = committed.IsOk() || setAside[i] ? results[i] : committed;
        if (group[i].job)
            group[i].done.set_value(outcome);
        else if (group[i].postedDone)
            group[i].postedDone(outcome);
    }
}

} // namespace Database
} // namespace Quorvel
