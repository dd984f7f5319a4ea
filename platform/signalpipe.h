// Signals delivered into a thread's event loop: the handler only writes the
// signal's number to a self-pipe, and the pipe's reader hands each number
// to a callback on the thread that made the pipe.
#pragma once

#include <QObject>

#include <functional>
#include <initializer_list>
#include <vector>

#include <csignal>

class QSocketNotifier;

namespace Quorvel {
namespace Platform {

class TSignalPipe : public QObject
{
public:
    using TCallback = std::function<void(int signalNumber)>;

    /** Installs a handler for each of the signals; their previous handlers
     *  come back with the destructor. One pipe is active in a process at a
     *  time: a second one stays inactive while the first lives. */
    TSignalPipe(std::initializer_list<int> signalNumbers, TCallback callback, QObject *parent = nullptr);
    ~TSignalPipe() override;

    /** False when the pipe could not be made or another pipe is active;
     *  no signal then reaches the callback. */
    bool IsActive() const { return m_active; }

private:
    void ReadPipe();

    std::vector<int> m_signals;
    std::vector<struct sigaction> m_previous;
    TCallback m_callback;
    QSocketNotifier *m_notifier = nullptr;
    bool m_active = false;
};

} // namespace Platform
} // namespace Quorvel
