// Simulated testing device: the state of one device and its answers to the device protocol's page requests.
//
// TSimDevice holds what a device keeps (serial, status, diagnostics, a
// clock with an offset, 127 configuration items and 40 sample-system items,
// display messages, the internal log ring of 7696 records, an SD card with
// files, photos and service logs, the login pages) and turns one request
// target ("/status.cgi?") into the bytes of a complete HTTP reply: an XML
// page whose root element is the page name, or a chunked data body,
// optionally enciphered with the payload key. Connection-level faults
// (silence, drops, garbage, trickling) are applied by the fleet
// (simfleet.h); this class only decides what the device would say.
// Plain object, used from the fleet's single thread.
#pragma once
#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVector>

namespace QvSim {

/** The device-side answer to one request. */
struct TSimReply {
    QByteArray bytes;   // the whole HTTP reply
    bool isData = false;
};

class TSimDevice
{
public:
    static constexpr int RingSize = 7696;
    static constexpr int ConfigItemCount = 127;
    static constexpr int SSItemCount = 40;
    static constexpr int MessageCount = 15;

    explicit TSimDevice(const QString &serial);

    /* State that the control interface sets */
    QString serial;
    QString firmware = QStringLiteral("1.08.00");
    qint64 clockOffsetSecs = 0;
    bool sdCardPresent = true;
    /** Data replies (file reads, logs) are enciphered with payloadKey. */
    bool encryptData = false;
    /** Data replies are marked enciphered but cannot be deciphered. */
    bool undecipherable = false;
    QByteArray payloadKey;
    /** The server's shared key as the device keeps it; wrongKey answers
     *  another one. */
    QString serverKey;
    bool wrongKey = false;
    /** A device error text given to the next photo reads, and how many. */
    QString photoError;
    int photoErrorCount = 0;
    /** How many of the next reads of one log record answer a page in
     *  place of the record: a plain page when logPageError is empty, else
     *  a failure page with that device error text. */
    int logPageCount = 0;
    QString logPageError;
    /** The login challenge and the answer constants the device checks. */
    quint16 loginKey = 4321;
    quint16 loginMultiply = 0, loginAdd = 0, loginXor = 0;
    bool loginConfigured = false;
    /** The device's numeric password for the hashed login. */
    quint32 loginPassword = 1234;

    /** The device's clock: this machine's local time plus the offset. */
    QDateTime Now() const;

    /* Internal log ring */
    /** Next record number (the diagnostics "LogRecord"). */
    int LogNext() const { return m_next; }
    /** Oldest record present ("LogOldest"); the next number when empty. */
    int LogOldest() const;
    int LogCount() const { return m_count; }
    /** How added test records look; empty texts keep the generated ones. */
    struct TRecordOptions {
        int photoEvery = 0;      // every n-th record names a photo (0: none)
        int truncatedEvery = 0;  // every n-th of those photos is truncated
        QString result;          // result text, e.g. "0.085" (any text)
        QString first, last;     // the person tested
        qint64 ageSecs = 0;      // the last record is this old on the device clock
    };
    /** Adds records dated from the device clock, one second apart; every
     *  photoEvery-th record names a photo stored on the SD card, and every
     *  truncatedEvery-th of those photos is a truncated JPEG. The records
     *  are mirrored into the SD-card service log of their day. */
    void AddLogRecords(int count, const TRecordOptions &options);
    void ClearLog();
    /** Places the ring so that the next record gets this number (empty). */
    void ResetLog(int next);
    /** The device CSV line of a record, with or without its number. */
    QString LogLine(int recordNo, bool showIndex) const;

    /* SD card */
    void PutFile(const QString &path, const QByteArray &bytes);
    void AppendFile(const QString &path, const QByteArray &bytes);
    bool GetFile(const QString &path, QByteArray *bytes) const;
    bool RemoveFile(const QString &path);
    /** Sub-folder and file names directly under a folder. */
    void ListFolder(const QString &path, QStringList *folders, QStringList *files) const;
    /** Image path of a photo number for this device's firmware layout. */
    QString PhotoPath(int n) const;

    /** Sets a configuration item; false when there is no such item. */
    bool SetConfigItem(int id, quint32 value);
    quint32 ConfigItem(int id) const { return id >= 0 && id < ConfigItemCount ? m_config[id] : 0; }

    /** Answers one request target. */
    TSimReply Handle(const QByteArray &target);

    QStringList requestLog;
    int requestCount = 0;
    /** Numbers of the ring's records sent at least once in a log download
     *  (emptied with the ring). */
    QSet<int> servedRecords;

private:
    struct TRecord {
        QDateTime when;
        int photo = -1;
        QString first, last;
        int resultMilli = 0;
        QString resultText;
    };
    struct TFile {
        QString displayPath;
        QByteArray bytes;
    };
    static QString Key(const QString &path);

    TSimReply Page(const QString &page, const QString &content, bool success = true,
                   const QString &error = QString()) const;
    TSimReply Error(const QString &page, const QString &error) const { return Page(page, QString(), false, error); }
    TSimReply Data(const QByteArray &bytes, const QString &fileName) const;

    TSimReply Status(const QString &page);
    TSimReply Diagnostics(const QString &page, const QMap<QString, QString> &q);
    TSimReply Config(const QString &page, const QMap<QString, QString> &q);
    TSimReply SampleSystem(const QString &page, const QMap<QString, QString> &q);
    TSimReply Messages(const QString &page, const QMap<QString, QString> &q);
    TSimReply Login(const QString &page, const QMap<QString, QString> &q);
    TSimReply FileRead(const QString &page, const QMap<QString, QString> &q);
    TSimReply FileOp(const QString &page, const QMap<QString, QString> &q);
    TSimReply FileWrite(const QString &page, const QMap<QString, QString> &q);
    TSimReply Camera(const QString &page, const QMap<QString, QString> &q);
    TSimReply Log(const QString &page, const QMap<QString, QString> &q);
    QByteArray MakePhoto(int n, bool truncated) const;

    quint32 m_config[ConfigItemCount] = {};
    quint16 m_ss[SSItemCount] = {};
    QString m_messages[MessageCount];
    QVector<TRecord> m_ring;
    int m_next = 0;
    int m_count = 0;
    int m_nextPhoto = 1;
    int m_photoSerial = 0;
    QMap<QString, TFile> m_files;
    QByteArray m_upload;
    QString m_uploadPath;
    bool m_uploadEncrypted = false;
    bool m_uploadOpen = false;
    int m_testCount = 0;
};

} // namespace QvSim
