/*
 * Ties the process's service life to one server object and carries the program's console output.
 * Starting creates the server and leaves it a request; stopping leaves another and runs the event
 * loop until the server reports Stopped. The server acts on both requests in its own timer tick,
 * so they take effect only while this thread processes events. Whether a service manager is
 * present is read from the command line at start and decides if restart actions are installed.
 */
#include "server/qvsservice.h"

#include <QCoreApplication>
#include <QDebug>
#include <QList>

#include <cstdio>
#include <mutex>

#include "foundation/qtutils.h"
#include "foundation/settings.h"
#include "server/qvsserver.h"

namespace Quorvel {
namespace Server {

namespace {
// Restart-after-failure actions: the failure count resets after an hour;
// restarts after 5 s, 30 s and 60 s.
constexpr int kFailureResetSeconds = 3600;
// In milliseconds, while the reset time above is in seconds.
const QList<int> kRestartDelaysMs = {5000, 30000, 60000};
} // namespace

TQVSService::TQVSService(int argc, char **argv, std::shared_ptr<TQVSSettings> settings)
    : TService<QCoreApplication>(argc, argv, QStringLiteral("QuorvelServer"))
    , m_settings(std::move(settings))
{
    setServiceDescription(QStringLiteral("Quorvel Server"));
    setServiceFlags(0);
    setStartupType(AutoStartup);
}

TQVSService::~TQVSService()
{
    // Drops only this object's reference. The server holds its own, so its destructor, which may
    // still run ticks until Stopped, keeps its settings.
    m_settings.reset();
    m_server.reset();
}

bool TQVSService::IsServiceCommandLine(const QStringList &arguments)
{
    // Only the argument right after the program name counts: "prog -e" gives false, while "prog"
    // alone and "prog x -e" give true.
    return !(arguments.size() >= 2
             && (arguments[1] == QLatin1String("-exec") || arguments[1] == QLatin1String("-e")));
}

void TQVSService::start()
{
    // Must be set before SetRecoveryActions, which does nothing while it is false.
    m_runningAsService = IsServiceCommandLine(QCoreApplication::arguments());
    // The shared pointer is the server's only owner (no QObject parent), so
    // it cannot be deleted twice when the application ends.
    m_server = std::make_shared<TQVSServer>(m_settings, nullptr);
    m_server->RequestStart();
    SetRecoveryActions();
    AnnounceEndpoints();
}

void TQVSService::AnnounceEndpoints()
{
    QStringList lines;
    lines << QStringLiteral("Settings: %1").arg(m_settings->fileName());
    // These are the configured ports, printed before the first tick opens a listener; a configured
    // 0 is shown as 0.
    lines << QStringLiteral("Device port: %1 (%2)")
                 .arg(m_settings->GetDevicePort())
                 .arg(m_settings->GetDeviceServerEncrypted() ? QStringLiteral("TLS") : QStringLiteral("plain"));
    if (m_settings->GetWebServerEnabled())
        lines << QStringLiteral("Web client: http://localhost:%1/").arg(m_settings->GetWebServerPort());
    if (m_settings->GetWebServerEncryptedEnabled())
        lines << QStringLiteral("Web client: https://localhost:%1/").arg(m_settings->GetWebServerEncryptedPort());
    for (const QString &line : lines)
        qInfo().noquote() << line;
}

void TQVSService::stop()
{
    if (!m_server)
        return;
    m_server->RequestStop();
    // The server's timers fire only inside processEvents, so without it the state would never
    // change and this loop would not end.
    while (m_server->GetStatus().state != TServerStatus::Stopped)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    m_server.reset();
}

void TQVSService::SetRecoveryActions()
{
    if (m_settings->HasCreatedDefaultRecoveryOptions() && m_settings->GetCreatedDefaultRecoveryOptions() == 1)
        return;
    if (!m_runningAsService)
        return;
    // The setting is written only after success, so a failed attempt is repeated at the next start
    // under a service manager.
    if (Platform::SetServiceFailureActions(serviceName(), kFailureResetSeconds, kRestartDelaysMs))
        m_settings->SetCreatedDefaultRecoveryOptions(1);
}

void MessageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    Q_UNUSED(type)
    Q_UNUSED(context)
    if (IsCorruptJpegMessage(message)) {
        SetCorruptJpegSeen();
        return;
    }
    static std::mutex outputMutex;
    // Converted and joined with its newline before the lock is taken, so other threads wait only
    // for the write and the flush.
    const QByteArray line = message.toLocal8Bit() + '\n';
    std::lock_guard<std::mutex> lock(outputMutex);
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stdout);
    std::fflush(stdout);
}

} // namespace Server
} // namespace Quorvel
