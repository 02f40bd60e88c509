// The answer of `changed` between its source and its output: a queue filled
// by hand (rows, paths, store events, as a source gives them), settled, and
// written in every format, byte for byte; and the verdict after the output.
// A wrong byte here names the rule or the format at fault, where the
// end-to-end suites only see a copy that differs.
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/core/answer_format.h"
#include "tools/core/answer_queue.h"
#include "tools/core/answer_request.h"
#include "tools/core/cli.h"
#include "tools/core/exit_codes.h"

namespace {

using namespace std::string_literals;
using answer::Form;
using answer::Queue;
using answer::Shape;

// Output and messages kept in memory; a write fails once `failAfter` bytes
// were taken (errno ENOSPC).
class MemoryIo : public cmdio::Io {
public:
    // The default limit is the largest size_t, so an io made without an argument takes everything
    // it is given.
    explicit MemoryIo(size_t failAfter = ~size_t(0)) : failAfter_(failAfter) {}
    bool Out(const char* data, size_t len) override {
        // Refused writes are counted too, so a caller that stops at the first refusal shows one
        // write more than were taken.
        ++writes;
        // The limit is checked against the whole write before any byte is kept: a write that ends
        // exactly at the limit passes, and one that goes past it leaves `out` unchanged. `out`
        // therefore holds whole writes only.
        if (out.size() + len > failAfter_) {
            errno = ENOSPC;
            return false;
        }
        out.append(data, len);
        return true;
    }
    void Message(const std::string& line) override { messages.push_back(line); }
    std::string out;
    std::vector<std::string> messages;
    int writes = 0;

private:
    size_t failAfter_;
};

// The T of the queue tests. The helpers below place their values around it: an mtime of 50 lies
// before it, while 120, 130, 150 and 160 lie after it. Moving it changes the expected answers and
// the messages that print 100.
const long long kSince = 100;

// A row changed since T (its values fixed, so a JSON object names them).
changes::Row RowAt(unsigned long long inode, const std::string& path, int type = 0, bool moved = false) {
    // The expected JSON below spells out the size, the three times and the type, so a new value
    // here has to be carried into those strings as well. Only the inode, path, type and moved flag
    // differ between rows.
    changes::Row r;
    r.inode = inode;
    r.pinode = 1;
    r.path = path;
    r.type = type;
    r.size = 7;
    r.mtime = 50;
    r.ctime = 120;
    r.time = 130;
    r.mode = 0100644;
    r.moved = moved;
    return r;
}

// A change recorded after T (not in T's own second) with its path known.
changes::Event Recorded(char kind, long long seq, unsigned long long inode, const std::string& path, long long time) {
    changes::Event e;
    e.seq = seq;
    e.kind = kind;
    e.time = time;
    e.inode = inode;
    e.path = path;
    e.pathKnown = true;
    return e;
}

// A move of an entry whose values did not change with it.
changes::Event Move(long long seq, unsigned long long inode, const std::string& from, const std::string& to) {
    // The old size, mtime and mode equal those that RowAt sets, and the old time of 50 lies before
    // T. A row joined to this event by its inode thus differs from its former state in the path
    // alone, and the move case expects a plain R.
    changes::Event e = Recorded('R', seq, inode, from, 150);
    e.newPath = to;
    e.oldTime = 50;
    e.oldSize = 7;
    e.oldMtime = 50;
    e.oldMode = 0100644;
    return e;
}

changes::Event Deletion(long long seq, unsigned long long inode, const std::string& path, int type,
                        const std::string& fid) {
    // The time of 160 differs from a row's 130 on purpose of telling them apart: a recorded
    // deletion prints 160 in JSON, while an entry moved out of the sub-folder, reported as D from
    // its row, prints 130.
    changes::Event e = Recorded('D', seq, inode, path, 160);
    e.type = type;
    e.fid = fid;
    return e;
}

// Twenty-four bytes, 0x00 to 0x17, which JSON prints as 48 hex digits. The s suffix is needed
// because the first byte is NUL: a plain literal would give an empty string. The deletion case
// cuts it to 8 bytes and then expects no fid field at all.
const std::string kFid = "\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17"s;

// One filled queue and what it must print. The kPaths cases fill `paths` and leave the rows empty,
// the others do the reverse, and events are given only for kChanges and kNames.
struct Case {
    const char* name;
    Shape shape;
    std::string tree, subtree;
    bool relative;
    std::vector<std::string> paths;  // kPaths
    std::vector<changes::Row> rows;  // the other shapes
    std::vector<changes::Event> events;
    // The bytes of each format; "-" where that form cannot be asked for.
    std::string lines, nul, json;
};

// Builds the queue in the order the tests rely on: T first, then paths or rows, then the store's
// view, and Settle last, once everything is in. The input is deliberately out of order in places,
// while the expected output is sorted by path.
std::unique_ptr<Queue> Fill(const Case& c) {
    auto q = std::make_unique<Queue>(c.shape, c.tree, c.subtree, c.relative);
    q->SetSince(kSince);
    for (const std::string& p : c.paths) {
        // AddPath is told where the path begins in the shared byte buffer, so the size has to be
        // read before the bytes are appended.
        size_t start = q->PathBytes()->size();
        *q->PathBytes() += p;
        q->AddPath(start);
    }
    for (const changes::Row& r : c.rows) q->AddRow(r);
    // The queue itself says whether its shape needs the store. The view is built anew on each
    // call, so moving it away leaves the case's own events intact for the next format.
    if (q->WantsStore()) {
        changes::View v;
        v.present = true;
        v.events = c.events;
        q->SetStore(true, std::move(v));
    }
    q->Settle();
    return q;
}

// Expected lines are ordered by path and not by status: the sub-folder edge case gives M m, D x, A
// y. Ordering uses the raw bytes, so the name with \xc2 comes before the one with \xff although it
// was added second, and a"b comes before etc/x whatever its quoting.
const std::vector<Case>& Cases() {
    // The NUL strings need the s suffix, or they would end at their first separator. In JSON,
    // bytes that are not UTF-8 become U+FFFD (\xef\xbf\xbd), and a base64 field keeps the real
    // ones: 2f 74 2f ff, which is "/t/" and \xff, gives L3Qv/w==. A valid name such as the one
    // with U+0085 gets no such field.
    static const std::vector<Case> k = {
        {"a sub-folder keeps itself and what is below it, not a sibling of the same prefix",
         Shape::kPaths, "/t", "/t/sub", true, {"/t/sub/b", "/t/subx", "/t/sub", "/t/su", "/t/sub/a"}, {}, {},
         ".\na\nb\n", ".\0a\0b\0"s, "-"},
        {"relative to the tree: a path outside it stays as it is, a longer name is not below it",
         Shape::kPaths, "/t", "", true, {"/x/a", "/tt", "/t"}, {}, {}, ".\n/tt\n/x/a\n", ".\0/tt\0/x/a\0"s, "-"},
        {"relative to /: the leading slash goes; quoting comes after the path is made relative",
         Shape::kPaths, "/", "", true, {"/etc/x", "/", "/a\"b"}, {}, {}, ".\n\"a\\\"b\"\netc/x\n",
         ".\0a\"b\0etc/x\0"s, "-"},
        {"rows: a name that is not UTF-8 and a C1 control, each form escapes its own way",
         Shape::kRows, "/t", "", false, {}, {RowAt(3, "/t/\xff"), RowAt(4, "/t/c\xc2\x85")}, {},
         "\"/t/c\\302\\205\"\n\"/t/\\377\"\n", "/t/c\xc2\x85\0/t/\xff\0"s,
         "{\"path\":\"/t/c\\u0085\",\"type\":\"file\",\"size\":7,\"mtime\":50,\"ctime\":120,\"time\":130}\n"
         "{\"path\":\"/t/\xef\xbf\xbd\",\"path_b64\":\"L3Qv/w==\",\"type\":\"file\",\"size\":7,\"mtime\":50,"
         "\"ctime\":120,\"time\":130}\n"},
        {"rows of a sub-folder: those outside it are left out as they come",
         Shape::kRows, "/t", "/t/s", true, {}, {RowAt(3, "/t/s/a"), RowAt(4, "/t/sa"), RowAt(5, "/t/s")}, {},
         ".\na\n", ".\0a\0"s,
         "{\"path\":\".\",\"type\":\"file\",\"size\":7,\"mtime\":50,\"ctime\":120,\"time\":130}\n"
         "{\"path\":\"a\",\"type\":\"file\",\"size\":7,\"mtime\":50,\"ctime\":120,\"time\":130}\n"},
        {"a move: both of its paths quoted in lines, its old path in from (with from_b64)",
         Shape::kChanges, "/t", "", false, {}, {RowAt(5, "/t/new\tx", 0, true)},
         {Move(1, 5, "/t/old\xfe", "/t/new\tx")}, "R\t\"/t/old\\376\"\t\"/t/new\\tx\"\n",
         "R\0/t/old\xfe\0/t/new\tx\0"s,
         "{\"path\":\"/t/new\\tx\",\"from\":\"/t/old\xef\xbf\xbd\",\"from_b64\":\"L3Qvb2xk/g==\",\"status\":\"R\","
         "\"type\":\"file\",\"size\":7,\"mtime\":50,\"ctime\":120,\"time\":130}\n"},
        {"deletions: type and time of the deletion, the identifier only when it is whole",
         Shape::kChanges, "/t", "", true, {}, {},
         {Deletion(1, 8, "/t/gone", 1, kFid), Deletion(2, 9, "/t/half", 0, kFid.substr(0, 8))},
         "D\tgone\nD\thalf\n", "D\0gone\0D\0half\0"s,
         "{\"path\":\"gone\",\"status\":\"D\",\"exists\":false,\"type\":\"folder\",\"time\":160,"
         "\"fid\":\"000102030405060708090a0b0c0d0e0f1011121314151617\"}\n"
         "{\"path\":\"half\",\"status\":\"D\",\"exists\":false,\"type\":\"file\",\"time\":160}\n"},
        {"a sub-folder's edge: moved out is D (from the row), moved in is A, outside unmoved is left out",
         Shape::kChanges, "/t", "/t/s", true, {},
         {RowAt(5, "/t/out/x", 0, true), RowAt(6, "/t/s/y", 0, true), RowAt(7, "/t/other"), RowAt(8, "/t/s/m")},
         {Move(1, 5, "/t/s/x", "/t/out/x"), Move(2, 6, "/t/y", "/t/s/y")}, "M\tm\nD\tx\nA\ty\n",
         "M\0m\0D\0x\0A\0y\0"s,
         "{\"path\":\"m\",\"status\":\"M\",\"type\":\"file\",\"size\":7,\"mtime\":50,\"ctime\":120,\"time\":130}\n"
         "{\"path\":\"x\",\"status\":\"D\",\"exists\":false,\"type\":\"file\",\"time\":130}\n"
         "{\"path\":\"y\",\"status\":\"A\",\"type\":\"file\",\"size\":7,\"mtime\":50,\"ctime\":120,\"time\":130}\n"},
        {"names of a sub-folder: every path in it an entry had, none outside",
         Shape::kNames, "/t", "/t/s", true, {},
         {RowAt(5, "/t/out/x", 0, true), RowAt(6, "/t/s/y", 0, true), RowAt(7, "/t/other"), RowAt(8, "/t/s/m")},
         {Move(1, 5, "/t/s/x", "/t/out/x"), Move(2, 6, "/t/y", "/t/s/y")}, "m\nx\ny\n", "m\0x\0y\0"s, "-"},
        {"a sub-folder moved into place: the answer starts at its creation, it is A itself",
         Shape::kChanges, "/t", "/t/s", true, {}, {RowAt(3, "/t/s", 1, true), RowAt(4, "/t/s/f", 0, true)},
         {Move(1, 3, "/t/old", "/t/s")}, "A\t.\nA\tf\n", "A\0.\0A\0f\0"s,
         "{\"path\":\".\",\"status\":\"A\",\"type\":\"folder\",\"size\":7,\"mtime\":50,\"ctime\":120,\"time\":130}\n"
         "{\"path\":\"f\",\"status\":\"A\",\"type\":\"file\",\"size\":7,\"mtime\":50,\"ctime\":120,\"time\":130}\n"},
    };
    return k;
}

TEST(AnswerQueueTest, EveryFormatWritesTheSettledQueueExactly) {
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        // The expected strings are held by pointer, so the table copies nothing; `c` refers to the
        // static case list, which outlives it.
        const std::pair<Form, const std::string*> forms[] = {
            {Form::kLines, &c.lines}, {Form::kNul, &c.nul}, {Form::kJson, &c.json}};
        for (const auto& f : forms) {
            // The kPaths and kNames cases carry "-" for JSON. The request test below shows why:
            // --json alone selects kRows, and --names-only with --json is refused.
            if (*f.second == "-") continue;
            // Each format gets a newly filled queue, so nothing one WriteAll does to its queue can
            // show up in the next format's bytes.
            std::unique_ptr<Queue> q = Fill(c);
            MemoryIo io;
            ASSERT_TRUE(answer::WriteAll(*q, f.first, io));
            EXPECT_EQ(*f.second, io.out) << "form " << static_cast<int>(f.first);
        }
    }
}

