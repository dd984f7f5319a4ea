/*
 * Answers service calls from plain public fields that a test sets, logging an operation before
 * deciding it, so that refused calls appear in the log too.
 */
#include "platform/servicecontrolfake.h"

namespace Quorvel {
namespace Platform {

TFakeServiceControl::TFakeServiceControl(const QString &serviceName) : m_name(serviceName) {}

bool TFakeServiceControl::IsInstalled()
{
    calls << QStringLiteral("IsInstalled");
    return installed ? Succeed() : Fail(QStringLiteral("not installed"));
}

bool TFakeServiceControl::IsRunning()
{
    calls << QStringLiteral("IsRunning");
    // The running flag alone is not enough: running = true with installed = false still reads as
    // not running.
    return installed && running ? Succeed() : Fail(QStringLiteral("not running"));
}

bool TFakeServiceControl::Start()
{
    calls << QStringLiteral("Start");
    if (refuseStart || !installed || running)
        return Fail(QStringLiteral("start refused"));
    running = true;
    return Succeed();
}

bool TFakeServiceControl::Stop()
{
    calls << QStringLiteral("Stop");
    if (refuseStop || !running)
        return Fail(QStringLiteral("stop refused"));
    // With stopLeavesRunning set the caller gets true while running stays true, so an IsRunning
    // right after it still succeeds.
    if (!stopLeavesRunning)
        running = false;
    return Succeed();
}

bool TFakeServiceControl::Install(const QString &executablePath)
{
    calls << QStringLiteral("Install:") + executablePath;
    if (refuseInstall || installed)
        return Fail(QStringLiteral("install refused"));
    installed = true;
    installedPath = executablePath;
    return Succeed();
}

bool TFakeServiceControl::Uninstall()
{
    calls << QStringLiteral("Uninstall");
    if (refuseUninstall || !installed)
        return Fail(QStringLiteral("uninstall refused"));
    // Stop is not called here, so the log gains only "Uninstall"; its two flags are consulted
    // directly, and either one keeps a running service installed.
    if (running && (refuseStop || stopLeavesRunning))
        return Fail(QStringLiteral("stop refused; nothing removed"));
    running = false;
    installed = false;
    installedPath.clear();
    return Succeed();
}

QStringList TFakeServiceControl::Actions() const
{
    QStringList out;
    for (const QString &c : calls) {
        if (c != QLatin1String("IsInstalled") && c != QLatin1String("IsRunning"))
            out << c;
    }
    return out;
}

} // namespace Platform
} // namespace Quorvel
