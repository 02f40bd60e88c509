// `dccatalog dump FILE`: every record of a swap or journal file as printRawCmd
// text, one blank line between records; malformed records are reported on
// stderr with their offset.
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "jrn/flr_jrn.h"
#include "tools/commands.h"
#include "tools/core/cli.h"
#include "tools/core/output.h"
#include "tools/core/records.h"

// Loads one file, then pulls records from a records::Reader until it reports the end or a broken
// framing. Each record is decoded with decodeRawCmdBounded, formatted by printRawCmd into a buffer
// that is reused, and written at once. Bad records and a broken framing set the exit status but
// keep what was already printed, while a failed write ends the run.
static const char* kDumpHelp =
    "Usage: dccatalog dump [--format auto|swap|raw] FILE\n"
    "\n"
    "Prints every journal record of FILE in the library's dump form, records\n"
    "separated by a blank line. FILE is a swap file (records framed by a 2-byte\n"
    "length, as the journal buffers write them) or a plain journal file (records\n"
    "back to back); --format chooses, auto (the default) tells them apart.\n"
    "A malformed record is reported on stderr with its offset and skipped; a\n"
    "framing that cannot be followed ends the dump.\n"
    "\n"
    "Exit status: 0 all records printed, 1 a malformed record or an unreadable\n"
    "file, 2 usage.\n";

int RunDump(int argc, char** argv) {
    const char* cmd = "dump";
    cli::Parsed p;
    if (int rc = cli::Begin(cmd, argc, argv, {{"format", 'f', true}}, kDumpHelp, &p); rc >= 0) return rc;
    if (p.positional.size() != 1) return cli::Usage(cmd, "expected one FILE");
    records::Framing framing = records::Framing::kAuto;
    if (p.Has("format") && !records::ParseFraming(p.Get("format"), &framing))
        return cli::Usage(cmd, "--format must be auto, swap or raw");
    const std::string& file = p.positional[0];
    records::Reader reader;
    std::string error;
    if (!reader.Load(file, &error)) {
        cli::Error(cmd, error);
        return kExitError;
    }
    reader.SetFraming(framing);

    // printRawCmd writes at most the record's strings plus fixed labels; a
    // record is at most 32767 bytes in a swap file, 16 MiB in a plain file.
    std::vector<char> text;
    int rc = kExitOk;
    bool first = true;
    records::Raw rec;
    std::string problem;
    for (;;) {
        records::Reader::Status s = reader.Next(&rec, &problem);
        if (s == records::Reader::kEnd) break;
        // Without a framing to follow, the start of the next record is unknown, so the loop ends
        // here; a record that merely fails to decode is skipped below and reading goes on.
        if (s == records::Reader::kBroken) {
            cli::Error(cmd, file + ": " + problem);
            rc = kExitError;
            break;
        }
        FlrJrnCommandRaw c;
        if (decodeRawCmdBounded(rec.data, rec.len, &c) != 0) {
            char b[160];
            snprintf(b, sizeof b, "offset %zu: malformed record (%zu bytes), skipped", rec.offset, rec.len);
            cli::Error(cmd, file + ": " + b);
            rc = kExitError;
            continue;
        }
        // A 100-byte record asks for 4296 bytes. The buffer only grows, so a later, shorter record
        // reuses it as it is.
        size_t need = rec.len * 2 + 4096;
        if (text.size() < need) text.resize(need);
        printRawCmd(text.data(), (int)text.size(), &c);
        // The blank line goes before every printed record but the first, and first is cleared only
        // after a successful decode, so skipped records leave no stray separators.
        std::string block = first ? "" : "\n";
        // Appending from the pointer stops at the terminating zero, so remains of an earlier,
        // longer record are not printed.
        block += text.data();
        block += '\n';
        first = false;
        if (!out::WriteAll(1, block.data(), block.size())) {
            cli::Error(cmd, std::string("cannot write the output: ") + cli::ErrnoText(errno));
            return kExitError;
        }
    }
    return rc;
}
