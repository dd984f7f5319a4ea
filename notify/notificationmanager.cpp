// notificationmanager - the notification queue and its worker thread.
#include "notify/notificationmanager.h"

#include <QCoreApplication>
#include <QDebug>
#include <QEventLoop>
#include <QThread>

#include <condition_variable>
#include <mutex>

namespace Quorvel {
namespace Server {

const char *const TNotificationManager::kDisabledText = "Notification Manager disabled.";
const char *const TNotificationManager::kQuitText = "Notification Manager Quit";
const char *const TNotificationManager::kStoppedText = "Notification Manager stopped before sending";

TNotificationManager::TNotificationManager(bool enabled, std::chrono::milliseconds pause)
    : QObject(nullptr), m_enabled(enabled), m_pause(pause)
{
    // A thread of its own rather than one of the global pool: the worker
    // lives as long as the manager, and a busy pool must never keep it from
    // starting.
    m_worker.reset(QThread::create([this] { RunWorker(); }));
    m_worker->setObjectName(QStringLiteral("NotificationWorker"));
    m_worker->start();
}

TNotificationManager::~TNotificationManager()
{
    m_enabled = false;
    ClearQueue(kQuitText);
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        m_quit = true;
        if (m_abandoned && m_sending)
            m_sending->Abort();
    }
    m_wake.notify_all();
    m_worker->wait();
}

void TNotificationManager::Refuse(TQueueItem &entry, const QString &text)
{
    if (entry.done)
        entry.done(false, text);
    delete entry.item;
    entry.item = nullptr;
}

void TNotificationManager::SendItemAsync(TNotificationBase *item, TDone done)
{
    TQueueItem entry{item, std::move(done)};
    if (!item) {
        Refuse(entry, QStringLiteral("No notification to send."));
        return;
    }
    if (!m_enabled) {
        Refuse(entry, QString::fromLatin1(IsAbandoned() ? kStoppedText : kDisabledText));
        return;
    }
    AddToQueue(std::move(entry));
}

bool TNotificationManager::IsAbandoned()
{
    std::lock_guard<std::mutex> lock(m_queueMutex);
    return m_abandoned;
}

void TNotificationManager::Abandon()
{
    TDone sendingDone;
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        if (m_abandoned)
            return;
        m_abandoned = true;
        m_enabled = false;
        // The worker deletes the item only after it took it off m_sending
        // under this lock, so it is alive here.
        if (m_sending)
            m_sending->Abort();
        sendingDone = std::move(m_sendingDone);
        m_sendingDone = nullptr;
    }
    if (sendingDone)
        sendingDone(false, QString::fromLatin1(kStoppedText));
    ClearQueue(kStoppedText);
}

void TNotificationManager::AddToQueue(TQueueItem entry)
{
    bool abandoned = false;
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        // Tested again under the lock: the destructor clears the flag before
        // it empties the queue, so nothing slips in behind the clearing.
        if (m_enabled) {
            entry.item->setParent(nullptr);
            m_queue.append(std::move(entry));
            m_wake.notify_all();
            return;
        }
        abandoned = m_abandoned;
    }
    Refuse(entry, QString::fromLatin1(abandoned ? kStoppedText : kDisabledText));
}

bool TNotificationManager::TakeNextItem(TQueueItem &entry)
{
    std::lock_guard<std::mutex> lock(m_queueMutex);
    if (m_queue.isEmpty())
        return false;
    entry = m_queue.takeFirst();
    return true;
}

bool TNotificationManager::ProcessNext(TQueueItem &entry)
{
    {
        // Abandon answers the item's completion itself while it is sent;
        // an item taken just before Abandon is not sent at all.
        std::unique_lock<std::mutex> lock(m_queueMutex);
        if (m_abandoned) {
            lock.unlock();
            m_lastError = QString::fromLatin1(kStoppedText);
            Refuse(entry, m_lastError);
            return false;
        }
        m_sending = entry.item;
        m_sendingDone = std::move(entry.done);
        entry.done = nullptr;
    }
    // Each item starts from an empty text, so a failure never reports the
    // text of the item before it.
    m_lastError.clear();
    const bool ok = entry.item->Send(m_lastError);
    TDone done;
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        m_sending = nullptr;
        done = std::move(m_sendingDone);
        m_sendingDone = nullptr;
    }
    if (done)
        done(ok, QString(m_lastError));
    // Deleted here rather than by a deferred delete: the thread that made
    // the item may run no event loop and would never free it.
    delete entry.item;
    entry.item = nullptr;
    return ok;
}

void TNotificationManager::RunWorker()
{
    for (;;) {
        TQueueItem entry;
        {
            std::unique_lock<std::mutex> lock(m_queueMutex);
            m_wake.wait(lock, [this] { return m_quit || (m_enabled && !m_queue.isEmpty()); });
            if (m_quit)
                return;
        }
        if (!TakeNextItem(entry))
            continue;
        if (!ProcessNext(entry))
            qWarning().noquote() << QStringLiteral("Notification Error: ") + m_lastError;
        // The fixed pause after each item; only the destructor cuts it short.
        std::unique_lock<std::mutex> lock(m_queueMutex);
        m_wake.wait_for(lock, m_pause, [this] { return m_quit.load(); });
        if (m_quit)
            return;
    }
}

void TNotificationManager::ClearQueue(const char *text)
{
    for (;;) {
        TQueueItem entry;
        if (!TakeNextItem(entry))
            return;
        Refuse(entry, QString::fromLatin1(text));
    }
}

namespace {

// Where a waiting SendItem learns its outcome. The completion posts the
// loop's quit while holding the lock, and the waiter unhooks its loop under
// the same lock before the loop goes away, so the post never reaches a
// destroyed loop.
struct TWaiter
{
    std::mutex lock;
    std::condition_variable finished;
    bool done = false;
    bool result = false;
    QString text;
    QEventLoop *loop = nullptr;
};

} // namespace

bool TNotificationManager::SendItem(std::unique_ptr<TNotificationBase> item, QString &error)
{
    auto waiter = std::make_shared<TWaiter>();
    SendItemAsync(item.release(), [waiter](bool ok, QString text) {
        std::lock_guard<std::mutex> lock(waiter->lock);
        waiter->result = ok;
        waiter->text = std::move(text);
        waiter->done = true;
        if (waiter->loop)
            QMetaObject::invokeMethod(waiter->loop, "quit", Qt::QueuedConnection);
        waiter->finished.notify_all();
    });

    if (QCoreApplication::instance()) {
        QEventLoop loop;
        bool wait = false;
        {
            std::lock_guard<std::mutex> lock(waiter->lock);
            if (!waiter->done) {
                waiter->loop = &loop;
                wait = true;
            }
        }
        if (wait)
            loop.exec();
        std::lock_guard<std::mutex> lock(waiter->lock);
        waiter->loop = nullptr;
    }
    std::unique_lock<std::mutex> lock(waiter->lock);
    waiter->finished.wait(lock, [&] { return waiter->done; });
    error = waiter->text;
    return waiter->result;
}

} // namespace Server
} // namespace Quorvel
