// The two HTML reports as the web interface serves them (images as data):
// the server status report over a database of 1000 devices, and the log
// report of one over-limit test with three photos loaded from the database.
// Each is timed beside a plain program path that runs the same SELECTs
// through the SQLite C API on its own connection and reads every column,
// building no page. The two sides alternate over several samples; the
// medians and their ratio (report time / plain SELECT time) are printed.
#include "bench/benchsupport.h"
#include "data/database.h"
#include "foundation/servercontext.h"
#include "foundation/settings.h"
#include "notify/htmllogreport.h"
#include "notify/htmlstatusreport.h"
#include "tests/support/testimages.h"

#include <sqlite3.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

using namespace Quorvel;
using namespace Quorvel::Database;
using namespace Quorvel::Server;

namespace {

constexpr int kDevices = 1000;
// With nine samples our side goes first in five and the plain side in four.
constexpr int kSamples = 9;

// Ends the program on an SQLite error, since timing a partly filled database would give
// meaningless figures. Three codes count as success because prepare and exec return SQLITE_OK,
// while step returns SQLITE_ROW or SQLITE_DONE.
void Check(int code, sqlite3 *db, const char *what)
{
    if (code != SQLITE_OK && code != SQLITE_DONE && code != SQLITE_ROW) {
        std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
        std::exit(1);
    }
}

// Fills the database: devices with configurations (every tenth disabled,
// every third online) and one test record with three photos. Returns the
// record's DeviceLogsID.
qint64 Fill(const QString &path)
{
    sqlite3 *db = nullptr;
    const QByteArray file = QFile::encodeName(path);
    // Opened without SQLITE_OPEN_CREATE, so the file and its schema must already exist; main runs
    // Initialise first.
    Check(sqlite3_open_v2(file.constData(), &db, SQLITE_OPEN_READWRITE, nullptr), db, "open");
    // All rows go in as one transaction, which saves a commit for each of the 2000 device and
    // configuration rows.
    Check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
    sqlite3_stmt *device = nullptr;
    sqlite3_stmt *config = nullptr;
    Check(sqlite3_prepare_v2(db, "INSERT INTO Devices (DevicesID, serial, connected, lastUpdated, state) "
                                 "VALUES (?, ?, ?, '2024-05-03T10:00:00', ?)", -1, &device, nullptr), db, "device");
    Check(sqlite3_prepare_v2(db, "INSERT INTO DeviceConfigs (DevicesID, DeviceName, HostName, Disabled) "
                                 "VALUES (?, ?, '', ?)", -1, &config, nullptr), db, "config");
    // Counting from 1 gives the first device ID 1 and serial 10000001, the values the log row
    // below refers to.
    for (int i = 1; i <= kDevices; ++i) {
        const QByteArray serial = QByteArray::number(10000000 + i);
        const QByteArray name = "Door " + QByteArray::number(i);
        // Written to both connected and state. It is 1 for i = 3, 6, 9 and so on, which makes 333
        // of the 1000 devices.
        const int state = i % 3 == 0 ? 1 : 0;
        sqlite3_bind_int(device, 1, i);
        // SQLITE_TRANSIENT makes SQLite copy the bytes, as serial lives only until the end of this
        // pass.
        sqlite3_bind_text(device, 2, serial.constData(), serial.size(), SQLITE_TRANSIENT);
        sqlite3_bind_int(device, 3, state);
        sqlite3_bind_int(device, 4, state);
        Check(sqlite3_step(device), db, "device row");
        // A stepped statement must be reset before new values can be bound to it. The old bindings
        // stay until the next pass overwrites them.
        sqlite3_reset(device);
        sqlite3_bind_int(config, 1, i);
        sqlite3_bind_text(config, 2, name.constData(), name.size(), SQLITE_TRANSIENT);
        sqlite3_bind_int(config, 3, i % 10 == 0 ? 1 : 0);
        Check(sqlite3_step(config), db, "config row");
        sqlite3_reset(config);
    }
    // Statements must be finalized before the connection is closed: sqlite3_close refuses with
    // SQLITE_BUSY while any remain.
    sqlite3_finalize(device);
    sqlite3_finalize(config);

    // The result 0.052 lies above the limit of 0.050 that main sets in the report options, which
    // makes this the over-limit test. The three image names must match the file names stored
    // below.
    Check(sqlite3_exec(db,
                       "INSERT INTO DeviceLogs (DevicesID,recordNo,date,time,serial,type,outcome,result,"
                       "firstName,lastName,imageName1,imageName2,imageName3,offsetFromUTC) VALUES (1, 17, "
                       "'2024-05-03', '14:07:09', '10000001', 'Normal Test', 'Test Failed', '0.052', 'John', "
                       "'Smith', 'IM000001.JPG', 'IM000002.JPG', 'IM000003.JPG', '36000')",
                       nullptr, nullptr, nullptr),
          db, "log row");
    // Read before the photos are inserted, because each further insert on this connection changes
    // the last row ID.
    const qint64 logId = sqlite3_last_insert_rowid(db);
    sqlite3_stmt *image = nullptr;
    Check(sqlite3_prepare_v2(db, "INSERT INTO DeviceImages (DeviceLogsID,imageNo,filename,data) VALUES (?,?,?,?)",
                             -1, &image, nullptr), db, "image");
    for (int i = 0; i < 3; ++i) {
        // File names count from 1 and imageNo from 0: i = 0 stores imageNo 0 with IM000001.JPG.
        const QByteArray name = "IM00000" + QByteArray::number(i + 1) + ".JPG";
        // The red part is 0, 60 and 120 in turn, so the three photos differ.
        const QByteArray photo = QvTest::MakeJpeg(640, 480, QColor(60 * i, 120, 200));
        sqlite3_bind_int64(image, 1, logId);
        sqlite3_bind_int(image, 2, i);
        sqlite3_bind_text(image, 3, name.constData(), name.size(), SQLITE_TRANSIENT);
        sqlite3_bind_blob(image, 4, photo.constData(), photo.size(), SQLITE_TRANSIENT);
        Check(sqlite3_step(image), db, "image row");
        sqlite3_reset(image);
    }
    sqlite3_finalize(image);
    Check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
    sqlite3_close(db);
    return logId;
}

// Runs a statement and reads every column of every row; returns the bytes read.
size_t ReadAll(sqlite3 *db, const char *sql, qint64 id = -1)
{
    sqlite3_stmt *statement = nullptr;
    Check(sqlite3_prepare_v2(db, sql, -1, &statement, nullptr), db, sql);
    // A negative id means that the statement has no parameter. Otherwise id is bound to the first
    // one.
    if (id >= 0)
        sqlite3_bind_int64(statement, 1, id);
    size_t bytes = 0;
    while (sqlite3_step(statement) == SQLITE_ROW) {
        for (int c = 0; c < sqlite3_column_count(statement); ++c) {
            // The type is asked first, because it is no longer defined once a value has been
            // converted. For numbers the size is that of their text form, so an integer 1000 adds
            // 4 bytes; NULL adds 0.
            if (sqlite3_column_type(statement, c) == SQLITE_BLOB)
                bytes += sqlite3_column_bytes(statement, c), (void)sqlite3_column_blob(statement, c);
            else
                bytes += sqlite3_column_bytes(statement, c), (void)sqlite3_column_text(statement, c);
        }
    }
    sqlite3_finalize(statement);
    return bytes;
}

// The connection is read-only and belongs to the caller.
sqlite3 *OpenPlain(const QString &path)
{
    sqlite3 *db = nullptr;
    const QByteArray file = QFile::encodeName(path);
    Check(sqlite3_open_v2(file.constData(), &db, SQLITE_OPEN_READONLY, nullptr), db, "open");
    return db;
}

// Milliseconds per run: the median of kSamples samples, the two sides
// alternating sample by sample.
void Compare(const char *label, int runsPerSample, const std::function<void()> &ours,
             const std::function<void()> &plain)
{
    std::vector<double> oursMs;
    std::vector<double> plainMs;
    for (int sample = 0; sample < kSamples; ++sample) {
        // Ours first in even samples, the plain SELECTs first in odd ones.
        for (int turn = 0; turn < 2; ++turn) {
            // Side 0 is ours. Sample 0 gives sides 0, 1 and sample 1 gives 1, 0, so slow drift in
            // the machine's speed does not always fall on the same side.
            const int side = (turn + sample) % 2;
            const std::function<void()> &run = side == 0 ? ours : plain;
            QElapsedTimer timer;
            timer.start();
            // Several runs share one timer reading and are averaged: 10,000,000 ns over 5 runs is
            // recorded as 2 ms.
            for (int i = 0; i < runsPerSample; ++i)
                run();
            (side == 0 ? oursMs : plainMs).push_back(timer.nsecsElapsed() / 1e6 / runsPerSample);
        }
    }
    QvBench::PrintRatio((std::string(label) + " (ms), report / plain SELECTs").c_str(), oursMs, plainMs);
}

} // namespace

