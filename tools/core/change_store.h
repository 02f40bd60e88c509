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
#include <vector>

class DCSqliteDB;

namespace changes {

// File name of the store inside a database folder.
extern const char* const kStoreName;
// Format version kept in DC_STORE.VERSION. Version 1 (whose SINCE was the
// second before its horizon, or minutes before after a full scan) is still
// read, and brought to this version at the next open for work.
constexpr int kFormatVersion = 2;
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
    std::vector<Event> events;   // TIME >= T, in the order they happened
};

// Attaches the store of dbFolder to db (a connection to the files database,
// opened read-only, outside a transaction) under kSchema. False when there
// is no store.
bool AttachForReading(sqlite3* db, const std::string& dbFolder);

// Reads what the attached store holds since `since`, in the caller's
// transaction (so rows and store are one snapshot). False with *error when a
// query fails; a missing or foreign store gives true with present false.
bool Read(sqlite3* db, long long since, View* view, std::string* error);

}  // namespace changes
