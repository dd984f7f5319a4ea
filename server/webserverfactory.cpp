/*
 * Keeps one process-wide factory behind a mutex and turns each request for a web server into a
 * handle: from the installed factory if there is one, otherwise from a wrapper that forwards to a
 * plain TEthernetServer.
 */
#include "server/webserverfactory.h"

#include "server/ethernetserver.h"

#include <mutex>

namespace Quorvel {
namespace Server {

TWebServerHandle::~TWebServerHandle() = default;

namespace {

std::mutex g_factoryMutex;
TWebServerFactory g_factory;

class TBareWebListener : public TWebServerHandle
{
public:
    TBareWebListener(quint16 port, QObject *parent, bool tls, const QString &keyPath,
                     const QString &certificatePath)
        : m_listener(port, nullptr, parent, tls, keyPath, certificatePath)
    {
    }
    bool Start() override { return m_listener.Start(); }
    QStringList GetErrors() const override { return m_listener.GetErrors(); }
    quint16 GetPort() const override { return m_listener.serverPort(); }

private:
    TEthernetServer m_listener;
};

} // namespace

void SetWebServerFactory(TWebServerFactory factory)
{
    std::lock_guard<std::mutex> lock(g_factoryMutex);
    g_factory = std::move(factory);
}

std::unique_ptr<TWebServerHandle> MakeWebServer(quint16 port, QObject *parent,
                                                const QString &webPagePath, bool tls,
                                                const QString &keyPath,
                                                const QString &certificatePath)
{
    TWebServerFactory factory;
    {
        std::lock_guard<std::mutex> lock(g_factoryMutex);
        // Copied so that the factory runs without the lock held; it may then call
        // SetWebServerFactory itself without a deadlock.
        factory = g_factory;
    }
    if (factory)
        return factory(port, parent, webPagePath, tls, keyPath, certificatePath);
    // The listener is a member of the handle and dies with it, so it gets no QObject parent that
    // could delete it too.
    return std::make_unique<TBareWebListener>(port, nullptr, tls, keyPath, certificatePath);
}

} // namespace Server
} // namespace Quorvel
