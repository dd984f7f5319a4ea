// Fuzz target: a whole web connection through the real engine, the real
// handler table and the real authentication callback, on a real SQLite
// database with the schema. The input is what the client sends, handed over
// in pieces whose sizes come from the first byte, which also says whether
// web authentication is on (with one configured user) or off. Requests reach
// every endpoint with arbitrary paths, credentials and query parameters,
// the log queries' filter and order items included. Nothing may read or
// write outside the session's buffers, and a connection without credentials
// to an authenticating server is never answered with 200.
#include "data/svsdatabase.h"
#include "foundation/servercontext.h"
#include "foundation/settings.h"
#include "foundation/webroot.h"
#include "platform/dataprotection.h"
#include "web/cgitable.h"
#include "web/httpd/httpd.h"
#include "web/httpserver.h"
#include "web/webreply.h"

#include "QvWebClientFiles.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

struct TFeed
{
    const uint8_t *data;
    size_t size;
    size_t at;
    size_t piece;
    bool authenticated;
    QByteArray written;
};

TFeed g_feed;

int32_t FeedRead(TQK_NetHandle *, void *dst, int32_t maximum, int32_t)
{
    if (maximum < 1)
        abort();
    if (g_feed.at >= g_feed.size)
        return TQK_NET_TIMEOUT;
    size_t n = g_feed.size - g_feed.at;
    n = n < g_feed.piece ? n : g_feed.piece;
    n = n < size_t(maximum) ? n : size_t(maximum);
    std::memcpy(dst, g_feed.data + g_feed.at, n);
    g_feed.at += n;
    return int32_t(n);
}

bool SinkWrite(TQK_NetHandle *, const void *data, uint32_t count)
{
    g_feed.written.append(static_cast<const char *>(data), int(count));
    return true;
}

const TQK_HTTPServerConfig kConfig = {"/index.html", "/", "Quorvel Server"};

std::shared_ptr<Quorvel::Server::TQVSSettings> g_settings;
Quorvel::Database::TQVSDatabase *g_database = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    qputenv("TZ", "UTC");
    qputenv("QT_LOGGING_RULES", "*=false");
    static QCoreApplication app(*argc, *argv);
    static QTemporaryDir dir;
    if (!dir.isValid())
        abort();
    const QString keyFile = dir.filePath(QStringLiteral("machine.key"));
    qputenv("QUORVEL_KEY_FILE", QFile::encodeName(keyFile));
    Quorvel::Platform::InstallDataProtector(std::make_shared<Quorvel::Platform::TMachineKeyProtector>(keyFile));
    g_settings = std::make_shared<Quorvel::Server::TQVSSettings>(dir.filePath(QStringLiteral("QuorvelServer.ini")));
    Quorvel::Database::TQKSQLSettings profile;
    profile.SetType(Quorvel::Database::TQKSQLSettings::SQLite);
    profile.SetConnectionName(QStringLiteral("Default"));
    profile.SetDatabaseName(dir.filePath(QStringLiteral("qvs.db")));
    g_settings->SetDb(profile);
    g_settings->SetWebAuthUsers({Quorvel::TWebUser(QStringLiteral("admin"), QStringLiteral("secret"), false)});
    g_settings->SyncToFile();
    Quorvel::Server::SetServerSettings(g_settings);
    g_database = new Quorvel::Database::TQVSDatabase(g_settings, profile);
    if (!g_database->Initialise(true).IsOk())
        abort();

    static TQK_NetIfOps ops{};
    ops.read = FeedRead;
    ops.write = SinkWrite;
    NetIf_SetOps(&ops);
    Quorvel::MountWebRoot(QStringLiteral("/"), true, QvWebClientFiles);
    HTTPd_SetServerConfig(&kConfig);
    Cgi_SetHandlerTable(CgiHandlerTable);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    g_feed.data = data + 1;
    g_feed.size = size - 1;
    g_feed.at = 0;
    g_feed.piece = size_t(data[0] % 64) + 1;
    g_feed.authenticated = (data[0] & 0x40) != 0;
    g_feed.written.clear();
    g_settings->SetWebAuthAuthenticate(g_feed.authenticated);

    // The engine's buffers as the web server has them, on the heap so the
    // sanitizer sees any step outside them.
    const uint32_t capacity = 2048;
    std::unique_ptr<char[]> rx(new char[capacity]);
    std::unique_ptr<char[]> tx(new char[capacity]);
    TQK_NetHandle handle{};
    TQK_HTTPSession session;
    Quorvel::Server::TSessionDatabase database(g_database);
    HTTPd_InitSession(&session, &database, &handle, rx.get(), capacity, tx.get(), capacity);
    session.options = HTTPD_OPT_KEEPALIVE;
    session.authCallback = Quorvel::Server::AuthenticateWebRequest;
    HTTPd_Run(&session, nullptr, nullptr);
    if (session.rxHeld >= capacity || session.rxLineSize > session.rxHeld + 1)
        abort();

    // With authentication on, a connection that sent no credentials at all
    // never gets a 200.
    if (g_feed.authenticated && g_feed.written.contains("HTTP/1.1 200")) {
        const QByteArray input = QByteArray(reinterpret_cast<const char *>(data + 1), int(size - 1)).toLower();
        if (!input.contains("authorization"))
            abort();
    }
    return 0;
}
