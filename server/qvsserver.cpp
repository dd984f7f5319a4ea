#include "server/qvsserver.h"

#include <QCoreApplication>

#include <atomic>

#include "comms/commsapi.h"
#include "comms/commsbase.h"
#include "data/databasewriter.h"
#include "data/readpool.h"
#include "data/svsdatabase.h"
#include "foundation/ctoolkit/tick.h"
#include "foundation/qtnetops.h"
#include "foundation/servercontext.h"
#include "foundation/sql/sqlitewritegate.h"
#include "notify/notificationmanager.h"
#include "notify/statusreportsource.h"
#include "platform/service.h"
#include "server/devicemanager.h"
#include "server/deviceserver.h"
#include "server/ethernetserver.h"
#include "server/serverlogger.h"
#include "server/servermail.h"
#include "server/steadyclock.h"
#include "server/webserverfactory.h"

namespace Quorvel {
namespace Server {

namespace {

enum eRequest { RequestStartBit = 1, RequestStopBit = 2, RequestRestartBit = 4 };

// Start-up warnings about settings that work but expose something.
const char *const kPayloadKeyUnusable =
    "Device payload key is unreadable or too short: enciphered device replies will fail";
const char *const kPayloadKeyNotSet =
    "Device payload key is not set: enciphered device replies cannot be read. Set it as "
    "\"Device payload key\" in the controller's server configuration (the protected setting "
    "devicePayloadKey of QuorvelServer.ini)";
const char *const kSharedKeyUnreadable =
    "Device shared key cannot be read on this machine: every device is refused";
const char *const kSharedKeyInClear =
    "Device shared key is set but the device port is not encrypted: the key travels in clear";
const char *const kSmtpAuthInClear =
    "E-mail authentication is on without encryption: the SMTP password travels in clear";
const char *const kWebWithoutAuth =
    "Web server is running without authentication: anyone who reaches it can read the logs";
const char *const kWebBasicInClear =
    "Web authentication is on over plain HTTP: passwords travel in clear";

// Shortest payload key the devices' cipher accepts is 17 characters.
constexpr int kShortestPayloadKey = 17;

// What the status report shows of the device supervision: the counts of the
// device manager of this run, read when the report is written. The manager
// is not kept alive by the report.
class TDeviceCountSource : public TStatusReportSource
{
public:
    explicit TDeviceCountSource(std::weak_ptr<TDeviceManager> manager) : m_manager(std::move(manager)) {}

