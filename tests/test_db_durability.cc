// Durability of a volume's pair of databases and of the journal operations
// on failure paths: a child killed at every file-changing call of a close,
// failed closes and reopens, the lock file, failed cumulative flushes,
// failed inserts, owner ids above 2^31, REMOVE among equal names, and the
// removal of very deep subtrees.
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sqlite3.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dc/DCSqliteDBSortedInsert.h"
#include "dc/db_access.h"
#include "platform/UDC_DBMS.h"
#include "tests/support/kill_vfs.h"
#include "tests/test_journal_support.h"

using namespace jtest;
namespace rb = recbuild;

namespace {

long long Int(const std::string& db, const std::string& sql) {
    sqlite3* h = nullptr;
    long long v = -1;
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(h, sql.c_str(), -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
            v = sqlite3_column_int64(s, 0);
        sqlite3_finalize(s);
    }
    sqlite3_close(h);
    return v;
}

void Exec(const std::string& db, const std::string& sql) {
    sqlite3* h = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(db.c_str(), &h));
    char* err = nullptr;
    int rc = sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &err);
    EXPECT_EQ(SQLITE_OK, rc) << (err ? err : "") << " [" << sql << "]";
    sqlite3_free(err);
    sqlite3_close(h);
}

bool Good(const std::string& folder) {
    bool onVolume = false;
    fsf_fid a, b;
    return DCSqliteDB::IsDbGood(folder, "/nonexistent-volume", nullptr, onVolume, a, b);
}

// The FID1 column of an identifier made by MakeFid(n).
unsigned long long Fid1(unsigned long long n) {
    fsf_fid f = MakeFid(n);
    unsigned long long ints[4];
    unsigned long long* p = ints;
    GetIntForBlob(&f, &p);
    return ints[0];
}

StatFidName_s Entry(unsigned long long fid, const std::string& name, unsigned mode) {
    StatFidName_s r;
    memset(&r.stat, 0, sizeof r.stat);
    r.fid = MakeFid(fid);
    r.name = name;
    r.stat.st_mode = mode;
    r.stat.st_nlink = 1;
    r.stat.st_mtim.tv_sec = 500;
    r.stat.st_ctim.tv_sec = 500;
    return r;
}

unsigned long long RootKey(DCSqliteDB& db) {
    fsf_fid root = MakeFid(1);
    unsigned long long key = 0;
    db.GetFidTuple(&root, nullptr, &key);
    return key;
}

// ---- Item: the graceful mark is written last -------------------------------

// What a child does before its close: open the seeded pair and add rows,
// leaving them uncommitted for CloseHandle.
struct CloseCase {
    const char* name;
    std::function<DCSqliteDB*(const std::string& folder)> make;
    bool fullScan;  // CreateDb, insert everything, UpdateTimesForFullScan
};

constexpr int kNewRows = 40;

// Runs in the child: builds the object, does the work, arms the VFS at n and
// closes. Never returns.
[[noreturn]] void CloseChild(const CloseCase& c, const std::string& folder, int n) {
    if (!dctest::InstallKillVfs()) _exit(3);
    try {
        std::unique_ptr<DCSqliteDB> db(c.make(folder));
        if (c.fullScan) db->CreateDb();
        if (!db->OpenHandle(false, false)) _exit(4);
        unsigned long long parent = 0;
        if (c.fullScan) {
            StatFidName_s root = Entry(1, "root", 040755);
            db->Insert(&root, 0, 1);
        }
        parent = RootKey(*db);
        for (int i = 0; i < kNewRows; ++i) {
            bool folder = i % 5 == 0;
            StatFidName_s e = Entry(1000 + i, "n" + std::to_string(i), folder ? 040755 : 0100644);
            db->Insert(&e, parent, folder ? 1 : 7);
        }
        if (c.fullScan) db->UpdateTimesForFullScan();
        dctest::ArmKillVfs(n);
        db->CloseHandle(static_cast<unsigned long>(time(nullptr)), false);
        dctest::ArmKillVfs(0);
        db.reset();
    } catch (...) {
        _exit(5);
    }
    _exit(0);
}

