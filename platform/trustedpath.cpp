/*
 * Opens a folder or a program by walking its absolute path from "/" one name at a time, each
 * looked up on the descriptor of the folder before it. OpenFolderFromRoot hands the pending names
 * to Step, which checks who could change each entry, then goes down, goes back up for "..", or
 * puts a link's target in front of the names left. TWalk holds the open folders meanwhile.
 * OpenTrustedProgram walks to the program's folder this way, then checks the file on its own
 * descriptor.
 */
#include "platform/trustedpath.h"

#include <QFile>
#include <QStringList>

#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/nofollowfile.h"
#include "platform/systemfunctions.h"

namespace Quorvel {
namespace Platform {

namespace {

// Ends a loop of links: 40 are followed in one walk, the 41st is refused.
const int kMostLinks = 40;

bool OwnedByUs(const struct stat &st)
{
    return st.st_uid == 0 || st.st_uid == ::geteuid();
}

// Whether no account but root and ours can change the entry of folder that
// is entry: the folder is ours and writable by no other, or sticky and the
// entry ours.
} // namespace

bool FolderKeepsEntry(const struct stat &folder, const struct stat &entry)
{
    if (!OwnedByUs(folder))
        return false;
    // Tests the write bits of group and others: 0755 has neither and passes; 0775 goes on to the
    // sticky test, where 01777 passes only for an entry owned by root or us.
    if ((folder.st_mode & 022) == 0)
        return true;
    return (folder.st_mode & S_ISVTX) && OwnedByUs(entry);
}

namespace {

QString Because(const QString &path, int code)
{
    return QStringLiteral("%1: %2").arg(path, ErrorCodeText(code));
}

QString MayBeChanged(const QString &path)
{
    return QStringLiteral("%1 may be changed by another account than root").arg(path);
}

// A stack of open folders: fds and stats grow and shrink together, "/" stays at the bottom, and
// shown is the top folder's path with a trailing slash.
struct TWalk
{
    std::vector<int> fds; // the folders walked, "/" first
    std::vector<struct stat> stats;
    QString shown = QStringLiteral("/");

