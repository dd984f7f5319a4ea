// System functions: the Linux calls behind the foundation's Windows functions
// (error texts, memory figures, the machine clock, mounted volumes).
//
// foundation/windowsfunctions.h is the only caller; it turns these raw facts
// into the programs' forms. Nothing here runs a shell. Setting the clock goes
// through a replaceable setter so that tests never touch the machine's real
// clock (they run as root in CI, where a real call would succeed).
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>
#include <time.h>

namespace Quorvel {
namespace Platform {

/** The system's text for an errno value, in the current locale; "Unknown
 *  Error N" (N in decimal) for a value the system has no name for. */
QString ErrorCodeText(int code);

/** The whole text of the kernel's memory figures (/proc/meminfo, or another
 *  file for tests); empty when it cannot be read. */
QByteArray ReadMemInfo(const QString &path = QStringLiteral("/proc/meminfo"));

/** One mounted file system that is ready for use. */
struct TVolume
{
    QString rootPath;          // mount point, e.g. "/" or "/mnt/data"
    QByteArray fileSystemType; // e.g. "ext4", "nfs4", "iso9660"
    QByteArray device;
    bool isRoot = false;
    bool readOnly = false;
};

/** Mounted volumes that are valid and ready, pseudo file systems left out
 *  (QStorageInfo's own selection). */
QList<TVolume> MountedVolumes();

/** Sets CLOCK_REALTIME to the given moment. Returns 0 or an errno value. */
using TClockSetter = std::function<int(const struct timespec &when)>;

/** Sets the machine's clock through the installed setter (clock_settime
 *  unless replaced). Returns 0 or an errno value (EPERM without the right
 *  to change the clock). */
int SetRealtimeClock(const struct timespec &when);

/** Replaces the clock setter; an empty setter restores clock_settime.
 *  Returns the setter that was installed before (empty for the system's).
 *  Safe to call from any thread. */
TClockSetter InstallClockSetter(TClockSetter setter);

/** Raises this process's soft open-file limit to its hard limit, as programs
 *  holding a connection per device do. */
void RaiseOpenFileLimit();

/** Ignores, for the whole process, the signals whose default ends it and
 *  that a peer or a resource limit raises: SIGPIPE (a write to a peer that
 *  has gone fails with EPIPE), SIGXFSZ (a write past the file-size limit
 *  fails with EFBIG) and SIGXCPU (the soft processor-time limit), whoever
 *  started the program (a service manager ignores SIGPIPE for its
 *  services, a shell does not). Call at the start of main, before any
 *  thread exists. */
void IgnorePeerAndLimitSignals();

/** Has Qt give this process's threads its own event dispatcher instead of
 *  the GLib one (unless the environment already chooses). Threads that
 *  block on their sockets without running an event loop, as connection
 *  threads do, then make no extra system calls: the GLib dispatcher wakes
 *  itself through an event descriptor at every change of a socket's write
 *  notifier, two writes for every socket write. Call before the
 *  application object exists; threads started later follow it too. */
void UseQtEventDispatcher();

/** Lowers the calling thread's scheduling priority by the given steps of
 *  niceness (the other threads keep theirs). A process that runs a thread
 *  for each of thousands of connections lowers those threads, so its few
 *  threads that serve them all (a writer, the listeners) win a busy
 *  processor; lowering needs no privilege. Returns 0 or an errno value. */
int LowerThreadPriority(int steps);

/** Hands back to the system the memory the allocator keeps after it was
 *  freed (the C library keeps it per thread group, and a server whose
 *  thousands of connection threads store in turns would otherwise hold the
 *  peak of all of them). Takes from milliseconds to a tenth of a second
 *  with a large heap, and threads allocating meanwhile may wait for it:
 *  call it now and then. */
void ReleaseFreeMemory();

} // namespace Platform
} // namespace Quorvel
