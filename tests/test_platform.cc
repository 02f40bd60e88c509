// Platform layer: settings, log capture, text helpers, the database handle,
// file identifiers from kernel handles, mount table and failover list.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "dc/fid_ops.h"
#include "platform/EvDebug.h"
#include "platform/FlrDriver.h"
#include "platform/KQHSM.h"
#include "platform/QZPlatformInfo.h"
#include "platform/QzMntTab.h"
#include "platform/QzMonitorH.h"
#include "platform/TextUtil.h"
#include "platform/UDCException.h"
#include "platform/UDC_DBMS.h"
#include "tests/support/fixtures.h"

using dctest::RegistryTest;
using dctest::WriteFile;

namespace {

// ---------- settings ----------

class Settings : public RegistryTest {};

// A failed lookup returns 0 and must leave the output argument alone, so callers can load their
// default first. The seeds "default" and 42 would show any stray write.
TEST_F(Settings, MissingFileMeansNoKeys) {
    std::string s = "default";
    unsigned long n = 42;
    EXPECT_EQ(QZPlatformInfo().getString("DataClassification", "DB_FOLDER", &s), 0);
    EXPECT_EQ(QZPlatformInfo().getNumber("DataClassification", "SortedInsertMapSize", &n), 0);
    EXPECT_EQ(s, "default");
    EXPECT_EQ(n, 42u);
}

TEST_F(Settings, ValuesAndMissingKeys) {
    WriteSettings({{"DB_FOLDER", "/srv/db"}, {"SortedInsertMapSize", "5000"}, {"hex", "0x10"}});
    std::string s;
    unsigned long n = 0;
    EXPECT_NE(QZPlatformInfo().getString("DataClassification", "DB_FOLDER", &s), 0);
    EXPECT_EQ(s, "/srv/db");
    EXPECT_NE(QZPlatformInfo().getNumber("DataClassification", "SortedInsertMapSize", &n), 0);
    EXPECT_EQ(n, 5000u);
    // Numbers may be written in hexadecimal: "0x10" comes back as 16.
    EXPECT_NE(QZPlatformInfo().getNumber("DataClassification", "hex", &n), 0);
    EXPECT_EQ(n, 16u);
    // Reseeded because n still holds 16 from the lookup above; 7 then shows that neither failed
    // lookup wrote to it. The second one uses a key that was found under DataClassification, so
    // the section name must take part in the match.
    n = 7;
    EXPECT_EQ(QZPlatformInfo().getNumber("DataClassification", "absent", &n), 0);
    EXPECT_EQ(QZPlatformInfo().getNumber("OtherSection", "SortedInsertMapSize", &n), 0);
    EXPECT_EQ(n, 7u);
}

TEST_F(Settings, NotANumberIsLoggedAndAbsent) {
    WriteSettings({{"nRawBufferMaxVMSize", "lots"}, {"neg", "-3"}});
    LogCapture cap;
    unsigned long n = 9;
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(QZPlatformInfo().getNumber("DataClassification", "nRawBufferMaxVMSize", &n), 0);
    // A negative value counts as not a number too. It gives the second of the two expected errors;
    // the three lookups of "lots" give only the first.
    EXPECT_EQ(QZPlatformInfo().getNumber("DataClassification", "neg", &n), 0);
    EXPECT_EQ(n, 9u);
    auto errors = cap.Messages('E');
    ASSERT_EQ(errors.size(), 2u);  // once per bad value, not once per lookup
    EXPECT_EQ(errors[0],
              "Setting [DataClassification] nRawBufferMaxVMSize = \"lots\" is not a number; "
              "treated as not present");
}

TEST_F(Settings, UnparsableFileLoggedOnceTreatedAsEmpty) {
    LogCapture cap;  // first, so the log's own settings lookup happens before
    WriteFile(root() + "/settings.ini", "[DataClassification]\nDB_FOLDER = /x\nthis line is bad\n");
    std::string s = "d";
    // DB_FOLDER stands on a good line before the bad one, yet it is not found: one bad line
    // discards the whole file rather than just the rest of it. The second lookup is there to show
    // that the error is not logged again.
    EXPECT_EQ(QZPlatformInfo().getString("DataClassification", "DB_FOLDER", &s), 0);
    EXPECT_EQ(QZPlatformInfo().getString("DataClassification", "DB_FOLDER", &s), 0);
    EXPECT_EQ(s, "d");
    EXPECT_EQ(cap.Messages('E').size(), 1u);
}

TEST_F(Settings, PathsDeriveFromRoot) {
    EXPECT_EQ(qzpaths::VolumeDb(), root() + "/DataClassification/volume_db.qz");
    EXPECT_EQ(qzpaths::FsTypeDb(), root() + "/DataClassification/fstype_db.qz");
    // The root is looked up on each call and not cached, so removing the variable in mid-test
    // switches the next path to the built-in root.
    unsetenv("QZ_REGISTRY_ROOT");
    EXPECT_EQ(qzpaths::VolumeDb(), "/etc/QuzelanRegistry/DataClassification/volume_db.qz");
}

// ---------- log ----------

TEST(Log, CaptureSeesEveryLevelWithFunction) {
    EvDebug log;
    LogCapture cap;
    log.Error("DCSqliteDB :: Rename", "eRRoR -- %s", "boom");
    log.Debug("RmDir", "plain %d", 5);
    log.DebugLvl("X :: Y", 7, "deep");
    auto lines = cap.Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].kind, 'E');
    EXPECT_EQ(lines[0].function, "DCSqliteDB :: Rename");
    EXPECT_EQ(lines[0].message, "eRRoR -- boom");
    EXPECT_EQ(lines[1].message, "plain 5");
    EXPECT_EQ(lines[2].level, 7);
}

