// Endpoints of the web API other than the log queries (web/cgilogquery.cpp).
#include "web/cgiendpoints.h"

#include <QCollator>
#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkInterface>
#include <QRegularExpression>

#include <algorithm>
#include <mutex>

#include "data/devicestate.h"
#include "data/locationconfig.h"
#include "data/svsdatabase.h"
#include "foundation/servercontext.h"
#include "foundation/serverstatus.h"
#include "foundation/settings.h"
#include "server/devicemanager.h"
#include "web/webreply.h"

namespace Quorvel {
namespace Server {

namespace {

std::mutex g_mutex; // guards the two settings below
// Empty until SetDocumentsFolder gives a folder. GetDocumentsFolder then answers the default
// instead, so read the setting through it and not directly.
QString g_documentsFolder;
// An empty function means no source was set, and GetWebDeviceCounts asks the device manager
// instead.
std::function<TWebDeviceCounts()> g_deviceCounts;

// Bytes cgi_docs reads and writes at a time, through a buffer on the stack. A document of 2500
// bytes goes out as 1000, 1000 and 500.
constexpr qint64 kDocumentPiece = 1000;

// The newest of several versions of a document: numbers in the names compare
// by value ("V10" is newer than "V9"), letter case is ignored.
QString NewestVersion(const QStringList &names)
{
    // The locale is fixed so that the choice doesn't depend on the machine's regional settings.
    QCollator collator{QLocale(QLocale::English, QLocale::UnitedStates)};
    collator.setNumericMode(true);
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    // The list must not be empty, since the result of max_element is dereferenced unchecked;
    // cgi_docs answers 404 before it gets here. Of names that compare equal, the first one wins.
    return *std::max_element(names.begin(), names.end(),
                             [&](const QString &a, const QString &b) { return collator.compare(a, b) < 0; });
}

// Every non-loopback address of the machine, joined by ",".
QString HostAddresses()
{
    QStringList addresses;
    for (const QHostAddress &address : QNetworkInterface::allAddresses()) {
        if (address.isLoopback())
            continue;
        QString text = address.toString();
        // An IPv6 link-local address carries its interface after a "%". It means something only on
        // this machine, so "fe80::1%eth0" is listed as "fe80::1".
        const int scope = text.indexOf(QLatin1Char('%'));
        if (scope >= 0)
            text.truncate(scope);
        addresses << text;
    }
    return addresses.join(QLatin1Char(','));
}

} // namespace

// Takes effect with the next request, since cgi_docs asks for the folder each time. An empty text
// restores the default.
void SetDocumentsFolder(const QString &folder)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_documentsFolder = folder;
}

QString GetDocumentsFolder()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_documentsFolder.isEmpty())
        return g_documentsFolder;
    return QCoreApplication::applicationDirPath() + QStringLiteral("/manuals");
}

void SetWebDeviceCountSource(std::function<TWebDeviceCounts()> source)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_deviceCounts = std::move(source);
}

TWebDeviceCounts GetWebDeviceCounts()
{
    // The source is copied under the lock and called after its release. Called under it, a source
    // that itself sets a new source would deadlock, as the mutex is not recursive, and a slow one
    // would hold up every other user of these settings. A replaced source may therefore still be
    // running for a moment after SetWebDeviceCountSource has returned.
    std::function<TWebDeviceCounts()> source;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        source = g_deviceCounts;
    }
    if (source)
        return source();
    TWebDeviceCounts counts;
    // The shared pointer keeps the manager alive across both calls, even if the server lets go of
    // it meanwhile. Without a manager both counts stay 0.
    if (const std::shared_ptr<TDeviceManager> manager = GetDeviceManager()) {
        counts.enabled = manager->GetEnabledDeviceCount();
        counts.connected = manager->GetConnectedDeviceCount();
    }
    return counts;
}

QString PublishedErrorText(int errorCode, const QString &errorText)
{
    // A throwaway status, filled with the code alone, so that the test for database errors and the
    // name stay those of TServerStatus.
    TServerStatus status;
    status.errorCode = errorCode;
    if (status.IsDatabaseError())
        return status.GetErrorName();
    return errorText;
}

