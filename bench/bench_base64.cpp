// Base64_Encode of 1 MiB against OpenSSL's EVP_EncodeBlock on the same
// bytes; prints our time as a multiple of OpenSSL's.
#include "foundation/ctoolkit/base64.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

const size_t kBytes = 1 << 20;

const std::vector<uint8_t> &Input()
{
    static const std::vector<uint8_t> data = [] {
        std::vector<uint8_t> d(kBytes);
        std::mt19937 rng(1);
        for (auto &b : d)
            b = uint8_t(rng());
        return d;
    }();
    return data;
}

void BM_Base64Encode(benchmark::State &state)
{
    const auto &in = Input();
    std::vector<char> out(Base64_EncodedLength(in.size()));
    for (auto _ : state) {
        int n = Base64_Encode(in.data(), in.size(), out.data(), out.size());
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}

void BM_OpenSslEncodeBlock(benchmark::State &state)
{
    const auto &in = Input();
    std::vector<unsigned char> out(Base64_EncodedLength(in.size()) + 1);
    for (auto _ : state) {
        int n = EVP_EncodeBlock(out.data(), in.data(), int(in.size()));
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}

BENCHMARK(BM_Base64Encode);
BENCHMARK(BM_OpenSslEncodeBlock);

// Console output as usual, keeping each benchmark's time per iteration.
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
    const double ours = reporter.times["BM_Base64Encode"];
    const double reference = reporter.times["BM_OpenSslEncodeBlock"];
    if (ours > 0 && reference > 0)
        std::printf("ratio Base64_Encode / EVP_EncodeBlock (1 MiB): %.2f\n", ours / reference);
    benchmark::Shutdown();
    return 0;
}
