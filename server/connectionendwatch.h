// TConnectionEndWatch: the watch over the connections of device sessions
// that wait for their commit. One thread with an epoll set of their
// descriptors tells a session the moment its peer has closed or reset the
// connection, so the device shows Offline at once. The device manager owns
// it; the sessions add and forget their descriptors.
#pragma once

#include <QtGlobal>

#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace Quorvel {
namespace Server {

/** Notices, on a thread of its own, that the peer of a watched connection
 *  has closed or reset it. A session that waits for something else (its
 *  commit) serves none of its socket's events meanwhile; this tells it at
 *  once, without the waiting thread waking now and then to look. */
class TConnectionEndWatch
{
public:
    TConnectionEndWatch();
    /** Ends the thread; nothing is called afterwards. */
    ~TConnectionEndWatch();
    TConnectionEndWatch(const TConnectionEndWatch &) = delete;
    TConnectionEndWatch &operator=(const TConnectionEndWatch &) = delete;

    /** Calls ended once, on the watch's thread, when the connection on
     *  descriptor fd has ended (closed, half-closed or reset by its peer),
     *  unless Forget comes first. Returns the watch's token, or 0 when the
     *  descriptor cannot be watched (the caller then looks for itself). */
    quint64 Watch(int fd, std::function<void()> ended);
    /** Forgets a watch. Once it returns, its ended is not running and is
     *  never called; the descriptor may then be closed. */
    void Forget(quint64 token);

    /** Watches held now; for tests. */
    size_t WatchedCount() const;

private:
    void Run();

    int m_epoll = -1;
    int m_wake = -1; // an eventfd: the destructor's word to stop
    mutable std::mutex m_mutex;
    std::unordered_map<quint64, std::pair<int, std::function<void()>>> m_watched;
    quint64 m_nextToken = 1;
    std::thread m_thread;
};

} // namespace Server
} // namespace Quorvel
