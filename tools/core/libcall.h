// Turning the library's exceptions into the tool's one-line causes.
#pragma once

#include <exception>
#include <string>

class QzException;
class DCSqliteDB;

namespace libcall {

// A short cause for a library failure: the exception's text, with a plain
// cause in front for the failures a user can act on ("the disk is full",
// "permission denied", "locked by another process").
std::string Describe(const std::exception& e);
std::string Describe(const QzException& e);

}  // namespace libcall
