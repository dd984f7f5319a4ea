#include "foundation/sql/sqlitewritegate.h"

#include <QFileInfo>
#include <QSqlDriver>
#include <QVariant>

#include <chrono>
#include <map>
#include <memory>

namespace Quorvel {
namespace Database {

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
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!waiter.granted) {
        if (timeoutMs < 0) {
            waiter.woken.wait(lock);
        } else if (waiter.woken.wait_until(lock, deadline) == std::cv_status::timeout && !waiter.granted) {
            m_line.erase(place);
            return false;
        }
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
