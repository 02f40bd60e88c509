// fanotify events to raw journal records. Events are read in batches; each
// is turned into records at once, with the entry's current attributes read
// through its file handle (the event itself carries none). Because the read
// happens after the change, an entry may already be gone or changed again:
// a new name whose handle no longer opens gives no record (its removal
// follows in the stream), and attribute records always carry the current
// state, so a later event for the same entry in the same batch makes an
// earlier attribute record redundant and it is left out.
#include "tools/watch/fan_source.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "platform/FlrDriver.h"
#include "tools/core/handles.h"

namespace {

void SetTime(FlrJrnTimeRaw* t, const struct timespec& ts) {
    t->tv_sec = static_cast<uint32_t>(ts.tv_sec);
    t->tv_nsec = static_cast<uint32_t>(ts.tv_nsec);
}

struct FidHash {
    size_t operator()(const fsf_fid& f) const {
        // The packing keeps the tail zero.
        return static_cast<size_t>(tool::Fnv1a(f.bytes, sizeof f.bytes));
    }
};
struct FidEq {
    bool operator()(const fsf_fid& a, const fsf_fid& b) const {
        return std::memcmp(a.bytes, b.bytes, sizeof a.bytes) == 0;
    }
};

std::string Errno(const char* what, int err) { return std::string(what) + ": " + strerror(err); }

// The file handle of an info record, packed as an identifier; false when it
// does not fit (such entries cannot be in the catalogue either).
bool HandleToFid(const unsigned char* p, const unsigned char* end, fsf_fid* fid,
                 const char** name) {
    if (end - p < static_cast<long>(sizeof(struct file_handle))) return false;
    struct file_handle fh;
    std::memcpy(&fh, p, sizeof fh);
    const unsigned char* h = p + sizeof(struct file_handle);
    if (fh.handle_bytes > static_cast<unsigned>(end - h)) return false;
    if (name) {
        const unsigned char* n = h + fh.handle_bytes;
        *name = (n < end && std::memchr(n, 0, end - n)) ? reinterpret_cast<const char*>(n)
                                                          : nullptr;
    }
    return PackFileHandle(fh.handle_type, h, fh.handle_bytes, fid);
}

}  // namespace

void FanFillSetAttr(FlrJrnCommandRaw* rec, const fsf_fid& fid, const struct stat& st) {
    rec->cmd = FLR_JRN_SETATTR;
    FlrJrnSetAttrRaw& a = rec->u.setattr;
    std::memset(&a, 0, sizeof a);
    a.fid = fid;
    a.mode_valid = a.uid_valid = a.gid_valid = a.atime_valid = a.mtime_valid = a.ctime_valid =
        a.size_valid = a.blocks_valid = 1;
    a.mode = st.st_mode;
    a.uid = st.st_uid;
    a.gid = st.st_gid;
    SetTime(&a.atime, st.st_atim);
    SetTime(&a.mtime, st.st_mtim);
    SetTime(&a.ctime, st.st_ctim);
    a.size = static_cast<uint64_t>(st.st_size);
    a.blocks = static_cast<uint64_t>(st.st_blocks);
}

namespace {
// The fields a CREATE and a MKDIR share.
template <typename Body>
void FillNewEntry(Body* b, const fsf_fid& parent, const fsf_fid& fid, const char* name,
                  const struct stat& st) {
    std::memset(b, 0, sizeof *b);
    b->par_fid = parent;
    b->fid = fid;
    b->short_name = name;
    b->mode = st.st_mode;
    b->uid = st.st_uid;
    b->gid = st.st_gid;
    SetTime(&b->atime, st.st_atim);
    SetTime(&b->mtime, st.st_mtim);
}
}  // namespace

void FanFillCreate(FlrJrnCommandRaw* rec, const fsf_fid& parent, const fsf_fid& fid,
                   const char* name, const struct stat& st) {
    rec->cmd = FLR_JRN_CREATE;
    FillNewEntry(&rec->u.create, parent, fid, name, st);
    rec->u.create.rdev = st.st_rdev;
}

