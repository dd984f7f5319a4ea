/*
 * Runs one service from command line to exit code. exec checks the arguments, has the derived
 * class build the application, sets up the signal watch, calls start() and then blocks in the
 * event loop; a signal and a plain end of the loop both lead to StopOnce. Log events take a
 * separate path, through a replaceable process-wide sink that needs no service object. The sink
 * and the failure-actions setter are each guarded by a mutex of their own.
 */
#include "platform/service.h"

#include "platform/signalpipe.h"

#include <QCoreApplication>

#include <csignal>
#include <cstdio>
#include <mutex>
#include <syslog.h>

namespace Quorvel {
namespace Platform {

namespace {

TServiceBase *g_instance = nullptr;

std::mutex g_sinkMutex;
TServiceBase::TLogSink g_sink;       // empty: syslog and standard error
QByteArray g_syslogIdent;            // openlog keeps the pointer

std::mutex g_failureMutex;
TFailureActionsSetter g_failureSetter;

int SyslogPriority(int type)
{
    switch (type) {
    case TServiceBase::Error: return LOG_ERR;
    case TServiceBase::Warning: return LOG_WARNING;
    case TServiceBase::Information: return LOG_INFO;
    default: return LOG_NOTICE;
    }
}

void WriteSystemLog(const QString &message, int type)
{
    static std::mutex stderrMutex;
    const QByteArray text = message.toUtf8();
    // The fixed format keeps a percent sign in a message as plain text.
    syslog(SyslogPriority(type), "%s", text.constData());
    std::lock_guard<std::mutex> lock(stderrMutex);
    std::fprintf(stderr, "%s\n", text.constData());
    std::fflush(stderr);
}

} // namespace

TServiceBase::TServiceBase(int argc, char **argv, const QString &name)
    : m_argc(argc), m_argv(argv), m_name(name)
{
    g_instance = this;
    std::lock_guard<std::mutex> lock(g_sinkMutex);
    // Once it holds a name, the ident is left alone: changing it could free the bytes syslog still
    // points to.
    if (g_syslogIdent.isEmpty()) {
        g_syslogIdent = name.toUtf8();
        openlog(g_syslogIdent.constData(), LOG_PID, LOG_DAEMON);
    }
}

TServiceBase::~TServiceBase()
{
    m_signals.reset();
    // A newer object may have taken the pointer; destroying the older one must not clear it.
    if (g_instance == this)
        g_instance = nullptr;
}

TServiceBase *TServiceBase::instance()
{
    return g_instance;
}

TServiceBase::eCommand TServiceBase::ParseCommand(const QStringList &arguments)
{
    if (arguments.size() < 2)
        return eCommand::RunInForeground;
    // "prog -e" runs the service; "prog -e x" has three entries and is a usage request.
    if (arguments.size() == 2
        && (arguments[1] == QLatin1String("-e") || arguments[1] == QLatin1String("-exec")))
        return eCommand::RunInForeground;
    return eCommand::Usage;
}

int TServiceBase::exec()
{
    QStringList arguments;
    for (int i = 0; i < m_argc; ++i)
        arguments << QString::fromLocal8Bit(m_argv[i]);
    if (ParseCommand(arguments) == eCommand::Usage) {
        const QByteArray program = arguments.value(0).toLocal8Bit();
        std::fprintf(stderr,
                     "Usage: %s [-e | -exec]\n"
                     "Runs %s in the foreground until SIGTERM, SIGINT or SIGHUP.\n",
                     program.constData(), m_name.toLocal8Bit().constData());
        return 2;
    }

    // The arguments were copied first because QCoreApplication takes argc by reference and removes
    // the options it knows.
    createApplication(m_argc, m_argv);
    // SIGTERM, SIGINT and SIGHUP reach the service thread's event loop.
    m_signals = std::make_unique<TSignalPipe>(std::initializer_list<int>{SIGTERM, SIGINT, SIGHUP}, [this](int) {
        StopOnce();
        QCoreApplication::exit(0);
    });
    m_stopped = false;
    start();
    const int rc = executeApplication();
    StopOnce(); // the loop may also end without a signal
    // Ends the watch while the application still exists; TService deletes it before the base
    // destructor runs.
    m_signals.reset();
    return rc;
}

void TServiceBase::StopOnce()
{
    if (m_stopped)
        return;
    // Set before stop() so that a call arriving while stop() runs does not enter it again.
    m_stopped = true;
    stop();
}

void TServiceBase::logMessage(const QString &message, int type, int id, unsigned category,
                              const QByteArray &data)
{
    Q_UNUSED(id)
    Q_UNUSED(category)
    Q_UNUSED(data)
    PostLogMessage(message, type);
}

void TServiceBase::PostLogMessage(const QString &message, int type)
{
    TLogSink sink;
    {
        // The sink is copied under the lock and called outside it, so a sink may itself log or
        // install another without deadlock.
        std::lock_guard<std::mutex> lock(g_sinkMutex);
        sink = g_sink;
    }
    if (sink)
        sink(message, type);
    else
        WriteSystemLog(message, type);
}

TServiceBase::TLogSink TServiceBase::InstallLogSink(TLogSink sink)
{
    std::lock_guard<std::mutex> lock(g_sinkMutex);
    TLogSink previous = std::move(g_sink);
    g_sink = std::move(sink);
    return previous;
}

bool SetServiceFailureActions(const QString &serviceName, int resetPeriodSeconds,
                              const QList<int> &restartDelaysMs)
{
    TFailureActionsSetter setter;
    {
        std::lock_guard<std::mutex> lock(g_failureMutex);
        setter = g_failureSetter;
    }
    return setter ? setter(serviceName, resetPeriodSeconds, restartDelaysMs) : false;
}

TFailureActionsSetter InstallFailureActionsSetter(TFailureActionsSetter setter)
{
    std::lock_guard<std::mutex> lock(g_failureMutex);
    TFailureActionsSetter previous = std::move(g_failureSetter);
    g_failureSetter = std::move(setter);
    return previous;
}

} // namespace Platform
} // namespace Quorvel
