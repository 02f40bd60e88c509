// The formats of a `changed` answer: each writes the settled items of the
// queue (answer_queue.h) and nothing else decides what is listed. Lines:
// a path a line, C-style quoted when it must be (out::AppendQuotedPath), a
// status and a tab before it with --all; -0: the same fields NUL-ended and
// never quoted; --json: one object a line. Plain functions.
#pragma once

#include <string>

#include "tools/core/answer_queue.h"
#include "tools/core/answer_request.h"
#include "tools/core/cmdio.h"

namespace answer {

// Appends the bytes of one item in form to *out.
void AppendItem(Form form, const Item& item, std::string* out);

// Writes every item of q in form to io, 64 KiB at a time. True when all of
// it was taken; false with errno set when io refused a write (what came
// before it was written).
bool WriteAll(const Queue& q, Form form, cmdio::Io& io);

}  // namespace answer