TEST(Log, ConcurrentWritersKeepLinesWhole) {
    EvDebug log;
    LogCapture cap;
    std::vector<std::thread> ts;
    // Four threads write 200 lines each, which gives the 800 expected below. The thread number t
    // is captured by value because the loop variable changes while the threads run.
    for (int t = 0; t < 4; ++t)
        ts.emplace_back([&log, t] {
            for (int i = 0; i < 200; ++i) log.DebugLvl("T", 1, "thread %d line %d", t, i);
        });
    for (auto& t : ts) t.join();
    auto m = cap.Messages();
    EXPECT_EQ(m.size(), 800u);
    // rfind with position 0 can match only at the very start, so this is a prefix test: a line
    // that began with the tail of another thread's line would fail it.
    for (const auto& s : m) EXPECT_EQ(s.rfind("thread ", 0), 0u);
}

TEST(Log, LongLinesAreNotCut) {
    EvDebug log;
    LogCapture cap;
    // 5000 characters is meant to exceed any modest fixed formatting buffer; the message must come
    // back whole, not merely start correctly.
    std::string big(5000, 'x');
    log.Debug("F", "%s", big.c_str());
    EXPECT_EQ(cap.Messages()[0], big);
}

// ---------- exceptions ----------

TEST(Exceptions, FormsAndTexts) {
    // Three argument forms are covered: text followed by a code, code followed by text, and code,
    // system text and the object concerned. In the last form what() joins object and system text
    // as "/x/y: No such file or directory", while GetErrorMsg() returns the object alone.
    UDCException a("F1", UDCE_LOGIC, "DB Inconsistent", 0);
    EXPECT_STREQ(a.what(), "DB Inconsistent");
    EXPECT_EQ(a.GetType(), UDCE_LOGIC);
    UDCException b("F2", UDCE_SQLITE, 19, "FID1 Bind failed");
    EXPECT_STREQ(b.GetErrorMsg(), "FID1 Bind failed");
    EXPECT_EQ(b.GetCode(), 19);
    UDCException c("RmDir", UDCE_SYSTEM, ENOENT, strerror(ENOENT), "/x/y");
    EXPECT_STREQ(c.what(), "/x/y: No such file or directory");
    EXPECT_STREQ(c.GetErrorMsg(), "/x/y");
    // The constructor's function is the first entry of the call chain and each AddFunction appends
    // one, so the list runs from the thrower outwards. LogErrors writes the chain into a single
    // line as "RmDir <- Caller".
    c.AddFunction("Caller");
    EXPECT_EQ(c.GetFunctions().size(), 2u);
    LogCapture cap;
    c.LogErrors();
    ASSERT_EQ(cap.Messages('E').size(), 1u);
    EXPECT_NE(cap.Messages('E')[0].find("RmDir <- Caller"), std::string::npos);
}

// ---------- text helpers ----------

