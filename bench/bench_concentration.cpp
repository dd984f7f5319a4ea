// TConcentration::Format of raw values 0..17600 in g/100ml against
// snprintf("%.3f") of the same values; both end in a QString, as report
// rows need. Prints our time as a multiple of the reference.
#include "bench/benchsupport.h"
#include "foundation/concentration.h"

#include <QString>
#include <benchmark/benchmark.h>

#include <cstdio>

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

BENCHMARK(BM_ConcentrationFormat)->UseRealTime();
BENCHMARK(BM_SnprintfFixed3)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    QvBench::Initialize(&argc, argv);
    QvBench::TTimeKeeper reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    QvBench::PrintRatio("TConcentration::Format / snprintf(\"%.3f\") per value",
                        reporter.samples["BM_ConcentrationFormat"], reporter.samples["BM_SnprintfFixed3"]);
    benchmark::Shutdown();
    return 0;
}
