// Benchmark support: keeps each benchmark's wall times and prints our time as a multiple of a reference's.
//
// Every benchmark program runs its benchmarks through TTimeKeeper (console
// output as usual) and then prints one "ratio ..." line per comparison with
// PrintRatio: both sides' medians and ranges, and the ratio with its
// direction. Initialize has Google Benchmark repeat every benchmark and
// interleave the repetitions of all of them, so the samples of the two
// sides alternate. Nothing here times anything itself except
// CompareAlternating.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace QvBench {

/** Google Benchmark's own initialisation, with every benchmark repeated
 *  (5 times unless the command line says otherwise) and the repetitions of
 *  all benchmarks interleaved at random. */
inline void Initialize(int *argc, char **argv)
{
    static std::vector<char *> args;
    static std::string repetitions = "--benchmark_repetitions=5";
    static std::string interleave = "--benchmark_enable_random_interleaving=true";
    args.assign(argv, argv + *argc);
    bool given = false;
    for (int i = 1; i < *argc; ++i)
        given = given || std::string(argv[i]).rfind("--benchmark_repetitions", 0) == 0;
    if (!given)
        args.push_back(repetitions.data());
    args.push_back(interleave.data());
    int count = int(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&count, args.data());
}

// Console output as usual, keeping each benchmark's wall time per
// iteration: the last one under its full name, and every repetition's
// under the benchmark's function name.
class TTimeKeeper : public benchmark::ConsoleReporter
{
public:
    std::map<std::string, double> times;
    std::map<std::string, std::vector<double>> samples;
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const auto &r : runs) {
            times[r.benchmark_name()] = r.GetAdjustedRealTime();
            if (r.run_type == Run::RT_Iteration && !r.error_occurred)
                samples[r.run_name.function_name].push_back(r.GetAdjustedRealTime());
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

inline double MedianOf(std::vector<double> v);

/** Sums of the samples of several benchmarks taken in the same repetition
 *  (a reference made of several steps). */
inline std::vector<double> SumOf(const std::vector<std::vector<double>> &parts)
{
    std::vector<double> sums;
    if (parts.empty())
        return sums;
    size_t n = parts.front().size();
    for (const auto &part : parts)
        n = std::min(n, part.size());
    sums.assign(n, 0.0);
    for (const auto &part : parts) {
        for (size_t i = 0; i < n; ++i)
            sums[i] += part[i];
    }
    return sums;
}

// "ratio <label>": both sides' median and range of what was measured (wall
// time per iteration unless told), and ours / reference of the medians
// (above 1 = ours slower, unless told), only when both were measured.
inline void PrintRatio(const char *label, const std::vector<double> &ours, const std::vector<double> &reference,
                       const char *measured = "wall time per iteration", const char *aboveOne = "ours slower")
{
    if (ours.empty() || reference.empty())
        return;
    const double o = MedianOf(ours), r = MedianOf(reference);
    if (o <= 0 || r <= 0)
        return;
    std::printf("ratio %s: ours / reference %.2f (above 1 = %s); %s "
                "ours median %.4g (range %.4g to %.4g, %zu samples), reference median %.4g "
                "(range %.4g to %.4g, %zu samples)\n",
                label, o / r, aboveOne, measured, o, *std::min_element(ours.begin(), ours.end()),
                *std::max_element(ours.begin(), ours.end()), ours.size(), r,
                *std::min_element(reference.begin(), reference.end()),
                *std::max_element(reference.begin(), reference.end()), reference.size());
    std::fflush(stdout);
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

/** Median and range of a set of samples. */
struct TSpread
{
    double median = 0, low = 0, high = 0;
};

inline TSpread SpreadOf(const std::vector<double> &samples)
{
    TSpread s;
    if (samples.empty())
        return s;
    s.median = MedianOf(samples);
    s.low = *std::min_element(samples.begin(), samples.end());
    s.high = *std::max_element(samples.begin(), samples.end());
    return s;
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
    const TSpread o = SpreadOf(oursTimes), r = SpreadOf(referenceTimes);
    std::printf("speed ours / reference, %s: median %.2f (range %.2f to %.2f, %d alternating "
                "samples; above 1 = ours faster); times ours median %.3f ms (range %.3f to %.3f), "
                "reference median %.3f ms (range %.3f to %.3f)\n",
                label, result.median, result.low, result.high, samples, o.median * 1e3, o.low * 1e3,
                o.high * 1e3, r.median * 1e3, r.low * 1e3, r.high * 1e3);
    std::fflush(stdout);
    return result;
}

} // namespace QvBench
