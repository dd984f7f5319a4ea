// The guard of the unit programs (label unit): a test there starts no
// thread, socket or child program, whatever the spelling. The calls that
// start one are interposed here, in the program itself (which the C and
// C++ runtimes, Qt and the sanitizers' own interceptors all reach first);
// each call made while a test suite runs is noted with its call stack, and
// the test that made it fails when it ends. A child started past these
// calls (Qt's QProcess clones through a raw system call) still shows in the
// children's resource use, or as a child still there when the test ends.
//
// What Qt starts for itself does not count: threads and sockets made while
// the libraries load or the application object is made (before any test),
// and those made inside Qt's GUI libraries and plugins (the platform
// integration's own threads), whichever call of a test led there. The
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
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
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

void Note(const char *what, void *from)
{
    if (!g_armed.load() || getpid() != g_mainPid.load())
        return;
    if (!AskedByTheProgram(from))
        return;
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
}

const char *const kChild = "a child program";

/** What the reaped children have used: it grows with every child waited
 *  for, however it was started. */
long ChildrenUse()
{
    rusage use{};
    getrusage(RUSAGE_CHILDREN, &use);
    return use.ru_minflt + use.ru_majflt + use.ru_nvcsw + use.ru_nivcsw;
}

/** The children of this process that are still there (running or not yet
 *  reaped). */
int LiveChildren()
{
    int children = 0;
    DIR *tasks = opendir("/proc/self/task");
    if (!tasks)
        return 0;
    while (dirent *task = readdir(tasks)) {
        if (task->d_name[0] == '.')
            continue;
        std::ifstream list(std::string("/proc/self/task/") + task->d_name + "/children");
        std::string pid;
        while (list >> pid)
            ++children;
    }
    closedir(tasks);
    return children;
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
        m_childrenUse = ChildrenUse();
        m_liveChildren = LiveChildren();
    }

    void Report()
    {
        std::vector<std::string> offences;
        {
            TNoted &noted = Noted();
            std::lock_guard<std::mutex> lock(noted.mutex);
            offences.swap(noted.offences);
        }
        bool child = false;
        for (const std::string &offence : offences)
            child = child || offence.rfind(kChild, 0) == 0;
        if (!child && (ChildrenUse() != m_childrenUse || LiveChildren() > m_liveChildren))
            offences.emplace_back(std::string(kChild) + " (seen by the children it left or reaped)");
        m_childrenUse = ChildrenUse();
        m_liveChildren = LiveChildren();
        std::vector<std::string> named;
        for (const std::string &offence : offences) {
            bool seen = false;
            for (const std::string &one : named)
                seen = seen || one == offence;
            if (!seen)
                named.push_back(offence);
        }
        for (const std::string &offence : named)
            ADD_FAILURE() << "This unit test started " << offence
                          << ": a test of a unit program starts no thread, socket or child program. Move it to "
                             "a file of the folder's threads program (a file not in the folder's UNIT list of "
                             "tests/CMakeLists.txt); the call stack is on the error output.";
    }

    long m_childrenUse = 0;
    int m_liveChildren = 0;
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

extern "C" {

int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *), void *arg)
{
    Note("a thread (pthread_create)", QV_CALLER);
    return QV_REAL(pthread_create)(thread, attr, start, arg);
}

pid_t fork()
{
    Note("a child program (fork)", QV_CALLER);
    return QV_REAL(fork)();
}

// A vfork cannot be wrapped by a function (its child would return into the
// wrapper's frame, which the parent still needs): the child is forked,
// which vfork's callers must be ready for anyway.
pid_t vfork()
{
    Note("a child program (vfork)", QV_CALLER);
    return QV_REAL(fork)();
}

int clone(int (*fn)(void *), void *stack, int flags, void *arg, ...)
{
    Note((flags & CLONE_THREAD) ? "a thread (clone)" : "a child program (clone)", QV_CALLER);
    va_list rest;
    va_start(rest, arg);
    pid_t *parentTid = va_arg(rest, pid_t *);
    void *tls = va_arg(rest, void *);
    pid_t *childTid = va_arg(rest, pid_t *);
    va_end(rest);
    return QV_REAL(clone)(fn, stack, flags, arg, parentTid, tls, childTid);
}

int posix_spawn(pid_t *pid, const char *path, const posix_spawn_file_actions_t *actions,
                const posix_spawnattr_t *attr, char *const argv[], char *const envp[])
{
    Note("a child program (posix_spawn)", QV_CALLER);
    return QV_REAL(posix_spawn)(pid, path, actions, attr, argv, envp);
}

int posix_spawnp(pid_t *pid, const char *file, const posix_spawn_file_actions_t *actions,
                 const posix_spawnattr_t *attr, char *const argv[], char *const envp[])
{
    Note("a child program (posix_spawnp)", QV_CALLER);
    return QV_REAL(posix_spawnp)(pid, file, actions, attr, argv, envp);
}

int system(const char *command)
{
    if (command)
        Note("a child program (system)", QV_CALLER);
    return QV_REAL(system)(command);
}

FILE *popen(const char *command, const char *mode)
{
    Note("a child program (popen)", QV_CALLER);
    return QV_REAL(popen)(command, mode);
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
    Note("a socket (socket)", QV_CALLER);
    return QV_REAL(socket)(domain, type, protocol);
}

int socketpair(int domain, int type, int protocol, int fds[2])
{
    Note("a socket (socketpair)", QV_CALLER);
    return QV_REAL(socketpair)(domain, type, protocol, fds);
}

} // extern "C"
