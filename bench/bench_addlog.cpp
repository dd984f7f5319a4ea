// AddDeviceLog of a full device ring (7696 rows, a photo on every tenth row)
// into a fresh version-14 SQLite file in write-ahead-logging mode, against a
// plain program path that inserts the same rows and photo bytes through the
// SQLite C API with statements prepared once, in one transaction, on the same
// kind of file. Prints rows per second of both and their ratio.
//
// Then the same ring without photos stored as a session stores a drain: in
// batches of 20 rows, each batch one transaction with its resume marker, on
// one connection held open; against the C API doing the same (statements
// prepared once, a batch's rows in one statement as ours are, the same
// synchronous setting), alternated. Then the same
// batches handed to the log writer, each waited for as a device session
// waits for its store, against the same C API run.
//
// Then the daily maintenance delete (photos, then log rows, of the oldest
// day) on a database of one million log rows, against the same statements on
// a copy that has an index on DeviceImages(DeviceLogsID).
#include "bench/benchsupport.h"
#include "data/database.h"
#include "data/devicelogquery.h"
#include "data/databasewriter.h"
#include "tests/support/fixedsettings.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <algorithm>
#include <future>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace Quorvel;
using namespace Quorvel::Database;

namespace {

constexpr int kRingRows = 7696;
constexpr int kPhotoEvery = 10;
constexpr int kMaintenanceRows = 1000000;
constexpr int kMaintenanceDays = 365;
constexpr int kMaintenancePhotoBytes = 8 * 1024;
const QString kSerial = QStringLiteral("12345678");

std::shared_ptr<TQVSettingsBase> Settings()
{
    static const auto settings = std::make_shared<QvTest::TFixedSettings>();
    return settings;
}

QTemporaryDir &Scratch()
{
    static QTemporaryDir dir;
    return dir;
}

TQKSQLSettings Profile(const QString &path)
{
    TQKSQLSettings profile;
    profile.SetType(TQKSQLSettings::SQLite);
    profile.SetConnectionName(QStringLiteral("Bench"));
    profile.SetDatabaseName(path);
    return profile;
}

void Fail(const char *what, const TQKSQLResult &result)
{
    std::fprintf(stderr, "%s: %s\n", what, qPrintable(result.GetErrorText()));
    std::exit(1);
}

// An empty version-14 database in WAL mode with the device row, made once;
// each store runs on a fresh copy of it.
QString TemplateDatabase()
{
    static const QString path = [] {
        const QString file = Scratch().filePath(QStringLiteral("template.db"));
        TQVDatabase db(Settings(), Profile(file));
        const TQKSQLResult init = db.Initialise(true);
        if (!init.IsOk())
            Fail("schema", init);
        const TQKSQLResult device =
            db.GetBackend()->Exec(QStringLiteral("INSERT INTO Devices (serial, connected) VALUES (?, 0)"), {kSerial});
        if (!device.IsOk())
            Fail("device", device);
        return file;
    }();
    return path;
}

QString FreshCopy(const QString &name)
{
    const QString path = Scratch().filePath(name);
    QFile::remove(path);
    QFile::remove(path + QStringLiteral("-wal"));
    QFile::remove(path + QStringLiteral("-shm"));
    QFile::copy(TemplateDatabase(), path);
    return path;
}

// A device photo of a realistic size (a 320x240 noisy JPEG, some 30 KB).
QByteArray MakePhoto(int seed)
{
    QImage image(320, 240, QImage::Format_RGB32);
    QRandomGenerator rng{quint32(seed)};
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            image.setPixel(x, y, rng.generate());
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPG", 60);
    return bytes;
}

// The ring as the log reader hands it over: rows in record order, one
// minute apart, a photo in slot 0 of every tenth row.
TDeviceLog MakeRingLog(bool photos)
{
    {
        const QByteArray photo = MakePhoto(1);
        const QDateTime start(QDate(2024, 3, 1), QTime(0, 0));
        TDeviceLog ring(kSerial);
        for (int i = 0; i < kRingRows; ++i) {
            const QDateTime when = start.addSecs(60 * qint64(i));
            const bool withPhoto = photos && i % kPhotoEvery == 0;
            const QString name = withPhoto ? QStringLiteral("IMG%1.JPG").arg(i) : QString();
            TLogRow row;
            row.FromFields({QString::number(i), when.date().toString(Qt::ISODate),
                            when.time().toString(QStringLiteral("HH:mm:ss")), kSerial,
                            QStringLiteral("Normal Test"), QStringLiteral("Test Successful"),
                            QStringLiteral("0.012"), QStringLiteral("Ann"), QStringLiteral("Smith"), name,
                            QString(), QString()});
            if (withPhoto)
                row.SetImage(0, TLogImage(name, photo));
            ring.AppendRow(row);
        }
        return ring;
    }
}

const TDeviceLog &RingLog(bool photos = true)
{
    static const TDeviceLog withPhotos = MakeRingLog(true);
    static const TDeviceLog withoutPhotos = MakeRingLog(false);
    return photos ? withPhotos : withoutPhotos;
}

// The same rows and photo bytes through the C API: prepared once, bound per
// row, one exclusive transaction.
struct TPlainRow
{
    std::string columns[TLogRow::ColImageName3 + 1];  // date .. imageName3
    int recordNo;
    QByteArray photo;
    std::string photoName;
};

std::vector<TPlainRow> MakePlainRows(bool photos)
{
    {
        std::vector<TPlainRow> out;
        for (const TLogRow &row : RingLog(photos)) {
            TPlainRow plain;
            plain.recordNo = row.GetRecordNo();
            for (int c = 0; c < TLogRow::ColImageName3 + 1; ++c)
                plain.columns[c] = row.GetColumn(c).toStdString();
            if (row.ImageAt(0).IsValid()) {
                plain.photo = row.ImageAt(0).GetData();
                plain.photoName = row.ImageAt(0).GetFilename().toStdString();
            }
            out.push_back(plain);
        }
        return out;
    }
}

const std::vector<TPlainRow> &PlainRows(bool photos = true)
{
    static const std::vector<TPlainRow> withPhotos = MakePlainRows(true);
    static const std::vector<TPlainRow> withoutPhotos = MakePlainRows(false);
    return photos ? withPhotos : withoutPhotos;
}

void Check(int rc, sqlite3 *db, const char *what)
{
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
        std::exit(1);
    }
}

