#include "server/ethernetserver.h"

#include <QFile>

#include <algorithm>
#include <climits>
#include <mutex>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "server/serverlogger.h"

namespace Quorvel::Server {

TEthernetServer::TEthernetServer(quint16 port, NewDescriptorFunction onNewDescriptor,
                                 QObject *parent, bool tls, const QString &keyPath,
                                 const QString &certificatePath)
    : QTcpServer(parent)
    , m_port(port)
    , m_tls(tls)
    , m_keyPath(keyPath)
    , m_certificatePath(certificatePath)
    , m_onNewDescriptor(std::move(onNewDescriptor))
{
    m_resumeTimer.setSingleShot(true);
    QObject::connect(&m_resumeTimer, &QTimer::timeout, this, [this] {
        if (!isListening())
            return;
        if (m_spareDescriptor < 0)
            m_spareDescriptor = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        resumeAccepting();
    });
    m_warningTimer.setSingleShot(true);
    QObject::connect(&m_warningTimer, &QTimer::timeout, this, [this] { LogRefused(); });
    QObject::connect(this, &QTcpServer::acceptError, this,
                     [this](QAbstractSocket::SocketError error) { OnAcceptError(error); });
}

TEthernetServer::~TEthernetServer()
{
    if (m_spareDescriptor >= 0)
        ::close(m_spareDescriptor);
}

namespace {

// Connections the kernel may hold completed before they are accepted. A
// whole fleet reconnects at once after a restart; with a short queue the
// overflow is never accepted, yet the devices (which wait for the server to
// speak first) see their connection as open and sit on it. The kernel caps
// the figure at net.core.somaxconn.
constexpr int kAcceptQueueLength = 4096;

// Descriptors kept free for everything but new device connections: the web
// server's connections, the database, the logs and mail.
constexpr int kMinimumReserve = 32;
constexpr int kReserveDivisor = 20;

// Connections taken off the queue and closed in one pass after accept ran
// out of descriptors.
constexpr int kMaximumDrain = kAcceptQueueLength;

// Reads a whole file. Returns false when it cannot be opened.
bool ReadWhole(const QString &path, QByteArray *content)
{
    QFile file(path);
    if (path.isEmpty() || !file.open(QIODevice::ReadOnly))
        return false;
    *content = file.readAll();
    return true;
}

} // namespace

bool TEthernetServer::Start()
{
    if (isListening())
        close();
    m_errors.clear();
    m_key = QSslKey();
    m_certificate = QSslCertificate();

    if (m_tls) {
        QByteArray content;
        if (!ReadWhole(m_keyPath, &content)) {
            m_errors << QStringLiteral("Invalid Private Key path");
        } else {
            if (!content.isEmpty())
                m_key = QSslKey(content, QSsl::Rsa, QSsl::Pem, QSsl::PrivateKey);
            if (m_key.isNull())
                m_errors << QStringLiteral("Invalid Private Key provided");
        }
        content.clear();
        if (!ReadWhole(m_certificatePath, &content)) {
            m_errors << QStringLiteral("Invalid Certificate path");
        } else {
            if (!content.isEmpty())
                m_certificate = QSslCertificate(content, QSsl::Pem);
            if (m_certificate.isNull())
                m_errors << QStringLiteral("Invalid Certificate provided");
        }
    }
    if (!m_errors.isEmpty())
        return false;

    if (!listen(QHostAddress::Any, m_port)) {
        m_errors << QStringLiteral("Unable to start HTTP server on port %1").arg(m_port);
        return false;
    }
    // Qt listens with a fixed queue of 50; listening again on the same
    // socket only lengthens the queue.
    ::listen(static_cast<int>(socketDescriptor()), kAcceptQueueLength);
    if (m_spareDescriptor < 0)
        m_spareDescriptor = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    m_refusedTotal = 0;
    return true;
}

int TEthernetServer::OpenDescriptorCount()
{
    // The kernel reports the number of open descriptors as the size of the
    // descriptor folder; older kernels report 0 and the folder is counted.
    struct stat folder {};
    if (::stat("/proc/self/fd", &folder) == 0 && folder.st_size > 0)
        return static_cast<int>(folder.st_size);
    DIR *dir = ::opendir("/proc/self/fd");
    if (!dir)
        return 0;
    int count = 0;
    while (const dirent *entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.')
            ++count;
    }
    ::closedir(dir);
    return count - 1; // the folder's own descriptor
}

namespace {

// The soft open-file limit; 0 when there is none.
qint64 SoftDescriptorLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return 0;
    return static_cast<qint64>(std::min<rlim_t>(limit.rlim_cur, INT_MAX));
}

} // namespace

