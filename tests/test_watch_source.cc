// The watch's event source alone: real fanotify events from real file
// operations, turned into raw records in the driver's wire format. Each case
// does one operation and checks the records that name its entries. Needs
// root and fanotify file-system marks with names; skipped otherwise.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "jrn/flr_jrn.h"
#include "platform/FlrDriver.h"
#include "support/fixtures.h"
#include "support/watch_process.h"
#include "tools/watch/fan_source.h"

namespace {

// Packs the 24 identifier bytes into a string so they can be looked up in a std::set; the explicit
// length keeps zero bytes that a plain C string would stop at.
std::string Key(const fsf_fid& f) { return std::string(reinterpret_cast<const char*>(f.bytes), 24); }

// The path has to exist at the time of the call, so tests that remove or rename an entry take its
// identifier first and compare the records with it later.
fsf_fid Fid(const std::string& path) {
    fsf_fid f;
    EXPECT_EQ(FidAt(AT_FDCWD, path.c_str(), &f), 0) << path;
    return f;
}

bool Same(const fsf_fid& a, const fsf_fid& b) { return std::memcmp(a.bytes, b.bytes, 24) == 0; }

// An ASSERT here leaves only this helper, not the calling test; the failure is recorded and the
// test goes on.
void Write(const std::string& p, const std::string& data) {
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << p;
    ASSERT_EQ(write(fd, data.data(), data.size()), (ssize_t)data.size());
    close(fd);
}

// One decoded record with its own copy of the wire bytes.
struct Rec {
    std::vector<unsigned char> raw;
    // Text fields in cmd point into raw, so raw must stay alive and unchanged while cmd is read,
    // and a plain copy of a Rec would still point into the bytes of the one it came from.
    FlrJrnCommandRaw cmd;
};

class WatchSourceTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "fanotify file-system marks need root";
        const std::string missing = dctest::FanotifyMarksMissing(tmp_.path(), false);
        if (!missing.empty()) GTEST_SKIP() << missing;
        root_ = tmp_.path();
        dctest::MakeDirs(P("sub"));
    }
    std::string P(const std::string& rel) const { return root_ + "/" + rel; }

    // Starts the source after the setup, so only the operation is seen.
    void Open() { src_.reset(new FanSource(root_, FanSource::Options())); }

    // Reads until the queue stays empty; keeps the records that name one of
    // the known entries (the mark covers the whole file system).
    std::vector<Rec> Drain(const std::vector<fsf_fid>& known) {
        std::set<std::string> keys;
        for (auto& f : known) keys.insert(Key(f));
        std::vector<Rec> out;
        auto sink = [&](const unsigned char* d, int n) {
            Rec r;
            r.raw.assign(d, d + n);
            EXPECT_EQ(decodeRawCmdBounded(r.raw.data(), r.raw.size(), &r.cmd), 0);
            // The size worked out from the decoded fields must equal the bytes delivered, so a
            // record with surplus or missing bytes fails even when it decodes.
            EXPECT_EQ(getRawCmdSize(&r.cmd), (uint32_t)n);
            EXPECT_EQ(r.cmd.devt, devt_);
            EXPECT_LE(std::abs((long)r.cmd.timestamp - (long)time(nullptr)), 5);
            const FlrJrnCommandRaw& c = r.cmd;
            std::vector<fsf_fid> named;
            // Collects the identifiers a record mentions. A kind without a case leaves the list
            // empty, so such a record is dropped below.
            switch (c.cmd) {
                case FLR_JRN_SETATTR: named = {c.u.setattr.fid}; break;
                case FLR_JRN_CREATE: named = {c.u.create.fid, c.u.create.par_fid}; break;
                case FLR_JRN_MKDIR: named = {c.u.mkdir.fid, c.u.mkdir.par_fid}; break;
                case FLR_JRN_REMOVE: named = {c.u.remove.file_fid, c.u.remove.par_fid}; break;
                case FLR_JRN_RMDIR: named = {c.u.rmdir.dir_fid, c.u.rmdir.par_fid}; break;
                case FLR_JRN_LINK: named = {c.u.link.src_fid, c.u.link.dst_par_fid}; break;
                case FLR_JRN_SYMLINK: named = {c.u.symlink.dst_fid, c.u.symlink.dst_par_fid}; break;
                case FLR_JRN_RENAME:
                    // Both parents count, so a move between folders is kept even if the test knows
                    // just one of them.
                    named = {c.u.rename.src_fid, c.u.rename.src_par_fid, c.u.rename.dst_par_fid};
                    break;
                default: break;
            }
            for (auto& f : named)
                if (keys.count(Key(f))) {
                    // The record is moved away here, so the loop must stop: a second match, such
                    // as a file and its parent both being known, would otherwise add an emptied
                    // duplicate.
                    out.push_back(std::move(r));
                    break;
                }
        };
        // Events come in order: once the marker folder made after the
        // operation shows up, every record of the operation has been read.
        std::string mark = ".mark" + std::to_string(++marks_);
        const fsf_fid rootFid = Fid(root_);
        // The number in the name lets a test call Drain twice: .mark1 still exists the second
        // time, so making it again would fail, while .mark2 is new.
        EXPECT_EQ(mkdir(P(mark).c_str(), 0700), 0);
        bool overflow = false;
        // The rounds are limited so that a marker that never arrives ends in the failed check
        // after the loop.
        for (int i = 0; i < 100 && !sawMark_; ++i) {
            src_->ReadBatch(100, [&](const unsigned char* d, int n) {
                FlrJrnCommandRaw c;
                ASSERT_EQ(decodeRawCmdBounded(d, n, &c), 0);
                // Sequence numbers rise by one per record, whatever it names.
                EXPECT_EQ(c.seq_num, lastSeq_ + 1);
                // Takes over the number seen instead of counting up, so one gap fails once: after
                // 7, a 9 fails against 8, but the 10 that follows passes.
                lastSeq_ = c.seq_num;
                // Other tests make markers of the same name in their own
                // folders on this file system: only this root's counts.
                if (c.cmd == FLR_JRN_MKDIR && mark == c.u.mkdir.short_name &&
                    Same(c.u.mkdir.par_fid, rootFid)) {
                    // Returning before the sink keeps the marker out of the result, where it would
                    // otherwise appear whenever the root is among the known entries.
                    sawMark_ = true;
                    return;
                }
                // Records behind the marker in the same batch still advance lastSeq_ above but are
                // not kept.
                if (!sawMark_) sink(d, n);
            }, &overflow);
            EXPECT_FALSE(overflow);
        }
        EXPECT_TRUE(sawMark_);
        // Reset for the next Drain on the same source, whose loop would otherwise not run at all.
        sawMark_ = false;
        // The decoded text fields point into the copies, which moved.
        for (auto& r : out) decodeRawCmdBounded(r.raw.data(), r.raw.size(), &r.cmd);
        return out;
    }

    // Returns the first record of the kind at or after from, or null, also when from is past the
    // end. The pointer goes stale once the vector is assigned again.
    static const Rec* Find(const std::vector<Rec>& v, uint32_t cmd, size_t from = 0) {
        for (size_t i = from; i < v.size(); ++i)
            if (v[i].cmd.cmd == cmd) return &v[i];
        return nullptr;
    }
    static size_t IndexOf(const std::vector<Rec>& v, const Rec* r) { return r - v.data(); }

    // Sets the device and sequence number that Drain checks against, so it must run before the
    // first Drain.
    void StartSource() {
        Open();
        struct stat st;
        ASSERT_EQ(stat(root_.c_str(), &st), 0);
        devt_ = st.st_dev;
        // One less than the next number, because Drain expects lastSeq_ + 1: if the source would
        // give 1 next, this holds 0.
        lastSeq_ = src_->NextSeq() - 1;
    }

    dctest::TempDir tmp_;
    std::string root_;
    // Declared after tmp_, so it is destroyed first and the source is gone before the temporary
    // folder is.
    std::unique_ptr<FanSource> src_;
    uint64_t devt_ = 0, lastSeq_ = 0;
    int marks_ = 0;
    bool sawMark_ = false;
};

