// The watch tool's event source: a fanotify file-system mark on the volume
// that holds the watched folder (or on each volume the service keeps), turned into raw journal records in the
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
#include "tools/watch/entry_probe.h"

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
    // RENAME records of one batch whose two names are the same pair (in
    // either order): a RENAME_EXCHANGE repeated, or a name moved away and
    // back. The first of them carries kFanMaskPairFirst, the later ones
    // kFanMaskPairRepeat. Every event of the batch happened before the
    // batch was read, so once the first has put the rows of both names
    // where the disk has the entries now, the later ones say nothing new.
    kFanMaskPairFirst = 0x4,
    kFanMaskPairRepeat = 0x8,
    // A SETATTR of an entry whose batch had an attribute-change event
    // beside a data write. The kernel reports a name of a file removed or
    // replaced (also one outside the watched tree, of which no other record
    // tells) as an attribute change of the file: its link count may have
    // moved, as with kFanMaskAttribOnly. A plain data write has neither bit.
    kFanMaskAttribAndData = 0x10,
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

// One kernel event with its information records resolved: the event mask
// (FAN_* bits), the entry (target), the folder and name of a create or a
// delete (dir, name), and both ends of a rename (oldDir/oldName,
// newDir/newName). Names point into the buffer the event was read from.
struct FanEvent {
    uint64_t mask = 0;
    // The file system the event came from, as fanotify names it.
    bool hasFsid = false;
    int32_t fsid[2] = {0, 0};
    bool hasDir = false, hasTarget = false, hasOld = false, hasNew = false;
    fsf_fid dir{}, target{}, oldDir{}, newDir{};
    const char* name = nullptr;
    const char* oldName = nullptr;
    const char* newName = nullptr;
};

// Events to records: what the source does with a batch once the kernel's
// buffer is parsed. Every entry's current state comes from the probe, so the
// rules run on a table in tests. One thread at a time.
class FanTranslator {
public:
    // Called once per record, in order; data is valid during the call.
    using RecordSink = std::function<void(const unsigned char* data, int len)>;

    // probe is not owned and outlives the translator; devt goes into every
    // record's header.
    FanTranslator(const EntryProbe& probe, uint64_t devt) : probe_(&probe), devt_(devt) {}
    // The volume of the events translated next (one group may mark several
    // file systems): probe (not owned, outliving its use) answers for it,
    // devt goes into the records' headers. The numbering goes on.
    void SetVolume(const EntryProbe& probe, uint64_t devt) {
        probe_ = &probe;
        devt_ = devt;
    }

    // Turns a batch of events into records passed to sink, each stamped
    // with time `now` and the next sequence number. Of the attribute events
    // of one entry only the last gives a record (marked kFanMaskAttribOnly
    // or kFanMaskAttribAndData when the batch had an attribute-change event
    // of the entry), and of its renames only the
    // last gives the follow-up SETATTR; renames between the same two names
    // are marked (kFanMaskPairFirst, kFanMaskPairRepeat). Returns false when
    // an event lacked what its kind needs (events were lost: rebuild).
    bool TranslateBatch(const std::vector<FanEvent>& events, int32_t now, const RecordSink& sink);
    // Writes a FLR_JRN_TXTMSG record with the next sequence number.
    void EmitText(const char* msg, int32_t now, const RecordSink& sink);
    uint64_t NextSeq() const { return seq_; }
    uint64_t Devt() const { return devt_; }

private:
    void Emit(FlrJrnCommandRaw* rec, const RecordSink& sink);
    // False when the event lacks what its kind needs (events were lost).
    // attrLater: a later event of the batch gives the entry's SETATTR;
    // pairMask: the rename's kFanMaskPair* bit (0 for other events).
    bool Translate(const FanEvent& ev, bool attrLater, uint32_t pairMask, const RecordSink& sink);
    void EmitSetAttr(const fsf_fid& fid, uint32_t mask, const RecordSink& sink);
    void EmitNewName(const fsf_fid& parent, const char* name, const fsf_fid& fid,
                     const RecordSink& sink, bool followUp);

