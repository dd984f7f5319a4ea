// The guard of the unit programs (label unit): a test there starts no
// thread, socket or child program, whatever the spelling. The calls that
// start one are interposed here, in the program itself (which the C and
// C++ runtimes, Qt and the sanitizers' own interceptors all reach first);
// each call made while a test suite runs is noted with its call stack, and
// the test that made it fails when it ends. A child started past these
// calls (Qt's QProcess clones through a raw system call) still shows in the
// children's resource use, or as a child still there when the test ends.
// Likewise a socket or a thread the C library makes through its own inner
// calls (syslog's socket, a timer's or POSIX aio's helper thread), which
// no interposed call sees: a socket among the process's descriptors, or a
// thread among its tasks, at the end of a test that was not there when it
// began fails the test. A socket such a call opens and closes again within
// the test (getaddrinfo's, getifaddrs') leaves no trace and is not seen.
//
// What Qt starts for itself does not count: threads and sockets made while
// the libraries load or the application object is made (before any test),
// and those made inside Qt's GUI libraries and plugins (the platform
// integration's own threads, libdbus' autolaunch child), whichever call of
// a test led there: the counts leave out the threads, sockets and children
// those calls made, and the children's resource use is not read in a test
// during which one of Qt's children, or a child there before the test (an
// earlier test's), may have been reaped. The
// libraries a test uses to ask for a thread, a socket or a child (the C
// and C++ runtimes, Qt Core, Network, DBus, Concurrent, Sql, Test, GLib)
// are looked through: a call that comes from the program's own code through
// them counts.
#include "unitguard.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <link.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

// Prints a symbolized stack when a sanitizer runtime is linked.
extern "C" void __sanitizer_print_stack_trace() __attribute__((weak));

