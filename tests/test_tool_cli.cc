// The dccatalog host tool, run as a process: scan and verify of a tree with
// every kind of entry, apply of a recorded journal and the changed list in
// every output form, dump of good, truncated and corrupt files, the volume
// catalogue against a mount table file, and the error cases' exit codes and
// messages.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/FlrDriver.h"
#include "tests/support/fixtures.h"
#include "tests/support/record_builder.h"
#include "tests/support/tool_runner.h"

namespace {

using Result = dctest::ToolResult;

// Runs the tool (after `prefix`, e.g. an unshare or setpriv command line)
// with stdout and stderr captured in files of `tmp`.
Result RunTool(const std::string& tmp, const std::vector<std::string>& args, const std::vector<std::string>& prefix = {}) {
    std::vector<std::string> all = prefix;
    all.push_back(dctest::ToolBinary());
    all.insert(all.end(), args.begin(), args.end());
    return dctest::RunCaptured(tmp, all);
}

// Gives the file handle of an existing path, so that a journal record can refer to an entry the
// scan has catalogued. The path has to exist on disk when this is called.
fsf_fid Fid(const std::string& path) {
    fsf_fid f;
    EXPECT_EQ(0, FidAt(AT_FDCWD, path.c_str(), &f)) << path;
    return f;
}

void Touch(const std::string& path) { dctest::WriteFile(path, ""); }

std::vector<std::string> Lines(const std::string& text, char sep = '\n') { return dctest::SplitText(text, sep); }

// Runs one statement on a database file outside the tool and returns the
// rows, each as its cells joined by '|'.
std::vector<std::string> Sql(const std::string& dbPath, const std::string& sql) {
    sqlite3* db = nullptr;
    std::vector<std::string> rows;
    // sqlite3_open creates a file that does not exist, so a wrong path shows up as a failed
    // prepare for a missing table and not as a failed open.
    EXPECT_EQ(SQLITE_OK, sqlite3_open(dbPath.c_str(), &db));
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(SQLITE_OK, sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr)) << sqlite3_errmsg(db);
    // A statement without a result, such as an UPDATE, finishes in its first step and gives no
    // rows. If prepare failed, st is null: the loop is skipped, and finalizing a null statement
    // does nothing.
    while (st && sqlite3_step(st) == SQLITE_ROW) {
        std::string r;
        for (int i = 0; i < sqlite3_column_count(st); ++i) {
            const unsigned char* t = sqlite3_column_text(st, i);
            // sqlite3_column_text returns a null pointer for an SQL NULL, which must not reach
            // std::string; it is spelled NULL in the joined row instead.
            r += (i ? "|" : "") + std::string(t ? (const char*)t : "NULL");
        }
        rows.push_back(r);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rows;
}

using recbuild::SwapFile;

std::string B64Decode(const std::string& in) {
    std::string out;
    unsigned int val = 0;
    // bits is the number of collected bits beyond one full byte, starting at -8 for none. For
    // "TWFu", T brings it to -2 and gives nothing; W brings it to 4, so the top eight bits come
    // out as 'M' and bits drops to -4; F and u then yield 'a' and 'n'.
    int bits = -8;
    for (char c : in) {
        const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        const char* p = strchr(k, c);
        // Padding or any other character outside the alphabet ends the input. The test for a zero
        // byte is needed because strchr also finds the terminator of the alphabet string, which
        // would otherwise count as value 64.
        if (!p || c == '\0') break;
        // Fewer than eight bits are pending between rounds, so keeping the low 24 loses nothing
        // still to be written and stops val from growing on long input.
        val = ((val << 6) | (unsigned int)(p - k)) & 0xFFFFFF;
        bits += 6;
        if (bits >= 0) {
            out.push_back((char)((val >> bits) & 0xFF));
            bits -= 8;
        }
    }
    return out;
}

// The value of "key":"..." in a JSON line, unescaped for the few escapes the
// tool writes for these names (\n, \", \\).
std::string JsonField(const std::string& line, const std::string& key) {
    std::string k = "\"" + key + "\":\"";
    size_t p = line.find(k);
    if (p == std::string::npos) return "";
    std::string v;
    for (size_t i = p + k.size(); i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) {
            char n = line[++i];
            if (n == 'u' && i + 4 < line.size()) {
                v.push_back((char)std::stoi(line.substr(i + 1, 4), nullptr, 16));
                i += 4;
                continue;
            }
            v.push_back(n == 'n' ? '\n' : n == 't' ? '\t' : n);
        } else {
            v.push_back(line[i]);
        }
    }
    return v;
}

recbuild::SetAttrArgs ModeChange(const fsf_fid& fid, uint32_t mode) {
    recbuild::SetAttrArgs a;
    a.fid = fid;
    a.mode = mode;
    return a;
}

class ToolTest : public dctest::StateDirTest {
protected:
    void SetUp() override {
        StateDirTest::SetUp();
        tree_ = tmp_.path() + "/tree";
        mkdir(tree_.c_str(), 0755);
    }
    Result Tool(const std::vector<std::string>& args, const std::vector<std::string>& prefix = {}) {
        return RunTool(tmp_.path(), args, prefix);
    }
    std::string DbFolder() { return state_ + "/db/" + StateName(); }
    std::string StateName() {
        std::string s;
        for (size_t i = 1; i < tree_.size(); ++i) {
            char c = tree_[i];
            s += c == '/' ? '-' : c;
        }
        return s;
    }
    std::string FilesDb() { return DbFolder() + "/.db.qz"; }

    // Every kind of entry, with names holding quotes, spaces, a newline and
    // bytes that are not UTF-8.
    void BuildOddTree() {
        // Makes 14 entries: the root and three folders, five files, two more hard links to
        // plain.txt, two symlinks and a fifo. The scan test expects exactly this number, so an
        // entry added here changes its counts too.
        std::string t = tree_;
        dctest::MakeDirs(t + "/dir one/sub");
        dctest::MakeDirs(t + "/empty");
        dctest::WriteFile(t + "/plain.txt", "hello");
        dctest::WriteFile(t + "/dir one/it's \"quoted\".txt", "q");
        Touch(t + "/dir one/sub/with\nnewline");
        Touch(t + "/dir one/sub/bad\xff\xfe name");
        Touch(t + "/\xe9t\xe9 latin1");
        // A failing ASSERT in a helper leaves only the helper; the calling test would go on with
        // an incomplete tree.
        ASSERT_EQ(0, link((t + "/plain.txt").c_str(), (t + "/dir one/hard link").c_str()));
        ASSERT_EQ(0, link((t + "/plain.txt").c_str(), (t + "/dir one/sub/o'hard").c_str()));
        ASSERT_EQ(0, symlink("plain.txt", (t + "/link to plain").c_str()));
        // The target does not exist, so the entry can only be catalogued from the link itself, not
        // by following it.
        ASSERT_EQ(0, symlink("/nowhere/at/all", (t + "/dangling").c_str()));
        ASSERT_EQ(0, mkfifo((t + "/dir one/fifo").c_str(), 0644));
    }

    std::string tree_;
};

// --- scan and verify -------------------------------------------------------

TEST_F(ToolTest, ScanThenVerifyIsCleanOnEveryKindOfEntry) {
    BuildOddTree();
    // A database folder inside the tree is neither scanned nor reported.
    std::string inner = tree_ + "/.DATACLASS_9";
    Result s = Tool({"scan", "--json", "--db", inner, tree_});
    ASSERT_EQ(0, s.status) << s.err;
    EXPECT_NE(std::string::npos, s.out.find("\"entries\":14,")) << s.out;
    EXPECT_NE(std::string::npos, s.out.find("\"skipped_database_folders\":1,")) << s.out;
    EXPECT_NE(std::string::npos, s.err.find("databases: " + inner + " (--db)")) << s.err;

    Result v = Tool({"verify", "--db", inner, tree_});
    EXPECT_EQ(0, v.status) << v.out << v.err;
    EXPECT_NE(std::string::npos,
              v.out.find("verify " + tree_ + ": 14 entries compared, 0 difference lines, 0 stale rows (0 in FIDS, 0 in FILES)"))
        << v.out;

    // The summary says what the pass does not compare.
    EXPECT_NE(std::string::npos,
              v.out.find("verify " + tree_ + ": left out: mode, owner, group, block count and the kind of an entry "
                         "that is not a folder are not compared; access times not compared\n"))
        << v.out;

    // A second scan of good databases does nothing; --force scans again.
    Result again = Tool({"scan", "--db", inner, tree_});
    EXPECT_EQ(0, again.status);
    EXPECT_NE(std::string::npos, again.out.find("nothing scanned")) << again.out;
    // One thread, and the held-back identifier rows written every 3 entries.
    Result forced = Tool({"scan", "--force", "--one-thread", "--batch", "3", "--db", inner, tree_});
    EXPECT_EQ(0, forced.status) << forced.err;
    EXPECT_NE(std::string::npos, forced.out.find("14 entries")) << forced.out;
    EXPECT_EQ(0, Tool({"verify", "--quiet", "--db", inner, tree_}).status);
}

