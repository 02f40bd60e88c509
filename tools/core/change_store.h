// The change store: what left the catalogue. A SQLite file of our own,
// "changes.dcq" in a ROOT's database folder beside the two fixed databases,
// holding every FILES row deleted (path at that moment, identifier, type,
// time) and every rename or move (old path, new path, identifier, time),
// so that `changed --all` can name deletions and moves. Format:
// docs/change-store.md.
//
// Capture sits on the files connection: InstallCapture() registers a hook
// that every DCSqliteDB::OpenHandle(false, ...) in the process runs; it
// attaches the store to the files connection and adds TEMP triggers on
// FILES, so every row operation (watch, apply, a reconcile, the service)
// writes the store in the same transaction as the rows. The fixed files keep
// their schema: TEMP objects live only on the connection.
#pragma once

#include <sqlite3.h>

#include <string>
#include <unordered_set>
#include <vector>

class DCSqliteDB;

namespace changes {

// File name of the store inside a database folder.
extern const char* const kStoreName;
// Format version kept in DC_STORE.VERSION. Version 1 (whose SINCE was the
// second before its horizon, or minutes before after a full scan), version
// 2 (without DC_COMMIT and DC_LOST) and version 3 (without positions) are
// still read, and brought to this version at the next open for work.
constexpr int kFormatVersion = 4;
// A position (every row change has one, docs/change-store.md) holds the
// run's epoch above this bit and a count within the run below it.
constexpr int kEpochShift = 40;
// Epochs a store can count before it starts again.
constexpr long long kMaxEpoch = 1LL << 22;
// Schema name the store is attached under, on the writer's files connection
// and on the reader's connection.
extern const char* const kSchema;

// Days entries are kept: setting "nChangeRetentionDays" of section
// "DataClassification", default 30; 0 keeps no store at all.
unsigned long RetentionDays();

// Registers OnOpenForWork as the library's open-for-work hook. Call once at
// start, before any database is opened.
void InstallCapture();

// Rows that db inserts into FILES from now on count as inserted in `second`
// (0: the clock's second at the insert), until it is set again or db's
// databases close. A host that applies records through a coalescing object,
// whose rows are written after the record that created them, gives the
// second of that record, so the mark of a row says when the entry came.
// Nothing when db has no capture. Called on the thread that applies db's
// records.
void SetInsertSecond(const DCSqliteDB* db, long long second);

// Every event that happened before `second` is in the rows of db's open
// transaction: written into the store in that transaction (one row), so
// it is committed with them. A host that applies records calls it before
// each commit. Never moves it back. False when db has no capture or the
// write fails.
bool NoteCommitted(DCSqliteDB* db, long long second);

// A start found that the previous run did not end in order (a kill): what
// happened after its last commit (NoteCommitted) is lost with its
// uncommitted rows, and the reconcile pass that followed could only
// compare the catalogue with the disk. Records in db's open transaction
// that no answer for a time from that second up to `until` (exclusive: the
// second after the pass's walk ended) is complete. *from gets where the
// window starts. False when db has no capture or the write fails.
// afterPosition (when >= 0): the last position committed before nothing
// watched, as LastCommittedPosition read it then; else the last one before
// this database object's run began.
bool RecordLost(DCSqliteDB* db, long long until, long long* from, long long afterPosition = -1);

// The last position committed to the change store in folder (of a row
// change or of a D or R record), read from the file as it is now: where a
// window that nothing watches from now on starts. -1 when there is no store
// of positions, or it cannot be read.
long long LastCommittedPosition(const std::string& folder);

// The path (on-disk bytes) of the row whose FILES key is `key`, from db's
// files connection (its open transaction). False when db has no capture or
// the row or one of its ancestors is missing.
bool PathOfRow(DCSqliteDB* db, unsigned long long key, std::string* path);

// Records, in db's open transaction, that the entry at `path` went now,
// though it never had a row: created and removed before its creation was
// applied (its creation found it gone already). A copy made after T may
// hold it, so it gets its D line; as the catalogue never saw it, it counts
// as inserted after it went (BORN), so for no T did it hold its path (a new
// entry there is A). `fid` (24 bytes) may be null. False when db has no
// capture or the write fails.
bool RecordGone(DCSqliteDB* db, const std::string& path, const void* fid);

// The hook: attaches (creating or resetting) the store and adds the capture
// triggers on the files connection of db. Databases of an unfinished full
// scan get none. Never throws: when the store cannot be used it is removed
// (so no reader trusts it) and the rows are changed without capture.
void OnOpenForWork(DCSqliteDB* db);

// Removes the store of dbFolder with its rollback journal (a rebuild makes
// every recorded row key meaningless). Missing files are not an error.
void RemoveStore(const std::string& dbFolder);

// Creates a fresh, empty store for the databases in dbFolder whose horizon
// is `horizon`: every change from that second on is held (a full scan: the
// second after its walk ended). Does nothing when RetentionDays() is 0.
// False with *error when it cannot be written (the store is then removed).
bool CreateFresh(const std::string& dbFolder, long long horizon, std::string* error);

// One recorded change, as read back.
struct Event {
    long long seq = 0;
    char kind = 0;                // 'D' deleted, 'R' renamed or moved
    long long time = 0;           // when it was applied
    unsigned long long inode = 0; // the FILES key of the row
    int type = 0;                 // FILE_TYPE
    std::string fid;              // 24 bytes, empty when unknown
    std::string path;             // the path before (D: at deletion)
    std::string newPath;          // R only: the path after
    bool pathKnown = false;
    bool hasBorn = false;         // D: second of the row's insertion is known
    long long born = 0;
    // R only: the row's values before the move.
    long long oldTime = 0, oldSize = 0, oldMtime = 0;
    long long oldMode = 0, oldUid = 0, oldGid = 0;
};

// What the store says for a time T.
struct View {
    bool present = false;        // a store of this format, for these databases
    std::string why;             // when not present: why
    long long completeSince = 0; // every change at or after it is held: the horizon, or the retention's cutoff
    // Rows with a FILES key at or above it were inserted at or after T.
    unsigned long long firstNewInode = ~0ULL;
    // Rows with a key at or above it were inserted two or more seconds
    // after T. One inserted in the second after T may have been on disk at
    // T: the watch reads an event some time after it happened.
    unsigned long long laterInode = ~0ULL;
    // T lies in a window after an unclean stop (RecordLost): [lostFrom,
    // lostUntil); the answer is then incomplete.
    bool lost = false;
    long long lostFrom = 0, lostUntil = 0;
    std::vector<Event> events;   // TIME >= T, in the order they happened

