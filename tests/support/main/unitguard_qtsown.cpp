// A stand-in for Qt's GUI side in the unit guard's planted cases
// (unitguard_planted.cpp): built as a plugin under a ".../qt5/plugins/"
// folder, so that the guard takes what it starts for Qt's own, as it takes
// a platform plugin's threads or libdbus' autolaunch child started through
// Qt's GUI libraries.
#include <pthread.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

int g_kept[2] = {-1, -1};

void *WaitForever(void *)
{
    char byte;
    while (::read(g_kept[0], &byte, 1) > 0) {
    }
    return nullptr;
}

} // namespace

/** Starts what a plugin may start for itself while a test runs: a thread
 *  and a socket pair that stay, and a child that ends and is reaped at
 *  once. Returns whether all three were made. */
extern "C" __attribute__((visibility("default"))) bool QvPlantedStartAsQtsOwn()
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_kept) != 0)
        return false;
    pthread_t thread;
    if (::pthread_create(&thread, nullptr, WaitForever, nullptr) != 0)
        return false;
    ::pthread_detach(thread);
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(0);
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid;
}
