// Device listener: the device port and one thread per device connection.
//
// TDeviceServer owns the listening socket (TEthernetServer) of the device
// port and a registry of connection threads. Every accepted descriptor gets
// a TDeviceServerClientThread, which adopts it, completes the TLS handshake
// on an encrypted port (5 s allowed), runs the device session until the
// connection ends, and closes the socket. Near the process's open-file limit
// a new connection is refused (closed at once, no thread) so that the
// connected devices, the web server and the database keep their descriptors. Destroying the listener stops
// accepting, asks every session to close its connection and returns only
// once every connection thread has left the registry.
//
// Threads: TDeviceServer is built, started and destroyed on the service
// thread, where its listener hands over new descriptors. Each client thread
// owns its socket and session; the registry's mutex guards the thread list
// and the accepting flag.
#pragma once

#include <QList>
#include <QString>
#include <QThread>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "server/devicecomms.h"

class QSslSocket;

namespace Quorvel {
namespace Server {

class TEthernetServer;
class TDeviceServer;

/** Serves one device connection on its own thread; deletes itself (on its
 *  parent's thread) when it has finished. */
class TDeviceServerClientThread : public QThread
{
    Q_OBJECT

public:
    /** Steps of niceness a connection thread runs below the rest of the
     *  process. */
    static constexpr int kSessionNiceness = 5;

    TDeviceServerClientThread(int socketDescriptor, TDeviceServer *owner, QObject *parent);
    ~TDeviceServerClientThread() override;

    /** Asks the session to close its connection. Called with the owner's
     *  registry mutex held, from the service thread. */
    void Abort();

protected:
    void run() override;

private:
    void CompleteConnection(QSslSocket *socket);
    /** The connection holds every descriptor it needs (or has ended): it
     *  leaves the owner's count of connections still opening theirs. */
    void Settle();

    int m_socketDescriptor;
    TDeviceServer *m_owner;
    std::atomic<bool> m_abort{false};
    bool m_settled = false; // on this thread only
    TDeviceComms *m_loopContext = nullptr; // the running session; guarded by the registry mutex
    const TDeviceComms::TSetup m_sessionSetup; // copied from the owner on the service thread
};

class TDeviceServer
{
public:
    /** Time a client has to complete the TLS handshake. */
    static constexpr int kHandshakeTimeoutMs = 5000;

    TDeviceServer(quint16 port, QObject *parent, bool tls, const QString &keyPath,
                  const QString &certificatePath);
    /** Stops accepting, closes every connection and waits for all threads. */
    ~TDeviceServer();
    TDeviceServer(const TDeviceServer &) = delete;
    TDeviceServer &operator=(const TDeviceServer &) = delete;

    /** Loads the TLS material (when encrypted) and listens; false with the
     *  reasons in GetServer()->GetErrors(). */
    bool Start();
    TEthernetServer *GetServer() const { return m_listener.get(); }

    /** Connection threads registered now. */
    int GetClientCount() const;

    /** Time a TLS client has to complete its handshake (kHandshakeTimeoutMs
     *  unless a test shortens it). */
    void SetHandshakeTimeout(int ms) { m_handshakeTimeoutMs = ms; }
    int GetHandshakeTimeout() const { return m_handshakeTimeoutMs; }
    /** What the sessions of connections accepted from now on are made with
     *  (tests shorten the timings and record the alerts). Service thread. */
    void SetSessionSetup(TDeviceComms::TSetup setup);

private:
    friend class TDeviceServerClientThread;

    struct TClientRegistry
    {
        std::function<void(TDeviceServerClientThread *)> abort;
        QList<TDeviceServerClientThread *> threads;
        mutable std::mutex mutex; // guards threads and accepting
        bool accepting = true;
        // Connection threads started that have not yet opened all their
        // descriptors: the open-file count does not show them yet.
        std::atomic<int> opening{0};
    };

    void AcceptConnection(unsigned descriptor);
    void Unregister(TDeviceServerClientThread *thread);

    std::unique_ptr<TEthernetServer> m_listener;
    std::unique_ptr<TClientRegistry> m_registry;
    QObject *m_parent;
    std::atomic<int> m_handshakeTimeoutMs{kHandshakeTimeoutMs};
    TDeviceComms::TSetup m_sessionSetup;
};

} // namespace Server
} // namespace Quorvel
