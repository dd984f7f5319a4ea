/*
 * Turns termination signals into window message numbers: a TSignalPipe calls back with the signal,
 * WindowMessageForSignal maps it, and the source emits the message from that callback.
 */
#include "platform/windowmessages.h"

#include "platform/signalpipe.h"

#include <csignal>

namespace Quorvel {
namespace Platform {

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
    // As a child object the pipe is deleted along with this source, which puts back the earlier
    // handlers.
    m_pipe = new TSignalPipe({SIGTERM, SIGHUP, SIGINT}, [this](int signalNumber) {
        const quint32 message = WindowMessageForSignal(signalNumber);
        if (message != 0)
            emit messageArrived(message);
    }, this);
}

TWindowMessageSource::~TWindowMessageSource() = default;

bool TWindowMessageSource::IsActive() const
{
    return m_pipe->IsActive();
}

} // namespace Platform
} // namespace Quorvel
