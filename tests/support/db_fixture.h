// Test fixture with a freshly created volume database pair, opened for work,
// plus helpers for synthetic scan records and identifiers. Reusable by any
// area that needs an open DCSqliteDB (or a specialisation) on real files.
#pragma once

#include <sys/stat.h>

#include <map>
#include <memory>
#include <string>

#include "dc/db_access.h"
#include "tests/support/fixtures.h"
#include "tests/support/tree_builder.h"

namespace dctest {

// A distinct identifier for every n (bytes spread over all four 48-bit parts).
fsf_fid MakeFid(unsigned long long n);

// A scan record with the given name, mode and size; times all `t`, nlink 1.
StatFidName_s MakeRecord(const std::string& name, unsigned int mode, long long size = 0,
                         long long t = 1000000000);

// RegistryTest plus `db`, a DB of type T created and opened (OpenHandle(false,
// false)) in "<tmp>/vol/.DATACLASS_1" at SetUp and closed at TearDown.
template <class T = DCSqliteDB>
class OpenDbTest : public RegistryTest {
protected:
    void SetUp() override {
        RegistryTest::SetUp();
        MakeDirs(tmp_.path() + "/vol");
        Reopen(true);
    }
    void TearDown() override {
        if (db && db->FilesHandle()) db->CloseHandle(0, false);
        db.reset();
        RegistryTest::TearDown();
    }
    // Closes (when open) and opens a new object; create: CreateDb first.
    void Reopen(bool create = false) {
        if (db && db->FilesHandle()) db->CloseHandle(0, false);
        db.reset(new T(Folder()));
        if (create) db->CreateDb();
        ASSERT_TRUE(db->OpenHandle(false, false));
    }
    std::string Folder() const { return tmp_.path() + "/vol/.DATACLASS_1"; }
    sqlite3* Files() const { return db->FilesHandle()->db_m; }
    sqlite3* Fids() const { return db->FidHandle()->db_m; }

    // Inserts a record and returns its FILES key.
    unsigned long long Add(StatFidName_s rec, unsigned long long pinode, int type = 7) {
        db->Insert(&rec, pinode, type);
        return db->FilesHandle()->LastInsertRowId();
    }
    // Every FILES row points at a FIDS row that points back, and vice versa.
    void ExpectLinked() {
        auto files = ReadFilesRows(Files());
        auto fids = ReadFidsRows(Fids());
        ASSERT_EQ(files.size(), fids.size());
        std::map<long long, long long> back;
        for (const auto& f : fids) back[f.fidsRowId] = f.filesRowId;
        for (const auto& r : files) {
            ASSERT_TRUE(back.count(r.fidRowId)) << r.name;
            EXPECT_EQ(r.inode, back[r.fidRowId]) << r.name;
        }
    }

    std::unique_ptr<T> db;
};

}  // namespace dctest
