// QuorvelServer: the server program. Runs in the foreground until SIGTERM,
// SIGINT or SIGHUP (see platform/service.h); "-e" or "-exec" mark a console
// run, no argument a run under the service manager.
#include <cstdio>
#include <memory>

#include <syslog.h>

#include "foundation/datafolder.h"
#include "foundation/settings.h"
#include "platform/systemfunctions.h"
#include "server/qvsservice.h"
#include "web/webserverinstall.h"

namespace {

void SayToConsoleAndSyslog(const QString &text)
{
    const QByteArray message = text.toLocal8Bit();
    ::openlog("QuorvelServer", LOG_PID, LOG_DAEMON);
    ::syslog(LOG_ERR, "%s", message.constData());
    ::closelog();
    std::fprintf(stderr, "%s\n", message.constData());
}

} // namespace

int main(int argc, char **argv)
{
    // Each device connection holds a socket, its database connection and
    // its thread's event descriptor (the systemd unit raises the limit
    // itself); photos are stored in the database, not in files of their own.
    Quorvel::Platform::RaiseOpenFileLimit();
    // A peer that goes away while it is written to is that connection's
    // end, never the program's; a file that reaches its size limit is a
    // failed write.
    Quorvel::Platform::IgnorePeerAndLimitSignals();
    Quorvel::Platform::UseQtEventDispatcher();
    // malloc's own count of arenas (eight per processor) is left as it is:
    // thousands of device threads sharing fewer arenas queue for the same
    // locks and caches at every allocation. A flood of web connections
    // grows the process no more with it (the web benchmarks measure it).
    using namespace Quorvel::Server;
    const QString settingsPath = Quorvel::GetSettingsFilePath();
    QString reason;
    // The data folder holds the settings and the database (photos are
    // stored in it). A link in its place, or run as root a folder on its way
    // that another account could change, is never followed: nothing is
    // opened or created elsewhere.
    if (!Quorvel::KeepDataFolderPrivate(Quorvel::GetDataFolderPath(), &reason)) {
        SayToConsoleAndSyslog(QStringLiteral("QuorvelServer: cannot use the data folder: %1").arg(reason));
        return 1;
    }
    auto settings = std::make_shared<TQVSSettings>(settingsPath);
    if (TQVSSettings::CheckFileReadable(settingsPath, &reason))
        reason = settings->LoadError();
    if (!reason.isEmpty()) {
        // Defaults in place of a file that exists would drop the configured
        // keys, ports and users: refuse to start, before anything is opened
        // or created.
        SayToConsoleAndSyslog(QStringLiteral("QuorvelServer: cannot read the settings file %1: %2")
                                  .arg(settingsPath, reason));
        return 1;
    }
    // The defaults of missing keys reach the file now; a save that failed
    // is said, and the server runs on what it read.
    QString failure;
    if (!settings->SyncToFile(&failure))
        SayToConsoleAndSyslog(QStringLiteral("QuorvelServer: the settings file was not saved: %1").arg(failure));
    InstallWebServerFactory();
    TQVSService service(argc, argv, settings);
    qInstallMessageHandler(MessageHandler);
    return service.exec();
}
