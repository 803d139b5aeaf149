// Throughput of the board's CRC as the gateway computes it when it seals a frame: over the
// covered bytes of the smallest and the largest frame, and over a long run of words.
#include <benchmark/benchmark.h>

#include <vector>

#include "link.h"

namespace {
void crcOver(benchmark::State& state) {
    crc32_init();
    std::vector<u32> words(static_cast<size_t>(state.range(0)) / 4);
    for (size_t i = 0; i < words.size(); ++i) words[i] = static_cast<u32>(i * 2654435761u);
    const int len = static_cast<int>(words.size() * 4);
    for (auto _ : state) {
        benchmark::DoNotOptimize(crc32_stm32(0xFFFFFFFFu, words.data(), len));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * len);
}
}  // namespace

// 12 and 268 bytes: what sealAndQueue covers for 16- and 272-byte frames.
BENCHMARK(crcOver)->Arg(12)->Arg(268)->Arg(65536);

BENCHMARK_MAIN();
