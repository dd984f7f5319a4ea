#include "tests/support/testsupport.h"
#include "tests/support/waituntil.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QDeadlineTimer>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <vector>

namespace QvTest {

namespace {

// Ports handed out by TReservedPort, and ports that programs run by hand on
// this machine use by default (the server's device port, common web ports).
constexpr int kReservedSpan = 4000;
constexpr quint16 kNeverReserved[] = {8000, 8080, 8443, 26001};

// The port space is the machine's, so the lock folder is too: every test
// process of every build and user meets in it.
const char kPortLockFolder[] = "/tmp/quorvel-test-ports";

bool MakePortLockFolder()
{
    if (::mkdir(kPortLockFolder, 01777) == 0)
        ::chmod(kPortLockFolder, 01777); // past the umask
    struct stat info{};
    return ::stat(kPortLockFolder, &info) == 0 && S_ISDIR(info.st_mode);
}

// True when nobody holds the port: a socket can bind it on every address
// the way the servers under test do (with SO_REUSEADDR, as Qt does).
bool PortBindable(quint16 port)
{
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return false;
    const int on = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    const bool bound = ::bind(s, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
    ::close(s);
    return bound;
}

} // namespace

std::pair<quint16, quint16> TReservedPort::Range()
{
    int low = 32768;
    int high = 60999;
    QFile f(QStringLiteral("/proc/sys/net/ipv4/ip_local_port_range"));
    if (f.open(QIODevice::ReadOnly)) {
        const QList<QByteArray> fields = f.readAll().simplified().split(' ');
        if (fields.size() == 2) {
            low = fields[0].toInt();
            high = fields[1].toInt();
        }
    }
    if (low - kReservedSpan >= 1024)
        return {quint16(low - kReservedSpan), quint16(low - 1)};
    return {quint16(high + 1), quint16(std::min(high + kReservedSpan, 65535))};
}

TReservedPort::TReservedPort()
{
    const auto range = Range();
    const int count = range.second - range.first + 1;
    if (count <= 0 || !MakePortLockFolder())
        return;
    // Each process starts at its own place, so parallel tests rarely meet
    // on the same lock file.
    const int start = int(::getpid()) % count;
    for (int i = 0; i < count; ++i) {
        const quint16 port = quint16(range.first + (start + i) % count);
        if (std::find(std::begin(kNeverReserved), std::end(kNeverReserved), port) != std::end(kNeverReserved))
            continue;
        const QByteArray path = QByteArray(kPortLockFolder) + '/' + QByteArray::number(port) + ".lock";
        const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0)
            continue;
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && PortBindable(port)) {
            m_lock = fd;
            m_port = port;
            return;
        }
        ::close(fd);
    }
}

TReservedPort::~TReservedPort()
{
    if (m_lock >= 0)
        ::close(m_lock);
}

TClosedPort::TClosedPort()
{
    m_socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_socket < 0)
        return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof(address);
    if (::bind(m_socket, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0
        && ::getsockname(m_socket, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        m_port = ntohs(address.sin_port);
}

TClosedPort::~TClosedPort()
{
    if (m_socket >= 0)
        ::close(m_socket);
}

QByteArray ReadFileBytes(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

unsigned FileMode(const QString &path, unsigned *gid)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return 0;
    if (gid)
        *gid = st.st_gid;
    return st.st_mode & 07777;
}

bool WaitForFileLines(const QString &path, int lines, int timeoutMs)
{
    return WaitUntil([&] { return ReadFileBytes(path).count('\n') >= lines; }, timeoutMs);
}

bool WriteFileBytes(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return f.write(bytes) == bytes.size();
}

TOutsideFile::TOutsideFile(const QString &path) : path(path)
{
    EXPECT_TRUE(WriteFileBytes(path, bytes)) << path.toStdString();
    EXPECT_EQ(::chmod(QFile::encodeName(path).constData(), 0644), 0) << path.toStdString();
}

void TOutsideFile::PlantAt(const QString &link) const
{
    QFile::remove(link);
    EXPECT_EQ(::symlink(QFile::encodeName(path).constData(), QFile::encodeName(link).constData()), 0)
        << link.toStdString();
}

void TOutsideFile::ExpectUnchanged(const char *when) const
{
    EXPECT_EQ(ReadFileBytes(path), bytes) << when;
    EXPECT_EQ(FileMode(path), 0644u) << when;
}

bool IsSymbolicLink(const QString &path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISLNK(st.st_mode);
}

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

void ExpectNoSanitizerReport(const QByteArray &errorOutput, const QString &program)
{
    for (const char *marker : {"WARNING: ThreadSanitizer", "ERROR: AddressSanitizer", "SUMMARY: UndefinedBehaviorSanitizer"}) {
        const int at = errorOutput.indexOf(marker);
        if (at >= 0)
            ADD_FAILURE() << program.toStdString() << " reported:\n" << errorOutput.mid(at).toStdString();
    }
}

int OpenDescriptors(qint64 pid)
{
    const QByteArray path = pid == 0 ? QByteArray("/proc/self/fd") : "/proc/" + QByteArray::number(pid) + "/fd";
    DIR *dir = ::opendir(path.constData());
    if (!dir)
        return -1;
    int count = 0;
    while (const dirent *entry = ::readdir(dir))
        count += entry->d_name[0] != '.';
    ::closedir(dir);
    return pid == 0 ? count - 1 : count; // the listing's own descriptor
}

} // namespace QvTest
