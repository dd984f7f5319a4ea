// The web API's endpoints on a real server and a fixture database: their
// keys, error texts and status codes, the log queries with filters, sorts,
// paging and downloads.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTimeZone>
#include <QUrl>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>

#include <sqlite3.h>

#include "data/svsdatabase.h"
#include "foundation/servercontext.h"
#include "server/devicemanager.h"
#include "server/ethernetserver.h"
#include "tests/support/headlesschromium.h"
#include "tests/support/rawhttp.h"
#include "tests/support/runprogram.h"
#include "tests/support/testimages.h"
#include "tests/support/testsupport.h"
#include "tests/support/waituntil.h"
#include "tests/web/webtestenv.h"
#include "foundation/sql/sqlms.h"
#include "web/cgiendpoints.h"
#include "web/cgilogquery.h"
#include "web/httpserver.h"

namespace {

using Quorvel::Database::TQVSDatabase;
using Quorvel::Server::THTTPServer;
using QvTest::THttpReply;
using QvTest::TRawHttp;

// The fixture behind nearly all tests here: SetUp fills a database with known rows and starts a
// web server on a free port, and the helpers send requests to it and take replies apart. The row
// counts, dates and names expected by the tests come from SetUp, so a change to a row there shifts
// totals in many of them.
class Endpoints : public testing::Test
{
protected:
    // The rows go in before the server starts, so the first request finds the whole data set. A
    // failed ASSERT returns from SetUp with a fatal failure, and googletest then does not run the
    // test body.
    void SetUp() override
    {
        TQVSDatabase database(env.settings, env.settings->GetDb());
        ASSERT_TRUE(database.Initialise(true).IsOk());
        auto *sql = database.GetBackend();
        // Location is emptied first so that the explicit id 1 cannot clash with a row already
        // there. The three devices differ on purpose: 1 is configured and online, 2 is configured
        // but disabled, and 3 has no DeviceConfigs row, which leaves its location and device name
        // NULL in the joined queries.
        const char *statements[] = {
            "DELETE FROM Location",
            "INSERT INTO Location (LocationID, name, Timezone, DefaultConfig) VALUES (1, 'North Site', "
            "'Europe/Berlin', 1)",
            "INSERT INTO Devices (DevicesID, serial, connected, lastUpdated, State, Status, Network) VALUES "
            "(1, '00000001', 1, '2024-03-01T10:00:00', 1, '{\"serial\":\"00000001\",\"battery\":87}', "
            "'{\"ip\":\"10.0.0.5\",\"subnet\":\"255.0.0.0\",\"gateway\":\"10.0.0.1\",\"dns\":\"\",\"port\":80,"
            "\"dhcp\":false}')",
            "INSERT INTO Devices (DevicesID, serial, connected, State) VALUES (2, '00000002', 0, 0)",
            "INSERT INTO Devices (DevicesID, serial, connected, State) VALUES (3, '00000003', 0, 4)",
            "INSERT INTO DeviceConfigs (DevicesID, LocationID, DeviceName, HostName, Disabled) VALUES "
            "(1, 1, 'Front Door', 'fd.local', 0)",
            "INSERT INTO DeviceConfigs (DevicesID, LocationID, DeviceName, HostName, Disabled) VALUES "
            "(2, 1, 'Back Door', 'bd.local', 1)",
        };
        for (const char *s : statements)
        {
            const auto r = sql->Exec(QString::fromUtf8(s));
            ASSERT_TRUE(r.IsOk()) << s << " " << r.GetErrorText().toStdString();
        }
        // Ten tests of device 1 (results 10, 20, ... 100) and two of device 2.
        for (int i = 1; i <= 10; ++i) {
            // Row i is dated March i, 2024 and has the result i * 10, stored as text. The offset
            // of 19800 seconds is 5.5 hours, shown as +05:30. The filter and paging tests count on
            // one such row for each day from 1 to 10.
            ASSERT_TRUE(sql->Exec(QStringLiteral("INSERT INTO DeviceLogs (DevicesID, recordNo, date, time, serial, "
                                                 "type, outcome, result, firstName, lastName, offsetFromUTC) VALUES "
                                                 "(1, ?, ?, ?, '00000001', 'Normal Test', 'Test Successful', ?, "
                                                 "'Ann', 'Lee', 19800)"),
                                  {i, QStringLiteral("2024-03-%1").arg(i, 2, 10, QLatin1Char('0')),
                                   QStringLiteral("03:04:05"), QString::number(i * 10)})
                            .IsOk());
        }
        // The one row of a "Multi" type, which the category filters leave out. Its offset of
        // -34200 seconds is -09:30, a half hour west of UTC, where a wrong rounding or sign would
        // show.
        ASSERT_TRUE(sql->Exec(QStringLiteral("INSERT INTO DeviceLogs (DevicesID, recordNo, date, time, serial, type, "
                                             "outcome, result, offsetFromUTC) VALUES (2, 1, '2024-03-02', "
                                             "'23:00:00', '00000002', 'Multi Test', 'x', '5', -34200)"))
                        .IsOk());
        // The one Calibration row. Like the row before it, it has no first or last name, so both
        // are NULL and take part in the tests of empty fields.
        ASSERT_TRUE(sql->Exec(QStringLiteral("INSERT INTO DeviceLogs (DevicesID, recordNo, date, time, serial, type, "
                                             "outcome, result, offsetFromUTC) VALUES (2, 2, '2024-03-03', "
                                             "'01:00:00', '00000002', 'Calibration', 'ok', '0.050', 0)"))
                        .IsOk());
        // Three events, of the types Error, Warning and Warning in time order. The second holds a
        // CR and LF inside its text, which the download test needs to see written on one line.
        for (int i = 1; i <= 3; ++i) {
            ASSERT_TRUE(sql->Exec(QStringLiteral("INSERT INTO EventLog (timeStamp, serial, event, type) VALUES (?, ?, ?, ?)"),
                                  {QStringLiteral("2024-03-0%1T12:00:00").arg(i), QStringLiteral("00000001"),
                                   i == 2 ? QStringLiteral("line one\r\nline two") : QStringLiteral("Event %1").arg(i),
                                   i == 1 ? QStringLiteral("Error") : QStringLiteral("Warning")})
                            .IsOk());
        }
        // Port 0 lets the system choose a free port, so that test programs can run side by side.
        // The real number is known only after Start and is read back for the clients.
        server = std::make_unique<THTTPServer>(0, nullptr, QString(), false, QString(), QString());
        ASSERT_TRUE(server->Start());
        port = server->GetServer()->serverPort();
    }

    // Opens a new connection for the request and asks the server to close it after the reply.
    // Tests about kept connections use a TRawHttp of their own instead.
    THttpReply Get(const QByteArray &target)
    {
        return env.RunClient([&] {
            TRawHttp c;
            c.Connect(port);
            c.Send("GET " + target + " HTTP/1.1\r\nConnection: close\r\n\r\n");
            return c.ReadReply();
        });
    }
    // Fetches a reply whose body is a JSON object, and checks that errors too are sent as JSON. A
    // body that does not parse, or that is an array, gives an empty object, so a later value()
    // quietly yields a default; the device list, an array, is therefore read through Get.
    QJsonObject GetObject(const QByteArray &target, int status = 200)
    {
        const THttpReply r = Get(target);
        EXPECT_EQ(r.status, status) << target.constData() << " " << r.body.constData();
        EXPECT_EQ(r.Header("Content-Type"), "application/json");
        return QJsonDocument::fromJson(r.body).object();
    }
    // Saves a screenshot of the page as the server serves it.
    void Screenshot(const QByteArray &target, const QString &name)
    {
        // GTEST_SKIP returns from this helper alone. The test that called it is marked as skipped
        // but goes on with its next statement.
        if (QvTest::ChromiumPath().isEmpty())
            GTEST_SKIP() << "chromium is not installed";
        const QString png = QvTest::TestOutputFolder("web") + "/" + name + ".png";
        QString error;
        const bool saved = env.RunClient([&] {
            return QvTest::ChromiumScreenshotUrl(QStringLiteral("http://127.0.0.1:%1").arg(port) + target, png, 700,
                                                 900, &error);
        });
        EXPECT_TRUE(saved) << error.toStdString();
    }
    // Collects one member of each row in reply order. A member that is absent or not a string
    // comes out as an empty string, so this works for the log lists because their values, the ids
    // included, are sent as strings.
    QStringList Column(const QJsonObject &list, const QString &name)
    {
        QStringList values;
        for (const QJsonValue &item : list.value("items").toArray())
            values << item.toObject().value(name).toString();
        return values;
    }

