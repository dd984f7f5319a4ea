// A loopback server around the HTTP engine for its tests: a listening
// socket on 127.0.0.1, one thread per accepted connection running HTTPd_Run
// over a Qt socket through the program's own socket operations, a built-in
// file table mounted at "/" and a cgi table of the test's own. Each
// connection's session settings come from the fixture (keep-alive, the
// authentication callback).
#pragma once

#include <QTcpSocket>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/qtnetops.h"
#include "web/httpd/cgi.h"
#include "web/httpd/httpd.h"

namespace QvTest {

class TEngineServer
{
public:
    TQK_HTTPAuthFn authCallback = nullptr;
    void *authContext = nullptr;
    bool keepAlivePermitted = true;
    uint32_t bufferSize = 2048;
    // Each request in a run of its own on a fresh session, the bytes read
    // ahead carried over, as the web server does when a kept-alive
    // connection goes back to waiting between requests.
    bool oneRequestPerRun = false;

    TEngineServer()
    {
        Quorvel::InstallQtNetOps();
        static const TQK_HTTPServerConfig config = {"/index.html", "/", "Quorvel Server"};
        HTTPd_SetServerConfig(&config);
    }
    ~TEngineServer() { Stop(); }

    bool Start()
    {
        m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(m_listen, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(m_listen, 64) != 0)
            return false;
        socklen_t len = sizeof a;
        ::getsockname(m_listen, reinterpret_cast<sockaddr *>(&a), &len);
        m_port = ntohs(a.sin_port);
        m_acceptor = std::thread([this] { AcceptLoop(); });
        return true;
    }

    void Stop()
    {
        if (m_listen < 0)
            return;
        m_stop = true;
        m_acceptor.join();
        ::close(m_listen);
        m_listen = -1;
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto &t : m_threads)
            t.join();
        m_threads.clear();
    }

    quint16 Port() const { return m_port; }
    int ConnectionsServed() const { return m_served; }
    int RunsEnded() const { return m_ended; }

private:
    static bool StopAfterRequest(void *kept)
    {
        *static_cast<bool *>(kept) = true;
        return false;
    }

    void AcceptLoop()
    {
        while (!m_stop) {
            pollfd p{m_listen, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            const int fd = ::accept(m_listen, nullptr, nullptr);
            if (fd < 0)
                continue;
            ++m_served;
            std::lock_guard<std::mutex> lock(m_mutex);
            m_threads.emplace_back([this, fd] { Serve(fd); });
        }
    }

    void Serve(int fd)
    {
        QTcpSocket socket;
        socket.setSocketDescriptor(fd);
        TQK_NetHandle handle{&socket, 0, 0, 0, nullptr};
        std::vector<char> carried;
        for (bool kept = true; kept;) {
            std::vector<char> rx(bufferSize), tx(bufferSize);
            TQK_HTTPSession session;
            HTTPd_InitSession(&session, nullptr, &handle, rx.data(), bufferSize, tx.data(), bufferSize);
            session.options = keepAlivePermitted ? HTTPD_OPT_KEEPALIVE : 0;
            session.authCallback = authCallback;
            session.authContext = authContext;
            kept = false;
            if (!HTTPd_PutInput(&session, carried.data(), uint32_t(carried.size())))
                break;
            HTTPd_Run(&session, oneRequestPerRun ? StopAfterRequest : nullptr, &kept);
            const char *held = nullptr;
            const uint32_t count = HTTPd_HeldInput(&session, &held);
            carried.assign(held, held + count);
        }
        ++m_ended;
        if (socket.state() == QAbstractSocket::ConnectedState)
            socket.waitForBytesWritten(2000);
        socket.close();
    }

    int m_listen = -1;
    quint16 m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_served{0};
    std::atomic<int> m_ended{0};
    std::thread m_acceptor;
    std::mutex m_mutex;
    std::list<std::thread> m_threads;
};

} // namespace QvTest
