// TEMPORARY (tool engineer): weak stand-in until dc/ provides Verify. Remove.
#include "dc/db_access.h"
__attribute__((weak)) void DCSqliteDB::Verify(std::string) {}
