#include "foundation/settingscopy.h"

#include <QDir>
#include <QFile>

#include <map>
#include <mutex>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/nofollowfile.h"

namespace Quorvel {
namespace Server {

namespace {

// A settings file larger than this is no settings file of this program.
const qint64 kMaxSettingsBytes = 64 * 1024 * 1024;

struct TCopy
{
    QString path;           // the copy QSettings works on
    int users = 0;          // settings objects on the real file
    QByteArray realBytes;   // what the real file held when last read or written
    bool realExists = false;
    qint64 generation = 0;  // the copy's made-up time stamp, see WriteCopy
};

std::mutex g_lock;
std::map<QString, TCopy> g_copies;
QString g_folder; // this process's own, while any copy exists

bool MakeFolder()
{
    if (!g_folder.isEmpty())
        return true;
    QByteArray name = QFile::encodeName(QDir::tempPath()) + "/qvsettings-XXXXXX";
    if (!::mkdtemp(name.data())) // 0700, owned by this process's user
        return false;
    g_folder = QFile::decodeName(name);
    return true;
}

// Gives the copy new bytes. QSettings reads its file again only when the
// size or time stamp differs from what it last saw: each new content gets a
// time stamp of its own, far from any real time the store itself gives.
void WriteCopy(TCopy &copy, const QByteArray &bytes)
{
    if (!Platform::ReplaceFileNoFollow(copy.path, bytes, 0600).isEmpty())
        return;
    ++copy.generation;
    const struct timespec times[2] = {{copy.generation, 0}, {copy.generation, 0}};
    (void)::utimensat(AT_FDCWD, QFile::encodeName(copy.path).constData(), times, AT_SYMLINK_NOFOLLOW);
}

QString TakeInLocked(const QString &realPath, TCopy &copy, unsigned narrowTo)
{
    QByteArray bytes;
    QString error;
    const Platform::eNoFollowRead read =
        Platform::ReadFileNoFollow(realPath, kMaxSettingsBytes, &bytes, &error, narrowTo);
    if (read == Platform::eNoFollowRead::Refused)
        return error;
    if (bytes.size() > kMaxSettingsBytes)
        return QStringLiteral("%1 is larger than any settings file").arg(realPath);
    const bool exists = read == Platform::eNoFollowRead::Read;
    if (exists == copy.realExists && bytes == copy.realBytes)
        return QString();
    copy.realBytes = bytes;
    copy.realExists = exists;
    WriteCopy(copy, bytes);
    return QString();
}

} // namespace

QString TSettingsCopy::Acquire(const QString &realPath, unsigned mode, QString *loadError)
{
    std::lock_guard<std::mutex> lock(g_lock);
    loadError->clear();
    auto found = g_copies.find(realPath);
    if (found == g_copies.end()) {
        if (!MakeFolder()) {
            *loadError = QStringLiteral("No private folder for the settings of %1").arg(realPath);
            return QString();
        }
        QByteArray name = QFile::encodeName(g_folder) + "/settings-XXXXXX";
        const int fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd < 0) {
            *loadError = QStringLiteral("No private copy for the settings of %1").arg(realPath);
            return QString();
        }
        ::close(fd);
        TCopy fresh;
        fresh.path = QFile::decodeName(name);
        found = g_copies.emplace(realPath, fresh).first;
    }
    ++found->second.users;
    *loadError = TakeInLocked(realPath, found->second, mode);
    return found->second.path;
}

void TSettingsCopy::Release(const QString &realPath)
{
    std::lock_guard<std::mutex> lock(g_lock);
    const auto found = g_copies.find(realPath);
    if (found == g_copies.end() || --found->second.users > 0)
        return;
    QFile::remove(found->second.path);
    g_copies.erase(found);
    if (g_copies.empty() && !g_folder.isEmpty()) {
        QDir(g_folder).removeRecursively();
        g_folder.clear();
    }
}

QString TSettingsCopy::TakeIn(const QString &realPath)
{
    std::lock_guard<std::mutex> lock(g_lock);
    const auto found = g_copies.find(realPath);
    return found == g_copies.end() ? QString() : TakeInLocked(realPath, found->second, 0);
}

QString TSettingsCopy::PutOut(const QString &realPath, unsigned mode)
{
    std::lock_guard<std::mutex> lock(g_lock);
    const auto found = g_copies.find(realPath);
    if (found == g_copies.end())
        return QString();
    TCopy &copy = found->second;
    QFile file(copy.path);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("%1: the settings could not be read back (%2)").arg(realPath, file.errorString());
    const QByteArray bytes = file.readAll();
    if (bytes == copy.realBytes && (copy.realExists || bytes.isEmpty()))
        return QString();
    const QString error = Platform::ReplaceFileNoFollow(realPath, bytes, mode);
    if (error.isEmpty()) {
        copy.realBytes = bytes;
        copy.realExists = true;
    }
    return error;
}

} // namespace Server
} // namespace Quorvel
