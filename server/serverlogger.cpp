#include "server/serverlogger.h"

#include "data/svsdatabase.h"
#include "foundation/servercontext.h"
#include "platform/service.h"
#include "server/servermail.h"

namespace Quorvel {
namespace Server {

TServerLogger::TServerLogger(const Database::TQKSQLSettings &profile,
                             const TServerEventEmailConfig &emailConfig)
    : m_emailConfig(emailConfig)
    , m_database(std::make_unique<Database::TQVSDatabase>(GetServerSettings(), profile))
{
}

TServerLogger::~TServerLogger() = default;

QString TServerLogger::SystemLogText(const TServerEvent &event)
{
    if (event.serial.isEmpty())
        return event.event;
    return event.serial + QStringLiteral(": ") + event.event;
}

void TServerLogger::LogEvent(const TServerEvent &eventIn)
{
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

    if (m_database->IsOpen())
        m_database->AddEvent(event);

    if (m_emailConfig.IncludesLevel(event.level) && settings)
        SendServerEventEmail(settings->GetSMTPConfig(), event, m_emailConfig);
}

void LogServerEvent(const TServerEvent &event)
{
    if (const std::shared_ptr<TServerLogger> logger = GetServerLogger())
        logger->LogEvent(event);
}

} // namespace Server
} // namespace Quorvel
