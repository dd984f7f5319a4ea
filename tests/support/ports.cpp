#include "tests/support/ports.h"

#include <QFile>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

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

} // namespace QvTest