    ~TWalk()
    {
        for (int fd : fds)
            ::close(fd);
    }
    // Hands the top descriptor to the caller, who must close it, as the destructor no longer will.
    // The matching stats entry stays, so a walk that goes on must pop it too.
    int Take()
    {
        const int fd = fds.back();
        fds.pop_back();
        return fd;
    }
    void Reset()
    {
        while (fds.size() > 1) {
            ::close(Take());
            stats.pop_back();
        }
        shown = QStringLiteral("/");
    }
};

// One name taken from the folder on top of the walk; false with *error.
bool Step(TWalk &walk, const QString &name, QStringList &pending, int &links, bool create, unsigned mode,
          QString *error)
{
    if (name == QLatin1String("..")) {
        if (walk.fds.size() > 1) {
            ::close(walk.Take());
            walk.stats.pop_back();
            // In "/a/b/" the search starts before the last slash, finds index 2 and keeps "/a/".
            walk.shown = walk.shown.left(walk.shown.lastIndexOf(QLatin1Char('/'), -2) + 1);
        }
        return true;
    }
    const QByteArray native = QFile::encodeName(name);
    const QString path = walk.shown + name;
    const int here = walk.fds.back();
    struct stat st {};
    if (::fstatat(here, native.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        const int code = errno;
        // A missing folder is made if asked for; EEXIST means another process made it first.
        // Either way it is looked up again and checked like one that was there.
        if (code != ENOENT || !create || (::mkdirat(here, native.constData(), mode) != 0 && errno != EEXIST)
            || ::fstatat(here, native.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            *error = Because(path, code == ENOENT && create ? errno : code);
            return false;
        }
    }
    if (!FolderKeepsEntry(walk.stats.back(), st)) {
        *error = MayBeChanged(walk.shown);
        return false;
    }
    if (S_ISLNK(st.st_mode)) {
        // Made by root or this account, in a folder no other can change.
        char target[4096];
        const ssize_t size = ::readlinkat(here, native.constData(), target, sizeof target - 1);
        if (size <= 0 || ++links > kMostLinks) {
            *error = LinkRefusedText(path);
            return false;
        }
        const QString text = QFile::decodeName(QByteArray(target, int(size)));
        if (text.startsWith(QLatin1Char('/')))
            walk.Reset();
        // With "c" still pending, a link to "x/y" leaves x, y, c. A relative target goes on from
        // the folder that holds the link, still on top.
        pending = text.split(QLatin1Char('/'), Qt::SkipEmptyParts) + pending;
        return true;
    }
    if (!S_ISDIR(st.st_mode)) {
        *error = QStringLiteral("%1 is not a folder").arg(path);
        return false;
    }
    const int next = ::openat(here, native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat opened {};
    // The name may have come to mean something else since fstatat; the same inode and device show
    // that the folder checked is the one opened.
    if (next < 0 || ::fstat(next, &opened) != 0 || opened.st_ino != st.st_ino || opened.st_dev != st.st_dev) {
        *error = next < 0 ? Because(path, errno) : QStringLiteral("%1 changed while it was opened").arg(path);
        if (next >= 0)
            ::close(next);
        return false;
    }
    walk.fds.push_back(next);
    walk.stats.push_back(opened);
    walk.shown = path + QLatin1Char('/');
    return true;
}

} // namespace

int OpenFolderFromRoot(const QString &path, bool create, unsigned mode, QString *error)
{
    QString ignored;
    QString &why = error ? *error : ignored;
    if (!path.startsWith(QLatin1Char('/'))) {
        why = QStringLiteral("%1 is not an absolute path").arg(path);
        return -1;
    }
    TWalk walk;
    const int root = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st {};
    if (root < 0 || ::fstat(root, &st) != 0) {
        why = Because(QStringLiteral("/"), errno);
        if (root >= 0)
            ::close(root);
        return -1;
    }
    walk.fds.push_back(root);
    walk.stats.push_back(st);
    if (!OwnedByUs(st)) {
        why = MayBeChanged(QStringLiteral("/"));
        return -1;
    }
    QStringList pending = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    int links = 0;
    while (!pending.isEmpty()) {
        const QString name = pending.takeFirst();
        if (name == QLatin1String("."))
            continue;
        if (!Step(walk, name, pending, links, create, mode, &why))
            return -1;
    }
    // Step checks a folder's owner only when taking an entry from it, so the last one is checked
    // here.
    if (!OwnedByUs(walk.stats.back())) {
        why = MayBeChanged(walk.shown);
        return -1;
    }
    return walk.Take();
}

int OpenTrustedProgram(const QString &path, QString *error)
{
    QString ignored;
    QString &why = error ? *error : ignored;
    // "/usr/bin/tool" splits into the folder "/usr/bin" and the name "tool"; for "/tool" the
    // folder is "/" itself.
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    const QString name = path.mid(slash + 1);
    if (slash < 0 || name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")) {
        why = QStringLiteral("%1 is not an absolute path to a program").arg(path);
        return -1;
    }
    const int folder = OpenFolderFromRoot(slash == 0 ? QStringLiteral("/") : path.left(slash), false, 0, &why);
    if (folder < 0)
        return -1;
    struct stat folderStat {};
    ::fstat(folder, &folderStat);
    const int fd = ::openat(folder, QFile::encodeName(name).constData(), O_RDONLY | O_NOFOLLOW);
    // Kept before close, which may overwrite errno.
    const int code = errno;
    ::close(folder);
    if (fd < 0) {
        why = code == ELOOP ? LinkRefusedText(path) : Because(path, code);
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        why = QStringLiteral("%1 is not a plain file").arg(path);
    else if (!FolderKeepsEntry(folderStat, st) || !OwnedByUs(st) || (st.st_mode & 022) != 0)
        why = MayBeChanged(path);
    else if ((st.st_mode & 0111) == 0)
        why = QStringLiteral("%1 is not executable").arg(path);
    if (!why.isEmpty()) {
        ::close(fd);
        return -1;
    }
    return fd;
}

QString ProgramOfDescriptor(int fd)
{
    // For fd 7 this is "/proc/self/fd/7"; self is the process that opens the name, so a child must
    // have inherited fd 7.
    return QStringLiteral("/proc/self/fd/%1").arg(fd);
}

} // namespace Platform
} // namespace Quorvel
