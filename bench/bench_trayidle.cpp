// Idle cost of the tray controller: CPU time of the tray window while it
// polls a running service once a second, beside the CPU time of the service
// control's own state queries (one IsInstalled and one IsRunning per poll,
// the least a poll can cost).
//
// Both sides run over the supervisor back-end with a real server process
// (the stand-in program from tools/servicestub) and are timed alike with
// getrusage (this process and its children), alternated over several
// samples; the medians are printed as percent of one core per second of
// wall time, with their ratio. QV_BENCH_SECONDS sets the polling time of one
// sample (default 12, five samples: one minute of polling in all).
#include "bench/benchsupport.h"

#include "controller/mainwindow.h"
#include "platform/servicecontrolsupervisor.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <sys/resource.h>
#include <vector>

namespace {

double CpuSeconds()
{
    double total = 0;
    for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        struct rusage u {};
        ::getrusage(who, &u);
        total += u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    }
    return total;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QTemporaryDir dir;
    qputenv("PROGRAMDATA", QFile::encodeName(dir.filePath(QStringLiteral("programdata"))));
    qputenv("QUORVEL_KEY_FILE", QFile::encodeName(dir.filePath(QStringLiteral("machine.key"))));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(dir.path()));

    const QString stub = QCoreApplication::applicationDirPath() + QStringLiteral("/../tools/servicestub/qv_service_stub");
    Quorvel::Platform::TSupervisorOptions options;
    options.stateFolder = dir.filePath(QStringLiteral("services"));
    auto control = std::make_unique<Quorvel::Platform::TSupervisorServiceControl>(QStringLiteral("QuorvelServer"),
                                                                                  options);
    if (!control->Install(QDir::cleanPath(stub)) || !control->Start()) {
        std::fprintf(stderr, "cannot run %s: %s\n", qPrintable(stub), qPrintable(control->LastError()));
        return 1;
    }
    Quorvel::Platform::TSupervisorServiceControl reference(QStringLiteral("QuorvelServer"), options);

    const int seconds = qEnvironmentVariableIsSet("QV_BENCH_SECONDS") ? qEnvironmentVariableIntValue("QV_BENCH_SECONDS")
                                                                      : 12;
    const int samples = 5;
    std::vector<double> window, queries;
    {
        Quorvel::Server::Controller::MainWindow tray(std::move(control));
        for (int s = 0; s < samples; ++s) {
            // The tray window, idle in its event loop for `seconds`.
            double cpu = CpuSeconds();
            QElapsedTimer wall;
            wall.start();
            QEventLoop loop;
            QTimer::singleShot(seconds * 1000, &loop, &QEventLoop::quit);
            loop.exec();
            window.push_back(100.0 * (CpuSeconds() - cpu) / (wall.elapsed() / 1000.0));

            // The state queries the same polls make, back to back, charged
            // to the same wall time.
            cpu = CpuSeconds();
            for (int i = 0; i < seconds; ++i) {
                reference.IsInstalled();
                reference.IsRunning();
            }
            queries.push_back(100.0 * (CpuSeconds() - cpu) / seconds);
        }
        if (tray.CurrentState() != Quorvel::Server::Controller::MainWindow::Running)
            std::fprintf(stderr, "the service was not seen running\n");
        tray.ServiceController().Stop();
    }
    std::printf("tray window polling a running service: %.4f %% of one core (median of %d x %d s)\n",
                Median(window), samples, seconds);
    std::printf("its state queries alone:               %.4f %% of one core\n", Median(queries));
    QvBench::PrintRatio("tray window / state queries", window, queries, "% of one core", "ours uses more");
    return 0;
}
