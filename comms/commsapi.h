// Device command catalogue: one operation per device command, built on the command manager.
//
// Every operation builds the command text for one of the device's *.cgi
// pages, sends it through the manager (blocking unless named "Async"), and
// turns the reply into a result and, for reading commands, into a device
// record. A record is written only after a successful send; a reply that
// does not parse fails with the command's own text. The device session of
// the server derives from this class, so its poller calls these operations
// on itself. Files, messages and login are in commsapifiles.cpp, photos and
// the camera in commsapiphotos.cpp, the test-log download in commsapilog.cpp.
//
// Thread: as TCommsManager; operations run on the owner thread, which they
// keep serving (events are processed while a command is out).
#pragma once
#include "comms/commsbase.h"
#include "comms/commsmanager.h"
#include "data/configitems.h"
#include "data/devicelog.h"
#include "data/devicemessages.h"
#include "data/diagnostics.h"
#include "data/lastlogrecord.h"
#include "data/logrow.h"
#include "data/samplesystem.h"
#include "data/ssconfigitems.h"
#include "data/status.h"
#include "data/userlist.h"
#include "foundation/qtutils.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QStringList>
#include <functional>
#include <memory>
#include <mutex>

namespace Quorvel {

namespace Database {
class TQVDatabase;
}
using Database::TQVDatabase;

/** A directory of the device's storage as a listing reply gives it. */
class TDirectoryListing
{
public:
    enum eKind { Directory = 0, File = 1 };
    struct TEntry {
        int kind = Directory;
        QString name;
    };

    QString path;
    /** Directories first, then files, each in reply order. */
    QList<TEntry> entries;

    /** Names of one kind, alone or behind the listing's path and "\\" (no
     *  separator added when the path already ends in one). */
    QStringList GetPaths(int kind, bool withDirectory) const;
    QStringList GetDirectories(bool withDirectory) const { return GetPaths(Directory, withDirectory); }
    QStringList GetFiles(bool withDirectory) const { return GetPaths(File, withDirectory); }
};

/** Called with the records or files done, the total (-1 when unknown) and a
 *  flag the callee sets to stop the loop. */
using TLogProgressCallback = std::function<void(int done, int total, bool &stop)>;

class TCommsAPI : public TCommsManager
{
    Q_OBJECT
public:
    /** Download options of the test-log operations. */
    enum eLogOption {
        LogPhotos = 0x01,
        LogShowIndex = 0x02,
        LogVp = 0x04,
        LogResultUnit = 0x08,
        LogStore = 0x10
    };

    explicit TCommsAPI(QObject *parent = nullptr);
    TCommsAPI(QObject *parent, QTcpSocket *socket);
    ~TCommsAPI() override;

    /** The constants of the device login answers (process-wide; the server
     *  reads them from its settings). Unconfigured sets give no answer. */
    static void SetLoginConstants(const TLoginAnswerConstants &factory, const TLoginAnswerConstants &password);

    /** Longest the camera test waits for the device to store its photo
     *  (30 s unless changed; process-wide). */
    static void SetCameraWaitLimit(int ms);
    static int GetCameraWaitLimit();

    /* Fixed commands */
    TCommsManagerResult ClearInternalLog();
    TCommsManagerResult ClearMirroredLog();
    TCommsManagerResult ClearSDCardLog();
    TCommsManagerResult ClearImages();
    TCommsManagerResult Calibrate();
    TCommsManagerResult TestSDCard();
    TCommsManagerResult TestPrinter();
    TCommsManagerResult ClearErrors();
    TCommsManagerResult RestartDevice();
    TCommsManagerResult WriteConfig();
    TCommsManagerResult SetSampleSystemDefaults();
    TCommsManagerResult SendSampleSystemCommand2();
    TCommsManagerResult SendSampleSystemCommand3();
    TCommsManagerResult ReloadEmailSettings();
    TCommsManagerResult SetEmailDefaults();
    TCommsManagerResult SendEmailLMT();
    TCommsManagerResult SendEmailLOG();
    TCommsManagerResult SendEmailFML();
    TCommsManagerResult SendEmailLastResult();
    TCommsManagerResult SendConfigCdDefault();
    TCommsManagerResult SendConfigCdTestValid();
    TCommsManagerResult SendConfigCdTestError();

    /* Reading commands */
    TCommsManagerResult GetStatus(TStatus &status);
    /** Reads the status page again, as a poll does: when it is the page
     *  held in page (the one status was read from), neither is touched and
     *  changed is false; otherwise status is parsed from it, page keeps it
     *  and changed is true. A page that does not parse empties page. */
    TCommsManagerResult GetStatusIfChanged(TStatus &status, QByteArray &page, bool &changed);
    TCommsManagerResult GetDiagnostics(TDiagnostics &diagnostics);
    TCommsManagerResult GetPlatform(TPlatformInfo &platform);
    TCommsManagerResult GetConfigItem(int id, TConfigItem &item);
    TCommsManagerResult GetAllConfigItems(TConfigItems &items);
    TCommsManagerResult GetSampleSystemStatus(TSampleSystemStatus &status);
    TCommsManagerResult GetAllSampleSystemItems(TSSConfigItems &items);