TEST(CloseOrder, KilledAtEveryFileChangingCallOfAClose) {
    std::vector<CloseCase> cases = {
        {"plain", [](const std::string& f) { return new DCSqliteDB(f); }, false},
        {"sorted full scan", [](const std::string& f) { return new DCSqliteDBSortedInsert(f); }, true},
        {"cumulative", [](const std::string& f) { return new CumulativeJournal(f); }, false},
    };
    for (const CloseCase& c : cases) {
        SCOPED_TRACE(c.name);
        dctest::TempDir tmp;
        const std::string folder = tmp.path() + "/db";
        const size_t base = BaseCatalogue().size();
        const size_t after = (c.fullScan ? 1 : base) + kNewRows;
        int killed = 0;
        for (int n = 1; n < 500; ++n) {
            SCOPED_TRACE("killed before file-changing call " + std::to_string(n));
            Seed(folder, BaseCatalogue());
            ASSERT_TRUE(Good(folder));
            pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) CloseChild(c, folder, n);
            int status = 0;
            ASSERT_EQ(pid, waitpid(pid, &status, 0));
            ASSERT_TRUE(WIFEXITED(status));
            int code = WEXITSTATUS(status);
            ASSERT_TRUE(code == 0 || code == dctest::kKilledByVfs) << "child exit " << code;
            bool good = Good(folder);
            std::vector<std::string> rows = ReadFolder(folder, 0, 0);
            std::string text = Join(rows);
            if (good) {
                // A trusted pair holds everything the close was to write;
                // an untrusted one is rebuilt, whatever it holds.
                EXPECT_EQ(std::string::npos, text.find("BROKEN")) << text;
                EXPECT_EQ(std::string::npos, text.find("FIDS rows")) << text;
                EXPECT_EQ(after, rows.size()) << text;
                EXPECT_EQ(static_cast<long long>(after),
                          Int(folder + "/.fid.qz", "SELECT COUNT(*) FROM FIDS")) << text;
            } else {
                EXPECT_NE(0, code) << "a completed close must leave a trusted pair";
            }
            if (code == 0) break;
            ++killed;
        }
        // Both commits and their journals are on the way: many calls.
        EXPECT_GT(killed, 6);
    }
}

// ---- Item: a failed close gives its handles up -------------------------------

