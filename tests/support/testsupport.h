// Small helpers shared by the test suites: scratch folders, free loopback
// ports and fixture paths. Nothing here fakes a component under test.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace QvTest {

/** Returns a TCP port on 127.0.0.1 that was free a moment ago. */
quint16 FreeTcpPort();

/** A loopback TCP port that refuses every connection for as long as this
 *  object lives: a socket bound to it that never listens, so no other
 *  program can take the port meanwhile. Port() is 0 when no socket could
 *  be bound. */
class TClosedPort
{
public:
    TClosedPort();
    ~TClosedPort();
    TClosedPort(const TClosedPort &) = delete;
    TClosedPort &operator=(const TClosedPort &) = delete;

    quint16 Port() const { return m_port; }

private:
    int m_socket = -1;
    quint16 m_port = 0;
};

/** Reads a whole file; an empty array when it cannot be read. */
QByteArray ReadFileBytes(const QString &path);

/** Waits until a file holds at least `lines` lines (a helper process
 *  reporting that it is ready); false when timeoutMs passes first. */
bool WaitForFileLines(const QString &path, int lines, int timeoutMs = 20000);

/** Writes a whole file, creating its folder; false on failure. */
bool WriteFileBytes(const QString &path, const QByteArray &bytes);

/** Runs a program (no shell) and returns its exit code, -1 when it could
 *  not start or did not end within timeoutMs. Output goes to *output. */
int RunProgram(const QString &program, const QStringList &arguments,
               QByteArray *output = nullptr, int timeoutMs = 30000);

/** Fails the running test when a child program's error output holds a
 *  sanitizer report: a child that is killed at the end of a test never
 *  reaches the exit code its report would have set. */
void ExpectNoSanitizerReport(const QByteArray &errorOutput, const QString &program);

} // namespace QvTest