    /* Setting commands */
    TCommsManagerResult SetConfigItem(TConfigItem item, bool write, bool maskFlags);
    TCommsManagerResult SetConfigItems(const QList<TConfigItem> &items);
    TCommsManagerResult SetBarometer(int value);
    TCommsManagerResult SetSerialNumber(const QString &serial);
    TCommsManagerResult SetDateTime(const QDateTime &when, bool calibrate);
    TCommsManagerResult SetRtcCompensation(int value);
    TCommsManagerResult SetSampleSystemItem(TSSConfigItem item);
    /** Qt arrow keys only. */
    TCommsManagerResult PressKey(int key, bool upperCase);

    /* Asynchronous reading commands (raw result, never parsed) */
    void GetStatusAsync(TCommsManagerCompleteCallback callback);
    void GetDiagnosticsAsync(TCommsManagerCompleteCallback callback);

    /* Files */
    static QString SDCardRoot() { return QStringLiteral("sd:"); }
    TCommsManagerResult ReadFile(const QString &path, int retries);
    void ReadFileAsync(const QString &path, TCommsManagerCompleteCallback callback);
    TCommsManagerResult RemoveFile(const QString &path);
    TCommsManagerResult ListDirectory(const QString &path, TDirectoryListing &listing);
    TCommsManagerResult WriteFile(const QString &path, const QByteArray &data, bool encrypt);
    TCommsManagerResult DownloadFile(const QString &devicePath, const QString &localPath);

    /* User list and messages */
    TCommsManagerResult GetUserList(TUserList &list);
    TCommsManagerResult SetUserList(const TUserList &list, bool encrypt);
    TCommsManagerResult GetMessages(TDeviceMessages &messages);
    void GetMessagesAsync(TCommsManagerCompleteCallback callback);
    TCommsManagerResult SetDefaultMessages();
    void SetDefaultMessagesAsync(TCommsManagerCompleteCallback callback);
    TCommsCommandLong MakeWriteMessageCommand(int index, const QString &text);
    TCommsManagerResult WriteMessage(int index, const QString &text);
    void WriteMessageAsync(int index, const QString &text, TCommsManagerCompleteCallback callback);
    TCommsManagerResult WriteMessages(const TDeviceMessages &messages);

    /* Login */
    QString GetLoginKey();
    QString GetServerKey();
    int SendLogin(const QString &answer, int accessLevel);
    bool Login();
    static int AccessLevelFromName(const QString &name);
    static QString ParseGetKeyReply(const QByteArray &reply);
    static QString ParseGetServerKeyReply(const QByteArray &reply);
    static QString ParsePasswordReply(const QByteArray &reply);

    /* Photos and camera */
    static QString ImageFileName(int n);
    static QString ImageErrorName(int code);
    static QString ImageErrorText(int code);
    static QString ImagePathInFolders(int n);
    static QString ImagePathFlat(int n);
    /** The layout follows the firmware version the manager was told. */
    QString ImagePath(int n) const;
    /** -2 when the name holds no number. */
    static int ImageNumberFromFileName(const QString &name);
    TCommsManagerResult ReadImage(const QString &path, TLogImage &image, int retries);
    /** Passes a photo may fail before its row goes on without it. */
    static constexpr int PhotoFailedPassLimit = 3;
    /** A photo given up after failing on PhotoFailedPassLimit passes. */
    struct TGivenUpPhoto
    {
        int recordNo;
        QString path;
    };
    /** Photos whose reads have failed their pass, by device, record and
     *  path. Each client has one of its own unless one is handed to it: the
     *  server hands the same to every connection, since a failed read
     *  usually ends the connection. Safe from any thread. */
    class TPhotoFailures
    {
    public:
        /** Failed passes of the photo so far; -1 once it is given up. Told
         *  once as given up (TakeGivenUp) when it reaches the limit. */
        int Passes(const TLogRow &row, const QString &path);
        void CountFailedPass(const TLogRow &row, const QString &path);
        void Forget(const TLogRow &row, const QString &path);
        QList<TGivenUpPhoto> TakeGivenUp(const QString &serial);

