// Small helpers shared by the test suites: scratch folders, reserved and
// closed loopback ports and fixture paths. Nothing here fakes a component under test.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <utility>

namespace QvTest {

/** A TCP port held for one test for as long as this object lives, for a
 *  server the test cannot ask to bind port 0 (a program started as a child
 *  process that takes its port from the settings file). The port lies
 *  outside the kernel's ephemeral range, so no socket is ever given it
 *  automatically, and an exclusive lock on a per-port file in a folder all
 *  test processes share keeps every other test from taking it; it was not
 *  bound by anybody when it was handed out. Port() is 0 when none is left. */
class TReservedPort
{
public:
    TReservedPort();
    ~TReservedPort();
    TReservedPort(const TReservedPort &) = delete;
    TReservedPort &operator=(const TReservedPort &) = delete;

    quint16 Port() const { return m_port; }

    /** The first and last port handed out: the ports just below the
     *  kernel's ephemeral range, or just above it when too few lie below. */
    static std::pair<quint16, quint16> Range();

private:
    int m_lock = -1;
    quint16 m_port = 0;
};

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

/** The descriptors a process has open (this process when pid is 0, not
 *  counting the one the count itself takes); -1 when they cannot be listed. */
int OpenDescriptors(qint64 pid = 0);

/** Reads a whole file; an empty array when it cannot be read. */
QByteArray ReadFileBytes(const QString &path);

/** A file's permission bits (setuid, setgid and sticky included), 0 when it
 *  does not exist; its group id goes to *gid when asked. */
unsigned FileMode(const QString &path, unsigned *gid = nullptr);

/** Waits until a file holds at least `lines` lines (a helper process
 *  reporting that it is ready); false when timeoutMs passes first. */
bool WaitForFileLines(const QString &path, int lines, int timeoutMs = 20000);

/** Writes a whole file, creating its folder; false on failure. */
bool WriteFileBytes(const QString &path, const QByteArray &bytes);

/** A file outside the data folder that a link planted by another account
 *  names (a stand-in for /etc/passwd): made 0644 with a line of text, so a
 *  test can show nothing read, wrote or changed its mode through the link. */
struct TOutsideFile
{
    explicit TOutsideFile(const QString &path);
    /** Replaces whatever is at link by a symbolic link to this file. */
    void PlantAt(const QString &link) const;
    /** Fails the test (naming when) unless the bytes and mode are as made. */
    void ExpectUnchanged(const char *when) const;

    QString path;
    QByteArray bytes = "root:x:0:0:root:/root:/bin/sh\n";
};

/** Whether path is a symbolic link (not followed). */
bool IsSymbolicLink(const QString &path);

/** Runs a program (no shell) and returns its exit code, -1 when it could
 *  not start or did not end within timeoutMs. Output goes to *output. */
int RunProgram(const QString &program, const QStringList &arguments,
               QByteArray *output = nullptr, int timeoutMs = 30000);

/** Fails the running test when a child program's error output holds a
 *  sanitizer report: a child that is killed at the end of a test never
 *  reaches the exit code its report would have set. */
void ExpectNoSanitizerReport(const QByteArray &errorOutput, const QString &program);

} // namespace QvTest