// The plain side's statement for one log row, every column bound.
sqlite3_stmt *PrepareRowInsert(sqlite3 *db)
{
    sqlite3_stmt *insertRow = nullptr;
    Check(sqlite3_prepare_v2(db,
                             "INSERT INTO DeviceLogs (DevicesID,recordNo,date,time,serial,type,outcome,result,"
                             "firstName,lastName,imageName1,imageName2,imageName3,offsetFromUTC) VALUES "
                             "(?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
                             -1, &insertRow, nullptr),
          db, "prepare row");
    return insertRow;
}

// One row through the prepared row insert.
void InsertPlainRow(sqlite3 *db, sqlite3_stmt *insertRow, const TPlainRow &row, sqlite3_int64 devicesId)
{
    sqlite3_bind_int64(insertRow, 1, devicesId);
    sqlite3_bind_int(insertRow, 2, row.recordNo);
    for (int c = 0; c <= TLogRow::ColImageName3; ++c)
        sqlite3_bind_text(insertRow, 3 + c, row.columns[c].c_str(), int(row.columns[c].size()), SQLITE_STATIC);
    sqlite3_bind_int(insertRow, 14, 0);
    Check(sqlite3_step(insertRow), db, "insert row");
    sqlite3_reset(insertRow);
}

// An insert of that many rows in one statement, as a careful C program
// stores a batch: one statement per batch is also one write of the log's
// full-text index, which a statement per row would make once per row.
sqlite3_stmt *PrepareBatchInsert(sqlite3 *db, size_t rows)
{
    std::string sql = "INSERT INTO DeviceLogs (DevicesID,recordNo,date,time,serial,type,outcome,result,"
                      "firstName,lastName,imageName1,imageName2,imageName3,offsetFromUTC) VALUES ";
    for (size_t i = 0; i < rows; ++i)
        sql += i == 0 ? "(?,?,?,?,?,?,?,?,?,?,?,?,?,?)" : ",(?,?,?,?,?,?,?,?,?,?,?,?,?,?)";
    sqlite3_stmt *insert = nullptr;
    Check(sqlite3_prepare_v2(db, sql.c_str(), -1, &insert, nullptr), db, "prepare batch");
    return insert;
}

