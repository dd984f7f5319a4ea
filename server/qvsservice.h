// TQVSService: the server program as a system service.
//
// main builds the shared settings and this object, installs MessageHandler
// and hands over to exec() (platform/service.h), which runs in the
// foreground and calls start and stop. start builds the server object and
// asks it to start (its own tick does the work, so start returns at once);
// stop asks it to stop and keeps the service thread's events running until
// it reports Stopped, then releases it.
//
// Thread: the service thread, which is also the server object's.
#pragma once

#include <QCoreApplication>

#include <memory>

#include "platform/service.h"

namespace Quorvel {
namespace Server {

class TQVSSettings;
class TQVSServer;

class TQVSService : public Platform::TService<QCoreApplication>
{
public:
    TQVSService(int argc, char **argv, std::shared_ptr<TQVSSettings> settings);
    ~TQVSService() override;

    /** True once start has found it runs under a service manager (not with
     *  "-e" or "-exec"). */
    bool IsRunningAsService() const { return m_runningAsService; }

    /** Sets the restart-after-failure actions once per installation, when
     *  running under a service manager. */
    void SetRecoveryActions();

    /** Whether a command line runs the service under a service manager:
     *  false only when the first argument is exactly "-exec" or "-e". */
    static bool IsServiceCommandLine(const QStringList &arguments);

protected:
    void start() override;
    void stop() override;

private:
    /** Prints where the settings file, the device port and the web client are. */
    void AnnounceEndpoints();

    std::shared_ptr<TQVSServer> m_server;
    std::shared_ptr<TQVSSettings> m_settings;
    bool m_runningAsService = false;
};

/** Message handler of the server program: drops the image decoder's
 *  "Corrupt JPEG data" warnings (any letter case), marking the calling
 *  thread's photo as damaged, and writes every other message with a newline
 *  to standard output, one whole line at a time. */
void MessageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message);

} // namespace Server
} // namespace Quorvel