// Only real database folders are left out. A file named ".db.qz" or
// ".fid.qz" that is not a catalogue database owned by root (an empty file a
// user planted, a root-owned file that is no database) hides nothing; a real
// pair (here one of another tree, made by root) is left out.
TEST_F(ToolTest, PlantedDatabaseFilesHideNoFolder) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to plant files of another user";
    struct Plant {
        const char* folder;
        const char* file;
        uid_t owner;
    };
    const std::vector<Plant> plants = {
        {"shared", ".db.qz", 65534},     // an empty file of another user
        {"shared2", ".fid.qz", 65534},
        {"rootplant", ".db.qz", 0},      // root's, but no database
    };
    for (const Plant& p : plants) {
        std::string d = tree_ + "/" + p.folder;
        dctest::MakeDirs(d + "/below");
        Touch(d + "/below/file");
        Touch(d + "/" + p.file);
        ASSERT_EQ(0, chown((d + "/" + p.file).c_str(), p.owner, p.owner));
    }
    // A real pair inside the tree: the databases of another tree.
    std::string other = tmp_.path() + "/other";
    dctest::MakeDirs(other);
    Result o = Tool({"scan", "--db", tree_ + "/realdb", other});
    ASSERT_EQ(0, o.status) << o.err;

    std::string db = tmp_.path() + "/db";
    Result s = Tool({"scan", "--json", "--db", db, tree_});
    ASSERT_EQ(0, s.status) << s.err;
    // The root, three folders with "below", "below/file" and the planted file each.
    EXPECT_NE(std::string::npos, s.out.find("\"entries\":13,")) << s.out;
    EXPECT_NE(std::string::npos, s.out.find("\"skipped_database_folders\":1,")) << s.out;
    Result c = Tool({"changed", "--since", "0", "--db", db, tree_});
    ASSERT_EQ(0, c.status) << c.err;
    for (const Plant& p : plants) {
        std::string d = tree_ + "/" + p.folder;
        for (const std::string& path : {d, d + "/" + p.file, d + "/below/file"})
            EXPECT_NE(std::string::npos, c.out.find(path + "\n")) << path << "\n" << c.out;
    }
    EXPECT_EQ(std::string::npos, c.out.find(tree_ + "/realdb")) << c.out;
    // Verify leaves out only the folders of its location, not another
    // tree's databases: without them the planted files verify clean (the
    // removal itself leaves the root's own row behind: its link count, and
    // its times when the second turned).
    dctest::RemoveTree(tree_ + "/realdb");
    Result v = Tool({"verify", "--db", db, tree_});
    EXPECT_EQ(3, v.status) << v.out << v.err;
    EXPECT_NE(std::string::npos, v.out.find("difference: [" + tree_ + "] Nlink Differs. DB has[6]. Current[5]\n"))
        << v.out;
    for (const std::string& l : Lines(v.out)) {
        if (l.rfind("verify ", 0) != 0) {
            EXPECT_EQ(0u, l.rfind("difference: [" + tree_ + "] ", 0)) << l;
        }
    }
    EXPECT_NE(std::string::npos, v.out.find(" 0 stale rows ")) << v.out;
}

TEST_F(ToolTest, ScanStaysOnTheFileSystemAndFollowsNoLink) {
    // unshare -rm makes a user namespace in which the caller is root, with mounts of its own.
    // Where the system does not allow that, the test is skipped rather than failed.
    if (system("unshare -rm true 2>/dev/null") != 0) GTEST_SKIP() << "no mount namespace";
    std::string outside = tmp_.path() + "/outside";
    dctest::MakeDirs(outside + "/deep");
    Touch(outside + "/deep/not mine");
    dctest::MakeDirs(tree_ + "/mnt");
    Touch(tree_ + "/kept");
    ASSERT_EQ(0, symlink(outside.c_str(), (tree_ + "/to outside").c_str()));
    // A file system mounted inside the tree, with entries of its own.
    std::string script = "mount -t tmpfs tmpfs '" + tree_ + "/mnt' && touch '" + tree_ +
                         "/mnt/other fs' && exec \"$0\" scan --json '" + tree_ + "'";
    Result r = RunTool(tmp_.path(), {}, {"unshare", "-rm", "sh", "-c", script});
    if (r.err.find("mount:") != std::string::npos) GTEST_SKIP() << r.err;
    ASSERT_EQ(0, r.status) << r.err;
    // root, kept, the symlink itself; not the mount point, not what lies
    // behind the link.
    EXPECT_NE(std::string::npos, r.out.find("\"entries\":3,\"files\":1,\"folders\":1,\"symlinks\":1,")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("\"other_file_systems\":1,")) << r.out;
    // The databases lie in the state folder, not on the inner mount, so they are still there after
    // the namespace has gone. A time of 0 lists everything catalogued, which must be just the
    // three entries.
    Result c = Tool({"changed", "--since", "0", tree_});
    EXPECT_EQ(tree_ + "\n" + tree_ + "/kept\n" + tree_ + "/to outside\n", c.out) << c.err;
}

// What the scan leaves out, verify does not report: a file system mounted
// inside the tree, and the database folder of another tree that lies inside
// it (each is one folder without a row, not a difference).
TEST_F(ToolTest, VerifyLeavesOutWhatTheScanLeavesOut) {
    if (system("unshare -rm true 2>/dev/null") != 0) GTEST_SKIP() << "no mount namespace";
    dctest::MakeDirs(tree_ + "/mnt");
    Touch(tree_ + "/kept");
    std::string other = tmp_.path() + "/other";
    dctest::MakeDirs(other);
    Touch(other + "/theirs");
    ASSERT_EQ(0, Tool({"scan", "--db", tree_ + "/their-db", other}).status);
    std::string script = "mount -t tmpfs tmpfs '" + tree_ + "/mnt' && touch '" + tree_ + "/mnt/other fs' && \"$0\" scan '" +
                         tree_ + "' >/dev/null && exec \"$0\" verify --json '" + tree_ + "'";
    Result r = RunTool(tmp_.path(), {}, {"unshare", "-rm", "sh", "-c", script});
    if (r.err.find("mount:") != std::string::npos) GTEST_SKIP() << r.err;
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find("\"differences\":0,")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("\"skipped_database_folders\":1,\"other_file_systems\":1,")) << r.out;
    // Without the mount, and with a folder that is only named like a
    // database folder, both are folders like any other without a row.
    dctest::MakeDirs(tree_ + "/plain/.db.qz");
    Result v = Tool({"verify", tree_});
    EXPECT_EQ(3, v.status) << v.out;
    for (const char* f : {"/mnt", "/plain"})
        EXPECT_NE(std::string::npos, v.out.find("[" + tree_ + f + "] has multiple or no entries [0] in the FIDS DB"))
            << v.out;
    EXPECT_EQ(std::string::npos, v.out.find(tree_ + "/their-db]")) << v.out;
}

TEST_F(ToolTest, VerifyReportsChangesMadeAfterTheScan) {
    BuildOddTree();
    ASSERT_EQ(0, Tool({"scan", tree_}).status);
    // Three differences of different kinds: an entry without a row, rows without an entry, and a
    // file whose size went from 5 to 14 bytes. The removed symlink accounts for one stale row in
    // FIDS and one in FILES.
    Touch(tree_ + "/new file");
    ASSERT_EQ(0, unlink((tree_ + "/dangling").c_str()));
    dctest::WriteFile(tree_ + "/plain.txt", "longer content");
    Result v = Tool({"verify", "--json", tree_});
    EXPECT_EQ(3, v.status) << v.out << v.err;
    EXPECT_NE(std::string::npos, v.out.find("[" + tree_ + "/new file] has no corresponding entry in the FIDS DB")) << v.out;
    EXPECT_NE(std::string::npos, v.out.find("Size differs")) << v.out;
    EXPECT_NE(std::string::npos, v.out.find("\"stale_fids\":1,\"stale_files\":1")) << v.out;
    EXPECT_NE(std::string::npos, v.out.find("ANAME[dangling]")) << v.out;
    EXPECT_NE(std::string::npos, v.err.find("run 'dccatalog scan --force " + tree_ + "'")) << v.err;
}

