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
// A record's over-limit alerts are sent once, however often its store fails;
// a failed store is reported as the database's error (ReportStoreFailure) and
// never counts against the connection.
//
// Threads: the session, its state machine and its socket live on the
// connection thread. QueueEvent is safe from any thread; the callbacks are
// replaced under the callback mutex, which is held for a whole tick. The last
// shared owner calls RequestDelete (the shared pointer's deleter); the
// connection thread then deletes the session on its own thread.
// DeviceDisconnected is emitted from the connection thread on every tick
// after the connection has closed.
#pragma once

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

namespace Quorvel {
namespace Server {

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

    /** Where the over-limit alerts of a log pass go. Each sends one alert
     *  for one test record and waits for the outcome: false with the reason
     *  in the text when it was not sent. An empty member means the server's
     *  own sender (servermail.h). */
    struct TAlertSenders
    {
        std::function<bool(const TLogRow &, const Database::TNotificationConfig &, const QTimeZone &deviceZone,
                           QString *)>
            http;
        std::function<bool(const TLogRow &, const Database::TDeviceEmailConfigFull &, bool followUp, QString *)>
            email;
        std::function<bool(const TLogRow &, const Database::TDeviceEmailConfigFull &, QString *)> sms;
    };

    TDeviceComms(QObject *parent, QSslSocket *socket);
    ~TDeviceComms() override;

    void SetDeviceConnectedCallback(TDeviceConnectedCallback callback);
    void SetStateUpdatedCallback(TStateUpdatedCallback callback);
    void SetStateChangedCallback(TStateChangedCallback callback);

    /** Starts the 250 ms tick; the first tick identifies the device. */
    void StartComms();
    /** Drops the connection at once, also while a command is waiting for
     *  the device (closing through the command manager waits for it).
     *  Invokable so another thread can queue it by name. */
    Q_INVOKABLE void AbortConnection();
    /** Queues a session command (TDeviceSessionLink::eCommand). */
    void QueueEvent(int command) override;
    /** Marks the session for deletion (the deleter of its shared pointer). */
    void RequestDelete();
    bool IsDeleteRequested() const;

    /** The session state now (for tests and the connection thread). */
    int GetState() const;

    /** Time a peer has to identify itself (30 s unless a test shortens it);
     *  process-wide. */
    static void SetIdentificationLimit(int ms);
    static int GetIdentificationLimit();
    /** Pause between the log entry of a refused key and the disconnection. */
    static void SetUnauthorisedCloseDelay(int ms);
    /** Waiting period after the status and diagnostics poll steps (5000 ms
     *  unless a test shortens it); process-wide. */
    static void SetDefaultStepPeriod(int ms);
    /** Moves the sessions' clock by this many milliseconds from the
     *  machine's (0 unless a test lets an hour pass at once or places now
     *  just before a daylight-saving change); process-wide. */
    static void SetClockOffset(qint64 ms);
    /** How long each attempt of a device command waits for the reply in
     *  sessions made from now on (0: the transport's own 5000 ms); tests
     *  shorten it. Process-wide. */
    static void SetReplyTimeout(int ms);
    /** Replaces the alert senders of every session (tests record the
     *  alerts); empty members restore the server's own. Process-wide. */
    static void SetAlertSenders(TAlertSenders senders);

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
