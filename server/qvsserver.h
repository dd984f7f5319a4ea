// TQVSServer: the server's top object and its state machine.
//
// Built and started by the service (server/qvsservice.h) on the service
// thread. A 10 ms timer advances the toolkit's millisecond clock by the real
// time elapsed; a 100 ms tick runs the state machine Stopped -> Starting ->
// Running -> Stopping -> Stopped, with Error entered when start-up fails or
// the database is lost. Start-up opens the database, creates the device
// manager, the event logger and the notification manager, builds the
// process-wide context, opens the device port and the web ports; shutdown
// undoes it in a fixed order. While running the database connection is
// checked every tick and a heartbeat is written every 10 s (60 s after a
// failed write). The server owns the database writer (every write of the
// server goes through its thread) and the read connections the device
// sessions share, and hands them to the sessions, the device manager and
// the event logger. The heartbeat, the Info row's state and the daily
// job's deletions go through the writer too: this thread, which runs the
// listeners, never waits for the database lock. A lost or missing database, or one that another program
// holds locked at start, is retried on a ladder (60 s, three times 5 min,
// then hourly); opening a current database writes nothing, so a lock alone
// only delays the start. While the device sessions cannot store what the
// devices send, the status carries the database's reason and the server
// runs on. A daily job deletes old images, logs and events and sends the
// status e-mail.
//
// Thread: everything here runs on the service thread (timers, tick, start-up,
// shutdown, daily job). Other threads read the published status only
// through the context (GetServerStatus). The object has no QObject parent:
// the service's shared pointer owns it.
#pragma once

#include <QDateTime>
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>

#include "foundation/dailytimer.h"
#include "foundation/serverstatus.h"
#include "foundation/settings.h"
#include "foundation/sql/sqlsettings.h"
#include "server/devicecomms.h"

namespace Quorvel {
class TQVSettingsBase;
namespace Database {
class TDatabaseWriter;
class TQVSDatabase;
class TReadConnectionPool;
}
namespace Server {

class TDeviceServer;
class TWebServerHandle;

/** What tests replace so that minutes and hours pass at once and faults can
 *  be injected; every member may be left empty. */
struct TServerSeams
{
    /** Monotonic milliseconds for the retry ladder and the heartbeat. */
    std::function<qint64()> monotonicMs;
    /** Current local date-time for the daily job's timer and cut-off dates. */
    std::function<QDateTime()> localClock;
    /** Builds the server's own database object (before it connects). */
    std::function<std::unique_ptr<Database::TQVSDatabase>(std::shared_ptr<TQVSettingsBase>,
                                                          const Database::TQKSQLSettings &)>
        makeDatabase;
    /** What the device sessions are made with (shorter step periods). */
    TDeviceComms::TSetup sessions;
};

class TQVSServer : public QObject
{
public:
    enum eServerState {
        Stopped = TServerStatus::Stopped,
        Starting = TServerStatus::Starting,
        Running = TServerStatus::Running,
        Stopping = TServerStatus::Stopping,
        Error = TServerStatus::Error
    };
    enum eServerError {
        None = TServerStatus::ErrorNone,
        NoDatabaseConnection = TServerStatus::NoDatabaseConnection,
        LostDatabaseConnection = TServerStatus::LostDatabaseConnection,
        FailedToUpgradeDatabase = TServerStatus::FailedToUpgradeDatabase,
        WebServerError = TServerStatus::WebServerError,
        DeviceServerError = TServerStatus::DeviceServerError
    };

    /** Waits of the retry ladder, by retry count 0, 1..3 and 4 or more. */
    static constexpr qint64 kFirstRetryMs = 60000;
    static constexpr qint64 kShortRetryMs = 300000;
    static constexpr qint64 kLongRetryMs = 3600000;
    static constexpr int kHeartbeatMs = 10000;
    static constexpr int kHeartbeatAfterFailureMs = 60000;
    /** Longest a stop takes, whatever another program holds on the
     *  database; what could not be written by then is named in the service
     *  log (console and syslog). */
    static constexpr qint64 kStopLimitMs = 60000;
    /** The stop's limit set in the environment (QUORVEL_STOP_LIMIT_MS, for
     *  tests): kStopLimitMs when unset, not a positive number, or larger. */
    static qint64 StopLimitMs(const QByteArray &setting);
    /** How long after the stop began the database writer gives up the
     *  writes it could not make: the rest of the limit ends the threads. */
    static qint64 WriterGiveUpMs(qint64 stopLimitMs);
    /** How long a write waits for another program's hold on the database,
     *  set in the environment (QUORVEL_DB_LOCK_WAIT_MS, for tests); -1 for
     *  the database layer's own wait. */
    static int LockWaitMs(const QByteArray &setting);

