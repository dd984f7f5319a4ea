// qv_simdevice: a fleet of simulated testing devices steered through standard input (see README.md).
#include "platform/systemfunctions.h"
#include "tools/simdevice/simfleet.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <cstdio>
#include <memory>
#include <unistd.h>

namespace {

void Usage()
{
    std::fprintf(stderr,
                 "usage: qv_simdevice [--listen PORT | --connect HOST:PORT] [--count N] [--serial FIRST]\n"
                 "                    [--firmware TEXT] [--tls --cert FILE --key FILE [--ca FILE]]\n"
                 "                    [--reconnect-ms MS] [--demo]\n"
                 "Commands are read from standard input, one per line; see README.md.\n");
}

// Results the demonstration records carry: mostly none, now and then one
// above any usual limit.
const char *DemoResult(int n) { return n % 4 == 3 ? "0.085" : "0.000"; }

// A demonstration log for every device: a dozen tests, every third with a
// photo, two of them over the limit; then one more test every
// intervalMs on the next device in turn.
void StartDemo(QvSim::TSimFleet &fleet, int count, QTimer &timer, int intervalMs)
{
    for (int i = 0; i < count; ++i) {
        const QString device = QStringLiteral("#%1").arg(i);
        // Spread over the last two hours, each device a little apart.
        const int skew = i * 97;
        fleet.Execute(QStringLiteral("log %1 add 5 photos=3 result=0.000 age=%2").arg(device).arg(7200 + skew));
        fleet.Execute(QStringLiteral("log %1 add 1 photos=3 result=0.052 age=%2").arg(device).arg(5400 + skew));
        fleet.Execute(QStringLiteral("log %1 add 5 photos=3 result=0.000 age=%2").arg(device).arg(3600 + skew));
        fleet.Execute(QStringLiteral("log %1 add 1 photos=3 result=0.118 age=%2").arg(device).arg(600 + skew));
    }
    auto next = std::make_shared<int>(0);
    QObject::connect(&timer, &QTimer::timeout, &timer, [&fleet, count, next] {
        const int n = (*next)++;
        fleet.Execute(QStringLiteral("log #%1 add 1 photos=2 result=%2").arg(n % count).arg(QLatin1String(DemoResult(n))));
    });
    timer.start(intervalMs);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    Quorvel::Platform::RaiseOpenFileLimit();
    QvSim::TFleetOptions options;
    int count = 0;
    bool demo = false;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        const QString &a = args.at(i);
        const QString next = i + 1 < args.size() ? args.at(i + 1) : QString();
        if (a == QLatin1String("--listen")) {
            options.listenPort = quint16(next.toUInt());
            ++i;
        } else if (a == QLatin1String("--connect")) {
            const int colon = next.lastIndexOf(QLatin1Char(':'));
            options.connectHost = next.left(colon);
            options.connectPort = quint16(next.mid(colon + 1).toUInt());
            ++i;
        } else if (a == QLatin1String("--count")) {
            count = next.toInt();
            ++i;
        } else if (a == QLatin1String("--serial")) {
            options.firstSerial = next.toLongLong();
            ++i;
        } else if (a == QLatin1String("--firmware")) {
            options.firmware = next;
            ++i;
        } else if (a == QLatin1String("--tls")) {
            options.tls = true;
        } else if (a == QLatin1String("--cert")) {
            options.certFile = next;
            ++i;
        } else if (a == QLatin1String("--key")) {
            options.keyFile = next;
            ++i;
        } else if (a == QLatin1String("--ca")) {
            options.caFile = next;
            ++i;
        } else if (a == QLatin1String("--reconnect-ms")) {
            options.reconnectMs = next.toInt();
            ++i;
        } else if (a == QLatin1String("--demo")) {
            demo = true;
        } else {
            Usage();
            return 2;
        }
    }
    if ((!options.connectHost.isEmpty() && options.connectPort == 0) || (demo && count < 1)) {
        Usage();
        return 2;
    }

    QvSim::TSimFleet fleet(options);
    QObject::connect(&fleet, &QvSim::TSimFleet::QuitRequested, &app, &QCoreApplication::quit,
                     Qt::QueuedConnection);
    QString ready = QStringLiteral("ready");
    if (count > 0) {
        const QString added = fleet.Execute(QStringLiteral("add %1").arg(count));
        if (!added.startsWith(QLatin1String("ok"))) {
            std::fprintf(stdout, "%s\n", qPrintable(added));
            return 1;
        }
        if (count <= 64)
            ready += added.mid(2);
    }
    QTimer demoTimer;
    if (demo)
        StartDemo(fleet, count, demoTimer, 20000);
    std::fprintf(stdout, "%s\n", qPrintable(ready));
    std::fflush(stdout);

    // One command per line on standard input; the end of input ends the
    // program, so a test that dies takes its devices with it. A
    // demonstration runs on without input until it is interrupted.
    QByteArray pending;
    QSocketNotifier notifier(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, [&] {
        char buffer[65536];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
            notifier.setEnabled(false);
            if (!demo)
                app.quit();
            return;
        }
        pending.append(buffer, int(n));
        int eol;
        while ((eol = pending.indexOf('\n')) >= 0) {
            const QString line = QString::fromUtf8(pending.left(eol)).trimmed();
            pending.remove(0, eol + 1);
            if (line.isEmpty())
                continue;
            const QString answer = fleet.Execute(line);
            std::fprintf(stdout, "%s\n", qPrintable(answer));
            std::fflush(stdout);
        }
    });
    return app.exec();
}