    // Read since a cursor (ReadSinceCursor): "since" is a position, every
    // event lies after it, and the order is the store's, not the clock's.
    // An event's BORN is then the position of the row's insertion after
    // the cursor (hasBorn false: it was there), an R event's OLD_TIME the
    // position of the row's last change of its own before the move after
    // the cursor (0: none); lost, lostFrom and lostUntil are positions.
    bool byPosition = false;
    long long cursorWall = 0;  // the second the cursor was given in
    // Rows with a position after the cursor: inserted, changed by a change
    // of their own (an insert or an update that is not a move), or any.
    std::unordered_set<unsigned long long> insertedKeys, changedKeys, touchedKeys;
};

// Where a reader of the store stands: its generation (new with every full
// scan or start again), the epoch of the run that handed out the position
// with that run's identity, the position of the last change it holds, and
// the second it was given in (informative). Text form: FormatCursor.
struct Cursor {
    long long generation = 0;
    long long epochId = 0;
    long long position = 0;
    long long wall = 0;
};

// "c1-<generation>-<epoch id>-<position>-<second>", the numbers in
// hexadecimal but the second.
std::string FormatCursor(const Cursor& c);
// False with *why for any other text.
bool ParseCursor(const std::string& text, Cursor* c, std::string* why);

// The cursor of the attached store's last committed change, in the
// caller's transaction. False with *why when the store has no positions
// (an earlier format, before its first open for work) or a query fails.
bool ReadCursor(sqlite3* db, Cursor* now, std::string* why);

// Reads what the attached store holds after cursor `from`, in the caller's
// transaction (view->byPosition). A store that cannot answer from `from`
// (of another generation or format, `from` older than it keeps or not a
// position it handed out) gives true with present false and why. False
// with *error when a query fails.
bool ReadSinceCursor(sqlite3* db, const Cursor& from, View* view, std::string* error);

// Attaches the store of dbFolder to db (a connection to the files database,
// opened read-only, outside a transaction) under kSchema. False when there
// is no store.
bool AttachForReading(sqlite3* db, const std::string& dbFolder);

// Reads what the attached store holds since `since`, in the caller's
// transaction (so rows and store are one snapshot). False with *error when a
// query fails; a missing or foreign store gives true with present false.
bool Read(sqlite3* db, long long since, View* view, std::string* error);


}  // namespace changes
