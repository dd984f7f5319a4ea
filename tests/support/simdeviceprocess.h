// The simulated device program (tools/simdevice) run as a child process and steered through its standard input, for tests that need a real device peer.
//
// Header-only: it finds the program under the build tree of the test that
// includes it (QV_BINARY_ROOT). Every command waits for its one-line answer.
// The child ends when this object goes (its input closes), also when a test
// fails part-way.
#pragma once
#include <QByteArray>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <gtest/gtest.h>

#include "tests/support/testsupport.h"

namespace QvTest {

class TSimDeviceProcess
{
public:
    static QString ProgramPath()
    {
#ifdef QV_BINARY_ROOT
        return QStringLiteral(QV_BINARY_ROOT "/tools/simdevice/qv_simdevice");
#else
        return QStringLiteral("qv_simdevice");
#endif
    }

    ~TSimDeviceProcess() { Stop(); }

    /** Starts the program with the arguments and waits for its "ready"
     *  line; a failure (also in Error()) says why it did not come: the
     *  process's error, its exit, or the wait running out, with its
     *  standard error. */
    ::testing::AssertionResult Start(const QStringList &arguments, int timeoutMs = 30000)
    {
        m_process.setProgram(ProgramPath());
        m_process.setArguments(arguments);
        m_process.setProcessChannelMode(QProcess::SeparateChannels);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The child is a peer, not the code under test: its leak report would
        // only add noise to the test's output.
        env.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
        m_process.setProcessEnvironment(env);
        QElapsedTimer waited;
        waited.start();
        m_process.start();
        if (!m_process.waitForStarted(timeoutMs)) {
            m_error = QStringLiteral("not started after %1 ms: %2").arg(waited.elapsed()).arg(m_process.errorString());
            return ::testing::AssertionFailure() << m_error.toStdString();
        }
        m_ready = ReadLine(timeoutMs);
        if (!m_ready.startsWith(QLatin1String("ready"))) {
            const QString how = m_process.state() == QProcess::NotRunning
                                    ? QStringLiteral("ended (exit %1)").arg(m_process.exitCode())
                                    : QStringLiteral("still running");
            m_error = QStringLiteral("no ready line after %1 ms, %2: \"%3\" %4")
                          .arg(waited.elapsed())
                          .arg(how, m_ready, QString::fromUtf8(m_process.readAllStandardError()));
            return ::testing::AssertionFailure() << m_error.toStdString();
        }
        return ::testing::AssertionSuccess();
    }

    /** The "ready" line's "serial:port" pairs. */
    QStringList ReadyDevices() const { return m_ready.mid(5).split(QLatin1Char(' '), Qt::SkipEmptyParts); }

    /** Port of the n-th device of the ready line (listen mode). */
    quint16 Port(int n = 0) const { return quint16(ReadyDevices().value(n).section(QLatin1Char(':'), 1).toUInt()); }
    QString Serial(int n = 0) const { return ReadyDevices().value(n).section(QLatin1Char(':'), 0, 0); }

    /** Sends one command and returns its answer line ("ok ..." or "error ..."). */
    QString Command(const QString &line, int timeoutMs = 30000)
    {
        m_process.write(line.toUtf8() + '\n');
        m_process.waitForBytesWritten(timeoutMs);
        return ReadLine(timeoutMs);
    }

    /** The answer after "ok " of a command that must succeed; empty on an
     *  error (which the test reports). */
    QString Ok(const QString &line)
    {
        const QString answer = Command(line);
        EXPECT_TRUE(answer.startsWith(QLatin1String("ok"))) << line.toStdString() << ": " << answer.toStdString();
        return answer.startsWith(QLatin1String("ok ")) ? answer.mid(3) : QString();
    }

    /** The request targets the device has received. */
    QStringList Requests(const QString &device = QStringLiteral("#0"))
    {
        return Ok(QStringLiteral("requests ") + device).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    }

    void Stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
        ExpectNoSanitizerReport(m_process.readAllStandardError(), ProgramPath());
    }

    QString Error() const { return m_error; }

private:
    QString ReadLine(int timeoutMs)
    {
        const QDeadlineTimer deadline(timeoutMs);
        while (!m_process.canReadLine()) {
            if (deadline.hasExpired() || m_process.state() == QProcess::NotRunning)
                return QString();
            m_process.waitForReadyRead(int(std::max<qint64>(1, std::min<qint64>(deadline.remainingTime(), 100))));
        }
        return QString::fromUtf8(m_process.readLine()).trimmed();
    }

    QProcess m_process;
    QString m_ready;
    QString m_error;
};

} // namespace QvTest
