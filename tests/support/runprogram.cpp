#include "tests/support/runprogram.h"

#include <QDeadlineTimer>
#include <QFile>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace QvTest {

namespace {

// Reads the child's merged output until the child has ended (what it wrote
// by then included: a program that leaves a daemon holding its output ends
// all the same) or the deadline passes; false at the deadline.
bool ReadUntilEnded(pid_t pid, int fd, QByteArray *output, int *status, const QDeadlineTimer &deadline)
{
    const int childFd = int(::syscall(SYS_pidfd_open, pid, 0));
    if (childFd < 0)
        return false;
    char buffer[4096];
    bool ended = false;
    while (!ended) {
        pollfd p[2] = {{childFd, POLLIN, 0}, {fd, POLLIN, 0}};
        const int ready = ::poll(p, fd >= 0 ? 2 : 1, int(std::max<qint64>(0, deadline.remainingTime())));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        ended = (p[0].revents & POLLIN) != 0;
        // Once the child has ended, only what is already written is read.
        while (fd >= 0 && (p[1].revents != 0 || ended)) {
            pollfd now{fd, POLLIN, 0};
            const ssize_t n = ::poll(&now, 1, 0) > 0 ? ::read(fd, buffer, sizeof buffer) : -1;
            if (n > 0)
                output->append(buffer, int(n));
            if (n == 0)
                fd = -1; // every holder closed its end
            if (n <= 0 || !ended)
                break;
        }
    }
    ::close(childFd);
    return ended && ::waitpid(pid, status, 0) == pid;
}

} // namespace

// posix_spawn, not QProcess: QProcess forks with a raw clone that the
// thread sanitizer does not see, and a child forked while another thread
// holds one of the sanitizer's locks can hang before it runs the program.
int RunProgram(const QString &program, const QStringList &arguments,
               QByteArray *output, int timeoutMs)
{
    std::vector<QByteArray> words{QFile::encodeName(program)};
    for (const QString &argument : arguments)
        words.push_back(argument.toLocal8Bit());
    std::vector<char *> argv;
    for (QByteArray &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    QByteArray got;
    int status = 0;
    const bool ended = spawned == 0 && ReadUntilEnded(pid, pipeFds[0], &got, &status, QDeadlineTimer(timeoutMs));
    ::close(pipeFds[0]);
    if (spawned != 0)
        return -1;
    if (!ended) {
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (output)
        *output = got;
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace QvTest