    // The order matters at the end of a test: members are destroyed from the last to the first, so
    // the server is gone before env, which holds the settings and the folder it works with.
    QvTest::TWebTestEnv env;
    quint16 port = 0;
    std::unique_ptr<THTTPServer> server;
};

TEST_F(Endpoints, ServerStatusSummaryHasFiveKeysAndTheFullFormMore)
{
    // The source of the counts is shared by the whole process, so the test puts it back to null at
    // its end; otherwise later tests would report these 3 devices.
    Quorvel::Server::SetWebDeviceCountSource([] { return Quorvel::Server::TWebDeviceCounts{3, 1}; });
    const QJsonObject summary = GetObject("/serverStatus.cgi?summary");
    EXPECT_EQ(summary.keys(), (QStringList{"ConnectedDeviceCount", "DeviceCount", "Error", "ErrorString", "State"}));
    EXPECT_EQ(summary.value("DeviceCount").toInt(), 3);
    EXPECT_EQ(summary.value("ConnectedDeviceCount").toInt(), 1);
    EXPECT_EQ(summary.value("State").toString(), "Stopped");

    const QJsonObject full = GetObject("/serverStatus.cgi");
    for (const char *key : {"StartupTime", "HTTPServerEnabled", "HTTPServerPort", "HTTPServerSSLEnabled",
                            "HTTPServerSSLPort", "HTTPServerIP", "HTTPServerSSLIP", "DeviceServerIP", "DeviceServerPort",
                            "DatabaseType", "ServerVersion", "DBVersion"})
        EXPECT_TRUE(full.contains(key)) << key;
    // The five keys of the summary and the twelve listed above. A new key in the reply has to be
    // added here too.
    EXPECT_EQ(full.size(), 17);
    EXPECT_EQ(full.value("DatabaseType").toString(), "SQLite");
    EXPECT_EQ(full.value("DBVersion").toInt(), 14);
    // The test's server listens on a port the system chose, so the 80 in the reply is not the
    // listening port.
    EXPECT_EQ(full.value("HTTPServerPort").toInt(), 80);
    EXPECT_FALSE(full.value("HTTPServerIP").toString().contains("127.0.0.1"));
    Quorvel::Server::SetWebDeviceCountSource(nullptr);
}

TEST_F(Endpoints, ServerStatusNeverPublishesTheDatabasesAddressOrUser)
{
    // The status is kept in a server context that the whole process shares. It must exist before
    // SetServerStatus is called, and it is deleted at the end so that the next test starts without
    // one, where the state reads "Stopped".
    Quorvel::Server::CreateServerContext(nullptr, nullptr, nullptr);
    Quorvel::Server::TServerStatus status;
    status.state = Quorvel::Server::TServerStatus::Error;
    status.errorCode = Quorvel::Server::TServerStatus::NoDatabaseConnection;
    status.errorText = "Unable to connect&#10;Address\t\t- db.internal.example&#10;Port\t\t- 1433&#10;"
                       "Database\t\t- qvs&#10;User\t\t- sa";
    Quorvel::Server::SetServerStatus(status);
    const THttpReply r = Get("/serverStatus.cgi");
    EXPECT_EQ(r.status, 200);
    // The two short words are looked for with the quote that would end a JSON string. A bare "sa"
    // could turn up inside an ordinary word of the reply and fail the test for no reason.
    for (const char *secret : {"db.internal.example", "1433", "qvs\"", "sa\""})
        EXPECT_FALSE(r.body.contains(secret)) << secret;
    EXPECT_EQ(QJsonDocument::fromJson(r.body).object().value("ErrorString").toString(), "No Database Connection");
    Quorvel::Server::DeleteServerContext();
}

TEST_F(Endpoints, DeviceStatusNeedsAKnownSerial)
{
    EXPECT_EQ(GetObject("/deviceStatus.cgi", 404).value("error").toString(), "Missing serial number parameter.");
    EXPECT_EQ(GetObject("/deviceStatus.cgi?serial=", 404).value("error").toString(), "Missing serial number parameter.");
    EXPECT_EQ(GetObject("/deviceStatus.cgi?serial=99999999", 404).value("error").toString(),
              "Device with this serial number doesn't exist in database.");
    // For a known serial the reply is the status text stored with the device, so the battery value
    // of 87 is the one SetUp put in the row.
    EXPECT_EQ(GetObject("/deviceStatus.cgi?serial=00000001").value("battery").toInt(), 87);
}

// The three devices cover the cases of the list: a stored state of 1 shows as "Online", a disabled
// configuration shows as "Disabled", and state 4 shows as "Comms Error". The device without a
// configuration is still listed, with empty names.
TEST_F(Endpoints, DeviceListShowsEveryDeviceWithItsConfiguration)
{
    const THttpReply r = Get("/deviceList.cgi");
    ASSERT_EQ(r.status, 200);
    const QJsonArray list = QJsonDocument::fromJson(r.body).array();
    ASSERT_EQ(list.size(), 3);
    const QJsonObject first = list[0].toObject();
    EXPECT_EQ(first.value("Serial").toString(), "00000001");
    EXPECT_EQ(first.value("DeviceName").toString(), "Front Door");
    EXPECT_EQ(first.value("LocationName").toString(), "North Site");
    EXPECT_EQ(first.value("HostName").toString(), "fd.local");
    // The address is the "ip" member of the JSON text in the Network column.
    EXPECT_EQ(first.value("Address").toString(), "10.0.0.5");
    EXPECT_EQ(first.value("DeviceState").toString(), "Online");
    EXPECT_TRUE(first.value("LastUpdated").toString().startsWith("2024-03-01T10:00:00"));
    EXPECT_EQ(list[1].toObject().value("DeviceState").toString(), "Disabled");
    const QJsonObject bare = list[2].toObject();
    EXPECT_EQ(bare.value("DeviceName").toString(), "");
    EXPECT_EQ(bare.value("LocationName").toString(), "");
    EXPECT_EQ(bare.value("HostName").toString(), "");
    EXPECT_EQ(bare.value("DeviceState").toString(), "Comms Error");
}

// While the server runs, the list comes from the device manager's live
// state without reading the database: the same bytes as the database's own
// list of the same devices, and the live state and time once a session
// reports them.
TEST_F(Endpoints, DeviceListFromTheLiveStateIsTheDatabasesListByteForByte)
{
    // Taken while no server context exists, so this list comes from the database. It has to be
    // fetched before the context below is made, or both replies would come from the same source.
    const THttpReply fromDatabase = Get("/deviceList.cgi");
    ASSERT_EQ(fromDatabase.status, 200);
    auto manager = std::make_shared<Quorvel::Server::TDeviceManager>(env.settings->GetDb());
    Quorvel::Server::CreateServerContext(nullptr, nullptr, manager);
    // The Running state together with the manager in the context makes the endpoint answer from
    // the live state.
    Quorvel::Server::TServerStatus running;
    running.state = Quorvel::Server::TServerStatus::Running;
    Quorvel::Server::SetServerStatus(running);
    const THttpReply live = Get("/deviceList.cgi");
    EXPECT_EQ(live.status, 200);
    EXPECT_EQ(live.Header("Content-Type"), "application/json");
    EXPECT_EQ(live.body, fromDatabase.body);

    // March 2 lies before the change to summer time in Berlin, so the time is shown with +01:00.
    const QDateTime now(QDate(2024, 3, 2), QTime(8, 30), QTimeZone("Europe/Berlin"));
    Quorvel::Database::TDeviceState record("00000003", now, Quorvel::Database::TDeviceState::StateOnline);
    record.SetId(3);
    // Changes the state of device 3 through the manager. The next reply must show it as Online
    // with the new time, although SetUp stored it with state 4 and no time.
    manager->LiveState().StoreRecord(record);
    const QJsonArray list = QJsonDocument::fromJson(Get("/deviceList.cgi").body).array();
    ASSERT_EQ(list.size(), 3);
    EXPECT_EQ(list[2].toObject().value("DeviceState").toString(), "Online");
    EXPECT_EQ(list[2].toObject().value("LastUpdated").toString(), "2024-03-02T08:30:00+01:00");
    Quorvel::Server::DeleteServerContext();
}

TEST_F(Endpoints, DocsSendsTheNewestVersionOfAPlainFileAsAnAttachment)
{
    const QString folder = env.dir.filePath("manuals");
    // A folder whose name holds the highest version, V99: it must be passed over because it is not
    // a file.
    QDir().mkpath(folder + "/Quorvel Server Manual V99 folder");
    QvTest::WriteFileBytes(folder + "/Quorvel Server Manual V9.pdf", "%PDF-9");
    // Version 10 has to win over version 9 although "V9" sorts after "V10" as text, and in spite
    // of the lower-case name. Its 3000 bytes also tell it apart from the two short files.
    QvTest::WriteFileBytes(folder + "/quorvel server manual v10.pdf", QByteArray(3000, 'p'));
    QvTest::WriteFileBytes(folder + "/Quorvel Server Manual V1.pdf", "%PDF-1");
    Quorvel::Server::SetDocumentsFolder(folder);
    const THttpReply manual = Get("/docs.cgi?manual");
    EXPECT_EQ(manual.status, 200);
    EXPECT_EQ(manual.Header("Content-Type"), "application/pdf");
    EXPECT_EQ(manual.Header("Content-Disposition"), "attachment; filename=\"quorvel server manual v10.pdf\"");
    EXPECT_EQ(manual.body, QByteArray(3000, 'p'));

    Quorvel::Server::SetDocumentsFolder(QString());
}

TEST_F(Endpoints, AMissingDocumentIsAPlainPageThatNamesNoFolder)
{
    const QString folder = env.dir.filePath("manuals");
    QvTest::WriteFileBytes(folder + "/Quorvel Server Manual V1.pdf", "%PDF-1");
    // Three ways to find nothing: the folder holds a manual but a brochure is asked for, the
    // folder does not exist, and the request names no document. Each gives the same kind of page
    // with its own sentence, and none may show the folder's path.
    const struct
    {
        QString folder;
        QByteArray target;
        QByteArray says;
    } cases[] = {
        {folder, "/docs.cgi?brochure", "The Quorvel Server brochure is not installed"},
        {env.dir.filePath("nothing-here"), "/docs.cgi?manual", "The Quorvel Server manual is not installed"},
        {env.dir.filePath("nothing-here"), "/docs.cgi", "This document is not installed"},
    };
    for (const auto &c : cases) {
        Quorvel::Server::SetDocumentsFolder(c.folder);
        const THttpReply missing = Get(c.target);
        EXPECT_EQ(missing.status, 404) << c.target.constData();
        EXPECT_EQ(missing.Header("Content-Type"), "text/html") << c.target.constData();
        EXPECT_TRUE(missing.body.contains(c.says)) << missing.body.constData();
        EXPECT_FALSE(missing.body.contains(env.dir.path().toUtf8())) << missing.body.constData();
        EXPECT_FALSE(missing.body.contains("/manuals")) << missing.body.constData();
    }
    Quorvel::Server::SetDocumentsFolder(QString());
}

TEST_F(Endpoints, SettingsAndTestPages)
{
    EXPECT_TRUE(GetObject("/settings.cgi").contains("ResultLimit"));
    // This page ends the connection without sending anything. The client waits up to 5 seconds for
    // the close, and what it received until then must be nothing at all.
    const QByteArray raw = env.RunClient([&] {
        TRawHttp c;
        c.Connect(port);
        c.Send("GET /test.cgi HTTP/1.1\r\n\r\n");
        c.WaitClosed(5000);
        return c.Pending();
    });
    EXPECT_TRUE(raw.isEmpty()) << raw.constData();
}

// The device list ran the worker's event loop while it built its reply,
// which took a half-closed client's end of stream and closed the
// connection before a byte of the reply went out.
TEST_F(Endpoints, EveryEndpointAnswersAClientThatShutItsSendingSideAfterTheRequest)
{
    struct Case
    {
        const char *target;
        int status;
    };
    const Case cases[] = {
        {"/serverStatus.cgi", 200},          {"/serverStatus.cgi?summary", 200},
        {"/deviceStatus.cgi?serial=00000001", 200}, {"/deviceStatus.cgi", 404},
        {"/deviceList.cgi", 200},            {"/deviceLog.cgi?limit=5", 200},
        {"/deviceLog.cgi?downloadCSV", 200}, {"/systemLog.cgi", 200},
        {"/logReport.cgi?logID=1", 200},     {"/logReport.cgi?logID=999", 404},
        {"/statusReport.cgi", 200},          {"/docs.cgi?manual", 404},
        {"/settings.cgi", 200},              {"/", 200},
        {"/no-such-page", 404},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.target);
        const THttpReply reply = env.RunClient([&] {
            TRawHttp client;
            client.Connect(port);
            client.Send(QByteArray("GET ") + c.target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
            // Ends the client's sending direction right after the request, so the server can meet
            // the end of the stream while it still builds the reply. The client reads on, and a
            // connection closed too early shows up as a reply that is not ok.
            client.ShutdownWrite();
            return client.ReadReply();
        });
        EXPECT_TRUE(reply.ok) << reply.statusLine.constData();
        EXPECT_EQ(reply.status, c.status);
    }
}

TEST_F(Endpoints, DeviceLogFiltersSortsAndPages)
{
    const QJsonObject all = GetObject("/deviceLog.cgi");
    // The count is sent when "totalCount" is in the request, not otherwise. The 12 rows are the
    // ten of device 1 and the two of device 2.
    EXPECT_FALSE(all.contains("totalCount"));
    EXPECT_EQ(all.value("items").toArray().size(), 12);

    // The filter is a list of items between qWhereStart and qWhereEnd: "(=" opens a parenthesis
    // with a condition and ")" closes it. Decoded, this one reads: type NOT LIKE %multi% and
    // serial = 00000001, which leaves the ten rows of device 1.
    const QByteArray filter = "qWhereStart&(=type,NOT%20LIKE,%25multi%25&)&and&(=serial,%3D,00000001&)&qWhereEnd";
    // Sorted from the newest day down, the offset of 2 skips March 10 and 9, and the limit of 3
    // then gives March 8, 7 and 6. The total still counts all ten matches.
    const QJsonObject page = GetObject("/deviceLog.cgi?" + filter +
                                       "&qOrderByStart&orderby=date%20DESC&qOrderByEnd&limit=3&offset=2&totalCount");
    EXPECT_EQ(page.value("totalCount").toInt(), 10);
    EXPECT_EQ(Column(page, "dateTime"),
              (QStringList{"2024-03-08T03:04:05+05:30", "2024-03-07T03:04:05+05:30", "2024-03-06T03:04:05+05:30"}));
    const QJsonObject row = page.value("items").toArray()[0].toObject();
    // date, time and offsetFromUTC do not appear as members: they are merged into dateTime.
    // QJsonObject gives its keys sorted, so the order here says nothing about the order in the
    // reply.
    EXPECT_EQ(row.keys(), (QStringList{"DeviceLogsID", "dateTime", "firstName", "lastName", "outcome", "result",
                                       "serial", "type"}));

    // "offset" counts only with "limit".
    EXPECT_EQ(GetObject("/deviceLog.cgi?offset=5").value("items").toArray().size(), 12);
    // Offsets west of UTC.
    const QJsonObject west = GetObject("/deviceLog.cgi?qWhereStart&(=type,%3D,Multi%20Test&)&qWhereEnd");
    EXPECT_EQ(Column(west, "dateTime"), QStringList{"2024-03-02T23:00:00-09:30"});
}

TEST_F(Endpoints, ResultFilterComparesNumbers)
{
    // "100" is over a limit of "80" although it sorts before it as text.
    const QJsonObject over =
        GetObject("/deviceLog.cgi?qWhereStart&(=result,%3E%3D,80&)&qWhereEnd&qOrderByStart&orderby=result&qOrderByEnd");
    EXPECT_EQ(Column(over, "result"), (QStringList{"80", "90", "100"}));
    // Compared as numbers, 0.050 is the one result under 1; the others run from 5 to 100.
    const QJsonObject small = GetObject("/deviceLog.cgi?qWhereStart&(=result,%3C,1&)&qWhereEnd");
    EXPECT_EQ(Column(small, "result"), QStringList{"0.050"});
}

TEST_F(Endpoints, LocationAndDeviceNamesJoinOnRequest)
{
    // The two bare items "locationName" and "deviceName" add the names to the reply and make
    // locationName usable in the filter. Device 2 shares the location, so twelve rows match and
    // the limit keeps two.
    const QJsonObject named = GetObject(
        "/deviceLog.cgi?locationName&deviceName&qWhereStart&(=locationName,%3D,North%20Site&)&qWhereEnd&limit=2");
    ASSERT_EQ(named.value("items").toArray().size(), 2);
    const QJsonObject row = named.value("items").toArray()[0].toObject();
    EXPECT_EQ(row.value("locationName").toString(), "North Site");
    EXPECT_TRUE(row.contains("DeviceName") || row.contains("deviceName"));
    // Without the presence item the name is not a field of the query.
    EXPECT_EQ(GetObject("/deviceLog.cgi?qWhereStart&(=locationName,%3D,x&)&qWhereEnd", 404).value("error").toString(),
              "Unknown field: locationName");
}

TEST_F(Endpoints, QueryErrorsAreReportedBeforeAnyStatement)
{
    // The first request tries to spell a second SELECT with "fields" items, and the second puts a
    // sort inside the filter: both fail because the item is not allowed in that section. The third
    // has a semicolon in a column name, and the fourth leaves a parenthesis open.
    const struct
    {
        QByteArray target;
        QString error;
    } cases[] = {
        {"/systemLog.cgi?qWhereStart&fields=1&fields=UNION&fields=SELECT&fields=name,sql,type,tbl_name&fields=FROM&"
         "fields=sqlite_master&qWhereEnd",
         "SQL Command fields not allowed in this query"},
        {"/deviceLog.cgi?qWhereStart&orderby=date&qWhereEnd", "SQL Command orderby not allowed in this query"},
        {"/deviceLog.cgi?qOrderByStart&orderby=date;drop&qOrderByEnd", "date;drop contained an illegal character"},
        {"/deviceLog.cgi?qWhereStart&(=type,%3D,a&qWhereEnd",
         "Filter conditions must be joined by and/or with balanced parentheses"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(GetObject(c.target, 404).value("error").toString(), c.error) << c.target.constData();
}

TEST_F(Endpoints, SystemLogAsJsonAndAsDownload)
{
    // From the newest event down the types are Warning, Warning and Error, the reverse of the
    // order in which SetUp stored them.
    const QJsonObject list = GetObject("/systemLog.cgi?totalCount&qOrderByStart&orderby=timeStamp%20DESC&qOrderByEnd");
    EXPECT_EQ(list.value("totalCount").toInt(), 3);
    EXPECT_EQ(Column(list, "type"), (QStringList{"Warning", "Warning", "Error"}));

    const THttpReply csv = Get("/systemLog.cgi?downloadCSV&qOrderByStart&orderby=timeStamp&qOrderByEnd");
    EXPECT_EQ(csv.status, 200);
    EXPECT_EQ(csv.Header("Content-Disposition"), "attachment; filename=\"systemLog.csv\"");
    EXPECT_FALSE(csv.HasHeader("Content-Type"));
    const QList<QByteArray> lines = csv.body.split('\n');
    // Three events give exactly three lines: the CR and LF inside the second event are written as
    // the characters \r\n, and no newline follows the last row. A raw line break would make a
    // fourth piece here.
    ASSERT_EQ(lines.size(), 3) << csv.body.constData();
    EXPECT_TRUE(lines[1].contains("line one\\r\\nline two"));
    EXPECT_FALSE(csv.body.endsWith('\n'));
}

TEST_F(Endpoints, ListsWithoutALimitStopAtAThousandRowsWhileADownloadSendsEveryRow)
{
    {
        TQVSDatabase database(env.settings, env.settings->GetDb());
        auto *sql = database.GetBackend();
        // One transaction for all 1200 rows, since a commit for each insert would be far slower.
        // The block ends before the first request and takes this connection with it.
        ASSERT_TRUE(sql->BeginTransaction().IsOk());
        for (int i = 0; i < 1200; ++i)
            ASSERT_TRUE(sql->Exec(QStringLiteral("INSERT INTO EventLog (timeStamp, serial, event, type) VALUES "
                                                 "('2024-03-05T12:00:00', '00000001', ?, 'Information')"),
                                  {QStringLiteral("Event %1").arg(i)})
                            .IsOk());
        ASSERT_TRUE(sql->CommitTransaction().IsOk());
    }
    EXPECT_EQ(GetObject("/systemLog.cgi").value("items").toArray().size(), 1000);
    const THttpReply csv = Get("/systemLog.cgi?downloadCSV");
    EXPECT_EQ(csv.status, 200);
    // The last row has no newline after it, so the number of lines is one more than the number of
    // newlines: 1200 new events and the 3 of SetUp.
    EXPECT_EQ(csv.body.count('\n') + 1, 1203);
    // With an offset of 1200 just 3 of the 1203 events are left, fewer than the limit of 5, so a
    // download does honour both numbers when they are given.
    EXPECT_EQ(Get("/systemLog.cgi?downloadCSV&limit=5&offset=1200").body.count('\n') + 1, 3);
}

TEST_F(Endpoints, DeviceLogDownloadDropsTheIdAndReducesTheFileName)
{
    // The name decodes to ../../evil", a line break and "X: y.sh". The folders, the quote, the
    // line break, the colon and the blank are dropped and .csv is added, which leaves
    // evilXy.sh.csv. If the line break stayed, the rest would become a header of its own, which
    // the check for X would show.
    const THttpReply csv = Get("/deviceLog.cgi?downloadCSV&filename=..%2F..%2Fevil%22%0D%0AX:%20y.sh&"
                               "qWhereStart&(=serial,%3D,00000002&)&qWhereEnd&qOrderByStart&orderby=date&qOrderByEnd");
    EXPECT_EQ(csv.status, 200);
    EXPECT_EQ(csv.Header("Content-Disposition"), "attachment; filename=\"evilXy.sh.csv\"");
    EXPECT_FALSE(csv.HasHeader("X"));
    // The row id is left out, so dateTime comes first. The two commas at the end of each line
    // belong to the first and last names, which are NULL in both rows.
    EXPECT_EQ(csv.body, "2024-03-02T23:00:00-09:30,00000002,Multi Test,x,5,,\n"
                        "2024-03-03T01:00:00+00:00,00000002,Calibration,ok,0.050,,");
    EXPECT_EQ(Get("/deviceLog.cgi?downloadCSV").Header("Content-Disposition"),
              "attachment; filename=\"deviceLog.csv\"");
}

// Adds device-log rows of device 1 whose names are the given texts.
void AddNamedRows(QvTest::TWebTestEnv &env, const QList<QPair<QString, QString>> &names)
{
    TQVSDatabase database(env.settings, env.settings->GetDb());
    // Starts above the fixture's record numbers 1 to 10. Each call starts at 100 again, so a test
    // that calls this twice stores the same record numbers twice.
    int record = 100;
    for (const auto &name : names) {
        ASSERT_TRUE(database.GetBackend()
                        ->Exec(QStringLiteral("INSERT INTO DeviceLogs (DevicesID, recordNo, date, time, serial, type, "
                                              "outcome, result, firstName, lastName, offsetFromUTC) VALUES (1, ?, "
                                              "'2024-04-01', '12:00:00', '00000001', 'Manual Test', 'Test Failed', "
                                              "'-0.010', ?, ?, 0)"),
                               {record++, name.first, name.second})
                        .IsOk());
    }
}

TEST_F(Endpoints, CsvFieldsReadBackWithPythonsCsvModuleAndNeverFormAFormula)
{
    // The names hold what the format has to quote (commas, quotes, line breaks) and what a
    // spreadsheet would take for a formula: a leading =, +, @ or minus sign.
    const QList<QPair<QString, QString>> names = {
        {"O'Brien, Sr.", "=HYPERLINK(\"http://x\")"},
        {"say \"hi\"", "two\nlines"},
        {"+1 555 0100", "@SUM(A1)"},
        {"-5", "carriage\rreturn"},
        {"-x", "plain"},
    };
    AddNamedRows(env, names);
    const THttpReply csv = Get("/deviceLog.cgi?downloadCSV&qWhereStart&(=type,%3D,Manual%20Test&)&qWhereEnd"
                               "&qOrderByStart&orderby=DeviceLogsID&qOrderByEnd");
    ASSERT_EQ(csv.status, 200);
    const QString file = env.dir.filePath("named.csv");
    ASSERT_TRUE(QvTest::WriteFileBytes(file, csv.body));
    // Each parsed field, one per line, as JSON strings.
    QByteArray parsed;
    // Python's csv module does the reading, so the check does not depend on the project's own idea
    // of the format. Opening the file with newline='' keeps a CR or LF inside a quoted field as it
    // is, and json.dumps escapes them, so each row comes back on one line.
    ASSERT_EQ(QvTest::RunProgram("python3",
                                 {"-c",
                                  "import csv, json, sys\n"
                                  "for row in csv.reader(open(sys.argv[1], newline='', encoding='utf-8')):\n"
                                  "    print(json.dumps(row))\n",
                                  file},
                                 &parsed),
              0)
        << parsed.constData();
    const QList<QByteArray> rows = parsed.trimmed().split('\n');
    ASSERT_EQ(rows.size(), names.size()) << csv.body.constData();
    // A text that could start a formula gets an apostrophe in front. "-5" does not, because it is
    // a whole number, while "-x" and "+1 555 0100" are not numbers and do.
    const QString expected[][2] = {
        {"O'Brien, Sr.", "'=HYPERLINK(\"http://x\")"},
        {"say \"hi\"", "two\nlines"},
        {"'+1 555 0100", "'@SUM(A1)"},
        {"-5", "carriage\rreturn"},
        {"'-x", "plain"},
    };
    for (int i = 0; i < rows.size(); ++i) {
        const QJsonArray row = QJsonDocument::fromJson("{\"r\":" + rows[i] + "}").object().value("r").toArray();
        // The columns and their order: dateTime, serial, type, outcome, result, firstName, lastName.
        ASSERT_EQ(row.size(), 7) << rows[i].constData();
        EXPECT_EQ(row[0].toString(), "2024-04-01T12:00:00+00:00");
        EXPECT_EQ(row[1].toString(), "00000001");
        EXPECT_EQ(row[4].toString(), "-0.010") << "a number stays a number";
        EXPECT_EQ(row[5].toString(), expected[i][0]);
        EXPECT_EQ(row[6].toString(), expected[i][1]);
    }
}

TEST_F(Endpoints, JsonRowsAreWrittenAsQtsIndentedWriterWritesThem)
{
    // One name has an accented letter, quotes, a backslash and a tab, the other a control
    // character, a line break and a slash: the characters for which a JSON writer needs its own
    // escapes.
    AddNamedRows(env, {{QString::fromUtf8("Zo\xc3\xab \"Q\" \\ back\tslash"), QString("ctl") + QChar(1) + "\r\n/x"}});
    const THttpReply reply = Get("/deviceLog.cgi?locationName&deviceName&totalCount&qOrderByStart&orderby=DeviceLogsID"
                                 "&qOrderByEnd&limit=20");
    ASSERT_EQ(reply.status, 200);
    const QJsonObject list = QJsonDocument::fromJson(reply.body).object();
    // The expected text is made from the reply's own rows: each is parsed, written again by Qt and
    // joined in the same frame. That proves the layout but not the values, since a wrong value
    // would survive the round trip; the last row's names are therefore compared with the stored
    // texts afterwards.
    QByteArray expected = "{\n\"totalCount\": 13,\n\"items\": [\n";
    const QJsonArray items = list.value("items").toArray();
    ASSERT_EQ(items.size(), 13);
    for (int i = 0; i < items.size(); ++i)
        expected += (i ? ",\n" : "") + QJsonDocument(items[i].toObject()).toJson(QJsonDocument::Indented);
    expected += "]\n}\n\n";
    EXPECT_EQ(reply.body, expected);
    const QJsonObject last = items.last().toObject();
    EXPECT_EQ(last.value("firstName").toString(), QString::fromUtf8("Zo\xc3\xab \"Q\" \\ back\tslash"));
    EXPECT_EQ(last.value("lastName").toString(), QString("ctl") + QChar(1) + "\r\n/x");
    EXPECT_EQ(last.value("locationName").toString(), "North Site");
}

TEST_F(Endpoints, JsonValuesAreTheTextQtsDriverReadsForEveryKindOfStoredValue)
{
    // A blob and broken UTF-8 as names, a fraction as the offset, NULLs,
    // control characters and a NUL inside a text.
    TQVSDatabase database(env.settings, env.settings->GetDb());
    // Each entry gives firstName, lastName, offsetFromUTC and result, in the order of the column
    // list below. The bytes 4a 61 c3 are "Ja" and the first half of a two-byte character, so they
    // are not valid UTF-8; 61 00 62 0a is a text with a NUL in the middle and a newline at its
    // end.
    for (const char *values : {"x'4a61c3', CAST(x'4a61c3' AS TEXT), 3600.5, '0.05'",
                               "NULL, CAST(x'6100620a' AS TEXT), -34200, NULL",
                               "'Zoë', 'Ünal', '19800', x'00'"}) {
        ASSERT_TRUE(database.GetBackend()
                        ->Exec(QStringLiteral("INSERT INTO DeviceLogs (DevicesID, recordNo, date, time, serial, type, "
                                              "outcome, firstName, lastName, offsetFromUTC, result) VALUES (1, 500, "
                                              "'2024-05-01', '01:02:03', '00000001', 'Normal Test', 'Test Failed', ") +
                               QString::fromLatin1(values) + ")")
                        .IsOk())
            << values;
    }
    // No row of the fixture is dated in May, so the filter on the date picks just the three rows
    // stored here.
    const QJsonObject list = GetObject("/deviceLog.cgi?totalCount&qWhereStart&where=date,%3D,2024-05-01&qWhereEnd"
                                       "&qOrderByStart&orderby=DeviceLogsID&qOrderByEnd&limit=10");
    const QJsonArray items = list.value("items").toArray();
    ASSERT_EQ(items.size(), 3);
    // The same rows read through Qt's driver and named as the endpoint
    // names them.
    QSqlQuery query = database.GetBackend()->PrepareQuery(
        "SELECT DeviceLogsID, date, time, serial, type, outcome, result, firstName, lastName, offsetFromUTC FROM "
        "DeviceLogs WHERE date = '2024-05-01' ORDER BY DeviceLogsID");
    ASSERT_TRUE(query.exec());
    // The endpoint's own column rewriter, applied here to values that Qt's driver has read. The
    // test thus compares how the values are read and written, and takes the merging of the time
    // columns as given.
    const auto rewriter = Quorvel::Server::AddLogDateTime(true);
    for (int row = 0; query.next(); ++row) {
        // The rewriter gets the whole row along with the column number, because the date shown is
        // put together from three columns.
        Quorvel::Server::TLogRowValues values(10);
        for (int i = 0; i < 10; ++i)
            values[i] = query.value(i);
        QJsonObject expected;
        for (int i = 0; i < 10; ++i) {
            QString name = query.record().fieldName(i);
            QString value = values[i].toString();
            // A false result leaves the column out of the object, and a true one inserts it under
            // the name and value as the rewriter left them.
            if (rewriter(i, values, name, value))
                expected.insert(name, value);
        }
        EXPECT_EQ(items[row].toObject(), expected) << row;
    }
}

TEST_F(Endpoints, SystemLogJsonIsQtsIndentedWriterOverTheDriversValuesForEveryKindOfStoredValue)
{
    // Plain ASCII, markup and escapes, UTF-8, broken UTF-8 and a blob, a
    // NUL inside a text, numbers (the columns keep them as text) and NULLs.
    TQVSDatabase database(env.settings, env.settings->GetDb());
    // Each entry gives timeStamp, type, event and serial, in the order of the column list below.
    // The times run from one hour to the next, so sorting by timeStamp fixes which row is compared
    // with which.
    for (const char *values : {"'2024-05-01T01:00:00', 'Error', 'plain', '00000001'",
                               "'2024-05-01T02:00:00', 'Warning', 'a \"q\" \\ <b>' || char(9) || char(1), 'Zoë'",
                               "'2024-05-01T03:00:00', CAST(x'4a61c3' AS TEXT), x'4a61c3', CAST(x'6100620a' AS TEXT)",
                               "'2024-05-01T04:00:00', 12, 1e20, 0.1 + 0.2",
                               "'2024-05-01T05:00:00', NULL, NULL, NULL"}) {
        ASSERT_TRUE(database.GetBackend()
                        ->Exec(QStringLiteral("INSERT INTO EventLog (timeStamp, type, event, serial) VALUES (") +
                               QString::fromUtf8(values) + ")")
                        .IsOk())
            << values;
    }
    const THttpReply reply = Get("/systemLog.cgi?qWhereStart&where=timeStamp,%3E%3D,2024-05-01&qWhereEnd"
                                 "&qOrderByStart&orderby=timeStamp&qOrderByEnd&limit=10");
    ASSERT_EQ(reply.status, 200);
    // The same rows read through Qt's driver, written by Qt's writer.
    QSqlQuery query = database.GetBackend()->PrepareQuery(
        "SELECT timeStamp, type, event, serial FROM EventLog WHERE timeStamp >= '2024-05-01' ORDER BY timeStamp");
    ASSERT_TRUE(query.exec());
    // The request has no totalCount item, so the frame starts with the items, unlike the frame in
    // the device-log test.
    QByteArray expected = "{\n\"items\": [\n";
    for (int row = 0; query.next(); ++row) {
        QJsonObject object;
        for (int i = 0; i < 4; ++i)
            object.insert(query.record().fieldName(i), query.value(i).toString());
        expected += (row ? ",\n" : "") + QJsonDocument(object).toJson(QJsonDocument::Indented);
    }
    expected += "]\n}\n\n";
    EXPECT_EQ(reply.body, expected);
    // Guards against two empty lists that would also be equal: all five rows must be there.
    EXPECT_EQ(QJsonDocument::fromJson(reply.body).object().value("items").toArray().size(), 5);
}

// Rows of a device without a configuration that no search word below
// matches: enough of them that a word few rows hold is looked up in the
// log's search index, as on a large log.
// The log ids the same filter and order give when run by hand on the log
// with its location and device names, reading every row.
QStringList LogIdsByHand(TQVSDatabase &database, const QStringList &conditions, const QString &order,
                         const QList<QVariant> &values)
{
    // NOT INDEXED makes SQLite scan DeviceLogs itself, so the result does not depend on the
    // indexes the server's statements may use. The LEFT JOINs keep rows of devices without a
    // configuration, with NULL in place of the names.
    QSqlQuery query = database.GetBackend()->PrepareQuery(
        "SELECT DeviceLogs.DeviceLogsID FROM DeviceLogs NOT INDEXED LEFT JOIN DeviceConfigs C ON "
        "C.DevicesID = DeviceLogs.DevicesID LEFT JOIN Location L ON C.LocationID = L.LocationID WHERE " +
        conditions.join(" AND ") + " ORDER BY " + order);
    // The values are bound by position, so they must come in the order of the question marks in
    // the conditions.
    for (const QVariant &v : values)
        query.addBindValue(v);
    EXPECT_TRUE(query.exec()) << query.lastError().text().toStdString();
    QStringList ids;
    while (query.next())
        ids << query.value(0).toString();
    return ids;
}

// Stores device 9, which gets no configuration, and the given number of rows for it, all with the
// text "Zz". They make the log large enough for a rare word to count as rare. The device has a
// fixed id, so a test calls this once.
void AddUnmatchedRows(QvTest::TWebTestEnv &env, int rows)
{
    TQVSDatabase database(env.settings, env.settings->GetDb());
    auto *sql = database.GetBackend();
    ASSERT_TRUE(sql->Exec(QStringLiteral("INSERT INTO Devices (DevicesID, serial, connected, State) VALUES "
                                         "(9, '99999999', 0, 0)"))
                    .IsOk());
    // The recursive part counts from 1 to the bound number, and the INSERT makes one row for each
    // count, in a single statement.
    ASSERT_TRUE(sql->Exec(QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
                                         "INSERT INTO DeviceLogs (DevicesID, recordNo, date, time, serial, type, outcome, "
                                         "result, firstName, lastName, offsetFromUTC) SELECT 9, i, '2024-02-01', "
                                         "'08:00:00', '99999999', 'Zz', 'Zz', '9', 'Zz', 'Zz', 0 FROM n"),
                          {rows})
                    .IsOk());
}

// A "text" condition per word as the client sends it (with the location and
// device names shown), added to target, and the same written by hand.
void AddTextWords(const QStringList &words, QByteArray &target, QStringList &byHand, QList<QVariant> &values)
{
    for (const QString &word : words) {
        // The item begins with "and=", so target must already hold a condition in its open filter
        // section when this function is called.
        target += "&and=text,LIKE," + QUrl::toPercentEncoding("%" + word + "%");
        QStringList any;
        // The seven columns that "text" stands for when both names are shown; the serial is not
        // among them. The word is added to values once for each column, so two words give 14
        // values, in the order of the question marks.
        for (const char *column : {"L.Name", "C.DeviceName", "DeviceLogs.type", "DeviceLogs.outcome",
                                   "DeviceLogs.result", "DeviceLogs.firstName", "DeviceLogs.lastName"}) {
            any << QString::fromLatin1(column) + " LIKE ?";
            values << "%" + word + "%";
        }
        byHand << "(" + any.join(" OR ") + ")";
    }
}

// A change another connection makes to the log (none when sql is null).
struct TLogChange
{
    // A description for the failure messages. The statement that makes the change is the other
    // member.
    const char *change;
    const char *sql;
};

// Makes the change through database; true when it was made (or there is
// nothing to make).
bool Apply(TQVSDatabase &database, const TLogChange &change)
{
    // A null statement counts as success, so the tests can start their lists with a round in which
    // nothing changed.
    return !change.sql || database.GetBackend()->Exec(QString::fromUtf8(change.sql)).IsOk();
}

// A search of words as the client sends it (each word in any shown column,
// or in the serial), against the same filter written by hand over a plain
// read of the joined rows, in the same order; with and without the client's
// category condition, sorted by row id and by location name.
class Search : public Endpoints
{
protected:
    // Runs four searches for the words, with and without the category and in two orders, and
    // compares ids, their order and the count with the filter written by hand. The request has a
    // limit of 100, so the words chosen must match no more rows than that.
    void Check(const QStringList &words, bool expectRows)
    {
        TQVSDatabase database(env.settings, env.settings->GetDb());
        // The client names one sort column, and the by-hand order adds the row id in the same
        // direction. Many rows share a location, so without that second key the order among them
        // would be left open and the lists could not be compared.
        const struct
        {
            const char *client;
            const char *byHand;
        } sorts[] = {
            {"DeviceLogsID", "DeviceLogs.DeviceLogsID"},
            {"locationName%20DESC", "L.Name DESC, DeviceLogs.DeviceLogsID DESC"},
        };
        for (const bool category : {false, true}) {
            for (const auto &sort : sorts) {
                QByteArray target = "/deviceLog.cgi?locationName&deviceName&totalCount&limit=100&qWhereStart";
                QStringList byHand;
                QList<QVariant> values;
                // The category ends with "&and", which is why the first word below adds no "and"
                // of its own: either the category supplied it or there is nothing to join to.
                if (category) {
                    target += "&(=type,NOT%20LIKE,%25multi%25&)&and";
                    byHand << "DeviceLogs.type NOT LIKE '%multi%'";
                }
                for (int i = 0; i < words.size(); ++i) {
                    const QByteArray like = QUrl::toPercentEncoding("%" + words[i] + "%");
                    // Each word gets its own parenthesis with the text condition or the serial.
                    // Without it, the "and" between two words would bind tighter than the "or"
                    // inside them.
                    target += (i ? "&and&(=text,LIKE," : "&(=text,LIKE,") + like + "&or=serial,LIKE," + like + "&)";
                    QStringList any;
                    // Eight columns here, because the serial condition the client adds is part of
                    // the same alternative.
                    for (const char *column : {"DeviceLogs.serial", "L.Name", "C.DeviceName", "DeviceLogs.type",
                                               "DeviceLogs.outcome", "DeviceLogs.result", "DeviceLogs.firstName",
                                               "DeviceLogs.lastName"}) {
                        any << QString::fromLatin1(column) + " LIKE ?";
                        values << "%" + words[i] + "%";
                    }
                    byHand << "(" + any.join(" OR ") + ")";
                }
                target += "&qWhereEnd&qOrderByStart&orderby=" + QByteArray(sort.client) + "&qOrderByEnd";
                const QStringList expected =
                    LogIdsByHand(database, byHand, QString::fromLatin1(sort.byHand), values);
                const QJsonObject list = GetObject(target);
                EXPECT_EQ(Column(list, "DeviceLogsID"), expected) << target.constData();
                EXPECT_EQ(list.value("totalCount").toInt(), expected.size()) << target.constData();
                // Keeps a case from passing because both sides are empty: the caller says whether
                // the words should find anything.
                EXPECT_EQ(!expected.isEmpty(), expectRows) << target.constData();
            }
        }
    }
};

TEST_F(Search, WordsMatchAnyShownColumnAsTheSameQueryByHandBeforeAndAfterTheLogChanges)
{
    // Names that are NULL or empty: a word matches such a row only through
    // another column.
    AddNamedRows(env, {{"Jamie", "Brown"}, {"Jamie", "Green"}, {"Sam", "Brown"}, {"O'Brien", "d'Arcy"},
                       {"Élodie", "Müller"}, {QString(), QString()}, {"", ""}, {"Jamie", QString()}});
    // With 400 rows that hold none of the words, names such as Jamie become rare, and the server
    // has a reason to use its search index for them.
    AddUnmatchedRows(env, 400);
    // Words in the names, the type, the outcome, the result, the serial,
    // the location and the device name, with every column shown.
    const struct
    {
        QStringList words;
        bool found;
    } cases[] = {
        {{"Jamie"}, true},
        {{"jamie", "brown"}, true},
        {{"Jamie", "Brown", "Test"}, true},
        {{"North", "Front", "0000000", "Normal", "Succ", "Ann", "Lee", "0"}, true},
        {{"North", "Back"}, true},
        {{"Failed", "-0.01", "Sam"}, true},
        // Short words, LIKE's own wildcards and quotes as the client sends them.
        {{"a", "e", "n", "0", "T", "s", "00", "N"}, true},
        {{"J_mie", "%row"}, true},
        {{"Jam_e", "Bro%n", "%%%"}, true},
        {{"O'B", "'Ar"}, true},
        // LIKE ignores the case of ASCII letters only.
        {{"MÜL"}, false},
        {{"élo"}, false},
        {{"Élodie", "mül"}, true},
        // Only in a device's name; in no column at all.
        {{"Front"}, true},
        {{"Nowhere"}, false},
        {{"Jamie", "Green", "Calib"}, false},
    };
    for (const auto &c : cases)
        Check(c.words, c.found);

    // Rows stored, changed and deleted after the index was made.
    AddNamedRows(env, {{"Jamie", "Grey"}, {"Kim", "Brown"}});
    TQVSDatabase database(env.settings, env.settings->GetDb());
    // One statement changes last names, one changes first names and one deletes, so an index that
    // misses an update or a deletion would give ids the by-hand query does not.
    for (const char *change : {"UPDATE DeviceLogs SET lastName = 'Black' WHERE firstName = 'Sam'",
                               "UPDATE DeviceLogs SET firstName = 'Jo' WHERE lastName = 'Green'",
                               "DELETE FROM DeviceLogs WHERE firstName = 'O''Brien'"})
        ASSERT_TRUE(database.GetBackend()->Exec(QString::fromUtf8(change)).IsOk()) << change;
    // The same cases hold after the changes except the one with O'B, whose row has just been
    // deleted.
    for (const auto &c : cases)
        Check(c.words, c.found && c.words != QStringList{"O'B", "'Ar"});
    // Values that did not exist when the first searches ran: one came in through an update, the
    // other through an insert.
    Check({"Black"}, true);
    Check({"Grey", "Jamie"}, true);
}

TEST_F(Search, WordsInNoShownColumnGiveTheRowsOfTheSameQueryByHand)
{
    // NOT LIKE: no column of the row may match; a NULL column (no names, no
    // location or device) leaves the row out, as in SQL.
    AddNamedRows(env, {{"Jamie", "Brown"}, {QString(), "Brown"}, {"", ""}, {"Ann", QString()}});
    TQVSDatabase database(env.settings, env.settings->GetDb());
    // The word "%" makes the pattern "%%%", which matches any text, so NOT LIKE leaves no row. "0"
    // is in every serial, but the serial is not one of the columns looked at here.
    for (const char *word : {"Jamie", "brown", "e", "Front", "zzz", "%", "J_mie", "0"}) {
        QStringList none;
        QList<QVariant> values;
        for (const char *column : {"L.Name", "C.DeviceName", "DeviceLogs.type", "DeviceLogs.outcome",
                                   "DeviceLogs.result", "DeviceLogs.firstName", "DeviceLogs.lastName"}) {
            // LogIdsByHand joins these with AND. NOT LIKE on a NULL is NULL and not true, so a
            // single NULL column is enough to drop the row.
            none << QString::fromLatin1(column) + " NOT LIKE ?";
            // Qt replaces just the "%1" in the middle and leaves the outer percent signs, so
            // "Jamie" becomes "%Jamie%".
            values << QStringLiteral("%%1%").arg(QLatin1String(word));
        }
        const QStringList expected = LogIdsByHand(database, none, QStringLiteral("DeviceLogs.DeviceLogsID"), values);
        const QByteArray target = "/deviceLog.cgi?locationName&deviceName&totalCount&limit=100&qWhereStart&where=text,"
                                  "NOT%20LIKE," + QUrl::toPercentEncoding(QStringLiteral("%%1%").arg(QLatin1String(word))) +
                                  "&qWhereEnd&qOrderByStart&orderby=DeviceLogsID&qOrderByEnd";
        const QJsonObject list = GetObject(target);
        EXPECT_EQ(Column(list, "DeviceLogsID"), expected) << word;
        EXPECT_EQ(list.value("totalCount").toInt(), expected.size()) << word;
    }
}

TEST_F(Search, RequestsSentAgainOnAKeptConnectionFollowTheLogAsItChanges)
{
    AddNamedRows(env, {{"Zedd", "Brown"}, {"Ann", "Zedd"}});
    AddUnmatchedRows(env, 400);
    // One connection kept open sends the same requests again after each
    // change that another connection makes: every reply must be the one a
    // new connection gets.
    const QByteArray targets[] = {
        // A word few rows hold: read through the search index until a
        // device's name holds it too.
        "/deviceLog.cgi?locationName&deviceName&totalCount&limit=50&qWhereStart&where=date,%3E%3D,2024-01-01&and="
        "text,LIKE,%25Zedd%25&qWhereEnd&qOrderByStart&orderby=date%20DESC&orderand=time%20DESC&qOrderByEnd",
        "/deviceLog.cgi?locationName&deviceName&totalCount&limit=5&offset=2&qWhereStart&where=type,NOT%20LIKE,"
        "%25multi%25&qWhereEnd&qOrderByStart&orderby=result%20DESC&qOrderByEnd",
        "/deviceLog.cgi?limit=20&qWhereStart&where=result,%3E%3D,0.02&qWhereEnd",
        "/systemLog.cgi?qWhereStart&where=type,LIKE,warning&qWhereEnd&qOrderByStart&orderby=timeStamp%20DESC"
        "&qOrderByEnd&totalCount&limit=50&offset=0",
    };
    // The changes add up and their order matters: the word is stored in a new row, then device 2
    // takes it as its name, and then the rows with the last name Brown go, among them the first
    // "Zedd". The final check below counts on all of them.
    const TLogChange changes[] = {
        {"nothing", nullptr},
        {"a row with the word is stored",
         "INSERT INTO DeviceLogs (DevicesID, recordNo, date, time, serial, type, outcome, result, firstName, lastName, "
         "offsetFromUTC) VALUES (1, 500, '2024-05-01', '09:00:00', '00000001', 'Normal Test', 'Test Successful', "
         "'0.020', 'Zedd', 'Hill', 0)"},
        {"a device's name takes the word", "UPDATE DeviceConfigs SET DeviceName = 'Zedd Door' WHERE DevicesID = 2"},
        {"rows are deleted", "DELETE FROM DeviceLogs WHERE DevicesID = 9 AND recordNo > 100 OR lastName = 'Brown'"},
        {"an event is stored",
         "INSERT INTO EventLog (timeStamp, serial, event, type) VALUES ('2024-03-09T12:00:00', '00000002', 'Late', "
         "'Warning')"},
    };
    TRawHttp kept;
    ASSERT_TRUE(kept.Connect(port));
    TQVSDatabase database(env.settings, env.settings->GetDb());
    for (const auto &c : changes) {
        ASSERT_TRUE(Apply(database, c)) << c.change;
        for (const QByteArray &target : targets) {
            // Sent without a "Connection: close", so the connection stays open, and with it what
            // the server keeps for it from one round to the next.
            const THttpReply again = env.RunClient([&] {
                kept.Send("GET " + target + " HTTP/1.1\r\n\r\n");
                return kept.ReadReply();
            });
            // A new connection has no earlier answers of its own. If the kept one answered from
            // old data, the two bodies would differ.
            const THttpReply fresh = Get(target);
            ASSERT_EQ(again.status, 200) << c.change << " " << target.constData() << " " << again.body.constData();
            EXPECT_EQ(again.body, fresh.body) << c.change << " " << target.constData();
        }
    }
    // The changes showed: the word's rows now come by the device's name too.
    const QJsonObject found = GetObject(targets[0]);
    EXPECT_EQ(Column(found, "DeviceName").count("Zedd Door"), 2);
    EXPECT_EQ(Column(found, "firstName"), (QStringList{"Zedd", "Ann", "", ""}));
}

TEST_F(Search, AWordsKeptValuesAreReadAgainAfterAnotherConnectionWrites)
{
    AddNamedRows(env, {{"Zedd", "Brown"}, {"Ann", "Zedd"}});
    // One connection kept open asks for a search after each change another
    // connection makes, each time in a text it has not sent before (the
    // next limit): the statements are made anew, from the column values
    // and device names its database connection keeps for the words, which
    // must follow the change.
    const TLogChange changes[] = {
        {"nothing", nullptr},
        {"a first name holds the word",
         "INSERT INTO DeviceLogs (DevicesID, recordNo, date, time, serial, type, outcome, result, firstName, lastName, "
         "offsetFromUTC) VALUES (1, 500, '2024-05-01', '09:00:00', '00000001', 'Normal Test', 'Test Successful', "
         "'0.020', 'Zeddie', 'Hill', 0)"},
        {"a type and a result hold the words",
         "INSERT INTO DeviceLogs (DevicesID, recordNo, date, time, serial, type, outcome, result, offsetFromUTC) "
         "VALUES (3, 501, '2024-05-02', '09:00:00', '00000003', 'Zedd Check', 'ok', '0.777', 0)"},
        {"a device's name takes the word", "UPDATE DeviceConfigs SET DeviceName = 'Zedd Door' WHERE DevicesID = 2"},
        {"the first name loses the word", "UPDATE DeviceLogs SET firstName = 'Ann' WHERE firstName = 'Zeddie'"},
        {"the device's name loses the word", "UPDATE DeviceConfigs SET DeviceName = 'Back Door' WHERE DevicesID = 2"},
    };
    // One word, the same word in lower case along with a very common letter, and a piece of a
    // number that no result holds until the third round.
    const QList<QStringList> searches = {{"Zedd"}, {"zedd", "e"}, {"0.77"}};
    TRawHttp kept;
    ASSERT_TRUE(kept.Connect(port));
    TQVSDatabase database(env.settings, env.settings->GetDb());
    // Raised before each request, so the 18 requests have the limits 51 to 68 and no two have the
    // same text. With a repeated text the server could use a finished statement again, and the
    // kept values would not be put to the test.
    int limit = 50;
    // For the first round this is empty, and the comparison at the end of the loop is skipped
    // there because nothing was changed.
    QList<QStringList> before; // each search's rows before the change
    for (const auto &c : changes) {
        ASSERT_TRUE(Apply(database, c)) << c.change;
        QList<QStringList> after;
        for (const QStringList &words : searches) {
            QByteArray target = "/deviceLog.cgi?locationName&deviceName&totalCount&limit=" + QByteArray::number(++limit) +
                                "&qWhereStart&where=date,%3E%3D,2024-01-01";
            QStringList byHand{"DeviceLogs.date >= '2024-01-01'"};
            QList<QVariant> values;
            AddTextWords(words, target, byHand, values);
            target += "&qWhereEnd&qOrderByStart&orderby=DeviceLogsID&qOrderByEnd";
            const QString what = QString::fromUtf8(c.change) + ": " + words.join(" ");
            // The expected ids are read after the change and before the request, from the test's
            // own connection, so they show the log as the server should see it.
            const QStringList expected = LogIdsByHand(database, byHand, "DeviceLogs.DeviceLogsID", values);
            after << expected;
            const THttpReply reply = env.RunClient([&] {
                kept.Send("GET " + target + " HTTP/1.1\r\n\r\n");
                return kept.ReadReply();
            });
            ASSERT_EQ(reply.status, 200) << what.toStdString() << " " << reply.body.constData();
            const QJsonObject list = QJsonDocument::fromJson(reply.body).object();
            EXPECT_EQ(Column(list, "DeviceLogsID"), expected) << what.toStdString();
            EXPECT_EQ(list.value("totalCount").toInt(), expected.size()) << what.toStdString();
        }
        // Each change gives a search other rows: the kept values had to go.
        EXPECT_TRUE(c.sql == nullptr || after != before) << c.change;
        // The next round is compared with this one. At least one of the three searches has to give
        // other rows, or the change would prove nothing about the kept values.
        before = after;
    }
}

// SQLite's trace of every connection opened while an object of this class
// lives: each traced event of the kind asked for (SQLITE_TRACE_PROFILE, a
// statement ended; SQLITE_TRACE_ROW, a row made) calls onEvent with the
// statement, on the connection's own thread. Connections opened meanwhile
// may outlive the object; their trace then does nothing. One at a time.
class TTraceEveryConnection
{
public:
    // Registers a function that SQLite calls for each connection opened from now on in this
    // process. Connections that are open already are not traced, so an object of this class has to
    // exist before the server opens the connections a test wants to watch.
    TTraceEveryConnection(unsigned kind, std::function<void(sqlite3_stmt *)> onEvent)
        : m_kind(kind), m_onEvent(std::move(onEvent))
    {
        // Set before the registration, so that a connection opened on another thread right after
        // it already finds the object.
        s_current = this;
        sqlite3_auto_extension(reinterpret_cast<void (*)()>(&TraceConnection));
    }
    ~TTraceEveryConnection()
    {
        // First no new connection is hooked, then the pointer is cleared, after which the traces
        // already placed on open connections find nothing to call.
        sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&TraceConnection));
        s_current = nullptr;
    }
    // Not copyable: the callbacks find the one object through s_current, and the destructor of a
    // copy would take the trace away from the original.
    TTraceEveryConnection(const TTraceEveryConnection &) = delete;
    TTraceEveryConnection &operator=(const TTraceEveryConnection &) = delete;

private:
    // Called by SQLite while a connection is being opened. It reports success even when no object
    // lives, since an error here would make the opening fail.
    static int TraceConnection(sqlite3 *db, const char **, const sqlite3_api_routines *)
    {
        // The trace gets no context pointer. A connection may outlive the object, and a stored
        // address would then dangle, so the callback looks s_current up again each time.
        if (TTraceEveryConnection *self = s_current)
            sqlite3_trace_v2(db, self->m_kind, &Traced, nullptr);
        return SQLITE_OK;
    }
    // For both kinds of event used here, the end of a statement and a new row, SQLite passes the
    // statement as the third argument.
    static int Traced(unsigned, void *, void *statement, void *)
    {
        if (TTraceEveryConnection *self = s_current)
            self->m_onEvent(static_cast<sqlite3_stmt *>(statement));
        return 0;
    }

