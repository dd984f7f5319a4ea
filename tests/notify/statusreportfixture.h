// A server for the status report to describe: settings with an SQLite
// database in a scratch folder, the process-wide context with a published
// status, and a device-count source of the test's choosing. Everything is
// taken down again when the fixture goes.
#pragma once

#include "data/database.h"
#include "foundation/servercontext.h"
#include "foundation/settings.h"
#include "notify/statusreportsource.h"
#include "tests/data/databasetestenv.h"

#include <QDateTime>
#include <QString>

#include <memory>

namespace QvTest {

/** Device counts and version as the server core would report them. */
class TTestStatusSource : public Quorvel::Server::TStatusReportSource
{
public:
    TTestStatusSource(int enabled, int connected, const QString &version = QStringLiteral("9.8.7.6"))
        : m_enabled(enabled), m_connected(connected), m_version(version) {}
    QString GetServerVersion() const override { return m_version; }
    int GetEnabledDeviceCount() const override { return m_enabled; }
    int GetConnectedDeviceCount() const override { return m_connected; }

private:
    int m_enabled;
    int m_connected;
    QString m_version;
};

class TStatusReportServer
{
public:
    /** withDatabase false leaves the settings pointing at a database file
     *  that cannot be opened. */
    explicit TStatusReportServer(bool withDatabase = true, const QByteArray &zone = "Australia/Brisbane")
        : m_env(zone)
    {
        Quorvel::Database::TQKSQLSettings profile = m_env.Profile();
        if (!withDatabase)
            profile.SetDatabaseName(m_env.Path(QStringLiteral("missing/folder/qvs.db")));
        m_env.Settings()->SetDb(profile);
        Quorvel::Server::SetServerSettings(m_env.Settings());
        Quorvel::Server::CreateServerContext(nullptr, nullptr, nullptr);
        if (withDatabase) {
            m_database = m_env.Open();
            const Quorvel::Database::TQKSQLResult created = m_database->CreateOrUpgradeSchema();
            EXPECT_TRUE(created.IsOk()) << created.GetErrorText().toStdString();
        }
    }

    ~TStatusReportServer()
    {
        Quorvel::Server::SetStatusReportSource(nullptr);
        Quorvel::Server::DeleteServerContext();
        Quorvel::Server::SetServerSettings(nullptr);
    }

    void Publish(int state, const QDateTime &startTime, int errorCode = 0,
                 const QString &errorText = QString())
    {
        Quorvel::Server::TServerStatus status;
        status.state = state;
        status.startTime = startTime;
        status.errorCode = errorCode;
        status.errorText = errorText;
        Quorvel::Server::SetServerStatus(status);
    }

    void Counts(int enabled, int connected)
    {
        Quorvel::Server::SetStatusReportSource(std::make_shared<TTestStatusSource>(enabled, connected));
    }

    /** A Devices row, and a configuration row when disabled is given. */
    void AddDevice(const QString &serial, int state, int disabled = -1)
    {
        using namespace Quorvel::Database;
        TDeviceState device(serial, QDateTime::currentDateTimeUtc(), state);
        ASSERT_TRUE(m_database->SaveItem(device).IsOk());
        ASSERT_TRUE(m_database->LoadItemByKey(device, serial));
        if (disabled < 0)
            return;
        TDeviceConfig config;
        config.SetId(device.GetId());
        config.SetDeviceName(QStringLiteral("Device ") + serial);
        config.SetDisabled(disabled != 0);
        const TQKSQLResult saved = m_database->SaveItem(config);
        ASSERT_TRUE(saved.IsOk()) << saved.GetErrorText().toStdString();
    }

    Quorvel::Database::TQVDatabase &Database() { return *m_database; }

private:
    TDatabaseTestEnv m_env;
    std::unique_ptr<TTestDatabase> m_database;
};

} // namespace QvTest
