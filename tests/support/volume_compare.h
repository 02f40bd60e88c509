// Compares two catalogues of one volume, e.g. a live one against a fresh
// full scan: every FILES column but TIME (the row's change time is when it
// was written) and the row's identifier in FIDS, keyed by the entry's path
// (row numbers differ between catalogues).
#pragma once

#include <map>
#include <string>

namespace dctest {

// Path (from the root, "" for the root itself) -> the row's columns as text.
// Fills *error and returns false when the databases in dbFolder cannot be read.
bool CatalogueByPath(const std::string& dbFolder, std::map<std::string, std::string>* rows,
                     std::string* error);

// "" when the two catalogues hold the same entries with the same columns;
// else one line per difference (at most 20), naming the path.
std::string CompareCatalogues(const std::string& dbFolderA, const std::string& dbFolderB);

}  // namespace dctest