TEST_F(WatchSourceTest, NewFolderIsAMkdirWithItsAttributes) {
    fsf_fid root = Fid(root_);
    StartSource();
    ASSERT_EQ(mkdir(P("d").c_str(), 0750), 0);
    auto v = Drain({root});
    const Rec* m = Find(v, FLR_JRN_MKDIR);
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(Same(m->cmd.u.mkdir.par_fid, root));
    EXPECT_TRUE(Same(m->cmd.u.mkdir.fid, Fid(P("d"))));
    EXPECT_STREQ(m->cmd.u.mkdir.short_name, "d");
    struct stat st;
    ASSERT_EQ(stat(P("d").c_str(), &st), 0);
    // Compared with stat rather than 0750, since the umask may clear bits and st_mode also holds
    // the file type.
    EXPECT_EQ(m->cmd.u.mkdir.mode, st.st_mode);
    EXPECT_EQ(m->cmd.u.mkdir.mtime.tv_sec, (uint64_t)st.st_mtim.tv_sec);
}

TEST_F(WatchSourceTest, NewFileIsACreateAndItsDataASetAttr) {
    fsf_fid root = Fid(root_);
    StartSource();
    Write(P("f"), "abc");
    fsf_fid f = Fid(P("f"));
    // The file's own identifier is needed as well as the root's, because an attribute record names
    // no parent.
    auto v = Drain({root, f});
    const Rec* c = Find(v, FLR_JRN_CREATE);
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(Same(c->cmd.u.create.fid, f));
    EXPECT_TRUE(Same(c->cmd.u.create.par_fid, root));
    EXPECT_STREQ(c->cmd.u.create.short_name, "f");
    EXPECT_TRUE(S_ISREG(c->cmd.u.create.mode));
    // The last attribute record carries the final state (an earlier one may
    // have been read before the data was written).
    const Rec* a = nullptr;
    // Each step resumes one past the last match; without the + 1, Find would return the same
    // record forever.
    for (const Rec* n = Find(v, FLR_JRN_SETATTR, IndexOf(v, c)); n;
         n = Find(v, FLR_JRN_SETATTR, IndexOf(v, n) + 1))
        a = n;
    ASSERT_NE(a, nullptr);
    const FlrJrnSetAttrRaw& s = a->cmd.u.setattr;
    EXPECT_EQ(s.size, 3u);
    EXPECT_TRUE(s.mode_valid && s.uid_valid && s.gid_valid && s.atime_valid && s.mtime_valid &&
                s.ctime_valid && s.size_valid && s.blocks_valid);
    EXPECT_EQ(a->cmd.mask & kFanMaskAttribOnly, 0u);
}

