// Base64_Encode of 1 MiB against OpenSSL's EVP_EncodeBlock on the same
// bytes; prints our time as a multiple of OpenSSL's.
#include "bench/benchsupport.h"
#include "foundation/ctoolkit/base64.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <random>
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

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    QvBench::TTimeKeeper reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    QvBench::PrintRatio("Base64_Encode / EVP_EncodeBlock (1 MiB)", reporter.times["BM_Base64Encode"],
                        reporter.times["BM_OpenSslEncodeBlock"]);
    benchmark::Shutdown();
    return 0;
}