    TQVSServer(std::shared_ptr<TQVSSettings> settings, QObject *parent = nullptr,
               TServerSeams seams = TServerSeams());
    /** Requests a stop and runs the tick until Stopped, then frees what is
     *  still held. */
    ~TQVSServer() override;

    /** Asks for a start; the next tick acts on it. */
    void RequestStart();
    /** Asks for a stop; a pending start or restart is cancelled, so a
     *  stopped server stays stopped. */
    void RequestStop();

    /** State, error code, published error text and start time. The text of
     *  a database connection error leaves out the database's address, port,
     *  name and user (those go only to the event log and the Info row). */
    TServerStatus GetStatus() const;

    void SetState(eServerState state, bool publish);
    void SetError(eServerState state, eServerError code, const QString &text, bool publish,
                  const QString &publicText = QString());

    /** One step of the state machine (normally run by the 100 ms timer). */
    void Tick();

    /** The daily job: clean-ups and the status e-mail. Does nothing while the
     *  server holds no database or there is no context. */
    void RunDailyJob();

    /** Restarts counted by the retry ladder, for tests. */
    int GetRetryCount() const { return m_retryCount; }

    /** The ports the listeners are bound to (the configured ones, or the
     *  ones the system chose for a configured 0); 0 for a listener that is
     *  not listening. For tests. */
    quint16 GetDevicePort() const;
    quint16 GetWebPort() const;
    quint16 GetSecureWebPort() const;

private:
    /** The work of entering the state just set; false when the start
     *  failed and the tick ends there. */
    bool EnterState();
    void RunningTick();
    void ErrorTick();
    /** A stop or restart asked for while running or in error: moves to
     *  Stopping. */
    bool TakeStopRequest();
    void Startup();
    // The steps of the start, in order.
    void OpenDatabase(const Database::TQKSQLSettings &profile);
    void MakeStorePath(const Database::TQKSQLSettings &profile);
    void CreateContext(const Database::TQKSQLSettings &profile);
    void ReportOpenOutcome();
    void StartHeartbeat();
    void StartDeviceServer();
    /** Makes and starts one web server; a failure to start is the
     *  server's error. */
    bool StartWebServer(std::unique_ptr<TWebServerHandle> &server, quint16 port, bool encrypted,
                        const QString &privateKeyPath, const QString &certificatePath);
    void Shutdown();
    void Publish();
    void LogStartWarnings(bool webServerRunning, bool secureWebServerRunning);
    /** Shows the sessions' failure to store (or its end) in the status. */
    void ShowStoreFailure();
    qint64 NowMs() const;
    /** Queues a heartbeat write without waiting for the database. */
    void WriteHeartbeat();
    /** A heartbeat write that has failed since the last look lengthens the
     *  period. */
    void TakeHeartbeatOutcome();
    /** Queues the Info row's state and error text without waiting. */
    void WriteServerState(const QString &errorText);
    /** Stops the database writer by the stop's deadline and names what it
     *  could not write. */
    void StopWriter();

    struct THeartbeat;

    std::shared_ptr<TQVSSettings> m_settings;
    TServerSeams m_seams;
    QTimer m_clockTimer;
    QElapsedTimer m_clockElapsed; // real time behind the toolkit clock
    qint64 m_clockCredited = 0;   // milliseconds already added to it
    QTimer m_tickTimer;
    qint64 m_retryStart = -1;     // monotonic ms when Error was entered; -1 invalid
    int m_requests = 0;           // bit 0 start, bit 1 stop, bit 2 restart
    std::chrono::steady_clock::time_point m_stopRequested; // when the pending stop was asked for
    int m_retryCount = 0;
    int m_previousState = 5;      // no state: the first tick counts as a change
    eServerState m_state = Stopped;
    eServerError m_errorCode = None;
    QString m_errorText;
    QString m_publicErrorText;
    QString m_upgradeFailure;     // the database's reason for the last failed upgrade
    QString m_storeFailure;       // the sessions' store failure shown in the status; empty when none
    QString m_text2;
    QDateTime m_startTime;
    TDailyTimer m_dailyTimer;
    std::unique_ptr<Database::TQVSDatabase> m_database;
    // What the server writes through and reads from, handed to the sessions,
    // the device manager and the event logger; made at start-up.
    std::shared_ptr<Database::TDatabaseWriter> m_writer;
    std::shared_ptr<Database::TReadConnectionPool> m_reads;
    std::shared_ptr<TLogPassLedger> m_ledger;
    std::shared_ptr<TCommsAPI::TPhotoFailures> m_photoFailures;
    std::unique_ptr<THeartbeat> m_heartbeat;
    std::unique_ptr<TDeviceServer> m_deviceServer;
    std::unique_ptr<TWebServerHandle> m_webServer;
    std::unique_ptr<TWebServerHandle> m_secureWebServer;
};

} // namespace Server
} // namespace Quorvel
