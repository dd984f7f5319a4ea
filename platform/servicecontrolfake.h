// A service manager in memory, for tests of the code that drives one: its
// state is set by the test, each operation's answer can be scripted, and
// every call is logged by name.
#pragma once

#include "platform/servicecontrol.h"

namespace Quorvel {
namespace Platform {

class TFakeServiceControl : public TServiceControl
{
public:
    explicit TFakeServiceControl(const QString &serviceName = QStringLiteral("QuorvelServer"));

    QString ServiceName() const override { return m_name; }

    bool IsInstalled() override;
    bool IsRunning() override;
    bool Start() override;
    bool Stop() override;
    bool Install(const QString &executablePath) override;
    bool Uninstall() override;

    /* State as the service manager would report it. */
    bool installed = false;
    bool running = false;
    QString installedPath;

    /* Scripted refusals: an operation whose flag is set returns false and
     *  changes nothing. */
    bool refuseStart = false;
    bool refuseStop = false;
    bool refuseInstall = false;
    bool refuseUninstall = false;
    /** Stop returns true but the service keeps running (it stops later,
     *  when the test clears running). */
    bool stopLeavesRunning = false;

    /** Names of the calls made, in order: "IsInstalled", "IsRunning",
     *  "Start", "Stop", "Install:<path>", "Uninstall". */
    QStringList calls;
    /** Calls other than the two state queries. */
    QStringList Actions() const;

private:
    QString m_name;
};

} // namespace Platform
} // namespace Quorvel
