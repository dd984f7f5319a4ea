// Service layer: runs a program as a system service in the foreground, the
// way systemd (Type=simple) or an administrator's console starts it.
//
// The server's entry derives from TService<QCoreApplication>. exec() builds
// the application, calls start(), runs the event loop and calls stop() before
// the loop ends, whatever ended it: SIGTERM, SIGINT and SIGHUP reach the
// event loop through a self-pipe watched by a QSocketNotifier (the signal
// handler only writes one byte; no Qt call runs inside it). The program then
// exits with code 0. Accepted command lines: no argument (what a service
// manager passes), "-e" or "-exec"; any other first argument prints the usage
// and exits with code 2.
//
// logMessage writes a service event to syslog (types 0..3 as notice, error,
// warning, info) and echoes it to standard error; tests replace that output
// with a sink of their own (InstallLogSink).
//
// Recovery actions (restart after a crash) belong to the service manager:
// SetServiceFailureActions answers false here, since the systemd unit's
// Restart=on-failure plays that role; tests may install a fake.
//
// Thread: everything but logMessage runs on the thread that calls exec().
// logMessage and the log sink may be used from any thread.
#pragma once

#include <QByteArray>
#include <QList>
#include <QStringList>
#include <QString>

#include <functional>
#include <memory>

class QCoreApplication;

namespace Quorvel {
namespace Platform {

class TSignalPipe;

class TServiceBase
{
public:
    /** Event types of logMessage. */
    enum MessageType { Success = 0, Error = 1, Warning = 2, Information = 3 };
    enum StartupType { AutoStartup = 0, ManualStartup = 1 };
    /** What the command line asks for. */
    enum class eCommand { RunInForeground, Usage };

    TServiceBase(int argc, char **argv, const QString &name);
    virtual ~TServiceBase();
    TServiceBase(const TServiceBase &) = delete;
    TServiceBase &operator=(const TServiceBase &) = delete;

    QString serviceName() const { return m_name; }
    QString serviceDescription() const { return m_description; }
    void setServiceDescription(const QString &description) { m_description = description; }
    int serviceFlags() const { return m_flags; }
    void setServiceFlags(int flags) { m_flags = flags; }
    StartupType startupType() const { return m_startupType; }
    void setStartupType(StartupType type) { m_startupType = type; }

    /** Runs the service (see the file comment); returns the exit code. */
    int exec();

    /** Writes one service event through the installed sink. id, category and
     *  data are accepted for the callers' sake and not stored. */
    void logMessage(const QString &message, int type = Success, int id = 0,
                    unsigned category = 0, const QByteArray &data = QByteArray());

    /** The running service object; null before one is built and after it
     *  is destroyed. */
    static TServiceBase *instance();

    /** Receives every service event: the text and the type 0..3. */
    using TLogSink = std::function<void(const QString &message, int type)>;
    /** Replaces the output of logMessage (an empty sink restores syslog and
     *  standard error) and returns the sink installed before. */
    static TLogSink InstallLogSink(TLogSink sink);
    /** Writes an event through the sink without a service object (what
     *  logMessage does once it has one). */
    static void PostLogMessage(const QString &message, int type);

    /** Reads the command line: no argument, "-e" or "-exec" run the service;
     *  anything else is a usage request. */
    static eCommand ParseCommand(const QStringList &arguments);

protected:
    virtual void start() = 0;
    virtual void stop() {}
    virtual void pause() {}
    virtual void resume() {}
    virtual void processCommand(int code) { Q_UNUSED(code) }

    virtual void createApplication(int &argc, char **argv) = 0;
    virtual int executeApplication() = 0;

private:
    void StopOnce();

    int m_argc;
    char **m_argv;
    QString m_name;
    QString m_description;
    int m_flags = 0;
    StartupType m_startupType = ManualStartup;
    bool m_stopped = false;
    std::unique_ptr<TSignalPipe> m_signals;
};

/** A service over an application class (QCoreApplication for the server). */
template <typename Application>
class TService : public TServiceBase
{
public:
    TService(int argc, char **argv, const QString &name) : TServiceBase(argc, argv, name) {}
    ~TService() override { delete m_app; }

protected:
    Application *application() const { return m_app; }
    void createApplication(int &argc, char **argv) override { m_app = new Application(argc, argv); }
    int executeApplication() override { return Application::exec(); }

private:
    Application *m_app = nullptr;
};

/** Sets a service's restart-after-failure actions in the service manager:
 *  a failure-count reset period and one restart per delay. Returns false
 *  when the service manager does not offer this (always, unless a test has
 *  installed a setter). */
bool SetServiceFailureActions(const QString &serviceName, int resetPeriodSeconds,
                              const QList<int> &restartDelaysMs);
using TFailureActionsSetter =
    std::function<bool(const QString &serviceName, int resetPeriodSeconds, const QList<int> &restartDelaysMs)>;
/** Replaces the setter (an empty one restores the default); returns the old one. */
TFailureActionsSetter InstallFailureActionsSetter(TFailureActionsSetter setter);

} // namespace Platform
} // namespace Quorvel