QString PublishedDatabaseText(const QString &errorText)
{
    const std::shared_ptr<TQVSSettings> settings = GetServerSettings();
    if (!settings)
        return errorText;
    const Database::TQKSQLSettings profile = settings->GetDb();
    QStringList details{profile.GetAddress(), profile.GetDatabaseName(), profile.GetUserName()};
    // Port 0 is left out: as a detail it would turn every "0" standing alone in the message into
    // "***".
    if (profile.GetPort() != 0)
        details << QString::number(profile.GetPort());
    QString text = errorText;
    // The details are replaced one after another, each in the result of the one before. An empty
    // one is skipped because its pattern would match the empty places between non-word characters
    // and put "***" there.
    for (const QString &detail : details) {
        if (detail.isEmpty())
            continue;
        // Whole words only, so a short name never cuts into other words.
        const QRegularExpression word(QStringLiteral("(?<!\\w)") + QRegularExpression::escape(detail)
                                          + QStringLiteral("(?!\\w)"),
                                      QRegularExpression::CaseInsensitiveOption);
        text.replace(word, QStringLiteral("***"));
    }
    return text;
}

namespace {

// The status badge's summary as last sent, kept until the state or a count
// changes: the web client asks for it every few seconds from every open page.
struct TSummaryText
{
    int state = -1;
    int errorCode = -1;
    QString errorText;
    int enabled = -1;
    int connected = -1;
    // Null until the first summary is made; Shows relies on this to refuse the initial values.
    QByteArray text;

    // Compares every value the summary is made from. A member added to the summary must be
    // compared here too, or pages would go on getting its old value.
    bool Shows(const TServerStatus &status, const TWebDeviceCounts &counts) const
    {
        return state == status.state && errorCode == status.errorCode && errorText == status.errorText
               && enabled == counts.enabled && connected == counts.connected && !text.isNull();
    }
};
std::mutex g_summaryMutex;
TSummaryText g_summary;

// A JSON reply of text written before.
void SendJsonText(TQK_HTTPSession *session, const QByteArray &text)
{
    // Opens the reply and writes the text as it is. The caller may write more afterwards, as
    // cgi_deviceList does with its line break.
    StartReply(session, HTTPD_TYPE_JSON);
    HTTPd_WriteBytes(session, text.constData(), uint32_t(text.size()));
}

} // namespace

