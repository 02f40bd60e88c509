// The command line of `changed` (answer_request.h).
#include "tools/core/answer_request.h"

#include <cstring>

#include "tools/core/exit_codes.h"

namespace answer {

// Turns the command line of `changed` into a Request and refuses lines that contradict themselves.
// Parse runs the line through the shared option parser with the table from Options(), answers
// --help itself, and hands the rest to FromParsed, which checks the combinations and fills the
// request. No database is opened here: Locate and DatabaseSource::Fill act on the request later.
const char* const kCommand = "changed";

namespace {

// Written by hand beside the table in Options(), so an option added, renamed or dropped there
// needs its line here too.
const char* const kHelp =
    "Usage: dccatalog changed [--db DIR] [--since TIME | --since-cursor C | --cursor-file FILE]\n"
    "                         [--cursor] [--all] [--relative] [--names-only] [-0 | --json] ROOT\n"
    "\n"
    "Lists every entry of ROOT's catalogue whose row change time is at or after\n"
    "TIME, one full path a line, sorted (C-style in double quotes when it holds\n"
    "a control character, a backslash, a double quote or bytes that are not\n"
    "UTF-8). ROOT may be a folder inside a scanned tree: the answer is then\n"
    "about ROOT alone. TIME is seconds since the epoch or an\n"
    "ISO 8601 date (2024-05-01, 2024-05-01T12:00:00Z, ...; no zone: local\n"
    "time); the default is the databases' reference time. The databases are\n"
    "read, never changed.\n"
    "\n"
    "  -0, --null     end each path with a NUL byte instead of a newline\n"
    "  --json         one JSON object a line: path, path_b64 (only for a path\n"
    "                 that is not valid UTF-8: its exact bytes), type, size,\n"
    "                 mtime, ctime, time\n"
    "  --all          also what was deleted and moved since TIME (the change\n"
    "                 store): one status a line, A new, M changed, D deleted,\n"
    "                 R old new moved; --json adds status, \"from\" for a move\n"
    "                 and \"exists\":false for a deletion\n"
    "  --names-only   with --all: every path a copier must look at (new,\n"
    "                 changed, moved to, deleted, moved from), each once\n"
    "  --relative     paths relative to ROOT (ROOT itself is \".\")\n"
    "  --cursor       also give the cursor of the answer: with --json a last\n"
    "                 object {\"cursor\":...}, otherwise a line on stderr\n"
    "  --since-cursor C  what changed after cursor C, in the order the changes\n"
    "                 were applied (no second counted twice, whatever the clock\n"
    "                 did); exit 4 for a cursor of another catalogue or older\n"
    "                 than the change store keeps\n"
    "  --cursor-file FILE  since the cursor in FILE (none: exit 4, copy\n"
    "                 everything); the next cursor is written to FILE.new\n"
    "\n"
    "When a running watch holds the databases, the watch is asked instead.\n"
    "Exit status: 0 listed, 1 error, 2 usage, 3 the databases need a scan or\n"
    "a row's parent is missing, 4 (--all) TIME is older than what the change\n"
    "store holds: deletions and moves before it are not known, or TIME falls\n"
    "in a window nothing watched (a stop, lost events); copy everything.\n";

}  // namespace

const std::vector<cli::OptionSpec>& Options() {
    // Long name, short letter, whether a value follows. The '0' of null is the character typed as
    // -0, while a plain 0 means no short letter. FromParsed looks options up by these long names,
    // so a rename must be made in both.
    static const std::vector<cli::OptionSpec> k = {{"db", 'd', true},     {"since", 's', true},
                                                   {"null", '0', false},  {"json", 'j', false},
                                                   {"all", 0, false},     {"relative", 0, false},
                                                   {"names-only", 0, false}, {"cursor", 0, false},
                                                   {"since-cursor", 0, true}, {"cursor-file", 0, true}};
    return k;
}

const char* Help() { return kHelp; }

// Fields are filled while the checks run, so a refused line leaves *req partly written: use it
// only when the result is "".
std::string FromParsed(const cli::Parsed& p, Request* req) {
    // Checked first, as positional[0] is read below without another test.
    if (p.positional.size() != 1) return "expected one ROOT";
    const bool json = p.Has("json"), nul = p.Has("null");
    if (json && nul) return "-0 and --json cannot be combined";
    req->all = p.Has("all");
    req->relative = p.Has("relative");
    req->namesOnly = p.Has("names-only");
    if (json && req->namesOnly) return "--names-only and --json cannot be combined";
    req->haveSince = p.Has("since");
    // Without --since the time is not parsed and haveSince stays false, which makes Fill take the
    // databases' reference time.
    if (req->haveSince && !cli::ParseTime(p.Get("since"), &req->since)) return "--since: not a time: " + p.Get("since");
    req->giveCursor = p.Has("cursor");
    req->sinceCursor = p.Has("since-cursor");
    if (req->sinceCursor) {
        // Must come before haveSince is set below: up to here it still means that --since itself
        // was given.
        if (req->haveSince) return "--since and --since-cursor cannot be combined";
        std::string why;
        if (!changes::ParseCursor(p.Get("since-cursor"), &req->from, &why)) return "--since-cursor: " + why;
        // Keeps Fill from replacing the cursor's position with the reference time.
        req->haveSince = true;
        req->since = req->from.position;
    }
    req->root = p.positional[0];
    req->db = p.Get("db");
    req->verbose = p.Has("verbose");
    // Form and shape are chosen apart: --json alone gives kJson with kRows, --all --json gives
    // kJson with kChanges, and -0 alone gives kNul with kPaths.
    req->form = json ? Form::kJson : nul ? Form::kNul : Form::kLines;
    // --names-only without --all changes nothing: the plain list is paths
    // already.
    if (req->all) req->shape = req->namesOnly ? Shape::kNames : Shape::kChanges;
    else req->shape = json ? Shape::kRows : Shape::kPaths;
    return "";
}

int Parse(int argc, char** argv, cmdio::Io& io, Request* req, cli::Parsed* parsed) {
    cli::Parsed own;
    // A caller that passes parsed can also read options Request has no field for, such as
    // cursor-file.
    cli::Parsed& p = parsed ? *parsed : own;
    if (!cli::Parse(kCommand, argc, argv, Options(), &p)) return kExitUsage;
    // Comes before FromParsed, so --help works without a ROOT.
    if (p.Has("help")) {
        io.Out(kHelp, strlen(kHelp));
        return kExitOk;
    }
    if (!io.Served()) cli::ApplyLogOptions(p);
    std::string usage = FromParsed(p, req);
    if (!usage.empty()) return io.Usage(kCommand, usage);
    // Not 0, since kExitOk already means that the help was written and the command ends.
    return -1;
}

}  // namespace answer
