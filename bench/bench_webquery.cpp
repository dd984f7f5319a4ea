// Web log queries on a database of 1,000,000 test-log rows over 1,000
// devices: the web client's everyday requests (the default Log History
// page, a sort by every column both ways, searches of one to three words
// and of eight (first a last name no row holds, then one a row in twenty
// holds), every category without dates, page 100 and the Home tables), and a list
// that no row enters (the fixed cost of a request), sent through the web
// server on loopback, against the same statements with the same bound
// values through the SQLite C API (stepping every row and reading every
// column) on a connection with the web connection's page cache and the SQL
// functions the server adds to its connections.
// Each repetition runs both, one after the other; p50, p99 and range
// (fastest-slowest) of each, in milliseconds, are printed with the ratios.
// Every request is sent as the web client sends it (its query items in its
// order, HTTP/1.1 kept alive) to the web server's own request path: head,
// worker, cgi handler with its plan, look-ups and statements, JSON.
// First on the file as it is (a request sent again finds what the server
// keeps for it), then the searches of one to three and eight words after a
// row stored through another connection before each request, as devices
// store their tests meanwhile: the server then plans and looks up each
// search anew on a connection whose pages are gone, as a user meets it.
//
//   bench_webquery [rows]   (default 1000000; QV_BENCH_DB=<file> keeps the
//                            filled database and reuses it next time;
//                            QV_BENCH_REPS=<n> repetitions, default 200,
//                            and for a quick request as many more as fit
//                            in a second;
//                            QV_BENCH_ONLY=<name start>,... some requests;
//                            QV_BENCH_SQL=1 prints each request's statements
//                            and the time taken to make them;
//                            QV_BENCH_CPU=<n> the processor both sides run
//                            on, default the one it starts on; none: every
//                            thread goes where the system puts it)
#include <QCoreApplication>
#include <QDate>
#include <QDateTime>
#include <QFile>
#include <QElapsedTimer>
#include <QProcess>
#include <QTcpServer>
#include <QThread>

#include <sched.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <atomic>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "data/svsdatabase.h"
#include "foundation/qtnetops.h"
#include "foundation/servercontext.h"
#include "foundation/settings.h"
#include "foundation/sql/sqlitenative.h"
#include "server/ethernetserver.h"
#include "tests/support/rawhttp.h"
#include "tests/web/webtestenv.h"
#include "web/cgilogquery.h"
#include "web/httpserver.h"

