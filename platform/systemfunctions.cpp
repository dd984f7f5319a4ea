// System functions: the Linux calls behind the foundation's Windows functions.
#include "platform/systemfunctions.h"

#include <QFile>
#include <QStorageInfo>

#include <errno.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <string.h>

#include <algorithm>
#include <mutex>

namespace Quorvel {
namespace Platform {

namespace {

std::mutex g_clockSetterMutex;
TClockSetter g_clockSetter;

// Both forms of strerror_r: the GNU one returns the text, the XSI one fills
// the buffer and returns a status.
[[maybe_unused]] const char *StrErrorResult(char *result, const char *) { return result; }
[[maybe_unused]] const char *StrErrorResult(int result, const char *buffer) { return result == 0 ? buffer : ""; }

// Whether the C library knows this errno value at all. Its text for an
// unknown one is a translated "Unknown error N", so the words are a last
// resort only.
bool IsKnownErrorCode(int code)
{
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 32))
    return strerrorname_np(code) != nullptr;
#else
    char buffer[256] = {};
    const char *text = StrErrorResult(strerror_r(code, buffer, sizeof buffer), buffer);
    return *text != '\0' && strncmp(text, "Unknown error", 13) != 0;
#endif
}

} // namespace

QString ErrorCodeText(int code)
{
    if (!IsKnownErrorCode(code))
        return QStringLiteral("Unknown Error %1").arg(code);
    char buffer[256] = {};
    const char *text = StrErrorResult(strerror_r(code, buffer, sizeof buffer), buffer);
    const QString result = QString::fromLocal8Bit(text).trimmed();
    return result.isEmpty() ? QStringLiteral("Unknown Error %1").arg(code) : result;
}

QByteArray ReadMemInfo(const QString &path)
{
    QFile file(path);
    // /proc files report size 0: read until end instead of by size.
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

QList<TVolume> MountedVolumes()
{
    QList<TVolume> volumes;
    const QList<QStorageInfo> mounted = QStorageInfo::mountedVolumes();
    for (const QStorageInfo &info : mounted) {
        if (!info.isValid() || !info.isReady())
            continue;
        TVolume volume;
        volume.rootPath = info.rootPath();
        volume.fileSystemType = info.fileSystemType();
        volume.device = info.device();
        volume.isRoot = info.isRoot();
        volume.readOnly = info.isReadOnly();
        volumes.append(volume);
    }
    return volumes;
}

int SetRealtimeClock(const struct timespec &when)
{
    TClockSetter setter;
    {
        std::lock_guard<std::mutex> lock(g_clockSetterMutex);
        setter = g_clockSetter;
    }
    if (setter)
        return setter(when);
    return clock_settime(CLOCK_REALTIME, &when) == 0 ? 0 : errno;
}

TClockSetter InstallClockSetter(TClockSetter setter)
{
    std::lock_guard<std::mutex> lock(g_clockSetterMutex);
    TClockSetter previous = std::move(g_clockSetter);
    g_clockSetter = std::move(setter);
    return previous;
}

void RaiseOpenFileLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

void IgnorePeerAndLimitSignals()
{
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    // A write to a peer that has gone (EPIPE); a write past the file-size
    // limit (EFBIG); processor time past the soft limit (the hard limit
    // still ends the process, with SIGKILL).
    for (const int signal : {SIGPIPE, SIGXFSZ, SIGXCPU})
        sigaction(signal, &ignore, nullptr);
}

void UseQtEventDispatcher()
{
    if (!qEnvironmentVariableIsSet("QT_NO_GLIB"))
        qputenv("QT_NO_GLIB", "1");
}

int LowerThreadPriority(int steps)
{
    // On Linux a thread's niceness is its own: PRIO_PROCESS with a thread id
    // sets that thread alone.
    const id_t thread = static_cast<id_t>(::syscall(SYS_gettid));
    errno = 0;
    const int now = ::getpriority(PRIO_PROCESS, thread);
    if (now == -1 && errno != 0)
        return errno;
    return ::setpriority(PRIO_PROCESS, thread, std::min(now + std::max(steps, 0), 19)) == 0 ? 0 : errno;
}

void ReleaseFreeMemory()
{
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

} // namespace Platform
} // namespace Quorvel
