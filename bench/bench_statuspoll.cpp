// One status poll's processor time as a device session pays it, against a
// plain C program polling the same simulated device.
//
// Ours: the session's status step on its own thread: TCommsAPI reads the
// status page on a kept-alive connection (the command manager, the socket
// transport and the reply assembly, on the event dispatcher the server
// uses), compares it with the page before and, when it changed, parses it
// and hands the status as JSON to the live state. Beside it, the same step
// as it was before the compare (every page parsed, turned into JSON and
// stored), for the record. The reference: plainstatuspoll.c on a blocking
// socket: the same request bytes, the reply read to the page's closing
// element, each element's name and value taken and compared with the poll
// before.
//
// Each side's processor time is its own thread's (CLOCK_THREAD_CPUTIME_ID)
// over a batch of polls, so the simulated device's thread is not counted;
// batches alternate between the sides and the median and range of the
// per-poll times and of the ratio are printed.
#include "bench/benchsupport.h"
#include "bench/plainhttpclient.h"
#include "bench/plainstatuspoll.h"
#include "bench/simthread.h"
#include "comms/commsapi.h"
#include "data/status.h"
#include "platform/systemfunctions.h"
#include "server/livestate.h"

#include <QCoreApplication>
#include <QThread>

#include <time.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

using namespace Quorvel;
using Quorvel::Server::TLiveState;

namespace {

constexpr int kPollsPerBatch = 2000;
const char kRequest[] =
    "GET /status.cgi? HTTP/1.1\r\nHost: \r\nConnection: keep-alive\r\nConnection: qvu-keep-alive\r\n\r\n";

double ThreadCpuMicroseconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e6 + double(t.tv_nsec) / 1e3;
}

// Runs body on a thread of its own; the processor time it took there, in
// microseconds per poll, or a negative value when a poll failed.
double OnThread(const std::function<bool()> &setUp, const std::function<bool()> &poll,
                const std::function<void()> &tearDown)
{
    double perPoll = -1;
    QThread *thread = QThread::create([&] {
        if (setUp() && poll()) { // the first poll parses and stores; the batch measures polls at rest
            const double start = ThreadCpuMicroseconds();
            int n = 0;
            while (n < kPollsPerBatch && poll())
                ++n;
            if (n == kPollsPerBatch)
                perPoll = (ThreadCpuMicroseconds() - start) / kPollsPerBatch;
        }
        tearDown();
    });
    thread->start();
    thread->wait();
    delete thread;
    return perPoll;
}

TLiveState::TWriters NoWrites()
{
    return TLiveState::TWriters{[](const Database::TDeviceState &) {},
                                [](TLiveState::eColumn, const QString &, const QJsonObject &) {}};
}

double RunOurs(quint16 port, bool compare)
{
    std::unique_ptr<TCommsAPI> api;
    TLiveState live(NoWrites(), [] { return qint64(0); });
    TStatus status;
    QByteArray page, storedPage;
    const auto setUp = [&] {
        api = std::make_unique<TCommsAPI>();
        TCommsManagerSettings settings = api->GetConfig();
        settings.SetHostAndPort(QStringLiteral("127.0.0.1:%1").arg(port));
        api->SetConfig(settings);
        return api->OpenConnectionBlocking();
    };
    const auto poll = [&] {
        if (!compare) {
            if (!api->GetStatus(status).IsSuccess())
                return false;
            live.StoreJson(TLiveState::Status, status.GetSerial(), status.ToJson());
            return true;
        }
        bool changed = false;
        if (!api->GetStatusIfChanged(status, page, changed).IsSuccess())
            return false;
        if (page != storedPage) {
            live.StoreJson(TLiveState::Status, status.GetSerial(), status.ToJson());
            storedPage = page;
        }
        return true;
    };
    return OnThread(setUp, poll, [&] { api.reset(); }); // ended on the thread it lived on
}

double RunPlain(quint16 port)
{
    int fd = -1;
    PlainStatus last;
    std::memset(&last, 0, sizeof last);
    const auto setUp = [&] {
        fd = PlainHttp_Connect(port);
        return fd >= 0;
    };
    const auto poll = [&] {
        return PlainStatus_Poll(fd, kRequest, sizeof kRequest - 1, "</status.cgi>", &last) >= 0;
    };
    return OnThread(setUp, poll, [&] {
        if (fd >= 0)
            PlainHttp_Close(fd);
    });
}

void Print(const char *what, const std::vector<double> &ours, const std::vector<double> &plain)
{
    std::vector<double> ratios;
    for (size_t i = 0; i < ours.size(); ++i)
        ratios.push_back(ours[i] / plain[i]);
    const QvBench::TSpread o = QvBench::SpreadOf(ours), p = QvBench::SpreadOf(plain), r = QvBench::SpreadOf(ratios);
    std::printf("%s: median %.1f us of processor time per poll (range %.1f to %.1f) | plain C median %.1f us "
                "(range %.1f to %.1f) | ours / plain median %.2f (range %.2f to %.2f; goal <= 2)\n",
                what, o.median, o.low, o.high, p.median, p.low, p.high, r.median, r.low, r.high);
}

} // namespace

int main(int argc, char **argv)
{
    Quorvel::Platform::UseQtEventDispatcher();
    QCoreApplication app(argc, argv);
    const int samples = argc > 1 ? std::max(1, atoi(argv[1])) : 7;
    // "ours": only the session's step, for a profile of it.
    if (argc > 2 && std::strcmp(argv[2], "ours") == 0) {
        QvBench::TSimThread simulator;
        const quint16 port = simulator.Add(1).value(0);
        for (int s = 0; s < samples; ++s)
            std::printf("%.1f us\n", RunOurs(port, true));
        return 0;
    }
    QvBench::TSimThread simulator;
    const quint16 port = simulator.Add(1).value(0);
    std::printf("one device status poll at rest (the same page each time), %d polls per batch, %d alternated "
                "batches per side\n",
                kPollsPerBatch, samples);
    std::vector<double> ours, before, plain, plainBefore;
    for (int s = 0; s < samples; ++s) {
        // Ours first in even samples, the plain program first in odd ones.
        if (s % 2 == 0) {
            ours.push_back(RunOurs(port, true));
            plain.push_back(RunPlain(port));
            before.push_back(RunOurs(port, false));
            plainBefore.push_back(RunPlain(port));
        } else {
            plain.push_back(RunPlain(port));
            ours.push_back(RunOurs(port, true));
            plainBefore.push_back(RunPlain(port));
            before.push_back(RunOurs(port, false));
        }
        if (ours.back() < 0 || before.back() < 0 || plain.back() < 0 || plainBefore.back() < 0) {
            std::fprintf(stderr, "a poll failed\n");
            return 1;
        }
    }
    Print("session status step (page compared, parsed only when changed)", ours, plain);
    Print("the same step parsing and storing every page", before, plainBefore);
    return 0;
}
