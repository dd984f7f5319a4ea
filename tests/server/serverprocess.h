// The built server program as a child process on a test's scratch folder:
// it reads the test's settings file (PROGRAMDATA and QUORVEL_KEY_FILE are
// inherited from the test environment), and its service log comes back on
// standard error.
#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QTest>

#include "tests/support/testsupport.h"
#include "tests/support/waituntil.h"

#include <csignal>

namespace QvTest {

inline QString ServerProgramPath()
{
    return QStringLiteral(QV_BINARY_ROOT "/bin/QuorvelServer");
}

class TServerProcess
{
public:
    explicit TServerProcess(const QStringList &arguments = {QStringLiteral("-e")})
    {
        m_process.setProgram(ServerProgramPath());
        m_process.setArguments(arguments);
        m_process.setProcessEnvironment(QProcessEnvironment::systemEnvironment());
        m_process.start();
    }
    ~TServerProcess()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(10000);
        }
        ExpectNoSanitizerReport(Log().toUtf8(), ServerProgramPath());
    }

    bool Started() { return m_process.waitForStarted(10000); }
    qint64 Pid() const { return m_process.processId(); }

    /** Everything written to standard error (the service log) so far. */
    QString Log()
    {
        m_err += m_process.readAllStandardError();
        return QString::fromUtf8(m_err);
    }
    QString Out()
    {
        m_out += m_process.readAllStandardOutput();
        return QString::fromUtf8(m_out);
    }
    /** Waits until the service log holds text. */
    bool WaitForLog(const QString &text, int timeoutMs = 30000)
    {
        return QvTest::WaitUntil([&] { return Log().contains(text) || m_process.state() == QProcess::NotRunning; },
                               timeoutMs)
               && Log().contains(text);
    }
    void Signal(int signo) { ::kill(static_cast<pid_t>(m_process.processId()), signo); }
    /** Waits for the end; the exit code, or -1 for a crash or time-out. */
    int WaitForExit(int timeoutMs = 60000)
    {
        if (!m_process.waitForFinished(timeoutMs))
            return -1;
        Log();
        Out();
        return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
    }

private:
    QProcess m_process;
    QByteArray m_err, m_out;
};

} // namespace QvTest
