// Reading files of raw journal records: swap files (each record framed by a
// 2-byte host-order length, as the journal buffers write them) and plain
// journal files (records back to back, each sized by its own header).
// One reader belongs to one thread.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace records {

enum class Framing { kAuto, kSwap, kRaw };

// Parses "auto", "swap" or "raw"; false for anything else.
bool ParseFraming(const std::string& text, Framing* out);

struct Raw {
    size_t offset = 0;              // where the record (swap: its length field) starts
    const unsigned char* data = nullptr;  // the record's bytes, inside the reader
    size_t len = 0;
};

class Reader {
public:
    // Reads the whole file. False with *error (path and cause) when it
    // cannot be read.
    bool Load(const std::string& path, std::string* error);
    // Chooses the framing for kAuto: swap when the first length field
    // agrees with the first record's header, raw when the file starts with
    // a record header whose length fits, else swap.
    void SetFraming(Framing f);
    Framing framing() const { return framing_; }

    enum Status { kRecord, kEnd, kBroken };
    // The next record. kBroken: the framing cannot be followed any further
    // (*problem says where and why); reading stops there.
    Status Next(Raw* rec, std::string* problem);

private:
    std::vector<unsigned char> bytes_;
    size_t pos_ = 0;
    Framing framing_ = Framing::kSwap;
};

}  // namespace records
