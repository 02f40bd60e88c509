// The cursors of `dccatalog changed` (docs/dccatalog.md): `--cursor` gives
// the position the answer reaches, `--since-cursor C` answers what changed
// after C in the change store's own order (so neither a clock stepped back
// nor changes in the second of the last answer make it miss or repeat
// anything), and `--cursor-file FILE` keeps an agent's cursor in a file.
// The request (core/answer_request.h) reads the cursor options and the
// source reads since a cursor; this is the rest: the cursor file, how the
// cursor is given and when such an answer is incomplete.
#pragma once

#include <string>
#include <vector>

#include "tools/core/change_store.h"
#include "tools/core/cli.h"
#include "tools/core/cmdio.h"

namespace changedcursor {

// `changed ... --cursor-file FILE`, run by the caller's process: reads the
// cursor in FILE (relative to io's folder), answers since it (argv without
// --cursor-file, with --since-cursor and --cursor, through a running watch
// when one holds the databases) and writes the cursor of the answer to
// FILE.new, which the agent renames over FILE once its copy has succeeded.
// Without FILE the answer is the one without a cursor, FILE.new is written
// and the status is 4: copy everything once. Returns the exit status.
int RunWithFile(int argc, char** argv, cmdio::Io& io, const char* cmd, const std::string& file);

// The cursor of the answer: with --json the last line of the data, a JSON
// object {"cursor":"..."}; otherwise a line "cursor C" on stderr. False
// with errno when the data cannot be written.
bool Emit(cmdio::Io& io, const char* cmd, bool json, const std::string& cursor);

// The status of an answer since a cursor once it is written: -1 when it
// is complete, otherwise 4 after telling io why (the store cannot answer
// from the cursor, or with --all the cursor lies in a window a kill lost).
int Verdict(cmdio::Io& io, const char* cmd, const std::string& root, bool all, bool haveStore,
            const changes::View& view);

}  // namespace changedcursor
