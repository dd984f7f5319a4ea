/*
 * Runs commands on one device transport, one at a time, for callers on any thread. A send takes
 * the manager lock on the calling thread, moves to the owner thread, and hands the request to the
 * transport; the reply comes back through a finish method that calls the callback and only then
 * releases the lock. The lock thus spans several methods and guards the shared callback, caller
 * thread and long command members. A long command loops between CommandLongSendActualCommand and
 * CommandLongComplete until its data is used up. The blocking forms wrap the asynchronous ones and
 * serve events while they wait.
 */
#include "comms/commsmanager.h"

#include "comms/commsethernet.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QTcpSocket>

namespace Quorvel {

namespace {

/** Waits until done is set, serving this thread's events meanwhile. On the
 *  owner thread the completion itself arrives as an event (socket or timer),
 *  so the wait sleeps in the event dispatcher; on another thread the result
 *  is delivered elsewhere, so the wait serves events and naps 1 ms in turn. */
void WaitServingEvents(const std::atomic<bool> &done, bool ownerThread)
{
    // The acquire load pairs with the release store in the blocking sends, so the stored result is
    // visible once done reads true.
    while (!done.load(std::memory_order_acquire)) {
        if (ownerThread && QThread::currentThread()->eventDispatcher()) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        } else {
            QCoreApplication::processEvents(QEventLoop::AllEvents);
            if (!done.load(std::memory_order_acquire))
                QThread::msleep(1);
        }
    }
}

const QString kManagerMutexBusy = QStringLiteral("Failed to grab manager mutex");
const QString kManagerLongMutexBusy = QStringLiteral("Failed to grab manager long mutex");
const QString kLongCommandNoRoom =
    QStringLiteral("Long command leaves no room for data in its data request");

} // namespace

TCommsManager::TCommsManager(QObject *parent) : QObject(parent)
{
    Initialise();
    // No transport exists yet, so the SetConfig below builds one whatever type these settings
    // carry.
    m_settings = TCommsManagerSettings(TCommsManagerSettings::AccessBasic, QString(),
                                       int(TCommsManagerSettings::COMPort));
    SetConfig(m_settings);
}

TCommsManager::TCommsManager(QObject *parent, QTcpSocket *socket) : QObject(parent)
{
    Initialise();
    if (!socket) {
        m_settings = TCommsManagerSettings(TCommsManagerSettings::AccessBasic, QString(),
                                           int(TCommsManagerSettings::COMPort));
    } else {
        // The socket travels inside the settings; SetConfigActual finds it there and builds a
        // transport that adopts it.
        m_settings = TCommsManagerSettings(ServerSessionAccessLevel, QString(), QString(), 0, socket);
    }
    SetConfig(m_settings);
}

TCommsManager::~TCommsManager()
{
    delete m_transport;
    m_transport = nullptr;
}

void TCommsManager::Initialise()
{
    RegisterCommsMetaTypes();
    m_transport = nullptr;
    m_finishSent = false;
    m_pending = false;
    // The owner is the constructing thread and is not updated later, so moving the object to
    // another thread would break the OnOwnerThread tests.
    m_ownerThread = QThread::currentThread();
}

TCommsEthernet *TCommsManager::GetEthernetTransport() const
{
    return qobject_cast<TCommsEthernet *>(m_transport);
}

bool TCommsManager::IsConnected() const
{
    return m_transport && m_transport->IsConnected();
}

bool TCommsManager::SetConfig(const TCommsManagerSettings &settings)
{
    if (!TryLock(1000))
        return false;
    m_callerThread = QThread::currentThread();
    // A blocking queued call to one's own thread would deadlock, hence the direct call. From
    // another thread the call returns after the settings are in place, so the lock can be released
    // right after it.
    if (OnOwnerThread())
        SetConfigActual(settings);
    else
        QMetaObject::invokeMethod(this, "SetConfigActual", Qt::BlockingQueuedConnection,
                                  Q_ARG(TCommsManagerSettings, settings));
    Unlock();
    return true;
}

void TCommsManager::SetConfigActual(TCommsManagerSettings newSettings)
{
    const int previousType = m_settings.GetType();
    m_settings = newSettings;
    // After the first build the stored type is Ethernet, so new Ethernet settings keep the
    // transport and its link and only pass on host and port for the next open. Another type
    // replaces the transport.
    if (!m_transport || previousType != newSettings.GetType()) {
        delete m_transport;
        m_settings.SetType(TCommsManagerSettings::Ethernet);
        // The transport gets no parent, so the manager alone deletes it, here on replacement or in
        // its destructor.
        TCommsEthernet *transport = newSettings.GetSocket() ? new TCommsEthernet(nullptr, newSettings.GetSocket())
                                                            : new TCommsEthernet(nullptr);
        m_transport = transport;
        connect(m_transport, &TCommsBase::Connected, this, &TCommsManager::Connected);
        connect(m_transport, &TCommsBase::Disconnected, this, &TCommsManager::Disconnected);
        connect(m_transport, &TCommsBase::Error, this, &TCommsManager::Error);
    }
    if (m_settings.GetType() == TCommsManagerSettings::Ethernet) {
        if (TCommsEthernet *ethernet = GetEthernetTransport())
            ethernet->SetHost(m_settings.GetHost(), m_settings.GetPort());
    }
}