TEST(CloseOrder, FailedCloseLeavesThePairUntrustedAndUnlocked) {
    struct Case {
        const char* name;
        const char* db;  // which file gets the trigger
        const char* trigger;
    };
    std::vector<Case> cases = {
        {"mark refused", ".db.qz",
         "CREATE TRIGGER t BEFORE UPDATE OF GRACEFUL_SHUTDOWN ON TIME WHEN NEW.GRACEFUL_SHUTDOWN=1 "
         "BEGIN SELECT RAISE(FAIL,'no mark'); END"},
        {"reference time refused", ".db.qz",
         "CREATE TRIGGER t BEFORE UPDATE OF TIME ON TIME WHEN NEW.TIME>1000 BEGIN SELECT RAISE(FAIL,'no time'); END"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dctest::TempDir tmp;
        const std::string folder = tmp.path() + "/db";
        Seed(folder, BaseCatalogue());
        Exec(folder + "/" + c.db, c.trigger);
        std::unique_ptr<DCSqliteDB> db(new DCSqliteDB(folder));
        ASSERT_TRUE(db->OpenHandle(false, false));
        StatFidName_s e = Entry(500, "late", 0100644);
        db->Insert(&e, RootKey(*db), 7);
        EXPECT_THROW(db->CloseHandle(static_cast<unsigned long>(time(nullptr)), false), std::exception);
        // Given up: nothing open, the locks free while the object lives on.
        EXPECT_EQ(nullptr, db->FilesHandle());
        EXPECT_EQ(nullptr, db->FidHandle());
        DCSqliteDB other(folder);
        EXPECT_TRUE(other.OpenHandle(true, false));
        other.CloseHandle(0, true);
        db.reset();
        EXPECT_FALSE(Good(folder));
        EXPECT_EQ(0, Int(folder + "/.db.qz", "SELECT COUNT(*) FROM FILES WHERE NAME='late'"));
    }
}

TEST(CloseOrder, FailedBatchOfASortedScanKeepsNothing) {
    dctest::TempDir tmp;
    const std::string folder = tmp.path() + "/db";
    DCSqliteDB(folder).CreateDb();
    Exec(folder + "/.fid.qz", "CREATE TRIGGER t BEFORE INSERT ON FIDS WHEN NEW.FID1=" + std::to_string(Fid1(1003)) +
                                  " BEGIN SELECT RAISE(FAIL,'no room'); END");
    std::unique_ptr<DCSqliteDBSortedInsert> db(new DCSqliteDBSortedInsert(folder));
    ASSERT_TRUE(db->OpenHandle(false, false));
    StatFidName_s root = Entry(1, "root", 040755);
    db->Insert(&root, 0, 1);
    for (int i = 0; i < 6; ++i) {
        StatFidName_s e = Entry(1000 + i, "f" + std::to_string(i), 0100644);
        db->Insert(&e, RootKey(*db), 7);
    }
    db->UpdateTimesForFullScan();
    EXPECT_THROW(db->CloseHandle(static_cast<unsigned long>(time(nullptr)), false), std::exception);
    EXPECT_EQ(nullptr, db->FilesHandle());
    db.reset();
    EXPECT_FALSE(Good(folder));
    EXPECT_EQ(0, Int(folder + "/.db.qz", "SELECT COUNT(*) FROM FILES"));
    EXPECT_EQ(0, Int(folder + "/.fid.qz", "SELECT COUNT(*) FROM FIDS"));
}

// SQLite may roll the whole transaction back when a statement fails (a full
// disk does; RAISE(ROLLBACK) does it on purpose). The statements after it must
// not commit one by one, and the close must not mark the pair good.
TEST(CloseOrder, TransactionRolledBackBySqliteIsNotClosedAsGood) {
    dctest::TempDir tmp;
    const std::string folder = tmp.path() + "/db";
    Seed(folder, BaseCatalogue());
    Exec(folder + "/.db.qz",
         "CREATE TRIGGER t BEFORE INSERT ON FILES WHEN NEW.NAME='boom' BEGIN SELECT RAISE(ROLLBACK,'full'); END");
    std::unique_ptr<DCSqliteDB> db(new DCSqliteDB(folder));
    ASSERT_TRUE(db->OpenHandle(false, false));
    std::vector<int> results;
    for (const char* name : {"before", "boom", "after"}) {
        static unsigned long long fid = 70;
        rb::Record r(rb::Create(H(), MakeFid(1), MakeFid(++fid), name));
        results.push_back(ApplyJournal(db.get(), r.cmd));
    }
    EXPECT_EQ((std::vector<int>{1, 0, 0}), results);
    EXPECT_THROW(db->CloseHandle(static_cast<unsigned long>(time(nullptr)), false), std::exception);
    db.reset();
    EXPECT_FALSE(Good(folder));
    EXPECT_EQ(0, Int(folder + "/.db.qz", "SELECT COUNT(*) FROM FILES WHERE NAME='after'"));
}

// ---- Item: OpenHandle on an open object --------------------------------------

TEST(Reopen, SecondOpenKeepsTheOpenHandles) {
    for (bool checkOnly : {false, true}) {
        SCOPED_TRACE(checkOnly ? "second open check-only" : "second open for work");
        dctest::TempDir tmp;
        const std::string folder = tmp.path() + "/db";
        Seed(folder, BaseCatalogue());
        DCSqliteDB db(folder);
        ASSERT_TRUE(db.OpenHandle(false, false));
        UDC_DBMS* files = db.FilesHandle();
        StatFidName_s e = Entry(600, "kept", 0100644);
        db.Insert(&e, RootKey(db), 7);
        EXPECT_TRUE(db.OpenHandle(checkOnly, false));
        EXPECT_EQ(files, db.FilesHandle());
        db.CloseHandle(static_cast<unsigned long>(time(nullptr)), false);
        EXPECT_TRUE(Good(folder));
        EXPECT_EQ(1, Int(folder + "/.db.qz", "SELECT COUNT(*) FROM FILES WHERE NAME='kept'"));
        EXPECT_EQ(static_cast<long long>(BaseCatalogue().size() + 1),
                  Int(folder + "/.fid.qz", "SELECT COUNT(*) FROM FIDS"));
    }
}

// ---- Item: giving a transaction up ------------------------------------------

TEST(Handle, RollbackdbKeepsNothingAndReleasesTheLock) {
    dctest::TempDir tmp;
    const std::string path = tmp.path() + "/h.qz";
    {
        UDC_DBMS h(path.c_str(), 2, 0, false);
        ASSERT_TRUE(h.opendb(false));
        h.exec_query("CREATE TABLE T (A INTEGER)");
        h.closedb(false);
    }
    UDC_DBMS h(path.c_str(), 2, 0, false);
    ASSERT_TRUE(h.opendb(false));
    h.exec_query("INSERT INTO T VALUES (1)");
    h.rollbackdb();
    EXPECT_FALSE(h.IsOpen());
    h.rollbackdb();  // closed: nothing to do
    UDC_DBMS other(path.c_str(), 2, 0, false);
    EXPECT_TRUE(other.opendb(false));  // the lock is free
    other.closedb(false);
    EXPECT_EQ(0, Int(path, "SELECT COUNT(*) FROM T"));
}

// ---- Item: a lock that cannot be taken ------------------------------------------

// In a child: flock fails with `err` (a seccomp filter), then opendb.
int OpenWithFlockFailing(const std::string& path, int err) {
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        struct sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_flock, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(err) & SECCOMP_RET_DATA)),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        struct sock_fprog prog = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) _exit(2);
        if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) _exit(2);
        UDC_DBMS h(path.c_str(), 2, 0, false);
        bool ok = h.opendb(false);
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Handle, FlockFailureIsAnError) {
    struct Case {
        int err;
        int exit;  // 0: opened, 1: refused
    };
    // Contention (EWOULDBLOCK) past a wait of 0 is refused as well.
    std::vector<Case> cases = {{ENOLCK, 1}, {EINVAL, 1}, {EBADF, 1}, {EWOULDBLOCK, 1}};
    dctest::TempDir tmp;
    for (const Case& c : cases) {
        SCOPED_TRACE(strerror(c.err));
        EXPECT_EQ(c.exit, OpenWithFlockFailing(tmp.path() + "/x.qz", c.err));
    }
}