void InsertPlainBatch(sqlite3 *db, sqlite3_stmt *insert, const TPlainRow *rows, size_t count,
                      sqlite3_int64 devicesId)
{
    for (size_t i = 0; i < count; ++i) {
        const int first = int(i) * 14;
        sqlite3_bind_int64(insert, first + 1, devicesId);
        sqlite3_bind_int(insert, first + 2, rows[i].recordNo);
        for (int c = 0; c <= TLogRow::ColImageName3; ++c)
            sqlite3_bind_text(insert, first + 3 + c, rows[i].columns[c].c_str(), int(rows[i].columns[c].size()),
                              SQLITE_STATIC);
        sqlite3_bind_int(insert, first + 14, 0);
    }
    Check(sqlite3_step(insert), db, "insert batch");
    sqlite3_reset(insert);
}

// The plain path: open, the same rows and photo bytes through the C API
// (prepared once, bound per row, one exclusive transaction), close.
void StorePlain(const QByteArray &path, const std::vector<TPlainRow> &rows)
{
    sqlite3 *db = nullptr;
    Check(sqlite3_open_v2(path.constData(), &db, SQLITE_OPEN_READWRITE, nullptr), db, "open");
    Check(sqlite3_exec(db, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr), db, "foreign keys");
    sqlite3_int64 devicesId = 0;
    sqlite3_stmt *find = nullptr;
    Check(sqlite3_prepare_v2(db, "SELECT DevicesID FROM Devices WHERE serial = ?", -1, &find, nullptr), db, "find");
    sqlite3_bind_text(find, 1, "12345678", -1, SQLITE_STATIC);
    if (sqlite3_step(find) == SQLITE_ROW)
        devicesId = sqlite3_column_int64(find, 0);
    sqlite3_finalize(find);

    Check(sqlite3_exec(db, "BEGIN EXCLUSIVE TRANSACTION", nullptr, nullptr, nullptr), db, "begin");
    sqlite3_stmt *insertRow = PrepareRowInsert(db);
    sqlite3_stmt *insertImage = nullptr;
    Check(sqlite3_prepare_v2(db,
                             "INSERT INTO DeviceImages (DeviceLogsID,imageNo,filename,data) VALUES (?,?,?,?)",
                             -1, &insertImage, nullptr),
          db, "prepare image");
    for (const TPlainRow &row : rows) {
        InsertPlainRow(db, insertRow, row, devicesId);
        if (!row.photo.isEmpty()) {
            sqlite3_bind_int64(insertImage, 1, sqlite3_last_insert_rowid(db));
            sqlite3_bind_int(insertImage, 2, 0);
            sqlite3_bind_text(insertImage, 3, row.photoName.c_str(), int(row.photoName.size()), SQLITE_STATIC);
            sqlite3_bind_blob(insertImage, 4, row.photo.constData(), row.photo.size(), SQLITE_STATIC);
            Check(sqlite3_step(insertImage), db, "insert image");
            sqlite3_reset(insertImage);
        }
    }
    sqlite3_finalize(insertRow);
    sqlite3_finalize(insertImage);
    Check(sqlite3_exec(db, "COMMIT TRANSACTION", nullptr, nullptr, nullptr), db, "commit");
    sqlite3_close(db);
}

// Our path, with the same opening and closing of the file around the store.
void StoreOurs(const QString &path, const TDeviceLog &log)
{
    TQVDatabase db(Settings(), Profile(path));
    const TQKSQLResult result = db.AddDeviceLog(log, false, true);
    if (!result.IsOk())
        Fail("AddDeviceLog", result);
}

void BM_AddDeviceLog(benchmark::State &state)
{
    const TDeviceLog &log = RingLog();
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const QString path = FreshCopy(QStringLiteral("ours%1.db").arg(n++));
        state.ResumeTiming();
        StoreOurs(path, log);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kRingRows);
}

