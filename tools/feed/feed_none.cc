// The change feed in a build without the NATS C client (feed.h): every
// entry point says that the feed is not built in.
#include "tools/core/cli.h"
#include "tools/core/exit_codes.h"
#include "tools/feed/feed.h"

namespace feed {

bool Available() { return false; }

std::unique_ptr<Publisher> StartPublisher(const Connection&, const std::string&, const Volume&, ChangedFn,
                                          std::string* why) {
    *why = "this dccatalog is built without the change feed (the NATS C client, Debian's libnats-dev, was not found)";
    return nullptr;
}

int RunFollow(int, char**) {
    cli::Error("follow", "this dccatalog is built without the change feed (the NATS C client, Debian's libnats-dev, "
                         "was not found)");
    return kExitError;
}

}  // namespace feed
