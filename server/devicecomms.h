// TDeviceComms: the session of one connected testing device.
//
// The device command client (TCommsAPI) on the socket the connection thread
// adopted, with a state machine ticked every 250 ms on that thread: it
// identifies the device (shared-key check when a key is configured, status
// read, device row found or added), registers it with the device manager,
// polls it while online (network settings, status, diagnostics, daylight-
// saving and zone watch, clock correction, test-log download with the
// over-limit alerts), carries out the commands the device manager queues,
// and marks the device offline when the connection ends. A peer that has not
// identified itself within the identification limit (30 s) is disconnected;
// one that fails the key check is logged and disconnected shortly after; one
// whose serial is not a serial number is disconnected with nothing written.
// The log pass (TLogPass) downloads the test log and sends the over-limit
// alerts: a record's alerts are sent once, however often its store fails;
// a failed store is reported as the database's error (ReportStoreFailure) and
// never counts against the connection. The session reaches the database
// through the read connections all sessions share (TReadConnectionPool,
// handed in with the setup), borrowing one for each call. Ticks fall every
// 250 ms, but the thread wakes only for a tick at which something is due (a
// poll step whose period has passed, a queued command, a state to enter, the
// connection's end): an idle device's thread sleeps from one poll step to the
// next.
//
// Threads: the session, its state machine and its socket live on the
// connection thread. QueueEvent is safe from any thread; the callbacks are
// replaced under the callback mutex, which is held for a whole tick. The last
// shared owner calls RequestDelete (the shared pointer's deleter); the
// connection thread then deletes the session on its own thread.
// DeviceDisconnected is emitted from the connection thread on every tick
// after the connection has closed.
#pragma once

#include <QDateTime>
#include <QSslSocket>
#include <QTimeZone>

#include <functional>
#include <memory>

#include "comms/commsapi.h"
#include "data/deviceemailconfig.h"
#include "data/devicestate.h"
#include "data/logrow.h"
#include "data/notificationconfig.h"
#include "server/devicesessionlink.h"
#include "server/logpass.h"

namespace Quorvel {
namespace Server {

/** A device session's waiting times; tests shorten them. */
struct TSessionTimings
{
    /** Time a peer has to identify itself. */
    int identificationLimitMs = 30000;
    /** Pause between the log entry of a refused key and the
     *  disconnection. */
    int unauthorisedCloseDelayMs = 2000;
    /** Waiting period after the status and diagnostics poll steps. */
    int defaultStepPeriodMs = 5000;
    /** How long each attempt of a device command waits for the reply
     *  (0: the transport's own 5000 ms). */
    int replyTimeoutMs = 0;
};

/** What a device session is made with. */
struct TSessionSetup
{
    TSessionTimings timings;
    /** The session's clock; empty: the machine's. Tests let an hour pass
     *  at once or place now just before a daylight-saving change. */
    std::function<QDateTime()> clock;
    /** Where the over-limit alerts go; empty members: the server's own
     *  senders. */
    TLogPass::TAlertSenders alertSenders;
    /** The read connections every session shares (null: the session opens
     *  a pool of one connection of its own), the database writer (null:
     *  logs are stored on a read connection), the log passes' ledger (null:
     *  one of the session's own) and the photo failures below; the server
     *  object hands in its own. */
    std::shared_ptr<Database::TReadConnectionPool> reads;
    std::shared_ptr<Database::TDatabaseWriter> writer;
    std::shared_ptr<TLogPassLedger> ledger;
    /** The photos that failed their reads, kept across connections (null:
     *  the session's own). */
    std::shared_ptr<TCommsAPI::TPhotoFailures> photoFailures;
};

class TDeviceComms : public TCommsAPI,
                     public TDeviceSessionLink,
                     public std::enable_shared_from_this<TDeviceComms>
{
    Q_OBJECT

public:
    /** Session states (the device manager stores the value). */
    enum eState {
        Identifying = 0,
        Online = 1,
        Disconnecting = 2,
        Offline = 3,
        CommsUnrecoverable = 5,
        Unauthorised = 6
    };
    /** The value that stands for no state. */
    static constexpr int NoState = 7;

    using TDeviceConnectedCallback =
        std::function<bool(const Database::TDeviceState &, int, std::shared_ptr<TDeviceComms>)>;
    using TStateUpdatedCallback = std::function<void(const Database::TDeviceState &)>;
    using TStateChangedCallback = std::function<void(const Database::TDeviceState &, int)>;
    using TAlertSenders = TLogPass::TAlertSenders;

    using TTimings = TSessionTimings;
    using TSetup = TSessionSetup;

    TDeviceComms(QObject *parent, QSslSocket *socket, TSetup setup = TSetup());
    ~TDeviceComms() override;

    void SetDeviceConnectedCallback(TDeviceConnectedCallback callback);
    void SetStateUpdatedCallback(TStateUpdatedCallback callback);
    void SetStateChangedCallback(TStateChangedCallback callback);

    /** Starts the 250 ms ticks; the first tick identifies the device. */
    void StartComms();
    /** Drops the connection at once, also while a command is waiting for
     *  the device (closing through the command manager waits for it).
     *  Invokable so another thread can queue it by name. */
    Q_INVOKABLE void AbortConnection();
    /** Queues a session command (TDeviceSessionLink::eCommand), taken at
     *  the session's next tick; wakes a sleeping session for it. */
    void QueueEvent(int command) override;
    /** Marks the session for deletion (the deleter of its shared pointer). */
    void RequestDelete();
    bool IsDeleteRequested() const;

    /** The session state now (for tests and the connection thread). */
    int GetState() const;

signals:
    /** Emitted on every tick once the connection has closed. */
    void DeviceDisconnected();

public slots:
    void ConnectionClosed();
    void StartCommsActual();

private:
    class Impl;
    Impl *m_impl; // child QObject of this session
};

} // namespace Server
} // namespace Quorvel