    QString GetServerVersion() const override { return Quorvel::Server::GetServerVersion(); }
    int GetEnabledDeviceCount() const override
    {
        const std::shared_ptr<TDeviceManager> manager = m_manager.lock();
        return manager ? manager->GetEnabledDeviceCount() : 0;
    }
    int GetConnectedDeviceCount() const override
    {
        const std::shared_ptr<TDeviceManager> manager = m_manager.lock();
        return manager ? manager->GetConnectedDeviceCount() : 0;
    }

private:
    std::weak_ptr<TDeviceManager> m_manager;
};

// The device protocol's process-wide secrets come from the settings of each
// run: the payload cipher key and the login answer constants. An unreadable
// value counts as none (the start warnings say so for the payload key).
void InstallDeviceSecrets(TQVSSettings &settings)
{
    QString payloadKey;
    if (!settings.TryGetDevicePayloadKey(&payloadKey))
        payloadKey.clear();
    SetDevicePayloadKey(payloadKey.toUtf8());

    TLoginAnswerConstants factory;
    TLoginAnswerConstants password;
    if (!settings.TryGetFactoryLoginConstants(&factory))
        factory = TLoginAnswerConstants();
    if (!settings.TryGetPasswordLoginConstants(&password))
        password = TLoginAnswerConstants();
    TCommsAPI::SetLoginConstants(factory, password);
}

} // namespace

struct TQVSServer::THeartbeat
{
    Database::TQVSDatabase *database = nullptr; // not owned
    int periodMs = kHeartbeatMs;
    qint64 startMs = 0;
    // Outcome of the last write, set on the writer's thread: the service
    // thread never waits for it, and lengthens the period when it failed.
    struct TOutcome
    {
        std::atomic<bool> inFlight{false};
        std::atomic<bool> failed{false};
    };
    std::shared_ptr<TOutcome> outcome = std::make_shared<TOutcome>();
};

TQVSServer::TQVSServer(std::shared_ptr<TQVSSettings> settings, QObject *parent, TServerSeams seams)
    : QObject(parent)
    , m_settings(std::move(settings))
    , m_seams(std::move(seams))
    , m_dailyTimer(m_seams.localClock)
{
    m_dailyTimer.Start(m_settings->GetMaintenanceTimeLocal(), [this] { RunDailyJob(); }, this);

    Tick_Init(nullptr);
    m_clockElapsed.start();
    connect(&m_clockTimer, &QTimer::timeout, this, [this] {
        // Credit the real time elapsed, so a blocked service thread never
        // holds back the clock that request time-outs are measured on.
        const qint64 now = m_clockElapsed.elapsed();
        const qint64 step = now - m_clockCredited;
        if (step > 0) {
            Tick_AddMs(static_cast<uint32_t>(step));
            m_clockCredited = now;
        }
    });
    m_clockTimer.start(10);

    InstallQtNetOps();
    SetServerSettings(m_settings);

    connect(&m_tickTimer, &QTimer::timeout, this, [this] { Tick(); });
    m_tickTimer.start(100);
}

TQVSServer::~TQVSServer()
{
    RequestStop();
    while (m_state != Stopped) {
        Tick();
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
    m_tickTimer.stop();
    m_clockTimer.stop();
    m_secureWebServer.reset();
    m_webServer.reset();
    m_deviceServer.reset();
    m_heartbeat.reset();
    m_database.reset();
    m_dailyTimer.Stop();
}

qint64 TQVSServer::NowMs() const
{
    return m_seams.monotonicMs ? m_seams.monotonicMs() : SteadyMs();
}

void TQVSServer::RequestStart()
{
    m_requests |= RequestStartBit;
    m_requests &= ~RequestStopBit;
}

void TQVSServer::RequestStop()
{
    // A stop wins over a start or a restart that has not happened yet.
    if (!(m_requests & RequestStopBit))
        m_stopRequested = std::chrono::steady_clock::now();
    m_requests |= RequestStopBit;
    m_requests &= ~(RequestStartBit | RequestRestartBit);
}

TServerStatus TQVSServer::GetStatus() const
{
    TServerStatus status;
    status.state = m_state;
    status.errorCode = m_errorCode;
    status.errorText = m_publicErrorText;
    status.text2 = m_text2;
    status.startTime = m_startTime;
    return status;
}

void TQVSServer::SetState(eServerState state, bool publish)
{
    m_state = state;
    m_errorCode = None;
    m_errorText.clear();
    m_publicErrorText.clear();
    if (publish)
        Publish();
}

void TQVSServer::SetError(eServerState state, eServerError code, const QString &text, bool publish,
                          const QString &publicText)
{
    if (code == None) {
        SetState(state, publish);
        return;
    }
    m_state = Error;
    m_errorCode = code;
    m_retryStart = NowMs();
    m_errorText = text;
    m_publicErrorText = publicText.isNull() ? text : publicText;
    if (publish)
        Publish();
}

void TQVSServer::Publish()
{
    SetServerStatus(GetStatus());
}

void TQVSServer::WriteHeartbeat()
{
    const QDateTime now = QDateTime::currentDateTime().toTimeZone(m_settings->GetSystemTimezone());
    const std::shared_ptr<THeartbeat::TOutcome> outcome = m_heartbeat->outcome;
    // One heartbeat at a time: while the last one still waits for the
    // database, this one is not queued behind it.
    if (outcome->inFlight.exchange(true))
        return;
    // A heartbeat the file could not take is replaced by the next one.
    Database::TDatabaseWriter::PostOrWrite(
        m_writer.get(), *m_heartbeat->database,
        [now](Database::TQVSDatabase &db) { return db.UpdateHeartbeat(now); },
        [outcome](const Database::TQKSQLResult &written) {
            if (!written.IsOk())
                outcome->failed = true;
            outcome->inFlight = false;
        },
        {QStringLiteral("heartbeat"), false});
    TakeHeartbeatOutcome();
}

void TQVSServer::TakeHeartbeatOutcome()
{
    if (m_heartbeat && m_heartbeat->outcome->failed.exchange(false))
        m_heartbeat->periodMs = kHeartbeatAfterFailureMs;
}

void TQVSServer::WriteServerState(const QString &errorText)
{
    if (!m_database)
        return;
    const QString state = ServerStateName(m_state);
    Database::TDatabaseWriter::PostOrWrite(
        m_writer.get(), *m_database,
        [state, errorText](Database::TQVSDatabase &db) { return db.UpdateServerState(state, errorText); }, {},
        {QStringLiteral("server state ") + state, true});
}

void TQVSServer::Tick()
{
    const int remembered = m_previousState;
    m_previousState = m_state;

    if (m_state != remembered) {
        WriteServerState(m_errorText);
        if (!EnterState())
            return;
    }

    switch (m_state) {
    case Stopped:
        if (m_requests & (RequestStartBit | RequestRestartBit)) {
            m_requests &= ~(RequestStartBit | RequestRestartBit);
            SetState(Starting, false);
        }
        break;
    case Running:
        RunningTick();
        break;
    case Error:
        ErrorTick();
        break;
    case Starting:
    case Stopping:
        break;
    }
}

bool TQVSServer::EnterState()
{
    switch (m_state) {
    case Stopped:
        break;
    case Starting:
        Startup();
        if (m_errorCode != None)
            return false;
        m_retryCount = 0;
        SetState(Running, true);
        break;
    case Running:
        m_startTime = QDateTime::currentDateTime().toTimeZone(m_settings->GetSystemTimezone());
        SetState(Running, true);
        if (m_heartbeat) {
            m_heartbeat->periodMs = kHeartbeatMs;
            m_heartbeat->startMs = NowMs();
            WriteHeartbeat();
        }
        break;
    case Stopping:
        Shutdown();
        SetState(Stopped, false);
        break;
    case Error:
        break; // the retry timer started when the error was set
    }
    return true;
}

bool TQVSServer::TakeStopRequest()
{
    if (!(m_requests & (RequestStopBit | RequestRestartBit)))
        return false;
    m_requests &= ~RequestStopBit;
    SetState(Stopping, true);
    return true;
}

void TQVSServer::RunningTick()
{
    if (TakeStopRequest())
        return;
    if (!m_database || !m_database->EnsureOpen().IsOk()) {
        const QString text = QStringLiteral("Lost connection to database, unable to reopen");
        SetError(Error, LostDatabaseConnection, text, true);
        LogServerEvent(TServerEvent(text, EventLevelError));
        return;
    }
    ShowStoreFailure();
    TakeHeartbeatOutcome();
    if (m_heartbeat && NowMs() - m_heartbeat->startMs > m_heartbeat->periodMs) {
        m_heartbeat->startMs = NowMs();
        m_heartbeat->periodMs = kHeartbeatMs;
        WriteHeartbeat();
    }
}

void TQVSServer::ErrorTick()
{
    if (TakeStopRequest())
        return;
    if (m_errorCode == NoDatabaseConnection || m_errorCode == LostDatabaseConnection) {
        const qint64 wait = m_retryCount == 0 ? kFirstRetryMs
                            : m_retryCount <= 3 ? kShortRetryMs
                                                : kLongRetryMs;
        if (NowMs() - m_retryStart > wait) {
            ++m_retryCount;
            m_requests |= RequestRestartBit;
        }
    }
}

void TQVSServer::Startup()
{
    const Database::TQKSQLSettings profile = m_settings->GetDb();
    // Waits for the file's lock, cut short by the last stop, last their own
    // time again.
    Database::TSQLiteWriteGate::WaitAsUsual();
    m_heartbeat.reset();
    m_upgradeFailure.clear();
    m_storeFailure.clear();
    ResetStoreFailures();
    InstallDeviceSecrets(*m_settings);

    OpenDatabase(profile);
    CreateContext(profile);
    ReportOpenOutcome();
    StartHeartbeat();
    if (m_errorCode == None)
        StartDeviceServer();
    const bool webRunning =
        m_settings->GetWebServerEnabled()
        && StartWebServer(m_webServer, m_settings->GetWebServerPort(), false, QString(), QString());
    const bool secureWebRunning =
        m_settings->GetWebServerEncryptedEnabled()
        && StartWebServer(m_secureWebServer, m_settings->GetWebServerEncryptedPort(), true,
                          m_settings->GetWebServerPrivateKeyPath(), m_settings->GetWebServerCertificatePath());
    LogStartWarnings(webRunning, secureWebRunning);

    if (m_errorCode == None)
        LogServerEvent(TServerEvent(QStringLiteral("Server Started"), EventLevelInformation));
    else if (m_errorCode == WebServerError)
        m_requests |= RequestStopBit;
}

void TQVSServer::OpenDatabase(const Database::TQKSQLSettings &profile)
{
    const std::shared_ptr<TQVSettingsBase> base = m_settings;
    m_database = m_seams.makeDatabase ? m_seams.makeDatabase(base, Database::TQKSQLSettings())
                                      : std::make_unique<Database::TQVSDatabase>(base, Database::TQKSQLSettings());

    // A file another program holds locked (or that cannot be opened) is a
    // connection failure, retried on the ladder; the event log gets the
    // database's own text. The writes of the start look first and write
    // only what is missing, so a current database opens without a lock.
    Database::TQKSQLResult opened = m_database->Connect(profile);
    if (opened.IsOk()) {
        m_database->EnableForeignKeys();
        const Database::TQKSQLResult initialised = m_database->Initialise(true);
        if (initialised.IsOk()) {
            opened = m_database->ResetDeviceStates();
            if (opened.IsOk())
                opened = m_database->SetRestrictUtility(true);
            if (opened.IsOk())
                MakeStorePath(profile);
        } else if (Database::TQVDatabase::IsLockOrOpenFailure(initialised)) {
            opened = initialised;
        } else {
            SetError(Error, FailedToUpgradeDatabase, QStringLiteral("Failed to Upgrade Database"), true);
            m_upgradeFailure = initialised.GetErrorText();
        }
    }
    if (!opened.IsOk()) {
        const QString text = opened.GetErrorText()
                             + QStringLiteral("&#10;Address\t\t- ") + profile.GetAddress()
                             + QStringLiteral("&#10;Port\t\t\t- ") + QString::number(profile.GetPort())
                             + QStringLiteral("&#10;Database Name\t- ") + profile.GetDatabaseName()
                             + QStringLiteral("&#10;Username\t\t- ") + profile.GetUserName();
        SetError(Error, NoDatabaseConnection, text, true, opened.GetErrorText());
    }
}

void TQVSServer::MakeStorePath(const Database::TQKSQLSettings &profile)
{
    const std::shared_ptr<TQVSettingsBase> base = m_settings;
    m_writer = std::make_shared<Database::TDatabaseWriter>(base, profile);
    const int lockWaitMs = LockWaitMs(qgetenv("QUORVEL_DB_LOCK_WAIT_MS"));
    if (lockWaitMs > 0)
        m_writer->SetWaitForFileMs(lockWaitMs);
    m_reads = std::make_shared<Database::TReadConnectionPool>(base, profile);
    m_ledger = std::make_shared<TLogPassLedger>();
    m_photoFailures = std::make_shared<TCommsAPI::TPhotoFailures>();
}

void TQVSServer::CreateContext(const Database::TQKSQLSettings &profile)
{
    auto deviceManager = std::make_shared<TDeviceManager>(profile, TDeviceManager::TClocks(), m_writer);
    auto logger = std::make_shared<TServerLogger>(profile, m_settings->GetServerEventEmailConfig(), m_writer);
    auto notificationManager = MakeNotificationManager(m_settings->GetEmailEnabled());
    SetStatusReportSource(std::make_shared<TDeviceCountSource>(deviceManager));
    CreateServerContext(std::move(notificationManager), std::move(logger), std::move(deviceManager));
}

void TQVSServer::ReportOpenOutcome()
{
    if (m_errorCode == None)
        SetState(Starting, true);
    else
        Publish();

    if (m_errorCode == FailedToUpgradeDatabase && !m_upgradeFailure.isEmpty())
        LogServerEvent(TServerEvent(m_errorText + QStringLiteral(": ") + m_upgradeFailure, EventLevelError));
    else if (m_errorCode != None)
        LogServerEvent(TServerEvent(m_errorText, EventLevelError));
}

void TQVSServer::StartHeartbeat()
{
    m_heartbeat = std::make_unique<THeartbeat>();
    m_heartbeat->database = m_database.get();
    m_heartbeat->periodMs = kHeartbeatMs;
    WriteHeartbeat();
    m_heartbeat->startMs = NowMs();
}

void TQVSServer::StartDeviceServer()
{
    m_deviceServer = std::make_unique<TDeviceServer>(
        m_settings->GetDevicePort(), this, m_settings->GetDeviceServerEncrypted(),
        m_settings->GetDeviceServerPrivateKeyPath(), m_settings->GetDeviceServerCertificatePath());
    TDeviceComms::TSetup sessions = m_seams.sessions;
    sessions.reads = m_reads;
    sessions.writer = m_writer;
    sessions.ledger = m_ledger;
    sessions.photoFailures = m_photoFailures;
    m_deviceServer->SetSessionSetup(sessions);
    if (!m_deviceServer->Start()) {
        const QString text = m_deviceServer->GetServer()->GetErrors().join(QStringLiteral(", "));
        SetError(Error, DeviceServerError, text, true);
        LogServerEvent(TServerEvent(text, EventLevelError));
    }
}

bool TQVSServer::StartWebServer(std::unique_ptr<TWebServerHandle> &server, quint16 port, bool encrypted,
                                const QString &privateKeyPath, const QString &certificatePath)
{
    server = MakeWebServer(port, this, m_settings->GetWebPagePath(), encrypted, privateKeyPath, certificatePath);
    if (server->Start())
        return true;
    const QString text = server->GetErrors().join(QStringLiteral(", "));
    SetError(Error, WebServerError, text, true);
    LogServerEvent(TServerEvent(text, EventLevelError));
    return false;
}

void TQVSServer::ShowStoreFailure()
{
    // While the sessions cannot store what the devices send, the server
    // runs on (the devices stay connected) and its status carries the
    // database's reason; the published text leaves out the database's
    // address, name and user.
    const QString failure = GetStoreFailure();
    if (failure == m_storeFailure)
        return;
    m_storeFailure = failure;
    m_errorText = failure;
    m_publicErrorText = failure;
    const Database::TQKSQLSettings profile = m_settings->GetDb();
    for (const QString &detail : {profile.GetAddress(), profile.GetDatabaseName(), profile.GetUserName()}) {
        if (!detail.isEmpty())
            m_publicErrorText.replace(detail, QStringLiteral("***"), Qt::CaseInsensitive);
    }
    Publish();
    WriteServerState(m_errorText);
}

void TQVSServer::LogStartWarnings(bool webServerRunning, bool secureWebServerRunning)
{
    QString payloadKey;
    if (!m_settings->TryGetDevicePayloadKey(&payloadKey))
        LogServerEvent(TServerEvent(QLatin1String(kPayloadKeyUnusable), EventLevelError));
    else if (payloadKey.isEmpty())
        LogServerEvent(TServerEvent(QLatin1String(kPayloadKeyNotSet), EventLevelWarning));
    else if (payloadKey.size() < kShortestPayloadKey)
        LogServerEvent(TServerEvent(QLatin1String(kPayloadKeyUnusable), EventLevelError));

    QString sharedKey;
    if (!m_settings->TryGetDeviceServerSharedKey(&sharedKey))
        LogServerEvent(TServerEvent(QLatin1String(kSharedKeyUnreadable), EventLevelError));
    else if (!sharedKey.isEmpty() && !m_settings->GetDeviceServerEncrypted())
        LogServerEvent(TServerEvent(QLatin1String(kSharedKeyInClear), EventLevelWarning));

    if (m_settings->GetEmailEnabled()) {
        const TSMTPConfig smtp = m_settings->GetSMTPConfig();
        if (smtp.authenticate && smtp.encryption == TSMTPConfig::EncryptionNone)
            LogServerEvent(TServerEvent(QLatin1String(kSmtpAuthInClear), EventLevelWarning));
    }

    if (webServerRunning || secureWebServerRunning) {
        if (!m_settings->GetWebAuthAuthenticate())
            LogServerEvent(TServerEvent(QLatin1String(kWebWithoutAuth), EventLevelWarning));
        else if (webServerRunning)
            LogServerEvent(TServerEvent(QLatin1String(kWebBasicInClear), EventLevelWarning));
    }
}

qint64 TQVSServer::StopLimitMs(const QByteArray &setting)
{
    bool ok = false;
    const qint64 ms = setting.trimmed().toLongLong(&ok);
    return ok && ms > 0 && ms < kStopLimitMs ? ms : kStopLimitMs;
}

qint64 TQVSServer::WriterGiveUpMs(qint64 stopLimitMs)
{
    // Ending the sessions' and the writer's threads after the give-up takes
    // well under a tenth of the limit; a session waiting for its commit is
    // let go at the give-up.
    return stopLimitMs - stopLimitMs / 6;
}

int TQVSServer::LockWaitMs(const QByteArray &setting)
{
    bool ok = false;
    const int ms = setting.trimmed().toInt(&ok);
    return ok && ms > 0 ? ms : -1;
}

void TQVSServer::StopWriter()
{
    if (!m_writer)
        return;
    // Whatever still waits for the database when the writer gives up is not
    // written: log rows are read from the devices again after the next
    // start, and device states are reset then.
    const QStringList unwritten = m_writer->Stop();
    if (unwritten.isEmpty())
        return;
    const QString text = QStringLiteral("Stopped before %1 could be written to the database: %2")
                             .arg(unwritten.size() == 1 ? QStringLiteral("this") : QStringLiteral("these"),
                                  unwritten.join(QStringLiteral("; ")));
    LogServiceMessage(text, Platform::TServiceBase::Error);
}

void TQVSServer::Shutdown()
{
    // The stop ends within its limit whatever holds the database: from the
    // give-up on, no write waits for the file.
    const auto began = m_stopRequested != std::chrono::steady_clock::time_point() ? m_stopRequested
                                                                                   : std::chrono::steady_clock::now();
    m_stopRequested = std::chrono::steady_clock::time_point();
    const qint64 limitMs = StopLimitMs(qgetenv("QUORVEL_STOP_LIMIT_MS"));
    const auto giveUp = began + std::chrono::milliseconds(WriterGiveUpMs(limitMs));
    if (m_writer)
        m_writer->SetDeadline(giveUp);
    // The same for every other connection of the process: a device session
    // storing on its own connection, a web request, the event logger.
    Database::TSQLiteWriteGate::EndAllWaitsAt(giveUp);
    LogServerEvent(TServerEvent(QStringLiteral("Server Shutdown"), EventLevelInformation));
    // No session waits for a notification receiver from here on: the alerts
    // not sent are named by their sessions, whose rows then stay unstored.
    if (const std::shared_ptr<TNotificationManager> notifications = GetNotificationManager())
        notifications->Abandon();
    m_deviceServer.reset();
    m_webServer.reset();
    m_secureWebServer.reset();
    // The sessions have ended: every device's latest live state is handed
    // to the writer, which commits everything queued before it stops.
    if (const std::shared_ptr<TDeviceManager> manager = GetDeviceManager())
        manager->LiveState().WriteAll();
    StopWriter();
    m_writer.reset();
    m_reads.reset();
    m_ledger.reset();
    m_photoFailures.reset();
    m_heartbeat.reset();
    m_database.reset();
    SetStatusReportSource(nullptr);
    DeleteServerContext();
}

void TQVSServer::RunDailyJob()
{
    if (!m_database || !GetServerContext())
        return;
    const QDate today = m_seams.localClock ? m_seams.localClock().date() : QDate::currentDate();
    struct Cleanup
    {
        bool enabled;
        int days;
        Database::TQKSQLResult (Database::TQVDatabase::*remove)(const QDate &);
    } const cleanups[] = {
        {m_settings->GetClearOldImages(), m_settings->GetDaysToKeepImages(),
         &Database::TQVDatabase::DeleteDeviceImagesUpTo},
        {m_settings->GetClearOldDeviceLogs(), m_settings->GetDaysToKeepDeviceLogs(),
         &Database::TQVDatabase::DeleteDeviceLogsUpTo},
        {m_settings->GetClearOldSystemEventLogs(), m_settings->GetDaysToKeepSystemEventLogs(),
         &Database::TQVDatabase::DeleteEventsUpTo},
    };
    // Queued for the store's writer like every write of this thread; the
    // results are not used.
    for (const Cleanup &c : cleanups) {
        const QDate cutOff = today.addDays(-c.days);
        if (c.enabled && cutOff.isValid()) {
            const auto remove = c.remove;
            Database::TDatabaseWriter::PostOrWrite(
                m_writer.get(), *m_database,
                [remove, cutOff](Database::TQVSDatabase &db) { return (db.*remove)(cutOff); }, {},
                {QStringLiteral("daily deletion up to ") + cutOff.toString(Qt::ISODate), true});
        }
    }
    if (m_settings->GetEmailServerStatus()) {
        QString error;
        SendServerStatusEmail(m_settings->GetSMTPConfig(), m_settings->GetServerEventEmailConfig(), &error);
    }
}

quint16 TQVSServer::GetDevicePort() const
{
    return m_deviceServer ? m_deviceServer->GetServer()->serverPort() : 0;
}

quint16 TQVSServer::GetWebPort() const
{
    return m_webServer ? m_webServer->GetPort() : 0;
}

quint16 TQVSServer::GetSecureWebPort() const
{
    return m_secureWebServer ? m_secureWebServer->GetPort() : 0;
}

} // namespace Server
} // namespace Quorvel
