// QuorvelServer: the server program. Runs in the foreground until SIGTERM,
// SIGINT or SIGHUP (see platform/service.h); "-e" or "-exec" mark a console
// run, no argument a run under the service manager.
#include <memory>

#include "foundation/datafolder.h"
#include "foundation/settings.h"
#include "platform/systemfunctions.h"
#include "server/qvsservice.h"
#include "web/webserverinstall.h"

int main(int argc, char **argv)
{
    // Each device connection holds a socket, its database files and its
    // thread's event descriptor (the systemd unit raises the limit itself).
    Quorvel::Platform::RaiseOpenFileLimit();
    Quorvel::Platform::UseQtEventDispatcher();
    using namespace Quorvel::Server;
    auto settings = std::make_shared<TQVSSettings>(Quorvel::GetSettingsFilePath());
    InstallWebServerFactory();
    TQVSService service(argc, argv, settings);
    qInstallMessageHandler(MessageHandler);
    return service.exec();
}
