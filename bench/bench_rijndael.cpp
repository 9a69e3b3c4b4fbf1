// AES-256-CBC throughput of Rijndael, in the units `openssl speed` reports (bytes per second
// over one buffer of the given size), so bench/compare.sh can set the two side by side.
#include <vector>

#include <benchmark/benchmark.h>

#include "rijndael.h"

namespace {
void runCbc(benchmark::State& state, Rijndael::Direction eDir)
{
    const int iBytes = static_cast<int>(state.range(0));
    UINT8 aKey[32];
    for (int i = 0; i < 32; ++i)
        aKey[i] = static_cast<UINT8>(i * 7 + 1);
    Rijndael aes;
    if (aes.init(Rijndael::CBC, eDir, aKey, Rijndael::Key32Bytes, nullptr) != 0) {
        state.SkipWithError("init failed");
        return;
    }
    std::vector<UINT8> vIn(static_cast<size_t>(iBytes), 0x5A), vOut(static_cast<size_t>(iBytes));
    for (auto _ : state) {
        int iBits = eDir == Rijndael::Encrypt ? aes.blockEncrypt(vIn.data(), 8 * iBytes, vOut.data())
                                              : aes.blockDecrypt(vIn.data(), 8 * iBytes, vOut.data());
        benchmark::DoNotOptimize(iBits);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * iBytes);
}

void BM_Aes256CbcEncrypt(benchmark::State& state) { runCbc(state, Rijndael::Encrypt); }
void BM_Aes256CbcDecrypt(benchmark::State& state) { runCbc(state, Rijndael::Decrypt); }
}  // namespace

BENCHMARK(BM_Aes256CbcEncrypt)->Arg(16384)->Arg(1024);
BENCHMARK(BM_Aes256CbcDecrypt)->Arg(16384)->Arg(1024);
BENCHMARK_MAIN();