    // Atomic, because the test's thread sets and clears it while the server's connection threads
    // read it.
    static std::atomic<TTraceEveryConnection *> s_current;
    const unsigned m_kind;
    const std::function<void(sqlite3_stmt *)> m_onEvent;
};
std::atomic<TTraceEveryConnection *> TTraceEveryConnection::s_current{nullptr};

// Another program's commit, made on the connection's own thread at the
// moment one of its statements ends: a commit that lands in the middle of
// what the web server builds for a request, at the same place every time.
class TCommitWhenStatementEnds
{
public:
    // The text to look for is kept as a pointer, not copied, so it must outlive the object; the
    // caller here passes a literal. The file name and the commit are converted to UTF-8 copies, as
    // SQLite's C functions expect.
    TCommitWhenStatementEnds(const QString &file, const char *statementPart, const QString &commit)
        : m_file(file.toUtf8()), m_part(statementPart), m_commit(commit.toUtf8())
    {
    }
    /** The next statement holding the part, on any connection, commits. */
    void Arm() { m_armed = true; }
    // Lets the test make sure that the commit really happened. Without that check a search that
    // never ran the chosen statement would pass for the wrong reason.
    int Commits() const { return m_commits; }

private:
    // Runs inside the trace callback, so the server's thread waits here until the other connection
    // has committed. That is what puts the commit between two statements of the same request.
    void StatementEnded(sqlite3_stmt *statement)
    {
        const char *sql = sqlite3_sql(statement);
        // The flag is cleared last and in one atomic step, so just a matching statement uses it up
        // and two threads cannot both commit. It also stops a loop: the connection opened below is
        // traced as well, and its own statements come back here.
        if (!sql || !std::strstr(sql, m_part) || !m_armed.exchange(false))
            return;
        sqlite3 *other = nullptr;
        if (sqlite3_open(m_file.constData(), &other) == SQLITE_OK) {
            // Waits up to 30 seconds for a lock held by another connection instead of failing at
            // once, which would leave the commit undone.
            sqlite3_busy_timeout(other, 30000);
            if (sqlite3_exec(other, m_commit.constData(), nullptr, nullptr, nullptr) == SQLITE_OK)
                ++m_commits;
        }
        // Also reached when opening failed: SQLite may hand out a handle even then, and closing a
        // null one does nothing.
        sqlite3_close(other);
    }

