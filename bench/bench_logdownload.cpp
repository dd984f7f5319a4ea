// A full device ring (7696 records) downloaded from a simulated device on
// loopback into a fresh SQLite file with SyncInternalLogToDatabase, without
// photos and with a photo on every tenth record, against a plain C client
// fetching the same bytes (the whole log in one request, then every photo)
// from the same device in the same run. Samples alternate; medians and the
// time ratio are printed.
//
// Which path this is: the device vocabulary's own loop over the ring
// (SyncInternalLogToDatabase, batches of 250 stored through one connection,
// each batch's new rows decided inside its store's transaction, as the
// server decides them). The server's sessions take another road: 20-record
// passes of the log pass whose stores go through the database writer; the
// fleet benchmark (bench_device_fleet.py) measures that one.
#include "bench/plainhttpclient.h"
#include "bench/simthread.h"
#include "comms/commsapi.h"
#include "data/database.h"
#include "platform/systemfunctions.h"
#include "tests/support/fixedsettings.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QUrl>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace Quorvel;
using namespace Quorvel::Database;

namespace {

constexpr int kRing = 7696;

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

QString FreshDatabase(QTemporaryDir &dir, const QString &serial, int n)
{
    const QString path = dir.filePath(QStringLiteral("log%1.db").arg(n));
    TQKSQLSettings profile;
    profile.SetType(TQKSQLSettings::SQLite);
    profile.SetConnectionName(QStringLiteral("BenchLog"));
    profile.SetDatabaseName(path);
    TQVDatabase db(std::make_shared<QvTest::TFixedSettings>(), profile);
    db.Initialise(true);
    db.GetBackend()->Exec(QStringLiteral("INSERT INTO Devices (serial, connected) VALUES (?, 0)"), {serial});
    return path;
}

double RunOurs(quint16 port, const QString &dbPath, bool photos, int *stored)
{
    TQKSQLSettings profile;
    profile.SetType(TQKSQLSettings::SQLite);
    profile.SetConnectionName(QStringLiteral("BenchLog"));
    profile.SetDatabaseName(dbPath);
    TQVDatabase db(std::make_shared<QvTest::TFixedSettings>(), profile);
    TCommsAPI api;
    TCommsManagerSettings settings = api.GetConfig();
    settings.SetHostAndPort(QStringLiteral("127.0.0.1:%1").arg(port));
    api.SetConfig(settings);
    api.OpenConnectionBlocking();
    QElapsedTimer clock;
    clock.start();
    TDiagnostics diagnostics;
    api.GetDiagnostics(diagnostics);
    api.SetFirmwareVersion(diagnostics.GetFirmware());
    TDeviceLog rows;
    const TCommsManagerResult result = api.SyncInternalLogToDatabase(
        &db, diagnostics, rows, TCommsAPI::LogStore | (photos ? TCommsAPI::LogPhotos : 0), nullptr);
    const double seconds = double(clock.nsecsElapsed()) / 1e9;
    if (!result.IsSuccess())
        std::fprintf(stderr, "download failed: %s\n", qPrintable(result.GetError()));
    *stored = rows.GetRowCount();
    return seconds;
}

double RunPlain(quint16 port, int photoCount)
{
    const int fd = PlainHttp_Connect(port);
    QElapsedTimer clock;
    clock.start();
    PlainHttp_Exchange(fd, "GET /log.cgi?downloadInternal&initial=-1&size=-1&showIndex HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                           "Connection: keep-alive\r\nConnection: qvu-keep-alive\r\n\r\n",
                       "\r\n0\r\n\r\n");
    for (int n = 1; n <= photoCount; ++n) {
        const QByteArray path = QUrl::toPercentEncoding(TCommsAPI::ImagePathInFolders(n));
        const QByteArray request = "GET /FR.cgi?P=" + path
                                   + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\nConnection: "
                                     "qvu-keep-alive\r\n\r\n";
        PlainHttp_Exchange(fd, request.constData(), "\r\n0\r\n\r\n");
    }
    const double seconds = double(clock.nsecsElapsed()) / 1e9;
    PlainHttp_Close(fd);
    return seconds;
}

} // namespace

int main(int argc, char **argv)
{
    Quorvel::Platform::UseQtEventDispatcher();
    QCoreApplication app(argc, argv);
    const int samples = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
    QvBench::TSimThread sim;
    const QList<quint16> ports = sim.Add(2);
    const QStringList serials = {QStringLiteral("10000001"), QStringLiteral("10000002")};
    sim.Execute(QStringLiteral("log #0 reset 100"));
    sim.Execute(QStringLiteral("log #0 add %1").arg(kRing));
    sim.Execute(QStringLiteral("log #1 reset 100"));
    sim.Execute(QStringLiteral("log #1 add %1 photos=10").arg(kRing));
    QTemporaryDir dir;
    int n = 0;
    for (const bool photos : {false, true}) {
        const int device = photos ? 1 : 0;
        std::vector<double> ours, plain;
        int stored = 0;
        for (int s = 0; s < samples; ++s) {
            // Alternated: ours first in even samples, the plain client first in odd ones.
            if (s % 2 == 1)
                plain.push_back(RunPlain(ports.at(device), photos ? kRing / 10 : 0));
            ours.push_back(RunOurs(ports.at(device), FreshDatabase(dir, serials.at(device), n++), photos, &stored));
            if (s % 2 == 0)
                plain.push_back(RunPlain(ports.at(device), photos ? kRing / 10 : 0));
        }
        const double o = Median(ours);
        const double p = Median(plain);
        std::printf("ring of %d records%s: SyncInternalLogToDatabase (device vocabulary's ring loop, not the server's "
                    "log pass) median %.2f s (range %.2f to %.2f; %.0f "
                    "records/s, %d stored) | plain C fetch median %.3f s (range %.3f to %.3f; %.0f records/s) | "
                    "time ours / plain %.1f (above 1 = ours slower)\n",
                    kRing, photos ? ", photo on every tenth" : ", no photos", o,
                    *std::min_element(ours.begin(), ours.end()), *std::max_element(ours.begin(), ours.end()),
                    kRing / o, stored, p, *std::min_element(plain.begin(), plain.end()),
                    *std::max_element(plain.begin(), plain.end()), kRing / p, p > 0 ? o / p : 0.0);
    }
    return 0;
}
