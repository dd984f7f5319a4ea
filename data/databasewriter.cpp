#include "data/databasewriter.h"

#include "data/svsdatabase.h"
#include "foundation/sql/sqlite.h"
#include "foundation/sql/sqlitewritegate.h"

#include <algorithm>
#include <vector>

namespace Quorvel {
namespace Database {

namespace {

// A group whose file could not be had is tried again after this pause at
// the least (the failed wait for the file has usually taken far longer):
// a file that fails at once (a full disk) is not hammered.
constexpr std::chrono::milliseconds kRetryPause(1000);
// The writer's wait for the file is made of waits this long at most.
constexpr std::chrono::milliseconds kWaitSliceMs(250);
constexpr std::chrono::milliseconds kQuickFailurePause(50);

} // namespace

TDatabaseWriter::TDatabaseWriter(std::shared_ptr<TQVSettingsBase> settings, const TQKSQLSettings &profile)
    : m_profile(profile), m_waitForFileMs(kSQLiteBusyTimeoutMs)
{
    m_thread = std::thread(&TDatabaseWriter::Loop, this, std::move(settings));
}

TDatabaseWriter::~TDatabaseWriter()
{
    Stop();
}

QString TDatabaseWriter::NotWrittenText()
{
    return QStringLiteral("not written: the server stopped first");
}

bool TDatabaseWriter::IsRunning() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_running;
}

bool TDatabaseWriter::Submit(const TJob *job, std::future<TQKSQLResult> *done, const QString &what)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_running)
            return false;
        TPending pending;
        pending.job = job;
        pending.done = std::make_shared<std::promise<TQKSQLResult>>();
        pending.options.what = what;
        *done = pending.done->get_future();
        m_queue.push_back(std::move(pending));
    }
    m_wake.notify_one();
    return true;
}

bool TDatabaseWriter::Post(TJob job, TDone done, TPostOptions options)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_running)
            return false;
        TPending pending;
        pending.posted = std::move(job);
        pending.postedDone = std::move(done);
        pending.options = std::move(options);
        m_queue.push_back(std::move(pending));
    }
    m_wake.notify_one();
    return true;
}

void TDatabaseWriter::PostOrWrite(TDatabaseWriter *writer, TQVSDatabase &fallback,
                                  const std::function<TQKSQLResult(TQVSDatabase &)> &write, const TDone &done,
                                  TPostOptions options)
{
    if (writer) {
        const QString what = options.what;
        if (writer->Post([write](TQVSDatabase &db, bool *) { return write(db); }, done, std::move(options)))
            return;
        bool stopped = false;
        {
            std::lock_guard<std::mutex> lock(writer->m_mutex);
            stopped = writer->m_opened;
            if (stopped && !what.isEmpty())
                writer->m_unwritten << what;
        }
        if (stopped) {
            // Written now, on the caller's connection, it would wait out
            // whatever holds the file while the server is stopping.
            if (done)
                done(TQKSQLResult::Failure(NotWrittenText()));
            return;
        }
    }
    TQKSQLBase &backend = *fallback.GetBackend();
    TQKSQLResult result = backend.BeginTransaction();
    if (result.IsOk())
        result = backend.EndTransaction(write(fallback));
    if (done)
        done(result);
}

void TDatabaseWriter::SetWaitForFileMs(int ms)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_waitForFileMs = std::clamp(ms, 0, kSQLiteBusyTimeoutMs);
}

void TDatabaseWriter::SetDeadline(TClock::time_point deadline)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_deadline = std::min(m_deadline, deadline);
    }
    m_wake.notify_all();
}

QStringList TDatabaseWriter::Stop(TClock::time_point deadline)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        m_deadline = std::min(m_deadline, deadline);
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
    return TakeUnwritten();
}

QStringList TDatabaseWriter::TakeUnwritten()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    QStringList unwritten;
    unwritten.swap(m_unwritten);
    return unwritten;
}

int TDatabaseWriter::GetQueuedCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<int>(m_queue.size());
}

long long TDatabaseWriter::GetGroupCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_groups;
}

long long TDatabaseWriter::GetJobCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_jobs;
}

bool TDatabaseWriter::PastDeadline() const
{
    return m_deadline != TClock::time_point::max() && TClock::now() >= m_deadline;
}

