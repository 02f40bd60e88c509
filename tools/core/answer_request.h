// The question `dccatalog changed` is asked: its command line read into a
// plain request, apart from where the answer comes from and how it is
// written, so that anything that must look at a caller's options before
// running them (the control channel, a test) reads them the same way.
#pragma once

#include <string>
#include <vector>

#include "tools/core/change_store.h"
#include "tools/core/cli.h"
#include "tools/core/cmdio.h"

namespace answer {

// The command's name in its messages.
extern const char* const kCommand;

// How the lines are written: one a line (paths quoted), NUL-ended (-0), or
// one JSON object a line (--json).
enum class Form { kLines, kNul, kJson };

// What the answer lists.
enum class Shape {
    kPaths,    // the paths of the rows changed since T (neither --all nor --json)
    kRows,     // those rows with their values (--json without --all)
    kChanges,  // --all: one status a path (A, M, D, R)
    kNames,    // --all --names-only: every path a copier must look at, once
};

struct Request {
    std::string root;        // ROOT as given
    std::string db;          // --db as given, "" when not
    bool haveSince = false;  // --since given; else T is the databases' reference time
    long long since = 0;
    bool all = false, namesOnly = false, relative = false, verbose = false;
    Form form = Form::kLines;
    Shape shape = Shape::kPaths;
    // --cursor: the answer ends with its cursor. --since-cursor: what changed
    // after `from`, in the change store's own order (since is then its
    // position, and haveSince set).
    bool giveCursor = false, sinceCursor = false;
    changes::Cursor from;
};

// The options `changed` accepts (besides those cli::Parse always accepts).
const std::vector<cli::OptionSpec>& Options();

// The text of --help.
const char* Help();

// Reads a command line parsed against Options() into *req. "" on success,
// else the usage error to report (the command line is refused).
std::string FromParsed(const cli::Parsed& p, Request* req);

// The start of `changed`: parses argv, writes the help for --help, applies
// the log options (unless io is served for another process), then
// FromParsed. -1 when the command goes on with *req (and *parsed, when
// given, holds the parsed line); otherwise the exit status to return at once
// (kExitOk after the help, kExitUsage after a usage error was written).
int Parse(int argc, char** argv, cmdio::Io& io, Request* req, cli::Parsed* parsed = nullptr);

}  // namespace answer
