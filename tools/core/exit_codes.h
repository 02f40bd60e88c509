// The exit statuses of every dccatalog command (documented in
// docs/dccatalog.md), shared by the commands and the parts below them.
#pragma once

enum ExitCode {
    kExitOk = 0,       // done
    kExitError = 1,    // failed; one line on stderr says what and why
    kExitUsage = 2,    // bad command line
    kExitDiffer = 3,   // differences found, or the databases need a (re)scan
    kExitIncomplete = 4,  // `changed --all`: the change store does not reach back to the time asked for
};
