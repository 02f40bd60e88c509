// Two threads passing 100-byte records through a PersistentDCRawBuffer:
// (a) with the reader keeping up, beside boost::lockfree::spsc_queue on the
// same record stream; (b) with the reader paused so that everything spills
// to swap files, beside plain writes of exactly the bytes ours wrote (the
// same files, one write each) into the same folder; (c) the orderly save at
// shutdown after such a spill, as it is (every swap file, the folder and the
// indicators fsynced) beside the same save with fsync turned into a no-op,
// which is what the save cost before it synced. Prints records per second,
// MB/s and the ratios at the end, and for (c) min/median/max of both.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <boost/lockfree/spsc_queue.hpp>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "buffer/BufferIo.h"
#include "buffer/PersistentDCRawBuffer.h"
#include "platform/EvDebug.h"
#include "platform/SysUtil.h"

namespace {

constexpr int kRecLen = 100;
constexpr unsigned long long kKeepUpRecords = 4000000;
constexpr unsigned long long kSpillRecords = 1000000;  // about 100 MB of swap files
constexpr unsigned long long kSaveRecords = 300000;    // about 30 MB: 13 spilled files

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

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// (a) ours: the driver thread adds, the database thread reads as it comes.
double RunPersistentKeepUp() {
    auto* b = new PersistentDCRawBuffer(true);
    auto t0 = Clock::now();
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
    auto t1 = Clock::now();
    benchmark::DoNotOptimize(sum);
    delete b;
    return Seconds(t0, t1);
}

using Rec = std::array<unsigned char, kRecLen>;

// (a) anchor: the same record stream through a lock-free single-producer,
// single-consumer queue of 100-byte elements, both sides spinning.
double RunSpscKeepUp() {
    auto* q = new boost::lockfree::spsc_queue<Rec, boost::lockfree::capacity<1 << 15>>;
    auto t0 = Clock::now();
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
    auto t1 = Clock::now();
    benchmark::DoNotOptimize(sum);
    delete q;
    return Seconds(t0, t1);
}

// What ours wrote in the spill case: the bytes of each swap file, in file
// order, taken from one run before the pairs; the anchor writes exactly these.
std::vector<std::string> g_spilled;

// (b) ours: the database thread has started but reads nothing, so every
// block beyond the ring goes to a swap file. With capture, the swap files
// are read into g_spilled before they are removed.
double RunPersistentSpill(bool capture) {
    auto* b = new PersistentDCRawBuffer(true);
    b->DbThreadStarted();
    auto t0 = Clock::now();
    std::thread driver([&] {
        b->DriverThreadStarted();
        unsigned char r[kRecLen];
        for (unsigned long long i = 0; i < kSpillRecords; ++i) {
            Record(r, i);
            b->AddEntry(r, kRecLen);
        }
    });
    driver.join();
    auto t1 = Clock::now();
    if (capture) {
        // The swap files by number (numbers can be skipped).
        std::map<unsigned long long, std::string> files;
        DirPtr dir(opendir(g_raw.c_str()));
        if (!dir) abort();
        while (struct dirent* e = readdir(dir.get()))
            if (strncmp(e->d_name, "swap.", 5) == 0) files[strtoull(e->d_name + 5, nullptr, 10)] = e->d_name;
        g_spilled.clear();
        for (const auto& kv : files) {
            int fd = open((g_raw + "/" + kv.second).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) abort();
            std::string bytes;
            char chunk[65536];
            ssize_t got;
            while ((got = read(fd, chunk, sizeof chunk)) > 0) bytes.append(chunk, static_cast<size_t>(got));
            close(fd);
            g_spilled.push_back(bytes);
        }
    }
    delete b;
    DCRawBuffer::RemoveSwapDir(g_raw.c_str());
    mkdir(g_raw.c_str(), 0700);
    return Seconds(t0, t1);
}

double RunPersistentSpillTimed() { return RunPersistentSpill(false); }

size_t SpilledBytes() {
    size_t n = 0;
    for (const std::string& f : g_spilled) n += f.size();
    return n;
}

// (b) anchor: the same bytes ours wrote, file for file: each swap file's
// content created and written with one write into a file of the same folder.
double RunPlainWrite() {
    if (g_spilled.empty()) RunPersistentSpill(true);
    std::vector<std::string> paths;
    for (size_t i = 0; i < g_spilled.size(); ++i) paths.push_back(g_raw + "/plain." + std::to_string(i));
    auto t0 = Clock::now();
    for (size_t i = 0; i < g_spilled.size(); ++i) {
        int fd = open(paths[i].c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const std::string& f = g_spilled[i];
        if (fd < 0 || write(fd, f.data(), f.size()) != static_cast<ssize_t>(f.size())) abort();
        close(fd);
    }
    auto t1 = Clock::now();
    for (const std::string& p : paths) unlink(p.c_str());
    return Seconds(t0, t1);
}

int NoSync(int) { return 0; }

// (c) The orderly save after a spill of kSaveRecords, with the database
// thread having read nothing: the time of the two shutdown calls. With
// synced false, fsync does nothing (the save as it was before it synced).
double RunSave(bool synced) {
    auto* b = new PersistentDCRawBuffer(true);
    b->DbThreadStarted();
    b->DriverThreadStarted();
    unsigned char r[kRecLen];
    for (unsigned long long i = 0; i < kSaveRecords; ++i) {
        Record(r, i);
        b->AddEntry(r, kRecLen);
    }
    if (!synced) TheBufferIo().fsync = NoSync;
    auto t0 = Clock::now();
    b->DriverThreadShutDown();
    b->DbThreadShutDown();
    auto t1 = Clock::now();
    ResetBufferIo();
    if (!b->AreJournalsSavedToDisk()) abort();
    delete b;
    DCRawBuffer::RemoveSwapDir(g_raw.c_str());
    mkdir(g_raw.c_str(), 0700);
    return Seconds(t0, t1);
}
double RunSaveSynced() { return RunSave(true); }
double RunSaveUnsynced() { return RunSave(false); }

std::vector<double> g_saveSynced, g_saveUnsynced;

void BM_Save_Synced_vs_Unsynced(benchmark::State& state) {
    int i = 0;
    for (auto _ : state) {
        double o, a;
        if (i++ % 2 == 0) {
            o = RunSaveSynced();
            a = RunSaveUnsynced();
        } else {
            a = RunSaveUnsynced();
            o = RunSaveSynced();
        }
        g_saveSynced.push_back(o);
        g_saveUnsynced.push_back(a);
        state.SetIterationTime(o);
    }
}

// Each iteration runs ours and the anchor back to back (alternating which
// goes first), so that both see the same machine load; the iteration time
// is ours, the anchor's rate and the ratio are counters.
void Paired(benchmark::State& state, double (*ours)(), double (*anchor)(), unsigned long long records,
            const char* anchorName) {
    double oursTotal = 0, anchorTotal = 0;
    int i = 0;
    for (auto _ : state) {
        double a, o;
        if (i++ % 2 == 0) {
            o = ours();
            a = anchor();
        } else {
            a = anchor();
            o = ours();
        }
        oursTotal += o;
        anchorTotal += a;
        state.SetIterationTime(o);
    }
    double n = static_cast<double>(state.iterations() * records);
    state.SetItemsProcessed(static_cast<int64_t>(n));
    state.SetBytesProcessed(static_cast<int64_t>(n * kRecLen));
    state.counters[std::string(anchorName) + "_rec/s"] = n / anchorTotal;
    state.counters["ratio"] = anchorTotal / oursTotal;
}

void BM_KeepUp_Persistent_vs_SpscQueue(benchmark::State& state) {
    Paired(state, RunPersistentKeepUp, RunSpscKeepUp, kKeepUpRecords, "spsc");
}

void BM_Spill_Persistent_vs_PlainWrite(benchmark::State& state) {
    Paired(state, RunPersistentSpillTimed, RunPlainWrite, kSpillRecords, "plain");
}

BENCHMARK(BM_KeepUp_Persistent_vs_SpscQueue)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(6);
BENCHMARK(BM_Spill_Persistent_vs_PlainWrite)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);
BENCHMARK(BM_Save_Synced_vs_Unsynced)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

// Keeps each run's counters for the summary lines.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.run_type != Run::RT_Iteration) continue;
            for (const auto& kv : r.counters) counters_[r.benchmark_name() + "/" + kv.first] = kv.second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Summary() {
        auto get = [this](const char* bench, const char* counter) {
            for (const auto& kv : counters_)
                if (kv.first.rfind(bench, 0) == 0 &&
                    kv.first.size() > strlen(counter) &&
                    kv.first.compare(kv.first.size() - strlen(counter), std::string::npos, counter) == 0)
                    return kv.second;
            return 0.0;
        };
        const char* a = "BM_KeepUp_Persistent_vs_SpscQueue";
        const char* b = "BM_Spill_Persistent_vs_PlainWrite";
        double ar = get(a, "/items_per_second"), aq = get(a, "/spsc_rec/s");
        double br = get(b, "/items_per_second"), bp = get(b, "/plain_rec/s");
        printf("\n(a) reader keeping up: %.2f M records/s (%.1f MB/s); spsc_queue %.2f M records/s "
               "(%.1f MB/s); ratio %.2f (target >= 1.00)\n",
               ar / 1e6, ar * kRecLen / 1e6, aq / 1e6, aq * kRecLen / 1e6, get(a, "/ratio"));
        const double perRecord = static_cast<double>(SpilledBytes()) / kSpillRecords;
        printf("(b) reader paused, all spilled: %.2f M records/s (%.1f MB/s of swap-file bytes, %zu bytes "
               "in %zu files); plain writes of the same files %.1f MB/s; ratio %.2f (target >= 0.70)\n",
               br / 1e6, br * perRecord / 1e6, SpilledBytes(), g_spilled.size(), bp * perRecord / 1e6,
               get(b, "/ratio"));
        auto stats = [](std::vector<double> v, double* mn, double* md, double* mx) {
            if (v.empty()) return;
            std::sort(v.begin(), v.end());
            *mn = v.front() * 1e3;
            *md = v[v.size() / 2] * 1e3;
            *mx = v.back() * 1e3;
        };
        double sMin = 0, sMed = 0, sMax = 0, uMin = 0, uMed = 0, uMax = 0;
        stats(g_saveSynced, &sMin, &sMed, &sMax);
        stats(g_saveUnsynced, &uMin, &uMed, &uMax);
        printf("(c) orderly save of %llu spilled records (%zu runs each, alternating): synced "
               "min/median/max %.1f/%.1f/%.1f ms; without fsync %.1f/%.1f/%.1f ms; the syncs cost "
               "%.1f ms at the median\n",
               kSaveRecords, g_saveSynced.size(), sMin, sMed, sMax, uMin, uMed, uMax, sMed - uMed);
    }

private:
    std::map<std::string, double> counters_;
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
