// Service control: what the tray controller asks of the machine's service
// manager about the server program — is it installed, is it running, start,
// stop, install and uninstall.
//
// One interface with three back-ends: systemd (production, a unit file and
// systemctl), a supervisor of its own (machines without systemd, and the
// tests: a state folder with the executable path and a pid file) and a fake
// (unit tests of the tray window). CreateServiceControl picks one. Every
// call blocks its caller for a bounded time; nothing runs a shell. Objects
// are used from one thread (the controller's GUI thread).
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

namespace Quorvel {
namespace Platform {

class TServiceControl
{
public:
    virtual ~TServiceControl();

    virtual QString ServiceName() const = 0;

    /** The service manager knows the service. */
    virtual bool IsInstalled() = 0;
    /** The service's process runs (a stopping or starting service does not
     *  count as running). */
    virtual bool IsRunning() = 0;
    /** Starts the installed service; true once it runs. */
    virtual bool Start() = 0;
    /** Stops the running service and waits, bounded, for it to end; false
     *  when it is not running or has not ended within the wait. */
    virtual bool Stop() = 0;
    /** Registers the server program at executablePath (an absolute path to
     *  an executable file); false when refused or already installed. */
    virtual bool Install(const QString &executablePath) = 0;
    /** Removes the service. A running service is stopped first; when that
     *  stop fails nothing is removed and the result is false. */
    virtual bool Uninstall() = 0;

    /** Why the last call that returned false failed (empty after a
     *  success). Never holds a secret. */
    QString LastError() const { return m_lastError; }

protected:
    bool Fail(const QString &why)
    {
        m_lastError = why;
        return false;
    }
    bool Succeed()
    {
        m_lastError.clear();
        return true;
    }

private:
    QString m_lastError;
};

/** Checks a path given for the server program: absolute, free of control
 *  characters, naming an existing regular file that may be executed.
 *  Returns an empty text when it is usable, else why not. */
QString CheckExecutablePath(const QString &path);

/** Runs program with arguments (never through a shell) and waits at most
 *  timeoutMs. Returns the exit code, or -1 when it could not start, crashed
 *  or overran (an overrunning program is killed). Output (stdout and stderr
 *  merged) goes to *output when given. */
using TCommandRunner = std::function<int(const QString &program, const QStringList &arguments,
                                         int timeoutMs, QByteArray *output)>;

/** The runner above over QProcess. */
int RunCommand(const QString &program, const QStringList &arguments, int timeoutMs,
               QByteArray *output);

/** Which back-end CreateServiceControl builds: "$QVS_SERVICE_BACKEND" when it
 *  is "systemd" or "supervisor"; otherwise systemd when systemd runs the
 *  machine (/run/systemd/system exists), else the supervisor. */
QString DefaultServiceBackend();

/** The back-end named by DefaultServiceBackend for the service name, with
 *  its default options. */
std::unique_ptr<TServiceControl> CreateServiceControl(const QString &serviceName);

} // namespace Platform
} // namespace Quorvel
