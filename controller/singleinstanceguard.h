// Single-instance guard: tells the tray window whether another copy of the
// controller already runs for the same user.
//
// A lock file named after the key in the user's runtime folder
// ("$XDG_RUNTIME_DIR", private to the user). The first copy holds the lock
// until it ends; the kernel-visible owner (pid, host, program name) lets the
// next start take over a lock whose holder died without releasing it, so a
// crash or SIGKILL never blocks the next start. GUI thread only.
#pragma once

#include <QString>

#include <memory>

class QLockFile;
class QObject;

namespace Quorvel {
namespace Server {
namespace Controller {

class TSingleInstanceGuard
{
public:
    /** Nothing is locked yet. parent is kept for the owner's convenience
     *  and may be null. */
    TSingleInstanceGuard(const QString &key, QObject *parent);
    ~TSingleInstanceGuard();

    TSingleInstanceGuard(const TSingleInstanceGuard &) = delete;
    TSingleInstanceGuard &operator=(const TSingleInstanceGuard &) = delete;

    /** True when another copy holds the lock, or when the lock cannot be
     *  taken at all; otherwise this copy becomes the holder (for the rest of
     *  its life) and the answer is false. */
    bool IsAnotherInstanceRunning();

    /** The lock file used for key. */
    static QString LockFilePath(const QString &key);

private:
    QString m_key;
    std::unique_ptr<QLockFile> m_lock;
    bool m_held = false;
};

} // namespace Controller
} // namespace Server
} // namespace Quorvel
