// Web log queries on a database of 1,000,000 test-log rows over 1,000
// devices: the web client's default Home and Log History queries (with
// totalCount) sent 200 times each through the web server on loopback,
// against the same statements with the same bound values through the SQLite
// C API (stepping every row and reading every column). Each repetition runs
// both, one after the other; p50 and p99 of each are printed with the ratio.
//
//   bench_webquery [rows]   (default 1000000; QV_BENCH_DB=<file> keeps the
//                            filled database and reuses it next time)
#include <QCoreApplication>
#include <QDate>
#include <QFile>
#include <QElapsedTimer>
#include <QProcess>
#include <QTcpServer>
#include <QThread>

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

#include "data/svsdatabase.h"
#include "foundation/qtnetops.h"
#include "foundation/servercontext.h"
#include "foundation/settings.h"
#include "server/ethernetserver.h"
#include "tests/support/rawhttp.h"
#include "tests/web/webtestenv.h"
#include "web/httpserver.h"

namespace {

class TServerThread : public QThread
{
public:
    explicit TServerThread(quint16 port) : m_port(port) {}
    std::atomic<bool> ready{false};
    std::atomic<Quorvel::Server::THTTPServer *> server{nullptr};

protected:
    void run() override
    {
        Quorvel::Server::THTTPServer web(m_port, nullptr, QString(), false, QString(), QString());
        server = &web;
        ready = web.Start();
        exec();
        server = nullptr;
    }

private:
    quint16 m_port;
};

void Fill(const QString &path, int rows)
{
    sqlite3 *db = nullptr;
    sqlite3_open(path.toUtf8().constData(), &db);
    sqlite3_exec(db, "PRAGMA cache_size=-262144", nullptr, nullptr, nullptr); // index pages stay in memory
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "DELETE FROM Location", nullptr, nullptr, nullptr);
    for (int i = 1; i <= 50; ++i)
        sqlite3_exec(db, QStringLiteral("INSERT INTO Location (LocationID, name) VALUES (%1, 'Site %1')").arg(i).toUtf8(),
                     nullptr, nullptr, nullptr);
    for (int i = 1; i <= 1000; ++i) {
        sqlite3_exec(db, QStringLiteral("INSERT INTO Devices (DevicesID, serial, connected, State) VALUES (%1, '%2', 0, 0);"
                                        "INSERT INTO DeviceConfigs (DevicesID, LocationID, DeviceName) VALUES (%1, %3, 'Device %1')")
                             .arg(i).arg(i, 8, 10, QLatin1Char('0')).arg(1 + i % 50).toUtf8(),
                     nullptr, nullptr, nullptr);
    }
    sqlite3_stmt *insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO DeviceLogs (DevicesID, recordNo, date, time, serial, type, outcome, result, "
                           "firstName, lastName, offsetFromUTC) VALUES (?, ?, ?, ?, ?, ?, 'Test Successful', ?, 'Ann', 'Lee', 3600)",
                       -1, &insert, nullptr);
    const char *types[] = {"Normal Test", "Normal Test", "Normal Test", "Normal Test", "Normal Test",
                           "Normal Test", "Manual Test", "Calibration", "Multi Test", "Auto Cal Check"};
    std::mt19937 random(1);
    const QDate today = QDate::currentDate();
    for (int i = 0; i < rows; ++i) {
        const int device = 1 + int(random() % 1000);
        const QByteArray date = today.addDays(-int(random() % 365)).toString(Qt::ISODate).toLatin1();
        char time[9], serial[9], result[16];
        std::snprintf(time, sizeof time, "%02u:%02u:%02u", unsigned(random() % 24), unsigned(random() % 60),
                      unsigned(random() % 60));
        std::snprintf(serial, sizeof serial, "%08d", device);
        std::snprintf(result, sizeof result, "%.3f", double(random() % 200) / 1000.0);
        sqlite3_bind_int(insert, 1, device);
        sqlite3_bind_int(insert, 2, i % 7696);
        sqlite3_bind_text(insert, 3, date.constData(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 4, time, -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 5, serial, -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 6, types[random() % 10], -1, SQLITE_STATIC);
        sqlite3_bind_text(insert, 7, result, -1, SQLITE_TRANSIENT);
        sqlite3_step(insert);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

struct TQuery
{
    const char *name;
    QByteArray target;                  // what the web client sends
    QByteArray count;                   // the same statements for the C API
    QByteArray select;
    std::vector<std::pair<bool, QByteArray>> binds; // numeric?, value
};

// Runs the count and the select, stepping every row and reading every column.
double RunDirect(sqlite3 *db, const TQuery &q)
{
    QElapsedTimer t;
    t.start();
    for (const QByteArray *sql : {&q.count, &q.select}) {
        sqlite3_stmt *stmt = nullptr;
        sqlite3_prepare_v2(db, sql->constData(), -1, &stmt, nullptr);
        int index = 1;
        for (const auto &b : q.binds) {
            if (b.first)
                sqlite3_bind_double(stmt, index++, b.second.toDouble());
            else
                sqlite3_bind_text(stmt, index++, b.second.constData(), -1, SQLITE_TRANSIENT);
        }
        size_t bytes = 0;
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
                const unsigned char *text = sqlite3_column_text(stmt, c);
                bytes += text ? std::strlen(reinterpret_cast<const char *>(text)) : 0;
            }
        }
        sqlite3_finalize(stmt);
        (void)bytes;
    }
    return t.nsecsElapsed() / 1e6;
}

quint16 FreePort()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

// Resident size of this process in KiB.
long ResidentKiB()
{
    FILE *f = std::fopen("/proc/self/status", "r");
    char line[256];
    long kib = -1;
    while (f && std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, "VmRSS:", 6) == 0)
            kib = std::atol(line + 6);
    }
    if (f)
        std::fclose(f);
    return kib;
}

