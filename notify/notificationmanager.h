// notificationmanager - the one queue and worker every notification goes through.
//
// The server makes exactly one manager at start-up (enabled exactly when
// e-mail is enabled in the settings) and holds it by shared pointer in the
// process-wide context; it has no QObject parent and no log function. Items
// are delivered in submission order by one worker thread that the manager
// owns, one at a time with a fixed pause after each, so at most one SMTP or
// HTTP exchange is open at any moment.
//
// Threads: every public operation may be called from any thread. The worker
// calls each item's Send and then its completion callback, and deletes the
// item after the callback has returned (the item's own thread may run no
// event loop). Refusals are answered on the submitting thread, and items
// still queued at destruction on the destroying thread. A completion
// callback must not call SendItem, and must return quickly: it holds up the
// queue.
#pragma once

#include <QObject>
#include <QString>
#include <QList>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>

#include "notify/notificationbase.h"

class QThread;

namespace Quorvel {
namespace Server {

class TNotificationManager : private QObject
{
    Q_OBJECT

public:
    using TDone = std::function<void(bool, QString)>;

    // Texts a submitter receives when its item is never sent.
    static const char *const kDisabledText; // "Notification Manager disabled."
    static const char *const kQuitText;     // "Notification Manager Quit"
    static const char *const kStoppedText;  // "Notification Manager stopped before sending"

    // Pause of the worker after each delivered item.
    static constexpr std::chrono::milliseconds kDefaultPause{100};

    /** Starts the worker. A disabled manager refuses every item. */
    explicit TNotificationManager(bool enabled, std::chrono::milliseconds pause = kDefaultPause);
    /** Disables the manager, answers every queued item with kQuitText (in
     *  queue order, without sending it), lets an item being sent finish with
     *  its own completion (after Abandon: aborts it) and returns once the
     *  worker has ended. */
    ~TNotificationManager() override;

    TNotificationManager(const TNotificationManager &) = delete;
    TNotificationManager &operator=(const TNotificationManager &) = delete;

    bool IsEnabled() const { return m_enabled.load(); }

    /** The server stops: nothing waits for a receiver from now on. Every
     *  item still queued and the one being sent are answered at once with
     *  kStoppedText (that send is aborted), and every later item is refused
     *  with it. Safe from any thread; a second call does nothing. */
    void Abandon();

    /** Takes ownership of item and queues it; a disabled manager answers
     *  done (when set) with false and kDisabledText and deletes the item at
     *  once. Never blocks beyond the queue lock. */
    void SendItemAsync(TNotificationBase *item, TDone done);

    /** The same for an e-mail (any notification class); the caller's
     *  pointer is left empty. */
    template <typename Item>
    void SendEmailAsync(std::unique_ptr<Item> email, TDone done)
    {
        static_assert(std::is_base_of<TNotificationBase, Item>::value, "not a notification");
        SendItemAsync(email.release(), std::move(done));
    }

    /** Queues the item and waits until it has been sent or refused; returns
     *  Send's result and leaves the completion text in error. While it waits
     *  the calling thread runs its own event loop (its sockets and timers go
     *  on working) and otherwise sleeps; without a QCoreApplication it just
     *  sleeps. Never call it from a completion callback or from Send. */
    bool SendItem(std::unique_ptr<TNotificationBase> item, QString &error);

private:
    struct TQueueItem
    {
        TNotificationBase *item = nullptr; // owned by the entry
        TDone done;
    };

    void AddToQueue(TQueueItem entry);
    bool TakeNextItem(TQueueItem &entry);
    bool ProcessNext(TQueueItem &entry);
    void RunWorker();
    void ClearQueue(const char *text);
    bool IsAbandoned();
    static void Refuse(TQueueItem &entry, const QString &text);

    std::mutex m_queueMutex;      // guards m_queue; m_wake waits on it
    std::condition_variable m_wake; // an item arrived, or quit was set
    QList<TQueueItem> m_queue;    // oldest first
    std::atomic<bool> m_enabled;  // set by the constructor, cleared by the destructor
    std::atomic<bool> m_quit{false};
    bool m_abandoned = false;                 // guarded by m_queueMutex
    TNotificationBase *m_sending = nullptr;   // the item Send runs on; guarded by m_queueMutex
    TDone m_sendingDone;                      // its completion, until answered; guarded by m_queueMutex
    const std::chrono::milliseconds m_pause;
    std::unique_ptr<QThread> m_worker;
    QString m_lastError;          // worker thread only
};

} // namespace Server
} // namespace Quorvel