void cgi_serverStatus(TQK_HTTPSession *session)
{
    // Status and counts are read once, so the comparison, the reply and the kept summary all rest
    // on the same values.
    const TServerStatus status = GetServerStatus();
    const TWebDeviceCounts counts = GetWebDeviceCounts();
    const bool summary = SessionQuery(session).hasQueryItem(QStringLiteral("summary"));
    QByteArray summaryText;
    if (summary) {
        // Only the copy is made under the lock; sending happens after it, so a slow client doesn't
        // hold up the others. A null copy means the kept text doesn't fit and a new one must be
        // made.
        std::lock_guard<std::mutex> lock(g_summaryMutex);
        if (g_summary.Shows(status, counts))
            summaryText = g_summary.text;
    }
    if (!summaryText.isNull()) {
        SendJsonText(session, summaryText);
        return;
    }
    QJsonObject object{
        {QStringLiteral("State"), status.GetStateName()},
        {QStringLiteral("Error"), status.GetErrorName()},
        {QStringLiteral("ErrorString"), PublishedErrorText(status.errorCode, status.errorText)},
        {QStringLiteral("DeviceCount"), counts.enabled},
        {QStringLiteral("ConnectedDeviceCount"), counts.connected},
    };
    if (summary) {
        summaryText = QJsonDocument(object).toJson(QJsonDocument::Indented) + '\n';
        {
            // Two threads may both find the text outdated and both make a new one. The later one
            // stays, which does no harm because Shows compares it again on each request.
            std::lock_guard<std::mutex> lock(g_summaryMutex);
            // The values must follow the order of TSummaryText's fields: several are plain ints,
            // so a swap would compile and the comparison would go wrong.
            g_summary = TSummaryText{status.state, status.errorCode, status.errorText,
                                     counts.enabled, counts.connected, summaryText};
        }
        SendJsonText(session, summaryText);
        return;
    }
    // With a fixed offset the ISO text carries its zone, as in "08:00:00+02:00"; a local time
    // would be written without one. An invalid start time gives an empty string.
    const QDateTime start = status.startTime;
    object.insert(QStringLiteral("StartupTime"),
                  start.isValid() ? start.toOffsetFromUtc(start.offsetFromUtc()).toString(Qt::ISODate) : QString());
    const QString addresses = HostAddresses();
    // Without settings these six members are missing from the reply, not sent as zero or empty.
    if (const std::shared_ptr<TQVSSettings> settings = GetServerSettings()) {
        object.insert(QStringLiteral("HTTPServerEnabled"), settings->GetWebServerEnabled());
        object.insert(QStringLiteral("HTTPServerPort"), int(settings->GetWebServerPort()));
        object.insert(QStringLiteral("HTTPServerSSLEnabled"), settings->GetWebServerEncryptedEnabled());
        object.insert(QStringLiteral("HTTPServerSSLPort"), int(settings->GetWebServerEncryptedPort()));
        object.insert(QStringLiteral("DeviceServerPort"), int(settings->GetDevicePort()));
        object.insert(QStringLiteral("DatabaseType"), Database::SQLTypeToDisplayName(settings->GetDb().GetType()));
    }
    object.insert(QStringLiteral("HTTPServerIP"), addresses);
    object.insert(QStringLiteral("HTTPServerSSLIP"), addresses);
    object.insert(QStringLiteral("DeviceServerIP"), addresses);
    object.insert(QStringLiteral("ServerVersion"), GetServerVersion());
    Database::TQVSDatabase *database = SessionDatabase(session);
    // -1 tells the client that this session has no database.
    object.insert(QStringLiteral("DBVersion"), database ? database->GetDBVersion() : -1);
    SendJson(session, object);
}

void cgi_deviceStatus(TQK_HTTPSession *session)
{
    const QString serial = SessionQuery(session).queryItemValue(QStringLiteral("serial"), QUrl::FullyDecoded);
    if (serial.isEmpty()) {
        WriteJsonError(session, QStringLiteral("Missing serial number parameter."));
        return;
    }
    // The live status of a device reporting in this run; the stored one
    // otherwise (the database gets the live one at most 30 s later).
    const std::shared_ptr<TDeviceManager> manager = GetDeviceManager();
    QJsonObject status = manager ? manager->LiveState().GetStatus(serial) : QJsonObject();
    Database::TQVSDatabase *database = SessionDatabase(session);
    if (status.isEmpty() && database)
        status = database->ReadJsonColumn(QStringLiteral("Status"), QStringLiteral("Devices"), serial);
    if (status.isEmpty()) {
        WriteJsonError(session, QStringLiteral("Device with this serial number doesn't exist in database."));
        return;
    }
    SendJson(session, status);
}

QByteArray DeviceListFromDatabase(Database::TQVSDatabase &database)
{
    const QList<Database::TDeviceState> devices = database.GetItemList<Database::TDeviceState>();
    // The maps are read once, before the loop, so the number of queries doesn't grow with the
    // number of devices. Configurations are found by device id, network data by serial number and
    // locations by the configuration's location id.
    const QMap<qint64, Database::TDeviceConfig> configs = database.GetDeviceConfigMap();
    const QMap<QString, QJsonObject> networks =
        database.ReadJsonColumnForAll(TLiveState::Column(TLiveState::Network).column,
                                      TLiveState::Column(TLiveState::Network).table);
    const QMap<qint64, QString> locations = database.GetKeyIdMap(Database::TLocationConfig());
    QList<QByteArray> entries;
    entries.reserve(devices.size());
    for (const Database::TDeviceState &device : devices) {
        // A device without a stored configuration gets a default one, and a missing location or
        // network entry an empty value, so it is still listed.
        const Database::TDeviceConfig config = configs.value(device.GetId());
        entries.append(TLiveState::RenderListEntry(device, config, locations.value(config.GetLocationId()),
                                                   TLiveState::NetworkAddress(networks.value(device.GetSerial()))));
    }
    return TLiveState::ListText(entries);
}

