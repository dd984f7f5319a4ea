// Host for bench_hostile.py: the web server with its own endpoints on a
// plain and an encrypted port, over a scratch SQLite database holding a
// device log large enough that a download outlasts the socket buffers.
//
//   hostilebenchhost <port> <tls port> <key file> <certificate file> <rows> [auth]
//
// With "auth", web authentication is on with one user, "bench" with the
// password "secret". Prints "ready" once both ports listen; runs until
// killed.
#include <QCoreApplication>

#include <cstdio>
#include <memory>

#include "data/svsdatabase.h"
#include "foundation/webusers.h"
#include "platform/systemfunctions.h"
#include "server/ethernetserver.h"
#include "tests/web/webtestenv.h"
#include "web/httpserver.h"

int main(int argc, char **argv)
{
    Quorvel::Platform::UseQtEventDispatcher(); // as the server program does
    QCoreApplication app(argc, argv);
    if (argc < 6) {
        std::fprintf(stderr, "usage: hostilebenchhost <port> <tls port> <key> <certificate> <rows>\n");
        return 2;
    }
    const quint16 port = quint16(QByteArray(argv[1]).toUInt());
    const quint16 tlsPort = quint16(QByteArray(argv[2]).toUInt());
    const int rows = QByteArray(argv[5]).toInt();

    QvTest::TWebTestEnv env; // settings with a scratch database, socket operations, clock
    if (argc > 6 && QByteArray(argv[6]) == "auth")
        env.EnableAuthentication({Quorvel::TWebUser(QStringLiteral("bench"), QStringLiteral("secret"), false)});
    {
        Quorvel::Database::TQVSDatabase database(env.settings, env.settings->GetDb());
        if (!database.Initialise(true).IsOk())
            return 1;
        auto *sql = database.GetBackend();
        sql->BeginTransaction();
        for (int i = 0; i < rows; ++i) {
            sql->Exec(QStringLiteral("INSERT INTO DeviceLogs (DevicesID, recordNo, date, time, serial, type, "
                                     "outcome, result, firstName, lastName, offsetFromUTC) VALUES "
                                     "(1, ?, '2024-03-05', '03:04:05', '00000001', 'Normal Test', "
                                     "'Test Successful', ?, 'Ann', 'Lee', 19800)"),
                      {i, QString::number(i)});
        }
        sql->CommitTransaction();
    }

    using Quorvel::Server::THTTPServer;
    THTTPServer plain(port, nullptr, QString(), false, QString(), QString());
    THTTPServer tls(tlsPort, nullptr, QString(), true, QString::fromLocal8Bit(argv[3]),
                    QString::fromLocal8Bit(argv[4]));
    if (!plain.Start() || !tls.Start()) {
        std::fprintf(stderr, "cannot listen: %s %s\n", qPrintable(plain.GetServer()->GetErrors().join(", ")),
                     qPrintable(tls.GetServer()->GetErrors().join(", ")));
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    return app.exec();
}