    QByteArray m_file;
    const char *m_part;
    QByteArray m_commit;
    std::atomic<bool> m_armed{false};
    std::atomic<int> m_commits{0};
    // Last: the trace starts once the rest is set up and ends first.
    TTraceEveryConnection m_trace{SQLITE_TRACE_PROFILE, [this](sqlite3_stmt *s) { StatementEnded(s); }};
};

// A row stored by another program while the server built a search's
// statements (after it had read the last names the word is in) counted as
// seen: what was built without it was kept under the file's state after
// it, and the search went on answering without the row, on that
// connection and on new ones, until some other commit.
TEST_F(Search, ARowStoredWhileASearchIsBuiltIsFoundByTheNextRequest)
{
    AddNamedRows(env, {{"Ann", "Zedd"}});
    // Made before the client connects, so that the database connection opened for it is traced.
    // The text "MIN(lastName)" marks the statement that reads the last names.
    TCommitWhenStatementEnds commit(
        env.settings->GetDb().GetDatabaseName(), "MIN(lastName)",
        "INSERT INTO DeviceLogs (DevicesID, recordNo, date, time, serial, type, outcome, result, firstName, lastName, "
        "offsetFromUTC) VALUES (1, 900, '2024-05-01', '09:00:00', '00000001', 'Normal Test', 'Test Successful', "
        "'0.020', 'Bo', 'Zeddson', 0)");
    QByteArray target = "/deviceLog.cgi?locationName&deviceName&totalCount&limit=50&qWhereStart&where=date,%3E%3D,"
                        "2024-01-01";
    QStringList byHand{"DeviceLogs.date >= '2024-01-01'"};
    QList<QVariant> values;
    AddTextWords({"Zedd"}, target, byHand, values);
    target += "&qWhereEnd&qOrderByStart&orderby=DeviceLogsID&qOrderByEnd";
    // Sends the same request on whichever client it is given, so that the kept connection and the
    // new one ask in exactly the same words.
    const auto search = [&](TRawHttp &client) {
        return env.RunClient([&] {
            client.Send("GET " + target + " HTTP/1.1\r\n\r\n");
            return client.ReadReply();
        });
    };
    TRawHttp kept;
    ASSERT_TRUE(kept.Connect(port));
    // Armed right before the first search, so that no earlier statement can use up the single
    // commit.
    commit.Arm();
    // Only the status of this reply is checked. The row arrives while the search is being built,
    // so a reply with it and one without it are both right at this point.
    ASSERT_EQ(search(kept).status, 200);
    ASSERT_EQ(commit.Commits(), 1) << "the search read no last names";

    TQVSDatabase database(env.settings, env.settings->GetDb());
    const QStringList expected = LogIdsByHand(database, byHand, "DeviceLogs.DeviceLogsID", values);
    // Ann Zedd from the start and Bo Zeddson from the commit in between.
    ASSERT_EQ(expected.size(), 2);
    // The same request again, on the same connection and on a new one.
    TRawHttp fresh;
    ASSERT_TRUE(fresh.Connect(port));
    // The kept connection is asked once more after the new one, so that whatever the new one's
    // search left behind is covered as well.
    for (TRawHttp *client : {&kept, &fresh, &kept}) {
        const THttpReply reply = search(*client);
        ASSERT_EQ(reply.status, 200) << reply.body.constData();
        const QJsonObject list = QJsonDocument::fromJson(reply.body).object();
        EXPECT_EQ(Column(list, "DeviceLogsID"), expected);
        EXPECT_EQ(list.value("totalCount").toInt(), expected.size());
    }
}

