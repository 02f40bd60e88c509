// The formats of a `changed` answer (answer_format.h).
#include "tools/core/answer_format.h"

#include "tools/core/output.h"

namespace answer {
namespace {

// Writes one member without a leading comma, which is the caller's job. JSON text must be valid
// UTF-8 but a path may be any bytes, so an invalid one gets a second member with the exact bytes:
// "from" is followed by "from_b64".
void AppendJsonPath(std::string* out, const char* key, std::string_view path) {
    const std::string p(path);
    *out += '"';
    *out += key;
    *out += "\":" + out::JsonString(p);
    if (!out::IsValidUtf8(p)) {
        *out += ",\"";
        *out += key;
        *out += "_b64\":\"" + out::Base64(p) + "\"";
    }
}

// Starts with a comma, so it may only follow a member already written to the same object.
void AppendJsonRow(std::string* out, const changes::Row& r) {
    *out += ",\"type\":\"";
    *out += out::TypeName(r.type);
    *out += "\",\"size\":" + std::to_string(r.size) + ",\"mtime\":" + std::to_string(r.mtime) +
            ",\"ctime\":" + std::to_string(r.ctime) + ",\"time\":" + std::to_string(r.time);
}

// Two lowercase digits per byte, high half first: byte 0x4a gives "4a", and 24 bytes give 48
// digits. The unsigned loop variable keeps bytes from 0x80 up from becoming negative indexes.
std::string FidHex(const std::string& fid) {
    static const char* k = "0123456789abcdef";
    std::string h;
    for (unsigned char c : fid) {
        h.push_back(k[c >> 4]);
        h.push_back(k[c & 15]);
    }
    return h;
}

// The path comes first and unconditionally, so every later part can begin with a comma. A 'D' item
// must carry an event or a row, since the row is dereferenced when there is no event.
void AppendJson(const Item& it, std::string* out) {
    *out += '{';
    AppendJsonPath(out, "path", it.path);
    if (it.status == 'R') {
        *out += ',';
        AppendJsonPath(out, "from", it.from);
    }
    if (it.status != 0) {
        *out += ",\"status\":\"";
        out->push_back(it.status);
        *out += '"';
    }
    if (it.status != 'D') {
        // Items made from bare paths or names have no row; their object holds the path alone.
        if (it.row) AppendJsonRow(out, *it.row);
    } else {
        // What went is known from its deletion or move away, or from the
        // row of the entry that left the path.
        *out += ",\"exists\":false,\"type\":\"";
        *out += out::TypeName(it.event ? it.event->type : it.row->type);
        *out += "\",\"time\":" + std::to_string(it.event ? it.event->time : it.row->time);
        // A deletion known only from a row has no event and so no fid; one of another length is
        // left out too.
        if (it.event && it.event->fid.size() == 24) *out += ",\"fid\":\"" + FidHex(it.event->fid) + "\"";
    }
    *out += "}\n";
}

// Lines and -0 share their fields; only the separators and the quoting
// differ.
void AppendFields(const Item& it, bool nul, std::string* out) {
    // With -0 both are NUL, so a reader splits fields by count: 'R' has three, such as R, old,
    // new; other letters have two.
    const char sep = nul ? '\0' : '\t', end = nul ? '\0' : '\n';
    auto path = [&](std::string_view p) {
        if (nul) out->append(p.data(), p.size());
        else out::AppendQuotedPath(out, p.data(), p.size());
    };
    if (it.status != 0) {
        out->push_back(it.status);
        out->push_back(sep);
        // The old path precedes the new one, giving "R", "old", "new" in that order.
        if (it.status == 'R') {
            path(it.from);
            out->push_back(sep);
        }
    }
    path(it.path);
    out->push_back(end);
}

}  // namespace

void AppendItem(Form form, const Item& item, std::string* out) {
    if (form == Form::kJson) AppendJson(item, out);
    else AppendFields(item, form == Form::kNul, out);
}

// Call it after Queue::Settle, which sorts the items and builds the entries that Size and At read.
bool WriteAll(const Queue& q, Form form, cmdio::Io& io) {
    std::string buf;
    buf.reserve(1 << 16);
    const size_t n = q.Size();
    for (size_t i = 0; i < n; ++i) {
        AppendItem(form, q.At(i), &buf);
        // Tested after a whole item was added, so a block can exceed 64 KiB by part of one item,
        // and no item is split between writes.
        if (buf.size() >= (1 << 16)) {
            if (!io.Out(buf.data(), buf.size())) return false;
            buf.clear();
        }
    }
    // Sends the remainder; for an empty queue this is a single write of zero bytes.
    return io.Out(buf.data(), buf.size());
}

}  // namespace answer
