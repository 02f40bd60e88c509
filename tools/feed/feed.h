// The change feed (docs/feed.md): every committed change of a watched
// volume, published from the change store to a NATS JetStream stream under
// "dccatalog.<host>.<volume>", in the order of the store's positions, at
// least once; and `dccatalog follow`, which prints such a stream in the
// forms of `changed`. Built with the NATS C client when CMake finds it
// (DC_HAVE_FEED); without it every entry point says so and fails.
#pragma once

#include <memory>
#include <string>

#include "tools/core/cmdio.h"

namespace feed {

// True when this build has the feed.
bool Available();

// Where the feed's server is and how to reach it. No secret is ever taken
// from the command line: a user and password or a token come from a file
// only root may read (ReadCredentials).
struct Connection {
    std::string url;        // nats://host:port or tls://host:port; no user info
    std::string credsFile;  // "" or a root-only file: "user=", "password=" or "token=" lines
    std::string caFile;     // "" or the CA certificates that verify the server (TLS)
};

// Checks c: a URL without user info (a secret there would be readable in
// /proc), and a credentials file that exists, is a regular file owned by
// root and readable by nobody else. False with *why.
bool CheckConnection(const Connection& c, std::string* why);

// The subject token of a host name: letters, digits, '-' and '_' as they
// are, every other byte (dots, wildcards, blanks) as "~" and two hex digits,
// so no host name makes two tokens or a wildcard.
std::string HostToken(const std::string& host);

// What a publisher serves: one volume's catalogue.
struct Volume {
    std::string root;      // the tree's path (its databases' ROOT)
    std::string dbFolder;  // its database folder
    std::string id;        // the volume's identity (file-system UUID, else "dev-<devt hex>")
};

// `changed` run in this process for the publisher.
using ChangedFn = int (*)(int argc, char** argv, cmdio::Io& io);

// Publishes the committed changes of one volume on a thread of its own:
// the watch never waits for it. At start it asks the stream for the last
// message of the volume's subject and goes on after its cursor; while the
// server is away the store keeps the changes. Start returns null with *why
// when the options are unusable; the thread itself retries forever.
class Publisher {
public:
    virtual ~Publisher() = default;
    // Asks the thread to look now (a commit happened); any thread.
    virtual void Poke() = 0;
    // Ends the thread (bounded: it waits for at most one publish).
    virtual void Stop() = 0;
};
std::unique_ptr<Publisher> StartPublisher(const Connection& c, const std::string& host, const Volume& v,
                                          ChangedFn changed, std::string* why);

// `dccatalog follow URL ...` (docs/feed.md); argv[0] is "follow".
int RunFollow(int argc, char** argv);

// The volume id of a watched tree: the UUID of its file system, else the
// device number.
std::string VolumeIdOf(const std::string& root, unsigned long long devt);

}  // namespace feed