// ---- Item: failed cumulative flushes -----------------------------------------

class CumulativeFailure : public dctest::RegistryTest {
protected:
    void SetUp() override {
        RegistryTest::SetUp();
        folder_ = tmp_.path() + "/vol";
        WriteSettings({{"SimultaneousFileAcess", "2"}});
        Seed(folder_, BaseCatalogue());
    }
    std::string folder_;
};

TEST_F(CumulativeFailure, FailingJournalIsDroppedAlone) {
    struct Case {
        const char* name;
        bool oneShot;  // the FIDS insert of f21 fails once, or every time
    };
    for (const Case& c : std::vector<Case>{{"one-shot failure", true}, {"permanent failure", false}}) {
        SCOPED_TRACE(c.name);
        Seed(folder_, BaseCatalogue());
        std::string when = "NEW.FID1=" + std::to_string(Fid1(21));
        if (c.oneShot) {
            Exec(folder_ + "/.fid.qz", "CREATE TABLE SHOT (N INTEGER); INSERT INTO SHOT VALUES (1)");
            when += " AND (SELECT COUNT(*) FROM SHOT)>0";
        }
        Exec(folder_ + "/.fid.qz", "CREATE TRIGGER t BEFORE INSERT ON FIDS WHEN " + when + " BEGIN " +
                                       (c.oneShot ? "DELETE FROM SHOT; " : "") + "SELECT RAISE(FAIL,'no room'); END");
        std::unique_ptr<CumulativeJournal> db(new CumulativeJournal(folder_));
        ASSERT_TRUE(db->OpenHandle(false, false));
        // f20 and f21 fill the table; f22 flushes them (f21 fails) and must
        // itself survive; f23 and f24 flush again.
        for (unsigned long long f : {20, 21, 22, 23, 24}) {
            rb::Record r(rb::Create(H(), MakeFid(1), MakeFid(f), "c" + std::to_string(f)));
            ASSERT_TRUE(r.ok);
            EXPECT_EQ(1, ApplyJournal(db.get(), r.cmd)) << "record of f" << f;
        }
        EXPECT_NO_THROW(db->CloseHandle(static_cast<unsigned long>(time(nullptr)), false));
        EXPECT_EQ(1u, db->DroppedJournals());
        db.reset();
        std::string text = Join(ReadFolder(folder_, 0, 0));
        EXPECT_EQ(std::string::npos, text.find("BROKEN")) << text;
        EXPECT_EQ(std::string::npos, text.find("FIDS rows")) << text;
        for (unsigned long long f : {20, 22, 23, 24})
            EXPECT_EQ(1, Int(folder_ + "/.db.qz", "SELECT COUNT(*) FROM FILES WHERE NAME='c" + std::to_string(f) + "'"))
                << "f" << f << "\n" << text;
        EXPECT_EQ(0, Int(folder_ + "/.db.qz", "SELECT COUNT(*) FROM FILES WHERE NAME='c21'")) << text;
        EXPECT_EQ(static_cast<long long>(BaseCatalogue().size() + 4),
                  Int(folder_ + "/.fid.qz", "SELECT COUNT(*) FROM FIDS"));
        // A change was lost: the pair is not trusted.
        EXPECT_FALSE(Good(folder_));
    }
}