void BM_PlainSqliteInsert(benchmark::State &state)
{
    const std::vector<TPlainRow> &rows = PlainRows();
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const QByteArray path = QFile::encodeName(FreshCopy(QStringLiteral("plain%1.db").arg(n++)));
        state.ResumeTiming();
        StorePlain(path, rows);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kRingRows);
}

/* Daily maintenance delete on one million log rows */

// kMaintenanceRows rows spread evenly over kMaintenanceDays days from
// 2023-01-01, a photo of kMaintenancePhotoBytes on every tenth row; written
// with the C API, then copied to a second file that gets the photo index.
// Both are made before either is touched by a delete.
struct TMaintenanceFiles
{
    QString current;        // the schema as the program creates it
    QString withoutIndexes; // as older builds created it: no log-id and device-id indexes
};

TMaintenanceFiles MakeMaintenanceFiles()
{
    TMaintenanceFiles files;
    files.current = FreshCopy(QStringLiteral("maintenance.db"));
    sqlite3 *db = nullptr;
    QByteArray file = QFile::encodeName(files.current);
    Check(sqlite3_open_v2(file.constData(), &db, SQLITE_OPEN_READWRITE, nullptr), db, "open");
    Check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
    sqlite3_stmt *row = nullptr;
    sqlite3_stmt *image = nullptr;
    Check(sqlite3_prepare_v2(db,
                             "INSERT INTO DeviceLogs (DevicesID,recordNo,date,time,serial,type,outcome,result,"
                             "firstName,lastName,imageName1,imageName2,imageName3,offsetFromUTC) VALUES "
                             "(1,?,?,?,'12345678','Normal Test','Test Successful','0.000','Ann','Smith',?,'','',0)",
                             -1, &row, nullptr),
          db, "prepare");
    Check(sqlite3_prepare_v2(db, "INSERT INTO DeviceImages (DeviceLogsID,imageNo,filename,data) VALUES (?,0,?,?)",
                             -1, &image, nullptr),
          db, "prepare image");
    QByteArray photo(kMaintenancePhotoBytes, '\0');
    QRandomGenerator rng(7);
    for (char &b : photo)
        b = char(rng.generate());
    const QDate first(2023, 1, 1);
    const int perDay = kMaintenanceRows / kMaintenanceDays + 1;
    for (int i = 0; i < kMaintenanceRows; ++i) {
        const QDate date = first.addDays(i / perDay);
        const QByteArray dateText = date.toString(Qt::ISODate).toLatin1();
        const QByteArray timeText =
            QTime(0, 0).addSecs((i % perDay) * 86399 / perDay).toString(QStringLiteral("HH:mm:ss")).toLatin1();
        const QByteArray name =
            (i % kPhotoEvery == 0) ? QByteArray("IMG") + QByteArray::number(i) + ".JPG" : QByteArray();
        sqlite3_bind_int(row, 1, i % kRingRows);
        sqlite3_bind_text(row, 2, dateText.constData(), dateText.size(), SQLITE_TRANSIENT);
        sqlite3_bind_text(row, 3, timeText.constData(), timeText.size(), SQLITE_TRANSIENT);
        sqlite3_bind_text(row, 4, name.constData(), name.size(), SQLITE_TRANSIENT);
        Check(sqlite3_step(row), db, "row");
        sqlite3_reset(row);
        if (!name.isEmpty()) {
            sqlite3_bind_int64(image, 1, sqlite3_last_insert_rowid(db));
            sqlite3_bind_text(image, 2, name.constData(), name.size(), SQLITE_TRANSIENT);
            sqlite3_bind_blob(image, 3, photo.constData(), photo.size(), SQLITE_STATIC);
            Check(sqlite3_step(image), db, "image");
            sqlite3_reset(image);
        }
    }
    sqlite3_finalize(row);
    sqlite3_finalize(image);
    Check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
    Check(sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), db, "checkpoint");
    sqlite3_close(db);

    files.withoutIndexes = Scratch().filePath(QStringLiteral("maintenance_without_indexes.db"));
    QFile::copy(files.current, files.withoutIndexes);
    file = QFile::encodeName(files.withoutIndexes);
    Check(sqlite3_open_v2(file.constData(), &db, SQLITE_OPEN_READWRITE, nullptr), db, "open");
    Check(sqlite3_exec(db, "DROP INDEX DeviceImages_DeviceLogsID_Index; DROP INDEX DeviceLogs_DevicesID_Index;",
                       nullptr, nullptr, nullptr),
          db, "drop indexes");
    sqlite3_close(db);
    return files;
}

