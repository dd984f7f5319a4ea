// Another program holding the write lock of an SQLite file: python3's sqlite3
// module in a child process opens the file, starts an immediate transaction
// and writes a row of Info (so the lock is a real writer's), then holds it
// until the given number of seconds has passed or Release() is called. A
// writer that holds the file when the holder starts (the server storing a
// row) is waited for, as any other program would: SQLite's busy timeout.
#pragma once

#include <QProcess>
#include <QString>
#include <QTest>

#include "tests/support/waituntil.h"

namespace QvTest {

class TDatabaseLockHolder
{
public:
    /** Starts the holder; Locked() tells whether it holds the lock. A
     *  holdSeconds of 0 holds until Release(). */
    TDatabaseLockHolder(const QString &databasePath, int holdSeconds = 0)
    {
        static const char *const kScript =
            "import sqlite3, sys, select\n"
            "c = sqlite3.connect(sys.argv[1], timeout=float(sys.argv[3]), isolation_level=None)\n"
            "c.execute('BEGIN IMMEDIATE')\n"
            "c.execute('UPDATE Info SET heartbeat=heartbeat')\n"
            "print('locked', flush=True)\n"
            "hold = float(sys.argv[2])\n"
            "select.select([sys.stdin], [], [], hold if hold > 0 else None)\n"
            "c.execute('COMMIT')\n"
            "c.close()\n"
            "print('released', flush=True)\n";
        m_process.start(QStringLiteral("python3"),
                        {QStringLiteral("-c"), QString::fromLatin1(kScript), databasePath,
                         QString::number(holdSeconds), QString::number(kDefaultWaitMs / 1000)});
        m_locked = m_process.waitForStarted(kDefaultWaitMs)
                   && QvTest::WaitUntil([&] { return Output().contains("locked") || m_process.state() == QProcess::NotRunning; },
                                        2 * kDefaultWaitMs)
                   && Output().contains("locked");
    }
    ~TDatabaseLockHolder()
    {
        Release();
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    bool Locked() const { return m_locked; }
    /** True while the holder still holds the lock it took. */
    bool Holding() { return m_locked && m_process.state() == QProcess::Running && !Output().contains("released"); }
    QString Error() { return QString::fromUtf8(m_process.readAllStandardError()); }

    /** Ends the transaction now; true once the lock is released. */
    bool Release()
    {
        if (m_process.state() == QProcess::NotRunning)
            return Output().contains("released");
        m_process.write("release\n");
        m_process.closeWriteChannel();
        return WaitReleased(kDefaultWaitMs);
    }
    /** Waits for the holder to release the lock by itself. */
    bool WaitReleased(int timeoutMs)
    {
        return QvTest::WaitUntil([&] { return Output().contains("released"); }, timeoutMs);
    }

private:
    QByteArray Output()
    {
        m_out += m_process.readAllStandardOutput();
        return m_out;
    }

    QProcess m_process;
    QByteArray m_out;
    bool m_locked = false;
};

} // namespace QvTest