TEST_F(Search, WordsFewRowsHoldAreReadThroughTheSearchIndexAndCommonOnesAreNot)
{
    AddNamedRows(env, {{"Jamie", "Brown"}, {"Jamie", "Green"}});
    AddUnmatchedRows(env, 400);
    TQVSDatabase database(env.settings, env.settings->GetDb());
    // Builds the statements without sending a request, so the test can read the plan in their
    // text. The words come after a date condition and bring their own "and" or "or".
    const auto statements = [&database](const QByteArray &words) {
        return Quorvel::Server::MakeDeviceLogStatements(
            QUrlQuery("locationName&totalCount&limit=50&qWhereStart&where=date,%3E%3D,2024-01-01" + words +
                      "&qWhereEnd&qOrderByStart&orderby=date%20DESC&orderand=time%20DESC&qOrderByEnd"),
            *database.GetBackend());
    };
    // "MATCH" is SQLite's operator for a full-text search and stands for the use of the index. One
    // rare word is enough, as the second case shows: the index finds the few rows with Jamie, and
    // Zz is then tested on those.
    const struct
    {
        QByteArray words;
        bool indexed;
    } cases[] = {
        {"&and=text,LIKE,%25Jamie%25", true},
        {"&and=text,LIKE,%25Jamie%25&and=text,LIKE,%25Zz%25", true},
        // In nearly every row; only two characters; matched by a location.
        {"&and=text,LIKE,%25Zz%25", false},
        {"&and=text,LIKE,%25Ja%25", false},
        {"&and=text,LIKE,%25North%25", false},
        // The client's categories: the type has a handful of values, tested
        // once each.
        {"&and=type,LIKE,%25Jamie%25", false},
        // Under "or" with another condition the word does not bound the rows.
        {"&or=text,LIKE,%25Jamie%25", false},
    };
    for (const auto &c : cases) {
        const Quorvel::Server::TLogStatements s = statements(c.words);
        ASSERT_TRUE(s.error.isEmpty()) << s.error.toStdString();
        // The count and the page are two statements, and both have to follow the same choice.
        EXPECT_EQ(s.count.contains("MATCH"), c.indexed) << c.words.constData() << " " << s.count.toStdString();
        EXPECT_EQ(s.select.contains("MATCH"), c.indexed) << c.words.constData();
    }
}

// Deleted rows leave their ids unused: on a log whose newest row came after
// many ids that hold no row, a word that nearly every row holds is still
// common, and only the rare word is looked up in the search index.
TEST_F(Search, AWordMostRowsHoldStaysOutOfTheSearchIndexWhenTheNewestIdsHoldFewRows)
{
    AddNamedRows(env, {{"Jamie", "Brown"}, {"Jamie", "Green"}});
    {
        TQVSDatabase database(env.settings, env.settings->GetDb());
        // One template for both inserts: the first place takes an optional id column, the second
        // the start of the SELECT, the third the record number. The "1" after the second place is
        // the device.
        const QString row = QStringLiteral("INSERT INTO DeviceLogs (%1DevicesID, recordNo, date, time, serial, type, "
                                           "outcome, result, firstName, lastName, offsetFromUTC) %2 1, %3, "
                                           "'2024-02-01', '08:00:00', '00000001', 'Zz', 'Zz', '9', 'Zz', 'Okafor', 0");
        ASSERT_TRUE(database.GetBackend()
                        ->Exec(QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < "
                                              "400) ") + row.arg(QString(), QStringLiteral("SELECT"), QStringLiteral("i")) +
                               QStringLiteral(" FROM n"))
                        .IsOk());
        // Puts one row 20000 ids above the highest one, which leaves 19999 unused ids in between.
        // An estimate made from the range of ids near the top would then find almost no rows and
        // take Okafor for rare, although 401 rows hold it.
        ASSERT_TRUE(database.GetBackend()
                        ->Exec(row.arg(QStringLiteral("DeviceLogsID, "),
                                       QStringLiteral("SELECT 20000 + MAX(DeviceLogsID),"), QStringLiteral("401")) +
                               QStringLiteral(" FROM DeviceLogs"))
                        .IsOk());
    }
    TQVSDatabase database(env.settings, env.settings->GetDb());
    const Quorvel::Server::TLogStatements s = Quorvel::Server::MakeDeviceLogStatements(
        QUrlQuery("locationName&totalCount&limit=50&qWhereStart&where=date,%3E%3D,2024-01-01"
                  "&and=text,LIKE,%25Jamie%25&and=text,LIKE,%25Okafor%25"
                  "&qWhereEnd&qOrderByStart&orderby=date%20DESC&orderand=time%20DESC&qOrderByEnd"),
        *database.GetBackend());
    ASSERT_TRUE(s.error.isEmpty()) << s.error.toStdString();
    // The index must be in use at all before its search text can be looked at.
    ASSERT_TRUE(s.count.contains("MATCH")) << s.count.toStdString();
    ASSERT_FALSE(s.countValues.isEmpty());
    // The word is looked up as two pieces of three characters, "Jam" and "mie", which overlap in
    // the "m" and together cover its five letters. Okafor must not be part of the text, as it
    // would make the index walk through nearly the whole log.
    EXPECT_EQ(s.countValues.first().toString().toStdString(), "\"Jam\" AND \"mie\"");
    EXPECT_EQ(s.selectValues.value(0).toString().toStdString(), "\"Jam\" AND \"mie\"");
    // No row holds both words, so this search finds nothing, while Jamie Brown is one of the two
    // rows added at the start.
    Check({"Jamie", "Okafor"}, false);
    Check({"Jamie", "Brown"}, true);
}

// A connection keeps the rows a word's share is counted in for a while; a
// word it meets first once the log has grown is counted in those same rows,
// so it plans that word as a fresh connection does.
TEST_F(Search, AWordFirstSearchedAfterTheLogGrewIsPlannedAsOnAFreshConnection)
{
    AddUnmatchedRows(env, 150);
    // Tells whether the statements for the word would use the search index on the given
    // connection. The answer depends on what that connection has counted before, which is the
    // point of the test.
    const auto readThroughIndex = [](TQVSDatabase &database, const QByteArray &word) {
        const Quorvel::Server::TLogStatements s = Quorvel::Server::MakeDeviceLogStatements(
            QUrlQuery("locationName&totalCount&limit=50&qWhereStart&where=date,%3E%3D,2024-01-01&and=text,LIKE,%25" +
                      word + "%25&qWhereEnd&qOrderByStart&orderby=date%20DESC&orderand=time%20DESC&qOrderByEnd"),
            *database.GetBackend());
        EXPECT_TRUE(s.error.isEmpty()) << s.error.toStdString();
        return s.count.contains("MATCH");
    };
    // Stays open through the whole test. Its first search is made while the log has 162 rows, the
    // 12 of the fixture and 150 more.
    TQVSDatabase kept(env.settings, env.settings->GetDb());
    readThroughIndex(kept, "Jamie"); // its sample is counted and kept
    {
        // 850 more rows, one in seventeen of them a "Quill".
        TQVSDatabase other(env.settings, env.settings->GetDb());
        // 850 / 17 gives 50 rows with "Quill". Against all 1012 rows that is about 5 percent;
        // against the 162 rows the kept connection first saw it would be about 31 percent, and the
        // word would look common.
        ASSERT_TRUE(other.GetBackend()
                        ->Exec(QStringLiteral(
                            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 850) INSERT INTO "
                            "DeviceLogs (DevicesID, recordNo, date, time, serial, type, outcome, result, firstName, "
                            "lastName, offsetFromUTC) SELECT 9, 1000 + i, '2024-02-01', '08:00:00', '99999999', 'Zz', "
                            "'Zz', '9', 'Zz', CASE WHEN i % 17 = 0 THEN 'Quill' ELSE 'Zz' END, 0 FROM n"))
                        .IsOk());
    }
    // Has counted nothing yet, so its plan is the measure for the kept connection's.
    TQVSDatabase fresh(env.settings, env.settings->GetDb());
    EXPECT_TRUE(readThroughIndex(fresh, "Quill"));
    EXPECT_TRUE(readThroughIndex(kept, "Quill"));
}

