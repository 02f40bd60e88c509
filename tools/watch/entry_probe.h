// What the watch asks the file system about an entry it knows only by its
// identifier: its attributes, a symbolic link's target, what a name in a
// folder holds, and a folder's entries. The event source and the settle rules
// see the disk only through this interface, so their rules run against a
// table in tests; KernelProbe answers from the kernel through file handles.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <string>

#include "jrn/fsf_fid.h"

class EntryProbe {
public:
    // One entry of a folder. statErr and fidErr are 0 when st and fid hold
    // the entry's attributes and identifier, else the errno value of the
    // failed lookup; target is a symbolic link's target ("" otherwise).
    struct Child {
        std::string name;
        fsf_fid fid{};
        struct stat st {};
        std::string target;
        int statErr = 0;
        int fidErr = 0;
    };
    // Called once per entry ("." and ".." left out); false stops the read.
    using ChildVisitor = std::function<bool(const Child&)>;

    virtual ~EntryProbe() = default;
    // 0 with *st filled (lstat semantics: a symbolic link itself), else an
    // errno value (ESTALE or ENOENT when the entry is gone).
    virtual int Stat(const fsf_fid& fid, struct stat* st) const = 0;
    // 0 with *target set to the symbolic link's target, else an errno value.
    virtual int ReadLink(const fsf_fid& fid, std::string* target) const = 0;
    // 0 with *fid set to the identifier of the entry `name` in the folder
    // dir, else an errno value (ENOENT when the name holds nothing).
    virtual int Lookup(const fsf_fid& dir, const char* name, fsf_fid* fid) const = 0;
    // Visits the entries of the folder dir as they are now. 0 when the whole
    // folder was read (or the visitor stopped), else an errno value (the
    // folder does not open, or reading it failed part way). Exceptions of
    // the visitor pass through; nothing is left open then.
    virtual int ReadFolder(const fsf_fid& dir, const ChildVisitor& visit) const = 0;
};

// The kernel's answers: entries reopened with open_by_handle_at relative to
// a descriptor on their file system (which the caller owns and keeps open).
// Thread-safe: it holds no state beyond the descriptor.
class KernelProbe : public EntryProbe {
public:
    explicit KernelProbe(int mountFd) : mountFd_(mountFd) {}
    // The descriptor is read from *slot at each call (not owned; it
    // outlives the probe): its owner may close it while the volume is idle
    // and open it again, under another number, before the next use.
    explicit KernelProbe(const std::atomic<int>* slot) : slot_(slot) {}
    // A descriptor for the entry (flags as for open; O_PATH for a stat or a
    // symbolic link); -1 with errno set when the entry is gone or the
    // identifier holds no handle. The caller closes it.
    int Open(const fsf_fid& fid, int flags) const;
    int Stat(const fsf_fid& fid, struct stat* st) const override;
    int ReadLink(const fsf_fid& fid, std::string* target) const override;
    int Lookup(const fsf_fid& dir, const char* name, fsf_fid* fid) const override;
    int ReadFolder(const fsf_fid& dir, const ChildVisitor& visit) const override;
    int MountFd() const { return slot_ ? slot_->load() : mountFd_; }

private:
    int mountFd_ = -1;
    const std::atomic<int>* slot_ = nullptr;
};