TEST(Text, QuotesDoubled) {
    char buf[64];
    // The leading 'Z' shows that the helper overwrites the buffer from its start; despite the
    // name, it does not append to what is already there.
    buf[0] = 'Z';
    AppendSingleQuote(buf, "it's 'x'");
    EXPECT_STREQ(buf, "it''s ''x''");
    EXPECT_TRUE(AppendSingleQuoteN(buf, 12, "it's 'x'"));  // 11 chars + NUL
    // The input has 8 characters, 3 of them quotes, so the result needs 8 + 3 + 1 = 12 bytes. With
    // 11 the call fails and leaves an empty string, never a truncated one that could end in half
    // of a doubled quote.
    EXPECT_FALSE(AppendSingleQuoteN(buf, 11, "it's 'x'"));
    EXPECT_STREQ(buf, "");
}

TEST(Text, MbeToUtfIsDeterministicAndInjective) {
    std::string a, b, c, d;
    mbeToUtf("plain", &a);
    EXPECT_EQ(a, "plain");
    mbeToUtf("caf\xc3\xa9", &b);
    EXPECT_EQ(b, "caf\xc3\xa9");
    // 0xff and 0xfe can never occur in valid UTF-8. The two names must still map to different
    // texts, or two distinct files would share one key, and the same name must map to the same
    // text on every call.
    mbeToUtf("bad\xff", &c);
    mbeToUtf("bad\xfe", &d);
    EXPECT_NE(c, d);
    std::string c2;
    mbeToUtf("bad\xff", &c2);
    EXPECT_EQ(c, c2);
    // The escaped form is itself valid UTF-8 for SQLite, and differs from any
    // name that spells the escape out.
    EXPECT_EQ(sqlite3_complete((std::string("select '") + c + "';").c_str()), 1);
    std::string e;
    mbeToUtf(c.c_str(), &e);
    EXPECT_NE(e, c);
}

TEST(Text, Atoll) {
    // The value does not fit in 32 bits, so a conversion that passed through int would show. Null
    // must give 0, which the C library's own atoll does not promise.
    char a[] = "18446744073709551";
    EXPECT_EQ(atoll(a), 18446744073709551LL);
    EXPECT_EQ(atoll(static_cast<char*>(nullptr)), 0);
}

// ---------- database handle ----------

class Handle : public RegistryTest {
protected:
    std::string db() { return tmp_ / "x.db"; }
    // The result table starts with the column names, so the first data cell is at index cols_m.
    // For one column, result_m[0] is the heading and result_m[1] the count. rows_m leaves the
    // heading out; with no rows there is no such cell and -1 is returned.
    static int Count(UDC_DBMS& h, const char* sql) {
        h.exec_query_get_table(sql);
        return h.rows_m > 0 ? std::atoi(h.result_m[h.cols_m]) : -1;
    }
};

TEST_F(Handle, ChangeSeenAfterCloseAndReopen) {
    {
        UDC_DBMS h(db().c_str(), 2, 0, false);
        ASSERT_TRUE(h.opendb(false));
        EXPECT_EQ(access((db() + ".lock").c_str(), F_OK), 0);
        h.exec_query("CREATE TABLE T(A INTEGER)");
        h.exec_query("INSERT INTO T VALUES (1)");
        EXPECT_EQ(h.LastInsertRowId(), 1u);
        h.closedb(false);
    }
    UDC_DBMS h(db().c_str(), 2, 0, false);
    ASSERT_TRUE(h.opendb(false));
    EXPECT_EQ(Count(h, "SELECT COUNT(*) FROM T"), 1);
    h.exec_query_get_table("SELECT A FROM T WHERE A=5");
    EXPECT_EQ(h.rows_m, 0);
    h.closedb(false);
}

