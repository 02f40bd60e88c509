// `dccatalog changed ROOT`: the backup agent's question, every entry whose
// row change time is at or after a time, with its full path. Reads the files
// database through a read-only connection in one short transaction (rows
// are collected first and printed after it ends), so a writer waits at most
// for the query itself.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "dc/db_access.h"
#include "dc/db_health.h"
#include "platform/TextUtil.h"
#include "tools/changed_cursor.h"
#include "tools/commands.h"
#include "tools/core/change_set.h"
#include "tools/core/change_store.h"
#include "tools/core/cli.h"
#include "tools/core/dbcheck.h"
#include "tools/core/dblocation.h"
#include "tools/core/libcall.h"
#include "tools/core/output.h"
#include "tools/core/paths.h"

static const char* kChangedHelp =
    "Usage: dccatalog changed [--db DIR] [--since TIME | --since-cursor C | --cursor-file FILE]\n"
    "                         [--cursor] [--all] [--relative] [--names-only] [-0 | --json] ROOT\n"
    "\n"
    "Lists every entry of ROOT's catalogue whose row change time is at or after\n"
    "TIME, one full path a line, sorted (C-style in double quotes when it holds\n"
    "a control character, a backslash, a double quote or bytes that are not\n"
    "UTF-8). ROOT may be a folder inside a scanned tree: the answer is then\n"
    "about ROOT alone. TIME is seconds since the epoch or an\n"
    "ISO 8601 date (2024-05-01, 2024-05-01T12:00:00Z, ...; no zone: local\n"
    "time); the default is the databases' reference time. The databases are\n"
    "read, never changed.\n"
    "\n"
    "  -0, --null     end each path with a NUL byte instead of a newline\n"
    "  --json         one JSON object a line: path, path_b64 (only for a path\n"
    "                 that is not valid UTF-8: its exact bytes), type, size,\n"
    "                 mtime, ctime, time\n"
    "  --all          also what was deleted and moved since TIME (the change\n"
    "                 store): one status a line, A new, M changed, D deleted,\n"
    "                 R old new moved; --json adds status, \"from\" for a move\n"
    "                 and \"exists\":false for a deletion\n"
    "  --names-only   with --all: every path a copier must look at (new,\n"
    "                 changed, moved to, deleted, moved from), each once\n"
    "  --relative     paths relative to ROOT (ROOT itself is \".\")\n"
    "  --cursor       also give the cursor of the answer: with --json a last\n"
    "                 object {\"cursor\":...}, otherwise a line on stderr\n"
    "  --since-cursor C  what changed after cursor C, in the order the changes\n"
    "                 were applied (no second counted twice, whatever the clock\n"
    "                 did); exit 4 for a cursor of another catalogue or older\n"
    "                 than the change store keeps\n"
    "  --cursor-file FILE  since the cursor in FILE (none: exit 4, copy\n"
    "                 everything); the next cursor is written to FILE.new\n"
    "\n"
    "When a running watch holds the databases, the watch is asked instead.\n"
    "Exit status: 0 listed, 1 error, 2 usage, 3 the databases need a scan or\n"
    "a row's parent is missing, 4 (--all) TIME is older than what the change\n"
    "store holds: deletions and moves before it are not known, or TIME falls\n"
    "in a window a watch that did not end in order lost; copy everything.\n";