namespace {

std::atomic<bool> g_armed{false};
std::atomic<pid_t> g_mainPid{0};

struct TNoted
{
    std::mutex mutex;
    std::vector<std::string> offences;
    // What Qt's own calls made during a test: left out of the counts.
    std::set<unsigned long> qtSockets; // inodes
    std::set<pid_t> qtThreads;
    std::set<pid_t> qtChildren;
    int qtChildStarts = 0;
};

TNoted &Noted()
{
    static TNoted *noted = new TNoted; // never freed: a late thread may still note
    return *noted;
}

void *Real(const char *name)
{
    void *found = dlsym(RTLD_NEXT, name);
    if (!found) {
        std::fprintf(stderr, "unit guard: no %s to call\n", name);
        std::abort();
    }
    return found;
}

// Resolved before main, so that a forked child never calls dlsym.
#define QV_REAL(name) reinterpret_cast<decltype(&::name)>(RealOf##name())
#define QV_DEFINE_REAL(name)                                                                                      \
    void *RealOf##name()                                                                                          \
    {                                                                                                             \
        static void *real = Real(#name);                                                                          \
        return real;                                                                                              \
    }
QV_DEFINE_REAL(pthread_create)
QV_DEFINE_REAL(fork)
QV_DEFINE_REAL(clone)
QV_DEFINE_REAL(posix_spawn)
QV_DEFINE_REAL(posix_spawnp)
QV_DEFINE_REAL(system)
QV_DEFINE_REAL(popen)
QV_DEFINE_REAL(execve)
QV_DEFINE_REAL(execv)
QV_DEFINE_REAL(execvp)
QV_DEFINE_REAL(execvpe)
QV_DEFINE_REAL(socket)
QV_DEFINE_REAL(socketpair)

__attribute__((constructor)) void ResolveEarly()
{
    g_mainPid = getpid();
    RealOfpthread_create(), RealOffork(), RealOfclone(), RealOfposix_spawn(), RealOfposix_spawnp();
    RealOfsystem(), RealOfpopen(), RealOfexecve(), RealOfexecv(), RealOfexecvp(), RealOfexecvpe();
    RealOfsocket(), RealOfsocketpair();
}

std::string BaseName(const char *path)
{
    const char *slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

/** Whether a library is Qt's GUI side (Gui, Widgets, the platform
 *  libraries and plugins), whose own threads and sockets do not count;
 *  every other library is looked through. */
bool QtOwn(const char *path)
{
    const std::string name = BaseName(path);
    static const char *const kAsking[] = {"libQt5Core.", "libQt5Network.", "libQt5DBus.", "libQt5Concurrent.",
                                          "libQt5Sql.", "libQt5Test."};
    if (name.rfind("libQt5", 0) == 0) {
        for (const char *asking : kAsking) {
            if (name.rfind(asking, 0) == 0)
                return false;
        }
        return true; // Gui, Widgets, the platform libraries
    }
    const std::string full = path;
    return full.find("/qt5/plugins/") != std::string::npos && full.find("/sqldrivers/") == std::string::npos;
}

/** Whether the call whose caller is at `from` was asked for by the
 *  program's own code: the first frame from there on that lies in the
 *  program rather than a looked-through library. A frame of Qt's GUI side
 *  met first makes it Qt's own. */
bool AskedByTheProgram(void *from)
{
    void *frames[64];
    const int count = backtrace(frames, 64);
    int first = 0;
    while (first < count && frames[first] != from)
        ++first;
    if (first == count)
        first = 0;
    Dl_info self{};
    dladdr(reinterpret_cast<void *>(&AskedByTheProgram), &self);
    for (int i = first; i < count; ++i) {
        Dl_info info{};
        // A return address points just past its call.
        if (!dladdr(static_cast<char *>(frames[i]) - 1, &info) || !info.dli_fname)
            continue;
        if (info.dli_fbase == self.dli_fbase)
            return true;
        if (QtOwn(info.dli_fname))
            return false;
    }
    return false;
}

enum class TAsked { NotWatched, ByTheProgram, ByQt };

TAsked Note(const char *what, void *from)
{
    if (!g_armed.load() || getpid() != g_mainPid.load())
        return TAsked::NotWatched;
    if (!AskedByTheProgram(from))
        return TAsked::ByQt;
    std::fprintf(stderr, "unit guard: %s, from:\n", what);
    if (__sanitizer_print_stack_trace) {
        __sanitizer_print_stack_trace();
    } else {
        void *frames[64];
        backtrace_symbols_fd(frames, backtrace(frames, 64), 2);
    }
    TNoted &noted = Noted();
    std::lock_guard<std::mutex> lock(noted.mutex);
    noted.offences.emplace_back(what);
    return TAsked::ByTheProgram;
}

/** Notes what one of Qt's own calls made, so that the counts leave it out. */
template <typename T> void ForgiveQts(std::set<T> TNoted::*which, T made)
{
    TNoted &noted = Noted();
    std::lock_guard<std::mutex> lock(noted.mutex);
    (noted.*which).insert(made);
}

void ForgiveQtsSocket(int fd)
{
    struct stat about{};
    if (fd >= 0 && fstat(fd, &about) == 0)
        ForgiveQts(&TNoted::qtSockets, static_cast<unsigned long>(about.st_ino));
}

void ForgiveQtsChild(pid_t pid)
{
    TNoted &noted = Noted();
    std::lock_guard<std::mutex> lock(noted.mutex);
    ++noted.qtChildStarts;
    if (pid > 0)
        noted.qtChildren.insert(pid);
}

const char *const kChild = "a child program";
const char *const kThread = "a thread";
const char *const kSocket = "a socket";

/** What the reaped children have used: it grows with every child waited
 *  for, however it was started. */
long ChildrenUse()
{
    rusage use{};
    getrusage(RUSAGE_CHILDREN, &use);
    return use.ru_minflt + use.ru_majflt + use.ru_nvcsw + use.ru_nivcsw;
}

/** The threads of this process (its tasks), by id. */
std::set<pid_t> Threads()
{
    std::set<pid_t> threads;
    DIR *tasks = opendir("/proc/self/task");
    if (!tasks)
        return threads;
    while (dirent *task = readdir(tasks)) {
        if (task->d_name[0] != '.')
            threads.insert(pid_t(std::atol(task->d_name)));
    }
    closedir(tasks);
    return threads;
}

/** The children of this process that are still there (running or not yet
 *  reaped), by id. */
std::set<pid_t> LiveChildren()
{
    std::set<pid_t> children;
    for (pid_t thread : Threads()) {
        std::ifstream list("/proc/self/task/" + std::to_string(thread) + "/children");
        pid_t pid = 0;
        while (list >> pid)
            children.insert(pid);
    }
    return children;
}

/** The sockets among this process's open descriptors, by inode. */
std::set<unsigned long> OpenSockets()
{
    std::set<unsigned long> sockets;
    DIR *fds = opendir("/proc/self/fd");
    if (!fds)
        return sockets;
    while (dirent *fd = readdir(fds)) {
        char target[64] = {};
        if (fd->d_name[0] == '.' || readlinkat(dirfd(fds), fd->d_name, target, sizeof target - 1) <= 0)
            continue;
        unsigned long inode = 0;
        if (std::sscanf(target, "socket:[%lu]", &inode) == 1)
            sockets.insert(inode);
    }
    closedir(fds);
    return sockets;
}

/** What is in `now` but neither in `before` nor among Qt's own. */
template <typename T> bool AnyNew(const std::set<T> &now, const std::set<T> &before, const std::set<T> &qts)
{
    for (const T &one : now) {
        if (!before.count(one) && !qts.count(one))
            return true;
    }
    return false;
}

class TGuard : public ::testing::EmptyTestEventListener
{
public:
    void OnTestSuiteStart(const ::testing::TestSuite &) override { Arm(); }
    void OnTestStart(const ::testing::TestInfo &) override { Arm(); }
    void OnTestEnd(const ::testing::TestInfo &) override { Report(); }
    void OnTestSuiteEnd(const ::testing::TestSuite &) override
    {
        Report(); // what the suite's own set-up or tear-down started
        g_armed = false;
    }

private:
    void Arm()
    {
        if (g_armed.exchange(true))
            return;
        TakeBaseline();
    }

    /** What is there when a test begins: what the test leaves beyond it
     *  is the test's. */
    void TakeBaseline()
    {
        m_childrenUse = ChildrenUse();
        m_liveChildren = LiveChildren();
        m_threads = Threads();
        m_sockets = OpenSockets();
        TNoted &noted = Noted();
        std::lock_guard<std::mutex> lock(noted.mutex);
        m_qtChildStarts = noted.qtChildStarts;
    }

    void Report()
    {
        std::vector<std::string> offences;
        std::set<unsigned long> qtSockets;
        std::set<pid_t> qtThreads, qtChildren;
        bool qtStartedAChild = false;
        {
            TNoted &noted = Noted();
            std::lock_guard<std::mutex> lock(noted.mutex);
            offences.swap(noted.offences);
            qtSockets = noted.qtSockets;
            qtThreads = noted.qtThreads;
            qtChildren = noted.qtChildren;
            qtStartedAChild = noted.qtChildStarts != m_qtChildStarts;
        }
        SeenByTheCounts(offences, qtSockets, qtThreads, qtChildren, qtStartedAChild);
        TakeBaseline();
        std::vector<std::string> named;
        for (const std::string &offence : offences) {
            bool seen = false;
            for (const std::string &one : named)
                seen = seen || one == offence;
            if (!seen)
                named.push_back(offence);
        }
        for (const std::string &offence : named) {
            const bool counted = offence.find(" (seen ") != std::string::npos;
            ADD_FAILURE() << "This unit test started " << offence
                          << ": a test of a unit program starts no thread, socket or child program. Move it to "
                             "a file of the folder's threads program (a file not in the folder's UNIT list of "
                             "tests/CMakeLists.txt); "
                          << (counted ? "it was made past the calls the guard watches (no call stack)."
                                      : "the call stack is on the error output.");
        }
    }

    /** Adds what the process's threads, descriptors and children show that
     *  no interposed call named: a socket or a thread still there at the
     *  end that was not at the start, a child left, or children reaped. */
    void SeenByTheCounts(std::vector<std::string> &offences, const std::set<unsigned long> &qtSockets,
                         const std::set<pid_t> &qtThreads, const std::set<pid_t> &qtChildren,
                         bool qtStartedAChild) const
    {
        auto named = [&](const char *kind) {
            for (const std::string &offence : offences) {
                if (offence.rfind(kind, 0) == 0)
                    return true;
            }
            return false;
        };
        if (!named(kThread) && AnyNew(Threads(), m_threads, qtThreads))
            offences.emplace_back(std::string(kThread) + " (seen among the process's threads, still there at the end)");
        if (!named(kSocket) && AnyNew(OpenSockets(), m_sockets, qtSockets))
            offences.emplace_back(std::string(kSocket) +
                                  " (seen among the open descriptors, still open at the end)");
        if (named(kChild))
            return;
        const std::set<pid_t> live = LiveChildren();
        // Resource use grows with any child reaped now: one that was there
        // when the test began (an earlier test's, or Qt's own), or one Qt's
        // own call started, may be the one.
        bool earlierReaped = qtStartedAChild;
        for (pid_t pid : m_liveChildren)
            earlierReaped = earlierReaped || !live.count(pid);
        if ((!earlierReaped && ChildrenUse() != m_childrenUse) || AnyNew(live, m_liveChildren, qtChildren))
            offences.emplace_back(std::string(kChild) + " (seen by the children it left or reaped)");
    }

    long m_childrenUse = 0;
    std::set<pid_t> m_liveChildren;
    std::set<pid_t> m_threads;
    std::set<unsigned long> m_sockets;
    int m_qtChildStarts = 0;
};

} // namespace

void QvTest::InstallUnitGuard()
{
    // After the result printer: the end of a test reaches the listeners in
    // reverse order, so the guard's failure comes before the test's result
    // is printed.
    ::testing::UnitTest::GetInstance()->listeners().Append(new TGuard);
}

// ---- the interposed calls ----------------------------------------------------

#define QV_CALLER __builtin_extract_return_addr(__builtin_return_address(0))

namespace {

// A thread of Qt's own call notes its id before it runs what it was
// started for; the caller waits for that, so the thread is known before
// any test's end can count it.
struct TQtsThread
{
    void *(*start)(void *);
    void *arg;
    std::atomic<bool> known{false};
};

void *StartQtsThread(void *given)
{
    auto *qts = static_cast<TQtsThread *>(given);
    void *(*start)(void *) = qts->start;
    void *arg = qts->arg;
    ForgiveQts(&TNoted::qtThreads, gettid());
    qts->known = true; // the caller's from here on
    return start(arg);
}

} // namespace

extern "C" {

int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *), void *arg)
{
    if (Note("a thread (pthread_create)", QV_CALLER) != TAsked::ByQt)
        return QV_REAL(pthread_create)(thread, attr, start, arg);
    TQtsThread qts{start, arg};
    const int started = QV_REAL(pthread_create)(thread, attr, StartQtsThread, &qts);
    while (started == 0 && !qts.known)
        sched_yield();
    return started;
}

pid_t fork()
{
    const TAsked asked = Note("a child program (fork)", QV_CALLER);
    const pid_t pid = QV_REAL(fork)();
    if (asked == TAsked::ByQt && pid > 0)
        ForgiveQtsChild(pid);
    return pid;
}

// A vfork cannot be wrapped by a function (its child would return into the
// wrapper's frame, which the parent still needs): the child is forked,
// which vfork's callers must be ready for anyway.
pid_t vfork()
{
    const TAsked asked = Note("a child program (vfork)", QV_CALLER);
    const pid_t pid = QV_REAL(fork)();
    if (asked == TAsked::ByQt && pid > 0)
        ForgiveQtsChild(pid);
    return pid;
}

int clone(int (*fn)(void *), void *stack, int flags, void *arg, ...)
{
    const TAsked asked =
        Note((flags & CLONE_THREAD) ? "a thread (clone)" : "a child program (clone)", QV_CALLER);
    va_list rest;
    va_start(rest, arg);
    pid_t *parentTid = va_arg(rest, pid_t *);
    void *tls = va_arg(rest, void *);
    pid_t *childTid = va_arg(rest, pid_t *);
    va_end(rest);
    const int made = QV_REAL(clone)(fn, stack, flags, arg, parentTid, tls, childTid);
    if (asked == TAsked::ByQt && made > 0) {
        if (flags & CLONE_THREAD)
            ForgiveQts(&TNoted::qtThreads, pid_t(made));
        else
            ForgiveQtsChild(made);
    }
    return made;
}

int posix_spawn(pid_t *pid, const char *path, const posix_spawn_file_actions_t *actions,
                const posix_spawnattr_t *attr, char *const argv[], char *const envp[])
{
    const TAsked asked = Note("a child program (posix_spawn)", QV_CALLER);
    const int failed = QV_REAL(posix_spawn)(pid, path, actions, attr, argv, envp);
    if (asked == TAsked::ByQt && !failed)
        ForgiveQtsChild(pid ? *pid : 0);
    return failed;
}

int posix_spawnp(pid_t *pid, const char *file, const posix_spawn_file_actions_t *actions,
                 const posix_spawnattr_t *attr, char *const argv[], char *const envp[])
{
    const TAsked asked = Note("a child program (posix_spawnp)", QV_CALLER);
    const int failed = QV_REAL(posix_spawnp)(pid, file, actions, attr, argv, envp);
    if (asked == TAsked::ByQt && !failed)
        ForgiveQtsChild(pid ? *pid : 0);
    return failed;
}

int system(const char *command)
{
    // The child is reaped before this returns.
    if (command && Note("a child program (system)", QV_CALLER) == TAsked::ByQt)
        ForgiveQtsChild(0);
    return QV_REAL(system)(command);
}

FILE *popen(const char *command, const char *mode)
{
    if (Note("a child program (popen)", QV_CALLER) != TAsked::ByQt)
        return QV_REAL(popen)(command, mode);
    // Its child's id is not told: it is the one that was not there before.
    const std::set<pid_t> before = LiveChildren();
    FILE *pipe = QV_REAL(popen)(command, mode);
    ForgiveQtsChild(0);
    for (pid_t pid : LiveChildren()) {
        if (!before.count(pid))
            ForgiveQtsChild(pid);
    }
    return pipe;
}

// An exec in the test program itself would end it with whatever the new
// program returns: it is refused while a test runs. In a child (a fork's)
// the call goes through untouched.
#define QV_EXEC_GUARD(name)                                                                                       \
    if (g_armed.load() && getpid() == g_mainPid.load()) {                                                         \
        Note("a child program (" name ", refused in the test program itself)", QV_CALLER);                       \
        errno = EPERM;                                                                                            \
        return -1;                                                                                                \
    }

int execve(const char *path, char *const argv[], char *const envp[])
{
    QV_EXEC_GUARD("execve")
    return QV_REAL(execve)(path, argv, envp);
}

int execv(const char *path, char *const argv[])
{
    QV_EXEC_GUARD("execv")
    return QV_REAL(execv)(path, argv);
}

int execvp(const char *file, char *const argv[])
{
    QV_EXEC_GUARD("execvp")
    return QV_REAL(execvp)(file, argv);
}

int execvpe(const char *file, char *const argv[], char *const envp[])
{
    QV_EXEC_GUARD("execvpe")
    return QV_REAL(execvpe)(file, argv, envp);
}

// The list forms: their arguments, up to the null pointer, as an array
// (on the stack: a forked child may make this call).
constexpr int kMaxListArguments = 1024;
#define QV_LIST_ARGUMENTS(first, argv)                                                                            \
    char *argv[kMaxListArguments + 1] = {const_cast<char *>(first)};                                              \
    va_list rest;                                                                                                 \
    va_start(rest, first);                                                                                        \
    for (int n = 1; argv[n - 1] && n <= kMaxListArguments; ++n)                                                   \
        argv[n] = va_arg(rest, char *);

int execl(const char *path, const char *arg, ...)
{
    QV_EXEC_GUARD("execl")
    QV_LIST_ARGUMENTS(arg, argv)
    va_end(rest);
    return QV_REAL(execv)(path, argv);
}

int execlp(const char *file, const char *arg, ...)
{
    QV_EXEC_GUARD("execlp")
    QV_LIST_ARGUMENTS(arg, argv)
    va_end(rest);
    return QV_REAL(execvp)(file, argv);
}

int execle(const char *path, const char *arg, ...)
{
    QV_EXEC_GUARD("execle")
    QV_LIST_ARGUMENTS(arg, argv)
    char *const *envp = va_arg(rest, char *const *);
    va_end(rest);
    return QV_REAL(execve)(path, argv, envp);
}

int socket(int domain, int type, int protocol)
{
    const TAsked asked = Note("a socket (socket)", QV_CALLER);
    const int fd = QV_REAL(socket)(domain, type, protocol);
    if (asked == TAsked::ByQt)
        ForgiveQtsSocket(fd);
    return fd;
}

int socketpair(int domain, int type, int protocol, int fds[2])
{
    const TAsked asked = Note("a socket (socketpair)", QV_CALLER);
    const int failed = QV_REAL(socketpair)(domain, type, protocol, fds);
    if (asked == TAsked::ByQt && !failed) {
        ForgiveQtsSocket(fds[0]);
        ForgiveQtsSocket(fds[1]);
    }
    return failed;
}

} // extern "C"