TEST_F(WatchSourceTest, RemovalsCarryTheLinksLeft) {
    Write(P("a"), "x");
    ASSERT_EQ(link(P("a").c_str(), P("b").c_str()), 0);
    // Both names share one inode, so this identifier also stands for b, and it has to be read
    // while a still exists.
    fsf_fid root = Fid(root_), f = Fid(P("a"));
    StartSource();
    ASSERT_EQ(unlink(P("b").c_str()), 0);
    auto v = Drain({root, f});
    const Rec* r = Find(v, FLR_JRN_REMOVE);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->cmd.u.remove.short_name, "b");
    EXPECT_TRUE(Same(r->cmd.u.remove.file_fid, f));
    EXPECT_EQ(r->cmd.u.remove.nlink, 1u);
    // The other name's change time moved: attributes follow.
    EXPECT_NE(Find(v, FLR_JRN_SETATTR, IndexOf(v, r)), nullptr);

    ASSERT_EQ(unlink(P("a").c_str()), 0);
    v = Drain({root, f});
    r = Find(v, FLR_JRN_REMOVE);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->cmd.u.remove.short_name, "a");
    EXPECT_EQ(r->cmd.u.remove.nlink, 0u);
    // With the last name gone there is no file left to describe, so no attribute record may
    // follow.
    EXPECT_EQ(Find(v, FLR_JRN_SETATTR, IndexOf(v, r)), nullptr);
}