// Statements take lasting effect at closedb, not at exec_query. The table is created and closed
// first so that it survives; the child's insert is executed but never closed, so the count
// afterwards must be 0.
TEST_F(Handle, ChangeOfKilledProcessIsGone) {
    {
        UDC_DBMS h(db().c_str(), 2, 0, false);
        ASSERT_TRUE(h.opendb(false));
        h.exec_query("CREATE TABLE T(A INTEGER)");
        h.closedb(false);
    }
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    pid_t pid = fork();
    if (pid == 0) {
        // The child opens its own handle after the fork, because an SQLite connection must not be
        // carried across a fork.
        UDC_DBMS h(db().c_str(), 2, 0, false);
        if (!h.opendb(false)) _exit(2);
        h.exec_query("INSERT INTO T VALUES (1)");
        (void)!write(pipefd[1], "x", 1);
        // Keeps the child alive with its handle open until the signal comes. SIGKILL cannot be
        // caught, so neither closedb nor a destructor runs in the child.
        pause();
        _exit(0);
    }
    char c;
    ASSERT_EQ(read(pipefd[0], &c, 1), 1);
    kill(pid, SIGKILL);
    int status;
    // Besides reaping the child, this makes sure its descriptors, and the lock held through them,
    // are gone. The open below has a wait of 0 and could otherwise be refused.
    waitpid(pid, &status, 0);
    close(pipefd[0]);
    close(pipefd[1]);
    UDC_DBMS h(db().c_str(), 2, 0, false);
    ASSERT_TRUE(h.opendb(false));
    EXPECT_EQ(Count(h, "SELECT COUNT(*) FROM T"), 0);
    h.closedb(false);
}

TEST_F(Handle, SecondOpenerRefusedOrWaits) {
    // The holder is a child process (a forked copy of an open handle would
    // share the lock's open file description).
    int ready[2], release[2];
    // One pipe for each direction: the child reports on "ready" that it holds the database, and
    // the parent tells it on "release" to let go.
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    pid_t pid = fork();
    if (pid == 0) {
        UDC_DBMS first(db().c_str(), 2, 0, false);
        if (!first.opendb(false)) _exit(2);
        (void)!write(ready[1], "x", 1);
        char c;
        (void)!read(release[0], &c, 1);
        first.closedb(false);
        _exit(0);
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    {
        LogCapture cap;
        UDC_DBMS second(db().c_str(), 2, 0, false);
        EXPECT_FALSE(second.opendb(false));  // wait 0: refused at once
        EXPECT_TRUE(cap.Contains("database " + db() + " is locked by another process"));
    }
    // The release has to come from another thread because this one blocks inside third.opendb. The
    // 300 ms delay gives that call time to find the database still locked, and is well within its
    // 5 s wait.
    std::thread releaser([&] {
        usleep(300 * 1000);
        (void)!write(release[1], "x", 1);
    });
    UDC_DBMS third(db().c_str(), 2, 5, false);
    EXPECT_TRUE(third.opendb(false));  // wait 5 s: gets it once released
    releaser.join();
    third.closedb(false);
    int status;
    waitpid(pid, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);
}

TEST_F(Handle, SqlErrorsAreTypeThreeWithCode) {
    UDC_DBMS h(db().c_str(), 2, 0, false);
    ASSERT_TRUE(h.opendb(false));
    try {
        h.exec_query("CREATE TABLE");
        ADD_FAILURE();
    } catch (const UDCException& e) {
        EXPECT_EQ(e.GetType(), UDCE_SQLITE);
        EXPECT_EQ(e.GetCode(), SQLITE_ERROR);
    }
    h.exec_query("CREATE TABLE U(A INTEGER UNIQUE)");
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(h.db_m, "INSERT INTO U VALUES (?1)", -1, &st, nullptr), SQLITE_OK);
    sqlite3_bind_int(st, 1, 1);
    // The first insert of 1 succeeds; the same value again breaks the UNIQUE rule and must surface
    // as an exception, not as a return code the caller could overlook.
    EXPECT_EQ(h.exec_prepared_query(st), SQLITE_DONE);
    sqlite3_bind_int(st, 1, 1);
    try {
        h.exec_prepared_query(st);
        ADD_FAILURE();
    } catch (const UDCException& e) {
        EXPECT_EQ(e.GetType(), UDCE_SQLITE);
        EXPECT_EQ(e.GetCode(), SQLITE_CONSTRAINT);
    }
    // Finalize before closedb: SQLite does not fully close a connection that still has unfinalized
    // statements.
    sqlite3_finalize(st);
    h.closedb(false);
}

// A nonzero result tells SQLite to stop. The counter goes 1 (returns 0, continue), then 2 (returns
// -1, stop), so rows 3 and 4 are never delivered.
int StopAfterTwo(void* arg, int, char**, char**) { return ++*static_cast<int*>(arg) >= 2 ? -1 : 0; }

