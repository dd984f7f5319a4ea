// Benchmark support: keeps each benchmark's time and prints our time as a multiple of a reference's.
//
// Every benchmark program runs its benchmarks through TTimeKeeper (console
// output as usual) and then prints one "ratio ..." line per comparison with
// PrintRatio. Nothing here times anything itself.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace QvBench {

// Console output as usual, keeping each benchmark's time per iteration.
class TTimeKeeper : public benchmark::ConsoleReporter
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

// "ratio <label>: <ours / reference>", only when both were measured.
inline void PrintRatio(const char *label, double ours, double reference)
{
    if (ours > 0 && reference > 0)
        std::printf("ratio %s: %.2f\n", label, ours / reference);
}

} // namespace QvBench