TEST_F(WatchSourceTest, RenameHasBothEndsAndRmdirItsFolder) {
    Write(P("f"), "x");
    ASSERT_EQ(mkdir(P("gone").c_str(), 0755), 0);
    // Read before the operations, because f and gone no longer resolve by these paths afterwards.
    // The rename keeps the inode, so f still identifies the file as sub/g.
    fsf_fid root = Fid(root_), sub = Fid(P("sub")), f = Fid(P("f")), gone = Fid(P("gone"));
    StartSource();
    ASSERT_EQ(rename(P("f").c_str(), P("sub/g").c_str()), 0);
    ASSERT_EQ(rmdir(P("gone").c_str()), 0);
    auto v = Drain({root, sub, f, gone});
    const Rec* r = Find(v, FLR_JRN_RENAME);
    ASSERT_NE(r, nullptr);
    const FlrJrnRenameRaw& m = r->cmd.u.rename;
    EXPECT_TRUE(Same(m.src_fid, f));
    EXPECT_TRUE(Same(m.src_par_fid, root));
    EXPECT_STREQ(m.src_short_name, "f");
    EXPECT_TRUE(Same(m.dst_par_fid, sub));
    EXPECT_STREQ(m.dst_short_name, "g");
    // Nothing existed at sub/g before the rename, and the record marks no destination identifier
    // as valid.
    EXPECT_EQ(m.dst_fid_valid, 0u);
    const Rec* d = Find(v, FLR_JRN_RMDIR);
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(Same(d->cmd.u.rmdir.dir_fid, gone));
    EXPECT_TRUE(Same(d->cmd.u.rmdir.par_fid, root));
    EXPECT_STREQ(d->cmd.u.rmdir.short_name, "gone");
}

// A folder and a symbolic link exchanged again and again before one read:
// the kernel merges repeated events, and the renames left between the same
// two names are marked as one pair (the first, then repeats), with one
// follow-up SETATTR per entry, after its last rename.
TEST_F(WatchSourceTest, RepeatedExchangesOfAPairAreMarkedAndFollowedUpOnce) {
    ASSERT_EQ(mkdir(P("x").c_str(), 0755), 0);
    Write(P("x/f"), "x");
    ASSERT_EQ(symlink("x/f", P("s").c_str()), 0);
    fsf_fid root = Fid(root_), x = Fid(P("x")), s = Fid(P("s"));
    StartSource();
    for (int i = 0; i < 101; ++i)
        ASSERT_EQ(renameat2(AT_FDCWD, P("x").c_str(), AT_FDCWD, P("s").c_str(), RENAME_EXCHANGE), 0)
            << strerror(errno);
    auto v = Drain({root, x, s});
    size_t renames = 0, lastOf[2] = {0, 0};
    for (size_t i = 0; i < v.size(); ++i) {
        if (v[i].cmd.cmd != FLR_JRN_RENAME) continue;
        const FlrJrnRenameRaw& m = v[i].cmd.u.rename;
        EXPECT_EQ(v[i].cmd.mask, renames == 0 ? (uint32_t)kFanMaskPairFirst : (uint32_t)kFanMaskPairRepeat);
        ++renames;
        lastOf[Same(m.src_fid, x) ? 0 : 1] = i;
    }
    EXPECT_GE(renames, 2u);
    EXPECT_LE(renames, 4u) << "the kernel no longer merges repeated renames";
    std::vector<size_t> attrs[2];
    for (size_t i = 0; i < v.size(); ++i)
        if (v[i].cmd.cmd == FLR_JRN_SETATTR) {
            bool isX = Same(v[i].cmd.u.setattr.fid, x);
            ASSERT_TRUE(isX || Same(v[i].cmd.u.setattr.fid, s));
            attrs[isX ? 0 : 1].push_back(i);
        }
    for (int e = 0; e < 2; ++e) {
        ASSERT_EQ(attrs[e].size(), 1u) << (e ? "the link" : "the folder");
        EXPECT_GT(attrs[e][0], lastOf[e]);
        EXPECT_EQ(v[attrs[e][0]].cmd.mask, (uint32_t)kFanMaskFollowUp);
    }
}

TEST_F(WatchSourceTest, LinksAndSymbolicLinks) {
    Write(P("a"), "x");
    fsf_fid root = Fid(root_), a = Fid(P("a"));
    StartSource();
    ASSERT_EQ(link(P("a").c_str(), P("sub/c").c_str()), 0);
    ASSERT_EQ(symlink("target", P("s").c_str()), 0);
    // The link can be looked up only once it exists, and since its target does not exist, the
    // identifier has to be that of the link itself.
    fsf_fid s = Fid(P("s")), sub = Fid(P("sub"));
    auto v = Drain({root, a, s, sub});
    const Rec* l = Find(v, FLR_JRN_LINK);
    ASSERT_NE(l, nullptr);
    EXPECT_TRUE(Same(l->cmd.u.link.src_fid, a));
    EXPECT_TRUE(Same(l->cmd.u.link.dst_par_fid, sub));
    EXPECT_STREQ(l->cmd.u.link.dst_short_name, "c");
    const Rec* y = Find(v, FLR_JRN_SYMLINK);
    ASSERT_NE(y, nullptr);
    EXPECT_STREQ(y->cmd.u.symlink.src_name, "target");
    EXPECT_STREQ(y->cmd.u.symlink.dst_short_name, "s");
    EXPECT_TRUE(Same(y->cmd.u.symlink.dst_fid, s));
    const Rec* ya = Find(v, FLR_JRN_SETATTR, IndexOf(v, y));
    ASSERT_NE(ya, nullptr);
    // A symbolic link's size is the length of its target text, and "target" has 6 characters.
    EXPECT_EQ(ya->cmd.u.setattr.size, 6u);
    EXPECT_TRUE(S_ISLNK(ya->cmd.u.setattr.mode));
}