// The client's search form (a date range, its category, one "text"
// condition per word, newest first, a page and the count) on a log where
// "Jamie" is a first name in a fifth of the rows and "Quill" a last name in
// four: each way the plan reads the rows (a first name's own index, the
// search index, the values of several columns, no row) gives the rows and
// the count of the same filter run by hand.
TEST_F(Search, EachPlanOfAWordGivesTheRowsAndCountOfTheSameQueryByHand)
{
    {
        TQVSDatabase database(env.settings, env.settings->GetDb());
        // The remainders spread the values: every fifth row is a Jamie (120 of 600), every 150th a
        // Quill (4), the months run from January to September, and the type is Calibration, Multi
        // Test or Normal Test by i % 4. Each Quill is also a Jamie, since 150 is a multiple of 5.
        ASSERT_TRUE(database.GetBackend()
                        ->Exec(QStringLiteral(
                            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600) INSERT INTO "
                            "DeviceLogs (DevicesID, recordNo, date, time, serial, type, outcome, result, firstName, "
                            "lastName, offsetFromUTC) SELECT 1 + i % 3, 1000 + i, '2024-0' || (1 + i % 9) || '-15', "
                            "'10:00:0' || (i % 7), '0000000' || (1 + i % 3), CASE i % 4 WHEN 0 THEN 'Calibration' WHEN "
                            "1 THEN 'Multi Test' ELSE 'Normal Test' END, 'Test Successful', '0.0' || (i % 50), CASE "
                            "WHEN i % 5 = 0 THEN 'Jamie' WHEN i % 10 = 1 THEN NULL ELSE 'Ann' || (i % 13) END, CASE "
                            "WHEN i % 150 = 0 THEN 'Quill' ELSE 'Lee' || (i % 11) END, 0 FROM n"))
                        .IsOk());
    }
    // The four ways to get at the rows: through the index of the one column that holds the word,
    // through the search index, by comparing column values, or not at all because no column holds
    // it. They are told apart by the text of the statement further down.
    enum TWay { kValueIndex, kSearchIndex, kValues, kNoRow };
    const struct
    {
        const char *from; // the date range
        QStringList words;
        TWay way;
    } cases[] = {
        // A frequent word of one column: its rows, fewer than the range's,
        // through the first name's index; many rows of a short range.
        {"2024-02-01", {"Jamie"}, kValueIndex},
        {"2024-02-01", {"amI"}, kValueIndex},
        {"2024-09-01", {"Jamie"}, kValues},
        // A rare word, alone and with a frequent one.
        {"2024-02-01", {"Quill"}, kSearchIndex},
        {"2024-02-01", {"Jamie", "Quill"}, kSearchIndex},
        // Words of several columns or of every row; a location's name.
        {"2024-02-01", {"Jamie", "Test"}, kValues},
        {"2024-02-01", {"Test"}, kValues},
        {"2024-02-01", {"n", "0.01"}, kValues},
        {"2024-02-01", {"North", "Jamie"}, kValues},
        // No column holds it.
        {"2024-02-01", {"Nowhere"}, kNoRow},
        {"2024-02-01", {"Jamie", "Nowhere"}, kNoRow},
    };
    TQVSDatabase database(env.settings, env.settings->GetDb());
    for (const auto &c : cases) {
        // The category and the date range come first and narrow the words' matches. Of the four
        // Quill rows, 300 and 600 are Calibrations, and 450 falls in January, so just row 150,
        // dated in July, is left.
        QByteArray query = QByteArray("locationName&totalCount&limit=25&qWhereStart&where=type,NOT%20LIKE,%25multi%25"
                                      "&and=date,%3E%3D,") + c.from +
                           "&and&(=type,LIKE,%25test%25&and=type,NOT%20LIKE,%25cal%25&)";
        QStringList byHand{"DeviceLogs.type NOT LIKE '%multi%'", "DeviceLogs.date >= ?",
                           "DeviceLogs.type LIKE '%test%'", "DeviceLogs.type NOT LIKE '%cal%'"};
        // The date is the first bound value, as its question mark comes before those of the words.
        QList<QVariant> values{QString::fromLatin1(c.from)};
        for (const QString &word : c.words) {
            query += "&and=text,LIKE," + QUrl::toPercentEncoding("%" + word + "%");
            QStringList any;
            for (const char *column : {"L.Name", "DeviceLogs.type", "DeviceLogs.outcome", "DeviceLogs.result",
                                       "DeviceLogs.firstName", "DeviceLogs.lastName"}) {
                any << QString::fromLatin1(column) + " LIKE ?";
                values << "%" + word + "%";
            }
            byHand << "(" + any.join(" OR ") + ")";
        }
        query += "&qWhereEnd&qOrderByStart&orderby=date%20DESC&orderand=time%20DESC&qOrderByEnd";
        const QString what = c.words.join(" ") + " from " + c.from;
        const QStringList expected = LogIdsByHand(
            database, byHand, "DeviceLogs.date DESC, DeviceLogs.time DESC, DeviceLogs.DeviceLogsID DESC", values);
        // The cases marked as finding no row must have an empty result by hand, and the others
        // must not, so a wrong entry in the table shows up here.
        EXPECT_EQ(expected.isEmpty(), c.way == kNoRow) << what.toStdString();
        // The second page starts where the first ended. For a search with fewer than 26 matches it
        // is empty and still has to report the full count.
        for (const char *offset : {"0", "25"}) {
            const QJsonObject list = GetObject("/deviceLog.cgi?" + query + "&offset=" + offset);
            // mid gives the part of the list that belongs to the page, and an empty list when the
            // offset lies past its end.
            EXPECT_EQ(Column(list, "DeviceLogsID"), expected.mid(QByteArray(offset).toInt(), 25))
                << what.toStdString() << " offset " << offset;
            EXPECT_EQ(list.value("totalCount").toInt(), expected.size()) << what.toStdString();
        }
        const Quorvel::Server::TLogStatements s =
            Quorvel::Server::MakeDeviceLogStatements(QUrlQuery(QString::fromLatin1(query)), *database.GetBackend());
        // The comparison minds upper and lower case, so the "Match" in TypeMatch is not taken for
        // the MATCH operator looked for below.
        EXPECT_EQ(s.count.contains("CROSS JOIN TypeMatch"), c.way == kValueIndex) << what.toStdString() << " " << s.count.toStdString();
        // For words no column holds, the rows do not depend on whether the index is asked, so the
        // table makes no claim about it.
        if (c.way != kNoRow) {
            EXPECT_EQ(s.count.contains("MATCH"), c.way == kSearchIndex) << what.toStdString() << " " << s.count.toStdString();
        }
        EXPECT_EQ(s.count.contains("LikeAny"), false) << what.toStdString() << " " << s.count.toStdString();
        EXPECT_EQ(s.select.contains("LikeAny"), false) << what.toStdString();
        EXPECT_TRUE(s.readsRows) << what.toStdString();
    }
}

// Searches of many words as the client sends them (a date range, its
// category, one "text" condition per word, newest first, a page and the
// count), sent again on one kept connection after each change another
// connection makes: a word's share of the newest rows is kept across such
// changes while the log grows little, and every reply must still hold the
// rows and count of the same filter run by hand on the log as it is now.
TEST_F(Search, ManyWordSearchesFollowTheLogWhileAWordsShareIsKept)
{
    // In the order in which QJsonObject gives its keys, capitals first. Each row must have all ten
    // members, also when a name is NULL.
    const QStringList kShownLogMembers = {"DeviceLogsID", "DeviceName", "dateTime", "firstName", "lastName",
                                          "locationName", "outcome",    "result",   "serial",    "type"};
    AddNamedRows(env, {{"Zedd", "Brown"}, {"Ann", "Zedd"}, {"Jamie", "Quill"}, {"Jamie", "Brown"}});
    AddUnmatchedRows(env, 400);
    // From two to eight words, mixing rare names, words that nearly all rows hold and single
    // letters. Okafor and the pair Zedd and Door begin to match only through the changes below.
    const QList<QStringList> searches = {
        {"Zedd", "Test"},
        {"Zedd", "Brown", "e"},
        {"Quill", "Jamie", "Test", "Fail"},
        {"Okafor", "Test", "Fail", "North", "1", "0", "a", "e"},
        {"Jamie", "Brown", "Manual", "Test", "Failed", "0.01", "n", "0"},
        {"Zedd", "Door"},
    };
    // The changes build on each other. Thirty rows make Quill and Zedd frequent, then a device and
    // a location take words, and the deletion takes the Brown rows and the records over 620, which
    // are ten of the thirty.
    const TLogChange changes[] = {
        {"nothing", nullptr},
        // A word few rows held is now in many of the newest rows.
        {"rows holding a rare word are stored",
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 30) INSERT INTO DeviceLogs "
         "(DevicesID, recordNo, date, time, serial, type, outcome, result, firstName, lastName, offsetFromUTC) "
         "SELECT 2, 600 + i, '2024-04-02', '10:00:00', '00000002', 'Normal Test', 'Test Successful', '0.000', "
         "'Quill', 'Zedd', 0 FROM n"},
        {"a device's name takes a word", "UPDATE DeviceConfigs SET DeviceName = 'Zedd Door' WHERE DevicesID = 2"},
        {"a location's name takes a word", "UPDATE Location SET Name = 'Okafor Hall' WHERE LocationID = "
                                           "(SELECT LocationID FROM DeviceConfigs WHERE DevicesID = 1)"},
        {"a first name changes", "UPDATE DeviceLogs SET firstName = 'Okafor' WHERE firstName = 'Ann'"},
        {"rows are deleted", "DELETE FROM DeviceLogs WHERE lastName = 'Brown' OR recordNo > 620"},
        {"the names lose the words", "UPDATE DeviceConfigs SET DeviceName = 'Back Door' WHERE DevicesID = 2"},
    };
    // Pages of one row inside the matches and past every row: a page whose
    // rows also give the count, and an empty one that must still count.
    const struct
    {
        int limit;
        int offset;
    } pages[] = {{20, 0}, {1, 2}, {20, 5000}};
    // The one connection for all 126 requests: seven rounds, three pages and six searches.
    // Whatever the server keeps for it has to survive or be dropped correctly through all of them.
    TRawHttp kept;
    ASSERT_TRUE(kept.Connect(port));
    TQVSDatabase database(env.settings, env.settings->GetDb());
    for (const auto &c : changes) {
        ASSERT_TRUE(Apply(database, c)) << c.change;
        for (const auto &page : pages) {
            for (const QStringList &words : searches) {
                QByteArray target = "/deviceLog.cgi?qWhereStart&where=type,NOT%20LIKE,%25multi%25&and=date,%3E%3D,"
                                    "2024-01-01&and&(=type,LIKE,%25test%25&and=type,NOT%20LIKE,%25cal%25&)";
                QStringList byHand{"DeviceLogs.type NOT LIKE '%multi%'", "DeviceLogs.date >= '2024-01-01'",
                                   "DeviceLogs.type LIKE '%test%'", "DeviceLogs.type NOT LIKE '%cal%'"};
                QList<QVariant> values;
                // The category and the date are already in the filter here, so the "and=" with
                // which each word begins has something to join to.
                AddTextWords(words, target, byHand, values);
                target += "&qWhereEnd&qOrderByStart&orderby=date%20DESC&orderand=time%20DESC&qOrderByEnd&totalCount"
                          "&locationName&deviceName&limit=" + QByteArray::number(page.limit) + "&offset=" +
                          QByteArray::number(page.offset);
                const QString what = QString::fromUtf8(c.change) + ": " + words.join(" ") +
                                     QStringLiteral(", limit %1 offset %2").arg(page.limit).arg(page.offset);
                // Read anew for each page although just the slice differs, so the expectation does
                // not rest on anything kept from an earlier request.
                const QStringList expected = LogIdsByHand(
                    database, byHand, "DeviceLogs.date DESC, DeviceLogs.time DESC, DeviceLogs.DeviceLogsID DESC", values);
                const THttpReply reply = env.RunClient([&] {
                    kept.Send("GET " + target + " HTTP/1.1\r\nConnection: keep-alive\r\n\r\n");
                    return kept.ReadReply();
                });
                ASSERT_EQ(reply.status, 200) << what.toStdString() << " " << reply.body.constData();
                const QJsonObject list = QJsonDocument::fromJson(reply.body).object();
                EXPECT_EQ(Column(list, "DeviceLogsID"), expected.mid(page.offset, page.limit)) << what.toStdString();
                // The default of -1 makes a reply without the count fail even when nothing
                // matches, where a default of 0 would pass.
                EXPECT_EQ(list.value("totalCount").toInt(-1), expected.size()) << what.toStdString();
                for (const QJsonValue &item : list.value("items").toArray())
                    EXPECT_EQ(item.toObject().keys(), kShownLogMembers) << what.toStdString();
            }
        }
    }
}

TEST_F(Endpoints, EverySortBothWaysGivesTheOrderOfTheSameQueryByHand)
{
    // Equal names (the row id decides), empty names, and a device without a
    // configuration (no location or device name).
    AddNamedRows(env, {{"Ann", "Lee"}, {"Zed", "Adams"}, {QString(), QString()}, {"Ann", "Lee"}});
    TQVSDatabase database(env.settings, env.settings->GetDb());
    // A row of device 3, which has no configuration, with a NULL outcome: it sorts by NULL in
    // three of the columns below.
    ASSERT_TRUE(database.GetBackend()
                    ->Exec(QStringLiteral("INSERT INTO DeviceLogs (DevicesID, recordNo, date, time, serial, type, "
                                          "outcome, result, offsetFromUTC) VALUES (3, 1, '2024-03-09', '03:04:05', "
                                          "'00000003', 'Normal Test', NULL, '9', 0)"))
                    .IsOk());
    // Both texts have "{d}" where the direction goes, so one entry serves both ways. The result is
    // sorted by its number, which the by-hand form writes as a cast.
    const struct
    {
        const char *sort;     // as the client writes it, without the direction
        const char *byHand;   // the same order written by hand
    } sorts[] = {
        {"date%20{d}&orderand=time%20{d}", "DeviceLogs.date {d}, DeviceLogs.time {d}"},
        {"serial%20{d}", "DeviceLogs.serial {d}"},
        {"locationName%20{d}", "L.Name {d}"},
        {"deviceName%20{d}", "C.DeviceName {d}"},
        {"type%20{d}", "DeviceLogs.type {d}"},
        {"outcome%20{d}", "DeviceLogs.outcome {d}"},
        {"result%20{d}", "CAST(DeviceLogs.result AS REAL) {d}"},
        {"firstName%20{d}", "DeviceLogs.firstName {d}"},
        {"lastName%20{d}", "DeviceLogs.lastName {d}"},
    };
    const QByteArray where = "/deviceLog.cgi?locationName&deviceName&totalCount&qWhereStart&where=type,NOT%20LIKE,"
                             "%25multi%25&and=date,%3E%3D,2024-03-03&qWhereEnd";
    for (const auto &s : sorts) {
        for (const char *direction : {"ASC", "DESC"}) {
            // By hand: a plain scan of the table and a sort, no index.
            const QString order = QString::fromLatin1(s.byHand).replace("{d}", direction);
            QSqlQuery query = database.GetBackend()->PrepareQuery(
                "SELECT DeviceLogs.DeviceLogsID FROM DeviceLogs NOT INDEXED LEFT JOIN DeviceConfigs C ON C.DevicesID "
                "= DeviceLogs.DevicesID LEFT JOIN Location L ON C.LocationID = L.LocationID WHERE DeviceLogs.type "
                "NOT LIKE '%multi%' AND DeviceLogs.date >= '2024-03-03' ORDER BY " +
                order + ", DeviceLogs.DeviceLogsID " + direction);
            ASSERT_TRUE(query.exec()) << query.lastError().text().toStdString();
            QStringList expected;
            while (query.next())
                expected << query.value(0).toString();
            // Eight rows of device 1 from March 3 on, the Calibration, the four named rows and the
            // one of device 3. The Multi Test is left out by its type.
            ASSERT_EQ(expected.size(), 14);
            const QByteArray sorted = where + "&qOrderByStart&orderby=" + QByteArray(s.sort).replace("{d}", direction) +
                                      "&qOrderByEnd";
            // Page by page, as the client pages.
            QStringList paged;
            // Offsets 0, 4, 8 and 12, the last page with two rows. If rows with equal keys changed
            // places between two requests, one would show up twice and another not at all, so the
            // joined pages must equal the whole list in order.
            for (int offset = 0; offset < expected.size(); offset += 4) {
                const QJsonObject page = GetObject(sorted + "&limit=4&offset=" + QByteArray::number(offset));
                EXPECT_EQ(page.value("totalCount").toInt(), expected.size()) << sorted.constData();
                paged << Column(page, "DeviceLogsID");
            }
            EXPECT_EQ(paged, expected) << sorted.constData();
        }
    }
}