void TDatabaseWriter::Loop(std::shared_ptr<TQVSettingsBase> settings)
{
    TQVSDatabase db(std::move(settings), m_profile);
    const bool usable = db.IsOpen() && m_profile.GetType() == TQKSQLSettings::SQLite;
    if (usable) {
        // The writer makes nearly every write of the file: a page cache
        // that keeps the pages of the log's indexes between groups;
        // statement journals in memory (a batch insert journals each page
        // it first changes, in a file one more write of the page); and a
        // log copied into the file every 8,192 pages rather than 1,000, so
        // a page changed by several groups is copied once.
        TQKSQLBase &backend = *db.GetBackend();
        backend.SetLastingCache(kSQLiteLogWriterCacheKiB);
        backend.Exec(QStringLiteral("PRAGMA temp_store = MEMORY;"));
        backend.Exec(QStringLiteral("PRAGMA wal_autocheckpoint = 8192;"));
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_running = usable;
        m_opened = usable;
    }
    bool retryPause = false;
    while (usable) {
        std::deque<TPending> group;
        std::deque<TPending> givenUp;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (retryPause)
                m_wake.wait_for(lock, kRetryPause, [this] { return m_stopping; });
            m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
            if (m_queue.empty())
                break; // stopping, and everything queued is written
            if (m_stopping && PastDeadline() && retryPause) {
                // The deadline has passed and the last try found the file
                // held: what is left is not written.
                m_running = false;
                givenUp.swap(m_queue);
            }
            while (!m_queue.empty() && static_cast<int>(group.size()) < kMaximumGroupJobs) {
                group.push_back(std::move(m_queue.front()));
                m_queue.pop_front();
            }
        }
        if (!givenUp.empty()) {
            GiveUp(givenUp);
            break;
        }
        std::deque<TPending> again = RunGroup(db, group);
        retryPause = !again.empty();
        if (retryPause) {
            std::lock_guard<std::mutex> lock(m_mutex);
            while (!again.empty()) {
                m_queue.push_front(std::move(again.back()));
                again.pop_back();
            }
        }
    }
    std::deque<TPending> left;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_running = false;
        left.swap(m_queue);
    }
    GiveUp(left); // nothing when the connection never opened: nothing was taken
}

TQKSQLResult TDatabaseWriter::BeginGroup(TQVSDatabase &db)
{
    // SQLite's wait for another program's lock cannot be cut short, so the
    // writer waits in slices and looks at the deadline between them.
    TQKSQLBase &backend = *db.GetBackend();
    const TClock::time_point start = TClock::now();
    for (;;) {
        TClock::time_point end;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            end = std::min(start + std::chrono::milliseconds(m_waitForFileMs), m_deadline);
        }
        const TClock::time_point tried = TClock::now();
        const long long leftMs =
            std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(end - tried).count());
        const int sliceMs = static_cast<int>(std::min<long long>(leftMs, kWaitSliceMs.count()));
        if (sliceMs != m_busyTimeoutMs) {
            backend.Exec(QStringLiteral("PRAGMA busy_timeout = %1;").arg(sliceMs));
            m_busyTimeoutMs = sliceMs;
        }
        const TQKSQLResult begun = backend.BeginTransaction();
        if (begun.IsOk() || TClock::now() >= end)
            return begun;
        // A failure that came at once (not a wait) is tried again a little
        // later.
        if (TClock::now() - tried < kQuickFailurePause)
            std::this_thread::sleep_for(kQuickFailurePause);
    }
}

void TDatabaseWriter::GiveUp(std::deque<TPending> &pending)
{
    const TQKSQLResult notWritten = TQKSQLResult::Failure(NotWrittenText());
    QStringList names;
    for (TPending &p : pending) {
        if (!p.options.what.isEmpty())
            names << p.options.what;
        if (p.done)
            p.done->set_value(notWritten);
        else if (p.postedDone)
            p.postedDone(notWritten);
    }
    pending.clear();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_unwritten << names;
}

std::deque<TDatabaseWriter::TPending> TDatabaseWriter::RunGroup(TQVSDatabase &db, std::deque<TPending> &group)
{
    TQKSQLBase &backend = *db.GetBackend();
    // The writes run one after another in one transaction with nothing
    // between them: a savepoint per write would cost statements and make
    // the log's search index write out its pending entries at each one. A
    // write that fails with work that must not stay is set aside with its
    // error, the transaction rolled back and the group run again without
    // it; writes hardly ever fail, so a group nearly always runs once.
    std::vector<TQKSQLResult> results(group.size(), TQKSQLResult::Success());
    std::vector<bool> setAside(group.size(), false);
    TQKSQLResult committed;
    for (;;) {
        committed = BeginGroup(db);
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
    // A write of its own that failed is that write's outcome; a transaction
    // that did not begin or commit is every other write's, and the posted
    // ones that are to be kept go with the next group.
    std::deque<TPending> again;
    for (size_t i = 0; i < group.size(); ++i) {
        TPending &p = group[i];
        const bool own = committed.IsOk() || setAside[i];
        const TQKSQLResult &outcome = own ? results[i] : committed;
        if (p.done) {
            p.done->set_value(outcome);
            continue;
        }
        if (p.postedDone)
            p.postedDone(outcome);
        if (!own && p.options.keepUntilWritten)
            again.push_back(std::move(p));
    }
    return again;
}

} // namespace Database
} // namespace Quorvel
