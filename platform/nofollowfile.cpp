#include "platform/nofollowfile.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <chrono>
#include <thread>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/systemfunctions.h"

namespace Quorvel {
namespace Platform {

namespace {

// The descriptor of an opened file, closed when it goes.
struct TFd
{
    int fd = -1;
    ~TFd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

QString Because(const QString &path, int code)
{
    return QStringLiteral("%1: %2").arg(path, ErrorCodeText(code));
}

// Opens the plain file at path without following a link; -1 with *error
// set (empty when nothing is there).
int OpenPlainFile(const QString &path, int flags, QString *error)
{
    error->clear();
    const QByteArray native = QFile::encodeName(path);
    if (native.isEmpty()) {
        *error = Because(path, ENOENT);
        return -1;
    }
    int fd;
    do {
        fd = ::open(native.constData(), flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int code = errno;
        struct stat st;
        if (code == ELOOP || (::lstat(native.constData(), &st) == 0 && S_ISLNK(st.st_mode)))
            *error = LinkRefusedText(path);
        else if (code != ENOENT)
            *error = Because(path, code);
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = S_ISDIR(st.st_mode) ? Because(path, EISDIR) : QStringLiteral("%1 is not a plain file").arg(path);
        ::close(fd);
        return -1;
    }
    return fd;
}

bool WriteAll(int fd, const char *data, qint64 size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size_t(size));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= n;
    }
    return true;
}

} // namespace

QString LinkRefusedText(const QString &path)
{
    return QStringLiteral("%1 is a symbolic link that is never followed").arg(path);
}

eNoFollowRead ReadFileNoFollow(const QString &path, qint64 maxBytes, QByteArray *bytes, QString *error,
                               unsigned narrowTo)
{
    bytes->clear();
    TFd file;
    file.fd = OpenPlainFile(path, O_RDONLY, error);
    if (file.fd < 0)
        return error->isEmpty() ? eNoFollowRead::Missing : eNoFollowRead::Refused;
    struct stat st;
    // A file with another name as well may be one outside the folder: its
    // mode is left alone.
    if (narrowTo != 0 && ::fstat(file.fd, &st) == 0 && st.st_nlink == 1 && (st.st_mode & 07777 & ~narrowTo) != 0)
        (void)::fchmod(file.fd, (st.st_mode & narrowTo) | (narrowTo & 0600));
    char buffer[16384];
    while (bytes->size() <= maxBytes) {
        const ssize_t n = ::read(file.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *error = Because(path, errno);
            bytes->clear();
            return eNoFollowRead::Refused;
        }
        if (n == 0)
            break;
        bytes->append(buffer, int(qMin<qint64>(n, maxBytes + 1 - bytes->size())));
    }
    return eNoFollowRead::Read;
}

QString ReplaceFileNoFollow(const QString &path, const QByteArray &bytes, unsigned mode)
{
    const QFileInfo info(path);
    const QByteArray native = QFile::encodeName(info.absoluteFilePath());
    const QByteArray folder = QFile::encodeName(info.absolutePath());
    struct stat st;
    if (::lstat(native.constData(), &st) == 0 && S_ISLNK(st.st_mode))
        return LinkRefusedText(path);
    // A name of its own beside the file; mkstemp makes it with O_EXCL, so
    // nothing planted under that name is ever opened.
    QByteArray name = folder + "/." + QFile::encodeName(info.fileName()) + ".XXXXXX";
    TFd temp;
    temp.fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (temp.fd < 0)
        return Because(path, errno);
    int failure = 0;
    if (::fchmod(temp.fd, mode) != 0 || !WriteAll(temp.fd, bytes.constData(), bytes.size()) || ::fsync(temp.fd) != 0)
        failure = errno ? errno : EIO;
    // rename replaces whatever stands at the name, a link planted since the
    // check above included, and never writes through it.
    if (failure == 0 && ::rename(name.constData(), native.constData()) != 0)
        failure = errno;
    if (failure != 0) {
        ::unlink(name.constData());
        return Because(path, failure);
    }
    TFd dir;
    dir.fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir.fd >= 0)
        (void)::fsync(dir.fd); // the rename itself reaches the disk
    return QString();
}

TFolderSaveLock::TFolderSaveLock(const QString &filePath, int waitMs, const std::function<void()> &onWait)
{
    const QByteArray folder = QFile::encodeName(QFileInfo(filePath).absolutePath());
    int fd;
    do {
        fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        m_error = Because(filePath, errno);
        return;
    }
    // flock cannot wait for a while only: it is tried again, at growing
    // intervals, until the time is up.
    using Clock = std::chrono::steady_clock;
    const Clock::time_point giveUp = Clock::now() + std::chrono::milliseconds(qMax(0, waitMs));
    std::chrono::milliseconds pause(1);
    bool waited = false;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int code = errno;
        if (code == EINTR)
            continue;
        if (code != EWOULDBLOCK || Clock::now() >= giveUp) {
            ::close(fd);
            m_error = code != EWOULDBLOCK ? Because(filePath, code)
                                          : QStringLiteral("Another program is saving %1 and did not finish "
                                                           "within %2 ms: nothing was saved")
                                                .arg(filePath)
                                                .arg(waitMs);
            return;
        }
        if (!waited && onWait)
            onWait();
        waited = true;
        std::this_thread::sleep_for(pause);
        pause = qMin(pause * 2, std::chrono::milliseconds(25));
    }
    m_fd = fd;
}

TFolderSaveLock::~TFolderSaveLock()
{
    if (m_fd >= 0)
        ::close(m_fd); // closing the last descriptor releases the lock
}

} // namespace Platform
} // namespace Quorvel