TEST_F(Endpoints, CountsAndSortedPagesMatchAPlainScan)
{
    // The client's categories, counted and paged in every sort.
    const QByteArray tests = "(=type,LIKE,%25test%25&and=type,NOT%20LIKE,%25cal%25&and=type,NOT%20LIKE,%25raw%25&)";
    const struct
    {
        QByteArray filter;
        int count;
    } cases[] = {
        {"(=type,NOT%20LIKE,%25multi%25&)&and&" + tests, 10},
        {"(=type,NOT%20LIKE,%25multi%25&)&and&(=type,LIKE,Calibration&or=type,LIKE,%25Auto%20Cal%25&)", 1},
        {"(=type,NOT%20LIKE,%25multi%25&)", 11},
        {"(=type,NOT%20LIKE,%25multi%25&)&and&(=date,%3E%3D,2024-03-05&)&and&" + tests, 6},
        {"(=type,%3D,nothing&)", 0},
    };
    for (const auto &c : cases) {
        const QByteArray where = "/deviceLog.cgi?locationName&totalCount&qWhereStart&" + c.filter + "&qWhereEnd";
        const QJsonObject all = GetObject(where);
        EXPECT_EQ(all.value("totalCount").toInt(), c.count) << c.filter.constData();
        EXPECT_EQ(all.value("items").toArray().size(), c.count) << c.filter.constData();
        for (const char *sort : {"date%20DESC&orderand=time%20DESC", "result%20ASC", "locationName%20DESC",
                                 "lastName", "serial%20DESC"}) {
            // Page by page, in the sort's order, the same rows as one list.
            const QByteArray sorted = where + "&qOrderByStart&orderby=" + sort + "&qOrderByEnd";
            QStringList paged;
            // Goes one page past the end, and sends one request even when the count is 0. With ten
            // rows the offsets are 0, 3, 6, 9 and 12, and the last page is empty.
            for (int offset = 0; offset < c.count + 3; offset += 3)
                paged << Column(GetObject(sorted + "&limit=3&offset=" + QByteArray::number(offset)), "DeviceLogsID");
            QStringList whole = Column(GetObject(sorted + "&limit=100"), "DeviceLogsID");
            EXPECT_EQ(paged.size(), c.count) << sorted.constData();
            // Sorted before the comparison, so this part checks that the pages hold the same rows
            // as the whole list. Together with the size this rules out a row given twice in place
            // of another.
            std::sort(paged.begin(), paged.end());
            std::sort(whole.begin(), whole.end());
            EXPECT_EQ(paged, whole) << sorted.constData();
        }
    }
}

TEST_F(Endpoints, ATypeSortLeavesOutOnlyTypesNoRowCanMatch)
{
    AddNamedRows(env, {{"Ann", "Lee"}});
    TQVSDatabase database(env.settings, env.settings->GetDb());
    // Conditions on the type mixed with others under "or", "and" and
    // NOT LIKE; the by-hand form is the client's filter written out.
    const struct
    {
        QByteArray filter;
        const char *byHand;
    } cases[] = {
        {"where=type,LIKE,Calibration&or=date,%3E%3D,2024-03-08", "type LIKE 'Calibration' OR date >= '2024-03-08'"},
        {"(=type,NOT%20LIKE,%25multi%25&)&and&(=result,%3E%3D,50&or=type,%3D,Calibration&)",
         "type NOT LIKE '%multi%' AND (CAST(result AS REAL) >= 50 OR type = 'Calibration')"},
        {"(=type,LIKE,%25test%25&and=outcome,%3D,Test%20Failed&)", "type LIKE '%test%' AND outcome = 'Test Failed'"},
        {"(=type,NOT%20LIKE,%25Normal%25&or=firstName,%3D,Ann&)", "type NOT LIKE '%Normal%' OR firstName = 'Ann'"},
        {"(=type,%3D,nothing&)", "type = 'nothing'"},
    };
    for (const auto &c : cases) {
        for (const char *direction : {"ASC", "DESC"}) {
            // The by-hand order ends with the row id in the same direction as the type, since most
            // rows here share one type.
            QSqlQuery query = database.GetBackend()->PrepareQuery(
                QStringLiteral("SELECT DeviceLogsID FROM DeviceLogs NOT INDEXED WHERE %1 ORDER BY type %2, "
                               "DeviceLogsID %2")
                    .arg(QLatin1String(c.byHand), QLatin1String(direction)));
            ASSERT_TRUE(query.exec()) << query.lastError().text().toStdString();
            QStringList expected;
            while (query.next())
                expected << query.value(0).toString();
            const QJsonObject page = GetObject("/deviceLog.cgi?totalCount&limit=50&qWhereStart&" + c.filter +
                                               "&qWhereEnd&qOrderByStart&orderby=type%20" + direction + "&qOrderByEnd");
            EXPECT_EQ(Column(page, "DeviceLogsID"), expected) << c.byHand << " " << direction;
            EXPECT_EQ(page.value("totalCount").toInt(), expected.size()) << c.byHand;
        }
    }
}

TEST(LogStatements, SqlServerCountsByTypeAndPagesInsideTheRowChoice)
{
    // The profile is never used to connect: the backend only has to be of the SQL Server kind, so
    // that the statements are written in that dialect.
    Quorvel::Database::TQKSQLSettings profile;
    profile.SetType(Quorvel::Database::TQKSQLSettings::MSSqlServer);
    profile.SetConnectionName(QStringLiteral("LogStatementsText"));
    profile.SetAddress(QStringLiteral("127.0.0.1"));
    profile.SetDatabaseName(QStringLiteral("qvs"));
    Quorvel::Database::TQKSQLMS backend(profile);
    // The request shows the location but not the device name, so the text condition covers six
    // columns and not seven.
    const Quorvel::Server::TLogStatements s = Quorvel::Server::MakeDeviceLogStatements(
        QUrlQuery("locationName&totalCount&limit=250&offset=500&qWhereStart&(=type,NOT%20LIKE,%25multi%25&)&and&"
                  "(=text,LIKE,%25Brown%25&)&qWhereEnd&qOrderByStart&orderby=result%20DESC&qOrderByEnd"),
        backend);
    ASSERT_TRUE(s.error.isEmpty()) << s.error.toStdString();
    // The joins only where the reply shows the names: a search matches them
    // once per device.
    EXPECT_EQ(s.count.toStdString(),
              "WITH LogTypes(value) AS (SELECT DISTINCT type FROM DeviceLogs), TypeMatch AS (SELECT value, CASE WHE"
              "N value NOT LIKE ? THEN 1 ELSE 0 END AS m1 FROM LogTypes WHERE value IS NOT NULL) SELECT COUNT(*) FR"
              "OM TypeMatch JOIN DeviceLogs ON DeviceLogs.type = TypeMatch.value  WHERE  ( TypeMatch.m1 = 1 ) AND ("
              " (DeviceLogs.DevicesID IN (SELECT SearchConfig.DevicesID FROM DeviceConfigs SearchConfig JOIN Locati"
              "on SearchPlace ON SearchPlace.LocationID = SearchConfig.LocationID WHERE SearchPlace.Name LIKE ?) OR"
              " DeviceLogs.type LIKE ? OR DeviceLogs.outcome LIKE ? OR DeviceLogs.result LIKE ? OR DeviceLogs.first"
              "Name LIKE ? OR DeviceLogs.lastName LIKE ?) ) ");
    // One value for the type condition and six for the word: the location, type, outcome, result,
    // first name and last name.
    EXPECT_EQ(s.countValues.size(), 7);
    EXPECT_EQ(s.selectValues.size(), 7);
    // The page of 250 rows after the first 500 is chosen inside the IN, and the names are joined
    // to those rows only. The order is written twice because the inner one picks the page and IN
    // passes no order on to the outer query.
    EXPECT_EQ(s.select.toStdString(),
              "SELECT DeviceLogsID, date, time, serial, type, outcome, result, firstName, lastName, offsetFromUTC ,"
              " L.Name as locationName  FROM DeviceLogs LEFT JOIN DeviceConfigs C ON C.DevicesID = DeviceLogs.Devic"
              "esID LEFT JOIN Location L ON C.LocationID = L.LocationID WHERE DeviceLogs.DeviceLogsID IN (SELECT De"
              "viceLogs.DeviceLogsID FROM DeviceLogs  WHERE  ( DeviceLogs.type NOT LIKE ? ) AND ( (DeviceLogs.Devic"
              "esID IN (SELECT SearchConfig.DevicesID FROM DeviceConfigs SearchConfig JOIN Location SearchPlace ON "
              "SearchPlace.LocationID = SearchConfig.LocationID WHERE SearchPlace.Name LIKE ?) OR DeviceLogs.type L"
              "IKE ? OR DeviceLogs.outcome LIKE ? OR DeviceLogs.result LIKE ? OR DeviceLogs.firstName LIKE ? OR Dev"
              "iceLogs.lastName LIKE ?) )  ORDER BY CAST(DeviceLogs.result AS REAL) DESC, DeviceLogs.DeviceLogsID D"
              "ESC  OFFSET 500 ROWS  FETCH NEXT 250 ROWS ONLY )  ORDER BY CAST(DeviceLogs.result AS REAL) DESC, Dev"
              "iceLogs.DeviceLogsID DESC ");
}

// Messages of the web client threads, for the test below.
std::mutex g_messagesLock;
// Filled by the server's threads and read by the test's, so it is touched under the lock above. It
// is a global because a Qt message handler is a plain function and cannot carry an object of its
// own.
QStringList g_messages;
// Keeps the text and prints nothing, so messages are not shown while this handler is installed.
void CaptureMessage(QtMsgType, const QMessageLogContext &, const QString &text)
{
    std::lock_guard<std::mutex> lock(g_messagesLock);
    g_messages << text;
}

TEST_F(Endpoints, CsvStopsReadingRowsWhenTheClientLeaves)
{
    // About 32 MB of rows: far more than the socket buffers between the
    // server and a client that stops reading can hold.
    constexpr int kRows = 4000;
    {
        TQVSDatabase database(env.settings, env.settings->GetDb());
        auto *sql = database.GetBackend();
        ASSERT_TRUE(sql->BeginTransaction().IsOk());
        // 8000 characters in each of 4000 rows make the 32 million bytes mentioned above.
        const QString text(8000, QLatin1Char('e'));
        for (int i = 0; i < kRows; ++i)
            ASSERT_TRUE(sql->Exec(QStringLiteral("INSERT INTO EventLog (timeStamp, serial, event, type) VALUES "
                                                 "('2024-03-05T12:00:00', '00000001', ?, 'Information')"),
                                  {text})
                            .IsOk());
        ASSERT_TRUE(sql->CommitTransaction().IsOk());
    }
    {
        std::lock_guard<std::mutex> lock(g_messagesLock);
        g_messages.clear();
    }
    const QtMessageHandler previous = qInstallMessageHandler(CaptureMessage);
    // The client lives inside the lambda, so its connection is closed as the lambda returns, with
    // most of the download still unsent.
    const QByteArray start = env.RunClient([&] {
        TRawHttp c;
        c.Connect(port);
        c.Send("GET /systemLog.cgi?downloadCSV HTTP/1.1\r\n\r\n");
        return c.ReadSome(30000); // the head and the first rows; the client then leaves
    });
    EXPECT_TRUE(start.startsWith("HTTP/1.1 200")) << start.left(200).constData();
    QString left;
    // The message comes from the connection's thread some time after the client has gone, so the
    // test looks for it again and again for up to 60 seconds.
    const bool leaving = QvTest::WaitUntil([&] {
        std::lock_guard<std::mutex> lock(g_messagesLock);
        for (const QString &m : g_messages)
            if (m.startsWith("systemLog.csv: the client left after "))
                left = m;
        return !left.isEmpty();
    }, 60000);
    // Put back before the assertion, which leaves the test when it fails and would otherwise leave
    // the handler in place for the tests that follow.
    qInstallMessageHandler(previous);
    ASSERT_TRUE(leaving) << "the server read on after the client had gone";
    // The message is split at blanks and counted from 0: "systemLog.csv:", "the", "client",
    // "left", "after" and then the number of rows.
    const int sent = left.section(' ', 5, 5).toInt();
    EXPECT_LT(sent, kRows) << left.toStdString();
    // The connection's thread ends with it.
    EXPECT_TRUE(QvTest::WaitUntil([&] { return server->GetClientCount() == 0; }, 60000))
        << server->GetClientCount() << " connections still open";
}

// Makes a step of a device-log query fail as a full disk would, at the
// same place every time: counts the rows the statements reading DeviceLogs
// make, on every connection, and interrupts the connection at the chosen
// one, so that the next step fails ("interrupted").
class TInterruptAtRow
{
public:
    /** The row-th row made from now on fails the step after it. */
    void Arm(int row)
    {
        // The count is cleared before the target is set. In the other order a row made in between
        // could be counted on top of an old number. Arm(0) switches the interruption off.
        m_rows = 0;
        m_at = row;
    }
    int Interrupts() const { return m_interrupts; }

private:
    // Called for each row on the thread of the connection that made it. Statements that do not
    // name DeviceLogs are not counted, so the chosen number means rows of the log queries.
    void RowMade(sqlite3_stmt *made)
    {
        const char *sql = sqlite3_sql(made);
        if (m_at <= 0 || !sql || !std::strstr(sql, "DeviceLogs"))
            return;
        if (++m_rows == m_at) {
            // Cleared at once, so one Arm interrupts one statement and the request that follows on
            // the same connection runs undisturbed.
            m_at = 0;
            ++m_interrupts;
            // SQLite makes the running statement fail at its next step. The row that triggered
            // this is still delivered, which is why the log messages below speak of exactly this
            // number of rows read.
            sqlite3_interrupt(sqlite3_db_handle(made));
        }
    }

    std::atomic<int> m_rows{0};
    std::atomic<int> m_at{0};
    std::atomic<int> m_interrupts{0};
    // Last: the trace starts once the rest is set up and ends first.
    TTraceEveryConnection m_trace{SQLITE_TRACE_ROW, [this](sqlite3_stmt *s) { RowMade(s); }};
};

