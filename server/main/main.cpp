// QuorvelServer: the server program. Runs in the foreground until SIGTERM,
// SIGINT or SIGHUP (see platform/service.h); "-e" or "-exec" mark a console
// run, no argument a run under the service manager.
#include <memory>

#include <sys/resource.h>

#include "foundation/datafolder.h"
#include "foundation/settings.h"
#include "server/qvsservice.h"
#include "web/webserverinstall.h"

namespace {

// Each device connection holds a socket, its database files and its
// thread's event descriptor: the soft open-file limit (often 1024) is raised
// to the hard one, as servers do. The systemd unit sets both.
void RaiseOpenFileLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

} // namespace

int main(int argc, char **argv)
{
    RaiseOpenFileLimit();
    using namespace Quorvel::Server;
    auto settings = std::make_shared<TQVSSettings>(Quorvel::GetSettingsFilePath());
    InstallWebServerFactory();
    TQVSService service(argc, argv, settings);
    qInstallMessageHandler(MessageHandler);
    return service.exec();
}
