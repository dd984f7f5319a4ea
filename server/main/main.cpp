// QuorvelServer: the server program. Runs in the foreground until SIGTERM,
// SIGINT or SIGHUP (see platform/service.h); "-e" or "-exec" mark a console
// run, no argument a run under the service manager.
#include <memory>

#include "foundation/datafolder.h"
#include "foundation/settings.h"
#include "server/qvsservice.h"
#include "web/webserverinstall.h"

int main(int argc, char **argv)
{
    using namespace Quorvel::Server;
    auto settings = std::make_shared<TQVSSettings>(Quorvel::GetSettingsFilePath());
    InstallWebServerFactory();
    TQVSService service(argc, argv, settings);
    qInstallMessageHandler(MessageHandler);
    return service.exec();
}
