// Benchmark support: keeps each benchmark's time and prints our time as a multiple of a reference's.
//
// Every benchmark program runs its benchmarks through TTimeKeeper (console
// output as usual) and then prints one "ratio ..." line per comparison with
// PrintRatio. Nothing here times anything itself.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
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

// Times our side and the reference alike: the two alternate, one run each per
// sample (ours first in even samples, the reference first in odd ones), each
// run timed with the same clock around the same kind of call. Prints the
// median and range of the speed ratio ours / reference (the reference's time
// over ours: above 1 means ours is faster) and each side's median time.
struct TSpeedRatio
{
    double median = 0, low = 0, high = 0;
    double oursMedianSeconds = 0, referenceMedianSeconds = 0;
};

inline double MedianOf(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

template <class Ours, class Reference>
TSpeedRatio CompareAlternating(const char *label, int samples, Ours &&ours, Reference &&reference)
{
    using Clock = std::chrono::steady_clock;
    auto time = [](auto &&run) {
        const auto start = Clock::now();
        run();
        return std::chrono::duration<double>(Clock::now() - start).count();
    };
    ours(); // warm both sides once, untimed
    reference();
    std::vector<double> oursTimes, referenceTimes, ratios;
    for (int i = 0; i < samples; ++i) {
        double o, r;
        if (i % 2 == 0) {
            o = time(ours);
            r = time(reference);
        } else {
            r = time(reference);
            o = time(ours);
        }
        oursTimes.push_back(o);
        referenceTimes.push_back(r);
        ratios.push_back(r / o);
    }
    TSpeedRatio result;
    result.median = MedianOf(ratios);
    result.low = *std::min_element(ratios.begin(), ratios.end());
    result.high = *std::max_element(ratios.begin(), ratios.end());
    result.oursMedianSeconds = MedianOf(oursTimes);
    result.referenceMedianSeconds = MedianOf(referenceTimes);
    std::printf("speed ours / reference, %s: median %.2f (range %.2f to %.2f, %d alternating "
                "samples; above 1 = ours faster); median times ours %.3f ms, reference %.3f ms\n",
                label, result.median, result.low, result.high, samples,
                result.oursMedianSeconds * 1e3, result.referenceMedianSeconds * 1e3);
    std::fflush(stdout);
    return result;
}

} // namespace QvBench
