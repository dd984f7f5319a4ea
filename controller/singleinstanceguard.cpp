#include "controller/singleinstanceguard.h"

#include <QDir>
#include <QLockFile>
#include <QStandardPaths>

namespace Quorvel {
namespace Server {
namespace Controller {

TSingleInstanceGuard::TSingleInstanceGuard(const QString &key, QObject *parent) : m_key(key)
{
    Q_UNUSED(parent);
}

TSingleInstanceGuard::~TSingleInstanceGuard()
{
    if (m_held)
        m_lock->unlock();
}

QString TSingleInstanceGuard::LockFilePath(const QString &key)
{
    // The runtime folder is the user's own (mode 0700); Qt falls back to a
    // private folder under the temporary one when the session has none.
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    return QDir(folder).filePath(key + QStringLiteral(".lock"));
}

bool TSingleInstanceGuard::IsAnotherInstanceRunning()
{
    if (m_held)
        return false;
    const QString path = LockFilePath(m_key);
    QDir().mkpath(QFileInfo(path).absolutePath());
    m_lock = std::make_unique<QLockFile>(path);
    // A live holder keeps its lock however long it runs; only a dead
    // holder's lock is taken over.
    m_lock->setStaleLockTime(0);
    m_held = m_lock->tryLock(0);
    return !m_held;
}

} // namespace Controller
} // namespace Server
} // namespace Quorvel
