// Fuzz target: the device-client commands whose replies are read by the
// server and the tools, answered by a loopback peer with the input: the
// message list, the sample-system status and platform pages, folder
// listings (SD card and service-log folders, their folder and file names),
// the login pages, the user list and photo copies named by the device. Each
// input runs every command; every request gets the input as the content of
// its page, or as the data of a file, so the fixtures of the data tests
// seed every reader. Nothing may crash, and a photo copy never writes
// outside the folder it was given.
#include "comms/commsapi.h"
#include "data/devicemessages.h"
#include "data/samplesystem.h"
#include "data/userlist.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <cstdlib>
#include <memory>

namespace {

QByteArray g_content;

// Answers each request: a page named after the request's target with the
// content inside, or for a file read the content as chunked data.
class TPeer : public QObject
{
public:
    TPeer()
    {
        if (!m_server.listen(QHostAddress::LocalHost, 0))
            abort();
        QObject::connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection())
                QObject::connect(socket, &QTcpSocket::readyRead, this, [this, socket] { Serve(socket); });
        });
    }
    quint16 Port() const { return m_server.serverPort(); }

private:
    void Serve(QTcpSocket *socket)
    {
        m_buffer += socket->readAll();
        int end;
        while ((end = m_buffer.indexOf("\r\n\r\n")) >= 0) {
            const QByteArray request = m_buffer.left(end);
            m_buffer.remove(0, end + 4);
            QByteArray target = request.mid(4, request.indexOf(" HTTP/1.1") - 4);
            if (target.startsWith('/'))
                target.remove(0, 1);
            const int q = target.indexOf('?');
            const QByteArray page = q < 0 ? target : target.left(q);
            if (page == "FR.cgi") {
                socket->write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
                if (!g_content.isEmpty())
                    socket->write(QByteArray::number(g_content.size(), 16) + "\r\n" + g_content + "\r\n");
                socket->write("0\r\n\r\n");
            } else {
                socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n\r\n<" + page + ">" + g_content + "</" +
                              page + ">");
            }
        }
    }
    QTcpServer m_server;
    QByteArray m_buffer;
};

std::unique_ptr<TPeer> g_peer;
std::unique_ptr<Quorvel::TCommsAPI> g_api;
QTemporaryDir *g_dir = nullptr;

// Every file under root (the photo folder's parent): a copy outside the
// photo folder is a fault.
void ExpectOnlyUnder(const QString &root, const QString &folder)
{
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (!path.startsWith(folder + QLatin1Char('/')) || path.mid(folder.size() + 1).contains(QLatin1Char('/')))
            abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    qputenv("QT_LOGGING_RULES", "*=false");
    static QCoreApplication app(*argc, *argv);
    g_dir = new QTemporaryDir;
    Quorvel::SetDevicePayloadKey("fuzz-payload-key-0123456789abcdefghij");
    Quorvel::TLoginAnswerConstants constants;
    constants.configured = true;
    constants.multiply = 0x3a5;
    constants.add = 11;
    constants.xorMask = 0x5a5a;
    Quorvel::TCommsAPI::SetLoginConstants(constants, constants);
    g_peer = std::make_unique<TPeer>();
    g_api = std::make_unique<Quorvel::TCommsAPI>();
    Quorvel::TCommsManagerSettings settings = g_api->GetConfig();
    settings.SetType(Quorvel::TCommsManagerSettings::Ethernet);
    settings.SetHostAndPort(QStringLiteral("127.0.0.1:%1").arg(g_peer->Port()));
    if (!g_api->SetConfig(settings) || !g_api->OpenConnectionBlocking())
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    g_content = QByteArray(reinterpret_cast<const char *>(data), int(size));
    const int variant = size > 0 ? data[size - 1] : 0;
    if (!g_api->IsConnected() && !g_api->OpenConnectionBlocking())
        abort();
    Quorvel::TCommsAPI &api = *g_api;

    Quorvel::TDeviceMessages messages;
    api.GetMessages(messages);
    Quorvel::TSampleSystemStatus status;
    api.GetSampleSystemStatus(status);
    Quorvel::TPlatformInfo platform;
    api.GetPlatform(platform);

    // Folder listings: SD card, service-log folders, their file names.
    Quorvel::TDirectoryListing listing;
    api.ListDirectory(Quorvel::TCommsAPI::SDCardRoot(), listing);
    (void)listing.GetDirectories(true);
    (void)Quorvel::TCommsAPI::GetServiceLogFiles(listing, 2000 + variant % 30, variant);
    QList<Quorvel::TDirectoryListing> folders;
    api.ListServiceLogFolders(folders, 2000);
    for (const Quorvel::TDirectoryListing &folder : folders)
        (void)Quorvel::TCommsAPI::GetServiceLogFiles(folder, 2000, 0);

    // Login pages.
    (void)api.GetLoginKey();
    (void)api.GetServerKey();
    (void)api.Login();
    (void)Quorvel::TCommsAPI::AccessLevelFromName(QString::fromUtf8(g_content));

    Quorvel::TUserList users;
    api.GetUserList(users);
    (void)users.ToText();

    // Photo copies named by the device's listing.
    QStringList names = listing.GetFiles(false) + listing.GetFiles(true);
    for (const QString &name : names)
        (void)Quorvel::TCommsAPI::ImageNumberFromFileName(name);
    const QString root = g_dir->filePath(QStringLiteral("copies"));
    const QString folder = root + QStringLiteral("/photos");
    api.DownloadImages(folder, names.mid(0, 8));
    ExpectOnlyUnder(root, folder);
    QDir(root).removeRecursively();
    return 0;
}