    private:
        std::mutex m_mutex;
        QHash<QString, int> m_passes;                     // failed passes by key
        QHash<QString, QList<TGivenUpPhoto>> m_untold;    // by serial
    };
    void SetPhotoFailures(std::shared_ptr<TPhotoFailures> failures);
    /** Reads the row's photos. A photo whose read fails the pass (the link
     *  is gone, or the device answers that photos cannot be read) fails the
     *  row; after it has done so on three passes it is left out instead and
     *  the row goes on without it (TakeGivenUpPhotos tells of it once). */
    TCommsManagerResult DownloadRowImages(TLogRow &row);
    /** The photos of the device's rows left out since the last call. */
    QList<TGivenUpPhoto> TakeGivenUpPhotos(const QString &serial);
    TCommsManagerResult DownloadLogImages(TDeviceLog &log);
    /** Copies photos into a local folder that this call creates; refuses an
     *  empty, relative or root folder. */
    bool DownloadImages(const QString &folder, const QStringList &names);
    TCommsManagerResult CameraTest(TLogImage &image, int retries);
    bool CameraFinished(int photoNumber);
    static int ParseCameraTestReply(const QByteArray &reply, QString &error);
    static bool ParseCameraFinishedReply(const QByteArray &reply, bool &cameraSuccess);

    /* Test log (commsapilog.cpp) */
    TCommsManagerResult ReadInternalLog(TDeviceLog &log, TLogRecordNo initial, int size, int options);
    /** The record at n, or an invalid row (record number -1). */
    TLogRow ReadInternalLogRecord(TLogRecordNo n);
    /** First record number still to fetch; -1 when the position is unknown
     *  (no marker, or the ring no longer holds the marker's record). */
    TLogRecordNo FindInternalLogResumePoint(TQVDatabase *db, const QString &serial);
    /** The same from a marker already read (the stored marker must be read
     *  with future-dated markers kept): only the device is asked, so no
     *  database connection is held while it answers. markerGone (when
     *  given) is set when the device answered with its log and no longer
     *  holds the marker's record, cleared otherwise. */
    TLogRecordNo ResumePointAfter(const TLastLogRecord &marker, bool *markerGone = nullptr);
    TCommsManagerResult ReadSDCardLog(TDeviceLog &log, int options);
    TCommsManagerResult ReadLogFile(TDeviceLog &log, const QString &path, int options);
    TCommsManagerResult AddInternalLogsToDatabase(TQVDatabase *db, const TDiagnostics &diagnostics,
                                                  TDeviceLog &newRows, int size, int options);
    TCommsManagerResult SyncInternalLogToDatabase(TQVDatabase *db, const TDiagnostics &diagnostics,
                                                  TDeviceLog &newRows, int options,
                                                  const TLogProgressCallback &progress);
    TCommsManagerResult ListServiceLogFolders(QList<TDirectoryListing> &folders, int fromYear);
    static QStringList GetServiceLogFiles(const TDirectoryListing &folder, int fromYear, int fromDay);
    static bool CompareServiceLogFileNames(const QString &a, const QString &b);
    TCommsManagerResult AddSDCardLogsToDatabase(TQVDatabase *db, const TDiagnostics &diagnostics,
                                                TDeviceLog &newRows, int options,
                                                const TLogProgressCallback &progress);
    TCommsManagerResult SyncLogsToDatabase(TQVDatabase *db, const TDiagnostics &diagnostics, TDeviceLog &newRows,
                                           int options, const TLogProgressCallback &progress);
    /** Records to fetch from resume up to the device's next record number
     *  (the ring may have wrapped); with no resume point, the whole ring. */
    static int InternalLogTotal(TLogRecordNo resume, const TDiagnostics &diagnostics);
    /** Batch size for a total on a firmware version; -1: the whole log in
     *  one request (firmware before 1.08). */
    static int InternalLogBatchSize(int total, const QString &firmware);

private:
    std::shared_ptr<TPhotoFailures> m_photoFailures = std::make_shared<TPhotoFailures>();
    /** One batch from start: read, drop what is stored (to spare reading
     *  photos again), photos, store; the store's transaction decides again
     *  which rows are new, against the committed rows.
     *  *lastRead receives the record number of the last row read (-1: none). */
    TCommsManagerResult AddInternalLogBatch(TQVDatabase *db, const TDiagnostics &diagnostics, TLogRecordNo start,
                                            int size, int options, TDeviceLog &newRows, int *lastRead);
    /** Parses a data reply into the log and applies the photo and unit
     *  options; keepPhotoFailure decides whether a photo failure fails. */
    TCommsManagerResult FinishLogRead(TCommsManagerResult result, TDeviceLog &log, int options,
                                      bool keepPhotoFailure);
    TCommsManagerResult SendFixed(const QString &text);
    TCommsCommand Make(const QString &page) { return TCommsCommand(this, page); }
    template <typename TRecord>
    TCommsManagerResult ReadRecord(const QString &text, TRecord &record, const QString &parseFailure);
    /** True when a device error text means further photos are pointless. */
    static bool IsFatalPhotoError(const QString &deviceError, QString *which);
};

template <typename TRecord>
TCommsManagerResult TCommsAPI::ReadRecord(const QString &text, TRecord &record, const QString &parseFailure)
{
    TCommsManagerResult result = SendCommandBlocking(Make(text));
    if (result.IsSuccess() && !record.FromXml(result.GetData()))
        result.SetResult(false, parseFailure);
    return result;
}

} // namespace Quorvel
