// Throughput of the CRC-16 that protects every frame and checks the image.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "protocol/frame_codec.h"

namespace {

std::vector<uint8_t> MakeData(size_t size) {
  std::vector<uint8_t> data(size);
  uint32_t x = 0x12345678;
  for (uint8_t& b : data) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(x >> 24);
  }
  return data;
}

void BM_Crc16(benchmark::State& state) {
  const std::vector<uint8_t> data = MakeData(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(ComputeCrc16(data.data(), static_cast<uint32_t>(data.size())));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// A request body (up to 1000 bytes), the largest image range (5 MiB) and 1 MiB.
BENCHMARK(BM_Crc16)->Arg(1000)->Arg(1 << 20)->Arg(5 << 20);

}  // namespace