// What the answer lacks, said after the output, and its exit status.
TEST(AnswerQueueTest, TheVerdictNamesWhatTheAnswerLacks) {
    // `attached` and `view` are the two arguments of SetStore. `orphans` is how many times
    // NoteOrphan is called, and `messages` must match in number, order and text.
    struct Verdict {
        const char* name;
        Shape shape;
        std::string subtree;
        bool attached;
        changes::View view;
        int orphans;
        int status;
        std::vector<std::string> messages;
    };
    // The lost window is fixed at 90 to 110, so T = 100 falls inside it. It counts only when
    // `lost` is set: the "complete" case carries the same window with `lost` false and expects
    // kExitOk.
    auto view = [](bool present, long long completeSince, bool lost, const char* why) {
        changes::View v;
        v.present = present;
        v.completeSince = completeSince;
        v.lost = lost;
        v.lostFrom = 90;
        v.lostUntil = 110;
        v.why = why;
        return v;
    };
    const std::string p = "dccatalog: changed: ";
    // The horizon is inclusive: a view complete since 100 satisfies T = 100, and one complete
    // since 101 does not. The orphan case also has a late horizon and a lost window, yet expects
    // only the orphan message and kExitDiffer, which pins the precedence. With nothing attached
    // the reason is a fixed text; with a store attached but not present it is the view's `why`.
    const std::vector<Verdict> cases = {
        {"complete", Shape::kChanges, "", true, view(true, 100, false, ""), 0, kExitOk, {}},
        {"the plain list does not depend on the store", Shape::kPaths, "", false, view(false, 0, true, ""), 0,
         kExitOk, {}},
        {"rows left out come first and alone", Shape::kChanges, "", true, view(true, 200, true, ""), 2, kExitDiffer,
         {p + "2 entries have no parent row; run 'dccatalog verify /t'"}},
        {"no store", Shape::kNames, "", false, view(false, 0, false, ""), 0, kExitIncomplete,
         {p + "/t: deletions and moves are not known (there is no change store): copy everything once"}},
        {"a store that cannot be read", Shape::kChanges, "", true, view(false, 0, false, "another format"), 0,
         kExitIncomplete, {p + "/t: deletions and moves are not known (another format): copy everything once"}},
        {"T before the horizon", Shape::kChanges, "", true, view(true, 101, false, ""), 0, kExitIncomplete,
         {p + "/t: deletions and moves are known only since 101, after 100: those before are not listed; copy "
              "everything once"}},
        {"T in a window nothing watched", Shape::kChanges, "", true, view(true, 0, true, ""), 0, kExitIncomplete,
         {p + "/t: not watched from 90 until 110: what was deleted or moved then is not known, after 100; copy "
              "everything once"}},
    };
    for (const Verdict& v : cases) {
        SCOPED_TRACE(v.name);
        Queue q(v.shape, "/t", v.subtree, false);
        q.SetSince(kSince);
        for (int i = 0; i < v.orphans; ++i) q.NoteOrphan();
        // The store is set for kPaths as well, with a view that is absent and lost, to prove that
        // this shape's verdict ignores it.
        q.SetStore(v.attached, v.view);
        q.Settle();
        MemoryIo io;
        // Verdict has to run before the messages are compared, since it is what writes them to io.
        EXPECT_EQ(v.status, q.Verdict(io));
        EXPECT_EQ(v.messages, io.messages);
    }
}