// The line forms of changed and verify are one line an entry whatever a
// name holds (a folder "a\n" holding etc/shadow must not print /etc/shadow);
// -0 and --json stay exact.
TEST_F(ToolTest, LineOutputQuotesNamesAScriptWouldMisread) {
    const std::string T = tree_;
    struct Case {
        std::string rel;   // the entry, relative to the tree
        std::string line;  // how the line form prints it
    };
    const std::vector<Case> cases = {
        {"a\n", "\"" + T + "/a\\n\""},
        {"a\n/etc", "\"" + T + "/a\\n/etc\""},
        {"a\n/etc/shadow", "\"" + T + "/a\\n/etc/shadow\""},
        {"t\tb", "\"" + T + "/t\\tb\""},
        {"b\\c", "\"" + T + "/b\\\\c\""},
        {"\"q", "\"" + T + "/\\\"q\""},  // a double quote anywhere, as git quotes it
        {"bad\xff", "\"" + T + "/bad\\377\""},
        {"\x1b[31mred", "\"" + T + "/\\033[31mred\""},
        {"caf\xc3\xa9", T + "/caf\xc3\xa9"},
        {"plain", T + "/plain"},
    };
    for (const auto& c : cases) {
        if (c.rel == "a\n" || c.rel == "a\n/etc") {
            ASSERT_EQ(0, mkdir((T + "/" + c.rel).c_str(), 0755)) << c.rel;
        } else {
            dctest::WriteFile(T + "/" + c.rel, "x");
        }
    }
    ASSERT_EQ(0, Tool({"scan", tree_}).status);

    std::vector<std::pair<std::string, std::string>> sorted = {{T, T}};
    for (const auto& c : cases) sorted.push_back({T + "/" + c.rel, c.line});
    std::sort(sorted.begin(), sorted.end());
    std::string lines, nul;
    for (const auto& s : sorted) {
        lines += s.second + "\n";
        nul += s.first + '\0';
    }
    Result c = Tool({"changed", "--since", "0", tree_});
    EXPECT_EQ(0, c.status) << c.err;
    EXPECT_EQ(lines, c.out);
    EXPECT_EQ(nul, Tool({"changed", "--since", "0", "-0", tree_}).out);
    Result j = Tool({"changed", "--since", "0", "--json", tree_});
    std::vector<std::string> jl = Lines(j.out);
    ASSERT_EQ(sorted.size(), jl.size()) << j.out;
    for (size_t i = 0; i < jl.size(); ++i) {
        std::string b64 = JsonField(jl[i], "path_b64");
        if (!b64.empty()) EXPECT_EQ(sorted[i].first, B64Decode(b64)) << jl[i];
        else EXPECT_EQ(sorted[i].first, JsonField(jl[i], "path")) << jl[i];
    }

    // verify: one line per difference, the same quoting; --json gives the
    // exact bytes of lines that are not UTF-8.
    for (const auto& cs : cases)
        if (cs.rel != "a\n" && cs.rel != "a\n/etc") dctest::WriteFile(T + "/" + cs.rel, "longer");
    Result v = Tool({"verify", tree_});
    EXPECT_EQ(3, v.status) << v.out << v.err;
    size_t differences = 0;
    for (const std::string& l : Lines(v.out)) {
        if (l.rfind("difference: ", 0) == 0) ++differences;
        else EXPECT_EQ(0u, l.rfind("verify " + T + ": ", 0)) << l;
        for (char ch : l) EXPECT_FALSE((unsigned char)ch < 0x20) << l;
    }
    // At least the eight sizes (access times too while /tmp/verifyatime,
    // which another test may create, exists).
    EXPECT_LE(8u, differences) << v.out;
    EXPECT_NE(std::string::npos, v.out.find("\"[" + T + "/a\\n/etc/shadow]")) << v.out;
    EXPECT_NE(std::string::npos, v.out.find("/bad\\377]")) << v.out;
    Result vj = Tool({"verify", "--json", tree_});
    const std::string key = "\"difference_lines_b64\":[\"";
    size_t at = vj.out.find(key);
    ASSERT_NE(std::string::npos, at) << vj.out;
    std::string list = vj.out.substr(at + key.size(), vj.out.find("\"]", at) - at - key.size());
    bool found = false;
    for (const std::string& one : Lines(list, ','))
        if (B64Decode(one.substr(one[0] == '"' ? 1 : 0)).find(T + "/bad\xff]") != std::string::npos) found = true;
    EXPECT_TRUE(found) << vj.out;
}

// Every name a terminal or a line-reading script could misread, in both
// forms: the line form quotes as git does with core.quotePath off (a
// double quote anywhere, controls, a backslash, bytes that are not UTF-8;
// valid UTF-8 stays), and JSON escapes every C0 and C1 control and DEL.
TEST_F(ToolTest, LineAndJsonFormsEscapeEveryUnsafeCharacter) {
    const std::string T = tree_;
    struct Case {
        std::string name;  // in the tree
        std::string line;  // the line form of T/name
        std::string json;  // the "path" member of T/name
    };
    const std::vector<Case> cases = {
        {"a\"b", "\"" + T + "/a\\\"b\"", "\"" + T + "/a\\\"b\""},
        {"end\"", "\"" + T + "/end\\\"\"", "\"" + T + "/end\\\"\""},
        {"nel\xc2\x85x", "\"" + T + "/nel\\302\\205x\"", "\"" + T + "/nel\\u0085x\""},
        {"csi\xc2\x9b" "31m", "\"" + T + "/csi\\302\\23331m\"", "\"" + T + "/csi\\u009b31m\""},
        {"c1first\xc2\x80", "\"" + T + "/c1first\\302\\200\"", "\"" + T + "/c1first\\u0080\""},
        {"nbsp\xc2\xa0", T + "/nbsp\xc2\xa0", "\"" + T + "/nbsp\xc2\xa0\""},
        {"caf\xc3\xa9", T + "/caf\xc3\xa9", "\"" + T + "/caf\xc3\xa9\""},
        {"smile\xf0\x9f\x98\x80", T + "/smile\xf0\x9f\x98\x80", "\"" + T + "/smile\xf0\x9f\x98\x80\""},
        {"del\x7f", "\"" + T + "/del\\177\"", "\"" + T + "/del\\u007f\""},
        {"bell\a", "\"" + T + "/bell\\a\"", "\"" + T + "/bell\\u0007\""},
        {"esc\x1b", "\"" + T + "/esc\\033\"", "\"" + T + "/esc\\u001b\""},
        {"back\\slash", "\"" + T + "/back\\\\slash\"", "\"" + T + "/back\\\\slash\""},
        {"bad\xff", "\"" + T + "/bad\\377\"", "\"" + T + "/bad\xef\xbf\xbd\""},
        {"it's plain", T + "/it's plain", "\"" + T + "/it's plain\""},
    };
    for (const auto& c : cases) dctest::WriteFile(T + "/" + c.name, "x");
    ASSERT_EQ(0, Tool({"scan", tree_}).status);
    Result lines = Tool({"changed", "--since", "0", tree_});
    ASSERT_EQ(0, lines.status) << lines.err;
    Result json = Tool({"changed", "--since", "0", "--json", tree_});
    ASSERT_EQ(0, json.status) << json.err;
    const std::vector<std::string> lineList = Lines(lines.out);
    const std::set<std::string> got(lineList.begin(), lineList.end());
    for (const auto& c : cases) {
        EXPECT_TRUE(got.count(c.line)) << c.line << "\n" << lines.out;
        EXPECT_NE(std::string::npos, json.out.find("{\"path\":" + c.json + ",")) << c.json << "\n" << json.out;
    }
    // No byte of the JSON answer is a C1 control's.
    EXPECT_EQ(std::string::npos, json.out.find("\xc2\x85")) << json.out;
    EXPECT_EQ(std::string::npos, json.out.find("\xc2\x9b")) << json.out;
}

// A folder with two rows (as a retried insert leaves it) is reported once;
// its subtree is still compared, so the counts stay sensible, and the exit
// status comes from the pass's result.
TEST_F(ToolTest, VerifyReportsADuplicateFolderRowAndGoesOn) {
    BuildOddTree();
    ASSERT_EQ(0, Tool({"scan", tree_}).status);
    const std::string cols = "FID_ROWID,PINODE,MODE,NLINK,UID,GID,SIZE,BLOCKSUSED,ATIME,MTIME,CTIME,TIME,FILE_TYPE,NAME";
    std::vector<std::string> orig = Sql(FilesDb(), "SELECT INODE FROM FILES WHERE NAME='dir one'");
    ASSERT_EQ(1u, orig.size());
    Sql(FilesDb(), "INSERT INTO FILES (" + cols + ") SELECT " + cols + " FROM FILES WHERE INODE=" + orig[0]);
    std::string copy = Sql(FilesDb(), "SELECT MAX(INODE) FROM FILES").at(0);
    Sql(DbFolder() + "/.fid.qz", "INSERT INTO FIDS (FILES_ROWID,SEQNUM,RESCAN,FID1,FID2,FID3,FID4) SELECT " + copy +
                                     ",SEQNUM,RESCAN,FID1,FID2,FID3,FID4 FROM FIDS WHERE FILES_ROWID=" + orig[0]);
    Result v = Tool({"verify", "--json", tree_});
    EXPECT_EQ(3, v.status) << v.out << v.err;
    EXPECT_NE(std::string::npos, v.out.find("\"entries_compared\":14,\"differences\":1,\"stale_fids\":1,"
                                            "\"stale_files\":1,"))
        << v.out;
    EXPECT_NE(std::string::npos, v.out.find("\"duplicate_rows\":1,")) << v.out;
    EXPECT_NE(std::string::npos, v.out.find("[" + tree_ + "/dir one] has multiple or no entries [2] in the FIDS DB"))
        << v.out;
}