QString MaintenanceDatabase(bool withIndexes)
{
    static const TMaintenanceFiles files = MakeMaintenanceFiles();
    return withIndexes ? files.current : files.withoutIndexes;
}

// One iteration is one daily run in steady state: the photos, then the log
// rows, of the oldest remaining day (each run takes the next day).
void RunDailyDeletes(benchmark::State &state, bool withIndexes)
{
    const QString path = MaintenanceDatabase(withIndexes);
    TQVDatabase db(Settings(), Profile(path));
    QDate day(2023, 1, 1);
    for (auto _ : state) {
        state.PauseTiming();
        const TQKSQLResult due = db.GetBackend()->ExecFirst(
            QStringLiteral("SELECT COUNT(*) FROM DeviceLogs WHERE date <= ?"), {day.toString(Qt::ISODate)});
        if (!due.IsOk() || due.GetRecord().value(0).toInt() == 0)
            Fail("nothing to delete", due);
        state.ResumeTiming();
        const TQKSQLResult images = db.DeleteDeviceImagesUpTo(day);
        const TQKSQLResult logs = db.DeleteDeviceLogsUpTo(day);
        if (!images.IsOk() || !logs.IsOk())
            Fail("delete", images.IsOk() ? logs : images);
        day = day.addDays(1);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * (kMaintenanceRows / kMaintenanceDays));
}

void BM_DailyDelete(benchmark::State &state)
{
    RunDailyDeletes(state, true);
}

void BM_DailyDeleteWithoutIndexes(benchmark::State &state)
{
    RunDailyDeletes(state, false);
}

BENCHMARK(BM_AddDeviceLog)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_PlainSqliteInsert)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_DailyDelete)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Both stores alternate over the samples, each opening a fresh copy of the
// same empty file, storing the ring and closing the file.
void CompareStores(bool photos)
{
    const TDeviceLog &log = RingLog(photos);
    const std::vector<TPlainRow> &rows = PlainRows(photos);
    int n = 0;
    QvBench::CompareAlternating(
        photos ? "AddDeviceLog / plain SQLite C API, 7696 rows, photo every 10th"
               : "AddDeviceLog / plain SQLite C API, 7696 rows, no photos",
        15, [&] { StoreOurs(FreshCopy(QStringLiteral("alt-ours%1.db").arg(n++ % 2)), log); },
        [&] { StorePlain(QFile::encodeName(FreshCopy(QStringLiteral("alt-plain%1.db").arg(n++ % 2))), rows); });
}

// Rows per transaction when a session stores a drain.
constexpr int kDrainBatch = 20;

// The ring without photos cut into batches as the log reader hands them over.
const std::vector<TDeviceLog> &DrainBatches()
{
    static const std::vector<TDeviceLog> batches = [] {
        std::vector<TDeviceLog> out;
        const TDeviceLog &ring = RingLog(false);
        for (int first = 0; first < ring.GetRowCount(); first += kDrainBatch) {
            TDeviceLog batch(kSerial);
            for (int i = first; i < std::min(first + kDrainBatch, ring.GetRowCount()); ++i)
                batch.AppendRow(ring.GetRow(i));
            out.push_back(batch);
        }
        return out;
    }();
    return batches;
}

void StoreOursInBatches(const QString &path)
{
    TQVDatabase db(Settings(), Profile(path));
    for (const TDeviceLog &batch : DrainBatches()) {
        const TQKSQLResult result = db.AddDeviceLog(batch, false, true);
        if (!result.IsOk())
            Fail("AddDeviceLog", result);
    }
}

