// Where a command's data, messages and relative paths go. A command run in
// this process for the user writes to stdout and stderr and resolves paths
// against the working folder; the same command run inside a running watch
// for another process writes into that process's connection and resolves
// paths against the working folder it passed. Nothing process-wide (the
// working folder, stdout, the library log) changes for a request.
#pragma once

#include <cstddef>
#include <string>

namespace dbloc {
struct Location;
}

namespace cmdio {

class Io {
public:
    virtual ~Io() = default;
    // Writes data (the command's standard output). False with errno set when
    // it cannot be written.
    virtual bool Out(const char* data, size_t len) = 0;
    // Writes one message line (no newline in line) to the caller's stderr.
    virtual void Message(const std::string& line) = 0;
    // The folder relative paths are resolved against: a descriptor, or -1
    // for this process's working folder.
    virtual int DirFd() const { return -1; }
    // True when the command runs inside a watch for another process: it then
    // leaves the process's log settings alone and never asks a watch itself.
    virtual bool Served() const { return false; }
    // Called once ROOT is resolved into loc, before anything is read: 0 (go
    // on), or the exit status after a message, when the caller may not be
    // answered about loc (a reader of a watch's readers' socket asking about
    // databases other than that socket's).
    virtual int Admit(const char* command, const dbloc::Location& loc) {
        (void)command;
        (void)loc;
        return 0;
    }
    // True when the command reads the databases as last committed, without
    // the library's open (which a process holding them for work would
    // refuse): the change feed's publisher, inside the watch.
    virtual bool CommittedOnly() const { return false; }

    // "dccatalog: CMD: TEXT" as an error or an informative message.
    void Error(const char* command, const std::string& text);
    void Note(const char* command, const std::string& text) { Error(command, text); }
    // Usage error as cli::Usage words it; returns kExitUsage.
    int Usage(const char* command, const std::string& text);
    // path itself when it is absolute or DirFd() is -1; otherwise path
    // joined to the folder of DirFd() (its canonical path), or "" with
    // *error set when that folder cannot be named.
    std::string Absolute(const std::string& path, std::string* error) const;
};

// Resolves a command's ROOT and --db (db empty when not given) against the
// caller's folder into *loc. kExitOk with *dbAbsolute set to the absolute
// --db ("" when not given); otherwise the error is written to io for command
// and its exit code returned.
int ResolveLocation(Io& io, const char* command, const std::string& root, const std::string& db,
                    dbloc::Location* loc, std::string* dbAbsolute);

// stdout, stderr and the working folder of this process.
Io& Process();

}  // namespace cmdio