// --- apply, changed -------------------------------------------------------

class ApplyTest : public ToolTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ApplyTest, RecordedJournalGivesTheRowsAndChangedListsTheTouchedPaths) {
    const bool cumulative = GetParam();
    std::string t = tree_;
    dctest::MakeDirs(t + "/a/c/deep");
    dctest::MakeDirs(t + "/a/emptydir");
    dctest::MakeDirs(t + "/untouched");
    for (const char* n : {"f1", "f2", "f3", "f4", "f5", "f6", "f7", "f8", "f9", "gone", "r1", "keep"})
        Touch(t + "/a/" + n);
    Touch(t + "/a/c/deep/inner");
    Touch(t + "/untouched/quiet");
    ASSERT_EQ(0, Tool({"scan", t}).status);
    // Age every row so that only what the journal touches is recent.
    Sql(FilesDb(), "UPDATE FILES SET TIME=1000");

    const uint64_t devt = 0x801;
    int32_t now = (int32_t)time(nullptr);
    recbuild::Header h{devt, 1, now};
    auto next = [&]() {
        ++h.seq;
        return h;
    };
    fsf_fid a = Fid(t + "/a"), root = Fid(t);
    const std::string oddName = "new\nfile\xff";
    std::vector<recbuild::Bytes> recs = {
        recbuild::Create(next(), a, recbuild::MakeFid(9001), oddName, 0100644, 0, 0, now, now),
        recbuild::MkDir(next(), a, recbuild::MakeFid(9002), "newdir", 040755, 0, 0, now, now),
        recbuild::Remove(next(), a, "gone", Fid(t + "/a/gone"), 0),
        recbuild::RmDir(next(), Fid(t + "/a/emptydir"), a, "emptydir"),
        recbuild::Link(next(), Fid(t + "/a/f1"), root, "f1 second name"),
        recbuild::SymLink(next(), "f2", a, "sl", recbuild::MakeFid(9003)),
        recbuild::Rename(next(), Fid(t + "/a/r1"), a, "r1", root, "renamed"),
        recbuild::Rename(next(), Fid(t + "/a/c"), a, "c", a, "c2"),
        recbuild::SetAttr(next(), ModeChange(Fid(t + "/a/f2"), 0100600)),
        recbuild::SetAcl(next(), Fid(t + "/a/f3"), {1, 2, 3}),
        recbuild::SetXattr(next(), Fid(t + "/a/f4"), "user.x", {'v'}),
        recbuild::RmXattr(next(), Fid(t + "/a/f5"), "user.x"),
        recbuild::SetXattr(next(), Fid(t + "/a/f6"), "user.y", {'w'}, 0, true),
        recbuild::Stub(next(), Fid(t + "/a/f7"), "meta"),
        recbuild::UnStub(next(), Fid(t + "/a/f8")),
        recbuild::RmXattr(next(), Fid(t + "/a/f9"), "user.z", true),
        recbuild::HeaderOnly(next(), FLR_JRN_NOOP),
    };
    {
        FlrJrnCommandRaw flags{};
        flags.cmd = FLR_JRN_EXT2_SETFLAGS;
        flags.devt = devt;
        flags.seq_num = ++h.seq;
        flags.timestamp = now;
        flags.u.ext2_setflags.fid = Fid(t + "/a/keep");
        flags.u.ext2_setflags.flags = 0x10;
        recs.push_back(recbuild::Encode(flags));
    }
    std::string journal = tmp_.path() + "/journal.swap";
    dctest::WriteFile(journal, SwapFile(recs));

    std::vector<std::string> args = {"apply", "--json", t, journal};
    if (cumulative) args.insert(args.begin() + 1, "--cumulative");
    Result r = Tool(args);
    ASSERT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ("{\"root\":\"" + t + "\",\"file\":\"" + journal +
                  "\",\"applied\":16,\"ignored\":2,\"failed\":0,\"malformed\":0}\n",
              r.out);

    // The rows the records describe.
    std::string db = FilesDb();
    EXPECT_EQ(1u, Sql(db, "SELECT 1 FROM FILES WHERE NAME='newdir' AND FILE_TYPE=1").size());
    EXPECT_EQ(0u, Sql(db, "SELECT 1 FROM FILES WHERE NAME IN ('gone','emptydir','r1','c')").size());
    EXPECT_EQ((std::vector<std::string>{"2|2"}),
              Sql(db, "SELECT NLINK,COUNT(*) FROM FILES WHERE NAME IN ('f1','f1 second name') GROUP BY NLINK"));
    EXPECT_EQ((std::vector<std::string>{"2|41471"}), Sql(db, "SELECT FILE_TYPE,MODE FROM FILES WHERE NAME='sl'"));
    EXPECT_EQ((std::vector<std::string>{"33152"}), Sql(db, "SELECT MODE FROM FILES WHERE NAME='f2'"));
    EXPECT_EQ((std::vector<std::string>{"8"}), Sql(db, "SELECT FILE_TYPE FROM FILES WHERE NAME='f7'"));
    EXPECT_EQ((std::vector<std::string>{"0"}), Sql(db, "SELECT FILE_TYPE FROM FILES WHERE NAME='f8'"));
    EXPECT_EQ((std::vector<std::string>{"1000"}), Sql(db, "SELECT TIME FROM FILES WHERE NAME='keep'"));

    std::set<std::string> expected = {
        t + "/a/" + oddName, t + "/a/newdir", t + "/a/f1", t + "/f1 second name", t + "/a/sl",
        t + "/renamed", t + "/a/c2", t + "/a/c2/deep", t + "/a/c2/deep/inner", t + "/a/f2",
        t + "/a/f3", t + "/a/f4", t + "/a/f5", t + "/a/f6", t + "/a/f7", t + "/a/f8", t + "/a/f9",
    };

    Result nul = Tool({"changed", "--since", "2000", "-0", t});
    ASSERT_EQ(0, nul.status) << nul.err;
    ASSERT_FALSE(nul.out.empty());
    EXPECT_EQ('\0', nul.out.back());
    std::vector<std::string> got0 = Lines(nul.out, '\0');
    EXPECT_EQ(expected, std::set<std::string>(got0.begin(), got0.end()));
    EXPECT_TRUE(std::is_sorted(got0.begin(), got0.end()));

    // The text form: the same paths, one a line (the odd name quoted).
    Result text = Tool({"changed", "--since", "1970-01-01T00:33:20Z", t});
    ASSERT_EQ(0, text.status) << text.err;
    std::string joined;
    const std::string oddPath = t + "/a/" + oddName;
    for (const auto& p : got0) joined += (p == oddPath ? "\"" + t + "/a/new\\nfile\\377\"" : p) + "\n";
    EXPECT_EQ(joined, text.out);

    Result json = Tool({"changed", "--since", "2000", "--json", t});
    ASSERT_EQ(0, json.status) << json.err;
    std::set<std::string> gotJson;
    for (const auto& line : Lines(json.out)) {
        std::string b64 = JsonField(line, "path_b64");
        std::string path = b64.empty() ? JsonField(line, "path") : B64Decode(b64);
        if (path == t + "/a/" + oddName) {
            EXPECT_FALSE(b64.empty()) << line;
            EXPECT_NE(std::string::npos, line.find("\"path\":\"" + t + "/a/new\\nfile\xef\xbf\xbd\"")) << line;
        } else {
            EXPECT_TRUE(b64.empty()) << line;
        }
        if (path == t + "/a/newdir") {
            EXPECT_NE(std::string::npos, line.find("\"type\":\"folder\"")) << line;
        }
        if (path == t + "/a/f7") {
            EXPECT_NE(std::string::npos, line.find("\"type\":\"stub\"")) << line;
        }
        gotJson.insert(path);
    }
    EXPECT_EQ(expected, gotJson);

    // The default time is the reference time of the scan (ten minutes before
    // its end), which the aged rows are far below.
    Result def = Tool({"changed", t});
    ASSERT_EQ(0, def.status) << def.err;
    EXPECT_EQ(text.out, def.out);

