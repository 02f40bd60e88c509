// The control channel of a running watch: other processes (`changed`,
// `verify`) ask the watch that owns their database folder to run their
// command for them. A request is the command name followed by its
// arguments, each ended by a NUL byte; the client then shuts down its
// sending side. The answer begins with the decimal exit status and a
// newline; the rest is the command's standard output.
#pragma once

#include <string>

// Client. Asks the watch that owns dbFolder to run `request` and fills
// *answer. Returns false when no watch answered (none runs, or this process
// is itself serving a request); *answer is then unspecified. Main thread only.
bool AskRunningWatch(const std::string& dbFolder, const std::string& request, std::string* answer);

namespace watchsvc {

struct Watch;

// Server, used by the service. Creates the socket dbFolder's watch listens
// on: its descriptor, or -1 with errno set (EADDRINUSE when another watch
// already listens for dbFolder). Main thread only.
int Listen(const std::string& dbFolder);

// Answers one connected client: checks who it is, reads its request, has
// every event so far applied and the databases closed, runs the command and
// writes its answer. The caller closes client. Main thread only.
void Serve(Watch& w, int client);

}  // namespace watchsvc
