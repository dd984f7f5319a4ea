// The built-in web client in a real browser (Debian's chromium, headless,
// driven by python3-selenium): every page against the server and a fixture
// database, cookies, refused search words, texts a device chose shown as
// text, Reset bringing back the sort by time, the pager's count, the filter
// check boxes beside their fields at phone width and a test's type and
// outcome on one line at desktop width, Enter in a search box searching, every column of the log
// tables in view from 720 to 1,000 px, an API error and a stopped server. Screenshots of every page at
// 1280x800 (and with long names at 390, 720, 800, 1,000 and 1,280 px) go to <build>/screenshots/web.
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
#include "tests/support/ports.h"
#include "tests/support/runprogram.h"
#include "tests/support/testsupport.h"
#include "tests/web/webtestenv.h"
#include "web/cgiendpoints.h"
#include "web/httpserver.h"

namespace {

// Two tests fill a database, start the HTTP server in this process and give its address to a
// Python script that drives the browser; the other two look only at the client's files in the
// source tree. While the script runs, handlers keyed by step name can change the database or stop
// and start the server under the open pages. The script judges the pages, and the tests then check
// its exit code, its output and the size of its screenshots. The server context, the device counts
// and the documents folder are set outside the test environment, so the tests set them before the
// server starts and clear them at the end.
constexpr const char kShots[] = QV_BINARY_ROOT "/screenshots/web";

using Quorvel::Database::TQVSDatabase;
using Quorvel::Server::THTTPServer;

// Markup that would run its script if a page inserted it as HTML. It is stored as a location name,
// a device name, a host name, a first name and an event text, so that each of these has to be
// escaped where it is shown.
const char kHostile[] = "<img src=x onerror=alert(1)>";

// Names a spreadsheet or a naive CSV reader would get wrong, on three rows.
QString FirstName(int row)
{
    // The special names sit on even rows, which FillDatabase gives the result 0.250. Rows 0 to 6
    // also fall on different days, so each name has a date of its own.
    switch (row) {
    case 0: return QString::fromUtf8(kHostile);
    case 2: return QStringLiteral("O'Brien, Sr.");
    case 4: return QStringLiteral("=SUM(1+2)");
    case 6: return QStringLiteral("Line \"one\"\nline two");
    default: return QStringLiteral("1234");
    }
}

// Returns void because the ASSERT_ macros leave the function with a plain return. Locations come
// before the devices and configurations that refer to them by number.
void FillDatabase(QvTest::TWebTestEnv &env)
{
    TQVSDatabase database(env.settings, env.settings->GetDb());
    ASSERT_TRUE(database.Initialise(true).IsOk());
    auto *sql = database.GetBackend();
    const QDateTime now = QDateTime::currentDateTime();
    // Clears whatever locations Initialise left, so that the numbers 1 and 2 are free for the rows
    // below.
    ASSERT_TRUE(sql->Exec("DELETE FROM Location").IsOk());
    ASSERT_TRUE(sql->Exec("INSERT INTO Location (LocationID, name, Timezone, DefaultConfig) VALUES (1, 'North Site', "
                          "'Europe/Berlin', 1), (2, ?, 'Europe/Berlin', 1)",
                          {QString::fromUtf8(kHostile)}).IsOk());
    // Three states of a device: connected and just updated, not connected for two days, and never
    // updated (NULL).
    ASSERT_TRUE(sql->Exec("INSERT INTO Devices (DevicesID, serial, connected, lastUpdated, State) VALUES "
                          "(1, '00000001', 1, ?, 1), (2, '00000002', 0, ?, 0), (3, '00000003', 0, NULL, 0)",
                          {now.toString(Qt::ISODate), now.addDays(-2).toString(Qt::ISODate)}).IsOk());
    // Device 3 gets no row here, so the pages also meet a device without a name, a location or a
    // host name.
    ASSERT_TRUE(sql->Exec("INSERT INTO DeviceConfigs (DevicesID, LocationID, DeviceName, HostName, Disabled) VALUES "
                          "(1, 1, ?, ?, 0), (2, 2, 'Back Door', 'bd.local', 0)",
                          {QString::fromUtf8(kHostile), QString::fromUtf8(kHostile)}).IsOk());
    ASSERT_TRUE(sql->BeginTransaction().IsOk());
    // Day and minute repeat every 25 and every 60 rows, so the same pair would return only after
    // 300 rows. With 262 rows no two tests share a date and time, and a sort by time has just one
    // right order. Row 65, for example, lies 15 days back at 10:05.
    for (int i = 0; i < 262; ++i) {
        const QDate day = QDate::currentDate().addDays(-(i % 25));
        // Only the last two rows, 260 and 261, are of the other type. They lie 10 and 11 days
        // back, in among the normal tests when sorted by time.
        const bool multi = i >= 260;
        // All the tests belong to device 1, so the other two devices have no log rows. Results are
        // stored as text with three decimals.
        ASSERT_TRUE(sql->Exec("INSERT INTO DeviceLogs (DevicesID, recordNo, date, time, serial, type, outcome, result, "
                              "firstName, lastName, offsetFromUTC) VALUES (1, ?, ?, ?, '00000001', ?, "
                              "'Test Successful', ?, ?, 'Lee', 3600)",
                              {i, day.toString(Qt::ISODate), QStringLiteral("10:%1:00").arg(i % 60, 2, 10, QLatin1Char('0')),
                               multi ? QStringLiteral("Multi Test") : QStringLiteral("Normal Test"),
                               i % 2 ? QStringLiteral("0.000") : QStringLiteral("0.250"),
                               FirstName(i)}).IsOk());
    }
    ASSERT_TRUE(sql->CommitTransaction().IsOk());
    const QString recent = now.addSecs(-3600).toString(Qt::ISODate);
    // All three events carry the same time, one hour ago. The second has no serial number, as it
    // comes from the server and not from a device.
    ASSERT_TRUE(sql->Exec("INSERT INTO EventLog (timeStamp, serial, event, type) VALUES (?, '00000001', ?, 'Error'), "
                          "(?, NULL, 'Server Started', 'Information'), (?, '00000002', 'Device has stopped "
                          "communicating, forcing disconnect', 'Warning')",
                          {recent, QString::fromUtf8(kHostile), recent, recent}).IsOk());
    // The limit lies between the two stored results, 0.000 and 0.250, so the log holds rows on
    // either side of it.
    env.settings->SetResultLimitUUM(Quorvel::TConcentration(0.08, env.settings->GetUnitsOfMeasure()));
}

// A server running for two hours with the given device counts, as the
// pages read it.
void SetRunningServer(int devices, int connected)
{
    // The lambda copies both counts, as it is called long after this function has returned. They
    // are independent of the Devices table: the first test reports 2 devices while its table holds
    // 3.
    Quorvel::Server::SetWebDeviceCountSource(
        [devices, connected] { return Quorvel::Server::TWebDeviceCounts{devices, connected}; });
    Quorvel::Server::CreateServerContext(nullptr, nullptr, nullptr);
    Quorvel::Server::TServerStatus running;
    running.state = Quorvel::Server::TServerStatus::Running;
    running.startTime = QDateTime::currentDateTime().addSecs(-7200);
    Quorvel::Server::SetServerStatus(running);
}

// Runs the browser check against the server on port, with its screenshots
// under the build tree; the check passes when the script says so.
void RunClientCheck(QvTest::TWebTestEnv &env, quint16 port, const QStringList &extra,
                    const std::map<QString, std::function<void()>> &handlers)
{
    const QString handshake = env.dir.filePath("handshake");
    QDir().mkpath(handshake);
    // Starts as a failure, so that a run that never sets it cannot pass.
    int exitCode = -1;
    // The script takes the server's address, the screenshot folder and the handshake folder in
    // this order, then any extra words such as "long". The handshake folder also goes to
    // RunBrowserScript, together with the handlers.
    const QByteArray output = QvTest::RunBrowserScript(
        QStringList{QStringLiteral(QV_TEST_SOURCE_DIR "/browser/client_check.py"),
                    QStringLiteral("http://127.0.0.1:%1").arg(port), QString::fromUtf8(kShots), handshake}
            + extra,
        handshake, handlers, 240000, &exitCode);
    // EXPECT_ rather than ASSERT_, so that the caller still checks the screenshots after a
    // failure. The script's whole output goes into the message.
    EXPECT_EQ(exitCode, 0) << output.constData();
    EXPECT_TRUE(output.contains("all passed")) << output.constData();
}

TEST(WebClient, EveryPageWorksInARealBrowser)
{
    QvTest::TWebTestEnv env;
    FillDatabase(env);
    const QString manuals = env.dir.filePath("manuals");
    QvTest::WriteFileBytes(manuals + "/Quorvel Server Manual V1.pdf", "%PDF-1.4");
    QvTest::WriteFileBytes(manuals + "/Quorvel Server Manual V2.pdf", "%PDF-1.7");
    Quorvel::Server::SetDocumentsFolder(manuals);
    SetRunningServer(2, 1);

    // The restart below binds the same port again: a reserved one, which no
    // other test's connection can be given while the server is stopped.
    const QvTest::TReservedPort reserved;
    ASSERT_NE(reserved.Port(), 0);
    const quint16 port = reserved.Port();
    // Held by pointer so that the handlers below can destroy the server and build another in its
    // place. They capture this variable by reference, and it outlives the script's run.
    auto server = std::make_unique<THTTPServer>(port, nullptr, QString(), false, QString(), QString());
    ASSERT_TRUE(server->Start());

    const QString shots = QString::fromUtf8(kShots);
    RunClientCheck(env, port, {},
        {{QStringLiteral("database-error"),
          [&] {
              // Every connection's query now fails in the database.
              TQVSDatabase database(env.settings, env.settings->GetDb());
              // Renaming keeps the rows, so the restart step can bring the table back as it was.
              EXPECT_TRUE(database.GetBackend()->Exec("ALTER TABLE DeviceLogs RENAME TO DeviceLogsHidden").IsOk());
          }},
         {QStringLiteral("stop"), [&] { server.reset(); }},
         {QStringLiteral("restart"),
          [&] {
              // This step relies on "database-error" having run before it, since otherwise there
              // is no table to rename back. The name is restored before the new server starts, so
              // its first query already finds the table.
              TQVSDatabase database(env.settings, env.settings->GetDb());
              EXPECT_TRUE(database.GetBackend()->Exec("ALTER TABLE DeviceLogsHidden RENAME TO DeviceLogs").IsOk());
              server = std::make_unique<THTTPServer>(port, nullptr, QString(), false, QString(), QString());
              EXPECT_TRUE(server->Start());
          }}});
    // An image that is missing or unreadable loads as a null image of size 0x0, so the comparison
    // also proves that each file exists.
    for (const char *name : {"home", "logreport", "statusreport", "loghistory", "devices", "system", "system-events", "system-docs",
                             "loghistory-api-error", "server-stopped", "loghistory-eight-words", "loghistory-empty-fields",
                             "docs-not-installed", "home-server-stopped", "home-server-back", "loghistory-reset",
                             "loghistory-one-row"})
        EXPECT_EQ(QImage(shots + "/" + name + ".png").size(), QSize(1280, 800)) << name;

    Quorvel::Server::DeleteServerContext();
    Quorvel::Server::SetWebDeviceCountSource(nullptr);
    Quorvel::Server::SetDocumentsFolder(QString());
}

// A name as long as its column holds: words, then padding to 100 characters.
QString LongName(const QString &start)
{
    // "Location 1" gives 82 characters here and three times " Annex" brings it to exactly 100.
    // "Device 1" gives 80, grows to 104 and is cut back to 100. The start stays in front, so the
    // names still differ.
    QString name = start + QStringLiteral(" Northern Regional Processing Centre Building Fourteen Second Floor East");
    while (name.size() < 100)
        name += QStringLiteral(" Annex");
    return name.left(100);
}

TEST(WebClient, LongNamesKeepTheResultAndTheDeviceStateInViewAtDesktopAndPhoneSizes)
{
    QvTest::TWebTestEnv env;
    {
        // The block closes this connection before the server is started.
        TQVSDatabase database(env.settings, env.settings->GetDb());
        ASSERT_TRUE(database.Initialise(true).IsOk());
        auto *sql = database.GetBackend();
        ASSERT_TRUE(sql->Exec("DELETE FROM Location").IsOk());
        const QDateTime now = QDateTime::currentDateTime();
        ASSERT_TRUE(sql->BeginTransaction().IsOk());
        // Devices 1 and 3 are connected, which agrees with the 4 and 2 given to SetRunningServer
        // below. Device 4 is the disabled one, and only location 1 is the default.
        for (int d = 1; d <= 4; ++d) {
            ASSERT_TRUE(sql->Exec("INSERT INTO Location (LocationID, name, Timezone, DefaultConfig) VALUES (?, ?, "
                                  "'Europe/Berlin', ?)",
                                  {d, LongName(QStringLiteral("Location %1").arg(d)), d == 1 ? 1 : 0}).IsOk());
            ASSERT_TRUE(sql->Exec("INSERT INTO Devices (DevicesID, serial, connected, lastUpdated, State) VALUES (?, ?, ?, ?, ?)",
                                  {d, QStringLiteral("%1").arg(d, 8, 10, QLatin1Char('0')), d % 2, now.toString(Qt::ISODate),
                                   d % 2}).IsOk());
            ASSERT_TRUE(sql->Exec("INSERT INTO DeviceConfigs (DevicesID, LocationID, DeviceName, HostName, Disabled) VALUES "
                                  "(?, ?, ?, ?, ?)",
                                  {d, d, LongName(QStringLiteral("Device %1").arg(d)),
                                   QStringLiteral("breath-tester-%1.long-site-name.example.internal").arg(d), d == 4 ? 1 : 0})
                            .IsOk());
            // One test a day for six days, 24 rows over the four devices. Record numbers start
            // again at 0 for each device. The result 0.120 is above the limit of 0.08 set below.
            for (int i = 0; i < 6; ++i) {
                ASSERT_TRUE(sql->Exec("INSERT INTO DeviceLogs (DevicesID, recordNo, date, time, serial, type, outcome, "
                                      "result, firstName, lastName, offsetFromUTC) VALUES (?, ?, ?, '10:00:00', ?, "
                                      "'Normal Test', 'Test Successful', '0.120', ?, ?, 3600)",
                                      {d, i, QDate::currentDate().addDays(-i).toString(Qt::ISODate),
                                       QStringLiteral("%1").arg(d, 8, 10, QLatin1Char('0')),
                                       LongName(QStringLiteral("Alexandra")), LongName(QStringLiteral("Montgomery-Smythe"))})
                                .IsOk());
            }
        }
        // The long text is 36 characters of message followed by a name of 100, so 136 in all.
        ASSERT_TRUE(sql->Exec("INSERT INTO EventLog (timeStamp, serial, event, type) VALUES (?, '00000001', ?, 'Error'), "
                              "(?, NULL, 'Server Started', 'Warning')",
                              {now.addSecs(-600).toString(Qt::ISODate),
                               QStringLiteral("Device has stopped communicating at ") + LongName("Location 1"),
                               now.addSecs(-700).toString(Qt::ISODate)}).IsOk());
        ASSERT_TRUE(sql->CommitTransaction().IsOk());
        env.settings->SetResultLimitUUM(Quorvel::TConcentration(0.08, env.settings->GetUnitsOfMeasure()));
    }
    SetRunningServer(4, 2);
    // Port 0 lets the system choose a free port, which is read back below. That is enough here, as
    // this server is never restarted.
    auto server = std::make_unique<THTTPServer>(0, nullptr, QString(), false, QString(), QString());
    ASSERT_TRUE(server->Start());
    const quint16 port = server->GetServer()->serverPort();

    const QString shots = QString::fromUtf8(kShots);
    RunClientCheck(env, port, {QStringLiteral("long")}, {});
    for (const char *name : {"home", "loghistory", "devices", "system", "system-events", "system-docs"}) {
        for (const QSize size : {QSize(1280, 800), QSize(1000, 800), QSize(800, 800), QSize(720, 800), QSize(390, 844)}) {
            // Gives names such as home-long-1280x800.png, 30 files over the six pages and five
            // sizes.
            const QString file = QStringLiteral("%1/%2-long-%3x%4.png").arg(shots, QLatin1String(name)).arg(size.width()).arg(size.height());
            EXPECT_EQ(QImage(file).size(), size) << file.toStdString();
        }
    }
    // The server goes first, then the context and the count source that its pages read.
    server.reset();
    Quorvel::Server::DeleteServerContext();
    Quorvel::Server::SetWebDeviceCountSource(nullptr);
}

TEST(WebClient, CommittedFilesAreWhatTheSourcesBuild)
{
    QByteArray output;
    // Needs node, but no server, database or browser. A result other than 0 fails the test and
    // prints what the build script said.
    const int code = QvTest::RunProgram(QStringLiteral("node"),
                                        {QStringLiteral(QV_SOURCE_ROOT "/web/client/build.js"), QStringLiteral("--check")},
                                        &output);
    EXPECT_EQ(code, 0) << output.constData();
}

TEST(WebClient, BuiltInTableStaysSmall)
{
    qint64 total = 0;
    // Adds up the files as they lie on disk, in all subfolders.
    QDirIterator it(QStringLiteral(QV_SOURCE_ROOT "/web/www"), QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        total += it.fileInfo().size();
    }
    // A folder that is empty or missing adds up to 0 and would otherwise pass the size limit of
    // 512,000 bytes.
    EXPECT_GT(total, 0);
    EXPECT_LT(total, 500 * 1024);
}

} // namespace