// The same batches handed to the database writer as a device session
// hands them over, each waited for: one transaction per batch, as above.
// The writer checks each batch against the rows the file holds inside its
// transaction, as it does for a session.
void StoreOursThroughTheWriter(const QString &path)
{
    TQVDatabase db(Settings(), Profile(path));
    TDatabaseWriter writer(Settings(), Profile(path));
    while (!writer.IsRunning())
        std::this_thread::yield();
    for (const TDeviceLog &batch : DrainBatches()) {
        TQVDatabase::TPreparedDeviceLog prepared = db.PrepareDeviceLog(batch, false, true);
        const TDatabaseWriter::TJob job = [&prepared](TQVSDatabase &writers, bool *keepWork) {
            return writers.WriteDeviceLogRows(prepared.rows, prepared.devicesId, prepared.alreadyMerged,
                                              prepared.keepOrder, keepWork);
        };
        std::future<TQKSQLResult> done;
        if (prepared.finished || !writer.Submit(&job, &done))
            Fail("store through the writer", TQKSQLResult::Failure(QStringLiteral("batch not handed over")));
        const TQKSQLResult result = done.get();
        if (!result.IsOk())
            Fail("store through the writer", result);
    }
    if (writer.GetJobCount() < static_cast<long long>(DrainBatches().size()))
        Fail("store through the writer", TQKSQLResult::Failure(QStringLiteral("batches not handed over")));
}

void StorePlainInBatches(const QByteArray &path, const std::vector<TPlainRow> &rows)
{
    sqlite3 *db = nullptr;
    Check(sqlite3_open_v2(path.constData(), &db, SQLITE_OPEN_READWRITE, nullptr), db, "open");
    Check(sqlite3_exec(db, "PRAGMA foreign_keys = ON; PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr), db,
          "pragmas");
    sqlite3_stmt *insertBatch = PrepareBatchInsert(db, kDrainBatch);
    sqlite3_stmt *insertLast = nullptr; // the shorter last batch
    sqlite3_stmt *marker = nullptr;
    Check(sqlite3_prepare_v2(db, "UPDATE Devices SET lastLogRecord = ? WHERE DevicesID = 1", -1, &marker, nullptr),
          db, "prepare marker");
    for (size_t first = 0; first < rows.size(); first += kDrainBatch) {
        Check(sqlite3_exec(db, "BEGIN EXCLUSIVE TRANSACTION", nullptr, nullptr, nullptr), db, "begin");
        const size_t end = std::min(first + kDrainBatch, rows.size());
        if (end - first == size_t(kDrainBatch)) {
            InsertPlainBatch(db, insertBatch, &rows[first], end - first, 1);
        } else {
            if (!insertLast)
                insertLast = PrepareBatchInsert(db, end - first);
            InsertPlainBatch(db, insertLast, &rows[first], end - first, 1);
        }
        const std::string text = "{\"recordNo\": " + std::to_string(rows[end - 1].recordNo) + "}";
        sqlite3_bind_text(marker, 1, text.c_str(), int(text.size()), SQLITE_TRANSIENT);
        Check(sqlite3_step(marker), db, "marker");
        sqlite3_reset(marker);
        Check(sqlite3_exec(db, "COMMIT TRANSACTION", nullptr, nullptr, nullptr), db, "commit");
    }
    sqlite3_finalize(insertBatch);
    sqlite3_finalize(insertLast);
    sqlite3_finalize(marker);
    sqlite3_close(db);
}

void CompareDrainBatches()
{
    const std::vector<TPlainRow> &rows = PlainRows(false);
    int n = 0;
    struct TOurs
    {
        const char *name;
        const char *file;
        void (*store)(const QString &);
    };
    const TOurs sides[] = {{"AddDeviceLog", "drain-ours%1.db", StoreOursInBatches},
                           {"log writer", "drain-writer%1.db", StoreOursThroughTheWriter}};
    for (const TOurs &ours : sides) {
        const std::string title = std::string(ours.name)
                                  + " / plain SQLite C API, 7696 rows in batches of 20, one transaction each";
        const QvBench::TSpeedRatio ratio = QvBench::CompareAlternating(
            title.c_str(), 11,
            [&] { ours.store(FreshCopy(QString::fromLatin1(ours.file).arg(n++ % 2))); },
            [&] { StorePlainInBatches(QFile::encodeName(FreshCopy(QStringLiteral("drain-plain%1.db").arg(n++ % 2))), rows); });
        std::printf("  rows per second (medians): %s %.0f, plain %.0f\n", ours.name,
                    kRingRows / ratio.oursMedianSeconds, kRingRows / ratio.referenceMedianSeconds);
    }
    std::fflush(stdout);
}

// The newest 100 rows of one device that holds kNewestRows rows (among
// another device's as many), in date and time order, as the device-log reads
// ask for them: our query against the same statement through the C API, and
// the spread of our times.
constexpr int kNewestRows = 100000;

// One read of the newest 100 rows of the device; its time in milliseconds.
double TimeNewestRows(TQVDatabase &db, int *rows)
{
    const auto started = std::chrono::steady_clock::now();
    TDeviceLog out;
    TDeviceLogQuery query;
    query.serial = kSerial;
    query.rowCount = 100;
    query.flags = TDeviceLogQuery::FlagDateRange;
    if (!db.GetDeviceLogRows(out, query).IsOk())
        std::exit(1);
    *rows = out.GetRowCount();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
}

void PrintSpread(const char *what, int rows, std::vector<double> ms)
{
    std::sort(ms.begin(), ms.end());
    std::printf("  %s: %d rows; median %.2f ms, 99th percentile %.2f ms, slowest %.2f ms over %zu runs\n", what,
                rows, ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)], ms.back(), ms.size());
    std::fflush(stdout);
}