int TEthernetServer::DescriptorReserve()
{
    return static_cast<int>(std::max<qint64>(kMinimumReserve, SoftDescriptorLimit() / kReserveDivisor));
}

namespace {

std::mutex g_promisedMutex;
const void *g_promisedOwner = nullptr;
std::function<int()> g_promised;

int PromisedDescriptors()
{
    std::lock_guard<std::mutex> lock(g_promisedMutex);
    return g_promised ? g_promised() : 0;
}

} // namespace

void TEthernetServer::SetPromisedDescriptors(const void *owner, std::function<int()> promised)
{
    std::unique_lock<std::mutex> lock(g_promisedMutex);
    if (!promised && owner != g_promisedOwner)
        return; // another owner's promise stays
    g_promisedOwner = promised ? owner : nullptr;
    std::swap(g_promised, promised);
    lock.unlock(); // the old promise, and what it holds, go outside the lock
}

bool TEthernetServer::HasDescriptorsLeft(int needed, int reserve)
{
    const qint64 soft = SoftDescriptorLimit();
    return soft == 0 || OpenDescriptorCount() + PromisedDescriptors() + needed + reserve <= soft;
}

bool TEthernetServer::HasDescriptorHeadroom(int needed)
{
    return HasDescriptorsLeft(needed, DescriptorReserve());
}

void TEthernetServer::RefuseConnection(unsigned descriptor)
{
    ::close(static_cast<int>(descriptor));
    pauseAccepting();
    m_resumeTimer.start(kAcceptBackOffMs);
    CountRefused(1);
}

void TEthernetServer::OnAcceptError(QAbstractSocket::SocketError error)
{
    // The listening socket has stopped accepting; it accepts again after the
    // back-off whatever the error was.
    pauseAccepting();
    if (error == QAbstractSocket::SocketResourceError)
        DrainRefused();
    if (isListening())
        m_resumeTimer.start(kAcceptBackOffMs);
}

void TEthernetServer::DrainRefused()
{
    // With every descriptor taken, waiting connections cannot even be
    // accepted to be closed: the spare makes room for one at a time.
    if (!isListening())
        return;
    if (m_spareDescriptor >= 0) {
        ::close(m_spareDescriptor);
        m_spareDescriptor = -1;
    }
    const int listening = static_cast<int>(socketDescriptor());
    int refused = 0;
    while (refused < kMaximumDrain) {
        const int descriptor = ::accept4(listening, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (descriptor < 0)
            break;
        ::close(descriptor);
        ++refused;
    }
    m_spareDescriptor = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (refused > 0)
        CountRefused(refused);
}

void TEthernetServer::CountRefused(int count)
{
    m_refusedTotal += count;
    m_refusedUnreported += count;
    if (m_warningTimer.isActive())
        return; // reported with the next Warning
    if (!m_lastRefusalWarning.isValid() || m_lastRefusalWarning.elapsed() >= kRefusalWarningPeriodMs)
        LogRefused();
    else
        m_warningTimer.start(static_cast<int>(kRefusalWarningPeriodMs - m_lastRefusalWarning.elapsed()));
}

void TEthernetServer::LogRefused()
{
    if (m_refusedUnreported == 0)
        return;
    LogServerEvent(TServerEvent(QStringLiteral("Open-file limit reached: %1 connections on port %2 refused")
                                    .arg(m_refusedUnreported)
                                    .arg(serverPort()),
                                EventLevelWarning));
    m_refusedUnreported = 0;
    m_lastRefusalWarning.start();
}

void TEthernetServer::incomingConnection(qintptr socketDescriptor)
{
    if (m_onNewDescriptor)
        m_onNewDescriptor(static_cast<unsigned>(socketDescriptor));
    else
        ::close(static_cast<int>(socketDescriptor)); // nobody adopts it
}

} // namespace Quorvel::Server
