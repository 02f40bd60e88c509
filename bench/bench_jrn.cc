// Cost of the record codec: decoding (plain and bounded) and encoding a
// CREATE, a SETATTR and a RENAME record, each beside a memcpy of the same
// bytes, the floor any handling of a record pays. Target: decoding costs
// at most four copies.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "jrn/flr_jrn.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Each maker fills a raw record, and Encoded turns it into the byte string that the benchmarks
// take as input. A benchmark gets its maker as an argument and calls it before the timed loop, so
// building the record costs nothing in the result. All four report the encoded size as the bytes
// processed per iteration, which makes their throughput comparable for one record: with the memcpy
// at 8 GB/s, a decode meets the target from 2 GB/s up.
fsf_fid MakeFid(unsigned seed) {
    fsf_fid f;
    for (unsigned i = 0; i < 24; ++i) f.bytes[i] = static_cast<unsigned char>(seed + i);
    return f;
}

// Zeroes the whole record first, union body included, so that the fields a maker leaves out are
// encoded as zero and not as stack garbage.
FlrJrnCommandRaw Base(uint32_t code) {
    FlrJrnCommandRaw c;
    std::memset(&c, 0, sizeof(c));
    c.cmd = code;
    c.devt = 0x801;
    c.seq_num = 123456789;
    c.timestamp = 1700000000;
    return c;
}

// encodeRawCmd is given no buffer size, so the vector must have the full getRawCmdSize length
// before the call.
Bytes Encoded(const FlrJrnCommandRaw& c) {
    Bytes b(getRawCmdSize(&c));
    encodeRawCmd(&c, b.data());
    return b;
}

Bytes CreateRecord() {
    FlrJrnCommandRaw c = Base(FLR_JRN_CREATE);
    c.u.create.par_fid = MakeFid(1);
    c.u.create.fid = MakeFid(2);
    c.u.create.short_name = "quarterly-report-2024.xlsx";
    c.u.create.mode = 0100644;
    c.u.create.uid = 1000;
    c.u.create.gid = 1000;
    c.u.create.atime = {1700000000, 1};
    c.u.create.mtime = {1700000000, 2};
    return Encoded(c);
}

Bytes SetAttrRecord() {
    FlrJrnCommandRaw c = Base(FLR_JRN_SETATTR);
    FlrJrnSetAttrRaw& b = c.u.setattr;
    b.fid = MakeFid(3);
    // Three attributes are marked valid; the other fields of the body keep the zeroes from Base.
    b.mode_valid = b.size_valid = b.mtime_valid = 1;
    b.mode = 0100600;
    b.size = 1 << 20;
    b.mtime = {1700000001, 0};
    return Encoded(c);
}

Bytes RenameRecord() {
    FlrJrnCommandRaw c = Base(FLR_JRN_RENAME);
    FlrJrnRenameRaw& b = c.u.rename;
    b.src_fid = MakeFid(4);
    b.src_par_fid = MakeFid(5);
    b.src_short_name = "quarterly-report-2024.xlsx.tmp";
    b.dst_fid_valid = 1;
    b.dst_fid = MakeFid(6);
    // The same parent as the source, so the record describes a rename within one directory.
    b.dst_par_fid = MakeFid(5);
    b.dst_short_name = "quarterly-report-2024.xlsx";
    return Encoded(c);
}

using Maker = Bytes (*)();

void BM_Memcpy(benchmark::State& state, Maker make) {
    Bytes src = make();
    Bytes dst(src.size());
    for (auto _ : state) {
        benchmark::DoNotOptimize(src.data());
        std::memcpy(dst.data(), src.data(), src.size());
        // Makes the compiler treat the copied bytes as observed; without it the copy could be
        // dropped as dead code.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * src.size());
}

void BM_Decode(benchmark::State& state, Maker make) {
    Bytes src = make();
    FlrJrnCommandRaw c;
    for (auto _ : state) {
        benchmark::DoNotOptimize(src.data());
        benchmark::DoNotOptimize(decodeRawCmd(src.data(), &c));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * src.size());
}

void BM_DecodeBounded(benchmark::State& state, Maker make) {
    Bytes src = make();
    FlrJrnCommandRaw c;
    for (auto _ : state) {
        benchmark::DoNotOptimize(src.data());
        benchmark::DoNotOptimize(decodeRawCmdBounded(src.data(), src.size(), &c));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * src.size());
}

void BM_Encode(benchmark::State& state, Maker make) {
    Bytes src = make();
    FlrJrnCommandRaw c;
    // Encoding starts from a decoded record, so dst can take its size from src.
    decodeRawCmd(src.data(), &c);
    Bytes dst(src.size());
    for (auto _ : state) {
        benchmark::DoNotOptimize(&c);
        encodeRawCmd(&c, dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * src.size());
}

BENCHMARK_CAPTURE(BM_Memcpy, create, CreateRecord);
BENCHMARK_CAPTURE(BM_Decode, create, CreateRecord);
BENCHMARK_CAPTURE(BM_DecodeBounded, create, CreateRecord);
BENCHMARK_CAPTURE(BM_Encode, create, CreateRecord);
BENCHMARK_CAPTURE(BM_Memcpy, setattr, SetAttrRecord);
BENCHMARK_CAPTURE(BM_Decode, setattr, SetAttrRecord);
BENCHMARK_CAPTURE(BM_DecodeBounded, setattr, SetAttrRecord);
BENCHMARK_CAPTURE(BM_Encode, setattr, SetAttrRecord);
BENCHMARK_CAPTURE(BM_Memcpy, rename, RenameRecord);
BENCHMARK_CAPTURE(BM_Decode, rename, RenameRecord);
BENCHMARK_CAPTURE(BM_DecodeBounded, rename, RenameRecord);
BENCHMARK_CAPTURE(BM_Encode, rename, RenameRecord);

}  // namespace

BENCHMARK_MAIN();
