#include "platform/windowmessages.h"

#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Quorvel {
namespace Platform {

namespace {

const int kSignals[] = {SIGTERM, SIGHUP, SIGINT};

int g_pipe[2] = {-1, -1};
std::atomic<bool> g_sourceActive{false};
struct sigaction g_previous[3];

void OnSignal(int signalNumber)
{
    const int savedErrno = errno;
    const unsigned char byte = (unsigned char)signalNumber;
    // A full pipe drops the signal; the ones already queued end the same way.
    (void)!::write(g_pipe[1], &byte, 1);
    errno = savedErrno;
}

} // namespace

quint32 WindowMessageForSignal(int signalNumber)
{
    switch (signalNumber) {
    case SIGTERM:
    case SIGHUP:
        return WindowMessageClose;
    case SIGINT:
        return WindowMessageQuit;
    default:
        return 0;
    }
}

TWindowMessageSource::TWindowMessageSource(QObject *parent) : QObject(parent)
{
    bool expected = false;
    if (!g_sourceActive.compare_exchange_strong(expected, true))
        return;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_pipe) != 0) {
        g_sourceActive = false;
        return;
    }
    m_notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &TWindowMessageSource::ReadPipe);

    struct sigaction action = {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int i = 0; i < 3; ++i)
        ::sigaction(kSignals[i], &action, &g_previous[i]);
    m_active = true;
}

TWindowMessageSource::~TWindowMessageSource()
{
    if (!m_active)
        return;
    for (int i = 0; i < 3; ++i)
        ::sigaction(kSignals[i], &g_previous[i], nullptr);
    delete m_notifier;
    ::close(g_pipe[0]);
    ::close(g_pipe[1]);
    g_pipe[0] = g_pipe[1] = -1;
    g_sourceActive = false;
}

void TWindowMessageSource::ReadPipe()
{
    unsigned char bytes[64];
    for (;;) {
        const ssize_t n = ::read(g_pipe[0], bytes, sizeof bytes);
        if (n <= 0)
            break;
        for (ssize_t i = 0; i < n; ++i) {
            const quint32 message = WindowMessageForSignal(bytes[i]);
            if (message != 0)
                emit messageArrived(message);
        }
    }
}

} // namespace Platform
} // namespace Quorvel
