#include "foundation/settingscopy.h"

#include <QDateTime>
#include <QDir>
#include <QFile>

#include <mutex>

#include <cerrno>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/nofollowfile.h"
#include "platform/systemfunctions.h"

namespace Quorvel {
namespace Server {

namespace {

// A settings file larger than this is no settings file of this program.
const qint64 kMaxSettingsBytes = 64 * 1024 * 1024;

// The program's folder of working copies. Never destroyed: a settings
// object may end after the program's static objects have gone.
struct TFolder
{
    std::mutex lock;
    // The descriptor every copy's name goes through. It keeps its number
    // for the program's life: while no folder is live it is /dev/null, so
    // a name through it reaches nothing.
    int fd = -1;
    bool live = false;
    QByteArray temp; // the temporary folder it was made in
    QByteArray name; // its name there
    dev_t dev = 0;
    ino_t ino = 0;
    int users = 0;
    quint64 names = 0;
    qint64 lastStampMs = 0;
};

TFolder &Folder()
{
    static TFolder *const folder = new TFolder;
    return *folder;
}

QString ErrorText(int code)
{
    return Platform::ErrorCodeText(code);
}

// Puts newFd's file at the number every copy's name goes through.
void Install(TFolder &f, int newFd)
{
    if (f.fd < 0)
        f.fd = ::fcntl(newFd, F_DUPFD_CLOEXEC, 0);
    else
        (void)::dup3(newFd, f.fd, O_CLOEXEC);
    ::close(newFd);
}

void InstallNothing(TFolder &f)
{
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null >= 0)
        Install(f, null);
}

// Removes every entry of the folder open at dirFd, without following a
// link (a link is removed as a name); a folder inside goes only when empty.
void EmptyFolder(int dirFd)
{
    const int listFd = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    if (listFd < 0)
        return;
    DIR *dir = ::fdopendir(listFd);
    if (!dir) {
        ::close(listFd);
        return;
    }
    ::rewinddir(dir);
    while (const struct dirent *entry = ::readdir(dir)) {
        const char *n = entry->d_name;
        if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0')))
            continue;
        if (::unlinkat(dirFd, n, 0) != 0 && errno == EISDIR)
            (void)::unlinkat(dirFd, n, AT_REMOVEDIR);
    }
    ::closedir(dir);
}

// Removes the name in the folder open at parentFd when it still names the
// folder (dev, ino): a link or another folder put in its place stays.
void RemoveFolderName(int parentFd, const char *name, dev_t dev, ino_t ino)
{
    struct stat st;
    if (::fstatat(parentFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) && st.st_dev == dev
        && st.st_ino == ino)
        (void)::unlinkat(parentFd, name, AT_REMOVEDIR);
}

// A folder of this account's own, made by mkdtemp: 0700.
bool IsOwnPrivateFolder(const struct stat &st)
{
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// Folders left by programs of this account that ended without removing
// theirs (killed, or crashed) are removed: each name carries its pid.
void RemoveFoldersOfEndedPrograms(const QByteArray &temp)
{
    const int tempFd = ::open(temp.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (tempFd < 0)
        return;
    const int listFd = ::fcntl(tempFd, F_DUPFD_CLOEXEC, 0);
    DIR *dir = listFd < 0 ? nullptr : ::fdopendir(listFd);
    if (!dir) {
        if (listFd >= 0)
            ::close(listFd);
        ::close(tempFd);
        return;
    }
    while (const struct dirent *entry = ::readdir(dir)) {
        const QByteArray name(entry->d_name);
        if (!name.startsWith("qvsettings-"))
            continue;
        bool ok = false;
        const qint64 pid = name.split('-').value(1).toLongLong(&ok);
        if (!ok || pid <= 0 || ::kill(pid_t(pid), 0) == 0 || errno != ESRCH)
            continue;
        const int sub = ::openat(tempFd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0)
            continue;
        struct stat st;
        if (::fstat(sub, &st) == 0 && IsOwnPrivateFolder(st)) {
            EmptyFolder(sub);
            RemoveFolderName(tempFd, name.constData(), st.st_dev, st.st_ino);
        }
        ::close(sub);
    }
    ::closedir(dir);
    ::close(tempFd);
}

bool IsLive(const TFolder &f)
{
    struct stat st;
    // A removed folder has no links left: nothing can be made in it.
    return f.live && f.fd >= 0 && ::fstat(f.fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_nlink > 0;
}

// Empty, or the words of why no folder could be made.
QString MakeFolder(TFolder &f, const QString &realPath)
{
    const QByteArray temp = QFile::encodeName(QDir::tempPath());
    RemoveFoldersOfEndedPrograms(temp);
    QByteArray name = temp + "/qvsettings-" + QByteArray::number(::getpid()) + "-XXXXXX";
    const auto fail = [&](const QString &why) {
        return QStringLiteral("The settings file %1 cannot be taken in: no working folder could be made in %2 "
                              "(%3)")
            .arg(realPath, QFile::decodeName(temp), why);
    };
    if (!::mkdtemp(name.data()))
        return fail(ErrorText(errno));
    const int fd = ::open(name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0 || !IsOwnPrivateFolder(st)) {
        const int code = errno;
        if (fd >= 0)
            ::close(fd);
        return fail(fd < 0 ? ErrorText(code) : QStringLiteral("another program's folder stands at its name"));
    }
    Install(f, fd);
    if (f.fd < 0)
        return fail(ErrorText(EMFILE));
    f.live = true;
    f.temp = temp;
    f.name = name.mid(temp.size() + 1);
    f.dev = st.st_dev;
    f.ino = st.st_ino;
    return QString();
}

void RemoveFolder(TFolder &f)
{
    if (!f.live)
        return;
    EmptyFolder(f.fd);
    const int tempFd = ::open(f.temp.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (tempFd >= 0) {
        RemoveFolderName(tempFd, f.name.constData(), f.dev, f.ino);
        ::close(tempFd);
    }
    f.live = false;
    InstallNothing(f);
}

bool WriteAll(int fd, const QByteArray &bytes)
{
    qint64 done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

} // namespace

TSettingsCopy::TSettingsCopy()
{
    TFolder &f = Folder();
    std::lock_guard<std::mutex> lock(f.lock);
    if (f.fd < 0)
        InstallNothing(f);
    ++f.users;
    m_name = "settings-" + QByteArray::number(++f.names);
    m_path = QStringLiteral("/proc/self/fd/%1/").arg(f.fd) + QString::fromLatin1(m_name);
}

TSettingsCopy::~TSettingsCopy()
{
    Remove();
    TFolder &f = Folder();
    std::lock_guard<std::mutex> lock(f.lock);
    if (--f.users == 0)
        RemoveFolder(f);
}

QString TSettingsCopy::Put(const QByteArray &bytes, const QString &realPath)
{
    TFolder &f = Folder();
    std::lock_guard<std::mutex> lock(f.lock);
    if (!IsLive(f)) {
        const QString error = MakeFolder(f, realPath);
        if (!error.isEmpty())
            return error;
    }
    const auto fail = [&](int code) {
        (void)::unlinkat(f.fd, m_name.constData(), 0);
        return QStringLiteral("The settings file %1 cannot be taken in: its working copy in %2 could not be "
                              "written (%3)")
            .arg(realPath, QFile::decodeName(f.temp), ErrorText(code));
    };
    (void)::unlinkat(f.fd, m_name.constData(), 0);
    const int fd = ::openat(f.fd, m_name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return fail(errno);
    // The store reads its file again only when its size or time stamp
    // differs from what it last saw: every copy gets a time of its own, a
    // present one (cleaners go by age).
    const qint64 ms = qMax(QDateTime::currentMSecsSinceEpoch(), f.lastStampMs + 1);
    f.lastStampMs = ms;
    const struct timespec times[2] = {{time_t(ms / 1000), long(ms % 1000) * 1000000},
                                      {time_t(ms / 1000), long(ms % 1000) * 1000000}};
    if (!WriteAll(fd, bytes) || ::futimens(fd, times) != 0) {
        const int code = errno;
        ::close(fd);
        return fail(code);
    }
    if (::close(fd) != 0)
        return fail(errno);
    return QString();
}

QString TSettingsCopy::Take(QByteArray *bytes, const QString &realPath)
{
    bytes->clear();
    QString error;
    {
        TFolder &f = Folder();
        std::lock_guard<std::mutex> lock(f.lock);
        const int fd = ::openat(f.fd, m_name.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        bool ok = fd >= 0;
        int code = errno;
        char buffer[65536];
        while (ok) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            code = errno;
            if (n <= 0 || bytes->size() > kMaxSettingsBytes) {
                ok = n == 0;
                break;
            }
            bytes->append(buffer, int(n));
        }
        if (fd >= 0)
            ::close(fd);
        if (!ok)
            error = QStringLiteral("%1: the settings could not be read back from their working copy (%2)")
                        .arg(realPath, ErrorText(code));
    }
    Remove();
    return error;
}

void TSettingsCopy::Remove()
{
    TFolder &f = Folder();
    std::lock_guard<std::mutex> lock(f.lock);
    if (f.live)
        (void)::unlinkat(f.fd, m_name.constData(), 0);
}

QString TSettingsCopy::ReadReal(const QString &realPath, unsigned narrowTo, QByteArray *bytes, bool *exists)
{
    QString error;
    const Platform::eNoFollowRead read =
        Platform::ReadFileNoFollow(realPath, kMaxSettingsBytes, bytes, &error, narrowTo);
    *exists = read == Platform::eNoFollowRead::Read;
    if (read == Platform::eNoFollowRead::Refused)
        return error;
    if (bytes->size() > kMaxSettingsBytes) {
        bytes->clear();
        return QStringLiteral("%1 is larger than any settings file (more than %2 MiB)")
            .arg(realPath)
            .arg(kMaxSettingsBytes / (1024 * 1024));
    }
    return QString();
}

} // namespace Server
} // namespace Quorvel
