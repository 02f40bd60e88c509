// The cursor part of `dccatalog changed` (changed_cursor.h).
#include "tools/changed_cursor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/commands.h"
#include "tools/core/exit_codes.h"
#include "tools/core/output.h"

namespace changedcursor {

bool Emit(cmdio::Io& io, const char* cmd, bool json, const std::string& cursor) {
    if (!json) {
        io.Note(cmd, "cursor " + cursor);
        return true;
    }
    std::string line = "{\"cursor\":" + out::JsonString(cursor) + "}\n";
    return io.Out(line.data(), line.size());
}

int Verdict(cmdio::Io& io, const char* cmd, const std::string& root, bool all, bool haveStore,
            const changes::View& view) {
    if (!view.present) {
        io.Error(cmd, root + ": the changes since the cursor are not known (" +
                          (haveStore ? view.why : std::string("there is no change store")) +
                          "): copy everything once");
        return kExitIncomplete;
    }
    // The rows' own changes are complete after a kill (the pass gives every
    // entry it finds changed a new position); what went, only with --all.
    if (all && view.lost) {
        io.Error(cmd, root + ": the watch did not end in order after the cursor: what was deleted or moved "
                             "meanwhile is not known; copy everything once");
        return kExitIncomplete;
    }
    return -1;
}

namespace {

// Passes everything through to the caller's io and keeps the cursor of
// the answer: the message line Emit writes, or the JSON object it ends
// the data with (a path in the data is a JSON string, whose quotes are
// escaped, so no line of it begins the way that object does).
class CursorCatcher : public cmdio::Io {
public:
    CursorCatcher(cmdio::Io& to, const char* cmd) : to_(to), prefix_(std::string("dccatalog: ") + cmd + ": cursor ") {}
    bool Out(const char* data, size_t len) override {
        tail_.append(data, len);
        size_t start = 0;
        for (size_t nl; (nl = tail_.find('\n', start)) != std::string::npos; start = nl + 1) {
            static const char kHead[] = "{\"cursor\":\"";
            if (tail_.compare(start, sizeof kHead - 1, kHead) == 0) {
                size_t end = tail_.find('"', start + sizeof kHead - 1);
                if (end != std::string::npos && end < nl)
                    cursor_ = tail_.substr(start + sizeof kHead - 1, end - start - (sizeof kHead - 1));
            }
        }
        tail_.erase(0, start);
        // A line longer than any cursor object need not be kept whole.
        if (tail_.size() > 256) tail_.erase(0, tail_.size() - 256);
        return to_.Out(data, len);
    }
    void Message(const std::string& line) override {
        if (line.compare(0, prefix_.size(), prefix_) == 0) cursor_ = line.substr(prefix_.size());
        to_.Message(line);
    }
    int DirFd() const override { return to_.DirFd(); }
    bool Served() const override { return to_.Served(); }
    bool CommittedOnly() const override { return to_.CommittedOnly(); }
    const std::string& Cursor() const { return cursor_; }

private:
    cmdio::Io& to_;
    std::string prefix_, tail_, cursor_;
};

// Writes text to path (no symbolic link followed), durably. False with errno.
bool WriteFileAt(const std::string& path, const std::string& text) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = out::WriteAll(fd, text.data(), text.size()) && fsync(fd) == 0;
    int err = errno;
    close(fd);
    errno = err;
    return ok;
}

}  // namespace

int RunWithFile(int argc, char** argv, cmdio::Io& io, const char* cmd, const std::string& file) {
    // A watch answering for another process never opens files it names.
    if (io.Served()) return io.Usage(cmd, "--cursor-file is read and written by the caller, not by a watch");
    std::string error;
    const std::string path = io.Absolute(file, &error);
    if (path.empty()) {
        io.Error(cmd, error);
        return kExitError;
    }
    std::string text;
    bool have = false;
    {
        int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno != ENOENT) {
            io.Error(cmd, path + ": cannot read: " + cli::ErrnoText(errno));
            return kExitError;
        }
        if (fd >= 0) {
            char buf[256];
            ssize_t n;
            while ((n = read(fd, buf, sizeof buf)) > 0 && text.size() < 4096) text.append(buf, static_cast<size_t>(n));
            int err = errno;
            close(fd);
            if (n < 0) {
                io.Error(cmd, path + ": cannot read: " + cli::ErrnoText(err));
                return kExitError;
            }
            have = true;
        }
    }
    changes::Cursor from;
    if (have && !changes::ParseCursor(text, &from, &error)) {
        io.Error(cmd, path + ": " + error);
        return kExitUsage;
    }
    // The same request without the file, with the cursor given on the
    // command line: a running watch answers it as it answers any other.
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--cursor-file") {
            ++i;
            continue;
        }
        if (a.compare(0, 14, "--cursor-file=") == 0 || a == "--cursor") continue;
        args.push_back(a);
    }
    // After "--" only operands follow.
    size_t at = 1;
    while (at < args.size() && args[at] != "--") ++at;
    std::vector<std::string> extra = {"--cursor"};
    if (have) {
        extra.push_back("--since-cursor");
        extra.push_back(changes::FormatCursor(from));
    }
    args.insert(args.begin() + static_cast<long>(std::min(at, args.size())), extra.begin(), extra.end());
    std::vector<char*> av;
    for (std::string& a : args) av.push_back(&a[0]);
    av.push_back(nullptr);
    CursorCatcher catcher(io, cmd);
    int status = RunChangedTo(static_cast<int>(args.size()), av.data(), catcher);
    if (status != kExitOk && status != kExitIncomplete) return status;
    if (catcher.Cursor().empty()) {
        io.Error(cmd, "the answer gave no cursor: " + path + ".new is not written");
        return status == kExitOk ? kExitIncomplete : status;
    }
    if (!WriteFileAt(path + ".new", catcher.Cursor() + "\n")) {
        io.Error(cmd, path + ".new: cannot write: " + cli::ErrnoText(errno));
        return kExitError;
    }
    if (!have) {
        io.Error(cmd, path + ": no cursor yet: copy everything once, then rename " + path + ".new to it");
        return kExitIncomplete;
    }
    return status;
}

}  // namespace changedcursor
