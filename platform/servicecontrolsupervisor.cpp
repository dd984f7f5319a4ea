/*
 * Runs a server program as a detached process and finds it again through two small files and
 * /proc. No pid or installed path is kept in the object, so a second object with the same name and
 * state folder gets the same answers. Install writes the record that Start needs, and Start writes
 * the pid file. RunningPid reads both and decides for IsRunning, Start, Stop and Uninstall whether
 * a server is there.
 */
#include "platform/servicecontrolsupervisor.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSaveFile>
#include <QStandardPaths>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

namespace Quorvel {
namespace Platform {

namespace {

// A missing or unreadable file gives the same empty result as an empty one, which the callers read
// as not installed, no pid or no process.
QByteArray ReadSmallFile(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    return f.read(4096);
}

// QSaveFile renames a temporary file into place on commit, so a reader finds the old content or
// the new, not half of it. A failed write makes commit return false.
bool WriteSmallFile(const QString &path, const QByteArray &bytes)
{
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    f.write(bytes);
    return f.commit();
}

/** True while the process exists and is not a zombie. */
bool ProcessLives(pid_t pid)
{
    if (pid <= 0)
        return false;
    // Signal 0 only tests for existence; EPERM means the process exists but belongs to another
    // user.
    if (::kill(pid, 0) != 0 && errno != EPERM)
        return false;
    const QByteArray stat = ReadSmallFile(QStringLiteral("/proc/%1/stat").arg(pid));
    // The program name stands in parentheses and may itself hold spaces or ")", so the search runs
    // from the end. In "42 (my app) S 1" the last ")" is at 10 and the state letter at 12.
    const int close = stat.lastIndexOf(')');
    if (close < 0 || close + 2 >= stat.size())
        return false;
    const char state = stat.at(close + 2);
    return state != 'Z' && state != 'X';
}

/** The executable a process runs; the kernel marks a replaced file
 *  " (deleted)", which still names the same program. */
QString ProcessExecutable(pid_t pid)
{
    const QByteArray link = QFile::encodeName(QStringLiteral("/proc/%1/exe").arg(pid));
    char buffer[4096];
    const ssize_t n = ::readlink(link.constData(), buffer, sizeof buffer - 1);
    if (n <= 0)
        return QString();
    QString path = QFile::decodeName(QByteArray(buffer, int(n)));
    const QLatin1String deleted(" (deleted)");
    if (path.endsWith(deleted))
        path.chop(deleted.size());
    return path;
}

void SleepMs(int ms)
{
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    // A signal cuts nanosleep short and leaves the remaining time in ts, so the loop sleeps only
    // the rest. 1250 ms starts as 1 s and 250000000 ns.
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

} // namespace

QString DefaultSupervisorStateFolder()
{
    const QByteArray chosen = qgetenv("QVS_SERVICE_DIR");
    if (!chosen.isEmpty())
        return QFile::decodeName(chosen);
    return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation) +
           QStringLiteral("/quorvel-services");
}

TSupervisorServiceControl::TSupervisorServiceControl(const QString &serviceName,
                                                     TSupervisorOptions options)
    : m_name(serviceName), m_options(std::move(options))
{
    if (m_options.stateFolder.isEmpty())
        m_options.stateFolder = DefaultSupervisorStateFolder();
}

QString TSupervisorServiceControl::RecordPath() const
{
    return QDir(m_options.stateFolder).filePath(m_name + QStringLiteral(".service"));
}

QString TSupervisorServiceControl::PidPath() const
{
    return QDir(m_options.stateFolder).filePath(m_name + QStringLiteral(".pid"));
}

QString TSupervisorServiceControl::InstalledPath() const
{
    const QByteArray record = ReadSmallFile(RecordPath());
    const int end = record.indexOf('\n');
    return QFile::decodeName(end < 0 ? record : record.left(end));
}

pid_t TSupervisorServiceControl::RunningPid() const
{
    bool ok = false;
    const pid_t pid = pid_t(ReadSmallFile(PidPath()).trimmed().toLong(&ok));
    if (!ok || pid <= 0 || !ProcessLives(pid))
        return 0;
    // A recycled pid that now belongs to another program is not the server.
    const QString installed = QFileInfo(InstalledPath()).canonicalFilePath();
    // /proc shows the executable with links followed, so the installed path is made canonical
    // before the two are compared.
    if (installed.isEmpty() || ProcessExecutable(pid) != installed)
        return 0;
    return pid;
}

bool TSupervisorServiceControl::EnsureStateFolder()
{
    // An existing folder keeps its mode; 0700 is set only on one made here.
    if (QFileInfo(m_options.stateFolder).isDir())
        return true;
    if (!QDir().mkpath(m_options.stateFolder))
        return false;
    return ::chmod(QFile::encodeName(m_options.stateFolder).constData(), 0700) == 0;
}

bool TSupervisorServiceControl::IsInstalled()
{
    return InstalledPath().isEmpty() ? Fail(QStringLiteral("%1 is not installed.").arg(m_name))
                                     : Succeed();
}

bool TSupervisorServiceControl::IsRunning()
{
    return RunningPid() != 0 ? Succeed() : Fail(QStringLiteral("%1 is not running.").arg(m_name));
}

bool TSupervisorServiceControl::Start()
{
    const QString path = InstalledPath();
    if (path.isEmpty())
        return Fail(QStringLiteral("%1 is not installed.").arg(m_name));
    if (RunningPid() != 0)
        return Fail(QStringLiteral("%1 is already running.").arg(m_name));
    const QString problem = CheckExecutablePath(path);
    if (!problem.isEmpty())
        return Fail(problem);

    QProcess process;
    process.setProgram(path);
    process.setArguments(m_options.arguments);
    process.setWorkingDirectory(QStringLiteral("/"));
    process.setStandardInputFile(QProcess::nullDevice());
    const QString log = QDir(m_options.stateFolder).filePath(m_name + QStringLiteral(".log"));
    process.setStandardOutputFile(log, QIODevice::Append);
    process.setStandardErrorFile(log, QIODevice::Append);
    qint64 pid = 0;
    if (!process.startDetached(&pid) || pid <= 0)
        return Fail(QStringLiteral("Could not start %1: %2").arg(path, process.errorString()));
    // Without the pid file no later call could find the server, so a process that cannot be
    // recorded is told to end.
    if (!WriteSmallFile(PidPath(), QByteArray::number(pid) + '\n')) {
        ::kill(pid_t(pid), SIGTERM);
        return Fail(QStringLiteral("Could not record the process id in %1.").arg(PidPath()));
    }
    if (m_options.startSettleMs > 0)
        SleepMs(m_options.startSettleMs);
    // A program that ended during the settle time, or that now runs another executable, gives 0
    // here. A settle time of 0 skips the wait but not this check.
    if (RunningPid() != pid) {
        QFile::remove(PidPath());
        return Fail(QStringLiteral("%1 ended right after its start (see %2).").arg(path, log));
    }
    return Succeed();
}

bool TSupervisorServiceControl::Stop()
{
    const pid_t pid = RunningPid();
    if (pid == 0)
        return Fail(QStringLiteral("%1 is not running.").arg(m_name));
    if (::kill(pid, SIGTERM) != 0)
        return Fail(QStringLiteral("Could not signal process %1.").arg(pid));
    const int stepMs = 10;
    // Life is tested before the limit, so a process already gone counts as stopped even with a
    // wait of 0. With 10000 ms the loop sleeps up to 1000 times. On overrun the pid file stays, so
    // Stop can be tried again.
    for (int waited = 0; ProcessLives(pid); waited += stepMs) {
        if (waited >= m_options.stopWaitMs)
            return Fail(QStringLiteral("%1 (process %2) did not end within %3 ms.")
                            .arg(m_name)
                            .arg(pid)
                            .arg(m_options.stopWaitMs));
        SleepMs(stepMs);
    }
    QFile::remove(PidPath());
    return Succeed();
}

bool TSupervisorServiceControl::Install(const QString &executablePath)
{
    const QString problem = CheckExecutablePath(executablePath);
    if (!problem.isEmpty())
        return Fail(problem);
    if (!InstalledPath().isEmpty())
        return Fail(QStringLiteral("%1 is already installed.").arg(m_name));
    if (!EnsureStateFolder())
        return Fail(QStringLiteral("Could not create the state folder %1.").arg(m_options.stateFolder));
    // If /opt/app is a link to /opt/app-2, the record holds /opt/app-2, so moving the link later
    // does not change what Start runs.
    const QString canonical = QFileInfo(executablePath).canonicalFilePath();
    if (!WriteSmallFile(RecordPath(), QFile::encodeName(canonical) + '\n'))
        return Fail(QStringLiteral("Could not write %1.").arg(RecordPath()));
    return Succeed();
}

bool TSupervisorServiceControl::Uninstall()
{
    if (InstalledPath().isEmpty())
        return Fail(QStringLiteral("%1 is not installed.").arg(m_name));
    if (RunningPid() != 0 && !Stop())
        return Fail(LastError() + QStringLiteral(" Nothing was removed."));
    // Clears a stale pid file left by a server that ended by itself; there may be none, so the
    // result is ignored. The record goes last, since it alone makes the service installed.
    QFile::remove(PidPath());
    if (!QFile::remove(RecordPath()))
        return Fail(QStringLiteral("Could not remove %1.").arg(RecordPath()));
    return Succeed();
}

} // namespace Platform
} // namespace Quorvel