bool TCommsManager::OpenConnection()
{
    if (!TryLock(1000))
        return false;
    // The lock is held just long enough to queue the call; true means the open was queued, not
    // that the link is up.
    QMetaObject::invokeMethod(m_transport, "OpenConnection", Qt::QueuedConnection);
    Unlock();
    return true;
}

bool TCommsManager::CloseConnection()
{
    if (!TryLock(1000))
        return false;
    QMetaObject::invokeMethod(m_transport, "CloseConnection", Qt::QueuedConnection);
    Unlock();
    return true;
}

bool TCommsManager::OpenConnectionBlocking()
{
    std::atomic<bool> done{false};
    // Connected before the open is queued, so a quick outcome is not missed. Either signal ends
    // the wait, and IsConnected tells which it was. The lambdas refer to the local flag, so both
    // connections must be cut before returning.
    const auto up = connect(m_transport, &TCommsBase::Connected, m_transport, [&done] { done = true; },
                            Qt::DirectConnection);
    const auto down = connect(m_transport, &TCommsBase::Disconnected, m_transport, [&done] { done = true; },
                              Qt::DirectConnection);
    const bool started = OpenConnection();
    if (started)
        WaitServingEvents(done, false);
    disconnect(up);
    disconnect(down);
    return started && IsConnected();
}

bool TCommsManager::CloseConnectionBlocking()
{
    std::atomic<bool> done{false};
    const auto down = connect(m_transport, &TCommsBase::Disconnected, m_transport, [&done] { done = true; },
                              Qt::DirectConnection);
    const bool started = CloseConnection();
    if (started)
        WaitServingEvents(done, false);
    disconnect(down);
    return started && !IsConnected();
}

/* Single commands */

void TCommsManager::SendCommand(TCommsCommand command, TCommsManagerCompleteCallback callback)
{
    // Once taken, the lock stays held when this method returns; SendCommandActualFinished releases
    // it. A path that skipped that method would leave later sends to time out on the lock.
    if (!TryLock(command.GetLockTimeout())) {
        if (callback)
            callback(TCommsManagerResult(false, kManagerMutexBusy));
        return;
    }
    m_callerThread = QThread::currentThread();
    if (OnOwnerThread())
        SendCommandActual(command, callback);
    else
        QMetaObject::invokeMethod(this, "SendCommandActual", Qt::BlockingQueuedConnection,
                                  Q_ARG(TCommsCommand, command),
                                  Q_ARG(TCommsManagerCompleteCallback, callback));
}

void TCommsManager::SendCommandActual(TCommsCommand baseCommand, TCommsManagerCompleteCallback callback)
{
    m_pending = true;
    m_callback = callback;
    QPointer<TCommsManager> self(this);
    m_transport->SendCommand(baseCommand, [self](TCommsReply reply) {
        if (!self)
            return;
        // For a caller on another thread the finish is queued, so it runs from the owner's event
        // loop and not inside the call that caller may still be blocked in.
        if (self->m_callerThread == self->m_ownerThread)
            self->SendCommandActualFinished(reply);
        else
            QMetaObject::invokeMethod(self, "SendCommandActualFinished", Qt::QueuedConnection,
                                      Q_ARG(TCommsReply, reply));
    });
}

void TCommsManager::SendCommandActualFinished(TCommsReply reply)
{
    // The callback is taken out of the member first, and the member is nulled because a move alone
    // does not promise to leave it empty.
    TCommsManagerCompleteCallback callback = std::move(m_callback);
    m_callback = nullptr;
    if (callback) {
        TCommsManagerResult result;
        const bool seen = result.ParseReply(reply, m_pageOutcomes, kPageOutcomes);
        if (!seen && result.GetReplyType() == TCommsReply::Page && reply.IsSuccess()) {
            // The slots are used in turn, 0, 1, 2, 3 and then 0 again, so a fifth new page
            // replaces the oldest. Failed replies and pages already seen take no slot.
            m_pageOutcomes[m_nextPageOutcome] = result;
            m_nextPageOutcome = (m_nextPageOutcome + 1) % kPageOutcomes;
        }
        callback(result);
    }
    m_pending = false;
    // Unlock comes last: from here another thread may start a send and write the same members. The
    // callback above still ran under the lock, so a send made inside it finds the lock taken.
    Unlock();
}

TCommsManagerResult TCommsManager::SendCommandBlocking(TCommsCommand command)
{
    TCommsManagerResult stored;
    std::atomic<bool> done{false};
    // When the lock is busy the callback runs inside SendCommand, so done is already set and the
    // wait ends at once. The references stay valid because this method does not return before done
    // is set.
    SendCommand(command, [&stored, &done](TCommsManagerResult result) {
        stored = result;
        done.store(true, std::memory_order_release);
    });
    WaitServingEvents(done, OnOwnerThread());
    return stored;
}

/* Long commands */

