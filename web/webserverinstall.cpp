// The web server behind the server object's web-server factory.
#include "web/webserverinstall.h"

#include <memory>

#include "server/ethernetserver.h"
#include "server/webserverfactory.h"
#include "web/httpserver.h"

namespace Quorvel {
namespace Server {

namespace {

// Adapts THTTPServer to the TWebServerHandle interface, so code holding a handle from the factory
// installed below can start a server and query it without naming the concrete class.
class THTTPServerHandle : public TWebServerHandle
{
public:
    THTTPServerHandle(quint16 port, QObject *parent, const QString &webPagePath, bool tls, const QString &keyPath,
                      const QString &certificatePath)
        : m_server(port, parent, webPagePath, tls, keyPath, certificatePath)
    {
    }
    bool Start() override { return m_server.Start(); }
    // Errors and port come from the object GetServer() returns, while starting goes through
    // THTTPServer itself.
    QStringList GetErrors() const override { return m_server.GetServer()->GetErrors(); }
    quint16 GetPort() const override { return m_server.GetServer()->serverPort(); }

private:
    // Held by value: destroying the handle destroys its server.
    THTTPServer m_server;
};

} // namespace

void InstallWebServerFactory()
{
    // Captures nothing, so it stays valid after this function returns. Each call builds a separate
    // server owned by the caller, who must still call Start().
    SetWebServerFactory([](quint16 port, QObject *parent, const QString &webPagePath, bool tls, const QString &keyPath,
                           const QString &certificatePath) -> std::unique_ptr<TWebServerHandle> {
        return std::make_unique<THTTPServerHandle>(port, parent, webPagePath, tls, keyPath, certificatePath);
    });
}

} // namespace Server
} // namespace Quorvel
