// Run: build/default/bench/md4/md4_bench
// Both digests hash the same 256 MiB buffer; compare their bytes_per_second.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstdint>
#include <random>
#include <vector>

#include "md4/md4.h"

namespace {

// 256 << 20 = 268,435,456 bytes, which is below 2^32, so the uint32_t cast in BM_ctCMD4 keeps the
// full length.
constexpr size_t kBufferSize = size_t{256} << 20;

const std::vector<uint8_t>& Buffer() {
  // Built once on first use and shared by both benchmarks, so they hash identical bytes and the
  // fill happens before either timed loop starts.
  static const std::vector<uint8_t> buffer = [] {
    std::vector<uint8_t> b(kBufferSize);
    std::mt19937_64 rng(42);
    // Each draw fills 8 bytes, low byte first; the size is a multiple of 8, so every byte is
    // written.
    for (size_t i = 0; i + 8 <= b.size(); i += 8) {
      const uint64_t v = rng();
      for (int k = 0; k < 8; ++k) b[i + k] = static_cast<uint8_t>(v >> (8 * k));
    }
    return b;
  }();
  return buffer;
}

void BM_ctCMD4(benchmark::State& state) {
  const auto& data = Buffer();
  uint8_t digest[16];
  for (auto _ : state) {
    // A fresh object each iteration, so every pass hashes the whole buffer from the initial state.
    ctCMD4 md4;
    md4.Update(data.data(), static_cast<uint32_t>(data.size()));
    md4.Final(digest);
    benchmark::DoNotOptimize(digest);
  }
  // Gives bytes_per_second as iterations × 268,435,456.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}

void BM_OpenSslLegacyMD4(benchmark::State& state) {
  const auto& data = Buffer();
  OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
  // MD4 is only fetched once the legacy provider has loaded.
  EVP_MD* md = legacy != nullptr ? EVP_MD_fetch(nullptr, "MD4", nullptr) : nullptr;
  if (md == nullptr) {
    state.SkipWithError("OpenSSL legacy provider (MD4) not available");
    if (legacy != nullptr) OSSL_PROVIDER_unload(legacy);
    return;
  }
  uint8_t digest[16];
  unsigned int length = 0;
  for (auto _ : state) {
    // One call runs init, update and final over the whole buffer.
    EVP_Digest(data.data(), data.size(), digest, &length, md, nullptr);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
  // The digest object is freed before its provider is unloaded.
  EVP_MD_free(md);
  OSSL_PROVIDER_unload(legacy);
}

BENCHMARK(BM_ctCMD4)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_OpenSslLegacyMD4)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