void CompareNewestRows()
{
    const QString path = FreshCopy(QStringLiteral("newest.db"));
    {
        TQVDatabase db(Settings(), Profile(path));
        db.GetBackend()->Exec(QStringLiteral("INSERT INTO Devices (serial, connected) VALUES ('87654321', 0)"));
        sqlite3 *raw = nullptr;
        const QByteArray file = QFile::encodeName(path);
        Check(sqlite3_open_v2(file.constData(), &raw, SQLITE_OPEN_READWRITE, nullptr), raw, "open");
        Check(sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr), raw, "begin");
        sqlite3_stmt *row = nullptr;
        Check(sqlite3_prepare_v2(raw,
                                 "INSERT INTO DeviceLogs (DevicesID,recordNo,date,time,serial,type,outcome,result,"
                                 "firstName,lastName,imageName1,imageName2,imageName3,offsetFromUTC) VALUES "
                                 "(?,?,?,?,'12345678','Normal Test','Test Successful','0.000','Ann','Smith','','','',0)",
                                 -1, &row, nullptr),
              raw, "prepare");
        const QDateTime start(QDate(2020, 1, 1), QTime(0, 0));
        for (int i = 0; i < 2 * kNewestRows; ++i) {
            // Rows of the two devices interleaved, in no date order.
            const QDateTime when = start.addSecs(qint64((i * 7919) % (2 * kNewestRows)) * 600);
            const QByteArray date = when.date().toString(Qt::ISODate).toLatin1();
            const QByteArray time = when.time().toString(QStringLiteral("HH:mm:ss")).toLatin1();
            sqlite3_bind_int(row, 1, 1 + i % 2);
            sqlite3_bind_int(row, 2, i % kRingRows);
            sqlite3_bind_text(row, 3, date.constData(), date.size(), SQLITE_TRANSIENT);
            sqlite3_bind_text(row, 4, time.constData(), time.size(), SQLITE_TRANSIENT);
            Check(sqlite3_step(row), raw, "row");
            sqlite3_reset(row);
        }
        sqlite3_finalize(row);
        Check(sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr), raw, "commit");
        sqlite3_close(raw);
    }

    TQVDatabase db(Settings(), Profile(path));
    sqlite3 *raw = nullptr;
    const QByteArray file = QFile::encodeName(path);
    Check(sqlite3_open_v2(file.constData(), &raw, SQLITE_OPEN_READONLY, nullptr), raw, "open");
    const char *sql = "SELECT DeviceLogsID, recordNo, date, time, serial, type, outcome, result, firstName, "
                      "lastName, imageName1, imageName2, imageName3, offsetFromUTC FROM DeviceLogs WHERE "
                      "DevicesID = (SELECT DevicesID FROM Devices WHERE serial = ?) ORDER BY date DESC, "
                      "time DESC LIMIT 100";
    std::vector<double> oursMs;
    int lastCount = 0;
    QvBench::CompareAlternating(
        "newest 100 rows of one device (100000 rows each of 2 devices), GetDeviceLogRows / C API SELECT", 201,
        [&] { oursMs.push_back(TimeNewestRows(db, &lastCount)); },
        [&] {
            sqlite3_stmt *select = nullptr;
            Check(sqlite3_prepare_v2(raw, sql, -1, &select, nullptr), raw, "prepare");
            sqlite3_bind_text(select, 1, "12345678", -1, SQLITE_STATIC);
            int rows = 0;
            while (sqlite3_step(select) == SQLITE_ROW)
                rows += sqlite3_column_bytes(select, 2) > 0;
            sqlite3_finalize(select);
            if (rows != 100)
                std::exit(1);
        });
    sqlite3_close(raw);
    PrintSpread("our query", lastCount, oursMs);

    // The same reads on a copy without the device, date and time index, as
    // files were before it.
    const QString without = Scratch().filePath(QStringLiteral("newest-without-index.db"));
    QFile::remove(without);
    QFile::copy(path, without);
    {
        const QByteArray copy = QFile::encodeName(without);
        Check(sqlite3_open_v2(copy.constData(), &raw, SQLITE_OPEN_READWRITE, nullptr), raw, "open copy");
        Check(sqlite3_exec(raw, "DROP INDEX DeviceLogs_DevicesID_DateTime_Index", nullptr, nullptr, nullptr),
              raw, "drop index");
        sqlite3_close(raw);
    }
    TQVDatabase old(Settings(), Profile(without));
    std::vector<double> oldMs;
    for (int i = 0; i < 41; ++i)
        oldMs.push_back(TimeNewestRows(old, &lastCount));
    PrintSpread("without the index", lastCount, oldMs);
}

