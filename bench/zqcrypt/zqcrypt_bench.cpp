// Throughput of zqcrypt's DES, AES and MD5v next to OpenSSL's DES, AES and MD5 on 1 KiB and
// 16 KiB inputs, each call including its key setup. Prints our/OpenSSL ratios at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "openssl_ref.h"
#include "zqcrypt.h"

namespace {

// Thirty-two key characters plus the array's terminating zero; AES-256 reads all 32 and DES reads
// the first 8.
const unsigned char kKey32[33] = "0123456789abcdefghijklmnopqrstuv";
// 16 key bytes followed by a zero: the library's key handling then sets a 128-bit key.
const unsigned char kKey16z[17] = "0123456789abcdef";

std::vector<unsigned char> Input(size_t n) {
  std::vector<unsigned char> v(n);
  // A fixed pattern, byte i being (i*131+7) mod 256, so every run encrypts the same data: i=1
  // gives 138 and i=2 gives 13.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(i * 131 + 7);
  return v;
}

template <typename Fn>
void Run(benchmark::State& state, Fn fn) {
  const size_t n = static_cast<size_t>(state.range(0));
  auto in = Input(n);
  std::vector<unsigned char> out(n + 16);
  for (auto _ : state) {
    fn(in.data(), out.data(), n);
    // Both calls keep the compiler from treating the output writes as dead and dropping the work.
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  // Throughput counts input bytes, so both implementations are measured against the same n.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void DesOurs(benchmark::State& s) {
  Run(s, [](const unsigned char* in, unsigned char* out, size_t n) { DesEncrypt(in, int(n), kKey32, 8, out); });
}
void DesOpenSsl(benchmark::State& s) {
  Run(s, [](const unsigned char* in, unsigned char* out, size_t n) { RefDesEcb(kKey32, in, out, n); });
}
void Md5Ours(benchmark::State& s) {
  Run(s, [](const unsigned char* in, unsigned char* out, size_t n) { MD5Encode(in, int(n), out); });
}
void Md5OpenSsl(benchmark::State& s) {
  Run(s, [](const unsigned char* in, unsigned char* out, size_t n) { RefMd5(in, n, out); });
}
void Aes128Ours(benchmark::State& s) {
  Run(s, [](const unsigned char* in, unsigned char* out, size_t n) { Rijndael_Encode(in, int(n), out, kKey16z, 17); });
}
void Aes256Ours(benchmark::State& s) {
  Run(s, [](const unsigned char* in, unsigned char* out, size_t n) { Rijndael_Encode(in, int(n), out, kKey32, 32); });
}
void AesOpenSsl(benchmark::State& s, int bits) {
  // The context is created outside the timed loop, so only key setup and encryption are timed; it
  // is freed after Run returns.
  RefAes* a = RefAesNew(bits);
  Run(s, [a, bits](const unsigned char* in, unsigned char* out, size_t n) {
    RefAesEcb(a, bits == 128 ? kKey16z : kKey32, in, out, int(n));
  });
  RefAesFree(a);
}

// Console output as usual, plus the our/OpenSSL throughput ratio of each operation and size.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // With repetitions, the median stands for the operation; otherwise the single run.
    for (const auto& r : runs) {
      auto it = r.counters.find("bytes_per_second");
      if (it == r.counters.end()) continue;
      // Rates are keyed by run name such as DES_ECB/ours/1024, which Finalize rebuilds from the
      // operation, side and size; aggregates other than the median, such as the mean, are not
      // stored.
      if (r.aggregate_name.empty() || r.aggregate_name == "median") rates_[r.run_name.str()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    // The base class runs first, so the ratios print after the usual table.
    ConsoleReporter::Finalize();
    std::printf("\nour/OpenSSL throughput ratios (higher is better):\n");
    for (const char* op : {"DES_ECB", "MD5v_vs_MD5", "AES128_ECB", "AES256_ECB"})
      for (const char* size : {"1024", "16384"}) {
        std::string ours = std::string(op) + "/ours/" + size, ref = std::string(op) + "/openssl/" + size;
        // A line is printed only when both sides ran and the reference rate is positive; for
        // example, 400 MB/s against 200 MB/s prints 2.00.
        if (rates_.count(ours) && rates_.count(ref) && rates_[ref] > 0)
          std::printf("  %-12s %6s bytes: %.2f  (%.0f vs %.0f MB/s)\n", op, size, rates_[ours] / rates_[ref],
                      rates_[ours] / 1e6, rates_[ref] / 1e6);
      }
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  const struct {
    const char* name;
    void (*fn)(benchmark::State&);
  } plain[] = {{"DES_ECB/ours", DesOurs},           {"DES_ECB/openssl", DesOpenSsl}, {"MD5v_vs_MD5/ours", Md5Ours},
               {"MD5v_vs_MD5/openssl", Md5OpenSsl}, {"AES128_ECB/ours", Aes128Ours}, {"AES256_ECB/ours", Aes256Ours}};
  // The 1024 and 16384 arguments must match the sizes Finalize looks up.
  for (const auto& b : plain) benchmark::RegisterBenchmark(b.name, b.fn)->Arg(1024)->Arg(16384);
  // Registered one by one because AesOpenSsl takes the key size as an extra argument.
  benchmark::RegisterBenchmark("AES128_ECB/openssl", AesOpenSsl, 128)->Arg(1024)->Arg(16384);
  benchmark::RegisterBenchmark("AES256_ECB/openssl", AesOpenSsl, 256)->Arg(1024)->Arg(16384);
  // Runs after registration so that command-line options such as filters apply to every benchmark.
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  // The custom reporter takes the place of the default console reporter.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
