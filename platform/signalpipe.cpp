/*
 * Carries signals out of the handler, which may call very little, to a callback run by the event
 * loop. OnSignal writes one byte per signal to a socket pair in file-level state; a notifier on
 * the other end wakes ReadPipe, which calls back once per byte. g_pipeActive gives that state to
 * one TSignalPipe at a time.
 */
#include "platform/signalpipe.h"

#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Quorvel {
namespace Platform {

namespace {

// The active pipe's two ends; the handler's only use of state.
int g_pipe[2] = {-1, -1};
std::atomic<bool> g_pipeActive{false};

extern "C" void OnSignal(int signalNumber)
{
    // The handler may interrupt code between a failed call and its look at errno.
    const int savedErrno = errno;
    const unsigned char byte = static_cast<unsigned char>(signalNumber);
    // A full pipe drops the signal; the ones already queued end the same way.
    (void)!::write(g_pipe[1], &byte, 1);
    errno = savedErrno;
}

} // namespace

TSignalPipe::TSignalPipe(std::initializer_list<int> signalNumbers, TCallback callback, QObject *parent)
    : QObject(parent), m_signals(signalNumbers), m_callback(std::move(callback))
{
    // The loser returns with m_active false, so its destructor leaves the winner's pipe alone.
    bool expected = false;
    if (!g_pipeActive.compare_exchange_strong(expected, true))
        return;
    // Non-blocking ends keep the handler from hanging on a full pipe and let ReadPipe's loop end
    // once it is empty.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_pipe) != 0) {
        g_pipe[0] = g_pipe[1] = -1;
        g_pipeActive = false;
        return;
    }
    m_notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &TSignalPipe::ReadPipe);

    // Handlers go in last, once the pipe they write to exists.
    struct sigaction action = {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    m_previous.resize(m_signals.size());
    for (size_t i = 0; i < m_signals.size(); ++i)
        ::sigaction(m_signals[i], &action, &m_previous[i]);
    m_active = true;
}

TSignalPipe::~TSignalPipe()
{
    if (!m_active)
        return;
    // The old handlers return before the pipe closes, or a late signal would write to a closed or
    // reused descriptor.
    for (size_t i = 0; i < m_signals.size(); ++i)
        ::sigaction(m_signals[i], &m_previous[i], nullptr);
    delete m_notifier;
    ::close(g_pipe[0]);
    ::close(g_pipe[1]);
    g_pipe[0] = g_pipe[1] = -1;
    g_pipeActive = false;
}

void TSignalPipe::ReadPipe()
{
    unsigned char bytes[64];
    for (;;) {
        const ssize_t n = ::read(g_pipe[0], bytes, sizeof bytes);
        if (n <= 0)
            break;
        for (ssize_t i = 0; i < n; ++i)
            m_callback(bytes[i]);
    }
}

} // namespace Platform
} // namespace Quorvel