double Percentile(std::vector<double> values, double p)
{
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(p * double(values.size())))];
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int rows = argc > 1 ? std::atoi(argv[1]) : 1000000;
    QvTest::TWebTestEnv env; // settings with a scratch database, socket operations, clock
    const auto settings = env.settings;
    Quorvel::Database::TQKSQLSettings profile = settings->GetDb();
    // QV_BENCH_DB keeps the filled database for the next run.
    const QString keep = qEnvironmentVariable("QV_BENCH_DB");
    const bool reuse = !keep.isEmpty() && QFile::exists(keep);
    if (!keep.isEmpty()) {
        profile.SetDatabaseName(keep);
        settings->SetDb(profile);
    }
    {
        Quorvel::Database::TQVSDatabase database(settings, profile);
        if (!database.Initialise(true).IsOk())
            return 1;
    }
    if (!reuse) {
        QElapsedTimer fill;
        fill.start();
        Fill(profile.GetDatabaseName(), rows);
        std::printf("filled %d rows in %.1f s\n", rows, fill.elapsed() / 1000.0);
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    const quint16 port = FreePort();
    TServerThread serverThread(port);
    serverThread.start();
    while (!serverThread.ready)
        QThread::msleep(10);

    const QByteArray d30 = QDate::currentDate().addDays(-30).toString(Qt::ISODate).toLatin1();
    const QByteArray d13 = QDate::currentDate().addDays(-13).toString(Qt::ISODate).toLatin1();
    const QByteArray tests = "( DeviceLogs.type LIKE ? ) AND ( DeviceLogs.type NOT LIKE ? ) AND ( DeviceLogs.type NOT LIKE ? )";
    const QByteArray join = "LEFT JOIN DeviceConfigs C ON C.DevicesID = DeviceLogs.DevicesID LEFT JOIN Location L ON "
                            "C.LocationID = L.LocationID ";
    const QByteArray columns = "SELECT DeviceLogsID, date, time, serial, type, outcome, result, firstName, lastName, "
                               "offsetFromUTC , L.Name as locationName  FROM DeviceLogs ";
    const QByteArray order = " ORDER BY DeviceLogs.date DESC, DeviceLogs.time DESC ";
    const QByteArray urlTests = "&and&(&(=type,LIKE,%25test%25&)&and&(=type,NOT%20LIKE,%25cal%25&)&and&(=type,NOT%20LIKE,%25raw%25&)&)";
    std::vector<TQuery> queries;
    {
        const QByteArray where = " WHERE ( DeviceLogs.type NOT LIKE ? ) AND ( DeviceLogs.date >= ? ) AND ( " + tests + " ) ";
        queries.push_back({"LogHistory",
                           "/deviceLog.cgi?qWhereStart&(=type,NOT%20LIKE,%25multi%25&)&and&(=date,%3E%3D," + d30 + "&)" +
                               urlTests + "&qWhereEnd&qOrderByStart&orderby=date%20DESC&orderand=time%20DESC&qOrderByEnd"
                                          "&totalCount&locationName&limit=250&offset=0",
                           "SELECT COUNT(*) FROM DeviceLogs " + where, columns + join + where + order + " LIMIT 250 OFFSET 0 ",
                           {{false, "%multi%"}, {false, d30}, {false, "%test%"}, {false, "%cal%"}, {false, "%raw%"}}});
    }
    {
        const QByteArray where = " WHERE ( DeviceLogs.type NOT LIKE ? ) AND ( DeviceLogs.date >= ? ) AND ( " + tests +
                                 " ) AND ( CAST(DeviceLogs.result AS REAL) >= ? ) ";
        queries.push_back({"Home",
                           "/deviceLog.cgi?qWhereStart&(=type,NOT%20LIKE,%25multi%25&)&and&(=date,%3E%3D," + d13 + "&)" +
                               urlTests + "&and&(=result,%3E%3D,0.08&)&qWhereEnd&qOrderByStart&orderby=date%20DESC&orderand=time%20DESC"
                                          "&qOrderByEnd&totalCount&locationName&limit=50&offset=0",
                           "SELECT COUNT(*) FROM DeviceLogs " + where, columns + join + where + order + " LIMIT 50 OFFSET 0 ",
                           {{false, "%multi%"}, {false, d13}, {false, "%test%"}, {false, "%cal%"}, {false, "%raw%"}, {true, "0.08"}}});
    }

    sqlite3 *direct = nullptr;
    sqlite3_open(profile.GetDatabaseName().toUtf8().constData(), &direct);
    QvTest::TRawHttp client;
    client.Connect(port);
    for (const TQuery &q : queries) {
        std::vector<double> web, sql;
        for (int i = 0; i < 200; ++i) {
            QElapsedTimer t;
            t.start();
            client.Send("GET " + q.target + " HTTP/1.1\r\nHost: bench\r\n\r\n");
            const QvTest::THttpReply reply = client.ReadReply(30000);
            web.push_back(t.nsecsElapsed() / 1e6);
            if (!reply.ok || reply.status != 200) {
                std::printf("%s: reply %d %s\n", q.name, reply.status, reply.body.left(200).constData());
                return 1;
            }
            sql.push_back(RunDirect(direct, q));
        }
        std::printf("%-10s web p50 %7.2f ms p99 %7.2f ms | sqlite3 C API p50 %7.2f ms p99 %7.2f ms\n", q.name,
                    Percentile(web, 0.5), Percentile(web, 0.99), Percentile(sql, 0.5), Percentile(sql, 0.99));
        std::printf("ratio %s p99 web/sqlite (lower is better): %.2f\n", q.name,
                    Percentile(web, 0.99) / Percentile(sql, 0.99));
    }
    sqlite3_close(direct);

    // A CSV of every row, streamed to a curl that throws it away: this
    // process's resident size while it downloads against the size before.
    client.Close();
    const long idle = ResidentKiB();
    std::atomic<bool> downloading{true};
    std::atomic<long> peak{idle};
    std::thread sampler([&] {
        while (downloading) {
            peak = std::max(peak.load(), ResidentKiB());
            QThread::msleep(20);
        }
    });
    QElapsedTimer csvTime;
    csvTime.start();
    QProcess curl;
    curl.start("curl", {"-s", "-o", "/dev/null", "-w", "%{size_download}",
                        QStringLiteral("http://127.0.0.1:%1/deviceLog.cgi?downloadCSV").arg(port)});
    curl.waitForFinished(600000);
    downloading = false;
    sampler.join();
    std::printf("csv of %s bytes in %.1f s; resident %ld KiB idle, %ld KiB peak while streaming (+%.1f MiB)\n",
                curl.readAllStandardOutput().constData(), csvTime.elapsed() / 1000.0, idle, peak.load(),
                (peak.load() - idle) / 1024.0);
    std::fflush(stdout);

    // A client that leaves in the middle: the server stops reading rows.
    client.Close();
    client.Connect(port);
    client.Send("GET /deviceLog.cgi?downloadCSV HTTP/1.1\r\nHost: bench\r\n\r\n");
    QThread::msleep(200);
    client.Close();
    QElapsedTimer left;
    left.start();
    while (serverThread.server.load() && serverThread.server.load()->GetClientCount() > 0 && left.elapsed() < 60000)
        QThread::msleep(5);
    std::printf("client left in the middle of a csv: the connection's thread ended %lld ms later\n",
                qint64(left.elapsed()));

    serverThread.quit();
    serverThread.wait();
    return 0;
}