// The folder asked about is itself the entry that moved: its old path /t/old lies outside /t/s, so
// nothing was in /t/s at T. The message names /t/s, where the store messages above name the root
// /t.
TEST(AnswerQueueTest, ASubFolderMadeSinceTIsIncompleteEvenWithACompleteStore) {
    for (Shape shape : {Shape::kChanges, Shape::kNames}) {
        Queue q(shape, "/t", "/t/s", false);
        q.SetSince(kSince);
        q.AddRow(RowAt(3, "/t/s", 1, true));
        changes::View v;
        v.present = true;
        v.events = {Move(1, 3, "/t/old", "/t/s")};
        q.SetStore(true, v);
        q.Settle();
        MemoryIo io;
        EXPECT_EQ(kExitIncomplete, q.Verdict(io));
        EXPECT_EQ(std::vector<std::string>{"dccatalog: changed: /t/s: held no entry at 100 (created or moved here "
                                           "since): the answer starts at its creation; copy everything once"},
                  io.messages);
    }
}

// The output goes in 64 KiB writes; a refused write ends it with errno kept
// for the message, after what was taken before it.
TEST(AnswerQueueTest, ARefusedWriteEndsTheOutputWithItsErrno) {
    // Each line is 3 + 5 + 99 bytes and a newline, 108 in all, so 2000 of them make 216000 bytes.
    // That is more than three blocks of 65536 (196608) and needs at least four writes.
    Queue q(Shape::kPaths, "/t", "", false);
    const std::string name(99, 'n');
    // Counting from 10000 keeps every number at five digits, so all lines have the same length and
    // byte order equals numeric order.
    for (int i = 0; i < 2000; ++i) {
        size_t start = q.PathBytes()->size();
        *q.PathBytes() += "/t/" + std::to_string(10000 + i) + name;
        q.AddPath(start);
    }
    q.Settle();
    MemoryIo all;
    ASSERT_TRUE(answer::WriteAll(q, Form::kLines, all));
    ASSERT_GT(all.out.size(), size_t(3) << 16);
    EXPECT_GT(all.writes, 3);

    // The limit lies between one and two blocks: the first 65536 bytes are taken, and the second
    // write would reach 131072 and is refused. Hence exactly two writes, and no third attempt
    // after the refusal.
    MemoryIo full(100000);
    // Cleared so that the ENOSPC checked below can only have been set during this WriteAll.
    errno = 0;
    EXPECT_FALSE(answer::WriteAll(q, Form::kLines, full));
    EXPECT_EQ(ENOSPC, errno);
    EXPECT_EQ(2, full.writes);
    EXPECT_EQ(all.out.substr(0, full.out.size()), full.out);
}