TEST_F(WatchSourceTest, AttributeChangesAloneAreMarked) {
    Write(P("a"), "x");
    fsf_fid a = Fid(P("a"));
    StartSource();
    // chmod, and an extended attribute, which the kernel reports the same way.
    const std::vector<std::function<int()>> ops = {
        [&] { return chmod(P("a").c_str(), 0600); },
        [&] { return setxattr(P("a").c_str(), "user.t", "1", 1, 0); },
    };
    for (const auto& op : ops) {
        ASSERT_EQ(op(), 0);
        auto v = Drain({a});
        // Draining after each operation keeps their records apart, so each must yield exactly one
        // record for the file.
        ASSERT_EQ(v.size(), 1u);
        EXPECT_EQ(v[0].cmd.cmd, (uint32_t)FLR_JRN_SETATTR);
        EXPECT_EQ(v[0].cmd.mask, (uint32_t)kFanMaskAttribOnly);
        // The mask strips the file type: 0100600 & 07777 is 0600. The second pass expects 0600
        // too, so the chmod must stay first in the list.
        EXPECT_EQ(v[0].cmd.u.setattr.mode & 07777, 0600u);
    }
}

// A data write alone asks for no look at the link count (most records are
// such); one in the same batch as the removal or replacement of another
// name of the file, which the kernel reports as an attribute change of the
// file, does. Each batch is read whole: the operations are queued before
// the first read.
TEST_F(WatchSourceTest, ADataWriteBesideALostNameIsMarked) {
    Write(P("a"), "x");
    ASSERT_EQ(link(P("a").c_str(), P("b").c_str()), 0);
    ASSERT_EQ(link(P("a").c_str(), P("c").c_str()), 0);
    Write(P("z"), "other");
    fsf_fid a = Fid(P("a"));
    StartSource();
    auto append = [&] {
        int fd = open(P("a").c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "more", 4), 4);
        close(fd);
    };
    const std::string both = std::to_string(kFanMaskAttribAndData);
    struct Step {
        const char* what;
        std::function<void()> op;
        std::string masks;  // of the file's SETATTRs, in order
    };
    const std::vector<Step> steps = {
        {"a data write alone", [&] { append(); }, "0"},
        {"a truncation alone", [&] { ASSERT_EQ(truncate(P("a").c_str(), 2), 0); }, "0"},
        {"a data write and an unlink of another name",
         [&] { append(); ASSERT_EQ(unlink(P("b").c_str()), 0); }, both + " " + std::to_string(kFanMaskFollowUp)},
        {"a rename over another name and a data write",
         [&] { ASSERT_EQ(rename(P("z").c_str(), P("c").c_str()), 0); append(); }, both},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        s.op();
        auto v = Drain({a});
        // The SETATTRs of the file: the one of its attribute events, and
        // the follow-up of a REMOVE read after them.
        std::string masks;
        for (const Rec& r : v)
            if (r.cmd.cmd == FLR_JRN_SETATTR && Same(r.cmd.u.setattr.fid, a))
                masks += (masks.empty() ? "" : " ") + std::to_string(r.cmd.mask);
        EXPECT_EQ(masks, s.masks);
    }
}

TEST_F(WatchSourceTest, AnInjectedOverflowIsReported) {
    StartSource();
    src_->InjectOverflow();
    bool overflow = false;
    src_->ReadBatch(0, [](const unsigned char*, int) {}, &overflow);
    EXPECT_TRUE(overflow);
    // The flag is still true from the first call, so this also shows that ReadBatch clears it and
    // that an injected overflow is reported once.
    src_->ReadBatch(0, [](const unsigned char*, int) {}, &overflow);
    EXPECT_FALSE(overflow);
}

}  // namespace
