// Test-log download: the internal ring (resume point, batches, wrap-around) and the SD-card service logs, into the database.
#include "comms/commsapi.h"

#include "data/database.h"
#include "data/lastlogrecord.h"

#include <QCoreApplication>
#include <algorithm>

namespace Quorvel {

namespace {

const QString kServiceLogFolder = QStringLiteral("sd:\\SVCLOGS\\");

/** The day number of a service log name: the number after its first five
 *  characters, without ".CSV"; 0 when it does not read. */
int ServiceLogDay(const QString &name)
{
    QString rest = name.mid(5);
    rest.remove(QStringLiteral(".CSV"), Qt::CaseSensitive);
    bool ok = false;
    const int day = rest.toInt(&ok, 10);
    return ok ? day : 0;
}

int ServiceLogYear(const QString &name)
{
    bool ok = false;
    const int year = name.left(4).toInt(&ok, 10);
    return ok ? year : 0;
}

} // namespace

/* Reading */

TCommsManagerResult TCommsAPI::FinishLogRead(TCommsManagerResult result, TDeviceLog &log, int options,
                                             bool keepPhotoFailure)
{
    if (!result.IsSuccess() || result.GetReplyType() != TCommsReply::Data)
        return result;
    QByteArray bytes = result.GetData();
    const int nul = bytes.indexOf('\0');
    if (nul >= 0)
        bytes.truncate(nul);
    log.ParseCsv(QString::fromUtf8(bytes));
    if (options & LogPhotos) {
        const TCommsManagerResult photos = DownloadLogImages(log);
        if (keepPhotoFailure)
            result = photos;
    }
    if (options & LogResultUnit) {
        TConfigItem unit;
        if (GetConfigItem(6, unit).IsSuccess() && unit.IsValid() && int(unit.GetValue()) != log.GetResultUnit())
            log.SetResultUnit(int(unit.GetValue()));
    }
    return result;
}

TCommsManagerResult TCommsAPI::ReadInternalLog(TDeviceLog &log, TLogRecordNo initial, int size, int options)
{
    TCommsCommand command = Make(QStringLiteral("log.cgi"));
    command.AddParameter(QString(), QStringLiteral("downloadInternal"));
    command.AddParameter(QStringLiteral("initial"), QString::number(initial.Get()));
    command.AddParameter(QStringLiteral("size"), QString::number(size));
    if (options & LogShowIndex)
        command.AddParameter(QString(), QStringLiteral("showIndex"));
    if (options & LogVp)
        command.AddParameter(QString(), QStringLiteral("vp"));
    return FinishLogRead(SendCommandBlocking(command), log, options, true);
}

TLogRow TCommsAPI::ReadInternalLogRecord(TLogRecordNo n)
{
    TDeviceLog log;
    const TCommsManagerResult result = ReadInternalLog(log, n, 1, LogShowIndex);
    if (result.IsSuccess() && log.GetRowCount() > 0)
        return log.GetRow(0);
    return TLogRow(TLogRecordNo::Invalid);
}

TCommsManagerResult TCommsAPI::ReadSDCardLog(TDeviceLog &log, int options)
{
    return FinishLogRead(SendFixed(QStringLiteral("log.cgi?downloadSDCard")), log,
                         options & (LogPhotos | LogResultUnit), false);
}

TCommsManagerResult TCommsAPI::ReadLogFile(TDeviceLog &log, const QString &path, int options)
{
    return FinishLogRead(ReadFile(path, 0), log, options & (LogPhotos | LogResultUnit), false);
}

/* Internal ring */

TLogRecordNo TCommsAPI::FindInternalLogResumePoint(TQVDatabase *db, const QString &serial)
{
    if (!db)
        return TLogRecordNo();
    return ResumePointAfter(db->GetLastLogRecordMarker(serial, true));
}

TLogRecordNo TCommsAPI::ResumePointAfter(const TLastLogRecord &marker, bool *markerGone)
{
    // The record at the marker is read back and compared below, so a marker
    // dated days ahead (a device clock running ahead) still gives the
    // position; without it every pass would start again at the oldest record.
    if (markerGone)
        *markerGone = false;
    if (!marker.IsValid())
        return TLogRecordNo();
    TDeviceLog log;
    const TCommsManagerResult read = ReadInternalLog(log, marker.GetRecordNo(), 1, LogShowIndex);
    const TLogRow row = read.IsSuccess() && log.GetRowCount() > 0 ? log.GetRow(0) : TLogRow(TLogRecordNo::Invalid);
    if (marker.Marks(row))
        return TLogRecordNo(TLogRecordNo::Next(marker.GetRecordNo().Get()));
    // -1 either way; only a device that answered with its log tells that
    // the marker's record is gone (cleared, renumbered or overwritten).
    if (markerGone)
        *markerGone = read.IsSuccess() && read.GetReplyType() == TCommsReply::Data;
    return TLogRecordNo();
}

TCommsManagerResult TCommsAPI::AddInternalLogBatch(TQVDatabase *db, const TDiagnostics &diagnostics,
                                                   TLogRecordNo start, int size, int options, TDeviceLog &newRows,
                                                   int *lastRead)
{
    newRows = TDeviceLog(diagnostics.GetSerial());
    TCommsManagerResult result =
        ReadInternalLog(newRows, start, size, (options & LogVp) | LogShowIndex | LogResultUnit);
    if (lastRead)
        *lastRead = newRows.GetRowCount() > 0 ? newRows.GetLastRow().GetRecordNo() : TLogRecordNo::Invalid;
    if (!result.IsSuccess() || newRows.GetRowCount() == 0)
        return result;
    // The read of the stored rows only spares reading their photos again;
    // what is new is decided by the store's own transaction, against the
    // committed rows, since another connection may store the same rows
    // meanwhile.
    if (db)
        db->MergeStoredLogRows(newRows);
    if (newRows.GetRowCount() == 0)
        return result;
    if (options & LogPhotos)
        result = DownloadLogImages(newRows);
    if (result.IsSuccess() && (options & LogStore)) {
        if (!db || !db->AddDeviceLog(newRows, false, true).IsOk())
            result.SetResult(false, QStringLiteral("Failed to add internal logs to database"));
    }
    return result;
}

TCommsManagerResult TCommsAPI::AddInternalLogsToDatabase(TQVDatabase *db, const TDiagnostics &diagnostics,
                                                         TDeviceLog &newRows, int size, int options)
{
    newRows = TDeviceLog(diagnostics.GetSerial());
    const TLogRecordNo resume = FindInternalLogResumePoint(db, diagnostics.GetSerial());
    if (resume.Get() == diagnostics.GetLogRecord())
        return TCommsManagerResult(true, QString());
    return AddInternalLogBatch(db, diagnostics, resume, size, options, newRows, nullptr);
}

int TCommsAPI::InternalLogTotal(TLogRecordNo resume, const TDiagnostics &diagnostics)
{
    const int next = diagnostics.GetLogRecord();
    if (resume.IsValid())
        return resume.Get() < next ? next - resume.Get() : next - resume.Get() + TLogRecordNo::RingSize;
    return diagnostics.GetOldestLogRecord() != 0 ? TLogRecordNo::RingSize - 1 : next;
}

int TCommsAPI::InternalLogBatchSize(int total, const QString &firmware)
{
    if (!IsVersionAtLeast(firmware, QStringLiteral("1.0800")))
        return -1;
    if (total <= 99)
        return 5;
    if (total <= 999)
        return 25;
    return 250;
}

TCommsManagerResult TCommsAPI::SyncInternalLogToDatabase(TQVDatabase *db, const TDiagnostics &diagnostics,
                                                         TDeviceLog &newRows, int options,
                                                         const TLogProgressCallback &progress)
{
    newRows = TDeviceLog(diagnostics.GetSerial());
    const TLogRecordNo resume = FindInternalLogResumePoint(db, diagnostics.GetSerial());
    if (resume.Get() == diagnostics.GetLogRecord())
        return TCommsManagerResult(true, QString());

    const int total = InternalLogTotal(resume, diagnostics);
    const int size = InternalLogBatchSize(total, diagnostics.GetFirmware());
    if (size < 0 && progress) {
        bool ignored = false;
        progress(0, -1, ignored);
    }
    TCommsManagerResult result(true, QString());
    int count = 0;
    int read = 0;
    TLogRecordNo start = resume;
    for (;;) {
        QCoreApplication::processEvents();
        TDeviceLog batch;
        int lastRead = TLogRecordNo::Invalid;
        result = AddInternalLogBatch(db, diagnostics, start, size, options | LogShowIndex | LogResultUnit, batch,
                                     &lastRead);
        if (!result.IsSuccess() || lastRead < 0)
            break;
        newRows.Append(batch);
        if (size < 0)
            break;
        // The next batch starts after the last record read, not at the stored
        // marker: a marker the database cannot use (a device clock days
        // ahead) or a batch that was stored before must not stall the loop.
        start = TLogRecordNo(TLogRecordNo::Next(lastRead));
        count += batch.GetRowCount();
        read += size;
        bool stop = false;
        if (progress)
            progress(count, total, stop);
        if (stop || start.Get() == diagnostics.GetLogRecord() || read >= TLogRecordNo::RingSize + size)
            break;
    }
    return result;
}

/* SD-card service logs */

bool TCommsAPI::CompareServiceLogFileNames(const QString &a, const QString &b)
{
    return ServiceLogDay(a) < ServiceLogDay(b);
}

QStringList TCommsAPI::GetServiceLogFiles(const TDirectoryListing &folder, int fromYear, int fromDay)
{
    QStringList names = folder.GetFiles(false);
    std::stable_sort(names.begin(), names.end(), &TCommsAPI::CompareServiceLogFileNames);
    QStringList paths;
    for (const QString &name : names) {
        const int year = ServiceLogYear(name);
        if (year < fromYear || (year == fromYear && ServiceLogDay(name) < fromDay))
            continue;
        paths << folder.path + QLatin1Char('\\') + name;
    }
    return paths;
}

TCommsManagerResult TCommsAPI::ListServiceLogFolders(QList<TDirectoryListing> &folders, int fromYear)
{
    TDirectoryListing root;
    TCommsManagerResult result = ListDirectory(kServiceLogFolder, root);
    if (!result.IsSuccess())
        return result;
    QStringList names = root.GetDirectories(false);
    std::sort(names.begin(), names.end());
    for (const QString &name : names) {
        bool ok = false;
        const int year = name.toInt(&ok, 10);
        if ((ok ? year : 0) < fromYear)
            continue;
        TDirectoryListing folder;
        result = ListDirectory(root.path + name, folder);
        if (!result.IsSuccess())
            return result;
        folders.append(folder);
    }
    return result;
}

TCommsManagerResult TCommsAPI::AddSDCardLogsToDatabase(TQVDatabase *db, const TDiagnostics &diagnostics,
                                                       TDeviceLog &newRows, int options,
                                                       const TLogProgressCallback &progress)
{
    newRows = TDeviceLog(diagnostics.GetSerial());
    int fromYear = -1;
    int fromDay = -1;
    if (db) {
        const TLastLogRecord marker = db->GetLastLogRecordMarker(diagnostics.GetSerial());
        if (marker.IsValid()) {
            fromYear = marker.GetDate().year();
            fromDay = marker.GetDate().dayOfYear();
        }
    }
    QList<TDirectoryListing> folders;
    TCommsManagerResult result = ListServiceLogFolders(folders, fromYear);
    if (!result.IsSuccess())
        return result;
    QStringList files;
    for (const TDirectoryListing &folder : folders)
        files += GetServiceLogFiles(folder, fromYear, fromDay);
    const int total = files.size();
    int done = 0;
    for (const QString &path : files) {
        TDeviceLog log(diagnostics.GetSerial());
        result = ReadLogFile(log, path, options & LogResultUnit);
        if (!result.IsSuccess())
            return result;
        if (log.GetRowCount() > 0 && db)
            db->MergeStoredLogRows(log);
        if (log.GetRowCount() > 0) {
            if (options & LogPhotos)
                result = DownloadLogImages(log);
            if (result.IsSuccess() && (!db || !db->AddDeviceLog(log, false, true).IsOk()))
                result.SetResult(false, QStringLiteral("Failed to add SD card logs to DB"));
            if (!result.IsSuccess())
                return result;
            newRows.Append(log);
        }
        ++done;
        bool stop = false;
        if (progress)
            progress(done, total, stop);
        if (stop)
            break;
    }
    return result;
}

TCommsManagerResult TCommsAPI::SyncLogsToDatabase(TQVDatabase *db, const TDiagnostics &diagnostics,
                                                  TDeviceLog &newRows, int options,
                                                  const TLogProgressCallback &progress)
{
    if (FindInternalLogResumePoint(db, diagnostics.GetSerial()).IsValid())
        return SyncInternalLogToDatabase(db, diagnostics, newRows, options | LogVp, progress);
    return AddSDCardLogsToDatabase(db, diagnostics, newRows, options, progress);
}

} // namespace Quorvel
