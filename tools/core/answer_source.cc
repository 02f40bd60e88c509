// The sources of a `changed` answer (answer_source.h): the catalogue a ROOT
// is answered from, and the databases read into the queue.
#include "tools/core/answer_source.h"

#include <sqlite3.h>
#include <unistd.h>

#include <climits>
#include <memory>
#include <unordered_set>

#include "dc/db_access.h"
#include "dc/db_health.h"
#include "platform/TextUtil.h"
#include "tools/core/change_store.h"
#include "tools/core/dbcheck.h"
#include "tools/core/exit_codes.h"
#include "tools/core/libcall.h"
#include "tools/core/output.h"
#include "tools/core/paths.h"

namespace answer {
namespace {

#define DC_ROW_COLUMNS "SELECT PINODE,NAME,FILE_TYPE,SIZE,MTIME,CTIME,TIME,INODE,MODE,UID,GID FROM FILES "
const char* const kRowsQuery = DC_ROW_COLUMNS "WHERE TIME>=?1";
const char* const kRowQuery = DC_ROW_COLUMNS "WHERE INODE=?1";
// The paths alone need only what the IN_TIME index holds (TIME, PINODE,
// NAME and the key): they are read from the index, without a lookup in the
// table per row.
const char* const kPathsQuery = "SELECT PINODE,NAME,INODE FROM FILES WHERE TIME>=?1";
#undef DC_ROW_COLUMNS

Outcome Done(int status) { return {Outcome::kDone, status}; }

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

// A reader that may read but not write the databases cannot take the
// library's check-only open, which needs write access.
bool ReadOnlyReader(const std::string& dbFolder) {
    const std::string dbPath = dbFolder + "/.db.qz";
    return access(dbPath.c_str(), R_OK) == 0 &&
           (access(dbPath.c_str(), W_OK) != 0 || access((dbPath + ".lock").c_str(), W_OK) != 0 ||
            access((dbFolder + "/.fid.qz.lock").c_str(), W_OK) != 0) &&
           !dbloc::DatabasesLockedElsewhere(dbFolder);
}

// The reference time through the library's open (a reader that may write).
bool ReadReferenceTime(const dbloc::Location& loc, cmdio::Io& io, long long* since, int* status) {
    unsigned long ref = 0;
    bool got = false;
    try {
        DCSqliteDB db(loc.dbFolder);
        if (dbloc::OpenWaiting(&db, loc.dbFolder, true)) {
            got = db.GetReferenceTime(&ref);
            db.CloseHandle(0, true);
        }
    } catch (const std::exception& e) {
        io.Error(kCommand, loc.dbFolder + ": cannot read the reference time: " + libcall::Describe(e));
        *status = kExitError;
        return false;
    }
    if (!got) {
        io.Error(kCommand, loc.dbFolder + ": the databases have no reference time: run 'dccatalog scan --force " +
                               loc.root + "'");
        *status = kExitDiffer;
        return false;
    }
    *since = (long long)ref;
    return true;
}

// One read of the files database (with the change store attached): every
// query of the answer in one transaction, committed when it goes.
class Snapshot {
public:
    Snapshot(const Request& req, const Target& at, Queue* q, cmdio::Io& io)
        : req_(req), at_(at), q_(q), io_(io), path_(at.loc.dbFolder + "/.db.qz") {}
    ~Snapshot() {
        // Every statement goes before its connection closes.
        builder_.reset();
        if (st_) sqlite3_finalize(st_);
        if (db_) {
            sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
            sqlite3_close(db_);
        }
    }
    Snapshot(const Snapshot&) = delete;
    Snapshot& operator=(const Snapshot&) = delete;

    // Each step: kExitOk, or the exit status after the error was written.
    int Begin();
    int CheckTimeRow(bool haveSince, long long* since);
    int ReadStore(long long since);
    int ReadTop();
    int ReadRows(long long since);
    int AddMovedRows();

private:
    int FilesError(const std::string& why) {
        io_.Error(kCommand, path_ + ": cannot read FILES: " + why);
        return kExitError;
    }
    bool PathOf(sqlite3_stmt* st, std::string* buf);
    void AddRow(sqlite3_stmt* st);
    // The plain list read from the IN_TIME index alone (since a cursor the
    // rows are read by key).
    bool PathsOnly() const { return q_->shape() == Shape::kPaths && !req_.sinceCursor; }