TEST_F(Handle, CallbackMayStopQuery) {
    UDC_DBMS h(db().c_str(), 2, 0, false);
    ASSERT_TRUE(h.opendb(false));
    h.exec_query("CREATE TABLE T(A); INSERT INTO T VALUES (1),(2),(3),(4);");
    int calls = 0;
    // SQLite reports a query stopped by its callback as an abort; the handle must treat that as a
    // normal end and not throw.
    h.exec_query_with_callback("SELECT A FROM T", StopAfterTwo, &calls);
    EXPECT_EQ(calls, 2);
    h.closedb(false);
}

TEST_F(Handle, UnopenableFileFails) {
    UDC_DBMS h((tmp_ / "no/such/dir/x.db").c_str(), 2, 0, false);
    LogCapture cap;
    EXPECT_FALSE(h.opendb(false));
}

// ---------- identifiers from kernel handles ----------

class Identifiers : public RegistryTest {};

// The identifier belongs to the file and not to its path: it stays equal after a rename, and a
// lookup relative to a directory descriptor gives the same value as one by full path.
TEST_F(Identifiers, SameEntrySameFidAcrossRenameAndReopenable) {
    std::string a = tmp_ / "a", b = tmp_ / "b";
    WriteFile(a, "data");
    FlrDriver drv;
    fsf_fid f1 = drv.getFID(a.c_str(), false);
    ASSERT_EQ(rename(a.c_str(), b.c_str()), 0);
    fsf_fid f2 = drv.getFID(b.c_str(), false);
    EXPECT_TRUE(f1 == f2);
    fsf_fid fd_fid;
    int dfd = open(tmp_.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dfd, 0);
    EXPECT_EQ(FidAt(dfd, "b", &fd_fid), 0);
    EXPECT_TRUE(fd_fid == f1);
    // Reopen by handle (needs CAP_DAC_READ_SEARCH).
    unsigned char buf[sizeof(struct file_handle) + 32];
    ASSERT_TRUE(UnpackFileHandle(f1, buf, sizeof buf));
    // The descriptor only tells the kernel which mounted filesystem the handle belongs to; the
    // file is found by the handle, not by a name under that directory. Without the capability the
    // call must fail with EPERM, which the test accepts, so it also runs unprivileged.
    int fd = open_by_handle_at(dfd, reinterpret_cast<struct file_handle*>(buf), O_RDONLY);
    if (fd >= 0) {
        struct stat s1, s2;
        fstat(fd, &s1);
        stat(b.c_str(), &s2);
        EXPECT_EQ(s1.st_ino, s2.st_ino);
        close(fd);
    } else {
        EXPECT_EQ(errno, EPERM);
    }
    close(dfd);
}

TEST_F(Identifiers, SymlinkNotFollowedAndMissingPathThrows) {
    std::string t = tmp_ / "t", l = tmp_ / "l";
    WriteFile(t, "x");
    ASSERT_EQ(symlink("t", l.c_str()), 0);
    FlrDriver drv;
    // The second argument chooses whether a final symlink is followed. With false the link has an
    // identifier of its own; with true it yields that of its target.
    EXPECT_FALSE(drv.getFID(l.c_str(), false) == drv.getFID(t.c_str(), false));
    EXPECT_TRUE(drv.getFID(l.c_str(), true) == drv.getFID(t.c_str(), false));
    try {
        drv.getFID((tmp_ / "missing").c_str(), false);
        ADD_FAILURE();
    } catch (const QzException& e) {
        EXPECT_EQ(e.getMessage(), "cannot get the file identifier of " + (tmp_ / "missing") +
                                      ": No such file or directory");
        EXPECT_EQ(e.getCode(), ENOENT);
    }
}

// Checks both limits: 22 handle bytes fit and 23 do not, and type 256 is refused even with a short
// handle. The first byte of the packed form holds the handle length.
TEST(Packing, TooLongHandleRefused) {
    unsigned char h[23] = {};
    fsf_fid f;
    EXPECT_FALSE(PackFileHandle(1, h, 23, &f));
    EXPECT_FALSE(PackFileHandle(256, h, 8, &f));
    EXPECT_TRUE(PackFileHandle(1, h, 22, &f));
    EXPECT_EQ(f.bytes[0], 22);
}

// ---------- mount table, failover, HSM, monitor ----------

class Mounts : public RegistryTest {
protected:
    void TearDown() override {
        // The table file is set through a static call, so the choice would otherwise carry over
        // into later tests of the same process, pointing at this test's own file.
        QzMntTab::SetTableFile("");
        RegistryTest::TearDown();
    }
};

