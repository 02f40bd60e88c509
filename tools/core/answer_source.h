// Where the answer of `changed` comes from. Locate() finds the catalogue a
// ROOT is answered from (its own, or the enclosing tree's for a sub-folder);
// then each source in turn is asked: a running watch answers whole (it runs
// the same queue and formats in its own process, over its databases, and
// its bytes and exit status are copied to the caller), or the databases are
// read into the queue here. A new way to fill the queue (another store,
// another kind of start point) is one more Source; the rules and formats
// stay as they are.
#pragma once

#include <string>

#include "tools/core/answer_queue.h"
#include "tools/core/answer_request.h"
#include "tools/core/cmdio.h"
#include "tools/core/dblocation.h"

namespace answer {

// The catalogue a request is answered from.
struct Target {
    dbloc::Location loc;  // the catalogued tree's databases (for a sub-folder: the enclosing tree's)
    std::string db;       // the absolute --db, "" when not given
    std::string subtree;  // the sub-folder ROOT inside loc.root, "" for the tree itself
};

// Resolves req's ROOT and --db against io's folder into *at (writing the
// --verbose note). kExitOk, or the exit status after the error was written
// to io.
int Locate(const Request& req, cmdio::Io& io, Target* at);

// What a source did with a request.
struct Outcome {
    enum Kind {
        kNotHere,  // this source cannot answer: ask the next
        kQueued,   // the queue is filled: settle and write it
        kDone,     // answered (or failed, the error written to io): exit with status
    } kind = kNotHere;
    int status = 0;
};

class Source {
public:
    virtual ~Source() = default;
    // Answers req for at, filling *q (which the caller made for req and at),
    // or says why not. Writes its errors to io.
    virtual Outcome Fill(const Request& req, const Target& at, Queue* q, cmdio::Io& io) = 0;
};

// The databases of at, read through a read-only connection in one short
// transaction (rows and change store as one snapshot), so that a writer
// waits at most for the query itself. A reader that may not write them (a
// backup agent's own user) checks the TIME row in that transaction instead
// of through the library's open. Never changes the databases.
class DatabaseSource : public Source {
public:
    Outcome Fill(const Request& req, const Target& at, Queue* q, cmdio::Io& io) override;
};

}  // namespace answer
