/*
 * File, link and process checks that the test suites share. Plain helpers report failure through
 * their return value, while the TOutsideFile methods and the sanitizer check record it in the
 * running test and carry on. Reading, writing and mode helpers also serve as the base of the
 * outside-file checks.
 */
#include "tests/support/testsupport.h"
#include "tests/support/waituntil.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace QvTest {

QByteArray ReadFileBytes(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

unsigned FileMode(const QString &path, unsigned *gid)
{
    struct stat st {};
    // stat follows links, so a link yields the mode and group of its target.
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return 0;
    if (gid)
        *gid = st.st_gid;
    // The mask drops the file type: a regular file's 0100644 becomes 0644.
    return st.st_mode & 07777;
}

bool WaitForFileLines(const QString &path, int lines, int timeoutMs)
{
    // Counts newlines, so a last line still being written does not count, and a file not yet
    // created reads as empty and is polled again.
    return WaitUntil([&] { return ReadFileBytes(path).count('\n') >= lines; }, timeoutMs);
}

bool WriteFileBytes(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return f.write(bytes) == bytes.size();
}

TOutsideFile::TOutsideFile(const QString &path) : path(path)
{
    EXPECT_TRUE(WriteFileBytes(path, bytes)) << path.toStdString();
    // Set explicitly because the umask shapes the mode of a newly created file, and
    // ExpectUnchanged compares with exactly 0644.
    EXPECT_EQ(::chmod(QFile::encodeName(path).constData(), 0644), 0) << path.toStdString();
}

void TOutsideFile::PlantAt(const QString &link) const
{
    // symlink fails when the name is taken; remove deletes an old link itself, not its target.
    QFile::remove(link);
    EXPECT_EQ(::symlink(QFile::encodeName(path).constData(), QFile::encodeName(link).constData()), 0)
        << link.toStdString();
}

void TOutsideFile::ExpectUnchanged(const char *when) const
{
    EXPECT_EQ(ReadFileBytes(path), bytes) << when;
    EXPECT_EQ(FileMode(path), 0644u) << when;
}

bool IsSymbolicLink(const QString &path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISLNK(st.st_mode);
}

void ExpectNoSanitizerReport(const QByteArray &errorOutput, const QString &program)
{
    for (const char *marker : {"WARNING: ThreadSanitizer", "ERROR: AddressSanitizer", "SUMMARY: UndefinedBehaviorSanitizer"}) {
        const int at = errorOutput.indexOf(marker);
        if (at >= 0)
            ADD_FAILURE() << program.toStdString() << " reported:\n" << errorOutput.mid(at).toStdString();
    }
}

int OpenDescriptors(qint64 pid)
{
    const QByteArray path = pid == 0 ? QByteArray("/proc/self/fd") : "/proc/" + QByteArray::number(pid) + "/fd";
    DIR *dir = ::opendir(path.constData());
    if (!dir)
        return -1;
    int count = 0;
    // Skips "." and ".."; the remaining entries are named by descriptor number.
    while (const dirent *entry = ::readdir(dir))
        count += entry->d_name[0] != '.';
    ::closedir(dir);
    return pid == 0 ? count - 1 : count; // the listing's own descriptor
}

} // namespace QvTest
