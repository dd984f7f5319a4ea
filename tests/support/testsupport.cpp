#include "tests/support/testsupport.h"
#include "tests/support/waituntil.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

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

int RunProgram(const QString &program, const QStringList &arguments,
               QByteArray *output, int timeoutMs)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, arguments);
    if (!p.waitForStarted(timeoutMs))
        return -1;
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished(1000);
        return -1;
    }
    if (output)
        *output = p.readAll();
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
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