// A query whose step failed after a few rows, while its reply (head and
// rows) still waited whole in the server's send buffer, was cut: the
// buffer was emptied, head included, and the connection reset, so the
// client got no byte and no error. Such a query is the database's error;
// one that fails once part of its reply has gone is still cut, never ended
// like a whole reply.
TEST_F(Endpoints, AQueryThatFailsBeforeItsReplyLeavesIsTheDatabasesErrorAndOneThatFailsLaterIsCut)
{
    constexpr int kRows = 3000; // and the fixture's 12
    {
        TQVSDatabase database(env.settings, env.settings->GetDb());
        // The 200 letters in the first name make each row over 200 bytes long, so 800 rows come to
        // more than 160,000 bytes, ten times the server's send buffer.
        ASSERT_TRUE(database.GetBackend()
                        ->Exec(QStringLiteral(
                            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %1) INSERT INTO "
                            "DeviceLogs (DevicesID, recordNo, date, time, serial, type, outcome, result, firstName, "
                            "lastName, offsetFromUTC) SELECT 1, 100 + i, '2024-04-01', '10:00:00', '00000001', "
                            "'Normal Test', 'Test Successful', '0.010', printf('%.200c', 'f'), 'Row' || i, 0 FROM n")
                                   .arg(kRows))
                        .IsOk());
    }
    const struct
    {
        const char *what;
        QByteArray target;
        int failAt;  // the row after which the next step fails
        bool cut;    // part of the reply has gone by then
    } cases[] = {
        {"a download, after its first row", "/deviceLog.cgi?downloadCSV", 1, false},
        {"a download, after its third row", "/deviceLog.cgi?downloadCSV", 3, false},
        {"a page, after its first row", "/deviceLog.cgi?limit=50", 1, false},
        {"a page, after its third row", "/deviceLog.cgi?limit=50", 3, false},
        {"a page with its count, after its third row", "/deviceLog.cgi?totalCount&limit=50", 3, false},
        // Far more than the server's 16 KiB send buffer has gone.
        {"a download, after 2000 rows", "/deviceLog.cgi?downloadCSV", 2000, true},
        {"a page, after 800 rows", "/deviceLog.cgi?limit=1000", 800, true},
    };
    // Made before the clients of this test connect, so that the database connections opened for
    // them are traced.
    TInterruptAtRow interrupt;
    {
        std::lock_guard<std::mutex> lock(g_messagesLock);
        g_messages.clear();
    }
    const QtMessageHandler previous = qInstallMessageHandler(CaptureMessage);
    // Looks through the captured messages for a piece of text, under the lock, because the
    // server's threads may still be adding to the list.
    const auto logged = [](const QString &part) {
        std::lock_guard<std::mutex> lock(g_messagesLock);
        for (const QString &m : g_messages)
            if (m.contains(part))
                return true;
        return false;
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TRawHttp client;
        ASSERT_TRUE(client.Connect(port));
        const int before = interrupt.Interrupts();
        interrupt.Arm(c.failAt);
        const THttpReply reply = env.RunClient([&] {
            client.Send("GET " + c.target + " HTTP/1.1\r\n\r\n");
            return client.ReadReply(60000);
        });
        // Disarmed whatever happened, so a target that was not reached cannot hit a later request.
        interrupt.Arm(0);
        // Exactly one interruption must have taken place; otherwise a normal reply would be judged
        // as a failed one.
        ASSERT_EQ(interrupt.Interrupts(), before + 1) << "no row was made";
        // The head with status 200 has gone out by now and cannot be taken back. What is left is
        // to make the break visible: the body is not complete and the connection is reset, so the
        // client does not take the rows for the whole list.
        if (c.cut) {
            EXPECT_FALSE(reply.ok) << reply.body.size() << " bytes ended like a whole reply";
            EXPECT_EQ(reply.status, 200);
            EXPECT_GT(reply.body.size(), 16384);
            EXPECT_TRUE(env.RunClient([&] { return client.WaitClosed(60000); }));
            EXPECT_TRUE(client.WasReset()) << "the connection was ended in order";
            EXPECT_TRUE(logged(QStringLiteral("failed after %1 rows were read and part of its reply had gone")
                                   .arg(c.failAt)));
            // The connection is gone, so the second request below would have nothing to go out on.
            continue;
        }
        ASSERT_TRUE(reply.ok) << "status " << reply.status << ", " << reply.body.size() << " bytes, reset "
                              << client.WasReset();
        // Nothing had left the server, so the prepared head could be dropped for an error reply.
        // The download's Content-Disposition must go with it, or a browser would save the error as
        // the file.
        EXPECT_EQ(reply.status, 500);
        EXPECT_EQ(reply.Header("Content-Type"), "application/json");
        EXPECT_FALSE(reply.HasHeader("Content-Disposition"));
        QJsonParseError parsed{};
        const QJsonObject error = QJsonDocument::fromJson(reply.body, &parsed).object();
        EXPECT_EQ(parsed.error, QJsonParseError::NoError) << reply.body.constData();
        // The one member is the error; rows that were already written must not show up in front of
        // it.
        EXPECT_EQ(error.keys(), QStringList{"error"}) << reply.body.constData();
        EXPECT_TRUE(error.value("error").toString().contains("interrupted")) << reply.body.constData();
        EXPECT_TRUE(logged(QStringLiteral("failed before its reply began (%1 rows read, none sent)").arg(c.failAt)));
        // The connection goes on: the same request is whole now.
        const THttpReply again = env.RunClient([&] {
            // The same client without a new Connect: the error reply was complete, and the
            // connection has to be usable for the next request.
            client.Send("GET " + c.target + " HTTP/1.1\r\n\r\n");
            return client.ReadReply(60000);
        });
        EXPECT_TRUE(again.ok);
        EXPECT_EQ(again.status, 200);
    }
    qInstallMessageHandler(previous);
}

TEST_F(Endpoints, WithoutADatabaseQueriesFailCleanly)
{
    // A context without a database, a status or a device manager of its own; the status set below
    // then tells the endpoints that the database cannot be reached.
    Quorvel::Server::CreateServerContext(nullptr, nullptr, nullptr);
    Quorvel::Server::TServerStatus status;
    status.state = Quorvel::Server::TServerStatus::Error;
    status.errorCode = Quorvel::Server::TServerStatus::NoDatabaseConnection;
    Quorvel::Server::SetServerStatus(status);
    EXPECT_EQ(GetObject("/deviceLog.cgi", 404).value("error").toString(), "Database query failed.");
    // Has another text than the line above because totalCount is asked for, and the count is the
    // query that fails first.
    EXPECT_EQ(GetObject("/systemLog.cgi?totalCount", 404).value("error").toString(), "Unable to get total row count.");
    EXPECT_EQ(GetObject("/serverStatus.cgi").value("DBVersion").toInt(), -1);
    // The device list does not report an error here but an empty array, so this one is read as
    // text and not through GetObject.
    EXPECT_EQ(Get("/deviceList.cgi").body.trimmed(), "[\n]");
    Quorvel::Server::DeleteServerContext();
}

TEST_F(Endpoints, LogReportNeedsANumberThatNamesAReadableRow)
{
    TQVSDatabase database(env.settings, env.settings->GetDb());
    // A row whose date cannot be parsed. The id 500 is given explicitly so that the last case can
    // ask for it.
    ASSERT_TRUE(database.GetBackend()
                    ->Exec("INSERT INTO DeviceLogs (DeviceLogsID, DevicesID, recordNo, date, time, serial, type, "
                           "outcome, result) VALUES (500, 1, 99, 'not a date', '03:04:05', '00000001', 'Normal Test', "
                           "'Test Successful', '10')")
                    .IsOk());
    // Anything that is not a plain unsigned number counts as no parameter, also when it begins
    // with digits. The two large numbers are valid but name no row, the second being the highest
    // 64-bit value; their error text is empty.
    const struct
    {
        const char *target;
        const char *error;
    } cases[] = {
        {"/logReport.cgi", "Missing logID parameter."},
        {"/logReport.cgi?logID", "Missing logID parameter."},
        {"/logReport.cgi?logID=abc", "Missing logID parameter."},
        {"/logReport.cgi?logID=-1", "Missing logID parameter."},
        {"/logReport.cgi?logID=1%20OR%201=1", "Missing logID parameter."},
        {"/logReport.cgi?logID=99999", ""},
        {"/logReport.cgi?logID=18446744073709551615", ""},
        {"/logReport.cgi?logID=500", "The log record with this logID cannot be read."},
    };
    for (const auto &c : cases) {
        const QJsonObject reply = GetObject(c.target, 404);
        // Needed beside the comparison: for the cases with an empty text, an absent member would
        // compare equal as well.
        EXPECT_TRUE(reply.contains("error")) << c.target;
        EXPECT_EQ(reply.value("error").toString(), c.error) << c.target;
    }
}

TEST_F(Endpoints, LogReportShowsTheRowWithItsDeviceAndPhotosAsText)
{
    TQVSDatabase database(env.settings, env.settings->GetDb());
    auto *sql = database.GetBackend();
    // The device name, the location and the first name hold markup, and the page has to show it as
    // characters. Each is written by a different user of the system's data, so all three are
    // checked.
    ASSERT_TRUE(sql->Exec("UPDATE DeviceConfigs SET DeviceName = ? WHERE DevicesID = 1",
                          {QStringLiteral("<b>Front</b> & \"Door\"")})
                    .IsOk());
    ASSERT_TRUE(sql->Exec("UPDATE Location SET name = ? WHERE LocationID = 1",
                          {QString::fromUtf8("Z\xc3\xbcrich <i>Nord</i>")})
                    .IsOk());
    ASSERT_TRUE(sql->Exec("INSERT INTO DeviceLogs (DeviceLogsID, DevicesID, recordNo, date, time, serial, type, "
                          "outcome, result, firstName, lastName, imageName1, imageName2, offsetFromUTC) VALUES (600, 1, 77, "
                          "'2024-03-20', '08:15:00', '00000001', 'Normal Test', 'Test Successful', '0.052', ?, "
                          "'Lee', 'a.jpg', 'b.jpg', 19800)",
                          {QStringLiteral("<script>alert(1)</script>")})
                    .IsOk());
    // Two photos under the file names the log row refers to, in different colours so that they can
    // be told apart in the screenshot.
    for (int i = 1; i <= 2; ++i) {
        ASSERT_TRUE(sql->Exec("INSERT INTO DeviceImages (DeviceLogsID, imageNo, filename, data) VALUES (600, ?, ?, ?)",
                              {i, i == 1 ? QStringLiteral("a.jpg") : QStringLiteral("b.jpg"),
                               QvTest::MakeJpeg(320, 240, i == 1 ? QColor(200, 40, 40) : QColor(40, 40, 200))})
                        .IsOk());
    }
    // Set before the request, since the page shows the limit; 0.05 appears there with three
    // decimals as 0.050.
    env.settings->SetResultLimitUUM(Quorvel::TConcentration(0.05, env.settings->GetUnitsOfMeasure()));

    const THttpReply r = Get("/logReport.cgi?logID=600");
    ASSERT_EQ(r.status, 200) << r.body.constData();
    EXPECT_EQ(r.Header("Content-Type"), "text/html");
    // UTF-8, marked as such for the browser.
    ASSERT_TRUE(r.body.startsWith("\xEF\xBB\xBF<!DOCTYPE html>"));
    // Skips the three bytes of the UTF-8 mark checked above, so the page text starts at the
    // doctype.
    const QString page = QString::fromUtf8(r.body.mid(3));
    EXPECT_TRUE(page.endsWith("</div></body></html>"));
    for (const char *expected :
         {"<h2>Test Report</h2>", "<tr><td>UTC Offset:</td><td> +0530</td></tr>",
          "<tr><td>Device Name:</td><td>&lt;b&gt;Front&lt;/b&gt; &amp; &quot;Door&quot;</td></tr>",
          "<tr><td>Location:</td><td>Z\xc3\xbcrich &lt;i&gt;Nord&lt;/i&gt;</td></tr>",
          "&lt;script&gt;alert(1)&lt;/script&gt; Lee", "<tr><td>Limit:</td><td>0.050 "})
        EXPECT_TRUE(page.contains(QString::fromUtf8(expected))) << expected;
    // The escaped form was found above; this makes sure that the raw form is not there as well, at
    // another place in the page.
    EXPECT_FALSE(page.contains("<script>"));
    EXPECT_FALSE(page.contains("<b>Front"));
    // The logo and both photos, embedded.
    EXPECT_EQ(page.count("src=\"data:image;base64,"), 3);
    Screenshot("/logReport.cgi?logID=600", "logreport");

    // A device without a configuration: no names, a zero limit.
    ASSERT_TRUE(sql->Exec("INSERT INTO DeviceLogs (DeviceLogsID, DevicesID, recordNo, date, time, serial, type, "
                          "outcome, result, offsetFromUTC) VALUES (601, 3, 1, '2024-03-21', '09:00:00', '00000003', "
                          "'Normal Test', 'Test Successful', '0.010', 0)")
                    .IsOk());
    // Device 3 has no configuration to take names from, so the two lines are left out altogether
    // instead of being shown empty.
    const QByteArray bare = Get("/logReport.cgi?logID=601").body;
    EXPECT_FALSE(bare.contains("Device Name:"));
    EXPECT_FALSE(bare.contains("Location:"));
    EXPECT_TRUE(bare.contains("<tr><td>Limit:</td><td>0.000 g/210L</td></tr>")) << bare.constData();
}

TEST_F(Endpoints, StatusReportShowsTheServerAndEveryDeviceButNoDatabaseDetails)
{
    Quorvel::Server::CreateServerContext(nullptr, nullptr, nullptr);
    Quorvel::Server::SetWebDeviceCountSource([] { return Quorvel::Server::TWebDeviceCounts{2, 1}; });
    Quorvel::Server::TServerStatus status;
    status.state = Quorvel::Server::TServerStatus::Running;
    // Three hours and one minute ago. The spare minute keeps the result at "3 hours" whether the
    // test runs fast or slowly.
    status.startTime = QDateTime::currentDateTime().addSecs(-3 * 3600 - 60);
    Quorvel::Server::SetServerStatus(status);

    const THttpReply r = Get("/statusReport.cgi");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), "text/html");
    // One of two devices is connected, which gives the state "Some Quorvels are offline". The two
    // come from the count source and not from the three device rows, which are listed below them
    // with their own states.
    for (const char *expected :
         {"<h2>Server Status Report</h2>", "<tr><td>Up Time:</td><td>3 hours</td></tr>",
          "<tr><td>State:</td><td>Some Quorvels are offline</td></tr>",
          "<tr><td>Connected Devices:</td><td>1 / 2</td></tr>", "<tr><td>Database Version:</td><td>14</td></tr>",
          "<tr><td>Serial 00000001</td><td><div style=\"color:#28a745\"><b>Online</b></div></td></tr>",
          "<tr><td>Serial 00000002</td><td>Disabled</td></tr>",
          "<tr><td>Serial 00000003</td><td><div style=\"color:#dc3545\"><b>Comms Error</b></div></td></tr>"})
        EXPECT_TRUE(r.body.contains(expected)) << expected << "\n" << r.body.constData();
    Screenshot("/statusReport.cgi", "statusreport");

    // The error text of a database error names the database: never shown.
    status.state = Quorvel::Server::TServerStatus::Error;
    status.errorCode = Quorvel::Server::TServerStatus::NoDatabaseConnection;
    status.errorText = "Unable to connect&#10;Address\t\t- db.internal.example&#10;Username\t\t- sa";
    Quorvel::Server::SetServerStatus(status);
    const QByteArray dbError = Get("/statusReport.cgi").body;
    // The place for the error text stays in the page but holds just a blank, so neither the
    // address nor the user name gets out.
    EXPECT_TRUE(dbError.contains("<tr><td>State:</td><td>No Database Connection<br /> </td></tr>")) << dbError.constData();
    EXPECT_FALSE(dbError.contains("db.internal.example"));
    // Other error texts are shown, as text.
    status.errorCode = Quorvel::Server::TServerStatus::WebServerError;
    status.errorText = "<script>alert(1)</script>";
    Quorvel::Server::SetServerStatus(status);
    EXPECT_TRUE(Get("/statusReport.cgi").body.contains("Web Server Error<br /> &lt;script&gt;alert(1)&lt;/script&gt;"));

    // Both the count source and the context belong to the process and not to the fixture, so they
    // are taken back by hand.
    Quorvel::Server::SetWebDeviceCountSource(nullptr);
    Quorvel::Server::DeleteServerContext();
}

TEST(PublishedDatabaseText, LeavesOutTheProfilesAddressPortNameAndUser)
{
    QvTest::TWebTestEnv env;
    Quorvel::Database::TQKSQLSettings profile;
    profile.SetType(Quorvel::Database::TQKSQLSettings::MSSqlServer);
    profile.SetAddress("db.internal.example");
    profile.SetPort(1433);
    profile.SetDatabaseName("qvs");
    profile.SetUserName("svc_quorvel");
    // The function reads the details to hide from the current settings, so the profile has to be
    // stored before the call.
    env.settings->SetDb(profile);
    // The host is found although its case differs. The port is replaced as a whole number only:
    // 1433 becomes "***", while 14330 in the same text stays.
    EXPECT_EQ(Quorvel::Server::PublishedDatabaseText(
                  "[FreeTDS] Login failed for user 'svc_quorvel' on DB.internal.example:1433 (qvs); 14330 rows"),
              "[FreeTDS] Login failed for user '***' on ***:*** (***); 14330 rows");
    // A text that holds none of the profile's details comes back unchanged.
    EXPECT_EQ(Quorvel::Server::PublishedDatabaseText("no such table: DeviceLogs"), "no such table: DeviceLogs");
}

} // namespace
