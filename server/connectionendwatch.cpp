#include "server/connectionendwatch.h"

#include <cerrno>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace Quorvel {
namespace Server {

namespace {

// The eventfd's key in the epoll set; every watch's token is above it.
constexpr quint64 kWakeKey = 0;

} // namespace

TConnectionEndWatch::TConnectionEndWatch()
{
    m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
    m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kWakeKey;
    if (m_epoll < 0 || m_wake < 0 || ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &event) != 0) {
        // Without descriptors nothing is watched: every Watch says so and
        // the sessions look for themselves.
        if (m_epoll >= 0)
            ::close(m_epoll);
        if (m_wake >= 0)
            ::close(m_wake);
        m_epoll = m_wake = -1;
        return;
    }
    m_thread = std::thread([this] { Run(); });
}

TConnectionEndWatch::~TConnectionEndWatch()
{
    if (m_thread.joinable()) {
        const quint64 one = 1;
        while (::write(m_wake, &one, sizeof one) < 0 && errno == EINTR) {
        }
        m_thread.join();
    }
    if (m_epoll >= 0)
        ::close(m_epoll);
    if (m_wake >= 0)
        ::close(m_wake);
}

quint64 TConnectionEndWatch::Watch(int fd, std::function<void()> ended)
{
    if (m_epoll < 0 || fd < 0)
        return 0;
    std::lock_guard<std::mutex> lock(m_mutex);
    const quint64 token = m_nextToken++;
    epoll_event event{};
    // Hang-ups and errors are always reported; one report is enough.
    event.events = EPOLLRDHUP | EPOLLONESHOT;
    event.data.u64 = token;
    if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event) != 0)
        return 0;
    m_watched.emplace(token, std::make_pair(fd, std::move(ended)));
    return token;
}

void TConnectionEndWatch::Forget(quint64 token)
{
    if (token == 0)
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_watched.find(token);
    if (it == m_watched.end())
        return; // reported already
    ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, it->second.first, nullptr);
    m_watched.erase(it);
}

size_t TConnectionEndWatch::WatchedCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_watched.size();
}

void TConnectionEndWatch::Run()
{
    epoll_event events[64];
    for (;;) {
        const int count = ::epoll_wait(m_epoll, events, 64, -1);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        for (int i = 0; i < count; ++i) {
            if (events[i].data.u64 == kWakeKey)
                return;
            // The call is made under the lock, so a Forget that returns
            // has either removed the watch first or waited for the call.
            std::lock_guard<std::mutex> lock(m_mutex);
            const auto it = m_watched.find(events[i].data.u64);
            if (it == m_watched.end())
                continue;
            ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, it->second.first, nullptr);
            const std::function<void()> ended = std::move(it->second.second);
            m_watched.erase(it);
            ended();
        }
    }
}

} // namespace Server
} // namespace Quorvel