namespace {

using Row = changes::Row;

#define DC_ROW_COLUMNS "SELECT PINODE,NAME,FILE_TYPE,SIZE,MTIME,CTIME,TIME,INODE,MODE,UID,GID FROM FILES "
const char* const kRowsQuery = DC_ROW_COLUMNS "WHERE TIME>=?1";
const char* const kRowQuery = DC_ROW_COLUMNS "WHERE INODE=?1";
const char* const kPathsQuery = "SELECT PINODE,NAME,INODE FROM FILES WHERE TIME>=?1";
#undef DC_ROW_COLUMNS

// The one place a path is written in the line form (without -0), so that
// the way the line form quotes paths stays in one function.
void AppendLinePath(std::string* buf, std::string_view path) { out::AppendQuotedPath(buf, path.data(), path.size()); }

// A path relative to root ("." for root itself); paths outside it as they are.
std::string_view RelativeView(const std::string& root, std::string_view path) {
    if (path == root) return ".";
    if (root == "/") return path.size() > 1 && path[0] == '/' ? path.substr(1) : path;
    if (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/')
        return path.substr(root.size() + 1);
    return path;
}
std::string Relative(const std::string& root, const std::string& path) { return std::string(RelativeView(root, path)); }

// The paths of a plain listing in one buffer (one allocation for all of
// them, not one per path), sorted through their places in it.
struct PathList {
    std::string bytes;
    std::vector<std::pair<size_t, size_t>> at;  // offset and length in bytes
    void Sort() {
        const char* b = bytes.data();
        std::sort(at.begin(), at.end(), [b](const std::pair<size_t, size_t>& x, const std::pair<size_t, size_t>& y) {
            return std::string_view(b + x.first, x.second) < std::string_view(b + y.first, y.second);
        });
    }
};

std::string JsonPathMembers(const char* key, const std::string& path) {
    std::string s = "\"" + std::string(key) + "\":" + out::JsonString(path);
    if (!out::IsValidUtf8(path)) s += ",\"" + std::string(key) + "_b64\":\"" + out::Base64(path) + "\"";
    return s;
}

std::string FidHex(const std::string& fid) {
    static const char* k = "0123456789abcdef";
    std::string h;
    for (unsigned char c : fid) {
        h.push_back(k[c >> 4]);
        h.push_back(k[c & 15]);
    }
    return h;
}

// The path of the tree's top row (the one without a parent), "" when there
// is none. False with *error when the query fails.
bool ReadTopPath(sqlite3* db, std::string* top, std::string* error) {
    sqlite3_stmt* st = nullptr;
    top->clear();
    if (sqlite3_prepare_v2(db, "SELECT NAME FROM FILES WHERE PINODE=0 LIMIT 1", -1, &st, nullptr) != SQLITE_OK) {
        *error = sqlite3_errmsg(db);
        return false;
    }
    int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
        const char* t = (const char*)sqlite3_column_text(st, 0);
        if (t) top->assign(t, (size_t)sqlite3_column_bytes(st, 0));
    }
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) *error = sqlite3_errmsg(db);
    sqlite3_finalize(st);
    return rc == SQLITE_ROW || rc == SQLITE_DONE;
}

struct ReadConn {
    sqlite3* db = nullptr;
    sqlite3_stmt* st = nullptr;
    ~ReadConn() {
        if (st) sqlite3_finalize(st);
        if (db) {
            sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
            sqlite3_close(db);
        }
    }
};

}  // namespace

int RunChanged(int argc, char** argv) { return RunChangedTo(argc, argv, cmdio::Process()); }