void FanFillMkDir(FlrJrnCommandRaw* rec, const fsf_fid& parent, const fsf_fid& fid,
                  const char* name, const struct stat& st) {
    rec->cmd = FLR_JRN_MKDIR;
    FillNewEntry(&rec->u.mkdir, parent, fid, name, st);
}

void FanFillSymLink(FlrJrnCommandRaw* rec, const fsf_fid& parent, const fsf_fid& fid,
                    const char* name, const char* target, const struct stat& st) {
    rec->cmd = FLR_JRN_SYMLINK;
    FlrJrnSymLinkRaw& s = rec->u.symlink;
    std::memset(&s, 0, sizeof s);
    s.src_name = target;
    s.dst_par_fid = parent;
    s.dst_short_name = name;
    s.dst_fid = fid;
    s.uid = st.st_uid;
    s.gid = st.st_gid;
}

FanSource::FanSource(const std::string& root, const Options& options) : buf_(256 * 1024) {
    Init(options);
    try {
        devt_ = AddVolume(root);
    } catch (...) {
        close(fanFd_);
        fanFd_ = -1;
        if (wakeFd_ >= 0) close(wakeFd_);
        wakeFd_ = -1;
        throw;
    }
    OpenerFor(devt_, &opener_);
}

FanSource::FanSource(const Options& options) : buf_(256 * 1024) { Init(options); }

