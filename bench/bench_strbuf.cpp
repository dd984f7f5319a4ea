// StrBuf_WriteThrough streaming 256 MiB in 2047-byte pieces through a buffer
// of limit 2048 (so every call hands one full block to the flush callback)
// against plain memcpy of the same bytes into a 2047-byte block buffer
// handed to the same consumer; prints our time as a multiple of memcpy's.
#include "bench/benchsupport.h"
#include "foundation/ctoolkit/strbuf.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

const size_t kTotal = size_t(256) << 20;
const uint32_t kLimit = 2048;
const uint32_t kBlock = kLimit - 1;

const std::vector<char> &Source()
{
    static const std::vector<char> data = [] {
        std::vector<char> d(kTotal);
        std::mt19937 rng(7);
        for (size_t i = 0; i < d.size(); i += 4) {
            const uint32_t v = rng();
            std::memcpy(&d[i], &v, 4);
        }
        return d;
    }();
    return data;
}

// The consumer both paths hand their blocks to: it only looks at them.
inline void Consume(const char *data, uint32_t len)
{
    benchmark::DoNotOptimize(data);
    benchmark::DoNotOptimize(len);
    benchmark::ClobberMemory();
}

int ConsumeFlush(const char *data, uint32_t len, void *, int)
{
    Consume(data, len);
    return 1;
}

void BM_StrBufWriteThrough(benchmark::State &state)
{
    const std::vector<char> &src = Source();
    std::vector<char> storage(kLimit);
    for (auto _ : state) {
        TQK_StrBuf buf;
        StrBuf_Init(&buf, storage.data(), kLimit);
        for (size_t at = 0; at < src.size(); at += kBlock) {
            const uint32_t n = uint32_t(std::min<size_t>(kBlock, src.size() - at));
            if (!StrBuf_WriteThrough(&buf, src.data() + at, n, ConsumeFlush, nullptr))
                state.SkipWithError("flush failed");
        }
        StrBuf_WriteThrough(&buf, nullptr, 0, ConsumeFlush, nullptr);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
}

void BM_MemcpyBlocks(benchmark::State &state)
{
    const std::vector<char> &src = Source();
    std::vector<char> block(kBlock);
    for (auto _ : state) {
        for (size_t at = 0; at < src.size(); at += kBlock) {
            const uint32_t n = uint32_t(std::min<size_t>(kBlock, src.size() - at));
            std::memcpy(block.data(), src.data() + at, n);
            Consume(block.data(), n);
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
}

// The same through libc's out-of-line memcpy, the copy routine the buffer
// itself reaches; GCC expands the memcpy above inline (rep movsq), so the
// two references together separate copy routine from buffer bookkeeping.
void *(*volatile g_libcMemcpy)(void *, const void *, size_t) = std::memcpy;

void BM_LibcMemcpyBlocks(benchmark::State &state)
{
    const std::vector<char> &src = Source();
    std::vector<char> block(kBlock);
    void *(*copy)(void *, const void *, size_t) = g_libcMemcpy;
    for (auto _ : state) {
        for (size_t at = 0; at < src.size(); at += kBlock) {
            const uint32_t n = uint32_t(std::min<size_t>(kBlock, src.size() - at));
            copy(block.data(), src.data() + at, n);
            Consume(block.data(), n);
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
}

BENCHMARK(BM_StrBufWriteThrough)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MemcpyBlocks)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LibcMemcpyBlocks)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    QvBench::Initialize(&argc, argv);
    Source(); // build the input before any timing
    QvBench::TTimeKeeper reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const std::vector<double> &ours = reporter.samples["BM_StrBufWriteThrough"];
    QvBench::PrintRatio("StrBuf_WriteThrough / memcpy blocks (256 MiB, 2047-byte blocks)", ours,
                        reporter.samples["BM_MemcpyBlocks"]);
    QvBench::PrintRatio("StrBuf_WriteThrough / libc memcpy blocks", ours, reporter.samples["BM_LibcMemcpyBlocks"]);
    benchmark::Shutdown();
    return 0;
}
