// Shared pieces of the volume tests: a fixture with a temporary registry root
// holding freshly created catalogue files and a mount table file of the
// test's own, and small helpers to run SQL on the catalogue and read it back.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "platform/QZPlatformInfo.h"
#include "platform/QzMntTab.h"
#include "tests/support/fixtures.h"
#include "volumes/catalogue_init.h"

namespace voltest {

// Rows of a query as text; SQL NULL is "<NULL>". Fails the test on an error.
inline std::vector<std::vector<std::string>> Query(const std::string& dbPath,
                                                   const std::string& sql) {
    std::vector<std::vector<std::string>> rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << "cannot open " << dbPath;
        sqlite3_close(db);
        return rows;
    }
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
        sqlite3_close(db);
        return rows;
    }
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int c = 0; c < sqlite3_column_count(st); ++c) {
            const unsigned char* t = sqlite3_column_text(st, c);
            row.push_back(t ? reinterpret_cast<const char*>(t) : "<NULL>");
        }
        rows.push_back(row);
    }
    if (rc != SQLITE_DONE) ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rows;
}

inline void Exec(const std::string& dbPath, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    char* err = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(db);
}

// SQL string literal for test statements.
inline std::string Lit(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        out += c;
        if (c == '\'') out += '\'';
    }
    return out + "'";
}

// A mount-table field with blanks, tabs, newlines and backslashes escaped
// the way the kernel writes them.
inline std::string MntField(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == ' ') out += "\\040";
        else if (c == '\t') out += "\\011";
        else if (c == '\n') out += "\\012";
        else if (c == '\\') out += "\\134";
        else out += c;
    }
    return out;
}

struct Mount {
    std::string device;
    std::string mountPoint;
    std::string type;
};

// Registry root with new catalogue files, and a mount table of our own.
class CatalogueTest : public dctest::RegistryTest {
protected:
    void SetUp() override {
        RegistryTest::SetUp();
        CreateCatalogueFiles();
        mountTable_ = tmp_.path() + "/mounts";
        dctest::WriteFile(mountTable_, "");
        QzMntTab::SetTableFile(mountTable_);
    }
    void TearDown() override {
        QzMntTab::SetTableFile("");
        RegistryTest::TearDown();
    }

    void WriteMounts(const std::vector<Mount>& mounts) {
        std::string s;
        for (const Mount& m : mounts)
            s += MntField(m.device) + " " + MntField(m.mountPoint) + " " + MntField(m.type) +
                 " rw 0 0\n";
        dctest::WriteFile(mountTable_, s);
    }
    // A folder under the temporary folder, created with its parents.
    std::string Dir(const std::string& rel) {
        std::string p = tmp_.path() + "/" + rel;
        dctest::MakeDirs(p);
        return p;
    }
    std::string VolumeDb() const { return qzpaths::VolumeDb(); }
    std::string FsTypeDb() const { return qzpaths::FsTypeDb(); }

    std::string mountTable_;
};

}  // namespace voltest