// The command line to what the queue and the formats are asked for, or the
// usage error that refuses it.
TEST(AnswerRequestTest, EachCommandLineGivesOneShapeAndFormOrIsRefused) {
    // An empty `usage` means the line is accepted. For a refused line the shape and form are
    // placeholders and are not compared.
    struct Line {
        std::vector<std::string> args;
        std::string usage;
        Shape shape;
        Form form;
    };
    // --json turns the plain list into kRows, because objects need the row's values, whereas
    // --names-only without --all stays kPaths. With --all the shape is kChanges, or kNames when
    // only names are wanted.
    const std::vector<Line> cases = {
        {{"/t"}, "", Shape::kPaths, Form::kLines},
        {{"-0", "/t"}, "", Shape::kPaths, Form::kNul},
        {{"--json", "/t"}, "", Shape::kRows, Form::kJson},
        {{"--names-only", "/t"}, "", Shape::kPaths, Form::kLines},
        {{"--all", "--json", "/t"}, "", Shape::kChanges, Form::kJson},
        {{"--all", "--names-only", "-0", "/t"}, "", Shape::kNames, Form::kNul},
        {{"-0", "--json", "/t"}, "-0 and --json cannot be combined", Shape::kPaths, Form::kLines},
        {{"--all", "--names-only", "--json", "/t"}, "--names-only and --json cannot be combined", Shape::kPaths,
         Form::kLines},
        {{"/t", "/u"}, "expected one ROOT", Shape::kPaths, Form::kLines},
        {{"--since", "soon", "/t"}, "--since: not a time: soon", Shape::kPaths, Form::kLines},
    };
    for (const Line& l : cases) {
        std::vector<std::string> words = {"changed"};
        words.insert(words.end(), l.args.begin(), l.args.end());
        std::vector<char*> argv;
        // The pointers refer to the strings inside `words`, so they are taken only after the
        // vector has its final size; a later insertion could move the strings.
        for (std::string& w : words) argv.push_back(&w[0]);
        SCOPED_TRACE(words[1]);
        cli::Parsed p;
        // Parsing must succeed for the refused lines too: clashing options, a second ROOT and a
        // bad time are found by FromParsed, whose returned text is the usage error.
        ASSERT_TRUE(cli::Parse(answer::kCommand, static_cast<int>(argv.size()), argv.data(), answer::Options(), &p));
        answer::Request req;
        EXPECT_EQ(l.usage, answer::FromParsed(p, &req));
        if (!l.usage.empty()) continue;
        EXPECT_EQ(l.shape, req.shape);
        EXPECT_EQ(l.form, req.form);
        EXPECT_EQ("/t", req.root);
    }
}

}  // namespace
