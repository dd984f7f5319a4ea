// Web server factory: how the server object builds its web servers.
//
// The web interface builds on the server core, so the server object cannot
// name its web server class. The program entry installs a factory that
// makes the real web servers; without one the server object opens each
// web port with a bare listener that closes every connection (so the port
// and its errors still behave as configured).
#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class QObject;

namespace Quorvel {
namespace Server {

/** One web port as the server object sees it. Built, started and destroyed
 *  on the service thread. */
class TWebServerHandle
{
public:
    virtual ~TWebServerHandle();
    /** Loads the TLS material and listens; false with GetErrors filled. */
    virtual bool Start() = 0;
    /** The listener's errors of the last Start. */
    virtual QStringList GetErrors() const = 0;
    /** The port the listener is bound to; 0 while it is not listening. */
    virtual quint16 GetPort() const = 0;
};

using TWebServerFactory = std::function<std::unique_ptr<TWebServerHandle>(
    quint16 port, QObject *parent, const QString &webPagePath, bool tls, const QString &keyPath,
    const QString &certificatePath)>;

/** Replaces the process-wide factory (empty restores the bare listener). */
void SetWebServerFactory(TWebServerFactory factory);

/** Builds a web server with the installed factory. */
std::unique_ptr<TWebServerHandle> MakeWebServer(quint16 port, QObject *parent,
                                                const QString &webPagePath, bool tls,
                                                const QString &keyPath,
                                                const QString &certificatePath);

} // namespace Server
} // namespace Quorvel