    const Request& req_;
    const Target& at_;
    Queue* q_;
    cmdio::Io& io_;
    const std::string path_;
    sqlite3* db_ = nullptr;
    sqlite3_stmt* st_ = nullptr;
    bool attached_ = false;
    std::unique_ptr<paths::PathBuilder> builder_;
};

int Snapshot::Begin() {
    int orc = sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr);
    if (orc != SQLITE_OK) {
        io_.Error(kCommand, path_ + ": cannot open: " + (db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(orc)));
        return kExitError;
    }
    sqlite3_busy_timeout(db_, 10000);
    // Attached before the transaction, so rows and store are read as one
    // snapshot.
    if (q_->WantsStore() || req_.sinceCursor || req_.giveCursor)
        attached_ = changes::AttachForReading(db_, at_.loc.dbFolder);
    if (sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db_, PathsOnly() ? kPathsQuery : kRowsQuery, -1, &st_, nullptr) != SQLITE_OK)
        return FilesError(sqlite3_errmsg(db_));
    builder_.reset(new paths::PathBuilder(db_));
    return kExitOk;
}

// The rule of IsDbGood, read in the transaction of the query.
int Snapshot::CheckTimeRow(bool haveSince, long long* since) {
    DbTimeRow t;
    std::string why;
    // Read as committed inside the process that holds them for work (the
    // change feed's publisher), they are open, so not closed cleanly: that
    // alone is no fault.
    bool good = ReadDbTimeRow(db_, &t, &why) &&
                (JudgeDbTimeRow(t) == DbHealthState::kGood ||
                 (io_.CommittedOnly() && JudgeDbTimeRow(t) == DbHealthState::kNotClosedCleanly));
    if (!good) {
        io_.Error(kCommand, at_.loc.dbFolder + ": the databases are not usable (no completed full scan, not closed "
                                               "cleanly, or another schema version): " +
                                dbcheck::RepairHint(at_.loc));
        return kExitDiffer;
    }
    if (!haveSince) *since = static_cast<long long>(t.time);
    return kExitOk;
}

int Snapshot::ReadStore(long long since) {
    changes::View view;
    if (attached_) {
        std::string why;
        if (!(req_.sinceCursor ? changes::ReadSinceCursor(db_, req_.from, &view, &why)
                               : changes::Read(db_, since, &view, &why))) {
            io_.Error(kCommand, at_.loc.dbFolder + "/" + changes::kStoreName + ": " + why);
            return kExitError;
        }
        if (req_.giveCursor) {
            changes::Cursor next;
            std::string none;
            if (!changes::ReadCursor(db_, &next, &none)) next = changes::Cursor{};
            q_->SetCursor(next, none);
        }
    }
    if (req_.sinceCursor) q_->SetSinceCursor();
    q_->SetStore(attached_, std::move(view));
    return kExitOk;
}

// Databases named with --db answer for a folder inside their tree as the
// enclosing tree's catalogue does.
int Snapshot::ReadTop() {
    if (at_.db.empty() || !at_.subtree.empty()) return kExitOk;
    std::string top, error;
    if (!ReadTopPath(db_, &top, &error)) return FilesError(error);
    q_->SetTop(top);
    return kExitOk;
}

// Appends the path of the row at st (parent pinode, stored name) to *buf;
// false, leaving *buf as it was, when it has no parent row (counted and
// said).
bool Snapshot::PathOf(sqlite3_stmt* st, std::string* buf) {
    const char* t = (const char*)sqlite3_column_text(st, 1);
    size_t nameLen = t ? (size_t)sqlite3_column_bytes(st, 1) : 0;
    std::string why;
    if (builder_->AppendPathOf((unsigned long long)sqlite3_column_int64(st, 0), t ? t : "", nameLen, buf, &why))
        return true;
    q_->NoteOrphan();
    io_.Error(kCommand, "entry " + out::JsonString(utfToMbe(std::string(t ? t : "", nameLen))) + " left out: " + why);
    return false;
}

// A row of kRowsQuery or kRowQuery.
void Snapshot::AddRow(sqlite3_stmt* st) {
    changes::Row r;
    r.pinode = (unsigned long long)sqlite3_column_int64(st, 0);
    r.type = sqlite3_column_int(st, 2);
    r.size = sqlite3_column_int64(st, 3);
    r.mtime = sqlite3_column_int64(st, 4);
    r.ctime = sqlite3_column_int64(st, 5);
    r.time = sqlite3_column_int64(st, 6);
    r.inode = (unsigned long long)sqlite3_column_int64(st, 7);
    r.mode = sqlite3_column_int64(st, 8);
    r.uid = sqlite3_column_int64(st, 9);
    r.gid = sqlite3_column_int64(st, 10);
    if (PathOf(st, &r.path)) q_->AddRow(std::move(r));
}

