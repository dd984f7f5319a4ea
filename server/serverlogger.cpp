/*
 * Records server events and tracks which kinds of device data currently fail to be stored. An
 * event passes through the context's logger to the system log, the writer's queue and, depending
 * on its level, the mail queue. Store outcomes are treated as runs: the first failing kind opens a
 * run, the recovery of the last one closes it, and only those two moments log an event. The
 * failure record has its own mutex, released before the logger is called.
 */
#include "server/serverlogger.h"

#include "data/databasewriter.h"
#include "data/svsdatabase.h"
#include "foundation/servercontext.h"
#include "platform/service.h"
#include "server/servermail.h"

namespace Quorvel {
namespace Server {

TServerLogger::TServerLogger(const Database::TQKSQLSettings &profile,
                             const TServerEventEmailConfig &emailConfig,
                             std::shared_ptr<Database::TDatabaseWriter> writer)
    : m_emailConfig(emailConfig)
    , m_profile(profile)
    , m_writer(std::move(writer))
    , m_database(std::make_unique<Database::TQVSDatabase>(GetServerSettings(), profile))
{
}

// Defined here because the header only forward-declares the database class, and destroying the
// unique_ptr needs the complete type.
TServerLogger::~TServerLogger() = default;

QString TServerLogger::SystemLogText(const TServerEvent &event)
{
    if (event.serial.isEmpty())
        return event.event;
    return event.serial + QStringLiteral(": ") + event.event;
}

void TServerLogger::LogEvent(const TServerEvent &eventIn)
{
    // A copy, so that the time can be filled in. The queued write captures this completed copy by
    // value, since it may run after the call has returned.
    TServerEvent event = eventIn;
    const std::shared_ptr<TQVSSettings> settings = GetServerSettings();
    if (!event.time.isValid()) {
        event.time = settings ? QDateTime::currentDateTime().toTimeZone(settings->GetSystemTimezone())
                              : QDateTime::currentDateTime();
    }

    std::lock_guard<std::mutex> lock(m_mutex);
    if (Platform::TServiceBase *service = Platform::TServiceBase::instance())
        service->logMessage(SystemLogText(event), event.level, 0, 0);
    else
        Platform::TServiceBase::PostLogMessage(SystemLogText(event), event.level);

    // Queued for the store's writer, in the order logged: no thread (the
    // service thread runs the listeners) waits here for the database lock.
    if (m_database->IsOpen())
        Database::TDatabaseWriter::PostOrWrite(
            m_writer.get(), *m_database, [event](Database::TQVSDatabase &db) { return db.AddEvent(event); }, {},
            {QStringLiteral("event \"") + SystemLogText(event) + QLatin1Char('"'), true});

    // The SMTP settings are read anew for each event, while the level and recipients stay as they
    // were when the logger was built.
    if (m_emailConfig.IncludesLevel(event.level) && settings)
        SendServerEventEmail(settings->GetSMTPConfig(), event, m_emailConfig);
}

void LogServerEvent(const TServerEvent &event)
{
    // The local shared pointer keeps the logger alive until LogEvent returns, even if the context
    // lets go of it meanwhile.
    if (const std::shared_ptr<TServerLogger> logger = GetServerLogger())
        logger->LogEvent(event);
}

void LogServiceMessage(const QString &text, int level)
{
    // Needs neither the logger nor a context, so it also works when no server run exists.
    if (Platform::TServiceBase *service = Platform::TServiceBase::instance())
        service->logMessage(text, level);
    else
        Platform::TServiceBase::PostLogMessage(text, level);
}

namespace {

// Invariant under the mutex: text is empty exactly when failing is empty.
struct TStoreFailures
{
    std::mutex mutex;
    QSet<QString> failing; // kinds whose last store failed
    QString text;          // the failure that began the run
};

TStoreFailures &StoreFailures()
{
    static TStoreFailures failures;
    return failures;
}

} // namespace

void ReportStoreFailure(const QString &kind, const QString &cause)
{
    TStoreFailures &failures = StoreFailures();
    QString begun;
    {
        std::lock_guard<std::mutex> lock(failures.mutex);
        // Must be read before the insert, which makes the set non-empty.
        const bool first = failures.failing.isEmpty();
        failures.failing.insert(kind);
        if (first) {
            failures.text = QStringLiteral("Failed to store ") + kind + QStringLiteral(" - ") + cause;
            begun = failures.text;
        }
    }
    // Logged outside the lock: the logger takes its own.
    if (!begun.isEmpty())
        LogServerEvent(TServerEvent(begun, EventLevelError));
}

void ReportStoreSuccess(const QString &kind)
{
    TStoreFailures &failures = StoreFailures();
    bool ended = false;
    {
        std::lock_guard<std::mutex> lock(failures.mutex);
        // A kind that was not failing returns here, so ordinary successes cost one lookup. If
        // "device logs" and then "device status" fail, a success of "device logs" also returns:
        // one kind is left, and the text still names "device logs" until "device status" succeeds
        // too.
        if (!failures.failing.remove(kind) || !failures.failing.isEmpty())
            return;
        failures.text.clear();
        ended = true;
    }
    if (ended)
        LogServerEvent(TServerEvent(QStringLiteral("Storing device data works again"), EventLevelInformation));
}

void ReportStoreResult(const QString &kind, const Database::TQKSQLResult &stored)
{
    if (kind.isEmpty())
        return;
    if (stored.IsOk())
        ReportStoreSuccess(kind);
    else
        ReportStoreFailure(kind, stored.GetErrorText());
}

QString GetStoreFailure()
{
    TStoreFailures &failures = StoreFailures();
    // The returned copy is made while the lock is held, so a concurrent report cannot change the
    // text halfway.
    std::lock_guard<std::mutex> lock(failures.mutex);
    return failures.text;
}

void ResetStoreFailures()
{
    TStoreFailures &failures = StoreFailures();
    // A kind that still fails after this opens a new run and logs its Error event again.
    std::lock_guard<std::mutex> lock(failures.mutex);
    failures.failing.clear();
    failures.text.clear();
}

} // namespace Server
} // namespace Quorvel