void FanSource::Init(const Options& options) {
    if (geteuid() != 0)
        throw std::runtime_error(
            "dccatalog watch needs root: fanotify file-system marks require CAP_SYS_ADMIN. "
            "Run it as root (for example with sudo).");
    translator_.reset(new FanTranslator(opener_, 0));
    unsigned flags = FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | FAN_REPORT_DFID_NAME_TARGET;
    if (options.unlimitedQueue) flags |= FAN_UNLIMITED_QUEUE;
    fanFd_ = fanotify_init(flags, O_RDONLY | O_LARGEFILE);
    if (fanFd_ < 0) {
        int e = errno;
        if (e == EINVAL)
            throw std::runtime_error(
                "this kernel's fanotify cannot report directory identifiers, names and target "
                "identifiers (FAN_REPORT_DFID_NAME_TARGET needs Linux 5.17 or later)");
        if (e == EPERM)
            throw std::runtime_error(
                "dccatalog watch needs root: fanotify_init was refused (CAP_SYS_ADMIN missing)");
        throw std::runtime_error(Errno("fanotify_init failed", e));
    }
    // Without it a request waits for the read's timeout instead.
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

namespace {
const uint64_t kEvents = FAN_CREATE | FAN_DELETE | FAN_RENAME | FAN_ATTRIB | FAN_MODIFY | FAN_ONDIR;
}

uint64_t FanSource::AddVolume(const std::string& root) {
    // open_by_handle_at refuses an O_PATH descriptor as its mount descriptor.
    int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error(Errno(("cannot open " + root).c_str(), errno));
    struct stat st;
    struct statfs sfs;
    if (fstat(fd, &st) != 0 || fstatfs(fd, &sfs) != 0) {
        int e = errno;
        close(fd);
        throw std::runtime_error(Errno(("cannot stat " + root).c_str(), e));
    }
    // Marked through the descriptor: the file system is the one opened
    // above, whatever the path names by now.
    if (fanotify_mark(fanFd_, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, kEvents, fd, nullptr) != 0) {
        int e = errno;
        close(fd);
        if (e == EINVAL)
            throw std::runtime_error(
                "cannot put a fanotify file-system mark with rename events on " + root +
                " (Linux 5.17 or later and a file system with file handles are needed)");
        if (e == ENODEV || e == EXDEV || e == EOPNOTSUPP)
            throw std::runtime_error("the file system of " + root +
                                     " does not support fanotify file identifiers");
        throw std::runtime_error(Errno(("fanotify_mark on " + root + " failed").c_str(), e));
    }
    Volume v;
    std::memcpy(v.fsid, &sfs.f_fsid, sizeof v.fsid);
    v.devt = st.st_dev;
    v.root = root;
    v.fd = std::make_shared<std::atomic<int>>(fd);
    std::lock_guard<std::mutex> g(volMu_);
    for (Volume& old : vols_)
        if (old.devt == v.devt) {
            // Marked twice (the same volume at a second mount point): one
            // mark, one descriptor.
            close(fd);
            return v.devt;
        }
    vols_.push_back(v);
    return v.devt;
}

void FanSource::RemoveVolume(uint64_t devt) {
    std::lock_guard<std::mutex> g(volMu_);
    for (size_t i = 0; i < vols_.size(); ++i) {
        if (vols_[i].devt != devt) continue;
        // The mark may be gone already (its file system was released). One
        // released while idle is removed through its root opened again, when
        // that is still the same file system.
        AcquireLocked(vols_[i]);
        int fd = vols_[i].fd->exchange(-1);
        if (fd >= 0) {
            fanotify_mark(fanFd_, FAN_MARK_REMOVE | FAN_MARK_FILESYSTEM, kEvents, fd, nullptr);
            close(fd);
        }
        vols_.erase(vols_.begin() + static_cast<long>(i));
        return;
    }
}

bool FanSource::OpenerFor(uint64_t devt, KernelProbe* opener) const {
    std::lock_guard<std::mutex> g(volMu_);
    for (const Volume& v : vols_)
        if (v.devt == devt) {
            *opener = KernelProbe(v.fd.get());
            return true;
        }
    return false;
}

bool FanSource::AcquireLocked(Volume& v) {
    if (v.fd->load() >= 0) return true;
    // The mark lives on the file system, not on this descriptor; the root is
    // taken only if it is still the very file system that was marked.
    int fd = open(v.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    struct statfs sfs;
    if (fstat(fd, &st) != 0 || fstatfs(fd, &sfs) != 0 || static_cast<uint64_t>(st.st_dev) != v.devt ||
        std::memcmp(v.fsid, &sfs.f_fsid, sizeof v.fsid) != 0) {
        close(fd);
        return false;
    }
    v.fd->store(fd);
    return true;
}

uint64_t FanSource::LostEventsOf(uint64_t devt) const {
    std::lock_guard<std::mutex> g(volMu_);
    for (const Volume& v : vols_)
        if (v.devt == devt) return v.lost;
    return 0;
}

bool FanSource::Acquire(uint64_t devt) {
    std::lock_guard<std::mutex> g(volMu_);
    for (Volume& v : vols_)
        if (v.devt == devt) return AcquireLocked(v);
    return false;
}

void FanSource::Release(uint64_t devt) {
    std::lock_guard<std::mutex> g(volMu_);
    for (Volume& v : vols_)
        if (v.devt == devt) {
            int fd = v.fd->exchange(-1);
            if (fd >= 0) close(fd);
        }
}

FanSource::~FanSource() {
    if (fanFd_ >= 0) close(fanFd_);
    if (wakeFd_ >= 0) close(wakeFd_);
    for (Volume& v : vols_)
        if (v.fd->load() >= 0) close(v.fd->load());
}

void FanSource::InjectOverflow() { injectOverflow_.store(true); }

void FanSource::Wake() {
    uint64_t one = 1;
    if (wakeFd_ >= 0 && write(wakeFd_, &one, sizeof one) < 0) {
        // Full counter: a wake-up is already pending.
    }
}

void FanTranslator::Emit(FlrJrnCommandRaw* rec, const RecordSink& sink) {
    rec->timestamp = now_;
    rec->seq_num = seq_++;
    rec->devt = devt_;
    uint32_t n = getRawCmdSize(rec);
    if (out_.size() < n) out_.resize(n);
    encodeRawCmd(rec, out_.data());
    sink(out_.data(), static_cast<int>(n));
}

void FanTranslator::EmitText(const char* msg, int32_t now, const RecordSink& sink) {
    FlrJrnCommandRaw rec{};
    rec.cmd = FLR_JRN_TXTMSG;
    rec.u.txtmsg.msg = msg;
    now_ = now;
    Emit(&rec, sink);
}

void FanSource::EmitText(const char* msg, const RecordSink& sink) {
    // Markers belong to no volume when several are watched.
    uint64_t devt = 0;
    {
        std::lock_guard<std::mutex> g(volMu_);
        if (vols_.size() == 1) devt = vols_[0].devt;
    }
    translator_->SetVolume(opener_, devt);
    translator_->EmitText(msg, static_cast<int32_t>(time(nullptr)), sink);
}

void FanTranslator::EmitSetAttr(const fsf_fid& fid, uint32_t mask, const RecordSink& sink) {
    struct stat st;
    // Gone (an unlinked inode may still open while it is cached): its
    // removal follows.
    if (probe_->Stat(fid, &st) != 0 || st.st_nlink == 0) return;
    FlrJrnCommandRaw rec{};
    FanFillSetAttr(&rec, fid, st);
    rec.mask = mask;
    Emit(&rec, sink);
}

void FanTranslator::EmitNewName(const fsf_fid& parent, const char* name, const fsf_fid& fid,
                            const RecordSink& sink, bool followUp) {
    struct stat st;
    if (probe_->Stat(fid, &st) != 0 || st.st_nlink == 0) return;
    FlrJrnCommandRaw rec{};
    std::string target;
    if (S_ISDIR(st.st_mode)) {
        // The follow-up SETATTR carries what a MKDIR cannot: size, blocks
        // and change time.
        FanFillMkDir(&rec, parent, fid, name, st);
    } else if (S_ISLNK(st.st_mode)) {
        if (probe_->ReadLink(fid, &target) != 0) target.clear();
        FanFillSymLink(&rec, parent, fid, name, target.c_str(), st);
    } else if (st.st_nlink > 1) {
        rec.cmd = FLR_JRN_LINK;
        rec.u.link.src_fid = fid;
        rec.u.link.dst_par_fid = parent;
        rec.u.link.dst_short_name = name;
    } else {
        FanFillCreate(&rec, parent, fid, name, st);
    }
    Emit(&rec, sink);
    if (followUp) {
        FlrJrnCommandRaw attr{};
        FanFillSetAttr(&attr, fid, st);
        attr.mask = kFanMaskFollowUp;
        Emit(&attr, sink);
    }
}

bool FanTranslator::Translate(const FanEvent& ev, bool attrLater, uint32_t pairMask,
                              const RecordSink& sink) {
    const bool isDir = ev.mask & FAN_ONDIR;
    if (ev.mask & FAN_RENAME) {
        if (!ev.hasOld || !ev.hasNew || !ev.hasTarget || !ev.oldName || !ev.newName) return false;
        FlrJrnCommandRaw rec{};
        rec.cmd = FLR_JRN_RENAME;
        rec.mask = pairMask;
        FlrJrnRenameRaw& r = rec.u.rename;
        r.src_fid = ev.target;
        r.src_par_fid = ev.oldDir;
        r.src_short_name = ev.oldName;
        r.dst_fid_valid = 0;
        r.dst_par_fid = ev.newDir;
        r.dst_short_name = ev.newName;
        Emit(&rec, sink);
        // A rename moves the change time of the entry, file or folder, and
        // the RENAME stamps the row with the time the batch was read (a
        // second off when the read crossed a second, or when the clock
        // behind time() lags the file system's); the folders on both sides
        // are brought up to date by the settle rules.
        if (!attrLater) EmitSetAttr(ev.target, kFanMaskFollowUp, sink);
        return true;
    }
    const bool dirent = ev.mask & (FAN_CREATE | FAN_DELETE);
    if (!dirent) return ev.hasTarget || !(ev.mask & (FAN_ATTRIB | FAN_MODIFY));
    if (!ev.hasTarget || !ev.hasDir || !ev.name) return false;
    const bool created = ev.mask & FAN_CREATE, deleted = ev.mask & FAN_DELETE;
    // followUp: a SETATTR for the names that remain; left out when the
    // new-name records of the same entry follow anyway.
    auto emitRemove = [&](bool followUp) {
        FlrJrnCommandRaw rec{};
        if (isDir) {
            rec.cmd = FLR_JRN_RMDIR;
            rec.u.rmdir.dir_fid = ev.target;
            rec.u.rmdir.par_fid = ev.dir;
            rec.u.rmdir.short_name = ev.name;
            Emit(&rec, sink);
            return;
        }
        struct stat st;
        bool alive = probe_->Stat(ev.target, &st) == 0 && st.st_nlink > 0;
        rec.cmd = FLR_JRN_REMOVE;
        rec.u.remove.par_fid = ev.dir;
        rec.u.remove.short_name = ev.name;
        rec.u.remove.file_fid = ev.target;
        rec.u.remove.nlink = alive ? static_cast<uint32_t>(st.st_nlink) : 0;
        Emit(&rec, sink);
        if (alive && followUp && !attrLater) {
            FlrJrnCommandRaw attr{};
            FanFillSetAttr(&attr, ev.target, st);
            attr.mask = kFanMaskFollowUp;
            Emit(&attr, sink);
        }
    };
    if (created && deleted) {
        // The kernel merged a create and a delete of the same name and
        // entry; their order is lost. What the name holds now decides.
        fsf_fid now;
        bool present = probe_->Lookup(ev.dir, ev.name, &now) == 0 &&
                       std::memcmp(now.bytes, ev.target.bytes, sizeof now.bytes) == 0;
        emitRemove(!present);
        if (present) EmitNewName(ev.dir, ev.name, ev.target, sink, !attrLater);
        return true;
    }
    if (created) EmitNewName(ev.dir, ev.name, ev.target, sink, !attrLater);
    if (deleted) emitRemove(true);
    return true;
}

int FanSource::ReadBatch(int timeoutMs, const RecordSink& sink, bool* overflow) {
    *overflow = false;
    if (injectOverflow_.exchange(false)) *overflow = true;
    struct pollfd pfd[2] = {{fanFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    lastReadEmptied_ = false;
    int pr = poll(pfd, wakeFd_ >= 0 ? 2 : 1, timeoutMs);
    if (pr < 0) {
        if (errno == EINTR) return 0;
        throw std::runtime_error(Errno("poll on the fanotify descriptor failed", errno));
    }
    if (wakeFd_ >= 0 && (pfd[1].revents & POLLIN)) {
        uint64_t n;
        if (read(wakeFd_, &n, sizeof n) < 0) {
            // Taken by an earlier read: nothing pending.
        }
    }
    // Nothing to read when poll returned: the queue was empty then.
    if (!(pfd[0].revents & POLLIN)) {
        lastReadEmptied_ = true;
        return 0;
    }
    ssize_t len = read(fanFd_, buf_.data(), buf_.size());
    if (len < 0) {
        lastReadEmptied_ = errno == EAGAIN;
        if (errno == EAGAIN || errno == EINTR) return 0;
        throw std::runtime_error(Errno("reading fanotify events failed", errno));
    }
    int32_t now = static_cast<int32_t>(time(nullptr));
    // A read stops when the queue is empty or its next event does not fit;
    // no event is longer than its metadata and three identifier records,
    // two of them with a name (well below 4 KiB).
    lastReadEmptied_ = static_cast<size_t>(len) + 4096 <= buf_.size();

    std::vector<FanEvent> events;
    events.reserve(static_cast<size_t>(len) / 64 + 1);
    const unsigned char* p = buf_.data();
    const unsigned char* end = p + len;
    while (end - p >= static_cast<long>(sizeof(struct fanotify_event_metadata))) {
        struct fanotify_event_metadata md;
        std::memcpy(&md, p, sizeof md);
        if (md.event_len < sizeof md || md.event_len > static_cast<size_t>(end - p)) break;
        const unsigned char* evEnd = p + md.event_len;
        if (md.vers != FANOTIFY_METADATA_VERSION) {
            p = evEnd;
            continue;
        }
        if (md.fd >= 0) close(md.fd);  // not expected in identifier mode
        if (md.mask & FAN_Q_OVERFLOW) {
            *overflow = true;
            p = evEnd;
            continue;
        }
        FanEvent ev;
        ev.mask = md.mask;
        const unsigned char* q = p + md.metadata_len;
        while (evEnd - q >= static_cast<long>(sizeof(struct fanotify_event_info_header))) {
            struct fanotify_event_info_header ih;
            std::memcpy(&ih, q, sizeof ih);
            if (ih.len < sizeof ih || ih.len > evEnd - q) break;
            const unsigned char* h = q + sizeof(struct fanotify_event_info_fid);
            const unsigned char* infoEnd = q + ih.len;
            if (h <= infoEnd) {
                if (!ev.hasFsid) {
                    struct fanotify_event_info_fid fi;
                    std::memcpy(&fi, q, sizeof fi);
                    std::memcpy(ev.fsid, &fi.fsid, sizeof ev.fsid);
                    ev.hasFsid = true;
                }
                switch (ih.info_type) {
                    case FAN_EVENT_INFO_TYPE_FID:
                        ev.hasTarget = HandleToFid(h, infoEnd, &ev.target, nullptr);
                        break;
                    case FAN_EVENT_INFO_TYPE_DFID_NAME:
                        ev.hasDir = HandleToFid(h, infoEnd, &ev.dir, &ev.name);
                        break;
                    case FAN_EVENT_INFO_TYPE_DFID:
                        ev.hasDir = HandleToFid(h, infoEnd, &ev.dir, nullptr);
                        break;
                    case FAN_EVENT_INFO_TYPE_OLD_DFID_NAME:
                        ev.hasOld = HandleToFid(h, infoEnd, &ev.oldDir, &ev.oldName);
                        break;
                    case FAN_EVENT_INFO_TYPE_NEW_DFID_NAME:
                        ev.hasNew = HandleToFid(h, infoEnd, &ev.newDir, &ev.newName);
                        break;
                    default:
                        break;
                }
            }
            q = infoEnd;
        }
        // An event on a folder itself names the folder as "." in itself.
        if (!ev.hasTarget && ev.hasDir && (!ev.name || std::strcmp(ev.name, ".") == 0)) {
            ev.target = ev.dir;
            ev.hasTarget = true;
        }
        events.push_back(ev);
        p = evEnd;
    }
    // Each run of events of one volume is translated against that volume;
    // events of a file system whose mark is gone are dropped.
    std::lock_guard<std::mutex> g(volMu_);
    std::vector<FanEvent> run;
    Volume* runVol = nullptr;
    auto flush = [&]() {
        if (run.empty()) return;
        // A volume released while idle is taken again for its events; one
        // whose root no longer opens to its file system has lost them.
        if (!AcquireLocked(*runVol)) {
            runVol->lost += run.size();
            run.clear();
            return;
        }
        KernelProbe probe(runVol->fd.get());
        translator_->SetVolume(probe, runVol->devt);
        if (!translator_->TranslateBatch(run, now, sink)) *overflow = true;
        translator_->SetVolume(opener_, runVol->devt);
        run.clear();
    };
    for (const FanEvent& ev : events) {
        Volume* vol = nullptr;
        for (Volume& v : vols_)
            if (ev.hasFsid && std::memcmp(v.fsid, ev.fsid, sizeof v.fsid) == 0) {
                vol = &v;
                break;
            }
        if (!vol) {
            ++unknown_;
            continue;
        }
        if (vol != runVol) {
            flush();
            runVol = vol;
        }
        run.push_back(ev);
    }
    flush();
    return static_cast<int>(events.size());
}

bool FanTranslator::TranslateBatch(const std::vector<FanEvent>& events, int32_t now,
                                   const RecordSink& sink) {
    now_ = now;
    bool whole = true;
    // Last attribute event per entry in this batch, and whether any of the
    // entry's attribute events was a data write, or an attribute change
    // (which a link-count change is); the last rename per entry.
    struct AttrInfo {
        size_t last;
        bool modify, attrib;
    };
    std::unordered_map<fsf_fid, AttrInfo, FidHash, FidEq> attrs;
    std::unordered_map<fsf_fid, size_t, FidHash, FidEq> lastRename;
    // Renames between the same two names, in either order: the pair's two
    // (folder, name) ends, the smaller first, and how many renames of the
    // batch it has.
    std::map<std::string, size_t> pairs;
    std::vector<std::string> pairOf;
    auto nameEnd = [](const fsf_fid& dir, const char* name) {
        return std::string(reinterpret_cast<const char*>(dir.bytes), sizeof dir.bytes) + name;
    };
    for (size_t i = 0; i < events.size(); ++i) {
        const FanEvent& ev = events[i];
        if (!ev.hasTarget) continue;
        if (ev.mask & FAN_RENAME) {
            lastRename[ev.target] = i;
            if (!ev.hasOld || !ev.hasNew || !ev.oldName || !ev.newName) continue;
            std::string a = nameEnd(ev.oldDir, ev.oldName), b = nameEnd(ev.newDir, ev.newName);
            if (pairOf.empty()) pairOf.resize(events.size());
            // The folder's bytes are fixed in length; a zero byte keeps the
            // two names apart.
            pairOf[i] = a < b ? a + '\0' + b : b + '\0' + a;
            ++pairs[pairOf[i]];
            continue;
        }
        if (!(ev.mask & (FAN_ATTRIB | FAN_MODIFY))) continue;
        auto it = attrs.find(ev.target);
        bool mod = ev.mask & FAN_MODIFY, attrib = ev.mask & FAN_ATTRIB;
        if (it == attrs.end())
            attrs.emplace(ev.target, AttrInfo{i, mod, attrib});
        else
            it->second = AttrInfo{i, it->second.modify || mod, it->second.attrib || attrib};
    }
    std::set<std::string> pairSeen;
    for (size_t i = 0; i < events.size(); ++i) {
        const FanEvent& ev = events[i];
        const AttrInfo* ai = nullptr;
        bool renameLater = false;
        if (ev.hasTarget) {
            auto it = attrs.find(ev.target);
            if (it != attrs.end() && it->second.last >= i) ai = &it->second;
            if (!lastRename.empty()) {
                auto lr = lastRename.find(ev.target);
                renameLater = lr != lastRename.end() && lr->second > i;
            }
        }
        uint32_t pairMask = 0;
        if (!pairOf.empty() && !pairOf[i].empty() && pairs[pairOf[i]] > 1)
            pairMask = pairSeen.insert(pairOf[i]).second ? kFanMaskPairFirst : kFanMaskPairRepeat;
        // An event the source cannot read (a handle that does not fit, a
        // missing name) is a lost event: the catalogue must be rebuilt.
        if (!Translate(ev, ai != nullptr || ((ev.mask & FAN_RENAME) && renameLater), pairMask, sink))
            whole = false;
        if (ai && ai->last == i)
            EmitSetAttr(ev.target,
                        !ai->modify ? static_cast<uint32_t>(kFanMaskAttribOnly)
                                    : ai->attrib ? static_cast<uint32_t>(kFanMaskAttribAndData) : 0u,
                        sink);
    }
    return whole;
}
