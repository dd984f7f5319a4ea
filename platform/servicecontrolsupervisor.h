// Service control without a service manager: the controller itself starts
// the server program detached and keeps track of it in a state folder.
//
// "<name>.service" holds the installed executable path, "<name>.pid" the
// process id of the running server. A pid counts as the server only while
// that process lives, is no zombie and runs the installed executable (a
// recycled pid of another program is not the server). Stop sends SIGTERM and
// waits, bounded, for the process to end. Used on machines without systemd
// and by the tests, which run real processes through it.
#pragma once

#include "platform/servicecontrol.h"

#include <sys/types.h>

namespace Quorvel {
namespace Platform {

struct TSupervisorOptions
{
    /** State folder; made with mode 0700 when missing. */
    QString stateFolder;
    /** Arguments the program is started with. */
    QStringList arguments = {QStringLiteral("-e")};
    /** How long Start waits to see the new process still alive. */
    int startSettleMs = 200;
    /** How long Stop waits for the process to end after SIGTERM. */
    int stopWaitMs = 10000;
};

/** "$QVS_SERVICE_DIR" when set, else the user's runtime folder
 *  ("$XDG_RUNTIME_DIR" or Qt's fallback) + "/quorvel-services". */
QString DefaultSupervisorStateFolder();

class TSupervisorServiceControl : public TServiceControl
{
public:
    TSupervisorServiceControl(const QString &serviceName, TSupervisorOptions options);

    QString ServiceName() const override { return m_name; }

    bool IsInstalled() override;
    bool IsRunning() override;
    bool Start() override;
    bool Stop() override;
    bool Install(const QString &executablePath) override;
    bool Uninstall() override;

    /** The installed executable path; empty when not installed. */
    QString InstalledPath() const;
    /** The pid of the running server, 0 when none runs. */
    pid_t RunningPid() const;

    QString RecordPath() const;
    QString PidPath() const;

private:
    bool EnsureStateFolder();

    QString m_name;
    TSupervisorOptions m_options;
};

} // namespace Platform
} // namespace Quorvel
