// Window messages: the requests a desktop session sends a program to close
// or to quit, delivered to the GUI thread as message numbers.
//
// On Linux they arrive as signals: SIGTERM and SIGHUP are the close message,
// SIGINT the quit message. The signal handler only writes the signal number
// into a pipe; a socket notifier on the owning thread reads it and emits the
// message there, so no Qt code runs inside a handler. Whether a message ends
// the program is a pure decision (ShouldQuitOnMessage), kept apart from the
// plumbing so that it can be tested on its own.
#pragma once

#include <QObject>

namespace Quorvel {
namespace Platform {

constexpr quint32 WindowMessageClose = 0x0010;
constexpr quint32 WindowMessageQuit = 0x0012;

/** True for the close and the quit message (the number with bit 1 cleared
 *  equals the close message). */
constexpr bool IsCloseOrQuitMessage(quint32 message)
{
    return (message & ~quint32(0x2)) == WindowMessageClose;
}

/** Whether a message ends the program: only a close or quit message, only
 *  while quitting on close is allowed, and never while the tray menu's
 *  torn-off copy is on screen. */
constexpr bool ShouldQuitOnMessage(quint32 message, bool quitOnClose, bool tearOffMenuVisible)
{
    return IsCloseOrQuitMessage(message) && quitOnClose && !tearOffMenuVisible;
}

/** The message a signal stands for: SIGTERM and SIGHUP the close message,
 *  SIGINT the quit message, anything else 0. */
quint32 WindowMessageForSignal(int signalNumber);

class TSignalPipe;

/** Turns SIGTERM, SIGHUP and SIGINT into messageArrived on the thread that
 *  owns the object. At most one exists per process at a time; the handlers
 *  it installed are put back when it is destroyed. */
class TWindowMessageSource : public QObject
{
    Q_OBJECT
public:
    explicit TWindowMessageSource(QObject *parent = nullptr);
    ~TWindowMessageSource() override;

    /** False when the pipe or the handlers could not be set up (or another
     *  signal pipe is active in the process); no message is then delivered. */
    bool IsActive() const;

signals:
    /** Emitted on the owning thread for each signal received. */
    void messageArrived(quint32 message);

private:
    TSignalPipe *m_pipe = nullptr;
};

} // namespace Platform
} // namespace Quorvel
