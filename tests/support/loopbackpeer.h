// A peer of the tests' own on plain sockets, for what a real server will not
// do on request: it listens on 127.0.0.1 at a port the kernel chooses,
// accepts one connection on a thread of its own, runs the test's script on
// the connection's descriptor and then closes it. The Qt socket back-end's
// tests (tests/foundation/test_qtnetops.cpp) and the scripted SMTP server
// (tests/notify/scriptedsmtppeer.h) build on it.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace QvTest {

class TLoopbackPeer
{
public:
    /** Runs on the peer's thread with the accepted connection, which the
     *  peer closes once the script returns (the script never closes it). */
    using Script = std::function<void(int fd)>;

    explicit TLoopbackPeer(Script script)
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr *>(&address), length) != 0 ||
            ::listen(m_listener, 1) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return;
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this, script] {
            const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            {
                std::lock_guard<std::mutex> hold(m_lock);
                m_connection = fd;
            }
            script(fd);
            std::lock_guard<std::mutex> hold(m_lock);
            m_connection = -1;
            ::close(fd);
        });
    }
    /** Ends the connection first, so a script still waiting on a client
     *  that never closes (a test that failed early) ends too. */
    ~TLoopbackPeer() { Join(true); }
    TLoopbackPeer(const TLoopbackPeer &) = delete;
    TLoopbackPeer &operator=(const TLoopbackPeer &) = delete;

    /** 0 when the peer could not listen. */
    uint16_t Port() const { return m_port; }

    /** Waits for the script to end; a peer that no client reached stops at
     *  once. With cut, the connection is shut down first. */
    void Join(bool cut = false)
    {
        if (m_listener >= 0)
            ::shutdown(m_listener, SHUT_RDWR);
        if (cut) {
            std::lock_guard<std::mutex> hold(m_lock);
            if (m_connection >= 0)
                ::shutdown(m_connection, SHUT_RDWR);
        }
        if (m_thread.joinable())
            m_thread.join();
        if (m_listener >= 0)
            ::close(m_listener);
        m_listener = -1;
    }

private:
    int m_listener = -1;
    uint16_t m_port = 0;
    std::mutex m_lock; // guards m_connection against its close
    int m_connection = -1;
    std::thread m_thread;
};

} // namespace QvTest
