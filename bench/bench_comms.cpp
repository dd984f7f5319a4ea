// Device commands per second and their latency (p50, p99) for 1, 10 and 100
// concurrent sessions, each a TCommsAPI on its own thread reading the status
// page of its own simulated device over loopback, against a plain C client
// (blocking keep-alive sockets, one thread per session) sending the same
// request to the same devices in the same run.
//
// Both sides connect every session first and start their clock when all
// are connected. The devices are spread over several simulator threads so
// that the simulator is not what is measured, and the program uses the
// event dispatcher the server program uses. Samples alternate between the
// two sides (ours first in even samples); each side's median and range are
// printed with the median and range of the per-sample throughput ratio.
#include "bench/benchsupport.h"
#include "bench/plainhttpclient.h"
#include "bench/simthread.h"
#include "comms/commsapi.h"
#include "platform/systemfunctions.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <vector>

using namespace Quorvel;

namespace {

struct TSample {
    double commandsPerSecond = 0;
    double p50 = 0;
    double p99 = 0;
};

double Percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[size_t(p * double(values.size() - 1))];
}

double Median(std::vector<double> values)
{
    return Percentile(std::move(values), 0.5);
}

TSample Summarise(const std::vector<double> &latencies, double seconds)
{
    TSample s;
    s.commandsPerSecond = seconds > 0 ? double(latencies.size()) / seconds : 0;
    s.p50 = Percentile(latencies, 0.50);
    s.p99 = Percentile(latencies, 0.99);
    return s;
}

TSample RunOurs(const QList<quint16> &ports, int sessions, int perSession)
{
    std::vector<double> latencies(size_t(sessions) * size_t(perSession));
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::atomic<bool> failed{false};
    std::vector<QThread *> threads;
    for (int i = 0; i < sessions; ++i) {
        threads.push_back(QThread::create([&, i] {
            TCommsAPI api;
            TCommsManagerSettings settings = api.GetConfig();
            settings.SetHostAndPort(QStringLiteral("127.0.0.1:%1").arg(ports.at(i)));
            api.SetConfig(settings);
            if (!api.OpenConnectionBlocking())
                failed = true;
            ++ready;
            while (!go)
                QThread::yieldCurrentThread();
            QElapsedTimer clock;
            for (int n = 0; n < perSession && !failed; ++n) {
                TStatus status;
                clock.start();
                if (!api.GetStatus(status).IsSuccess())
                    failed = true;
                latencies[size_t(i) * size_t(perSession) + size_t(n)] = double(clock.nsecsElapsed()) / 1000.0;
            }
        }));
        threads.back()->start();
    }
    while (ready < sessions)
        QThread::msleep(1);
    QElapsedTimer wall;
    wall.start();
    go = true;
    for (QThread *t : threads) {
        t->wait();
        delete t;
    }
    const double seconds = double(wall.nsecsElapsed()) / 1e9;
    if (failed)
        std::fprintf(stderr, "a session of ours failed\n");
    return Summarise(latencies, seconds);
}

TSample RunPlain(const QList<quint16> &ports, int sessions, int perSession)
{
    std::vector<unsigned short> list(ports.begin(), ports.begin() + sessions);
    std::vector<double> latencies(size_t(sessions) * size_t(perSession));
    const double seconds = PlainHttp_RunSessions(
        list.data(), sessions, perSession,
        "GET /status.cgi? HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\nConnection: qvu-keep-alive\r\n\r\n",
        "</status.cgi>", latencies.data());
    if (seconds < 0)
        std::fprintf(stderr, "a plain session failed\n");
    return Summarise(latencies, seconds);
}

} // namespace

// The simulator threads the devices are spread over.
constexpr int kSimulatorThreads = 4;

int main(int argc, char **argv)
{
    Quorvel::Platform::UseQtEventDispatcher();
    QCoreApplication app(argc, argv);
    const int samples = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
    std::vector<std::unique_ptr<QvBench::TSimThread>> simulators;
    std::vector<QList<quint16>> portsBySimulator;
    for (int i = 0; i < kSimulatorThreads; ++i) {
        simulators.push_back(std::make_unique<QvBench::TSimThread>());
        portsBySimulator.push_back(simulators.back()->Add(100 / kSimulatorThreads));
    }
    // Session i talks to a device of simulator i % kSimulatorThreads.
    QList<quint16> ports;
    for (int n = 0; n < 100 / kSimulatorThreads; ++n) {
        for (const QList<quint16> &own : portsBySimulator)
            ports << own.at(n);
    }
    std::printf("device status commands on loopback, %d simulator threads, %d alternated samples each\n",
                kSimulatorThreads, samples);
    for (const int sessions : {1, 10, 100}) {
        const int perSession = sessions == 1 ? 2000 : sessions == 10 ? 400 : 60;
        std::vector<double> oursRate, oursP50, oursP99, plainRate, plainP50, plainP99, ratios;
        for (int s = 0; s < samples; ++s) {
            TSample ours, plain;
            if (s % 2 == 0) {
                ours = RunOurs(ports, sessions, perSession);
                plain = RunPlain(ports, sessions, perSession);
            } else {
                plain = RunPlain(ports, sessions, perSession);
                ours = RunOurs(ports, sessions, perSession);
            }
            oursRate.push_back(ours.commandsPerSecond);
            oursP50.push_back(ours.p50);
            oursP99.push_back(ours.p99);
            plainRate.push_back(plain.commandsPerSecond);
            plainP50.push_back(plain.p50);
            plainP99.push_back(plain.p99);
            ratios.push_back(ours.commandsPerSecond > 0 ? plain.commandsPerSecond / ours.commandsPerSecond : 0.0);
        }
        const QvBench::TSpread o = QvBench::SpreadOf(oursRate), p = QvBench::SpreadOf(plainRate),
                               r = QvBench::SpreadOf(ratios);
        std::printf("sessions %3d: TCommsAPI median %8.0f cmd/s (range %.0f to %.0f) p50 %7.0f us p99 %7.0f us"
                    " | plain C median %8.0f cmd/s (range %.0f to %.0f) p50 %7.0f us p99 %7.0f us"
                    " | throughput plain / TCommsAPI median %.2f (range %.2f to %.2f; above 1 = plain faster)\n",
                    sessions, o.median, o.low, o.high, Median(oursP50), Median(oursP99), p.median, p.low, p.high,
                    Median(plainP50), Median(plainP99), r.median, r.low, r.high);
        std::fflush(stdout);
    }
    return 0;
}