    // stats: the report of this apply.
    Result st = Tool({"stats"});
    ASSERT_EQ(0, st.status) << st.err;
    EXPECT_EQ(0u, st.out.rfind("Devt[", 0)) << st.out;
    EXPECT_NE(std::string::npos, st.out.find("CreateCounter[1]")) << st.out;
    EXPECT_NE(std::string::npos, st.out.find("RenameCounter[2]")) << st.out;
}

INSTANTIATE_TEST_SUITE_P(PlainAndCumulative, ApplyTest, ::testing::Values(false, true));

TEST_F(ToolTest, ApplyReportsMalformedRecordsWithTheirOffsetAndGoesOn) {
    Touch(tree_ + "/f");
    ASSERT_EQ(0, Tool({"scan", tree_}).status);
    recbuild::Header h{1, 1, (int32_t)time(nullptr)};
    recbuild::Bytes good = recbuild::Create(h, Fid(tree_), recbuild::MakeFid(77), "made");
    recbuild::Bytes bad = good;
    bad[3] = (unsigned char)(bad[3] + 5);  // header length disagrees with the body
    std::string file = tmp_.path() + "/j";
    // The damaged record comes first. Its frame length is still right, so the reader can step over
    // it to the intact record; the summary counts it both as failed and as malformed.
    dctest::WriteFile(file, SwapFile({bad, good}));
    Result r = Tool({"apply", tree_, file});
    EXPECT_EQ(3, r.status);
    EXPECT_EQ("applied 1, ignored 0, failed 1 records (1 malformed)\n", r.out);
    EXPECT_NE(std::string::npos, r.err.find(file + ": offset 0: malformed record (" + std::to_string(bad.size()) +
                                            " bytes), skipped"))
        << r.err;
}

// --- dump -----------------------------------------------------------------

// A plain journal file sizes each record by its own 24-bit length: a record
// of 64 KiB and more (an access list that large) is read whole, and the
// record after it is found where it begins.
TEST_F(ToolTest, DumpReadsRecordsOf64KiBAndMoreFromAPlainJournalFile) {
    recbuild::Header h1{0x801, 2, 1, 0}, h2{0x801, 3, 100, 0};
    for (size_t n : {65536u - 54u, 65536u, 200000u}) {
        SCOPED_TRACE(n);
        std::vector<recbuild::Bytes> recs = {recbuild::SetAcl(h1, recbuild::MakeFid(4), recbuild::Bytes(n, 0x5a)),
                                             recbuild::HeaderOnly(h2, FLR_JRN_NOOP)};
        ASSERT_EQ(recs[0].size(), n + 54);
        std::string raw;
        for (const auto& b : recs) raw.append((const char*)b.data(), b.size());
        const std::string file = tmp_.path() + "/big" + std::to_string(n) + ".raw";
        dctest::WriteFile(file, raw);
        Result r = Tool({"dump", "--format", "raw", file});
        EXPECT_EQ(0, r.status) << r.err;
        EXPECT_EQ("", r.err);
        EXPECT_NE(std::string::npos, r.out.find("data_len......... " + std::to_string(n) + "\n")) << r.out;
        EXPECT_NE(std::string::npos, r.out.find("\n\ncmd.............. FLR_JRN_NOOP\ntimestamp........ 100\n"
                                                "seq_num.......... 3\n"))
            << r.out;
    }
}

TEST_F(ToolTest, DumpPrintsTheExactLinesAndSurvivesEveryTruncation) {
    // The header fields are device, sequence number and timestamp, in this order; the printed
    // lines give the timestamp before the sequence number.
    recbuild::Header h1{0x801, 2, 1};
    recbuild::Header h2{0x801, 3, 100};
    std::vector<recbuild::Bytes> recs = {
        recbuild::HeaderOnly(h1, FLR_JRN_NOOP),
        recbuild::Create(h2, recbuild::MakeFid(1), recbuild::MakeFid(2), "a.txt", 0100644, 5, 6, 7, 8, 9),
    };
    std::string file = tmp_.path() + "/swap.1";
    std::string bytes = SwapFile(recs);
    dctest::WriteFile(file, bytes);
    // A handle prints as 48 hex digits: the number given to MakeFid as eight little-endian bytes,
    // then 16 zero bytes. MakeFid(1) therefore starts with 01.
    const std::string zeros(32, '0');
    const std::string expected =
        "cmd.............. FLR_JRN_NOOP\n"
        "timestamp........ 1\n"
        "seq_num.......... 2\n"
        "devt............. 0x801\n"
        "mask............. 0x00\n"
        "\n"
        "cmd.............. FLR_JRN_CREATE\n"
        "timestamp........ 100\n"
        "seq_num.......... 3\n"
        "devt............. 0x801\n"
        "mask............. 0x00\n"
        "par_fid.......... 0100000000000000" + zeros + "\n"
        "fid.............. 0200000000000000" + zeros + "\n"
        "short_name....... a.txt\n"
        "mode............. 100644\n"
        "uid.............. 5\n"
        "gid.............. 6\n"
        "atime............ (7, 0)\n"
        "mtime............ (8, 0)\n"
        "rdev............. 0x9\n";
    Result r = Tool({"dump", file});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(expected, r.out);
    EXPECT_EQ("", r.err);

    // Empty frames (a block's zero-filled tail) carry no record.
    dctest::WriteFile(file + ".zeros", bytes.substr(0, 28) + std::string(2, '\0') + bytes.substr(28) +
                                           std::string(64, '\0'));
    Result z = Tool({"dump", file + ".zeros"});
    EXPECT_EQ(0, z.status) << z.err;
    EXPECT_EQ(expected, z.out);

    // The same records back to back, without the swap framing.
    std::string raw;
    for (const auto& b : recs) raw.append((const char*)b.data(), b.size());
    dctest::WriteFile(file + ".raw", raw);
    Result rr = Tool({"dump", "--format", "raw", file + ".raw"});
    EXPECT_EQ(0, rr.status) << rr.err;
    EXPECT_EQ(expected, rr.out);

    // Shorter lengths (every length around the record boundaries, every
    // third one elsewhere): never a crash; a cut record is reported with its
    // offset; the records before the cut are printed as before.
    for (size_t len = bytes.size() - 1; len + 1 > 0; --len) {
        // Lengths up to 32 and the last four before the full size all run; in between only
        // multiples of 5 do, which limits the number of processes started.
        if (len > 32 && len < bytes.size() - 4 && len % 5 != 0) continue;
        dctest::WriteFile(file, bytes.substr(0, len));
        Result c = Tool({"dump", "--format", "swap", file});
        // A death by signal is reported as 128 or more, so this bound also catches crashes.
        ASSERT_LT(c.status, 2) << "length " << len << ": " << c.err;
        // At 0 and 28 the file ends between two frames, so nothing is cut. At another length the
        // message must name the start of the cut frame: 0 below 28, otherwise 28.
        if (len == 0 || len == 28) {
            EXPECT_EQ(0, c.status) << len;
        } else {
            EXPECT_EQ(1, c.status) << len;
            EXPECT_NE(std::string::npos, c.err.find(file + ": offset " + std::string(len < 28 ? "0" : "28") + ": "))
                << len << ": " << c.err;
        }
        if (len >= 28) {
            // The text up to and including the newline that ends the first record. The blank line
            // goes between records, so it must be missing when no second record follows.
            EXPECT_EQ(expected.substr(0, expected.find("\n\n") + 1), c.out) << len;
        }
    }

    // A corrupt first record: reported and skipped, the second still printed.
    std::string corrupt = bytes;
    // Byte 2 is the first byte of the record, right behind the frame length, which stays valid so
    // that the next frame can still be found.
    corrupt[2] = 3;  // code 3 has no command
    dctest::WriteFile(file, corrupt);
    Result cr = Tool({"dump", "--format", "swap", file});
    EXPECT_EQ(1, cr.status);
    EXPECT_NE(std::string::npos, cr.err.find(file + ": offset 0: malformed record (26 bytes), skipped")) << cr.err;
    // Starts behind the separator: a skipped record leaves no blank line at the top of the output.
    EXPECT_EQ(expected.substr(expected.find("\n\n") + 2), cr.out);
}

// --- volumes --------------------------------------------------------------