TEST_F(Mounts, OwnTableWithEscapedBlanks) {
    WriteFile(tmp_ / "mounts",
              "/dev/sda1 / ext4 rw 0 0\n/dev/sdb1 /mnt/my\\040disk xfs rw 0 0\n");
    QzMntTab::SetTableFile(tmp_ / "mounts");
    std::list<QzMntTab::Entry> l;
    ASSERT_TRUE(QzMntTab().getAll(l));
    ASSERT_EQ(l.size(), 2u);
    // Mount tables write a blank inside a path as the octal escape \040, since plain blanks
    // separate the fields. getAll must decode it, or the path would not match the real directory.
    EXPECT_EQ(l.back().mountPoint, "/mnt/my disk");
    EXPECT_EQ(l.back().fsType, "xfs");
    EXPECT_EQ(l.back().device, "/dev/sdb1");
}

TEST_F(Mounts, FailOverFile) {
    std::string first, path;
    EXPECT_FALSE(GetFailOverDbPath("/shared", &first, &path));
    // Each line holds a key and a database path separated by a tab. The wanted entry is second and
    // has no newline at its end, so the search must go past the first line and accept an
    // unterminated last one.
    WriteFile(qzpaths::FailOverFile(), "/other\t/db/o\n/shared\t/shared/db1");
    EXPECT_TRUE(GetFailOverDbPath("/shared", &first, &path));
    EXPECT_EQ(path, "/shared/db1");
    EXPECT_FALSE(GetFailOverDbPath("/nope", &first, &path));
}

TEST(Hsm, SteerableAnswers) {
    fsf_fid f{};
    EXPECT_EQ(KQHSMLowLevelKQFS().isStub(1, f), 0);
    KQHSMLowLevelKQFS::SetStubAnswer([](unsigned long long, const fsf_fid&) { return 1; });
    EXPECT_EQ(KQHSMLowLevelKQFS().isStub(1, f), 1);
    // Both answers are process-wide state: they are set through static calls and seen by newly
    // made objects. They are undone here so that later tests do not inherit them.
    KQHSMLowLevelKQFS::SetStubAnswer(nullptr);
    EXPECT_FALSE(KQHSMServiceHelper::IsFSFDriverLoaded());
    KQHSMServiceHelper::SetDriverLoaded(true);
    EXPECT_TRUE(KQHSMServiceHelper::IsFSFDriverLoaded());
    KQHSMServiceHelper::SetDriverLoaded(false);
}

TEST(Monitor, TimedWaitAndBroadcast) {
    QzMonitorH m;
    m.Enter();
    // Nobody broadcasts yet, so the wait runs out and returns false. The caller must have entered
    // the monitor before waiting, and holds it again afterwards.
    EXPECT_FALSE(m.Wait(10));
    bool flag = false;
    // The thread cannot get past Enter until the main thread gives up the monitor inside Wait.
    // Setting the flag and broadcasting under the monitor means the wakeup cannot slip in between
    // the loop's check and its wait; the loop also copes with timeouts and early wakeups.
    std::thread t([&] {
        m.Enter();
        flag = true;
        m.Broadcast();
        m.Leave();
    });
    while (!flag) m.Wait(1000);
    m.Leave();
    t.join();
    EXPECT_TRUE(flag);
}

}  // namespace

namespace {
// Covers the file syntax: both ';' and '#' start comment lines, both '=' and ':' separate key and
// value, and a value of 3001 characters is not cut. The same key in an earlier section must not
// win, so "/wrong" would reveal a lookup that ignores sections.
TEST_F(Settings, LongValuesAndCommentsAndSections) {
    std::string longPath = "/" + std::string(3000, 'd');
    dctest::WriteFile(root() + "/settings.ini",
                      "; comment\n[Other]\nDB_FOLDER = /wrong\n[DataClassification]\n"
                      "DB_FOLDER = " + longPath + "\n# another\nSortedInsertMapSize: 12\n");
    std::string s;
    unsigned long n = 0;
    EXPECT_NE(QZPlatformInfo().getString("DataClassification", "DB_FOLDER", &s), 0);
    EXPECT_EQ(s, longPath);
    EXPECT_NE(QZPlatformInfo().getNumber("DataClassification", "SortedInsertMapSize", &n), 0);
    EXPECT_EQ(n, 12u);
}
}  // namespace