// Creates the schema, fills the database, installs the server-wide settings, context and status,
// and then times the two reports. The order matters: Fill needs the tables, and the status report
// is handed neither database nor settings, so the server-wide state has to be in place before it
// runs.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir scratch;
    // Set before the settings and the server context are made, so that code reading PROGRAMDATA
    // gets a path inside the temporary directory.
    qputenv("PROGRAMDATA", QFile::encodeName(scratch.filePath(QStringLiteral("programdata"))));
    const QString dbPath = scratch.filePath(QStringLiteral("qvs.db"));

    auto settings = std::make_shared<TQVSSettings>(scratch.filePath(QStringLiteral("QuorvelServer.ini")));
    TQKSQLSettings profile;
    profile.SetType(TQKSQLSettings::SQLite);
    profile.SetConnectionName(QStringLiteral("Bench"));
    profile.SetDatabaseName(dbPath);
    settings->SetDb(profile);
    // A fixed zone, so that the reports do not depend on the zone of the machine.
    settings->SetSystemTimezone(QTimeZone(QByteArrayLiteral("Australia/Brisbane")));
    {
        // The inner block destroys this database object before Fill opens the same file through
        // the C API.
        TQVDatabase db(settings, profile);
        const TQKSQLResult init = db.Initialise(true);
        if (!init.IsOk()) {
            std::fprintf(stderr, "schema: %s\n", qPrintable(init.GetErrorText()));
            return 1;
        }
    }
    const qint64 logId = Fill(dbPath);
    SetServerSettings(settings);
    CreateServerContext(nullptr, nullptr, nullptr);
    TServerStatus status;
    status.state = TServerStatus::Running;
    status.startTime = QDateTime::currentDateTimeUtc().addDays(-2);
    SetServerStatus(status);

    size_t sink = 0;
    // Takes the page piece by piece and only counts it. The conversion to UTF-8 is part of the
    // report's time.
    const auto writer = [&sink](const QString &piece) { sink += piece.toUtf8().size(); };

    Compare("status report, 1000 devices", 5,
            [&] {
                THTMLStatusReport report(THTMLReport::ImagesAsDataUri);
                report.WriteHTML(writer);
            },
            [&] {
                // This side opens and closes a connection in every run, so its time includes that;
                // the log report's plain side below does not.
                sqlite3 *db = OpenPlain(dbPath);
                sink += ReadAll(db, "SELECT dbVersion FROM Info");
                sink += ReadAll(db, "SELECT * FROM DeviceConfigs ORDER BY DeviceName");
                sink += ReadAll(db, "SELECT DevicesID, serial, lastUpdated, state FROM Devices ORDER BY serial");
                sqlite3_close(db);
            });

    // Made once outside the timed code and reused by each run, like the static connection on the
    // plain side.
    TQVDatabase webConnection(settings, profile);
    Compare("over-limit log report, three photos", 20,
            [&] {
                TLogRow row;
                webConnection.GetLogRowById(row, logId, true);
                TLogReportOptions options;
                options.deviceName = QStringLiteral("Door 1");
                options.resultLimit = TConcentration(0.050, 10);
                THTMLLogReport report(row, options, THTMLReport::ImagesAsDataUri);
                report.WriteHTML(writer);
            },
            [&] {
                // Static, so only the first run opens the connection and later runs reuse it.
                static sqlite3 *db = OpenPlain(dbPath);
                sink += ReadAll(db, "SELECT * FROM DeviceLogs WHERE DeviceLogsID = ?", logId);
                sink += ReadAll(db, "SELECT imageNo, filename, data FROM DeviceImages WHERE DeviceLogsID = ?",
                                logId);
            });
    // Where the log report's time goes: loading the row with its photos
    // (which decodes each photo to check it), and writing the page.
    TLogRow loaded;
    // Loaded once before the timer starts, so that the second loop below measures writing alone.
    webConnection.GetLogRowById(loaded, logId, true);
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < 20; ++i) {
        TLogRow row;
        webConnection.GetLogRowById(row, logId, true);
    }
    // Nanoseconds to milliseconds, then per pass: 50,000,000 ns in all gives 2.5 ms.
    const double loadMs = timer.nsecsElapsed() / 1e6 / 20;
    timer.restart();
    for (int i = 0; i < 20; ++i) {
        // Default options, without the device name and limit used in the comparison above, so the
        // two partial times need not add up to its figure.
        THTMLLogReport report(loaded, TLogReportOptions(), THTMLReport::ImagesAsDataUri);
        report.WriteHTML(writer);
    }
    const double renderMs = timer.nsecsElapsed() / 1e6 / 20;
    std::printf("  of which loading the row with its photos %.3f ms, writing the page %.3f ms\n", loadMs, renderMs);
    // The total also contains the bytes that the plain SELECTs read, since both sides add to sink.
    // Printing it keeps that work from being optimised away.
    std::printf("(%zu bytes written)\n", sink);
    // Taken down in reverse order of setup: the context goes while the settings are still
    // installed.
    DeleteServerContext();
    SetServerSettings(nullptr);
    return 0;
}
