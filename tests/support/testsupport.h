// Small helpers shared by the test suites: files, their modes and links,
// descriptors, a child's sanitizer report. Nothing here starts a thread, a
// socket or a child program (ports.h and runprogram.h do), so unit files may
// include it; nothing here fakes a component under test.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace QvTest {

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

/** Fails the running test when a child program's error output holds a
 *  sanitizer report: a child that is killed at the end of a test never
 *  reaches the exit code its report would have set. */
void ExpectNoSanitizerReport(const QByteArray &errorOutput, const QString &program);

} // namespace QvTest