int Snapshot::ReadRows(long long since) {
    // Since a cursor the rows are those with a position after it, read by
    // key (AddMovedRows), not by their change time.
    sqlite3_bind_int64(st_, 1, req_.sinceCursor ? LLONG_MAX : since);
    int src;
    if (PathsOnly()) {
        std::string* bytes = q_->PathBytes();
        while ((src = sqlite3_step(st_)) == SQLITE_ROW) {
            size_t start = bytes->size();
            if (PathOf(st_, bytes)) q_->AddPath(start);
        }
    } else {
        while ((src = sqlite3_step(st_)) == SQLITE_ROW) AddRow(st_);
    }
    if (src != SQLITE_DONE) return FilesError(sqlite3_errmsg(db_));
    return kExitOk;
}

// A row moved since T whose change time the move did not bring past T
// (records applied late) is still part of the answer; and every row learns
// whether it or a folder above it moved.
int Snapshot::AddMovedRows() {
    if (!q_->View().present || PathsOnly()) return kExitOk;
    std::unordered_set<unsigned long long> moved = changes::MovedKeys(q_->View()), have, read = moved;
    // Since a cursor: every row with a position after it.
    if (q_->View().byPosition) read.insert(q_->View().touchedKeys.begin(), q_->View().touchedKeys.end());
    for (const changes::Row& r : q_->Rows()) have.insert(r.inode);
    sqlite3_stmt* one = nullptr;
    if (sqlite3_prepare_v2(db_, kRowQuery, -1, &one, nullptr) != SQLITE_OK) return FilesError(sqlite3_errmsg(db_));
    for (unsigned long long k : read) {
        if (have.count(k)) continue;
        sqlite3_bind_int64(one, 1, (sqlite3_int64)k);
        if (sqlite3_step(one) == SQLITE_ROW) AddRow(one);
        sqlite3_reset(one);
    }
    sqlite3_finalize(one);
    for (changes::Row& r : q_->Rows())
        r.moved = builder_->ChainHitsAny(r.inode, moved) || builder_->ChainHitsAny(r.pinode, moved);
    return kExitOk;
}

}  // namespace

int Locate(const Request& req, cmdio::Io& io, Target* at) {
    int rc = cmdio::ResolveLocation(io, kCommand, req.root, req.db, &at->loc, &at->db);
    if (rc != kExitOk) return rc;
    // A subfolder of a scanned or watched tree is answered from that tree's
    // catalogue, for the entries at or below the subfolder.
    if (at->db.empty() && at->loc.source == dbloc::Source::kStateFolder && !dbloc::HasDatabases(at->loc.dbFolder)) {
        dbloc::Location outer;
        if (dbloc::EnclosingCatalogued(at->loc, &outer)) {
            at->subtree = at->loc.root;
            at->loc = outer;
        }
    }
    if (int admit = io.Admit(kCommand, at->loc); admit != kExitOk) return admit;
    if (req.verbose)
        io.Note(kCommand, dbloc::Describe(at->loc) + (at->subtree.empty() ? "" : ", for " + at->subtree));
    return kExitOk;
}

Outcome DatabaseSource::Fill(const Request& req, const Target& at, Queue* q, cmdio::Io& io) {
    const bool readOnly = io.CommittedOnly() || ReadOnlyReader(at.loc.dbFolder);
    if (!readOnly) {
        std::string error;
        dbcheck::State state = dbcheck::Check(at.loc, &error);
        if (state != dbcheck::State::kGood) {
            io.Error(kCommand, error);
            return Done(dbcheck::ExitFor(state));
        }
    }
    long long since = req.since;
    int rc = kExitOk;
    if (!req.haveSince && !readOnly && !ReadReferenceTime(at.loc, io, &since, &rc)) return Done(rc);
    Snapshot s(req, at, q, io);
    if ((rc = s.Begin()) != kExitOk) return Done(rc);
    if (readOnly && (rc = s.CheckTimeRow(req.haveSince, &since)) != kExitOk) return Done(rc);
    q->SetSince(since);
    if ((rc = s.ReadStore(since)) != kExitOk || (rc = s.ReadTop()) != kExitOk ||
        (rc = s.ReadRows(since)) != kExitOk || (rc = s.AddMovedRows()) != kExitOk)
        return Done(rc);
    return {Outcome::kQueued, kExitOk};
}

}  // namespace answer