TEST_F(ToolTest, VolumesAgainstAMountTableFile) {
    Result init = Tool({"volumes", "init"});
    ASSERT_EQ(0, init.status) << init.err;
    EXPECT_EQ(root() + "/DataClassification/volume_db.qz\n" + root() + "/DataClassification/fstype_db.qz\n", init.out);
    std::string v1 = tmp_.path() + "/vol one", v2 = tmp_.path() + "/vol2", v3 = tmp_.path() + "/filtered";
    for (const auto& v : {v1, v2, v3}) mkdir(v.c_str(), 0755);
    std::string table = tmp_.path() + "/mounts";
    // getmntent writes a blank in a mount point as \040.
    dctest::WriteFile(table, "/dev/sda1 " + tmp_.path() + "/vol\\040one ext4 rw 0 0\n" +
                                 "/dev/sdb1 " + v2 + " xfs rw 0 0\n" +
                                 "server:/x " + tmp_.path() + "/nfs nfs4 rw 0 0\n" +
                                 "/dev/sdc1 " + v3 + " ext4 rw 0 0\n" +
                                 "proc /proc proc rw 0 0\n");
    // The FILTER table exists because of the init above. The volume named in it must get no row,
    // although its mount line has the same type as the first one.
    Sql(root() + "/DataClassification/volume_db.qz", "INSERT INTO FILTER (VOLNAME) VALUES ('" + v3 + "')");

    Result r = Tool({"volumes", "--mount-table", table});
    ASSERT_EQ(0, r.status) << r.err;
    std::vector<std::string> rows = Lines(r.out);
    // Two of the five mount lines give a row; the nfs4, proc and filtered ones do not.
    ASSERT_EQ(2u, rows.size()) << r.out;
    EXPECT_EQ(0u, rows[0].rfind(v1 + "\t/dev/sda1\text4\t", 0)) << rows[0];
    EXPECT_NE(std::string::npos, rows[0].find("\t1\t37\t" + v1 + "/.DATACLASS_1")) << rows[0];
    EXPECT_EQ(0u, rows[1].rfind(v2 + "\t/dev/sdb1\txfs\t", 0)) << rows[1];
    EXPECT_NE(std::string::npos, rows[1].find("\t" + v2 + "/.DATACLASS_2")) << rows[1];

    // A catalogued volume's databases are its PATH_TO_DB, inside the volume,
    // and verify leaves that folder out.
    Touch(v2 + "/file");
    Result s = Tool({"scan", v2});
    ASSERT_EQ(0, s.status) << s.err;
    EXPECT_NE(std::string::npos, s.err.find("databases: " + v2 + "/.DATACLASS_2 (volume catalogue)")) << s.err;
    Result vr = Tool({"verify", v2});
    EXPECT_EQ(0, vr.status) << vr.out << vr.err;

    // Monitor mode: only what MONITOR names stays; the rest goes with its
    // databases.
    Sql(root() + "/DataClassification/volume_db.qz", "INSERT INTO MONITOR (VOLNAME) VALUES ('" + v1 + "')");
    Result m = Tool({"volumes", "--monitor", "--json", "--mount-table", table});
    ASSERT_EQ(0, m.status) << m.err;
    rows = Lines(m.out);
    ASSERT_EQ(1u, rows.size()) << m.out;
    EXPECT_EQ(0u, rows[0].rfind("{\"mount_point\":\"" + v1 + "\",\"device\":\"/dev/sda1\",\"fstype\":\"ext4\"", 0))
        << rows[0];
    struct stat st;
    // Dropping the volume from the catalogue must also remove its database folder, so stat has to
    // fail.
    EXPECT_NE(0, stat((v2 + "/.DATACLASS_2").c_str(), &st));

    // Reads the catalogue again without a mount table, which shows that the monitor run stored its
    // result and did not merely print it.
    Result list = Tool({"volumes", "list"});
    EXPECT_EQ(0, list.status);
    EXPECT_EQ(1u, Lines(list.out).size());
}

// --- errors ---------------------------------------------------------------

TEST_F(ToolTest, ErrorCasesGiveOneLineAndTheirExitCode) {
    Touch(tree_ + "/file");
    std::string missing = tmp_.path() + "/missing";
    std::string notDir = tree_ + "/file";
    std::string unscanned = tmp_.path() + "/unscanned";
    mkdir(unscanned.c_str(), 0755);
    std::string journal = tmp_.path() + "/empty.swap";
    Touch(journal);

    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;  // the whole of stderr's first line
    };
    std::vector<Case> cases = {
        {{"scan", missing}, 1, "dccatalog: scan: " + missing + ": No such file or directory"},
        {{"scan", notDir}, 1, "dccatalog: scan: " + notDir + ": not a folder"},
        {{"verify", missing}, 1, "dccatalog: verify: " + missing + ": No such file or directory"},
        {{"changed", unscanned}, 3,
         "dccatalog: changed: " + state_ + "/db/" + StateName().substr(0, StateName().size() - 4) +
             "unscanned: no databases yet: run 'dccatalog scan " + unscanned + "'"},
        {{"apply", unscanned, journal}, 3,
         "dccatalog: apply: " + state_ + "/db/" + StateName().substr(0, StateName().size() - 4) +
             "unscanned: no databases yet: run 'dccatalog scan " + unscanned + "'"},
        {{"dump", missing}, 1, "dccatalog: dump: " + missing + ": No such file or directory"},
        {{"stats"}, 1, "dccatalog: stats: " + state_ + "/last_apply.stats: no statistics yet: run 'dccatalog apply ROOT FILE' first"},
        {{"volumes", "list"}, 1,
         "dccatalog: volumes: " + root() + "/DataClassification/volume_db.qz: no volume catalogue: run 'dccatalog volumes init'"},
        {{"frobnicate"}, 2, "dccatalog: unknown command 'frobnicate'"},
        {{"scan"}, 2, "dccatalog: scan: expected one ROOT"},
        {{"changed", "--since", "yesterday", tree_}, 2, "dccatalog: changed: --since: not a time: yesterday"},
        {{"changed", "--since", "-5", tree_}, 2, "dccatalog: changed: --since: not a time: -5"},
        {{"changed", "--since", " 5", tree_}, 2, "dccatalog: changed: --since: not a time:  5"},
        {{"changed", "--bogus", tree_}, 2, "dccatalog: changed: unknown option --bogus"},
    };
    for (const auto& c : cases) {
        Result r = Tool(c.args);
        EXPECT_EQ(c.status, r.status) << c.args[0] << ": " << r.err;
        EXPECT_EQ(c.err, Lines(r.err).empty() ? "" : Lines(r.err)[0]) << c.args[0];
    }
}

TEST_F(ToolTest, DatabasesNotClosedCleanlyOrLockedAreReported) {
    Touch(tree_ + "/file");
    ASSERT_EQ(0, Tool({"scan", tree_}).status);
    std::string folder = DbFolder();

    // A writer holds the lock past the wait: one line, exit 1, nothing
    // touched.
    WriteSettings({{"nLockWaitSeconds", "1"}});
    int fd = open((folder + "/.db.qz.lock").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, flock(fd, LOCK_EX));
    for (const char* c : {"changed", "verify"}) {
        Result r = Tool({c, tree_});
        EXPECT_EQ(1, r.status) << c;
        EXPECT_NE(std::string::npos, r.err.find("dccatalog: " + std::string(c) + ": " + folder +
                                                ": the databases are locked by another process (a running watch?)\n"))
            << r.err;
    }
    Result sc = Tool({"scan", "--force", tree_});
    EXPECT_EQ(1, sc.status);
    EXPECT_NE(std::string::npos, sc.err.find(folder + ": the databases are locked by another process")) << sc.err;
    close(fd);

    // A process that ended while the databases were open: they are sound,
    // a pass is enough.
    Sql(folder + "/.db.qz", "UPDATE TIME SET GRACEFUL_SHUTDOWN=0");
    Result v = Tool({"verify", tree_});
    EXPECT_EQ(3, v.status);
    EXPECT_NE(std::string::npos,
              v.err.find(folder + ": the databases are not usable: they were not closed cleanly (a process ended while "
                                  "using them): run 'dccatalog scan --reconcile " + tree_ + "'"))
        << v.err;
    // Not sound (no full scan completed): a full scan.
    Sql(folder + "/.db.qz", "UPDATE TIME SET FULL_SCAN=0");
    v = Tool({"verify", tree_});
    EXPECT_EQ(3, v.status);
    EXPECT_NE(std::string::npos, v.err.find("run 'dccatalog scan --force " + tree_ + "'")) << v.err;
    EXPECT_EQ(0, Tool({"scan", tree_}).status);  // not good: scanned again without --force
    EXPECT_EQ(0, Tool({"verify", tree_}).status);
}