void cgi_deviceList(TQK_HTTPSession *session)
{
    // While the server runs, the device manager's live state holds every
    // device with its state, configuration and address: the list is its
    // text, rebuilt only after a change, and no database is read. While the
    // database is lost the list is empty, as every other query fails.
    const std::shared_ptr<TDeviceManager> manager = GetDeviceManager();
    if (manager && !GetServerStatus().IsDatabaseError()) {
        SendJsonText(session, manager->LiveState().GetDeviceListJson());
    } else {
        Database::TQVSDatabase *database = SessionDatabase(session);
        SendJsonText(session, database ? DeviceListFromDatabase(*database) : TLiveState::ListText({}));
    }
    // Follows the list from either branch, as a separate write.
    HTTPd_WriteBytes(session, "\n", 1);
}

void cgi_test(TQK_HTTPSession *)
{
}

void cgi_docs(TQK_HTTPSession *session)
{
    // Only the presence of "manual" or "brochure" counts, not its value, and "manual" wins when
    // both are given. The request picks a pattern; the file name itself comes from the folder's
    // listing.
    const QUrlQuery query = SessionQuery(session);
    QString pattern;
    if (query.hasQueryItem(QStringLiteral("manual")))
        pattern = QStringLiteral("Quorvel Server Manual V*");
    else if (query.hasQueryItem(QStringLiteral("brochure")))
        pattern = QStringLiteral("Quorvel Server Brochure V*");
    const QString folder = GetDocumentsFolder();
    // Plain files only: never a folder, "." or "..", nor a link out of it.
    const QStringList names =
        QDir(folder).entryList(pattern.isEmpty() ? QStringList() : QStringList{pattern},
                               QDir::Files | QDir::NoSymLinks, QDir::Name | QDir::IgnoreCase);
    if (names.isEmpty()) {
        // The folder is named only in the server's own output, never to
        // the browser.
        qDebug().noquote() << QStringLiteral("Couldn't find file in ") + folder + QStringLiteral(" matching: ") + pattern;
        const QString title = query.hasQueryItem(QStringLiteral("manual"))     ? QStringLiteral("The Quorvel Server manual")
                              : query.hasQueryItem(QStringLiteral("brochure")) ? QStringLiteral("The Quorvel Server brochure")
                                                                               : QStringLiteral("This document");
        HTTPd_SetResponse(session, HTTPD_TYPE_HTML, 0, true);
        // Set before the headers are sent, since the status goes out with them.
        session->status = 404;
        HTTPd_SendHeaders(session, true);
        WriteText(session, QStringLiteral("<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Document not "
                                          "installed</title></head>\n<body><h1>Document not installed</h1>\n<p>") +
                               title + QStringLiteral(" is not installed on this server.</p></body></html>\n"));
        return;
    }
    // A document asked for by kind is its newest version; without a kind the
    // first file of the folder is sent.
    const QString name = pattern.isEmpty() ? names.first() : NewestVersion(names);
    SetAttachmentHeaders(session, name);
    QFile file(folder + QLatin1Char('/') + name);
    if (!file.open(QIODevice::ReadOnly))
        return;
    char piece[kDocumentPiece];
    for (;;) {
        const qint64 n = file.read(piece, sizeof piece);
        // Zero is the end of the file and a negative count a read error; both end the loop. So
        // does a failed write, which saves reading the rest for a client that can't get it.
        if (n <= 0 || !HTTPd_WriteBytes(session, piece, uint32_t(n)))
            break;
    }
}

void cgi_settings(TQK_HTTPSession *session)
{
    const std::shared_ptr<TQVSSettings> settings = GetServerSettings();
    // The limit is 0 when there are no settings.
    SendJson(session, QJsonObject{{QStringLiteral("ResultLimit"), settings ? settings->GetResultLimitUUM().Value() : 0.0}});
}

} // namespace Server
} // namespace Quorvel
