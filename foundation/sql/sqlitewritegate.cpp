#include "foundation/sql/sqlitewritegate.h"

#include <QFileInfo>
#include <QSqlDriver>
#include <QVariant>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <set>

namespace Quorvel {
namespace Database {

namespace {

// The end of all lock waits of the process, and what it wakes. Lock order:
// the mutex here before any gate's.
struct TLockWaitEnd
{
    std::mutex mutex;
    std::condition_variable woken; // pauses in SQLite's busy wait
    std::set<TSQLiteWriteGate *> gates;
    // Read under a gate's mutex, so kept apart from the mutex above.
    std::atomic<TSQLiteWriteGate::TClock::rep> at{TSQLiteWriteGate::TClock::time_point::max().time_since_epoch().count()};
};

TLockWaitEnd &LockWaitEnd()
{
    // Never destroyed: gates of the registry below end after it at exit.
    static TLockWaitEnd *const end = new TLockWaitEnd;
    return *end;
}

} // namespace

TSQLiteWriteGate::TSQLiteWriteGate()
{
    TLockWaitEnd &end = LockWaitEnd();
    std::lock_guard<std::mutex> lock(end.mutex);
    end.gates.insert(this);
}

TSQLiteWriteGate::~TSQLiteWriteGate()
{
    TLockWaitEnd &end = LockWaitEnd();
    std::lock_guard<std::mutex> lock(end.mutex);
    end.gates.erase(this);
}

void TSQLiteWriteGate::EndAllWaitsAt(TClock::time_point at)
{
    TLockWaitEnd &end = LockWaitEnd();
    std::lock_guard<std::mutex> lock(end.mutex);
    end.at = at.time_since_epoch().count();
    end.woken.notify_all();
    // Every waiter looks at the new end under its gate's mutex: one that
    // read the old end is already waiting and hears this.
    for (TSQLiteWriteGate *gate : end.gates) {
        std::lock_guard<std::mutex> gateLock(gate->m_mutex);
        for (TWaiter *waiter : gate->m_line)
            waiter->woken.notify_one();
    }
}

void TSQLiteWriteGate::WaitAsUsual()
{
    EndAllWaitsAt(TClock::time_point::max());
}

TSQLiteWriteGate::TClock::time_point TSQLiteWriteGate::AllWaitsEndAt()
{
    return TClock::time_point(TClock::duration(LockWaitEnd().at.load()));
}

bool TSQLiteWriteGate::PauseWhileLocked(TClock::time_point until)
{
    TLockWaitEnd &end = LockWaitEnd();
    std::unique_lock<std::mutex> lock(end.mutex);
    for (;;) {
        const TClock::time_point allEnd = AllWaitsEndAt();
        const TClock::time_point now = TClock::now();
        if (now >= allEnd)
            return false;
        if (now >= until)
            return true;
        end.woken.wait_until(lock, std::min(until, allEnd));
    }
}

TSQLiteWriteGate &TSQLiteWriteGate::ForFile(const QString &databaseName)
{
    static std::mutex registryMutex;
    static std::map<QString, std::unique_ptr<TSQLiteWriteGate>> registry;
    // In-memory databases and URIs are named as given; a file by its
    // absolute path, so that two spellings of one file share one gate.
    const bool isFile = !databaseName.isEmpty() && databaseName != QLatin1String(":memory:")
                        && !databaseName.startsWith(QLatin1String("file:"));
    const QString key = isFile ? QFileInfo(databaseName).absoluteFilePath() : databaseName;
    std::lock_guard<std::mutex> lock(registryMutex);
    std::unique_ptr<TSQLiteWriteGate> &gate = registry[key];
    if (!gate)
        gate = std::make_unique<TSQLiteWriteGate>();
    return *gate;
}

namespace {

const char kGateProperty[] = "quorvelWriteGate";

} // namespace

void TSQLiteWriteGate::AttachTo(QSqlDriver *driver)
{
    if (driver)
        driver->setProperty(kGateProperty, QVariant::fromValue(static_cast<void *>(this)));
}

TSQLiteWriteGate *TSQLiteWriteGate::OfDriver(const QSqlDriver *driver)
{
    if (!driver)
        return nullptr;
    const QVariant gate = driver->property(kGateProperty);
    return gate.isValid() ? static_cast<TSQLiteWriteGate *>(gate.value<void *>()) : nullptr;
}

bool TSQLiteWriteGate::Acquire(int timeoutMs)
{
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_depth > 0 && m_holder == self) {
        ++m_depth;
        return true;
    }
    if (m_depth == 0 && m_line.empty()) {
        m_holder = self;
        m_depth = 1;
        return true;
    }
    TWaiter waiter;
    waiter.thread = self;
    const auto place = m_line.insert(m_line.end(), &waiter);
    const TClock::time_point own =
        timeoutMs < 0 ? TClock::time_point::max() : TClock::now() + std::chrono::milliseconds(timeoutMs);
    while (!waiter.granted) {
        // The end of all waits may come (or be set) while this one waits.
        const TClock::time_point deadline = std::min(own, AllWaitsEndAt());
        if (TClock::now() >= deadline) {
            m_line.erase(place);
            return false;
        }
        if (deadline == TClock::time_point::max())
            waiter.woken.wait(lock);
        else
            waiter.woken.wait_until(lock, deadline);
    }
    return true; // Release made this thread the holder
}

void TSQLiteWriteGate::Release()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_depth == 0 || --m_depth > 0)
        return;
    if (m_line.empty()) {
        m_holder = std::thread::id();
        return;
    }
    // Handed over under the lock: the waiter cannot time out and leave
    // between being granted and being woken.
    TWaiter *next = m_line.front();
    m_line.pop_front();
    m_holder = next->thread;
    m_depth = 1;
    next->granted = true;
    next->woken.notify_one();
}

bool TSQLiteWriteGate::HeldByCurrentThread() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_depth > 0 && m_holder == std::this_thread::get_id();
}

int TSQLiteWriteGate::Waiting() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return int(m_line.size());
}

bool TSQLiteWriteGate::IsWriteStatement(const QString &statement)
{
    int start = 0;
    while (start < statement.size() && (statement.at(start).isSpace() || statement.at(start) == QLatin1Char('(')))
        ++start;
    int end = start;
    while (end < statement.size() && statement.at(end).isLetter())
        ++end;
    const QStringRef word = statement.midRef(start, end - start);
    static const char *const kWriting[] = {"INSERT", "UPDATE", "DELETE", "REPLACE", "CREATE",
                                           "DROP",   "ALTER",  "VACUUM", "REINDEX"};
    for (const char *keyword : kWriting) {
        if (word.compare(QLatin1String(keyword), Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

} // namespace Database
} // namespace Quorvel
