// `dccatalog changed ROOT`: the backup agent's question, every entry whose
// row change time is at or after a time, with its full path. The answer is
// built as git builds a diff: the request is read (core/answer_request.h), a
// source fills one queue of lines (a running watch, or the databases:
// core/answer_source.h), the queue's rules settle the letters and a
// sub-folder ROOT (core/answer_queue.h), and a format writes it
// (core/answer_format.h).
#include <cerrno>
#include <string>

#include "tools/changed_cursor.h"
#include "tools/commands.h"
#include "tools/core/answer_format.h"
#include "tools/core/answer_queue.h"
#include "tools/core/answer_request.h"
#include "tools/core/answer_source.h"
#include "tools/core/cli.h"

namespace {

// A running watch answers first, whatever the lock files say: while it
// rebuilds the catalogue they are removed, recreated and released, and the
// databases are incomplete until its rebuild is done. It does not answer a
// caller of another user, who goes on by itself. The watch's own message
// lines come with its answer, among them why an answer is incomplete.
class RunningWatchSource : public answer::Source {
public:
    RunningWatchSource(int argc, char** argv) : argc_(argc), argv_(argv) {}
    answer::Outcome Fill(const answer::Request&, const answer::Target& at, answer::Queue*, cmdio::Io& io) override {
        int status = 0;
        if (!AnsweredByRunningWatch(at.loc.dbFolder, argc_, argv_, io, &status)) return {};
        return {answer::Outcome::kDone, status};
    }

private:
    int argc_;
    char** argv_;
};

}  // namespace

int RunChanged(int argc, char** argv) { return RunChangedTo(argc, argv, cmdio::Process()); }

int RunChangedTo(int argc, char** argv, cmdio::Io& io) {
    answer::Request req;
    cli::Parsed parsed;
    if (int rc = answer::Parse(argc, argv, io, &req, &parsed); rc >= 0) return rc;
    if (parsed.Has("cursor-file"))
        return changedcursor::RunWithFile(argc, argv, io, answer::kCommand, parsed.Get("cursor-file"));
    answer::Target at;
    if (int rc = answer::Locate(req, io, &at); rc != kExitOk) return rc;
    answer::Queue q(req.shape, at.loc.root, at.subtree, req.relative);
    RunningWatchSource watch(argc, argv);
    answer::DatabaseSource databases;
    for (answer::Source* s : {static_cast<answer::Source*>(&watch), static_cast<answer::Source*>(&databases)}) {
        answer::Outcome o = s->Fill(req, at, &q, io);
        if (o.kind == answer::Outcome::kDone) return o.status;
        if (o.kind == answer::Outcome::kQueued) break;
    }
    q.Settle();
    const bool haveCursor = q.NextCursor().generation != 0;
    if (!answer::WriteAll(q, req.form, io) ||
        (req.giveCursor && haveCursor &&
         !changedcursor::Emit(io, answer::kCommand, req.form == answer::Form::kJson,
                              changes::FormatCursor(q.NextCursor())))) {
        io.Error(answer::kCommand, std::string("cannot write the output: ") + cli::ErrnoText(errno));
        return kExitError;
    }
    if (q.Orphans() > 0) return q.Verdict(io);
    if (req.giveCursor && !haveCursor) {
        io.Error(answer::kCommand, at.loc.root + ": no cursor can be given (" + q.CursorWhy() + ")");
        if (!req.sinceCursor) return kExitIncomplete;
    }
    if (req.sinceCursor) {
        // A copy built from committed answers alone (the feed) holds nothing
        // of what a kill took back: the window it lost is no gap for it.
        if (int v = changedcursor::Verdict(io, answer::kCommand, at.loc.root, req.all && !io.CommittedOnly(),
                                           q.StoreAttached(), q.View());
            v >= 0)
            return v;
    }
    return q.Verdict(io);
}