bool TCommsManager::LongCommandHasRoom(const TCommsCommandLong &longCommand)
{
    if (longCommand.data.isEmpty())
        return true;
    const TCommsCommand &data = longCommand.dataCommand;
    if (!data.IsValid())
        return false;
    const QString text = data.GetCommand();
    // With a limit of 110, a text of 100 characters without a question mark uses 101. A 4-letter
    // name adds 5, leaving 4, which is enough; a 6-letter name adds 7, leaving 2, which is
    // refused.
    int used = text.size();
    if (!text.isEmpty() && !text.endsWith(QLatin1Char('?')))
        ++used;
    if (!longCommand.dataName.isEmpty())
        used += longCommand.dataName.size() + 1;
    // Room for at least one whole escape, so every request carries data.
    return data.GetMaxLength() - used >= 3;
}

void TCommsManager::SendCommandLong(TCommsCommandLong longCommand, TCommsManagerCompleteCallback callback)
{
    // Checked before anything is sent: a data request that could carry nothing would never use up
    // the data, and CommandLongComplete would keep sending.
    if (!LongCommandHasRoom(longCommand)) {
        if (callback)
            callback(TCommsManagerResult(false, kLongCommandNoRoom));
        return;
    }
    if (!TryLock(longCommand.startCommand.GetLockTimeout())) {
        if (callback)
            callback(TCommsManagerResult(false, kManagerLongMutexBusy));
        return;
    }
    // These members are written on the calling thread, which is allowed only because the lock is
    // held.
    m_pending = true;
    m_callback = callback;
    m_longCommand = longCommand;
    m_callerThread = QThread::currentThread();
    if (OnOwnerThread())
        CommandLongSendActualCommand(true, false);
    else
        QMetaObject::invokeMethod(this, "CommandLongSendActualCommand", Qt::BlockingQueuedConnection,
                                  Q_ARG(bool, true), Q_ARG(bool, false));
}

void TCommsManager::CommandLongSendActualCommand(bool firstTime, bool lastTime)
{
    m_finishSent = false;
    TCommsCommand request;
    if (firstTime) {
        request = m_longCommand.startCommand;
        QString piece = m_longCommand.data;
        // The member is passed by pointer to receive what did not fit, so the text goes in as a
        // separate copy. If each request took 100 of 250 characters, 150, 50 and 0 would be left
        // after the start and two data requests.
        request.AddDataChunk(m_longCommand.dataName, piece, &m_longCommand.data, m_longCommand.percentEncode);
    } else if (lastTime) {
        request = m_longCommand.finishCommand;
        // Without this mark CommandLongComplete would see no data left and send the finish request
        // again after its own reply.
        m_finishSent = true;
    } else {
        request = m_longCommand.dataCommand;
        QString piece = m_longCommand.data;
        request.AddDataChunk(m_longCommand.dataName, piece, &m_longCommand.data, m_longCommand.percentEncode);
    }
    QPointer<TCommsManager> self(this);
    // Replies between the pieces are handled right here, whichever thread called; only the final
    // result is routed by caller in CommandLongFinish.
    m_transport->SendCommand(request, [self](TCommsReply reply) {
        if (self)
            self->CommandLongComplete(reply);
    });
}

void TCommsManager::CommandLongComplete(TCommsReply reply)
{
    TCommsManagerResult result;
    result.ParseReply(reply);
    // Success moves on to the next piece, then to the finish request if it has any text. A failure
    // ends the command at once, with the remaining data and the finish request unsent.
    if (result.IsSuccess()) {
        if (!m_longCommand.data.isEmpty())
            CommandLongSendActualCommand(false, false);
        else if (!m_finishSent && !m_longCommand.finishCommand.GetCommand().isEmpty())
            CommandLongSendActualCommand(false, true);
        else
            CommandLongFinish(result);
        return;
    }
    if (result.GetError().isEmpty())
        result.SetResult(false, QString());
    CommandLongFinish(result);
}

void TCommsManager::CommandLongFinish(TCommsManagerResult result)
{
    if (m_callerThread == m_ownerThread)
        CommandLongFinishActual(result);
    else
        QMetaObject::invokeMethod(this, "CommandLongFinishActual", Qt::QueuedConnection,
                                  Q_ARG(TCommsManagerResult, result));
}

void TCommsManager::CommandLongFinishActual(TCommsManagerResult result)
{
    TCommsManagerCompleteCallback callback = std::move(m_callback);
    m_callback = nullptr;
    if (callback)
        callback(result);
    // Same order as for a single command: callback, then the flag, then the lock.
    m_pending = false;
    Unlock();
}

TCommsManagerResult TCommsManager::SendCommandLongBlocking(TCommsCommandLong longCommand)
{
    TCommsManagerResult stored;
    std::atomic<bool> done{false};
    // A refusal, for lack of room or a busy lock, also comes through this callback, so the wait
    // below ends in those cases too.
    SendCommandLong(longCommand, [&stored, &done](TCommsManagerResult result) {
        stored = result;
        done.store(true, std::memory_order_release);
    });
    WaitServingEvents(done, OnOwnerThread());
    return stored;
}

} // namespace Quorvel