    const EntryProbe* probe_;
    uint64_t devt_;
    uint64_t seq_ = 1;
    int32_t now_ = 0;
    std::vector<unsigned char> out_;
};

class FanSource {
public:
    using RecordSink = FanTranslator::RecordSink;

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
    // A group with no mark yet; volumes come with AddVolume.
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
    // True when the last ReadBatch that read events left room for more than
    // the largest event: the kernel's queue was empty then, so every event
    // queued before that read began has been read. Driver-reader thread only.
    bool LastReadEmptiedQueue() const { return lastReadEmptied_; }

    // Test seam: the next ReadBatch reports an overflow. Any thread.
    void InjectOverflow();
    // Ends the wait of a ReadBatch now (or the next one's, at once): a
    // request for the reader is waiting. Any thread.
    void Wake();

    // Adds a file-system mark on the volume mounted at root; its records
    // carry its device number. Returns that device number; throws
    // std::runtime_error with a message for the user when root cannot be
    // opened or marked. Any thread.
    uint64_t AddVolume(const std::string& root);
    // Removes the mark of the volume devt and closes its descriptor (events
    // still queued for it are dropped). The caller must no longer use its
    // probe. Any thread.
    void RemoveVolume(uint64_t devt);
    // Closes the descriptor of volume devt's root, keeping its mark, so that
    // nothing of the volume is held open while it is idle (it can then be
    // unmounted; the mark goes with its file system). Probes given out by
    // OpenerFor fail meanwhile. Any thread.
    void Release(uint64_t devt);
    // Opens volume devt's root again after Release (nothing when it is
    // open): true when the path still holds the marked file system. Events
    // of a released volume take it again by themselves. Any thread.
    bool Acquire(uint64_t devt);
    // Events of volume devt read while it was released whose root could not
    // be taken again (it was unmounted before they were read): lost to this
    // run. Any thread.
    uint64_t LostEventsOf(uint64_t devt) const;
    // The probe of volume devt (it follows Release and Acquire); false when
    // it has no mark. Any thread.
    bool OpenerFor(uint64_t devt, KernelProbe* opener) const;
    // Events dropped because their file system has no mark (any more).
    uint64_t UnknownEvents() const { return unknown_.load(); }

    // Device number of the first watched file system (with one volume,
    // every record's devt).
    uint64_t Devt() const { return devt_; }
    // Number of the next record.
    uint64_t NextSeq() const { return translator_->NextSeq(); }
    // The probe of the volume given to the constructor (the first one).
    const KernelProbe& Opener() const { return opener_; }
    // Writes a header-only-plus-text record (FLR_JRN_TXTMSG) into the sink
    // with the next sequence number; used for in-band markers.
    void EmitText(const char* msg, const RecordSink& sink);

private:
    // One marked file system: its fsid as fanotify reports it, its device
    // number and the descriptor its handles are opened against.
    struct Volume {
        int32_t fsid[2] = {0, 0};
        uint64_t devt = 0;
        std::string root;
        // -1 while released; shared with the probes handed out.
        std::shared_ptr<std::atomic<int>> fd;
        uint64_t lost = 0;  // see LostEventsOf
    };
    void Init(const Options& options);
    // Acquire with volMu_ held.
    bool AcquireLocked(Volume& v);

    int fanFd_ = -1;
    int wakeFd_ = -1;  // an eventfd Wake writes to; ReadBatch polls it too
    mutable std::mutex volMu_;  // guards vols_; held while a batch is translated
    std::vector<Volume> vols_;
    std::atomic<uint64_t> unknown_{0};
    KernelProbe opener_{-1};
    uint64_t devt_ = 0;
    std::unique_ptr<FanTranslator> translator_;
    std::atomic<bool> injectOverflow_{false};
    std::vector<unsigned char> buf_;
    bool lastReadEmptied_ = true;
};
