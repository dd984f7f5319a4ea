// TConcentration::Format of raw values 0..17600 in g/100ml against
// snprintf("%.3f") of the same values; both end in a QString, as report
// rows need. Prints our time as a multiple of the reference.
#include "foundation/concentration.h"

#include <QString>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

using Quorvel::TConcentration;

namespace {

const int kValues = 17601;

void BM_ConcentrationFormat(benchmark::State &state)
{
    int raw = 0;
    for (auto _ : state) {
        QString text = TConcentration::Format(raw, 0, 0);
        benchmark::DoNotOptimize(text);
        raw = raw + 1 == kValues ? 0 : raw + 1;
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_SnprintfFixed3(benchmark::State &state)
{
    int raw = 0;
    for (auto _ : state) {
        char storage[50];
        std::snprintf(storage, sizeof storage, "%.3f", raw / 44000.0);
        QString text = QString::fromLatin1(storage);
        benchmark::DoNotOptimize(text);
        raw = raw + 1 == kValues ? 0 : raw + 1;
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

BENCHMARK(BM_ConcentrationFormat);
BENCHMARK(BM_SnprintfFixed3);

class TimeKeeper : public benchmark::ConsoleReporter
{
public:
    std::map<std::string, double> times;
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const auto &r : runs)
            times[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    TimeKeeper reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double ours = reporter.times["BM_ConcentrationFormat"];
    const double reference = reporter.times["BM_SnprintfFixed3"];
    if (ours > 0 && reference > 0)
        std::printf("ratio TConcentration::Format / snprintf(\"%%.3f\") per value: %.2f\n",
                    ours / reference);
    benchmark::Shutdown();
    return 0;
}
