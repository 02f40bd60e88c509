// The watch tool's event source: a fanotify file-system mark on the volume
// that holds the watched folder, turned into raw journal records in the
// filter driver's wire format (jrn/flr_jrn.h). This is the operating-system
// adapter only: it knows nothing about the catalogue. What needs the
// catalogue (is the entry inside the watched tree, does a name already have
// a row, what did a rename replace) is settled by the database thread of the
// watch loop (tools/watch/watch.cc). docs/watch.md describes the mapping.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "jrn/flr_jrn.h"

// Bits of the record header's mask that this source sets; the library
// carries the mask without looking at it, the watch loop reads them.
enum : uint32_t {
    // A SETATTR that came from an attribute-change event alone (no data
    // write): chmod, chown, utimes, and extended attributes or access lists,
    // which the kernel reports the same way.
    kFanMaskAttribOnly = 0x1,
    // A SETATTR written right after a namespace record of the same entry to
    // carry the attributes that the namespace record cannot.
    kFanMaskFollowUp = 0x2,
};

// Builders of decoded records from a stat result. The text fields of the
// result point at the strings passed in, which must outlive the record.
void FanFillSetAttr(FlrJrnCommandRaw* rec, const fsf_fid& fid, const struct stat& st);
void FanFillCreate(FlrJrnCommandRaw* rec, const fsf_fid& parent, const fsf_fid& fid,
                   const char* name, const struct stat& st);
void FanFillMkDir(FlrJrnCommandRaw* rec, const fsf_fid& parent, const fsf_fid& fid,
                  const char* name, const struct stat& st);
void FanFillSymLink(FlrJrnCommandRaw* rec, const fsf_fid& parent, const fsf_fid& fid,
                    const char* name, const char* target, const struct stat& st);

// Reopens entries by identifier on one file system. Thread-safe (no state
// beyond the descriptor it is given, which the caller owns).
class FidOpener {
public:
    explicit FidOpener(int mountFd) : mountFd_(mountFd) {}
    // A descriptor for the entry (flags as for open, O_PATH for a stat or a
    // symbolic link); -1 with errno set when the entry is gone or the
    // identifier holds no handle. The caller closes it.
    int Open(const fsf_fid& fid, int flags) const;
    // 0 with *st filled (lstat semantics), else an errno value.
    int Stat(const fsf_fid& fid, struct stat* st) const;
    int MountFd() const { return mountFd_; }

private:
    int mountFd_;
};

class FanSource {
public:
    // Called once per record, in order; data is valid during the call.
    using RecordSink = std::function<void(const unsigned char* data, int len)>;

    struct Options {
        // FAN_UNLIMITED_QUEUE: the kernel never drops events (overflow then
        // only comes from InjectOverflow). Off: the system's queue limit
        // (fs.fanotify.max_queued_events) applies and an overflow can occur.
        bool unlimitedQueue = true;
    };

    // Marks the file system holding root. Throws std::runtime_error with a
    // message for the user when the process is not root, when the kernel
    // lacks the needed fanotify features, or when root cannot be opened.
    FanSource(const std::string& root, const Options& options);
    // A group with no mark yet (several volumes: AddVolume each). Throws as
    // above.
    explicit FanSource(const Options& options);
    ~FanSource();
    FanSource(const FanSource&) = delete;
    FanSource& operator=(const FanSource&) = delete;

    // Waits up to timeoutMs for events and turns every event read into
    // records passed to sink. Returns the number of kernel events read (0 on
    // timeout or when interrupted). *overflow is set when the kernel reported
    // a queue overflow (or one was injected), or an event could not be read
    // (a file handle that does not fit an identifier): events were lost. Throws
    // std::runtime_error when reading fails. Driver-reader thread only.
    int ReadBatch(int timeoutMs, const RecordSink& sink, bool* overflow);

    // Test seam: the next ReadBatch reports an overflow. Any thread.
    void InjectOverflow();

    // Adds a file-system mark on the volume mounted at root; its records
    // carry its device number. Returns that device number; throws
    // std::runtime_error with a message for the user when root cannot be
    // opened or marked. Any thread.
    uint64_t AddVolume(const std::string& root);
    // Removes the mark of the volume devt and closes its descriptor (events
    // still queued for it are dropped). The caller must no longer use its
    // FidOpener. Any thread.
    void RemoveVolume(uint64_t devt);
    // The opener of volume devt; false when it has no mark. Any thread.
    bool OpenerFor(uint64_t devt, FidOpener* opener) const;
    // Events dropped because their file system has no mark (any more).
    uint64_t UnknownEvents() const { return unknown_.load(); }

    // Device number of the first watched file system.
    uint64_t Devt() const { return devt_; }
    // Number of the next record.
    uint64_t NextSeq() const { return seq_; }
    // The opener of the volume given to the constructor (the first one).
    const FidOpener& Opener() const { return first_; }
    // Writes a header-only-plus-text record (FLR_JRN_TXTMSG) into the sink
    // with the next sequence number; used for in-band markers.
    void EmitText(const char* msg, const RecordSink& sink);

private:
    struct Event;
    void Emit(FlrJrnCommandRaw* rec, const RecordSink& sink);
    // False when the event lacks what its kind needs (events were lost).
    bool Translate(const Event& ev, bool attrLater, const RecordSink& sink);
    void EmitSetAttr(const fsf_fid& fid, uint32_t mask, const RecordSink& sink);
    void EmitNewName(const fsf_fid& parent, const char* name, const fsf_fid& fid,
                     const RecordSink& sink, bool followUp);

    // One marked file system: its fsid as fanotify reports it, its device
    // number and the descriptor its handles are opened against.
    struct Volume {
        int32_t fsid[2] = {0, 0};
        uint64_t devt = 0;
        int fd = -1;
    };
    void Init(const Options& options);

    int fanFd_ = -1;
    mutable std::mutex volMu_;  // guards vols_; held while a batch is translated
    std::vector<Volume> vols_;
    std::atomic<uint64_t> unknown_{0};
    FidOpener first_{-1};
    // The volume of the event being translated (reader thread only).
    FidOpener opener_{-1};
    uint64_t devt_ = 0;
    uint64_t curDevt_ = 0;
    uint64_t seq_ = 1;
    int32_t now_ = 0;
    std::atomic<bool> injectOverflow_{false};
    std::vector<unsigned char> buf_;
    std::vector<unsigned char> out_;
};