// The count belongs to one open: the same object opened again after a
// dropped journal closes with the graceful mark when nothing is lost then.
TEST_F(CumulativeFailure, ReopenedObjectStartsWithoutDroppedJournals) {
    Exec(folder_ + "/.fid.qz", "CREATE TABLE SHOT (N INTEGER); INSERT INTO SHOT VALUES (1); "
                               "CREATE TRIGGER t BEFORE INSERT ON FIDS WHEN (SELECT COUNT(*) FROM SHOT)>0 "
                               "BEGIN DELETE FROM SHOT; SELECT RAISE(FAIL,'no room'); END");
    std::unique_ptr<CumulativeJournal> db(new CumulativeJournal(folder_));
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "open with a failing write" : "the same object opened again");
        ASSERT_TRUE(db->OpenHandle(false, false));
        EXPECT_EQ(0u, db->DroppedJournals());
        const unsigned long long f = 20 + round;
        rb::Record r(rb::Create(H(), MakeFid(1), MakeFid(f), "c" + std::to_string(f)));
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(1, ApplyJournal(db.get(), r.cmd));
        EXPECT_NO_THROW(db->CloseHandle(static_cast<unsigned long>(time(nullptr)), false));
        EXPECT_EQ(round == 0 ? 1u : 0u, db->DroppedJournals());
        EXPECT_EQ(round == 1, Good(folder_));
        EXPECT_EQ(round, Int(folder_ + "/.db.qz", "SELECT COUNT(*) FROM FILES WHERE NAME='c21'"));
    }
}

// ---- Item: owner and group ids of 2^31 and above ---------------------------------

