// Command manager: one device transport, one outstanding command at a time, blocking and asynchronous sends, long commands, and calls from any thread.
//
// TCommsManager owns the socket transport and its settings. A send takes the
// manager's lock and holds it until the result has been delivered, so the
// commands of all threads are strictly serialised per device; a caller that
// cannot take the lock within the command's lock time-out fails at once
// ("Failed to grab manager mutex") and sends nothing. Calls from another
// thread are carried onto the owner thread with blocking queued invocations
// (the owner thread's event loop must run); results come back on the owner
// thread. Long commands send data that does not fit one request as a start
// request, data requests and an optional finish request.
//
// Thread: created on, and owned by, the thread that uses the device (the
// device connection's thread in the server). Connected, Disconnected and
// Error are emitted from that thread.
#pragma once
#include "comms/commsrecords.h"
#include "foundation/binarysemaphore.h"

#include <QObject>
#include <QString>
#include <QThread>
#include <atomic>

class QTcpSocket;

namespace Quorvel {

class TCommsBase;
class TCommsEthernet;

class TCommsManager : public QObject
{
    Q_OBJECT
public:
    /** Access level of a connection the server accepted from a device: the
     *  basic level, so no factory-only setting can be changed through it. */
    static constexpr int ServerSessionAccessLevel = TCommsManagerSettings::AccessBasic;

    /** A manager with its own socket, set for the default device address. */
    explicit TCommsManager(QObject *parent = nullptr);
    /** A manager on a connection a device opened (connected at once, empty
     *  host, port 0). A null socket gives the first form. */
    TCommsManager(QObject *parent, QTcpSocket *socket);
    ~TCommsManager() override;

    TCommsManagerSettings GetConfig() const { return m_settings; }
    /** Replaces the settings; false (nothing changed) when a command keeps
     *  the lock for more than 1000 ms. */
    bool SetConfig(const TCommsManagerSettings &settings);

    /** Queue an open / close of the link; false when the lock was busy. */
    virtual bool OpenConnection();
    virtual bool CloseConnection();
    bool OpenConnectionBlocking();
    bool CloseConnectionBlocking();

    /** Sends a command; callback receives the result on the owner thread
     *  (at once when the lock is busy). */
    void SendCommand(TCommsCommand command, TCommsManagerCompleteCallback callback);
    /** Sends a command and waits, processing this thread's events. */
    TCommsManagerResult SendCommandBlocking(TCommsCommand command);
    void SendCommandLong(TCommsCommandLong longCommand, TCommsManagerCompleteCallback callback);
    TCommsManagerResult SendCommandLongBlocking(TCommsCommandLong longCommand);

    void SetFirmwareVersion(const QString &version) { m_firmwareVersion = version; }
    QString GetFirmwareVersion() const { return m_firmwareVersion; }

    /** The transport (owned here); null only during construction. */
    TCommsBase *GetTransport() const { return m_transport; }
    TCommsEthernet *GetEthernetTransport() const;
    bool IsConnected() const;

signals:
    void Connected();
    void Disconnected();
    void Error(int errorCode, QString errorString);
    void SendCommandSignal(TCommsCommand baseCommand, TCommsManagerCompleteCallback callback);
    void SendCommandLongSignal(TCommsCommandLong longSettings, TCommsManagerCompleteCallback callback);

protected slots:
    void SendCommandActual(TCommsCommand baseCommand, TCommsManagerCompleteCallback callback);
    void SendCommandActualFinished(TCommsReply reply);
    void CommandLongSendActualCommand(bool firstTime, bool lastTime);
    void CommandLongComplete(TCommsReply reply);
    void CommandLongFinish(TCommsManagerResult result);
    void CommandLongFinishActual(TCommsManagerResult result);
    void SetConfigActual(TCommsManagerSettings newSettings);

private:
    void Initialise();
    bool OnOwnerThread() const { return QThread::currentThread() == m_ownerThread; }
    bool TryLock(int timeoutMs) { return m_managerMutex.TryAcquire(timeoutMs); }
    void Unlock() { m_managerMutex.Release(); }
    /** True when the data request of the long command has room for data. */
    static bool LongCommandHasRoom(const TCommsCommandLong &longCommand);

    TCommsBase *m_transport = nullptr;
    TCommsManagerSettings m_settings;
    QString m_firmwareVersion;
    TCommsManagerCompleteCallback m_callback;
    QThread *m_ownerThread = nullptr;
    QThread *m_callerThread = nullptr;
    TCommsCommandLong m_longCommand;
    bool m_finishSent = false;
    bool m_pending = false;
    /** Taken by the sending thread, released on the owner thread after the
     *  result has been delivered: a binary semaphore, not an owned mutex. */
    TBinarySemaphore m_managerMutex;
    /** The latest page results, whose outcome a page with the same bytes
     *  takes without being read again. */
    static constexpr int kPageOutcomes = 4;
    TCommsManagerResult m_pageOutcomes[kPageOutcomes];
    int m_nextPageOutcome = 0;
};

} // namespace Quorvel