namespace {

class TServerThread : public QThread
{
public:
    explicit TServerThread(quint16 port) : m_port(port) {}
    std::atomic<bool> ready{false};
    std::atomic<bool> started{false}; // Start has answered, ready or not
    std::atomic<Quorvel::Server::THTTPServer *> server{nullptr};

protected:
    void run() override
    {
        Quorvel::Server::THTTPServer web(m_port, nullptr, QString(), false, QString(), QString());
        server = &web;
        ready = web.Start();
        started = true;
        if (!ready)
            return;
        exec();
        server = nullptr;
    }

private:
    quint16 m_port;
};

// The last name of one row in twenty, and one that no row holds.
const char kCommonLastName[] = "Okafor";
const char kAbsentLastName[] = "Okoye";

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
                           "firstName, lastName, offsetFromUTC) VALUES (?, ?, ?, ?, ?, ?, 'Test Successful', ?, ?, ?, 3600)",
                       -1, &insert, nullptr);
    const char *firstNames[] = {"Jamie", "Ann", "Sam", "Alex", "Chris", "Pat", "Robin", "Kim", "Lee", "Morgan",
                                "Taylor", "Jordan", "Casey", "Drew", "Avery", "Riley", "Quinn", "Jesse", "Dana", "Kai"};
    const char *lastNames[] = {"Brown", "Smith", "Jones", "Taylor", "Wilson", "Evans", "Walker", "Wright", "Green",
                               "Hall", "Wood", "Clarke", "Hughes", "Lewis", "Young", "King", "Scott", "Baker", "Hill",
                               "Moore", "Ward", "Cox", "Price", "Bell", "Cook"};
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
        sqlite3_bind_text(insert, 8, firstNames[random() % 20], -1, SQLITE_STATIC);
        // One row in twenty has a common last name that the eight-word
        // search asks for.
        const char *lastName = lastNames[random() % 25];
        sqlite3_bind_text(insert, 9, i % 20 == 0 ? kCommonLastName : lastName, -1, SQLITE_STATIC);
        sqlite3_step(insert);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    // A year of server events: a few hundred a day.
    sqlite3_prepare_v2(db, "INSERT INTO EventLog (timeStamp, serial, event, type) VALUES (?, ?, ?, ?)", -1, &insert,
                       nullptr);
    const char *eventTypes[] = {"Information", "Information", "Information", "Information", "Warning", "Error"};
    const QDateTime now = QDateTime::currentDateTime();
    for (int i = 0; i < rows / 10; ++i) {
        const QByteArray stamp = now.addSecs(-qint64(random() % (365 * 86400))).toString(Qt::ISODate).toLatin1();
        char serial[9];
        std::snprintf(serial, sizeof serial, "%08u", 1 + unsigned(random() % 1000));
        sqlite3_bind_text(insert, 1, stamp.constData(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 2, serial, -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 3, "Device has stopped communicating, forcing disconnect", -1, SQLITE_STATIC);
        sqlite3_bind_text(insert, 4, eventTypes[random() % 6], -1, SQLITE_STATIC);
        sqlite3_step(insert);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

struct TQuery
{
    QByteArray name;
    QByteArray target; // what the web client sends
    Quorvel::Server::TLogStatements statements; // what the server runs for it
    // Each request asks for the next page (offset 250 more): the server
    // makes its statements anew for each text, as for a page turned or a
    // search typed, while the file stays as it was. No row matches, so
    // every page costs the statements of the first.
    bool nextPage = false;
};

// Runs the statement with its values, stepping every row and reading every
// column; the number of rows.
int RunStatement(sqlite3 *db, const QString &sql, const QList<QVariant> &values)
{
    sqlite3_stmt *stmt = nullptr;
    sqlite3_prepare_v2(db, sql.toUtf8().constData(), -1, &stmt, nullptr);
    int index = 1;
    for (const QVariant &value : values) {
        if (value.type() == QVariant::Double)
            sqlite3_bind_double(stmt, index++, value.toDouble());
        else
            sqlite3_bind_text(stmt, index++, value.toString().toUtf8().constData(), -1, SQLITE_TRANSIENT);
    }
    size_t bytes = 0;
    int rows = 0;
    for (; sqlite3_step(stmt) == SQLITE_ROW; ++rows) {
        for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
            const unsigned char *text = sqlite3_column_text(stmt, c);
            bytes += text ? std::strlen(reinterpret_cast<const char *>(text)) : 0;
        }
    }
    sqlite3_finalize(stmt);
    (void)bytes;
    return rows;
}

// The count (when the request asks for one) and the page.
double RunDirect(sqlite3 *db, const TQuery &q)
{
    QElapsedTimer t;
    t.start();
    // A select that counts needs the count statement only for an empty page.
    if (q.statements.totalCount && !q.statements.countInPage)
        RunStatement(db, q.statements.count, q.statements.countValues);
    if (RunStatement(db, q.statements.select, q.statements.selectValues) == 0 && q.statements.countInPage)
        RunStatement(db, q.statements.count, q.statements.countValues);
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


// A row as the server's writer stores a device's test: dated before every
// range the requests read and holding none of their words, so the rows
// each request gives stay the same (removed again at the end). False, with
// the reason printed, when the row was not stored.
bool StoreRow(sqlite3 *writer, int n)
{
    const QByteArray insert =
        "INSERT INTO DeviceLogs (DevicesID, recordNo, date, time, serial, type, outcome, result, firstName, lastName, "
        "offsetFromUTC) VALUES (1, " + QByteArray::number(1000000 + n) +
        ", '2000-01-01', '00:00:00', '00000001', 'Zz', 'Zz', '9', 'Zz', 'Zz', 0)";
    if (sqlite3_exec(writer, insert.constData(), nullptr, nullptr, nullptr) == SQLITE_OK && sqlite3_changes(writer) == 1)
        return true;
    std::printf("a row could not be stored: %s\n", sqlite3_errmsg(writer));
    return false;
}

// The times of a request's repetitions, in milliseconds: through the web
// server and of its statements through the C API.
struct TSamples
{
    std::vector<double> web;
    std::vector<double> sql;
};

// Sends the request at least reps times, and for a quick one at least a
// second of them (the p99 of 200 samples is the second slowest, which for a
// request of 0.1 ms is whichever sample a timer or another process happened
// to hit), and runs its statements after each; beforeEach (when given) runs
// before each request, outside the times. False, with the reason printed,
// when a reply is not the list asked for or beforeEach failed.
bool Sample(QvTest::TRawHttp &client, sqlite3 *direct, const TQuery &q, int reps,
            const std::function<bool()> &beforeEach, TSamples &samples)
{
    QElapsedTimer spent;
    spent.start();
    for (int i = 0; i < reps || (spent.elapsed() < 1000 && i < 50 * reps); ++i) {
        if (beforeEach && !beforeEach())
            return false;
        QElapsedTimer t;
        t.start();
        const QByteArray target =
            q.nextPage ? q.target.left(q.target.lastIndexOf("offset=0")) + "offset=" + QByteArray::number(250 * i) +
                             q.target.mid(q.target.lastIndexOf("offset=0") + 8)
                       : q.target;
        // As a browser sends it: HTTP/1.1, kept alive.
        client.Send("GET " + target + " HTTP/1.1\r\nHost: bench\r\nConnection: keep-alive\r\n\r\n");
        const QvTest::THttpReply reply = client.ReadReply(30000);
        samples.web.push_back(t.nsecsElapsed() / 1e6);
        if (q.nextPage && reply.body.contains("\"DeviceLogsID\"")) {
            std::printf("%s: a row matches; each page would cost more than the first\n", q.name.constData());
            return false;
        }
        if (!reply.ok || reply.status != 200) {
            std::printf("%s: reply %d %s\n", q.name.constData(), reply.status, reply.body.left(200).constData());
            return false;
        }
        samples.sql.push_back(RunDirect(direct, q));
    }
    return true;
}

void PrintHead(const char *title)
{
    std::printf("%s\n%-17s %8s %8s %17s %8s %8s %17s %6s %6s\n", title, "query", "web p50", "web p99", "web range",
                "C p50", "C p99", "C range", "p50 x", "p99 x");
}

void PrintRow(const QByteArray &name, const TSamples &s)
{
    const auto range = [](const std::vector<double> &v) {
        const auto ends = std::minmax_element(v.begin(), v.end());
        char text[32];
        std::snprintf(text, sizeof text, "%.2f-%.2f", *ends.first, *ends.second);
        return std::string(text);
    };
    std::printf("%-17s %8.2f %8.2f %17s %8.2f %8.2f %17s %6.2f %6.2f\n", name.constData(), Percentile(s.web, 0.5),
                Percentile(s.web, 0.99), range(s.web).c_str(), Percentile(s.sql, 0.5), Percentile(s.sql, 0.99),
                range(s.sql).c_str(), Percentile(s.web, 0.5) / Percentile(s.sql, 0.5),
                Percentile(s.web, 0.99) / Percentile(s.sql, 0.99));
}
} // namespace

int main(int argc, char **argv)
{
    // Every thread of the benchmark runs on one processor, the threads it
    // starts as well: the web server's connection thread and this one take
    // turns on it, while the C side never hands over. Between requests each
    // processor of a virtual machine falls idle, and waking a thread on an
    // idle one costs about 0.05-0.1 ms here (a bare loopback echo in C with
    // a 0.1 ms pause between requests: 0.08-0.12 ms a round trip instead of
    // 0.03), as much as the Home statements take; and which processors the
    // two sides land on made the same statement differ by half from run to
    // run. On one processor both sides run at its speed, and the web side's
    // cost is the server's own: its reads, writes, parsing and JSON.
    const QByteArray cpu = qgetenv("QV_BENCH_CPU");
    if (cpu != "none") {
        const int on = cpu.isEmpty() ? sched_getcpu() : cpu.toInt();
        cpu_set_t set;
        CPU_ZERO(&set);
        const bool known = on >= 0 && on < CPU_SETSIZE;
        if (known)
            CPU_SET(on, &set);
        if (!known || sched_setaffinity(0, sizeof set, &set) != 0) {
            std::printf("cannot run on processor %d\n", on);
            return 1;
        }
        std::printf("both sides run on processor %d (QV_BENCH_CPU=none leaves them unpinned)\n", on);
    }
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

    // A port found free may be taken before the server binds it (another
    // program's connections take ports of the same range): a few tries.
    std::unique_ptr<TServerThread> started;
    quint16 port = 0;
    for (int attempt = 0; attempt < 5 && !started; ++attempt) {
        port = FreePort();
        auto thread = std::make_unique<TServerThread>(port);
        thread->start();
        while (!thread->started)
            QThread::msleep(10);
        if (thread->ready)
            started = std::move(thread);
        else
            thread->wait();
    }
    if (!started) {
        std::printf("the web server did not start on port %u\n", unsigned(port));
        return 1;
    }
    TServerThread &serverThread = *started;

    // The requests as the web client writes them.
    const QByteArray d30 = QDate::currentDate().addDays(-30).toString(Qt::ISODate).toLatin1();
    const QByteArray d13 = QDate::currentDate().addDays(-13).toString(Qt::ISODate).toLatin1();
    const QByteArray d1 = QDate::currentDate().addDays(-1).toString(Qt::ISODate).toLatin1();
    const QByteArray tests = "&and&(=type,LIKE,%25test%25&and=type,NOT%20LIKE,%25cal%25&and=type,NOT%20LIKE,%25raw%25&)";
    const QByteArray logHistory = "/deviceLog.cgi?qWhereStart&where=type,NOT%20LIKE,%25multi%25&and=date,%3E%3D," + d30 + tests;
    const QByteArray page = "&totalCount&locationName&limit=250&offset=";
    const QByteArray byTime = "&qOrderByStart&orderby=date%20DESC&orderand=time%20DESC&qOrderByEnd";
    std::vector<std::pair<QByteArray, QByteArray>> targets = {
        {"default page", logHistory + "&qWhereEnd" + byTime + page + "0"},
        {"page 100", logHistory + "&qWhereEnd" + byTime + page + "24750"},
        {"time asc", logHistory + "&qWhereEnd&qOrderByStart&orderby=date%20ASC&orderand=time%20ASC&qOrderByEnd" + page + "0"},
    };
    for (const char *column : {"serial", "locationName", "deviceName", "type", "outcome", "result", "firstName", "lastName"}) {
        for (const char *direction : {"ASC", "DESC"}) {
            targets.push_back({QByteArray(column) + " " + direction,
                               logHistory + "&qWhereEnd&qOrderByStart&orderby=" + column + "%20" + direction +
                                   "&qOrderByEnd" + page + "0&serial&deviceName"});
        }
    }
    QByteArray words;
    for (const char *word : {"Jamie", "Brown", "Test"}) {
        words += QByteArray("&and=text,LIKE,%25") + word + "%25";
        targets.push_back({"search " + QByteArray::number(words.count("text")) + " words",
                           logHistory + words + "&qWhereEnd" + byTime + page + "0"});
    }
    // Eight words as a person types them, half of them one character: a
    // last name, words of the type, the outcome and the location, and
    // single characters that nearly every value holds. The name first is
    // one no row holds, then one that one row in twenty holds.
    for (const auto &first : {std::make_pair("search 8 words, none", kAbsentLastName),
                              std::make_pair("search 8 words, 1/20", kCommonLastName)}) {
        QByteArray eight;
        for (const char *word : {first.second, "Test", "Success", "Site", "1", "0", "a", "e"})
            eight += QByteArray("&and=text,LIKE,%25") + word + "%25";
        targets.push_back({first.first, logHistory + eight + "&qWhereEnd" + byTime + page + "0"});
    }
    targets.push_back({"everything", "/deviceLog.cgi?qWhereStart&where=type,NOT%20LIKE,%25multi%25&qWhereEnd" + byTime + page + "0"});
    targets.push_back({"calibrations", "/deviceLog.cgi?qWhereStart&where=type,NOT%20LIKE,%25multi%25&and&(=type,LIKE,"
                                       "Calibration&or=type,LIKE,%25Auto%20Cal%25&)&qWhereEnd" + byTime + page + "0"});
    targets.push_back({"home results", "/deviceLog.cgi?qWhereStart&where=type,NOT%20LIKE,%25multi%25&and=date,%3E%3D," +
                                           d13 + tests + "&and=result,%3E%3D,0.08&qWhereEnd" + byTime +
                                           "&locationName&limit=50&offset=0"});
    targets.push_back({"home events", "/systemLog.cgi?qWhereStart&where=timeStamp,%3E%3D," + d1 +
                                          "T00:00:00&and&(=type,LIKE,error&or=type,LIKE,warning&)&qWhereEnd&qOrderByStart"
                                          "&orderby=timeStamp%20DESC&qOrderByEnd&limit=50&offset=0"});
    // No row is this new: the statement finds that at once, and the web
    // side's time is that of the request's round trip.
    targets.push_back({"empty list", "/systemLog.cgi?qWhereStart&where=timeStamp,%3E%3D,9999-01-01&qWhereEnd"
                                     "&qOrderByStart&orderby=timeStamp%20DESC&qOrderByEnd&limit=50&offset=0"});
    targets.push_back({"system events", "/systemLog.cgi?qWhereStart&where=timeStamp,%3E%3D," + d30 +
                                            "T00:00:00&and&(=type,LIKE,error&or=type,LIKE,warning&or=type,LIKE,information&)"
                                            "&qWhereEnd&qOrderByStart&orderby=timeStamp%20DESC&qOrderByEnd&totalCount"
                                            "&limit=250&offset=0"});

    // The same statements the server makes for each request.
    std::vector<TQuery> queries;
    {
        Quorvel::Database::TQVSDatabase database(settings, profile);
        if (!database.EnsureOpen().IsOk())
            return 1;
        for (const auto &target : targets) {
            const QByteArray query = target.second.mid(target.second.indexOf('?') + 1);
            const bool device = target.second.startsWith("/deviceLog");
            QElapsedTimer planning;
            planning.start();
            TQuery q{target.first, target.second,
                     device ? Quorvel::Server::MakeDeviceLogStatements(QUrlQuery(QString::fromUtf8(query)),
                                                                       *database.GetBackend())
                            : Quorvel::Server::MakeSystemLogStatements(QUrlQuery(QString::fromUtf8(query)),
                                                                       *database.GetBackend())};
            if (!q.statements.error.isEmpty()) {
                std::printf("%s: %s\n", q.name.constData(), q.statements.error.toUtf8().constData());
                return 1;
            }
            if (target.second.size() > 1022) {
                std::printf("%s: the target is longer than the server takes\n", q.name.constData());
                return 1;
            }
            if (qEnvironmentVariableIsSet("QV_BENCH_SQL")) {
                // The statements with their values, for EXPLAIN QUERY PLAN.
                const auto print = [](const char *what, const QString &sql, const QList<QVariant> &values) {
                    QStringList texts;
                    for (const QVariant &value : values)
                        texts << value.toString();
                    std::printf("  %s: %s\n    [%s]\n", what, sql.toUtf8().constData(),
                                texts.join(QStringLiteral(" | ")).toUtf8().constData());
                };
                std::printf("%s (planned in %.2f ms)\n", q.name.constData(), planning.nsecsElapsed() / 1e6);
                print("select", q.statements.select, q.statements.selectValues);
                if (q.statements.totalCount)
                    print("count", q.statements.count, q.statements.countValues);
            }
            q.nextPage = q.name == "search 8 words, none";
            queries.push_back(q);
        }
    }
    const int reps = qEnvironmentVariableIsSet("QV_BENCH_REPS") ? qEnvironmentVariableIntValue("QV_BENCH_REPS") : 200;

    sqlite3 *direct = nullptr;
    sqlite3_open(profile.GetDatabaseName().toUtf8().constData(), &direct);
    // The same SQL functions as the server's connections (the statements
    // may call them) and the same page cache as the web server's connection.
    Quorvel::Database::SQLiteNative_AddFunctions(direct);
    sqlite3_exec(direct,
                 QStringLiteral("PRAGMA cache_size = -%1").arg(Quorvel::Server::THTTPServer::kPageCacheKiB).toUtf8(),
                 nullptr, nullptr, nullptr);
    QvTest::TRawHttp client;
    client.Connect(port);
    // QV_BENCH_ONLY=<name start>[,...] runs only those requests.
    const QStringList only = qEnvironmentVariable("QV_BENCH_ONLY").split(QLatin1Char(','), Qt::SkipEmptyParts);
    const auto chosen = [&only](const TQuery &q) {
        return only.isEmpty() || std::any_of(only.begin(), only.end(), [&q](const QString &start) {
                   return QString::fromUtf8(q.name).startsWith(start);
               });
    };
    PrintHead("the file as it is");
    for (const TQuery &q : queries) {
        TSamples samples;
        if (chosen(q) && !Sample(client, direct, q, reps, nullptr, samples))
            return 1;
        if (chosen(q))
            PrintRow(q.name, samples);
    }
    // The searches as a user meets them while devices store their tests:
    // before each request a row is stored through another connection, so
    // the server's connection finds the file changed and has neither its
    // pages nor what it keeps until the file changes (statements, the
    // words' values and plans); the C side's connection finds the same.
    // Each request is the client's own (the first page of its search).
    sqlite3 *writer = nullptr;
    sqlite3_open(profile.GetDatabaseName().toUtf8().constData(), &writer);
    sqlite3_busy_timeout(writer, 30000);
    int stored = 0;
    PrintHead("after a store");
    for (TQuery q : queries) {
        if (!q.name.startsWith("search") || !chosen(q))
            continue;
        q.nextPage = false;
        TSamples samples;
        if (!Sample(client, direct, q, reps, [writer, &stored] { return StoreRow(writer, ++stored); }, samples))
            return 1;
        PrintRow(q.name, samples);
    }
    // The stored rows go again: a kept database holds what it was filled with.
    sqlite3_exec(writer, "DELETE FROM DeviceLogs WHERE date = '2000-01-01' AND recordNo >= 1000000", nullptr, nullptr,
                 nullptr);
    sqlite3_close(writer);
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
