// Two threads passing 100-byte records through a PersistentDCRawBuffer:
// (a) with the reader keeping up, beside boost::lockfree::spsc_queue on the
// same record stream; (b) with the reader paused so that everything spills
// to swap files, beside a plain sequential write of the same bytes in 2 MiB
// blocks into the same folder. Prints records per second, MB/s and the two
// ratios at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <boost/lockfree/spsc_queue.hpp>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "buffer/PersistentDCRawBuffer.h"
#include "platform/EvDebug.h"

namespace {

constexpr int kRecLen = 100;
constexpr unsigned long long kKeepUpRecords = 4000000;
constexpr unsigned long long kSpillRecords = 1000000;  // about 100 MB of swap files

std::string g_root;
std::string g_raw;

void Setup() {
    char tmpl[] = "/tmp/bench_buffer.XXXXXX";
    if (!mkdtemp(tmpl)) abort();
    g_root = tmpl;
    g_raw = g_root + "/raw";
    mkdir(g_raw.c_str(), 0700);
    mkdir((g_root + "/cache").c_str(), 0700);
    std::string ini = "[DataClassification]\ndRawBufferDir = " + g_raw + "\ndCacheRootDir = " + g_root +
                      "/cache\n";
    FILE* f = fopen((g_root + "/settings.ini").c_str(), "w");
    fputs(ini.c_str(), f);
    fclose(f);
    setenv("QZ_REGISTRY_ROOT", g_root.c_str(), 1);
    dclog::SetInfoEnabled(false);
}

void Record(unsigned char* r, unsigned long long seq) {
    memset(r, static_cast<int>(seq & 0xff), kRecLen);
    memcpy(r, &seq, sizeof(seq));
}

unsigned long long SeqOf(const unsigned char* r) {
    unsigned long long s;
    memcpy(&s, r, sizeof(s));
    return s;
}

void Report(benchmark::State& state, unsigned long long records) {
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * records));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * records * kRecLen));
}

void BM_Persistent_KeepUp(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto* b = new PersistentDCRawBuffer(true);
        state.ResumeTiming();
        unsigned long long sum = 0;
        std::thread reader([&] {
            b->DbThreadStarted();
            for (unsigned long long i = 0; i < kKeepUpRecords; ++i) {
                unsigned char* d;
                int len;
                while (!b->ReadEntry(&d, &len)) {
                }
                sum += SeqOf(d) + static_cast<unsigned>(len);
            }
        });
        b->DriverThreadStarted();
        unsigned char r[kRecLen];
        for (unsigned long long i = 0; i < kKeepUpRecords; ++i) {
            Record(r, i);
            b->AddEntry(r, kRecLen);
        }
        reader.join();
        benchmark::DoNotOptimize(sum);
        state.PauseTiming();
        delete b;
        state.ResumeTiming();
    }
    Report(state, kKeepUpRecords);
}

using Rec = std::array<unsigned char, kRecLen>;

void BM_SpscQueue_KeepUp(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto* q = new boost::lockfree::spsc_queue<Rec, boost::lockfree::capacity<1 << 15>>;
        state.ResumeTiming();
        unsigned long long sum = 0;
        std::thread reader([&] {
            Rec r;
            for (unsigned long long i = 0; i < kKeepUpRecords; ++i) {
                while (!q->pop(r)) {
                }
                sum += SeqOf(r.data()) + kRecLen;
            }
        });
        Rec r;
        for (unsigned long long i = 0; i < kKeepUpRecords; ++i) {
            Record(r.data(), i);
            while (!q->push(r)) {
            }
        }
        reader.join();
        benchmark::DoNotOptimize(sum);
        state.PauseTiming();
        delete q;
        state.ResumeTiming();
    }
    Report(state, kKeepUpRecords);
}

void BM_Persistent_Spill(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto* b = new PersistentDCRawBuffer(true);
        b->DbThreadStarted();  // the reader is there but paused: it reads nothing
        state.ResumeTiming();
        std::thread driver([&] {
            b->DriverThreadStarted();
            unsigned char r[kRecLen];
            for (unsigned long long i = 0; i < kSpillRecords; ++i) {
                Record(r, i);
                b->AddEntry(r, kRecLen);
            }
        });
        driver.join();
        state.PauseTiming();
        delete b;
        DCRawBuffer::RemoveSwapDir(g_raw.c_str());
        mkdir(g_raw.c_str(), 0700);
        state.ResumeTiming();
    }
    Report(state, kSpillRecords);
}

void BM_PlainWrite_2MiB(benchmark::State& state) {
    // The same bytes as the spill: each record framed by its 2-byte length.
    const size_t block = 2097152;
    const size_t total = kSpillRecords * (kRecLen + 2);
    std::vector<unsigned char> buf(block, 0x5a);
    for (auto _ : state) {
        std::string path = g_raw + "/plain";
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        for (size_t done = 0; done < total;) {
            size_t n = total - done < block ? total - done : block;
            if (write(fd, buf.data(), n) != static_cast<ssize_t>(n)) abort();
            done += n;
        }
        close(fd);
        state.PauseTiming();
        unlink(path.c_str());
        state.ResumeTiming();
    }
    Report(state, kSpillRecords);
}

BENCHMARK(BM_Persistent_KeepUp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_SpscQueue_KeepUp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Persistent_Spill)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_PlainWrite_2MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Keeps each run's rates for the ratio lines.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.run_type != Run::RT_Iteration) continue;
            auto items = r.counters.find("items_per_second");
            auto bytes = r.counters.find("bytes_per_second");
            if (items != r.counters.end()) items_[r.benchmark_name()] = items->second.value;
            if (bytes != r.counters.end()) bytes_[r.benchmark_name()] = bytes->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Summary() {
        auto find = [](const std::map<std::string, double>& m, const char* prefix) {
            for (const auto& kv : m)
                if (kv.first.rfind(prefix, 0) == 0) return kv.second;
            return 0.0;
        };
        double a = find(items_, "BM_Persistent_KeepUp"), qa = find(items_, "BM_SpscQueue_KeepUp");
        double b = find(bytes_, "BM_Persistent_Spill"), pb = find(bytes_, "BM_PlainWrite_2MiB");
        printf("\n(a) reader keeping up: %.2f M records/s (%.1f MB/s), spsc_queue %.2f M records/s: "
               "ratio %.2f (target >= 1.00)\n",
               a / 1e6, a * kRecLen / 1e6, qa / 1e6, qa > 0 ? a / qa : 0.0);
        printf("(b) reader paused, spilling: %.2f M records/s (%.1f MB/s of records), plain 2 MiB "
               "writes %.1f MB/s of the same framed bytes: ratio %.2f (target >= 0.70)\n",
               find(items_, "BM_Persistent_Spill") / 1e6, b / 1e6, pb * (kRecLen + 2) / kRecLen / 1e6,
               pb > 0 ? b / pb : 0.0);
    }

private:
    std::map<std::string, double> items_, bytes_;
};

}  // namespace

int main(int argc, char** argv) {
    Setup();
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.Summary();
    DCRawBuffer::RemoveSwapDir(g_raw.c_str());
    std::string cache = g_root + "/cache";
    rmdir(cache.c_str());
    unlink((g_root + "/settings.ini").c_str());
    rmdir(g_root.c_str());
    return 0;
}
