// Host for bench_web.sh: runs the web server on a port with a built-in file
// of 100 KB and a small cgi reply, and writes the same bytes into a folder
// for the reference server to serve from disk.
//
//   webbenchhost <port> <folder>
//
// Prints "ready" once listening; runs until killed.
#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <cstdio>

#include "foundation/ctoolkit/vfs.h"
#include "platform/systemfunctions.h"
#include "server/ethernetserver.h"
#include "tests/web/webtestenv.h"
#include "web/httpd/cgi.h"
#include "web/httpserver.h"

namespace {

QByteArray g_big;
const char kSmall[] = "{\n    \"ServerState\": \"Running\",\n    \"ServerError\": \"None\",\n"
                      "    \"DevicesEnabled\": 1000,\n    \"DevicesConnected\": 987\n}\n";

void Small(TQK_HTTPSession *s)
{
    HTTPd_SetResponse(s, HTTPD_TYPE_JSON, 0, true);
    HTTPd_SendHeaders(s, true);
    HTTPd_WriteBytes(s, kSmall, sizeof kSmall - 1);
}

const TQK_CgiEntry kCgi[] = {{"small", Small}, {nullptr, nullptr}};
TQK_VfsEmbeddedFile g_files[] = {
    {"/big.js", 0, nullptr, 0},
    {nullptr, 0, nullptr, 0},
};

} // namespace

int main(int argc, char **argv)
{
    Quorvel::Platform::UseQtEventDispatcher(); // as the server program does
    QCoreApplication app(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: webbenchhost <port> <folder>\n");
        return 2;
    }
    const quint16 port = quint16(QByteArray(argv[1]).toUInt());
    const QDir folder(QString::fromLocal8Bit(argv[2]));
    folder.mkpath(QStringLiteral("."));

    // 100 KB of script-like text.
    while (g_big.size() < 100 * 1024)
        g_big += "function f" + QByteArray::number(g_big.size()) + "(a,b){return a+b*2;}\n";
    g_big.truncate(100 * 1024);
    g_files[0].data = reinterpret_cast<const unsigned char *>(g_big.constData());
    g_files[0].size = uint32_t(g_big.size());
    QFile big(folder.filePath(QStringLiteral("big.js")));
    QFile small(folder.filePath(QStringLiteral("small.json")));
    if (!big.open(QIODevice::WriteOnly) || !small.open(QIODevice::WriteOnly))
        return 1;
    big.write(g_big);
    small.write(kSmall, sizeof kSmall - 1);
    big.close();
    small.close();

    QvTest::TWebTestEnv env; // settings with a scratch database, socket operations, clock

    // Mounted before the server, which then keeps this table.
    Vfs_MountEmbedded(0, "/", g_files);
    Quorvel::Server::THTTPServer server(port, nullptr, QString(), false, QString(), QString());
    Cgi_SetHandlerTable(kCgi);
    if (!server.Start()) {
        std::fprintf(stderr, "cannot listen on %u\n", unsigned(port));
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    return app.exec();
}