// Seconds per iteration of the first benchmark whose name starts with prefix
// (every benchmark here reports in milliseconds).
double Find(const QvBench::TTimeKeeper &keeper, const char *prefix)
{
    for (const auto &entry : keeper.times)
        if (entry.first.rfind(prefix, 0) == 0)
            return entry.second / 1000.0;
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    CompareStores(false);
    CompareStores(true);
    CompareDrainBatches();
    CompareNewestRows();
    if (qEnvironmentVariableIsSet("QV_BENCH_ALTERNATING_ONLY"))
        return 0;
    benchmark::Initialize(&argc, argv);
    // Without the indexes one daily run takes minutes on this database:
    // measured once, and only when asked for.
    if (qEnvironmentVariableIsSet("QV_BENCH_WITHOUT_INDEXES"))
        benchmark::RegisterBenchmark("BM_DailyDeleteWithoutIndexes", BM_DailyDeleteWithoutIndexes)
            ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
    QvBench::TTimeKeeper reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double ours = Find(reporter, "BM_AddDeviceLog");
    const double plain = Find(reporter, "BM_PlainSqliteInsert");
    if (ours > 0 && plain > 0)
        std::printf("store %d rows, photo every %dth: AddDeviceLog %.0f rows/s, plain SQLite C API %.0f rows/s, "
                    "ratio (time) AddDeviceLog / plain: %.2f\n",
                    kRingRows, kPhotoEvery, kRingRows / ours, kRingRows / plain, ours / plain);
    const double daily = Find(reporter, "BM_DailyDelete/");
    const double unindexed = Find(reporter, "BM_DailyDeleteWithoutIndexes");
    if (daily > 0)
        std::printf("daily delete of one day (%d rows) on %d log rows: %.1f ms\n",
                    kMaintenanceRows / kMaintenanceDays, kMaintenanceRows, daily * 1000);
    if (daily > 0 && unindexed > 0)
        std::printf("  without the log-id and device-id indexes: %.1f ms, ratio %.1f\n", unindexed * 1000,
                    unindexed / daily);
    benchmark::Shutdown();
    return 0;
}