TEST_F(ToolTest, TwoForcedScansAtOnceLeaveOneCompleteCatalogue) {
    // Each round starts two `scan --force` of one root at the same moment.
    // The second one either ran after the first or refused; never do both
    // fail, and the catalogue at the end is complete and clean.
    for (int i = 0; i < 300; ++i) Touch(tree_ + "/f" + std::to_string(i));
    dctest::MakeDirs(tree_ + "/sub/deeper");
    for (int i = 0; i < 200; ++i) Touch(tree_ + "/sub/deeper/g" + std::to_string(i));
    ASSERT_EQ(0, Tool({"scan", tree_}).status);
    const std::string refusal = "another scan of these databases is running; its result stands";
    int refused = 0;
    for (int round = 0; round < 25; ++round) {
        pid_t pids[2];
        for (int k = 0; k < 2; ++k) {
            std::string out = tmp_.path() + "/.out" + std::to_string(k), err = tmp_.path() + "/.err" + std::to_string(k);
            pids[k] = fork();
            if (pids[k] == 0) {
                int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                dup2(o, 1);
                dup2(e, 2);
                std::string bin = dctest::ToolBinary();
                execl(bin.c_str(), bin.c_str(), "scan", "--force", tree_.c_str(), (char*)nullptr);
                _exit(127);
            }
        }
        int ok = 0;
        for (int k = 0; k < 2; ++k) {
            int st = 0;
            ASSERT_EQ(pids[k], waitpid(pids[k], &st, 0));
            ASSERT_TRUE(WIFEXITED(st));
            std::string err = dctest::ReadFile(tmp_.path() + "/.err" + std::to_string(k));
            if (WEXITSTATUS(st) == 0) {
                ++ok;
            } else {
                EXPECT_EQ(1, WEXITSTATUS(st)) << round;
                EXPECT_NE(std::string::npos, err.find("dccatalog: scan: " + DbFolder() + ": " + refusal + "\n"))
                    << "round " << round << ": " << err;
                ++refused;
            }
        }
        EXPECT_GE(ok, 1) << "round " << round;
        Result v = Tool({"verify", tree_});
        ASSERT_EQ(0, v.status) << "round " << round << ": " << v.out << v.err;
        EXPECT_NE(std::string::npos, v.out.find(": 503 entries compared, 0 difference lines, 0 stale rows")) << v.out;
    }
    // Not asserted: how many rounds overlapped depends on the machine.
    RecordProperty("refused", refused);
}

TEST_F(ToolTest, FullDiskIsReportedAndLeavesNoUsableHalfScan) {
    if (system("unshare -rm true 2>/dev/null") != 0)
        GTEST_SKIP() << "no mount namespace for a small file system";
    // 3000 files need far more database space than the 96 KiB of the file system mounted below, so
    // the scan runs out of room partway.
    for (int i = 0; i < 3000; ++i) Touch(tree_ + "/file number " + std::to_string(i));
    std::string small = tmp_.path() + "/small";
    mkdir(small.c_str(), 0755);
    // verify has to run in the same script because the small file system vanishes with the
    // namespace. The semicolon lets it run after the failed scan; its status goes to stderr, and
    // the script exits with that of the scan.
    std::string script = "mount -t tmpfs -o size=96k tmpfs '" + small + "' && \"$0\" scan --db '" + small +
                         "/db' '" + tree_ + "'; rc=$?; \"$0\" verify --db '" + small + "/db' '" + tree_ +
                         "'; echo verify=$? >&2; exit $rc";
    // Run() puts the tool's path after the prefix: the script's $0.
    Result r = RunTool(tmp_.path(), {}, {"unshare", "-rm", "sh", "-c", script});
    if (r.err.find("mount:") != std::string::npos) GTEST_SKIP() << r.err;
    EXPECT_EQ(1, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("the disk is full")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("are incomplete and will be rebuilt by the next scan")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("verify=3")) << r.err;
}

TEST_F(ToolTest, PermissionProblemNamesThePath) {
    Touch(tree_ + "/file");
    std::string locked = tmp_.path() + "/readonly";
    // The folder allows no writing and db does not exist in it, so creating the database folder is
    // what fails.
    mkdir(locked.c_str(), 0555);
    std::vector<std::string> prefix;
    if (geteuid() == 0) {
        // Root ignores permission bits: run the tool as nobody.
        if (system("command -v setpriv >/dev/null") != 0) GTEST_SKIP() << "setpriv missing";
        prefix = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        // The other user must be able to reach and read the tree, so that the database folder is
        // the only obstacle.
        chmod(tmp_.path().c_str(), 0755);
        chmod(tree_.c_str(), 0755);
    }
    Result r = Tool({"scan", "--db", locked + "/db", tree_}, prefix);
    EXPECT_EQ(1, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.err.find(locked + "/db: cannot create the databases: ")) << r.err;
    // Without its first letter the text matches whether or not the message starts with a capital.
    EXPECT_NE(std::string::npos, r.err.find("ermission denied")) << r.err;
}

TEST_F(ToolTest, ChangedWorksForAReaderThatMayNotWrite) {
    Touch(tree_ + "/file");
    ASSERT_EQ(0, Tool({"scan", tree_}).status);
    std::vector<std::string> prefix;
    for (const std::string& d : {tmp_.path(), tree_, state_, state_ + "/db", DbFolder()}) chmod(d.c_str(), 0755);
    if (geteuid() == 0) {
        if (system("command -v setpriv >/dev/null") != 0) GTEST_SKIP() << "setpriv missing";
        prefix = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    } else {
        for (const char* f : {"/.db.qz", "/.fid.qz", "/.db.qz.lock", "/.fid.qz.lock"})
            chmod((DbFolder() + f).c_str(), 0444);
    }
    Result r = Tool({"changed", tree_}, prefix);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(tree_ + "\n" + tree_ + "/file\n", r.out);
    // Not closed cleanly: refused the same way as through the library.
    Sql(FilesDb(), "UPDATE TIME SET GRACEFUL_SHUTDOWN=0");
    Result bad = Tool({"changed", tree_}, prefix);
    EXPECT_EQ(3, bad.status) << bad.err;
    EXPECT_NE(std::string::npos, bad.err.find("run 'dccatalog scan --reconcile " + tree_ + "'")) << bad.err;
}

TEST_F(ToolTest, ScanJsonReportsTheStoredReferenceTime) {
    Touch(tree_ + "/f");
    Result r = Tool({"scan", "--json", tree_});
    ASSERT_EQ(0, r.status) << r.err;
    std::vector<std::string> stored = Sql(FilesDb(), "SELECT TIME FROM TIME");
    ASSERT_EQ(1u, stored.size());
    EXPECT_NE(std::string::npos, r.out.find("\"reference_time\":" + stored[0] + "}")) << r.out;
}

TEST_F(ToolTest, ApplyListsTheFirstFailedRecordsAndCountsTheRest) {
    Touch(tree_ + "/f");
    ASSERT_EQ(0, Tool({"scan", tree_}).status);
    recbuild::Header h{1, 1, (int32_t)time(nullptr)};
    recbuild::Bytes bad = recbuild::Create(h, Fid(tree_), recbuild::MakeFid(77), "made");
    bad[3] = (unsigned char)(bad[3] + 5);
    std::string file = tmp_.path() + "/j";
    dctest::WriteFile(file, SwapFile(std::vector<recbuild::Bytes>(30, bad)));
    Result r = Tool({"apply", tree_, file});
    EXPECT_EQ(3, r.status);
    EXPECT_EQ("applied 0, ignored 0, failed 30 records (30 malformed)\n", r.out);
    std::vector<std::string> lines = Lines(r.err);
    size_t listed = 0;
    for (const auto& l : lines) listed += l.find("malformed record") != std::string::npos;
    EXPECT_EQ(20u, listed) << r.err;
    EXPECT_NE(std::string::npos, r.err.find(file + ": 10 more failed records not listed (30 in all)")) << r.err;
}

// A user who may not read (or write) the databases hears that it is a
// permission problem (exit 1), not that a scan is needed.
TEST_F(ToolTest, AUserWhoMayNotUseTheDatabasesGetsAPermissionError) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make databases another user may not read";
    if (system("command -v setpriv >/dev/null") != 0) GTEST_SKIP() << "setpriv missing";
    Touch(tree_ + "/file");
    ASSERT_EQ(0, Tool({"scan", tree_}).status);
    for (const std::string& d : {tmp_.path(), tree_, state_, state_ + "/db"}) chmod(d.c_str(), 0755);
    const std::vector<std::string> nobody = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    struct Case {
        const char* name;
        mode_t folder;  // the database folder's mode
        std::vector<std::string> args;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"no search", 0700, {"changed", tree_}, DbFolder() + ": the databases cannot be read: permission denied"},
        {"no search", 0700, {"verify", tree_}, DbFolder() + ": the databases cannot be read: permission denied"},
        {"read only", 0755, {"verify", tree_}, DbFolder() + "/.db.qz: Permission denied (check the permissions)"},
    };
    for (const auto& c : cases) {
        chmod(DbFolder().c_str(), c.folder);
        Result r = Tool(c.args, nobody);
        EXPECT_EQ(1, r.status) << c.name << ": " << r.err;
        EXPECT_NE(std::string::npos, r.err.find(c.err)) << c.name << ": " << r.err;
    }
}

