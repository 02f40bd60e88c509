// The command I/O of this process (stdout, stderr) and the shared helpers.
#include "tools/core/cmdio.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "tools/core/cli.h"
#include "tools/core/dblocation.h"
#include "tools/core/exit_codes.h"
#include "tools/core/output.h"

namespace cmdio {

void Io::Error(const char* command, const std::string& text) {
    Message(std::string("dccatalog: ") + command + ": " + text);
}

int Io::Usage(const char* command, const std::string& text) {
    Error(command, text);
    Message(std::string("Try 'dccatalog ") + command + " --help'.");
    return kExitUsage;
}

std::string Io::Absolute(const std::string& path, std::string* error) const {
    if (DirFd() < 0 || (!path.empty() && path[0] == '/')) return path;
    // The descriptor names the caller's folder whatever its path is now;
    // /proc gives that path.
    char link[64], buf[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", DirFd());
    if (!realpath(link, buf)) {
        *error = "cannot name the caller's working folder: " + cli::ErrnoText(errno);
        return "";
    }
    std::string base = buf;
    if (path.empty() || path == ".") return base;
    return (base == "/" ? "" : base) + "/" + path;
}

namespace {

class ProcessIo : public Io {
public:
    bool Out(const char* data, size_t len) override { return out::WriteAll(1, data, len); }
    void Message(const std::string& line) override { fprintf(stderr, "%s\n", line.c_str()); }
};

}  // namespace

Io& Process() {
    static ProcessIo io;
    return io;
}

int ResolveLocation(Io& io, const char* command, const std::string& root, const std::string& db,
                    dbloc::Location* loc, std::string* dbAbsolute) {
    std::string error;
    // Relative paths are the caller's: a served command gets its folder.
    std::string rootArg = io.Absolute(root, &error);
    std::string dbArg = db.empty() ? "" : io.Absolute(db, &error);
    if (rootArg.empty() || (!db.empty() && dbArg.empty())) {
        io.Error(command, error);
        return kExitError;
    }
    int rc = dbloc::Resolve(rootArg, dbArg, loc, &error);
    if (rc != kExitOk) {
        io.Error(command, error);
        return rc;
    }
    *dbAbsolute = dbArg;
    return kExitOk;
}

}  // namespace cmdio