TEST(OwnerIds, StoredUnsignedByEveryOperation) {
    const unsigned long long kId = 3000000000ULL;
    struct Case {
        const char* name;
        bool cumulative;
        std::function<rb::Bytes()> record;
        const char* row;  // name of the row to read back
    };
    const auto create = [&] { return rb::Create(H(), MakeFid(1), MakeFid(30), "big", 0100644, kId, kId + 1); };
    const auto setattr = [&] {
        rb::SetAttrArgs a;
        a.fid = MakeFid(3);
        a.uid = kId;
        a.gid = kId + 1;
        a.mtime = 5000;
        return rb::SetAttr(H(), a);
    };
    std::vector<Case> cases = {
        {"create", false, create, "big"},
        {"mkdir", false, [&] { return rb::MkDir(H(), MakeFid(1), MakeFid(30), "big", 040755, kId, kId + 1); }, "big"},
        {"coalesced create", true, create, "big"},
        {"symlink", false, [&] { return rb::SymLink(H(), "t", MakeFid(1), "big", MakeFid(30), kId, kId + 1); }, "big"},
        {"link of a file with big ids", false, [&] { return rb::Link(H(), MakeFid(3), MakeFid(1), "big"); }, "big"},
        {"setattr", false, setattr, "a"},
        {"coalesced setattr", true, setattr, "a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dctest::TempDir tmp;
        const std::string folder = tmp.path() + "/db";
        Seed(folder, BaseCatalogue());
        Exec(folder + "/.db.qz", "UPDATE FILES SET UID=" + std::to_string(kId) + ",GID=" + std::to_string(kId + 1) +
                                     " WHERE NAME='a'");
        std::unique_ptr<DCSqliteDB> db(c.cumulative ? new CumulativeJournal(folder) : new DCSqliteDB(folder));
        ASSERT_TRUE(db->OpenHandle(false, false));
        rb::Record r(c.record());
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(1, ApplyJournal(db.get(), r.cmd));
        db->CloseHandle(0, false);
        db.reset();
        std::string where = std::string(" FROM FILES WHERE NAME='") + c.row + "'";
        EXPECT_EQ(static_cast<long long>(kId), Int(folder + "/.db.qz", "SELECT UID" + where));
        EXPECT_EQ(static_cast<long long>(kId + 1), Int(folder + "/.db.qz", "SELECT GID" + where));
    }
}

// ---- Item: a CREATE whose FIDS insert fails ------------------------------------

TEST(FailedCreate, LeavesNoRowPointingAtAnotherEntry) {
    struct Case {
        const char* name;
        bool mkdir;
        const char* db;
        std::string trigger;
    };
    const std::string fidsFail = "CREATE TRIGGER t BEFORE INSERT ON FIDS WHEN NEW.FID1=" + std::to_string(Fid1(40)) +
                                 " BEGIN SELECT RAISE(FAIL,'no room'); END";
    // Fires once: the statement after the failed one must go through.
    const auto oneShot = [](const std::string& table, const std::string& event) {
        return "CREATE TABLE SHOT (N INTEGER); INSERT INTO SHOT VALUES (1); CREATE TRIGGER t BEFORE " + event +
               " ON " + table + " WHEN (SELECT COUNT(*) FROM SHOT)>0 BEGIN DELETE FROM SHOT; " +
               "SELECT RAISE(FAIL,'no room'); END";
    };
    std::vector<Case> cases = {
        {"create, FIDS insert fails", false, ".fid.qz", fidsFail},
        {"mkdir, FIDS insert fails", true, ".fid.qz", fidsFail},
        // The folder's FIDS row is in, naming the FILES key that the next
        // FILES row gets once the failed one is gone.
        {"mkdir, SEQNUM update fails", true, ".fid.qz", oneShot("FIDS", "UPDATE OF SEQNUM")},
        // The first insert after an open: the FILES row names a guessed key
        // (the root's FIDS row) until the correction.
        {"create, FID_ROWID correction fails", false, ".db.qz", oneShot("FILES", "UPDATE OF FID_ROWID")},
        {"mkdir, FID_ROWID correction fails", true, ".db.qz", oneShot("FILES", "UPDATE OF FID_ROWID")},
        // The FILES row is in when its INSERT fails (FAIL keeps what the
        // statement did so far): the later step of the row's write.
        {"create, FILES insert fails after the row went in", false, ".db.qz",
         "CREATE TRIGGER t AFTER INSERT ON FILES WHEN NEW.NAME='new' BEGIN SELECT RAISE(FAIL,'no room'); END"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool mkdir = c.mkdir;
        dctest::TempDir tmp;
        const std::string folder = tmp.path() + "/db";
        Seed(folder, BaseCatalogue());
        Exec(folder + "/" + c.db, c.trigger);
        DCSqliteDB db(folder);
        ASSERT_TRUE(db.OpenHandle(false, false));  // first insert after an open
        rb::Record r(mkdir ? rb::MkDir(H(), MakeFid(1), MakeFid(40), "new")
                           : rb::Create(H(), MakeFid(1), MakeFid(40), "new"));
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(0, ApplyJournal(&db, r.cmd));
        // Then a later creation and a removal of the failed name's neighbour,
        // and of a child under the failed name (its parent is unknown).
        rb::Record r2(rb::Create(H(), MakeFid(1), MakeFid(41), "next"));
        EXPECT_EQ(1, ApplyJournal(&db, r2.cmd));
        rb::Record r3(rb::Remove(H(), MakeFid(1), "next", MakeFid(41), 0));
        EXPECT_EQ(1, ApplyJournal(&db, r3.cmd));
        rb::Record r4(rb::Create(H(), MakeFid(40), MakeFid(42), "child"));
        EXPECT_EQ(1, ApplyJournal(&db, r4.cmd));
        std::vector<std::string> withChild = ReadOpen(db, 0, 0);
        EXPECT_EQ(std::string::npos, Join(withChild).find("BROKEN")) << Join(withChild);
        EXPECT_EQ(std::string::npos, Join(withChild).find("FIDS rows")) << Join(withChild);
        {
            sqlite3_stmt* q = nullptr;
            ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(db.FilesHandle()->db_m, "SELECT COUNT(*) FROM FILES WHERE PINODE=INODE",
                                                    -1, &q, nullptr));
            ASSERT_EQ(SQLITE_ROW, sqlite3_step(q));
            EXPECT_EQ(0, sqlite3_column_int(q, 0)) << "a row is its own parent";
            sqlite3_finalize(q);
        }
        rb::Record r5(rb::Remove(H(), MakeFid(40), "child", MakeFid(42), 0));
        EXPECT_EQ(1, ApplyJournal(&db, r5.cmd));
        std::vector<std::string> got = ReadOpen(db, 0, 0);
        db.CloseHandle(0, false);
        Rows want = BaseCatalogue();
        EXPECT_EQ(RenderExpected(want), got);
    }
}

// When the undo of a failed first insert fails as well, both rows stay and
// the FILES row keeps the FID_ROWID it was inserted with: that must be no
// other entry's FIDS row, or a REMOVE of the name takes that row (the
// root's, key 1) with it.
TEST(FailedCreate, LeftOverRowNeverNamesTheRootsFidsRow) {
    dctest::TempDir tmp;
    const std::string folder = tmp.path() + "/db";
    Seed(folder, BaseCatalogue());
    // Every FID_ROWID update fails; the FIDS row's DELETE fails once.
    Exec(folder + "/.db.qz",
         "CREATE TRIGGER u BEFORE UPDATE OF FID_ROWID ON FILES BEGIN SELECT RAISE(FAIL,'no room'); END");
    Exec(folder + "/.fid.qz",
         "CREATE TABLE SHOT (N INTEGER); INSERT INTO SHOT VALUES (1); "
         "CREATE TRIGGER d BEFORE DELETE ON FIDS WHEN (SELECT COUNT(*) FROM SHOT)>0 "
         "BEGIN DELETE FROM SHOT; SELECT RAISE(FAIL,'no room'); END");
    DCSqliteDB db(folder);
    ASSERT_TRUE(db.OpenHandle(false, false));
    rb::Record r(rb::Create(H(), MakeFid(1), MakeFid(40), "new"));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(0, ApplyJournal(&db, r.cmd));
    // As if another name of the file remained (nlink 1): the row of "new"
    // and the FIDS row that row names are deleted.
    rb::Record rm(rb::Remove(H(), MakeFid(1), "new", MakeFid(40), 1));
    ASSERT_TRUE(rm.ok);
    ApplyJournal(&db, rm.cmd);
    std::vector<std::string> got = ReadOpen(db, 0, 0);
    db.CloseHandle(0, false);
    for (const std::string& want : RenderExpected(BaseCatalogue()))
        EXPECT_NE(got.end(), std::find(got.begin(), got.end(), want)) << want << "\n" << Join(got);
}

// ---- Item: REMOVE of one name among equal names ---------------------------------

TEST(RemoveWithLinks, MatchesTheIdentifier) {
    dctest::TempDir tmp;
    const std::string folder = tmp.path() + "/db";
    // A stale row of another file, f9, carries the name h1 below the root and
    // comes first in the table.
    Rows rows = BaseCatalogue();
    Row stale = {9, 1, "h1", 0100644, 1, 0, 0, 1, 1, 1, 1, 1, kSeedTime, 0};
    rows.insert(rows.begin() + 2, stale);
    Seed(folder, rows);
    DCSqliteDB db(folder);
    ASSERT_TRUE(db.OpenHandle(false, false));
    rb::Record r(rb::Remove(H(), MakeFid(1), "h1", MakeFid(4), 1));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(1, ApplyJournal(&db, r.cmd));
    std::vector<std::string> got = ReadOpen(db, 0, 0);
    db.CloseHandle(0, false);
    Rows want = rows;
    Erase(want, 4, "h1");
    Find(want, 4, "h2").nlink = 1;
    Find(want, 4, "h2").ctime = kTs;
    Find(want, 4, "h2").time = kTs;
    EXPECT_EQ(RenderExpected(want), got);
}

// ---- Item: removal of very deep subtrees ---------------------------------------

// Builds root/c0/c1/.../c{depth-1} with a file at the bottom and returns the
// FILES and FIDS keys of c0.
template <class T>
std::pair<unsigned long long, unsigned long long> Chain(T& db, int depth) {
    StatFidName_s root = Entry(1, "root", 040755);
    db.Insert(&root, 0, 1);
    unsigned long long parent = RootKey(db), top = 0, topFid = 0;
    for (int i = 0; i < depth; ++i) {
        StatFidName_s e = Entry(100 + i, "c" + std::to_string(i), 040755);
        unsigned long long fidKey = db.Insert(&e, parent, 1);
        parent = db.FilesHandle()->LastInsertRowId();
        fsf_fid f = MakeFid(100 + i);
        db.GetFidTuple(&f, nullptr, &parent);
        if (i == 0) {
            top = parent;
            topFid = fidKey;
        }
    }
    StatFidName_s leaf = Entry(50, "leaf", 0100644);
    db.Insert(&leaf, parent, 7);
    return {top, topFid};
}

template <class T>
void RemoveChain(int depth, size_t stackBytes) {
    dctest::TempDir tmp;
    const std::string folder = tmp.path() + "/db";
    T db(folder);
    db.CreateDb();
    ASSERT_TRUE(db.OpenHandle(false, false));
    auto top = Chain(db, depth);
    int rc = -1;
    if (stackBytes == 0) {
        rc = db.RemoveFolderGivenInode(top.first, top.second);
    } else {
        struct Arg {
            T* db;
            std::pair<unsigned long long, unsigned long long> top;
            int rc;
            bool threw;
        } arg{&db, top, -1, false};
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, stackBytes);
        pthread_t t;
        ASSERT_EQ(0, pthread_create(
                         &t, &attr,
                         [](void* p) -> void* {
                             Arg* a = static_cast<Arg*>(p);
                             try {
                                 a->rc = a->db->RemoveFolderGivenInode(a->top.first, a->top.second);
                             } catch (...) {
                                 a->threw = true;
                             }
                             return nullptr;
                         },
                         &arg));
        pthread_join(t, nullptr);
        pthread_attr_destroy(&attr);
        EXPECT_FALSE(arg.threw);
        rc = arg.rc;
    }
    EXPECT_EQ(SQLITE_DONE, rc);
    db.CloseHandle(0, false);
    EXPECT_EQ(1, Int(folder + "/.db.qz", "SELECT COUNT(*) FROM FILES"));
    EXPECT_EQ(1, Int(folder + "/.fid.qz", "SELECT COUNT(*) FROM FIDS"));
}

TEST(DeepRemoval, TwentyThousandFoldersOnTheMainStack) {
    RemoveChain<DCSqliteDB>(20000, 0);
    RemoveChain<DCSqliteDBSortedInsert>(20000, 0);
}

TEST(DeepRemoval, ThreeThousandFoldersInAOneMebibyteThread) {
    RemoveChain<DCSqliteDB>(3000, 1 << 20);
    RemoveChain<DCSqliteDBSortedInsert>(3000, 1 << 20);
}

}  // namespace
