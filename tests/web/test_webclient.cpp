// The built-in web client in a real browser (Debian's chromium, headless,
// driven by python3-selenium): every page against the server and a fixture
// database, cookies, refused search words, texts a device chose shown as
// text, an API error and a stopped server. Screenshots of every page at
// 1280x800 go to <build>/screenshots/web.
#include <gtest/gtest.h>

#include <QDate>
#include <QDir>
#include <QDirIterator>
#include <QImage>

#include <memory>

#include "data/svsdatabase.h"
#include "foundation/concentration.h"
#include "foundation/servercontext.h"
#include "server/ethernetserver.h"
#include "tests/support/headlesschromium.h"
#include "tests/support/testsupport.h"
#include "tests/web/webtestenv.h"
#include "web/cgiendpoints.h"
#include "web/httpserver.h"

namespace {

using Quorvel::Database::TQVSDatabase;
using Quorvel::Server::THTTPServer;

const char kHostile[] = "<img src=x onerror=alert(1)>";

void FillDatabase(QvTest::TWebTestEnv &env)
{
    TQVSDatabase database(env.settings, env.settings->GetDb());
    ASSERT_TRUE(database.Initialise(true).IsOk());
    auto *sql = database.GetBackend();
    const QDateTime now = QDateTime::currentDateTime();
    ASSERT_TRUE(sql->Exec("DELETE FROM Location").IsOk());
    ASSERT_TRUE(sql->Exec("INSERT INTO Location (LocationID, name, Timezone, DefaultConfig) VALUES (1, 'North Site', "
                          "'Europe/Berlin', 1), (2, ?, 'Europe/Berlin', 1)",
                          {QString::fromUtf8(kHostile)}).IsOk());
    ASSERT_TRUE(sql->Exec("INSERT INTO Devices (DevicesID, serial, connected, lastUpdated, State) VALUES "
                          "(1, '00000001', 1, ?, 1), (2, '00000002', 0, ?, 0), (3, '00000003', 0, NULL, 0)",
                          {now.toString(Qt::ISODate), now.addDays(-2).toString(Qt::ISODate)}).IsOk());
    ASSERT_TRUE(sql->Exec("INSERT INTO DeviceConfigs (DevicesID, LocationID, DeviceName, HostName, Disabled) VALUES "
                          "(1, 1, ?, ?, 0), (2, 2, 'Back Door', 'bd.local', 0)",
                          {QString::fromUtf8(kHostile), QString::fromUtf8(kHostile)}).IsOk());
    ASSERT_TRUE(sql->BeginTransaction().IsOk());
    for (int i = 0; i < 262; ++i) {
        const QDate day = QDate::currentDate().addDays(-(i % 25));
        const bool multi = i >= 260;
        ASSERT_TRUE(sql->Exec("INSERT INTO DeviceLogs (DevicesID, recordNo, date, time, serial, type, outcome, result, "
                              "firstName, lastName, offsetFromUTC) VALUES (1, ?, ?, ?, '00000001', ?, "
                              "'Test Successful', ?, ?, 'Lee', 3600)",
                              {i, day.toString(Qt::ISODate), QStringLiteral("10:%1:00").arg(i % 60, 2, 10, QLatin1Char('0')),
                               multi ? QStringLiteral("Multi Test") : QStringLiteral("Normal Test"),
                               i % 2 ? QStringLiteral("0.000") : QStringLiteral("0.250"),
                               i == 0 ? QString::fromUtf8(kHostile) : QStringLiteral("1234")}).IsOk());
    }
    ASSERT_TRUE(sql->CommitTransaction().IsOk());
    const QString recent = now.addSecs(-3600).toString(Qt::ISODate);
    ASSERT_TRUE(sql->Exec("INSERT INTO EventLog (timeStamp, serial, event, type) VALUES (?, '00000001', ?, 'Error'), "
                          "(?, NULL, 'Server Started', 'Information'), (?, '00000002', 'Device has stopped "
                          "communicating, forcing disconnect', 'Warning')",
                          {recent, QString::fromUtf8(kHostile), recent, recent}).IsOk());
    env.settings->SetResultLimitUUM(Quorvel::TConcentration(0.08, env.settings->GetUnitsOfMeasure()));
}

TEST(WebClient, EveryPageWorksInARealBrowser)
{
    QvTest::TWebTestEnv env;
    FillDatabase(env);
    const QString manuals = env.dir.filePath("manuals");
    QvTest::WriteFileBytes(manuals + "/Quorvel Server Manual V1.pdf", "%PDF-1.4");
    QvTest::WriteFileBytes(manuals + "/Quorvel Server Manual V2.pdf", "%PDF-1.7");
    Quorvel::Server::SetDocumentsFolder(manuals);
    Quorvel::Server::SetWebDeviceCountSource([] { return Quorvel::Server::TWebDeviceCounts{2, 1}; });
    Quorvel::Server::CreateServerContext(nullptr, nullptr, nullptr);
    Quorvel::Server::TServerStatus running;
    running.state = Quorvel::Server::TServerStatus::Running;
    running.startTime = QDateTime::currentDateTime().addSecs(-7200);
    Quorvel::Server::SetServerStatus(running);

    auto server = std::make_unique<THTTPServer>(0, nullptr, QString(), false, QString(), QString());
    ASSERT_TRUE(server->Start());
    const quint16 port = server->GetServer()->serverPort();

    const QString shots = QStringLiteral(QV_BINARY_ROOT "/screenshots/web");
    const QString handshake = env.dir.filePath("handshake");
    QDir().mkpath(handshake);
    int exitCode = -1;
    const QByteArray output = QvTest::RunBrowserScript(
        {QStringLiteral(QV_TEST_SOURCE_DIR "/browser/client_check.py"), QStringLiteral("http://127.0.0.1:%1").arg(port),
         shots, handshake},
        handshake,
        {{QStringLiteral("database-error"),
          [&] {
              // Every connection's query now fails in the database.
              TQVSDatabase database(env.settings, env.settings->GetDb());
              EXPECT_TRUE(database.GetBackend()->Exec("ALTER TABLE DeviceLogs RENAME TO DeviceLogsHidden").IsOk());
          }},
         {QStringLiteral("stop"), [&] { server.reset(); }}},
        240000, &exitCode);
    EXPECT_EQ(exitCode, 0) << output.constData();
    EXPECT_TRUE(output.contains("all passed")) << output.constData();
    for (const char *name : {"home", "logreport", "statusreport", "loghistory", "devices", "system", "system-events", "system-docs",
                             "loghistory-api-error", "server-stopped"})
        EXPECT_EQ(QImage(shots + "/" + name + ".png").size(), QSize(1280, 800)) << name;

    Quorvel::Server::DeleteServerContext();
    Quorvel::Server::SetWebDeviceCountSource(nullptr);
    Quorvel::Server::SetDocumentsFolder(QString());
}

TEST(WebClient, CommittedFilesAreWhatTheSourcesBuild)
{
    QByteArray output;
    const int code = QvTest::RunProgram(QStringLiteral("node"),
                                        {QStringLiteral(QV_SOURCE_ROOT "/web/client/build.js"), QStringLiteral("--check")},
                                        &output);
    EXPECT_EQ(code, 0) << output.constData();
}

TEST(WebClient, BuiltInTableStaysSmall)
{
    qint64 total = 0;
    QDirIterator it(QStringLiteral(QV_SOURCE_ROOT "/web/www"), QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        total += it.fileInfo().size();
    }
    EXPECT_GT(total, 0);
    EXPECT_LT(total, 500 * 1024);
}

} // namespace
