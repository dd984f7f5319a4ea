// Database object: test-log storage. Stores device logs with their photos in
// DeviceLogs and DeviceImages, keeps the per-device last-log-record marker,
// reads rows and photos back, and finds a person's earlier over-limit results.
//
// A device log is stored in one transaction together with its marker, so an
// interrupted store leaves nothing of itself behind and the next store of the
// same log stores it whole. Rows are recognised by record number and the
// device's own date and time; rows already stored are never stored again.
#include "data/database.h"

#include "data/locationconfig.h"
#include "data/status.h"
#include "foundation/settingsbase.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QSet>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QVariant>
#include <QVector>

#include <algorithm>
#include <chrono>
#include <memory>

namespace Quorvel {
namespace Database {

namespace {

const QString kLogColumns = QStringLiteral(
    "DeviceLogsID, recordNo, date, time, serial, type, outcome, result, firstName, lastName, "
    "imageName1, imageName2, imageName3, offsetFromUTC");

// Bound by position, in the order of the column lists.
const QString kInsertLogRow = QStringLiteral(
    "INSERT INTO DeviceLogs (DevicesID,recordNo,date,time,serial,type,outcome,result,firstName,"
    "lastName,imageName1,imageName2,imageName3,offsetFromUTC) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?)");

// Rows without photos go in batches of up to this many rows per statement:
// one statement run instead of one per row.
constexpr int kRowBatch = 32;
constexpr int kRowValues = 14;

QString MakeBatchInsert(int rows)
{
    const QString values = QStringLiteral("(?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
    QStringList all;
    for (int i = 0; i < rows; ++i)
        all << values;
    QString statement = kInsertLogRow;
    statement.chop(values.size());
    return statement + all.join(QLatin1Char(','));
}

const QString kInsertImage = QStringLiteral(
    "INSERT INTO DeviceImages (DeviceLogsID,imageNo,filename,data) VALUES (?,?,?,?);");

// Long stores of log rows and photos let the calling thread's events run,
// at most once every 10 ms: often enough for its timers and sockets, rarely
// enough that a store costs no more than its statements. Reads never do:
// the web's threads read to build their replies, and events run there
// would take a client's end of stream and close its connection before the
// reply is written.
constexpr std::chrono::milliseconds kEventInterval(10);

void ProcessPendingEvents()
{
    thread_local std::chrono::steady_clock::time_point next;
    const auto now = std::chrono::steady_clock::now();
    if (now < next)
        return;
    QCoreApplication::processEvents();
    next = std::chrono::steady_clock::now() + kEventInterval;
}

// Texts are bound as non-null texts: a null QString would be stored as NULL
// and break the NOT NULL columns for an empty field.
QVariant Text(const QString &text)
{
    return text.isNull() ? QVariant(QStringLiteral("")) : QVariant(text);
}

// A column value as the text a log row holds; dates and times as ISO texts
// whatever type the back-end reads them as.
QString ColumnText(const QVariant &value)
{
    if (value.isNull())
        return QString();
    switch (value.type()) {
    case QVariant::Date:
        return value.toDate().toString(Qt::ISODate);
    case QVariant::Time:
        return value.toTime().toString(QStringLiteral("HH:mm:ss"));
    default:
        return value.toString();
    }
}

qint64 ToId(const QVariant &value)
{
    bool ok = false;
    const qint64 id = value.toString().toLongLong(&ok);
    return ok ? id : -1;
}

// The identity of a stored record: its number and the device's own date and
// time (never this machine's clock). The texts are shared, not copied.
struct TRecordKey
{
    int recordNo;
    QString date;
    QString time;

    explicit TRecordKey(const TLogRow &row)
        : recordNo(row.GetRecordNo()), date(row.GetDateText()), time(row.GetTimeText())
    {
    }
    bool operator==(const TRecordKey &o) const
    {
        return recordNo == o.recordNo && date == o.date && time == o.time;
    }
};

uint qHash(const TRecordKey &key, uint seed = 0)
{
    return ::qHash(key.date, seed) ^ ::qHash(key.time, seed * 31 + 7) ^ uint(key.recordNo);
}

// Keeps the first of rows that are the same record read twice.
void RemoveRepeatedRows(TDeviceLog &log)
{
    QSet<TRecordKey> seen;
    seen.reserve(log.GetRowCount());
    bool repeated = false;
    for (const TLogRow &row : log) {
        const TRecordKey key(row);
        if (seen.contains(key)) {
            repeated = true;
            break;
        }
        seen.insert(key);
    }
    if (!repeated)
        return;
    TDeviceLog unique(log.GetSerial());
    unique.SetResultUnit(log.GetResultUnit());
    seen.clear();
    for (const TLogRow &row : log) {
        const TRecordKey key(row);
        if (!seen.contains(key)) {
            seen.insert(key);
            unique.AppendRow(row);
        }
    }
    log = unique;
}

// The offset from UTC of every row in the zone, as TDeviceLog::SetUtcOffsets
// gives it. A row that is valid already keeps its validation: the offset
// does not take part in it, and validating again costs a local-time
// conversion per row (a time-zone file check each on Linux).
void SetRowOffsets(TDeviceLog &log, const QTimeZone &zone)
{
    if (!zone.isValid()) {
        log.SetUtcOffsets(zone);
        return;
    }
    // Rows of one date share its offset unless the zone changes it during
    // that day; the offset of such a day is worked out once.
    QString dayText;
    bool dayIsConstant = false;
    QString dayOffset;
    for (TLogRow &row : log) {
        if (!row.IsValid()) {
            row.SetUtcOffset(zone);
            continue;
        }
        if (row.GetDateText() != dayText) {
            dayText = row.GetDateText();
            const QDateTime start(row.GetDate(), QTime(0, 0), zone);
            dayIsConstant = false;
            if (start.isValid()) {
                const QTimeZone::OffsetData next = zone.nextTransition(start);
                // A local day lasts at most 25 hours.
                dayIsConstant = !next.atUtc.isValid() || next.atUtc > start.addSecs(26 * 3600);
                dayOffset = QString::number(start.offsetFromUtc());
            }
        }
        row.ColumnAt(TLogRow::ColOffsetFromUTC) =
            dayIsConstant ? dayOffset : QString::number(UtcOffsetInZone(row.GetDate(), row.GetTime(), zone));
    }
}

// Inserts log rows and their photos with statements prepared once.
class TLogRowWriter
{
public:
    // Statements are prepared when first needed and kept by the connection:
    // a store inside a transaction holds up every other writer while it
    // prepares.
    explicit TLogRowWriter(TQKSQLBase &backend)
        : m_backend(backend)
    {
    }

    static bool HasPhotos(const TLogRow &row)
    {
        return row.ImageAt(0).IsValid() || row.ImageAt(1).IsValid() || row.ImageAt(2).IsValid();
    }

    // Rows without photos, up to kRowBatch of them in one statement. When
    // the statement fails, the rows are written one by one, so the rows
    // before the failing one stay stored as with single inserts; lastStored
    // then names the last row stored.
    TQKSQLResult WriteBatch(const QVector<const TLogRow *> &rows, qint64 devicesId,
                            const TLogRow **lastStored)
    {
        if (rows.size() > 1) {
            QSqlQuery &insert = RowInsert(rows.size());
            for (int i = 0; i < rows.size(); ++i)
                BindRow(insert, i * kRowValues, *rows.at(i), devicesId);
            const TQKSQLResult result = TQKSQLBase::ExecQuery(insert);
            insert.finish();
            if (result.IsOk()) {
                *lastStored = rows.last();
                return result;
            }
        }
        TQKSQLResult result = TQKSQLResult::Success();
        for (const TLogRow *row : rows) {
            result = WriteRow(*row, devicesId);
            if (!result.IsOk())
                break;
            *lastStored = row;
        }
        return result;
    }

    // The row with its valid photos, or nothing of it when a photo fails.
    TQKSQLResult WriteRow(const TLogRow &row, qint64 devicesId)
    {
        QSqlQuery &insert = RowInsert(1);
        BindRow(insert, 0, row, devicesId);
        TQKSQLResult result = TQKSQLBase::ExecQuery(insert);
        // The new row's id is asked for only when a photo needs it.
        const QVariant insertedId = result.IsOk() && HasPhotos(row) ? insert.lastInsertId() : QVariant();
        insert.finish();
        if (!result.IsOk())
            return result;

        qint64 deviceLogsId = -1;
        for (int slot = 0; slot < 3; ++slot) {
            ProcessPendingEvents();
            const TLogImage &image = row.ImageAt(slot);
            if (!image.IsValid())
                continue;
            if (deviceLogsId < 0) {
                deviceLogsId = ToId(insertedId);
                if (deviceLogsId < 0)
                    deviceLogsId = FindRowId(row, devicesId);
                if (deviceLogsId < 0)
                    return TQKSQLResult::Failure(QStringLiteral("The id of the stored log row could not be read"));
            }
            result = WriteImage(image, deviceLogsId, slot);
            if (!result.IsOk()) {
                // A row stored without its photo would be skipped as known
                // by every later store, and the photo lost for good.
                RemoveRow(deviceLogsId);
                return result;
            }
        }
        return result;
    }

    TQKSQLResult WriteImage(const TLogImage &image, qint64 deviceLogsId, int imageNo)
    {
        QSqlQuery &insert = m_backend.CachedQuery(kInsertImage);
        insert.bindValue(0, deviceLogsId);
        insert.bindValue(1, imageNo);
        insert.bindValue(2, Text(image.GetFilename()));
        insert.bindValue(3, image.GetData());
        const TQKSQLResult result = TQKSQLBase::ExecQuery(insert);
        insert.finish();
        return result;
    }

private:
    // The row's values from position first on, in the order of the columns.
    static void BindRow(QSqlQuery &query, int first, const TLogRow &row, qint64 devicesId)
    {
        query.bindValue(first + 0, devicesId);
        query.bindValue(first + 1, row.GetRecordNo());
        query.bindValue(first + 2, Text(row.GetDateText()));
        query.bindValue(first + 3, Text(row.GetTimeText()));
        query.bindValue(first + 4, Text(row.GetSerial()));
        query.bindValue(first + 5, Text(row.GetType()));
        query.bindValue(first + 6, Text(row.GetOutcome()));
        query.bindValue(first + 7, Text(row.GetResult()));
        query.bindValue(first + 8, Text(row.GetFirstName()));
        query.bindValue(first + 9, Text(row.GetLastName()));
        query.bindValue(first + 10, Text(row.GetImageName1()));
        query.bindValue(first + 11, Text(row.GetImageName2()));
        query.bindValue(first + 12, Text(row.GetImageName3()));
        query.bindValue(first + 13, row.GetOffsetFromUTC());
    }

    // The id of the row just inserted, for a driver that does not report it.
    qint64 FindRowId(const TLogRow &row, qint64 devicesId)
    {
        const TQKSQLResult found = m_backend.ExecFirst(
            QStringLiteral("SELECT MAX(DeviceLogsID) FROM DeviceLogs WHERE DevicesID = ? AND "
                           "recordNo = ? AND date = ? AND time = ?"),
            {devicesId, row.GetRecordNo(), Text(row.GetDateText()), Text(row.GetTimeText())});
        return found.IsOk() ? ToId(found.GetRecord().value(0)) : -1;
    }

    void RemoveRow(qint64 deviceLogsId)
    {
        m_backend.Exec(QStringLiteral("DELETE FROM DeviceImages WHERE DeviceLogsID = ?"),
                       {deviceLogsId});
        m_backend.Exec(QStringLiteral("DELETE FROM DeviceLogs WHERE DeviceLogsID = ?"),
                       {deviceLogsId});
    }

    TQKSQLBase &m_backend;
    // The insert of that many rows in one statement.
    QSqlQuery &RowInsert(int rows) { return m_backend.CachedQuery(MakeBatchInsert(rows)); }
};

// The connection's larger page cache for the time of a large store.
class TLargeWriteCacheScope
{
public:
    TLargeWriteCacheScope(TQKSQLBase &backend, bool large) : m_backend(large ? &backend : nullptr)
    {
        if (m_backend)
            m_backend->SetLargeWriteCache(true);
    }
    ~TLargeWriteCacheScope()
    {
        if (m_backend)
            m_backend->SetLargeWriteCache(false);
    }

private:
    TQKSQLBase *m_backend;
};

} // namespace

/* Storing */

TQKSQLResult TQVDatabase::AddDeviceLog(const TDeviceLog &log, bool alreadyMerged, bool keepOrder)
{
    TPreparedDeviceLog store = PrepareDeviceLog(log, alreadyMerged, keepOrder);
    return StorePreparedDeviceLog(store);
}

TQVDatabase::TPreparedDeviceLog TQVDatabase::PrepareDeviceLog(const TDeviceLog &log, bool alreadyMerged,
                                                              bool keepOrder)
{
    TPreparedDeviceLog store;
    store.alreadyMerged = alreadyMerged;
    store.keepOrder = keepOrder;
    const QString serial = log.GetSerial();
    const TQKSQLResult device = m_backend->ExecFirst(
        QStringLiteral("SELECT DevicesID, serial FROM Devices WHERE serial = ?"), {Text(serial)});
    if (!device.IsOk() || device.GetRecord().value(1).toString() != serial)
        return store;
    const qint64 devicesId = ToId(device.GetRecord().value(0));
    if (devicesId < 0)
        return store;
    if (log.GetRowCount() == 0) {
        store.result = TQKSQLResult::Success();
        return store;
    }

    // What needs no stored row is done before the transaction: while it is
    // open, every other writer of the file waits.
    TDeviceLog rows = log;
    RemoveRepeatedRows(rows);

    const int unit = m_settings ? m_settings->GetUnitsOfMeasure().Index() : TLogRow::DefaultResultUnit;
    if (unit != rows.GetResultUnit())
        rows.ConvertResultUnit(unit);

    const QTimeZone systemZone = m_settings ? m_settings->GetSystemTimezone()
                                            : QTimeZone::systemTimeZone();
    TLocationConfig location;
    LoadItemByDeviceSerial(location, serial);
    SetRowOffsets(rows, location.GetTimezoneOrDefault(systemZone));

    if (!keepOrder)
        rows.SortByRecord();
    store.rows = rows;
    store.devicesId = devicesId;
    store.finished = false;
    return store;
}

TQKSQLResult TQVDatabase::StorePreparedDeviceLog(TPreparedDeviceLog &store)
{
    if (store.finished)
        return store.result;
    store.finished = true;
    // The check for stored rows runs inside the exclusive transaction, so a
    // second connection storing the same records cannot slip in between.
    const TQKSQLResult begin = m_backend->BeginTransaction();
    if (!begin.IsOk())
        return store.result = begin;
    bool keepWork = false;
    const TQKSQLResult work =
        WriteDeviceLogRows(store.rows, store.devicesId, store.alreadyMerged, store.keepOrder, &keepWork);
    if (work.IsOk() || !keepWork)
        return store.result = m_backend->EndTransaction(work);
    // The rows before the failed one stay stored; the marker keeps its
    // value, and the next store skips what is already there.
    const TQKSQLResult commit = m_backend->EndTransaction(TQKSQLResult::Success());
    return store.result = commit.IsOk() ? work : commit;
}

TQKSQLResult TQVDatabase::WriteDeviceLogRows(const TDeviceLog &stored, qint64 devicesId, bool alreadyMerged,
                                             bool keepOrder, bool *keepWork)
{
    *keepWork = false;
    TDeviceLog rows = stored;
    // Photos or more rows than one batch may write more than the
    // connection's usual page cache holds in one transaction.
    const bool large = rows.GetRowCount() > kRowBatch ||
                       std::any_of(rows.begin(), rows.end(), TLogRowWriter::HasPhotos);
    const TLargeWriteCacheScope largeWriteCache(*m_backend, large);

    if (!alreadyMerged) {
        const TQKSQLResult merged = MergeStoredLogRows(rows);
        if (!merged.IsOk())
            return merged;
    }

    if (rows.GetRowCount() == 0)
        return TQKSQLResult::Success();

    TLogRowWriter writer(*m_backend);
    const TLogRow *lastStored = nullptr;
    QVector<const TLogRow *> batch;
    batch.reserve(kRowBatch);
    auto fail = [keepWork](const TQKSQLResult &failed) {
        *keepWork = true;
        return failed;
    };
    for (const TLogRow &row : rows) {
        // A row without a date or time cannot be stored; it must not hold
        // back the rows after it at every later store either.
        if (!row.IsValid())
            continue;
        if (!TLogRowWriter::HasPhotos(row)) {
            batch.append(&row);
            if (batch.size() < kRowBatch)
                continue;
        }
        if (!batch.isEmpty()) {
            const TQKSQLResult written = writer.WriteBatch(batch, devicesId, &lastStored);
            batch.clear();
            if (!written.IsOk())
                return fail(written);
            ProcessPendingEvents();
        }
        if (TLogRowWriter::HasPhotos(row)) {
            const TQKSQLResult written = writer.WriteRow(row, devicesId);
            if (!written.IsOk())
                return fail(written);
            lastStored = &row;
            ProcessPendingEvents();
        }
    }
    if (!batch.isEmpty()) {
        const TQKSQLResult written = writer.WriteBatch(batch, devicesId, &lastStored);
        if (!written.IsOk())
            return fail(written);
    }
    if (!lastStored)
        return TQKSQLResult::Success();

    // The marker is written in the same transaction as its rows: it never
    // names a row that is not stored, nor stays behind rows that are.
    TQKSQLResult work = TQKSQLResult::Success();
    TLastLogRecord marker = TLastLogRecord::FromLogRow(*lastStored);
    if (!keepOrder)
        marker = TLastLogRecord(TLogRecordNo(), marker.GetDateTime());
    if (marker.IsValid()) {
        const QString text =
            QString::fromUtf8(QJsonDocument(marker.ToJson()).toJson(QJsonDocument::Indented));
        QSqlQuery &update =
            m_backend->CachedQuery(QStringLiteral("UPDATE Devices SET lastLogRecord = ? WHERE DevicesID = ?"));
        update.bindValue(0, text);
        update.bindValue(1, devicesId);
        work = TQKSQLBase::ExecQuery(update);
        update.finish();
    }
    return work;
}

TQKSQLResult TQVDatabase::AddLogRow(const TLogRow &row, qint64 devicesId)
{
    if (devicesId < 0 || !row.IsValid())
        return TQKSQLResult();
    TLogRowWriter writer(*m_backend);
    return writer.WriteRow(row, devicesId);
}

TQKSQLResult TQVDatabase::AddDeviceImage(const TLogImage &image, qint64 deviceLogsId, int imageNo)
{
    TLogRowWriter writer(*m_backend);
    return writer.WriteImage(image, deviceLogsId, imageNo);
}

TQKSQLResult TQVDatabase::MergeStoredLogRows(TDeviceLog &log)
{
    // A stored row can only be the same record as a row of log when it has
    // the same device date and time, so only the stored rows from the
    // earliest to the latest date-time of log are read, and of them only
    // what identifies a record. Reading every row of the days the log spans
    // made each batch of a download read the whole of a busy day again.
    QDate fromDate, toDate;
    QTime fromTime, toTime;
    for (const TLogRow &row : log) {
        const QDate date = row.GetDate();
        const QTime time = row.GetTime();
        if (!date.isValid() || !time.isValid())
            continue; // matches no stored row: those all have both
        if (!fromDate.isValid() || date < fromDate || (date == fromDate && time < fromTime)) {
            fromDate = date;
            fromTime = time;
        }
        if (!toDate.isValid() || date > toDate || (date == toDate && time > toTime)) {
            toDate = date;
            toTime = time;
        }
    }
    if (!fromDate.isValid())
        return TQKSQLResult::Success();

    // Stored dates and times are ISO texts, whose text order is time order.
    QSqlQuery &sql = m_backend->CachedQuery(QStringLiteral(
        "SELECT recordNo, date, time, type, firstName, lastName FROM DeviceLogs "
        "WHERE DevicesID = (SELECT DevicesID FROM Devices WHERE serial = ?) "
        "AND date >= ? AND date <= ? AND (date > ? OR time >= ?) AND (date < ? OR time <= ?)"));
    const QString from = fromDate.toString(Qt::ISODate);
    const QString to = toDate.toString(Qt::ISODate);
    int position = 0;
    for (const QVariant &value : {QVariant(Text(log.GetSerial())), QVariant(from), QVariant(to), QVariant(from),
                                  QVariant(fromTime.toString(QStringLiteral("HH:mm:ss"))), QVariant(to),
                                  QVariant(toTime.toString(QStringLiteral("HH:mm:ss")))})
        sql.bindValue(position++, value);
    const TQKSQLResult result = TQKSQLBase::ExecQuery(sql);
    if (!result.IsOk()) {
        sql.finish();
        return result;
    }
    TDeviceLog stored(log.GetSerial());
    while (sql.next()) {
        TLogRow row(sql.value(0).toInt());
        row.SetColumn(TLogRow::ColDate, ColumnText(sql.value(1)));
        row.SetColumn(TLogRow::ColTime, ColumnText(sql.value(2)));
        row.SetColumn(TLogRow::ColType, ColumnText(sql.value(3)));
        row.SetColumn(TLogRow::ColFirstName, ColumnText(sql.value(4)));
        row.SetColumn(TLogRow::ColLastName, ColumnText(sql.value(5)));
        stored.AppendRow(row);
    }
    // Rows missed by a failed step would be stored again.
    const TQKSQLResult read = TQKSQLBase::RowsRead(sql);
    sql.finish();
    if (!read.IsOk())
        return read;
    log.RemoveKnownRows(stored);
    return result;
}

/* Reading */

TQKSQLResult TQVDatabase::GetDeviceLogRows(TDeviceLog &out, TDeviceLogQuery &query)
{
    out = TDeviceLog(query.serial);
    const int unit = m_settings ? m_settings->GetUnitsOfMeasure().Index() : TLogRow::DefaultResultUnit;

    if (query.Has(TDeviceLogQuery::FlagWithImages)) {
        TStatus status;
        status.FromJson(ReadJsonColumn(TStatus::DatabaseColumn(), TStatus::DatabaseTable(), query.serial));
        if (status.IsValid() && (status.GetFeatureFlags() & TStatus::FeaturePhotos) == 0)
            query.Set(TDeviceLogQuery::FlagWithImages, false);
    }

    const TDeviceLogQueryClause clause = MakeDeviceLogQueryClause(*m_backend, query);
    const QString select = QStringLiteral("SELECT ") + kLogColumns + QStringLiteral(" FROM DeviceLogs");
    QString statement;
    if (!query.Has(TDeviceLogQuery::FlagWithImages)) {
        statement = select + clause.Text();
    } else {
        // The selection (with its own order only where a limit needs one)
        // becomes sub-select l, joined to the photo of each slot; the outer
        // order is the query's own.
        const QString inner = select + clause.where
                              + (clause.limit.isEmpty() ? QString() : clause.orderBy + clause.limit);
        statement = QStringLiteral("SELECT l.*, i1.filename AS image1Filename, i1.data AS image1Data, "
                                   "i2.filename AS image2Filename, i2.data AS image2Data, "
                                   "i3.filename AS image3Filename, i3.data AS image3Data FROM (")
                    + inner
                    + QStringLiteral(") l "
                                     "LEFT OUTER JOIN DeviceImages i1 ON i1.DeviceLogsID = l.DeviceLogsID AND i1.imageNo = 0 "
                                     "LEFT OUTER JOIN DeviceImages i2 ON i2.DeviceLogsID = l.DeviceLogsID AND i2.imageNo = 1 "
                                     "LEFT OUTER JOIN DeviceImages i3 ON i3.DeviceLogsID = l.DeviceLogsID AND i3.imageNo = 2")
                    + clause.OrderByOf(QStringLiteral("l")) + QStringLiteral(" ");
    }

    QSqlQuery sql = m_backend->PrepareQuery(statement);
    for (const QVariant &value : clause.values)
        sql.addBindValue(value);
    TQKSQLResult result = TQKSQLBase::ExecQuery(sql);
    if (result.IsOk()) {
        while (sql.next()) {
            const TLogRow row = LogRowFromRecord(sql.record(), unit);
            if (row.IsValid())
                out.AppendRow(row);
        }
        out.SetResultUnit(unit);
        result = TQKSQLBase::RowsRead(sql); // a failed step is no end of the rows
    }
    sql.finish();
    return result;
}

TLogRow TQVDatabase::LogRowFromRecord(const QSqlRecord &record, int unit)
{
    const int recordIndex = record.indexOf(QStringLiteral("recordNo"));
    TLogRow row(recordIndex >= 0 ? record.value(recordIndex).toInt() : TLogRecordNo::Invalid);
    for (int column = 0; column < TLogRow::ColumnCount(); ++column)
        row.SetColumn(column, ColumnText(record.value(TLogRow::ColumnName(column))));
    for (int n = 1; n <= 3; ++n) {
        const QString filename = ColumnText(record.value(QStringLiteral("image%1Filename").arg(n)));
        if (filename.isEmpty())
            continue;
        row.SetImage(n - 1, TLogImage(filename, record.value(QStringLiteral("image%1Data").arg(n)).toByteArray()));
        row.SetColumn(TLogRow::ColImageName1 + n - 1, filename);
    }
    row.SetResultUnit(unit);
    row.Validate();
    return row;
}

TQKSQLResult TQVDatabase::GetLogRowById(TLogRow &out, qint64 id, bool withImages)
{
    TQKSQLResult result =
        m_backend->ExecFirst(QStringLiteral("SELECT * FROM DeviceLogs WHERE DeviceLogsID = ?"), {id});
    if (!result.IsOk())
        return result;
    const int unit = m_settings ? m_settings->GetUnitsOfMeasure().Index() : TLogRow::DefaultResultUnit;
    out = LogRowFromRecord(result.GetRecord(), unit);
    if (withImages && out.IsValid())
        result = GetLogRowImages(out, id);
    return result;
}

TQKSQLResult TQVDatabase::GetLatestLogRow(TLogRow &out, const QString &serial, bool withImages)
{
    TQKSQLResult result = m_backend->ExecFirst(
        QStringLiteral("SELECT * from DeviceLogs WHERE DeviceLogsID = (SELECT MAX(DeviceLogsID) "
                       "FROM DeviceLogs WHERE DevicesID = (SELECT DevicesID FROM Devices WHERE "
                       "serial = ?));"),
        {Text(serial)});
    if (!result.IsOk())
        return result;
    const int unit = m_settings ? m_settings->GetUnitsOfMeasure().Index() : TLogRow::DefaultResultUnit;
    out = LogRowFromRecord(result.GetRecord(), unit);
    const qint64 id = ToId(result.GetRecord().value(QStringLiteral("DeviceLogsID")));
    if (withImages && out.IsValid() && id >= 0)
        result = GetLogRowImages(out, id);
    return result;
}

TQKSQLResult TQVDatabase::GetLogRowImages(TLogRow &row, qint64 id)
{
    QSqlQuery sql = m_backend->PrepareQuery(
        QStringLiteral("SELECT imageNo, filename, data FROM DeviceImages WHERE DeviceLogsID = ?;"));
    sql.addBindValue(id);
    TQKSQLResult result = TQKSQLBase::ExecQuery(sql);
    if (result.IsOk()) {
        while (sql.next()) {
            bool ok = false;
            const int imageNo = sql.value(0).toInt(&ok);
            if (ok)
                row.SetImage(imageNo, TLogImage(ColumnText(sql.value(1)), sql.value(2).toByteArray()));
        }
        result = TQKSQLBase::RowsRead(sql); // a failed step is no end of the rows
    }
    sql.finish();
    return result;
}

TLogImage TQVDatabase::GetDeviceImage(qint64 id)
{
    const TQKSQLResult result = m_backend->ExecFirst(
        QStringLiteral("SELECT * FROM DeviceImages WHERE DeviceImagesID = :DeviceImagesID"), {id});
    if (!result.IsOk())
        return TLogImage();
    const QSqlRecord &record = result.GetRecord();
    return TLogImage(ColumnText(record.value(QStringLiteral("filename"))),
                     record.value(QStringLiteral("data")).toByteArray());
}

/* Marker */

TLastLogRecord TQVDatabase::GetLastLogRecordMarker(const QString &serial, bool keepFutureDated, bool *readFailed)
{
    TLastLogRecord marker;
    bool failed = false;
    marker.FromJson(
        ReadJsonColumn(TLastLogRecord::DatabaseColumn(), TLastLogRecord::DatabaseTable(), serial, &failed));
    if (!failed && !marker.IsValid()) {
        TLogRow row;
        const TQKSQLResult latest = GetLatestLogRow(row, serial, false);
        if (latest.IsOk())
            marker = TLastLogRecord::FromLogRow(row);
        else if (!latest.GetSuccess())
            failed = true; // not "no row": the read itself failed
    }
    if (readFailed)
        *readFailed = failed;
    if (failed)
        return TLastLogRecord();
    if (keepFutureDated)
        return marker;
    const QDateTime now = m_settings ? m_settings->GetCurrentDateTime() : QDateTime::currentDateTime();
    if (marker.GetDateTime() > now.addDays(1))
        marker = TLastLogRecord();
    return marker;
}

/* Over-limit follow-up */

TQKSQLResult TQVDatabase::GetOverLimitTestTimes(QList<QDateTime> &out, const TLogRow &row,
                                                const TConcentration &limit)
{
    out.clear();
    const QDate date = row.GetDate();
    if (!date.isValid())
        return TQKSQLResult::Failure(QStringLiteral("Invalid date"));
    if (!limit.IsValid())
        return TQKSQLResult::Failure(QStringLiteral("Invalid limit"));

    // Results are stored as texts in the unit of their day; they are read as
    // numbers and compared with the limit as raw values, since texts compare
    // neither across units nor across widths ("80" > "400").
    QSqlQuery sql = m_backend->PrepareQuery(
        QStringLiteral("SELECT date, time, offsetFromUTC, result FROM DeviceLogs WHERE "
                       "firstName = ? AND lastName = ? AND date >= ?"));
    sql.addBindValue(Text(row.GetFirstName()));
    sql.addBindValue(Text(row.GetLastName()));
    sql.addBindValue(date.addDays(-2).toString(QStringLiteral("yyyy-MM-dd")));
    TQKSQLResult result = TQKSQLBase::ExecQuery(sql);
    if (result.IsOk()) {
        const int unit = m_settings ? m_settings->GetUnitsOfMeasure().Index() : TLogRow::DefaultResultUnit;
        while (sql.next()) {
            TLogRow stored;
            stored.SetColumn(TLogRow::ColResult, ColumnText(sql.value(3)));
            stored.SetResultUnit(unit);
            const TConcentration value = stored.GetResultValue();
            if (!value.IsValid() || value < limit)
                continue;
            bool ok = false;
            const int offset = ColumnText(sql.value(2)).toInt(&ok);
            out.append(MakeDateTimeWithOffset(QDate::fromString(ColumnText(sql.value(0)), Qt::ISODate),
                                              QTime::fromString(ColumnText(sql.value(1)), Qt::ISODate),
                                              ok ? offset : 0));
        }
        result = TQKSQLBase::RowsRead(sql); // a failed step is no end of the rows
    }
    sql.finish();
    return result;
}

} // namespace Database
} // namespace Quorvel
