// webroot - the web server's drive: built-in files or a confined folder.
#include "foundation/webroot.h"

#include <QByteArray>
#include <QFileInfo>

#include <cstdio>
#include <cstring>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace Quorvel {

namespace {

// The real path of the file that `path` names below the drive's root, or
// an empty text when the request must be refused.
QString ConfinedPath(const char *path)
{
    const char *root = Vfs_Root(0);
    if (!path || !root || root[0] == '\0')
        return QString();
    const size_t rootLength = std::strlen(root);
    if (std::strncmp(path, root, rootLength) != 0)
        return QString();
    const char *rest = path + rootLength;
    // "/srvx/a" is not below the root "/srv".
    if (root[rootLength - 1] != '/' && rest[0] != '/')
        return QString();

    // Decoded before any check, so an encoded "%2e%2e" or "%5c" is seen.
    const QByteArray decoded = QByteArray::fromPercentEncoding(QByteArray(rest));
    if (decoded.contains('\\') || decoded.contains('\0'))
        return QString();
    QByteArrayList kept;
    for (const QByteArray &segment : decoded.split('/')) {
        if (segment.isEmpty())
            continue;
        if (segment == "." || segment == "..")
            return QString();
        kept.append(segment);
    }
    if (kept.isEmpty())
        return QString();

    const QString realRoot = QFileInfo(QString::fromLocal8Bit(root)).canonicalFilePath();
    if (realRoot.isEmpty())
        return QString();
    const QString candidate = realRoot + QLatin1Char('/') + QString::fromLocal8Bit(kept.join('/'));
    // Symbolic links are resolved here: one that leads out of the root is
    // caught by the prefix test.
    const QFileInfo info(candidate);
    const QString real = info.canonicalFilePath();
    const QString prefix = realRoot.endsWith(QLatin1Char('/')) ? realRoot : realRoot + QLatin1Char('/');
    if (real.isEmpty() || !real.startsWith(prefix) || !QFileInfo(real).isFile())
        return QString();
    return real;
}

std::FILE *OpenReadOnly(const QString &real)
{
    const QByteArray local = real.toLocal8Bit();
#ifdef Q_OS_UNIX
    // The real path has no links left; a link put in its place since then
    // is not followed.
    const int fd = ::open(local.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return nullptr;
    struct stat status;
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    std::FILE *stream = ::fdopen(fd, "rb");
    if (!stream)
        ::close(fd);
    return stream;
#else
    return std::fopen(local.constData(), "rb");
#endif
}

} // namespace

bool QtDiskOpen(const char *path, TQK_VfsFile *file, int32_t mode)
{
    if (!file || (mode != TQK_VFS_READ && mode != (TQK_VFS_READ | TQK_VFS_TEXT)))
        return false;
    const QString real = ConfinedPath(path);
    if (real.isEmpty())
        return false;
    std::FILE *stream = OpenReadOnly(real);
    if (!stream)
        return false;
    file->handle = stream;
    return true;
}

bool QtDiskFileExists(const char *path)
{
    TQK_VfsFile file;
    if (!Vfs_Open(path, &file, TQK_VFS_READ))
        return false;
    Vfs_Close(&file);
    return true;
}

bool QtDiskDirExists(const char *)
{
    return false;
}

bool MountWebRoot(const QString &root, bool embedded, const TQK_VfsEmbeddedFile *files)
{
    const QByteArray local = root.toLocal8Bit();
    if (local.isEmpty())
        return false;
    bool mounted;
    if (embedded) {
        mounted = Vfs_MountEmbedded(0, local.constData(), files);
    } else {
        TQK_VfsOps ops;
        Vfs_GetStdioOps(&ops);
        ops.open = QtDiskOpen;
        ops.exists = QtDiskFileExists;
        ops.dirExists = QtDiskDirExists;
        // Read-only: nothing below the root is written, renamed or removed.
        ops.remove = nullptr;
        ops.write = nullptr;
        ops.rename = nullptr;
        mounted = Vfs_MountOps(0, &ops, local.constData());
    }
    return mounted && Vfs_Enable(0);
}

} // namespace Quorvel