int RunChangedTo(int argc, char** argv, cmdio::Io& io) {
    const char* cmd = "changed";
    cli::Parsed p;
    std::vector<cli::OptionSpec> options = {{"db", 'd', true},     {"since", 's', true},    {"null", '0', false},
                                            {"json", 'j', false},   {"all", 0, false},       {"relative", 0, false},
                                            {"names-only", 0, false}};
    options.insert(options.end(), changedcursor::kOptions.begin(), changedcursor::kOptions.end());
    if (!cli::Parse(cmd, argc, argv, options, &p)) return kExitUsage;
    if (p.Has("help")) {
        io.Out(kChangedHelp, strlen(kChangedHelp));
        return kExitOk;
    }
    if (!io.Served()) cli::ApplyLogOptions(p);
    if (p.Has("cursor-file")) return changedcursor::RunWithFile(argc, argv, io, cmd, p.Get("cursor-file"));
    changedcursor::Request cursor;
    if (int crc = changedcursor::Parse(p, io, cmd, &cursor); crc != kExitOk) return crc;
    if (p.positional.size() != 1) return io.Usage(cmd, "expected one ROOT");
    bool json = p.Has("json"), nul = p.Has("null");
    if (json && nul) return io.Usage(cmd, "-0 and --json cannot be combined");
    const bool all = p.Has("all"), relative = p.Has("relative"), namesOnly = p.Has("names-only");
    if (json && namesOnly) return io.Usage(cmd, "--names-only and --json cannot be combined");
    // The paths alone need only what the IN_TIME index holds (TIME, PINODE,
    // NAME and the key): they are read from the index, without a lookup in
    // the table per row.
    const bool pathsOnly = !json && !all && !cursor.since;
    long long since = cursor.since ? cursor.from.position : 0;
    bool haveSince = p.Has("since") || cursor.since;
    if (p.Has("since") && !cli::ParseTime(p.Get("since"), &since))
        return io.Usage(cmd, "--since: not a time: " + p.Get("since"));

    dbloc::Location loc;
    std::string error, dbArg;
    int rc = cmdio::ResolveLocation(io, cmd, p.positional[0], p.Get("db"), &loc, &dbArg);
    if (rc != kExitOk) return rc;
    // A subfolder of a scanned or watched tree is answered from that tree's
    // catalogue, for the entries at or below the subfolder.
    std::string subtree;
    if (dbArg.empty() && loc.source == dbloc::Source::kStateFolder && !dbloc::HasDatabases(loc.dbFolder)) {
        dbloc::Location outer;
        if (dbloc::EnclosingCatalogued(loc, &outer)) {
            subtree = loc.root;
            loc = outer;
        }
    }
    if (p.Has("verbose")) io.Note(cmd, dbloc::Describe(loc) + (subtree.empty() ? "" : ", for " + subtree));

    // A running watch answers first, whatever the lock files say: while it
    // rebuilds the catalogue they are removed, recreated and released, and
    // the databases are incomplete until its rebuild is done. It does not
    // answer a caller of another user, who goes on by itself.
    {
        int status = 0;
        // The watch's own message lines come with its answer, among them
        // why an answer is incomplete.
        if (AnsweredByRunningWatch(loc.dbFolder, argc, argv, io, &status)) return status;
    }
    // A reader that may not write the databases (a backup agent's own user)
    // cannot take the library's check-only open, which needs write access;
    // it checks the same TIME row itself, in the transaction of the query.
    const std::string dbPath = loc.dbFolder + "/.db.qz";
    bool readOnly = io.CommittedOnly() ||
                    (access(dbPath.c_str(), R_OK) == 0 &&
                     (access(dbPath.c_str(), W_OK) != 0 || access((dbPath + ".lock").c_str(), W_OK) != 0 ||
                      access((loc.dbFolder + "/.fid.qz.lock").c_str(), W_OK) != 0) &&
                     !dbloc::DatabasesLockedElsewhere(loc.dbFolder));
    if (!readOnly) {
        dbcheck::State state = dbcheck::Check(loc, &error);
        if (state != dbcheck::State::kGood) {
            io.Error(cmd, error);
            return dbcheck::ExitFor(state);
        }
    }
    if (!haveSince && !readOnly) {
        unsigned long ref = 0;
        bool got = false;
        try {
            DCSqliteDB db(loc.dbFolder);
            if (dbloc::OpenWaiting(&db, loc.dbFolder, true)) {
                got = db.GetReferenceTime(&ref);
                db.CloseHandle(0, true);
            }
        } catch (const std::exception& e) {
            io.Error(cmd, loc.dbFolder + ": cannot read the reference time: " + libcall::Describe(e));
            return kExitError;
        }
        if (!got) {
            io.Error(cmd, loc.dbFolder + ": the databases have no reference time: run 'dccatalog scan --force " +
                                loc.root + "'");
            return kExitDiffer;
        }
        since = (long long)ref;
    }

    std::vector<Row> rows;
    PathList listed;  // the paths alone (neither --json nor --all)
    unsigned long long orphans = 0;
    changes::View view;
    bool haveStore = false;
    changes::Cursor nextCursor;
    std::string cursorWhy = "there is no change store";
    {
        ReadConn c;
        std::string path = loc.dbFolder + "/.db.qz";
        int orc = sqlite3_open_v2(path.c_str(), &c.db, SQLITE_OPEN_READONLY, nullptr);
        if (orc != SQLITE_OK) {
            io.Error(cmd, path + ": cannot open: " + (c.db ? sqlite3_errmsg(c.db) : sqlite3_errstr(orc)));
            return kExitError;
        }
        sqlite3_busy_timeout(c.db, 10000);
        // Attached before the transaction, so rows and store are read as one
        // snapshot.
        if (all || cursor.since || cursor.give) haveStore = changes::AttachForReading(c.db, loc.dbFolder);
        if (sqlite3_exec(c.db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK ||
            sqlite3_prepare_v2(c.db, pathsOnly ? kPathsQuery : kRowsQuery, -1, &c.st, nullptr) != SQLITE_OK) {
            io.Error(cmd, path + ": cannot read FILES: " + sqlite3_errmsg(c.db));
            return kExitError;
        }
        if (readOnly) {
            // The rule of IsDbGood, read in the transaction of the query.
            DbTimeRow t;
            std::string why;
            // Read as committed inside the process that holds them for work,
            // they are open, so not closed cleanly: that alone is no fault.
            bool good = ReadDbTimeRow(c.db, &t, &why) &&
                        (JudgeDbTimeRow(t) == DbHealthState::kGood ||
                         (io.CommittedOnly() && JudgeDbTimeRow(t) == DbHealthState::kNotClosedCleanly));
            long long ref = static_cast<long long>(t.time);
            if (!good) {
                io.Error(cmd, loc.dbFolder + ": the databases are not usable (no completed full scan, not closed "
                                               "cleanly, or another schema version): " +
                                    dbcheck::RepairHint(loc));
                return kExitDiffer;
            }
            if (!haveSince) since = ref;
        }
        if (haveStore) {
            std::string why;
            if (!(cursor.since ? changes::ReadSinceCursor(c.db, cursor.from, &view, &why)
                               : changes::Read(c.db, since, &view, &why))) {
                io.Error(cmd, loc.dbFolder + "/" + changes::kStoreName + ": " + why);
                return kExitError;
            }
            if (cursor.give && !changes::ReadCursor(c.db, &nextCursor, &why)) cursorWhy = why;
        }
        if (!dbArg.empty() && subtree.empty()) {
            // Databases named with --db answer for a folder inside their
            // tree as the enclosing tree's catalogue does.
            std::string top;
            if (!ReadTopPath(c.db, &top, &error)) {
                io.Error(cmd, path + ": cannot read FILES: " + error);
                return kExitError;
            }
            if (loc.root != top && changes::AtOrBelow(loc.root, top)) subtree = loc.root;
        }
        paths::PathBuilder builder(c.db);
        const std::string subtreeSlash = subtree + "/";
        // Appends the path of the row (parent pinode, stored name) to *buf;
        // false, leaving *buf as it was, when the row is left out: it has no
        // parent row (counted and said) or lies outside the subtree asked for.
        // With --all every row is kept until the sub-folder step: an entry
        // that left the subtree is a D line of the path it had in it.
        auto pathOf = [&](unsigned long long pinode, const char* name, size_t nameLen, std::string* buf) {
            const size_t start = buf->size();
            std::string why;
            if (!builder.AppendPathOf(pinode, name ? name : "", nameLen, buf, &why)) {
                ++orphans;
                io.Error(cmd, "entry " + out::JsonString(utfToMbe(std::string(name ? name : "", nameLen))) +
                                  " left out: " + why);
                return false;
            }
            if (subtree.empty() || all) return true;
            std::string_view p(buf->data() + start, buf->size() - start);
            if (p == subtree || p.compare(0, subtreeSlash.size(), subtreeSlash) == 0) return true;
            buf->resize(start);
            return false;
        };
        // A row of kRowsQuery or kRowQuery.
        auto readRow = [&](sqlite3_stmt* st) {
            Row r;
            r.pinode = (unsigned long long)sqlite3_column_int64(st, 0);
            const char* t = (const char*)sqlite3_column_text(st, 1);
            size_t nameLen = t ? (size_t)sqlite3_column_bytes(st, 1) : 0;
            r.type = sqlite3_column_int(st, 2);
            r.size = sqlite3_column_int64(st, 3);
            r.mtime = sqlite3_column_int64(st, 4);
            r.ctime = sqlite3_column_int64(st, 5);
            r.time = sqlite3_column_int64(st, 6);
            r.inode = (unsigned long long)sqlite3_column_int64(st, 7);
            r.mode = sqlite3_column_int64(st, 8);
            r.uid = sqlite3_column_int64(st, 9);
            r.gid = sqlite3_column_int64(st, 10);
            if (!pathOf(r.pinode, t, nameLen, &r.path)) return;
            rows.push_back(std::move(r));
        };
        // Since a cursor the rows are those with a position after it, read
        // by key below, not by their change time.
        sqlite3_bind_int64(c.st, 1, cursor.since ? LLONG_MAX : since);
        int src;
        if (pathsOnly) {
            while ((src = sqlite3_step(c.st)) == SQLITE_ROW) {
                const char* t = (const char*)sqlite3_column_text(c.st, 1);
                size_t start = listed.bytes.size();
                if (pathOf((unsigned long long)sqlite3_column_int64(c.st, 0), t,
                           t ? (size_t)sqlite3_column_bytes(c.st, 1) : 0, &listed.bytes))
                    listed.at.push_back({start, listed.bytes.size() - start});
            }
        } else {
            while ((src = sqlite3_step(c.st)) == SQLITE_ROW) readRow(c.st);
        }
        if (src != SQLITE_DONE) {
            io.Error(cmd, path + ": cannot read FILES: " + sqlite3_errmsg(c.db));
            return kExitError;
        }
        if (view.present) {
            // A row moved since T whose change time the move did not bring
            // past T (records applied late) is still part of the answer.
            std::unordered_set<unsigned long long> moved = changes::MovedKeys(view), have, read = moved;
            changedcursor::AddRowKeys(view, &read);
            for (const Row& r : rows) have.insert(r.inode);
            sqlite3_stmt* one = nullptr;
            if (sqlite3_prepare_v2(c.db, kRowQuery, -1, &one, nullptr) != SQLITE_OK) {
                io.Error(cmd, path + ": cannot read FILES: " + sqlite3_errmsg(c.db));
                return kExitError;
            }
            for (unsigned long long k : read) {
                if (have.count(k)) continue;
                sqlite3_bind_int64(one, 1, (sqlite3_int64)k);
                if (sqlite3_step(one) == SQLITE_ROW) readRow(one);
                sqlite3_reset(one);
            }
            sqlite3_finalize(one);
            for (Row& r : rows) r.moved = builder.ChainHitsAny(r.inode, moved) || builder.ChainHitsAny(r.pinode, moved);
        }
        if (all && !subtree.empty()) {
            // Outside the subtree only what moved can have been in it.
            rows.erase(std::remove_if(rows.begin(), rows.end(),
                                      [&](const Row& r) { return !r.moved && !changes::AtOrBelow(r.path, subtree); }),
                       rows.end());
        }
    }
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.path < b.path; });
    listed.Sort();
    // The folder the answer is about: paths relative to it, and with --all
    // every line as if it were the whole tree.
    const std::string answerRoot = subtree.empty() ? loc.root : subtree;

    std::string buf;
    buf.reserve(1 << 16);
    auto flush = [&]() {
        if (!io.Out(buf.data(), buf.size())) return false;
        buf.clear();
        return true;
    };
    auto shown = [&](const std::string& path) { return relative ? Relative(answerRoot, path) : path; };
    auto shownView = [&](std::string_view path) { return relative ? RelativeView(answerRoot, path) : path; };
    auto rowMembers = [&](const Row& r) {
        std::string m = ",\"type\":\"";
        m += out::TypeName(r.type);
        m += "\",\"size\":" + std::to_string(r.size) + ",\"mtime\":" + std::to_string(r.mtime) +
             ",\"ctime\":" + std::to_string(r.ctime) + ",\"time\":" + std::to_string(r.time);
        return m;
    };
    // With --all, the answer for a sub-folder is the tree's answer taken
    // through one step of its own, whichever process reads the databases
    // (this one or a running watch, which runs this same command).
    bool rootNew = false;
    std::vector<changes::Entry> entries;
    if (all && (!namesOnly || !subtree.empty())) {
        entries = changes::Build(rows, view, since);
        if (!subtree.empty()) entries = changes::Restrict(entries, subtree, view, since, &rootNew);
    }
    bool writeOk = true;
    if (pathsOnly) {
        for (const auto& at : listed.at) {
            std::string_view p = shownView(std::string_view(listed.bytes.data() + at.first, at.second));
            if (nul) {
                buf.append(p.data(), p.size());
                buf.push_back('\0');
            } else {
                AppendLinePath(&buf, p);
                buf.push_back('\n');
            }
            if (buf.size() >= (1 << 16) && !(writeOk = flush())) break;
        }
    } else if (!all) {
        for (const Row& r : rows) {
            if (json) {
                buf += "{" + JsonPathMembers("path", shown(r.path)) + rowMembers(r) + "}\n";
            } else if (nul) {
                buf += shown(r.path);
                buf.push_back('\0');
            } else {
                AppendLinePath(&buf, shown(r.path));
                buf.push_back('\n');
            }
            if (buf.size() >= (1 << 16) && !(writeOk = flush())) break;
        }
    } else if (namesOnly) {
        std::vector<std::string> names = changes::Names(rows, view);
        if (!subtree.empty()) names = changes::RestrictNames(std::move(names), subtree);
        for (const std::string& n : names) {
            if (nul) {
                buf += shown(n);
                buf.push_back('\0');
            } else {
                AppendLinePath(&buf, shown(n));
                buf.push_back('\n');
            }
            if (buf.size() >= (1 << 16) && !(writeOk = flush())) break;
        }
    } else {
        const char sep = nul ? '\0' : '\t', end = nul ? '\0' : '\n';
        for (const changes::Entry& e : entries) {
            if (json) {
                buf += "{" + JsonPathMembers("path", shown(e.path));
                if (e.status == 'R') buf += "," + JsonPathMembers("from", shown(e.from));
                buf += ",\"status\":\"";
                buf.push_back(e.status);
                buf += "\"";
                if (e.status != 'D') {
                    buf += rowMembers(*e.row);
                } else {
                    buf += ",\"exists\":false,\"type\":\"";
                    buf += out::TypeName(e.event ? e.event->type : e.row->type);
                    buf += "\",\"time\":" + std::to_string(e.event ? e.event->time : e.row->time);
                    if (e.event && e.event->fid.size() == 24) buf += ",\"fid\":\"" + FidHex(e.event->fid) + "\"";
                }
                buf += "}\n";
            } else {
                buf.push_back(e.status);
                buf.push_back(sep);
                if (e.status == 'R') {
                    if (nul) buf += shown(e.from);
                    else AppendLinePath(&buf, shown(e.from));
                    buf.push_back(sep);
                }
                if (nul) buf += shown(e.path);
                else AppendLinePath(&buf, shown(e.path));
                buf.push_back(end);
            }
            if (buf.size() >= (1 << 16) && !(writeOk = flush())) break;
        }
    }
    if (writeOk && cursor.give && nextCursor.generation != 0)
        writeOk = flush() && changedcursor::Emit(io, cmd, json, changes::FormatCursor(nextCursor));
    if (writeOk) writeOk = flush();
    if (!writeOk) {
        io.Error(cmd, std::string("cannot write the output: ") + cli::ErrnoText(errno));
        return kExitError;
    }
    if (orphans > 0) {
        io.Error(cmd, std::to_string(orphans) + " entries have no parent row; run 'dccatalog verify " + loc.root + "'");
        return kExitDiffer;
    }
    if (cursor.give && nextCursor.generation == 0) {
        io.Error(cmd, loc.root + ": no cursor can be given (" + cursorWhy + ")");
        if (!cursor.since) return kExitIncomplete;
    }
    if (cursor.since) {
        // A copy built from committed answers alone (the feed) holds nothing
        // of what a kill took back: the window it lost is no gap for it.
        if (int v = changedcursor::Verdict(io, cmd, loc.root, all && !io.CommittedOnly(), haveStore, view); v >= 0)
            return v;
    }
    if (rootNew)
        io.Error(cmd, subtree + ": held no entry at " + std::to_string(since) +
                          " (created or moved here since): the answer starts at its creation; copy everything once");
    if (all && view.lost && !cursor.since) {
        // A kill lost what the watch had not committed; the pass after it
        // saw only the disk of its own time. (The plain list stays exact:
        // the pass gives every entry it finds changed a new row time.)
        io.Error(cmd, loc.root + ": the watch did not end in order at " + std::to_string(view.lostFrom) +
                          ": what was deleted or moved from then until " + std::to_string(view.lostUntil) +
                          " is not known, after " + std::to_string(since) + "; copy everything once");
        return kExitIncomplete;
    }
    if (all && (rootNew || !view.present || since < view.completeSince)) {
        if (!view.present)
            io.Error(cmd, loc.root + ": deletions and moves are not known (" +
                                (haveStore ? view.why : std::string("there is no change store")) +
                                "): copy everything once");
        else if (since < view.completeSince)
            io.Error(cmd, loc.root + ": deletions and moves are known only since " +
                                std::to_string(view.completeSince) + ", after " + std::to_string(since) +
                                ": those before are not listed; copy everything once");
        return kExitIncomplete;
    }
    return kExitOk;
}
