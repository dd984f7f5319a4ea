#include "foundation/settingscopy.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <map>
#include <mutex>

#include <cerrno>

#include <fcntl.h>
#include <signal.h>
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

// The copies of the process. Never destroyed: a settings object may end
// after the program's static objects have gone.
struct TCopies
{
    std::mutex lock;
    std::map<QString, TCopy> copies;
    QString folder; // this process's own, while any copy exists
};

TCopies &Copies()
{
    static TCopies *const copies = new TCopies;
    return *copies;
}

// Folders left by programs of this account that ended without removing
// theirs (killed, or crashed) are removed: each name carries its pid.
void RemoveFoldersOfEndedPrograms(const QString &temp)
{
    const QStringList names = QDir(temp).entryList({QStringLiteral("qvsettings-*-*")}, QDir::Dirs | QDir::NoSymLinks);
    for (const QString &name : names) {
        bool ok = false;
        const qint64 pid = name.section(QLatin1Char('-'), 1, 1).toLongLong(&ok);
        struct stat st;
        const QString path = temp + QLatin1Char('/') + name;
        if (!ok || pid <= 0 || ::lstat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISDIR(st.st_mode)
            || st.st_uid != ::geteuid() || ::kill(pid_t(pid), 0) == 0 || errno != ESRCH)
            continue;
        QDir(path).removeRecursively();
    }
}

bool MakeFolder()
{
    QString &folder = Copies().folder;
    if (!folder.isEmpty())
        return true;
    RemoveFoldersOfEndedPrograms(QDir::tempPath());
    QByteArray name = QFile::encodeName(QDir::tempPath()) + "/qvsettings-" + QByteArray::number(::getpid()) + "-XXXXXX";
    if (!::mkdtemp(name.data())) // 0700, owned by this process's user
        return false;
    folder = QFile::decodeName(name);
    return true;
}

// Gives the copy new bytes; empty, or the words of why it could not.
// QSettings reads its file again only when the size or time stamp differs
// from what it last saw: each new content gets a time stamp of its own, far
// from any real time the store itself gives.
QString WriteCopy(TCopy &copy, const QByteArray &bytes)
{
    const QString error = Platform::ReplaceFileNoFollow(copy.path, bytes, 0600);
    if (!error.isEmpty())
        return error;
    ++copy.generation;
    const struct timespec times[2] = {{copy.generation, 0}, {copy.generation, 0}};
    (void)::utimensat(AT_FDCWD, QFile::encodeName(copy.path).constData(), times, AT_SYMLINK_NOFOLLOW);
    return QString();
}

// Objects on one file share its copy whichever way they spell its name.
QString KeyOf(const QString &realPath)
{
    return realPath.isEmpty() ? realPath : QFileInfo(realPath).absoluteFilePath();
}

QString NoCopyText(const QString &realPath)
{
    return QStringLiteral("No private copy for the settings of %1").arg(realPath);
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
    // A copy that did not take the file's bytes is never written back over
    // them: the file stays what the store last knew it to be.
    error = WriteCopy(copy, bytes);
    if (!error.isEmpty())
        return error;
    copy.realBytes = bytes;
    copy.realExists = exists;
    return QString();
}

} // namespace

QString TSettingsCopy::Acquire(const QString &realPath, unsigned mode, QString *loadError)
{
    TCopies &all = Copies();
    std::lock_guard<std::mutex> lock(all.lock);
    loadError->clear();
    auto found = all.copies.find(KeyOf(realPath));
    if (found == all.copies.end()) {
        if (!MakeFolder()) {
            *loadError = QStringLiteral("No private folder for the settings of %1").arg(realPath);
            return QString();
        }
        QByteArray name = QFile::encodeName(all.folder) + "/settings-XXXXXX";
        const int fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd < 0) {
            *loadError = NoCopyText(realPath);
            return QString();
        }
        ::close(fd);
        TCopy fresh;
        fresh.path = QFile::decodeName(name);
        found = all.copies.emplace(KeyOf(realPath), fresh).first;
    }
    ++found->second.users;
    *loadError = TakeInLocked(realPath, found->second, mode);
    return found->second.path;
}

void TSettingsCopy::Release(const QString &realPath)
{
    TCopies &all = Copies();
    std::lock_guard<std::mutex> lock(all.lock);
    const auto found = all.copies.find(KeyOf(realPath));
    if (found == all.copies.end() || --found->second.users > 0)
        return;
    QFile::remove(found->second.path);
    all.copies.erase(found);
    if (all.copies.empty() && !all.folder.isEmpty()) {
        QDir(all.folder).removeRecursively();
        all.folder.clear();
    }
}

QString TSettingsCopy::TakeIn(const QString &realPath)
{
    TCopies &all = Copies();
    std::lock_guard<std::mutex> lock(all.lock);
    const auto found = all.copies.find(KeyOf(realPath));
    return found == all.copies.end() ? NoCopyText(realPath) : TakeInLocked(realPath, found->second, 0);
}

QString TSettingsCopy::PutOut(const QString &realPath, unsigned mode)
{
    TCopies &all = Copies();
    std::lock_guard<std::mutex> lock(all.lock);
    const auto found = all.copies.find(KeyOf(realPath));
    if (found == all.copies.end())
        return NoCopyText(realPath);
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