TEST_F(ToolTest, ChangedOnASubfolderAnswersFromTheTreesCatalogue) {
    dctest::MakeDirs(tree_ + "/sub/deeper");
    Touch(tree_ + "/sub/deeper/f");
    Touch(tree_ + "/sub/g");
    Touch(tree_ + "/subway");
    Touch(tree_ + "/other");
    ASSERT_EQ(0, Tool({"scan", tree_}).status);
    Result r = Tool({"changed", "--since", "0", tree_ + "/sub"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(tree_ + "/sub\n" + tree_ + "/sub/deeper\n" + tree_ + "/sub/deeper/f\n" + tree_ + "/sub/g\n", r.out);
    // A folder outside every catalogued tree still needs a scan.
    std::string alone = tmp_.path() + "/alone";
    mkdir(alone.c_str(), 0755);
    EXPECT_EQ(3, Tool({"changed", alone}).status);
}

// A sub-folder answered from the tree's catalogue, found through the state
// folder or named with --db: paths relative to the sub-folder, and only its
// entries, in every form.
TEST_F(ToolTest, ChangedOnASubfolderIsAboutTheSubfolderAlone) {
    dctest::MakeDirs(tree_ + "/sub/deeper");
    Touch(tree_ + "/sub/deeper/f");
    Touch(tree_ + "/sub/g");
    Touch(tree_ + "/subway");
    ASSERT_EQ(0, Tool({"scan", tree_}).status);
    const std::string db = tmp_.path() + "/named";
    ASSERT_EQ(0, Tool({"scan", "--db", db, tree_}).status);
    struct Way {
        const char* name;
        std::vector<std::string> db;
    };
    for (const Way& w : std::vector<Way>{{"state folder", {}}, {"--db", {"--db", db}}}) {
        auto args = [&](std::vector<std::string> a) {
            a.insert(a.begin() + 1, w.db.begin(), w.db.end());
            a.push_back(tree_ + "/sub");
            return a;
        };
        Result rel = Tool(args({"changed", "--since", "0", "--relative"}));
        EXPECT_EQ(0, rel.status) << w.name << ": " << rel.err;
        EXPECT_EQ(".\ndeeper\ndeeper/f\ng\n", rel.out) << w.name;
        Result json = Tool(args({"changed", "--since", "0", "--relative", "--json"}));
        EXPECT_EQ(4u, Lines(json.out).size()) << w.name << ": " << json.out;
        EXPECT_EQ(0u, json.out.find("{\"path\":\".\",")) << w.name << ": " << json.out;
        // The store starts at the scan: --all from 0 says it is incomplete,
        // and what it lists is the sub-folder's.
        Result all = Tool(args({"changed", "--since", "0", "--all", "--relative"}));
        EXPECT_EQ(4, all.status) << w.name << ": " << all.err;
        std::string paths;
        for (const std::string& l : Lines(all.out)) paths += l.substr(l.find('\t') + 1) + "\n";
        EXPECT_EQ(".\ndeeper\ndeeper/f\ng\n", paths) << w.name << ": " << all.out;
    }
}

// Readers of one catalogue at the same time (a backup agent's queries, an
// administrator's verify) each get their answer: one open's lock is held
// only for the moment of its check, so the others wait for it instead of
// failing with "locked by another process".
TEST_F(ToolTest, ReadersAtTheSameTimeAllAnswer) {
    for (int i = 0; i < 200; ++i) Touch(tree_ + "/f" + std::to_string(i));
    ASSERT_EQ(0, Tool({"scan", tree_}).status);
    const int kReaders = 12;
    std::vector<int> status(kReaders, -1);
    std::vector<std::thread> readers;
    for (int i = 0; i < kReaders; ++i) {
        readers.emplace_back([&, i] {
            const std::string out = tmp_.path() + "/reader" + std::to_string(i);
            std::vector<std::string> argv = {dctest::ToolBinary()};
            if (i % 4 == 3) {
                argv.insert(argv.end(), {"verify", "--quiet", tree_});
            } else {
                argv.insert(argv.end(), {"changed", "--since", "0", tree_});
            }
            status[i] = 0;
            for (int round = 0; round < 5 && status[i] == 0; ++round) status[i] = dctest::RunProcess(argv, out, out);
        });
    }
    for (auto& t : readers) t.join();
    for (int i = 0; i < kReaders; ++i)
        EXPECT_EQ(0, status[i]) << i << ": " << dctest::ReadFile(tmp_.path() + "/reader" + std::to_string(i));
}

// The plain list reads the paths through the IN_TIME index alone; --json
// reads every column of the rows. Both must name the same entries in the same
// order, as must databases whose IN_TIME is the earlier one on TIME alone or
// that have none (made by another host), for the tree, a subfolder and
// --relative; a row without its parent row is left out with the same message
// and exit status by both.
TEST_F(ToolTest, ChangedListsTheSamePathsWhateverIndexTheRowsAreReadThrough) {
    BuildOddTree();
    dctest::MakeDirs(tree_ + "/dir one/sub/deep/deeper");
    Touch(tree_ + "/dir one/sub/deep/deeper/f");
    Touch(tree_ + "/dir one/subway");
    ASSERT_EQ(0, Tool({"scan", tree_}).status);
    ASSERT_EQ(1u, Sql(FilesDb(), "SELECT 1 FROM sqlite_master WHERE name='IN_TIME' AND sql LIKE '%TIME,PINODE,NAME%'")
                      .size());
    // The paths the --json form gives, in its order.
    auto jsonPaths = [&](const std::vector<std::string>& args, int* status, std::string* err) {
        std::vector<std::string> a = {"changed", "--since", "0", "--json"};
        a.insert(a.end(), args.begin(), args.end());
        Result j = Tool(a);
        *status = j.status;
        *err = j.err;
        std::string nul;
        for (const std::string& l : Lines(j.out)) {
            std::string b64 = JsonField(l, "path_b64");
            nul += (b64.empty() ? JsonField(l, "path") : B64Decode(b64)) + '\0';
        }
        return nul;
    };
    const std::string full = Sql(FilesDb(), "SELECT COUNT(*) FROM FILES").at(0);
    struct Index {
        const char* what;
        std::vector<std::string> sql;
    };
    const std::vector<Index> indexes = {
        {"IN_TIME holding the paths", {}},
        {"IN_TIME on TIME alone", {"DROP INDEX IN_TIME", "CREATE INDEX IN_TIME ON FILES(TIME)"}},
        {"no IN_TIME", {"DROP INDEX IN_TIME"}},
    };
    const std::vector<std::vector<std::string>> forms = {
        {tree_}, {"--relative", tree_}, {tree_ + "/dir one/sub"}, {"--relative", tree_ + "/dir one"}};
    for (const Index& ix : indexes) {
        for (const std::string& s : ix.sql) Sql(FilesDb(), s);
        for (const auto& form : forms) {
            int js = 0;
            std::string jerr;
            const std::string want = jsonPaths(form, &js, &jerr);
            EXPECT_EQ(0, js) << ix.what << ": " << jerr;
            std::vector<std::string> a = {"changed", "--since", "0", "-0"};
            a.insert(a.end(), form.begin(), form.end());
            Result r = Tool(a);
            EXPECT_EQ(0, r.status) << ix.what << ": " << r.err;
            EXPECT_EQ(want, r.out) << ix.what << ", " << form.back();
            if (form.size() == 1 && form[0] == tree_) {
                EXPECT_EQ(full, std::to_string(Lines(r.out, '\0').size())) << ix.what;
            }
        }
    }
    // A folder row gone: everything below it is left out, the rest listed.
    Sql(FilesDb(), "DELETE FROM FILES WHERE NAME='deep'");
    int js = 0;
    std::string jerr;
    const std::string want = jsonPaths({tree_}, &js, &jerr);
    Result r = Tool({"changed", "--since", "0", "-0", tree_});
    EXPECT_EQ(3, r.status) << r.err;
    EXPECT_EQ(3, js);
    EXPECT_EQ(want, r.out);
    EXPECT_EQ(jerr, r.err);
    EXPECT_NE(std::string::npos, r.err.find("entry \"deeper\" left out: row ")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("2 entries have no parent row")) << r.err;
    EXPECT_EQ(std::string::npos, r.out.find("/deeper")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("/dir one/subway")) << r.out;
}

TEST_F(ToolTest, HelpAndVersion) {
    Result v = Tool({"--version"});
    EXPECT_EQ(0, v.status);
    EXPECT_EQ(0u, v.out.rfind("dccatalog ", 0));
    for (const char* c : {"scan", "apply", "changed", "verify", "dump", "volumes", "stats"}) {
        Result h = Tool({c, "--help"});
        EXPECT_EQ(0, h.status) << c;
        EXPECT_EQ(0u, h.out.rfind(std::string("Usage: dccatalog ") + c, 0)) << c << h.out;
    }
}

}  // namespace
