// The change feed over NATS JetStream (feed.h, docs/feed.md): the
// publisher's thread and `dccatalog follow`.
//
// A message (version 1) is one JSON object:
//   {"v":1,"type":"change","host":H,"volume":V,"from":C0,"cursor":C1,"n":I,"of":N,"change":{...}}
// where change is one line of `changed --since-cursor C0 --all --json
// --relative` and the N messages of one answer (a batch) share from and
// cursor; or {"v":1,"type":"resync","host":H,"volume":V,"cursor":C,"why":...}.
// Nats-Msg-Id is "<cursor>/<I>" (a resync: "<cursor>/resync").
#include <nats/nats.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "tools/core/change_store.h"
#include "tools/core/cli.h"
#include "tools/core/exit_codes.h"
#include "tools/core/output.h"
#include "tools/feed/feed.h"

namespace feed {

bool Available() { return true; }

namespace {

// Used by the publisher, which makes and queries the stream, and by follow, which subscribes to
// it, so one change here moves both sides together.
const char* const kStream = "DCCATALOG";
const char* const kCmd = "feed";

// ---- a small JSON reader for the feed's own messages ------------------------
// What follow reads is untrusted: anything that is not well-formed, too
// deep or too long is refused, never guessed at.

struct Json {
    // Value sets kind and fills just the member that goes with it; the rest keep their defaults. A
    // fresh Json is therefore already a null.
    enum Kind { kNull, kBool, kNum, kStr, kObj, kArr } kind = kNull;
    bool b = false;
    double num = 0;
    std::string raw;  // kNum: the text; kStr: the bytes
    // A list, not a map, so that WriteJson puts the members out in the order they came in.
    std::vector<std::pair<std::string, Json>> obj;
    std::vector<Json> arr;
    // A linear search: of two members with the same name the first wins. On anything but an object
    // obj is empty and the answer is null. The pointer leads into obj and is good until that
    // vector changes.
    const Json* Get(const std::string& k) const {
        for (const auto& m : obj)
            if (m.first == k) return &m.second;
        return nullptr;
    }
    // A missing member and one of another kind both come back as "", so a caller that tests for
    // emptiness covers the two at once.
    std::string Str(const std::string& k) const {
        const Json* j = Get(k);
        return j && j->kind == kStr ? j->raw : "";
    }
    // The conversion stops at the first character that is no digit, so 12.5 gives 12. The string
    // "3" is not a number here and gives dflt.
    long long Int(const std::string& k, long long dflt) const {
        const Json* j = Get(k);
        return j && j->kind == kNum ? strtoll(j->raw.c_str(), nullptr, 10) : dflt;
    }
};

// A recursive descent over the bytes from p_ to e_. They are not copied and need not end in a NUL,
// so the text must outlive the reader and reads are preceded by a bounds check. After a false the
// position and the partly filled output mean nothing: the whole parse is given up.
class JsonReader {
public:
    JsonReader(const char* p, size_t n) : p_(p), e_(p + n) {}
    bool Parse(Json* out) {
        if (!Value(out, 0)) return false;
        Ws();
        // Anything but blanks after the value is refused, so two objects run together do not pass
        // as the first one.
        return p_ == e_;
    }

private:
    void Ws() {
        while (p_ < e_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    }
    bool Lit(const char* s) {
        size_t n = strlen(s);
        // The length is compared first so that memcmp stays inside the text. A mismatch consumes
        // nothing, which lets Value try one literal after another.
        if (static_cast<size_t>(e_ - p_) < n || memcmp(p_, s, n) != 0) return false;
        p_ += n;
        return true;
    }
    // The lead byte carries the top bits and the bytes after it six bits each: U+20AC takes the
    // three-byte branch and gives e2 82 ac. String refuses lone surrogates, and its pairs end at
    // 0x10ffff, so four bytes are enough.
    static void Utf8(unsigned cp, std::string* s) {
        if (cp < 0x80) {
            s->push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            s->push_back(static_cast<char>(0xc0 | (cp >> 6)));
            s->push_back(static_cast<char>(0x80 | (cp & 0x3f)));
        } else if (cp < 0x10000) {
            s->push_back(static_cast<char>(0xe0 | (cp >> 12)));
            s->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
            s->push_back(static_cast<char>(0x80 | (cp & 0x3f)));
        } else {
            s->push_back(static_cast<char>(0xf0 | (cp >> 18)));
            s->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
            s->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
            s->push_back(static_cast<char>(0x80 | (cp & 0x3f)));
        }
    }
    // Takes exactly four digits of either case, the most significant first. A failure can leave p_
    // among them, which does not matter because the callers fail too.
    bool Hex4(unsigned* v) {
        if (e_ - p_ < 4) return false;
        *v = 0;
        for (int i = 0; i < 4; ++i) {
            char c = *p_++;
            int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (d < 0) return false;
            *v = *v * 16 + static_cast<unsigned>(d);
        }
        return true;
    }
    bool String(std::string* s) {
        if (p_ >= e_ || *p_ != '"') return false;
        ++p_;
        while (p_ < e_ && *p_ != '"') {
            unsigned char c = static_cast<unsigned char>(*p_++);
            // JSON wants control characters escaped. Bytes from 0x80 up go through unchanged.
            if (c < 0x20) return false;
            if (c != '\\') {
                s->push_back(static_cast<char>(c));
                continue;
            }
            if (p_ >= e_) return false;
            char x = *p_++;
            switch (x) {
                case '"': s->push_back('"'); break;
                case '\\': s->push_back('\\'); break;
                case '/': s->push_back('/'); break;
                case 'b': s->push_back('\b'); break;
                case 'f': s->push_back('\f'); break;
                case 'n': s->push_back('\n'); break;
                case 'r': s->push_back('\r'); break;
                case 't': s->push_back('\t'); break;
                case 'u': {
                    unsigned cp;
                    if (!Hex4(&cp)) return false;
                    if (cp >= 0xd800 && cp < 0xdc00) {
                        unsigned lo;
                        if (!Lit("\\u") || !Hex4(&lo) || lo < 0xdc00 || lo >= 0xe000) return false;
                        cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
                    } else if (cp >= 0xdc00 && cp < 0xe000) {
                        return false;
                    }
                    Utf8(cp, s);
                    break;
                }
                default: return false;
            }
        }
        // The loop ends at the end of the text as well as at a quote; without the closing quote
        // the string is refused.
        if (p_ >= e_) return false;
        ++p_;
        return true;
    }
    bool Value(Json* v, int depth) {
        // The outermost value has depth 0 and each object or array around a value adds one, so
        // depth 8 is still read and depth 9 is not. This bounds the recursion here and later in
        // WriteJson.
        if (depth > 8) return false;
        Ws();
        if (p_ >= e_) return false;
        char c = *p_;
        if (c == '{') {
            ++p_;
            v->kind = Json::kObj;
            Ws();
            // The empty object is dealt with ahead of the loop, since the loop demands a name.
            // That is also why {"a":1,} is refused: after the comma String finds a brace instead
            // of a quote.
            if (p_ < e_ && *p_ == '}') return ++p_, true;
            for (;;) {
                Ws();
                std::string k;
                if (!String(&k)) return false;
                Ws();
                if (p_ >= e_ || *p_++ != ':') return false;
                Json m;
                if (!Value(&m, depth + 1)) return false;
                v->obj.emplace_back(std::move(k), std::move(m));
                Ws();
                if (p_ < e_ && *p_ == ',') {
                    ++p_;
                    continue;
                }
                if (p_ < e_ && *p_ == '}') return ++p_, true;
                return false;
            }
        }
        if (c == '[') {
            ++p_;
            v->kind = Json::kArr;
            Ws();
            if (p_ < e_ && *p_ == ']') return ++p_, true;
            for (;;) {
                Json m;
                // After a comma a ']' starts no kind of value and fails here, so [1,] is refused
                // as well.
                if (!Value(&m, depth + 1)) return false;
                v->arr.push_back(std::move(m));
                Ws();
                if (p_ < e_ && *p_ == ',') {
                    ++p_;
                    continue;
                }
                if (p_ < e_ && *p_ == ']') return ++p_, true;
                return false;
            }
        }
        if (c == '"') {
            v->kind = Json::kStr;
            return String(&v->raw);
        }
        if (Lit("true")) return v->kind = Json::kBool, v->b = true, true;
        // b is left alone for false, and kind for null below: both rely on v being freshly
        // constructed.
        if (Lit("false")) return v->kind = Json::kBool, true;
        if (Lit("null")) return true;
        const char* s = p_;
        if (p_ < e_ && *p_ == '-') ++p_;
        while (p_ < e_ && ((*p_ >= '0' && *p_ <= '9') || *p_ == '.' || *p_ == 'e' || *p_ == 'E' || *p_ == '+' ||
                           *p_ == '-'))
            ++p_;
        // An empty run means that the byte starts no value at all. The limit of 32 characters
        // leaves room for any long long, which takes at most 20 with its sign.
        if (p_ == s || p_ - s > 32) return false;
        v->kind = Json::kNum;
        v->raw.assign(s, static_cast<size_t>(p_ - s));
        return true;
    }
    const char* p_;
    const char* e_;
};

bool ParseJson(const std::string& text, Json* out) {
    // A text of more than 1 MiB is turned away before any tree is built from it.
    if (text.size() > (1u << 20)) return false;
    return JsonReader(text.data(), text.size()).Parse(out);
}

// ---- the connection ---------------------------------------------------------

// Reads the credentials file (CheckConnection has vetted it): "user=",
// "password=" and "token=" lines; '#' starts a comment.
bool ReadCredentials(const std::string& file, std::string* user, std::string* password, std::string* token,
                     std::string* why) {
    // The "e" asks for close-on-exec, so a program started meanwhile does not inherit the open
    // file.
    FILE* f = fopen(file.c_str(), "re");
    if (!f) {
        *why = file + ": " + cli::ErrnoText(errno);
        return false;
    }
    char line[1024];
    int n = 0;
    while (fgets(line, sizeof line, f)) {
        ++n;
        std::string l = line;
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
        if (l.empty() || l[0] == '#') continue;
        // The first '=' splits the line, so password=a=b gives "a=b". Blanks are not trimmed and
        // belong to the value. A line without '=' is a key with an empty value, and a key given
        // twice keeps its last value.
        size_t eq = l.find('=');
        std::string k = eq == std::string::npos ? l : l.substr(0, eq), v = eq == std::string::npos ? "" : l.substr(eq + 1);
        if (k == "user") *user = v;
        else if (k == "password") *password = v;
        else if (k == "token") *token = v;
        else {
            // The line may hold a secret: only its number is said.
            *why = file + ": line " + std::to_string(n) + " is not user=, password= or token=";
            fclose(f);
            return false;
        }
    }
    fclose(f);
    return true;
}

// Owns the handles of one connection. Connect fills them in the order opts, nc, js and can stop in
// between, so any of them may still be null here. They are destroyed in the reverse order because
// the context works on the connection.
struct Nats {
    natsOptions* opts = nullptr;
    natsConnection* nc = nullptr;
    jsCtx* js = nullptr;
    ~Nats() {
        jsCtx_Destroy(js);
        if (nc) natsConnection_Destroy(nc);
        natsOptions_Destroy(opts);
    }
};

// Connects (retrying in the background when the server is away, if
// retry), the JetStream context with jo (null: the defaults). False with
// *why (no secret in it).
bool Connect(const Connection& c, bool retry, Nats* n, std::string* why, jsOptions* jo = nullptr) {
    // Checked before the list below is split, so an '@' in any of its servers is refused, and
    // before the credentials file is read.
    if (!CheckConnection(c, why)) return false;
    std::string user, password, token;
    if (!c.credsFile.empty() && !ReadCredentials(c.credsFile, &user, &password, &token, why)) return false;
    natsStatus s = natsOptions_Create(&n->opts);
    // A cluster's servers: a comma-separated list.
    std::vector<std::string> urls;
    for (size_t at = 0; at <= c.url.size();) {
        size_t comma = c.url.find(',', at);
        if (comma == std::string::npos) comma = c.url.size();
        if (comma > at) urls.push_back(c.url.substr(at, comma - at));
        at = comma + 1;
    }
    // These pointers lead into the strings of urls, so they are taken once urls has stopped
    // growing; a later push_back there could leave them dangling.
    std::vector<const char*> servers;
    for (const std::string& u : urls) servers.push_back(u.c_str());
    // From here on a step runs only while s is NATS_OK, so the status reported at the end is that
    // of the first failure.
    if (s == NATS_OK)
        s = servers.size() > 1 ? natsOptions_SetServers(n->opts, servers.data(), static_cast<int>(servers.size()))
                               : natsOptions_SetURL(n->opts, c.url.c_str());
    if (s == NATS_OK && !user.empty()) s = natsOptions_SetUserInfo(n->opts, user.c_str(), password.c_str());
    if (s == NATS_OK && !token.empty()) s = natsOptions_SetToken(n->opts, token.c_str());
    // TLS verifies the server unless told otherwise; there is no option to
    // skip it.
    if (s == NATS_OK && c.url.compare(0, 6, "tls://") == 0) s = natsOptions_SetSecure(n->opts, true);
    if (s == NATS_OK && !c.caFile.empty()) s = natsOptions_LoadCATrustedCertificates(n->opts, c.caFile.c_str());
    // -1 puts no limit on the number of reconnects; they are 250 ms apart and a connect may take
    // 2000 ms. This holds for follow too, but without retry its first connect has to succeed.
    if (s == NATS_OK) s = natsOptions_SetMaxReconnect(n->opts, -1);
    if (s == NATS_OK) s = natsOptions_SetReconnectWait(n->opts, 250);
    if (s == NATS_OK) s = natsOptions_SetTimeout(n->opts, 2000);
    if (s == NATS_OK && retry) s = natsOptions_SetRetryOnFailedConnect(n->opts, true, nullptr, nullptr);
    if (s == NATS_OK) s = natsConnection_Connect(&n->nc, n->opts);
    // With retry the connection comes up in the background.
    if (s == NATS_NOT_YET_CONNECTED) s = NATS_OK;
    if (s == NATS_OK) s = natsConnection_JetStream(&n->js, n->nc, jo);
    if (s != NATS_OK) {
        *why = std::string("cannot reach the feed's server: ") + natsStatus_GetText(s);
        return false;
    }
    return true;
}

// The stream the feed writes, made when missing (file storage, every
// dccatalog subject).
bool EnsureStream(jsCtx* js, std::string* why) {
    // Any failure of this query, not just a missing stream, leads on to the attempt to make it.
    // With the server away that fails too, and its status is the one reported. A stream that
    // exists is taken as it is: the configuration below applies to a new one.
    jsStreamInfo* si = nullptr;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    natsStatus s = js_GetStreamInfo(&si, js, kStream, nullptr, &jerr);
    if (s == NATS_OK) {
        jsStreamInfo_Destroy(si);
        return true;
    }
    jsStreamConfig cfg;
    jsStreamConfig_Init(&cfg);
    cfg.Name = kStream;
    // '>' stands for one or more further tokens, so one stream takes the subjects of all hosts and
    // volumes. cfg holds a pointer to this array, which has to live until js_AddStream returns.
    const char* subjects[] = {"dccatalog.>"};
    cfg.Subjects = subjects;
    cfg.SubjectsLen = 1;
    cfg.Storage = js_FileStorage;
    // Kept on that many servers of a cluster (nFeedReplicas): the stream
    // outlives the loss of fewer than half of them.
    cfg.Replicas = static_cast<int64_t>(cli::Setting("nFeedReplicas", 1));
    s = js_AddStream(&si, js, &cfg, nullptr, &jerr);
    if (s == NATS_OK) {
        jsStreamInfo_Destroy(si);
        return true;
    }
    *why = std::string("cannot make the stream ") + kStream + ": " + natsStatus_GetText(s);
    return false;
}

// ---- the publisher ----------------------------------------------------------

// `changed` run for the publisher: its data and messages kept, the
// databases read as last committed (the watch holds them open meanwhile).
class CaptureIo : public cmdio::Io {
public:
    // Appending to memory has no write error to report, so the command is told that its output was
    // taken.
    bool Out(const char* data, size_t len) override {
        out.append(data, len);
        return true;
    }
    void Message(const std::string& line) override { messages += line + "\n"; }
    bool Served() const override { return true; }
    bool CommittedOnly() const override { return true; }
    std::string out, messages;
};

// The cursor of the store of dbFolder, read as committed. "" when none.
std::string CurrentCursor(const std::string& dbFolder) {
    // A failure at any step leaves c empty; Run takes that as "not now" and tries again later.
    sqlite3* db = nullptr;
    std::string path = dbFolder + "/.db.qz", c;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 2000);
        // Inside one transaction the reads of ReadCursor see a single state of the database, even
        // while the watch commits.
        if (changes::AttachForReading(db, dbFolder) && sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK) {
            changes::Cursor cur;
            std::string why;
            if (changes::ReadCursor(db, &cur, &why)) c = changes::FormatCursor(cur);
            sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        }
    }
    // Reached on every path: a failed open can still hand back a handle that must be closed, and
    // closing null does nothing.
    sqlite3_close(db);
    return c;
}

// After Start, n_ and lastSaid_ belong to the one thread that runs Run. Poke and Stop come from
// other threads and touch just the two flags under mu_. The client and the thread both hold this
// object's address, so it must stay where it is until Stop has joined the thread.
class NatsPublisher : public Publisher {
public:
    NatsPublisher(const Connection& c, const std::string& host, const Volume& v, ChangedFn changed)
        : conn_(c), host_(host), v_(v), changed_(changed),
          subject_("dccatalog." + HostToken(host) + "." + HostToken(v.id)) {}
    // The thread works on the members, so it is joined before any of them is destroyed.
    ~NatsPublisher() override { Stop(); }

    bool Start(std::string* why) {
        // Batches go out asynchronously, a window of messages in flight,
        // and are waited for as a whole; a message the server refuses is
        // counted here.
        jsOptions jo;
        jsOptions_Init(&jo);
        // Once 4096 messages await their acknowledgement, js_PublishMsgAsync waits for room before
        // it takes another.
        jo.PublishAsync.MaxPending = 4096;
        jo.PublishAsync.ErrHandler = &NatsPublisher::OnPubError;
        jo.PublishAsync.ErrHandlerClosure = this;
        // With retry a server that is away is no error, and the thread waits for it in Run. On a
        // false no thread has been started, which Stop allows for.
        if (!Connect(conn_, true, &n_, why, &jo)) return false;
        thread_ = std::thread([this] { Run(); });
        return true;
    }
    void Poke() override {
        std::lock_guard<std::mutex> g(mu_);
        // A flag and not a bare notify, so that a poke during a publish is still seen by the next
        // Wait. Several pokes become one look, which is enough: an answer covers everything after
        // the cursor.
        poked_ = true;
        cv_.notify_all();
    }
    void Stop() override {
        {
            std::lock_guard<std::mutex> g(mu_);
            stop_ = true;
            cv_.notify_all();
        }
        // Joined with mu_ released, since the thread takes mu_ to see stop_. The joinable test
        // makes a second Stop, such as the destructor's, do nothing.
        if (thread_.joinable()) thread_.join();
    }

private:
    // Waits for a poke, the stop or ms.
    bool Wait(int ms) {
        std::unique_lock<std::mutex> l(mu_);
        // The flags are tested before sleeping, so a poke or stop already set returns at once. The
        // poke is used up here, while stop_ stays set for good.
        cv_.wait_for(l, std::chrono::milliseconds(ms), [this] { return stop_ || poked_; });
        poked_ = false;
        return !stop_;
    }
    bool Stopping() {
        std::lock_guard<std::mutex> g(mu_);
        return stop_;
    }
    void Say(const std::string& text) {
        // Once per kind of trouble, not once per retry.
        if (text == lastSaid_) return;
        // No lock is needed, as the publisher's thread alone comes here. Run clears the text after
        // a published batch, so the same trouble is said again if it returns.
        lastSaid_ = text;
        cli::Note(kCmd, text);
    }

    // Where the stream stands for this volume: the cursor after the last
    // complete batch (or resync) it holds. False while it cannot be asked;
    // *none when it holds nothing of this volume.
    bool AskStream(std::string* cursor, bool* none) {
        *none = false;
        std::string why;
        // Asked for each time the place is looked up, so a stream that was removed is made again
        // before anything is published.
        if (!EnsureStream(n_.js, &why)) {
            Say(why);
            return false;
        }
        natsMsg* m = nullptr;
        jsErrCode jerr = static_cast<jsErrCode>(0);
        // The last message is enough to tell the place, since this volume's messages share one
        // subject and are sent in order.
        natsStatus s = js_GetLastMsg(&m, n_.js, kStream, subject_.c_str(), nullptr, &jerr);
        if (s == NATS_NOT_FOUND || jerr == JSNoMessageFoundErr) {
            *none = true;
            return true;
        }
        if (s != NATS_OK) {
            Say(std::string("cannot ask the stream where it stands: ") + natsStatus_GetText(s));
            return false;
        }
        Json j;
        // Copied by its length, as the payload need not end in a NUL; the message can then be
        // freed before the parse.
        std::string text(natsMsg_GetData(m), static_cast<size_t>(natsMsg_GetDataLength(m)));
        natsMsg_Destroy(m);
        // A message that cannot be read gives no cursor to go on from. It counts as none, and Run
        // then starts the volume anew with a resync.
        if (!ParseJson(text, &j) || j.kind != Json::kObj) {
            *none = true;
            return true;
        }
        // A batch cut short by a stop or a kill is published again from
        // where it began.
        if (j.Str("type") == "change" && j.Int("n", 0) + 1 < j.Int("of", 0)) *cursor = j.Str("from");
        else *cursor = j.Str("cursor");
        // n counts from 0: with n 4 of 10 the batch is short (5 < 10) and its from is used, with n
        // 9 of 10 it is complete and its cursor is used. A resync gives its cursor. A message
        // without the member ends up here, as none.
        if (cursor->empty()) *none = true;
        return true;
    }

    // Called by the client from a thread of its own, hence the atomic counter.
    static void OnPubError(jsCtx*, jsPubAckErr*, void* closure) {
        static_cast<NatsPublisher*>(closure)->pubErrors_.fetch_add(1);
    }

    // Publishes bodies with their ids, all in flight at once, and waits
    // until the server has acknowledged every one. False when any was not:
    // the caller asks the stream where it stands.
    bool PublishAll(const std::vector<std::pair<std::string, std::string>>& msgs) {
        // Refusals left over from an earlier batch must not fail this one.
        pubErrors_.store(0);
        natsStatus s = NATS_OK;
        for (const auto& [body, id] : msgs) {
            natsMsg* m = nullptr;
            s = natsMsg_Create(&m, subject_.c_str(), nullptr, body.data(), static_cast<int>(body.size()));
            // The server drops a message whose id it has stored within its duplicate window, so a
            // batch sent again with the same ids soon after is not stored twice.
            if (s == NATS_OK) s = natsMsgHeader_Set(m, "Nats-Msg-Id", id.c_str());
            if (s == NATS_OK) s = js_PublishMsgAsync(n_.js, &m, nullptr);
            // On success the client has taken the message over and set m to null, so this does
            // nothing. After a failure the message is still ours and is freed here.
            natsMsg_Destroy(m);
            // A stop leaves the batch short while s is still NATS_OK. Run ends right after that,
            // and the next publisher finds the short batch in AskStream and begins again at its
            // from.
            if (s != NATS_OK || Stopping()) break;
        }
        if (s == NATS_OK) {
            jsPubOptions po;
            jsPubOptions_Init(&po);
            // In milliseconds; this also bounds how long a stop can be held up by missing
            // acknowledgements.
            po.MaxWait = 10000;
            s = js_PublishAsyncComplete(n_.js, &po);
        }
        // Both tests are needed: a refused message is no longer pending, so the wait can end well
        // although the callback has counted an error.
        if (s == NATS_OK && pubErrors_.load() == 0) return true;
        // What is still in flight is given up: the stream says what arrived.
        natsMsgList pending;
        if (js_PublishAsyncGetPendingList(&pending, n_.js) == NATS_OK) natsMsgList_Destroy(&pending);
        Say(std::string("publishing to the feed failed (it goes on when the server answers): ") +
            (s != NATS_OK ? natsStatus_GetText(s) : "a message was refused"));
        return false;
    }

    bool Publish(const std::string& body, const std::string& id) {
        natsMsg* m = nullptr;
        natsStatus s = natsMsg_Create(&m, subject_.c_str(), nullptr, body.data(), static_cast<int>(body.size()));
        if (s == NATS_OK) s = natsMsgHeader_Set(m, "Nats-Msg-Id", id.c_str());
        jsPubAck* pa = nullptr;
        jsErrCode jerr = static_cast<jsErrCode>(0);
        // Waits for the acknowledgement, unlike PublishAll, because a resync is a single message.
        // Here the message stays with the caller, so it is destroyed below whatever the outcome;
        // the destroy calls accept null.
        if (s == NATS_OK) s = js_PublishMsg(&pa, n_.js, m, nullptr, &jerr);
        jsPubAck_Destroy(pa);
        natsMsg_Destroy(m);
        if (s != NATS_OK) Say(std::string("publishing to the feed failed (it goes on when the server answers): ") +
                              natsStatus_GetText(s));
        return s == NATS_OK;
    }

    // The object is left open: callers append further members, each with its comma, and the
    // closing brace. Host and volume stand here as they are, while subject_ carries their
    // HostToken forms.
    std::string Head(const char* type) const {
        return std::string("{\"v\":1,\"type\":\"") + type + "\",\"host\":" + out::JsonString(host_) +
               ",\"volume\":" + out::JsonString(v_.id);
    }

    bool Resync(const std::string& cursor, const std::string& why) {
        std::string body = Head("resync") + ",\"cursor\":" + out::JsonString(cursor) + ",\"why\":" +
                           out::JsonString(why) + "}";
        // The id follows from the cursor, so the same resync sent twice is seen as a duplicate by
        // the server.
        return Publish(body, cursor + "/resync");
    }

    void Run() {
        // cursor: where the next answer starts; published: the cursor of the
        // last batch (or resync) in the stream, which the next batch names
        // as its "from" (answers with nothing in them come in between).
        std::string cursor, published;
        bool known = false;
        // One round finds the place in the stream if it is not known, runs `changed` from cursor,
        // publishes the answer and waits. Whenever a publish is in doubt known goes back to false,
        // so the stream and not this thread's memory decides where to go on. Changes may then be
        // sent again, but are not passed over.
        while (!Stopping()) {
            if (!known) {
                bool none = false;
                if (!AskStream(&cursor, &none)) {
                    Wait(500);
                    continue;
                }
                if (none) {
                    // Nothing of this volume in the stream yet: a consumer
                    // starts with a full copy, from now on.
                    std::string now = CurrentCursor(v_.dbFolder);
                    // The cursor is read before the resync goes out, so a change committed in
                    // between still comes with the first answer.
                    if (now.empty() || !Resync(now, "the feed of this volume starts")) {
                        Wait(500);
                        continue;
                    }
                    cursor = now;
                }
                // After a batch cut short this is that batch's from, so the repeated one names the
                // same from and a follower still accepts it.
                published = cursor;
                known = true;
            }
            CaptureIo io;
            std::vector<std::string> args = {"changed", "--db", v_.dbFolder, "--since-cursor", cursor, "--all",
                                             "--json", "--relative", "--cursor", v_.root};
            std::vector<char*> av;
            // av points into the strings of args, which must not change until the call returns.
            // The null after the last argument is not counted in argc.
            for (std::string& a : args) av.push_back(&a[0]);
            av.push_back(nullptr);
            int status = changed_(static_cast<int>(args.size()), av.data(), io);
            // The last line is the cursor object.
            std::vector<std::string> lines;
            // A line counts once its newline is there; an unfinished tail is left out.
            for (size_t at = 0, nl; (nl = io.out.find('\n', at)) != std::string::npos; at = nl + 1)
                lines.push_back(io.out.substr(at, nl - at));
            std::string next;
            // Without a cursor object next stays empty, and the run is then handled as failed
            // whatever its status.
            if (!lines.empty()) {
                Json j;
                if (ParseJson(lines.back(), &j) && j.kind == Json::kObj && j.Get("cursor")) {
                    next = j.Str("cursor");
                    lines.pop_back();
                }
            }
            if (status == kExitIncomplete && !next.empty()) {
                // A rebuild, or an outage longer than the store keeps.
                std::string why = io.messages;
                while (!why.empty() && why.back() == '\n') why.pop_back();
                // The consumer copies the volume as of next, so both cursors jump there. If the
                // resync did not get through, the stream is asked again.
                if (Resync(next, why)) cursor = published = next;
                else known = false;
                continue;
            }
            if (status != kExitOk || next.empty()) {
                Say("the changes of " + v_.root + " cannot be read for the feed (status " + std::to_string(status) +
                    "): " + io.messages);
                // cursor has not moved, so the same range is asked for again after a second, or
                // sooner on a poke.
                Wait(1000);
                continue;
            }
            std::vector<std::pair<std::string, std::string>> msgs;
            msgs.reserve(lines.size());
            // Say published is A, the answer from A was empty and moved cursor to B, and the
            // answer from B has three lines and ends at C. The messages then carry from A, cursor
            // C, n 0 to 2 and of 3. With B as from, a follower that stands at A would not see them
            // as following.
            for (size_t i = 0; i < lines.size(); ++i)
                msgs.emplace_back(Head("change") + ",\"from\":" + out::JsonString(published) + ",\"cursor\":" +
                                      out::JsonString(next) + ",\"n\":" + std::to_string(i) + ",\"of\":" +
                                      std::to_string(lines.size()) + ",\"change\":" + lines[i] + "}",
                                  next + "/" + std::to_string(i));
            bool ok = msgs.empty() || PublishAll(msgs);
            if (!ok) {
                // Where the stream stands is asked again: acknowledgements
                // may have been lost with the connection.
                known = false;
                Wait(500);
                continue;
            }
            if (!lines.empty()) {
                lastSaid_.clear();
                published = next;
            }
            // Moves on after an empty answer too, while published stays behind: the next read
            // starts later, but the chain of from and cursor in the stream has no hole.
            cursor = next;
            // After a batch there may be more already, so the next look comes at once. After an
            // empty answer it comes in 200 ms or at a poke, which also finds commits that came
            // without one.
            Wait(lines.empty() ? 200 : 0);
        }
    }

    Connection conn_;
    std::string host_;
    Volume v_;
    ChangedFn changed_;
    std::string subject_;
    Nats n_;
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    // Both are guarded by mu_.
    bool stop_ = false, poked_ = false;
    std::string lastSaid_;
    std::atomic<int> pubErrors_{0};
};

// ---- follow -----------------------------------------------------------------

const char* const kFollowHelp =
    "Usage: dccatalog follow [--host H] [--volume V] [--durable NAME] [--all] [-0 | --json]\n"
    "                        [--creds FILE] [--tls-ca FILE] [--wait SECONDS] URL\n"
    "\n"
    "Prints the change feed of the NATS JetStream server at URL (docs/feed.md) in\n"
    "the forms of `changed --relative`: one batch (one answer of a host's\n"
    "volume) at a time, once complete, each batch once (batches seen already,\n"
    "redelivered, are skipped by their cursor). --json prints each change as\n"
    "changed --json does, with host and volume added, and ends each batch with\n"
    "{\"host\":...,\"volume\":...,\"cursor\":...}; a resync (the host cannot say\n"
    "what changed: copy that volume once) as {\"resync\":true,...}, and in the\n"
    "line forms as a line on stderr. Paths come from the feed and are not\n"
    "trusted: one that is absolute or holds a \"..\" or empty component is\n"
    "refused (said on stderr) with its batch.\n"
    "\n"
    "  --host H, --volume V  only that host's (volume's) changes\n"
    "  --durable NAME        a durable consumer: the next follow resumes there\n"
    "  --all                 every status line (A, M, D, R); default: the paths\n"
    "                        of new and changed entries\n"
    "  --creds FILE          user=/password= or token= lines, root's alone\n"
    "  --tls-ca FILE         CA certificates for a tls:// URL\n"
    "  --wait SECONDS        end once nothing came for that long (default: never)\n"
    "\n"
    "Exit status: 0 ended (--wait or a signal), 1 error, 2 usage.\n";

// A path from the feed that can be printed as relative to the volume's root.
bool SafeRelative(const std::string& p) {
    if (p.empty() || p[0] == '/' || p.find('\0') != std::string::npos) return false;
    if (p == ".") return true;
    size_t at = 0;
    for (;;) {
        size_t sl = p.find('/', at);
        std::string c = p.substr(at, sl == std::string::npos ? std::string::npos : sl - at);
        // Components are compared whole: "a/b" and "..a" pass, "a/../b" does not, and "a//b" and
        // "a/" fail on an empty component.
        if (c.empty() || c == "." || c == "..") return false;
        if (sl == std::string::npos) return true;
        at = sl + 1;
    }
}

// Appends to *out, so the caller clears it first. Padding ends the input, and a character outside
// the alphabet fails it.
bool Base64Decode(const std::string& in, std::string* out) {
    auto v = [](char c) {
        return c >= 'A' && c <= 'Z' ? c - 'A' : c >= 'a' && c <= 'z' ? c - 'a' + 26 : c >= '0' && c <= '9' ? c - '0' + 52
               : c == '+' ? 62 : c == '/' ? 63 : -1;
    };
    unsigned acc = 0;
    int bits = 0;
    for (char c : in) {
        if (c == '=') break;
        int d = v(c);
        if (d < 0) return false;
        // bits counts the low bits of acc not yet written; older ones shift out at the top. For
        // "aGk=" the digits are 26, 6 and 36: after two of them 12 bits are there and 'h' goes
        // out, 4 remain, the third makes 10 and 'i' goes out. The last 2 are dropped.
        acc = (acc << 6) | static_cast<unsigned>(d);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out->push_back(static_cast<char>((acc >> bits) & 0xff));
        }
    }
    return true;
}

// The exact bytes of a path member: its _b64 twin when there is one.
bool PathMember(const Json& change, const std::string& key, std::string* path) {
    // A twin that does not decode fails the member; the plain text is not used in its place.
    const Json* b = change.Get(key + "_b64");
    if (b && b->kind == Json::kStr) {
        path->clear();
        return Base64Decode(b->raw, path);
    }
    const Json* s = change.Get(key);
    if (!s || s->kind != Json::kStr) return false;
    *path = s->raw;
    return true;
}

// Writes j as JSON (the values of a parsed, well-formed object).
void WriteJson(const Json& j, std::string* o) {
    // Numbers go out as the text they came in as, so a large one is not rounded on the way.
    // Strings are escaped afresh, since raw holds their decoded bytes.
    switch (j.kind) {
        case Json::kNull: *o += "null"; break;
        case Json::kBool: *o += j.b ? "true" : "false"; break;
        case Json::kNum: *o += j.raw; break;
        case Json::kStr: *o += out::JsonString(j.raw); break;
        case Json::kArr:
            o->push_back('[');
            for (size_t i = 0; i < j.arr.size(); ++i) {
                if (i) o->push_back(',');
                WriteJson(j.arr[i], o);
            }
            o->push_back(']');
            break;
        case Json::kObj:
            o->push_back('{');
            for (size_t i = 0; i < j.obj.size(); ++i) {
                if (i) o->push_back(',');
                *o += out::JsonString(j.obj[i].first) + ":";
                WriteJson(j.obj[i].second, o);
            }
            o->push_back('}');
            break;
    }
}

// A batch being collected. changes[i] is the change of the message with n == i, so the size is
// also the next n expected, and the batch is complete when it reaches of.
struct Batch {
    std::string from, cursor;
    long long of = 0;
    std::vector<Json> changes;
};

}  // namespace

std::unique_ptr<Publisher> StartPublisher(const Connection& c, const std::string& host, const Volume& v,
                                          ChangedFn changed, std::string* why) {
    std::unique_ptr<NatsPublisher> p(new NatsPublisher(c, host, v, changed));
    // When Start fails, p goes out of scope and frees what Connect had made up to then.
    if (!p->Start(why)) return nullptr;
    return p;
}

int RunFollow(int argc, char** argv) {
    const char* cmd = "follow";
    cli::Parsed p;
    // A result of 0 or more is the exit status and ends the command here; a negative one means to
    // go on.
    if (int rc = cli::Begin(cmd, argc, argv,
                            {{"host", 0, true},
                             {"volume", 0, true},
                             {"durable", 0, true},
                             {"all", 0, false},
                             {"null", '0', false},
                             {"json", 'j', false},
                             {"creds", 0, true},
                             {"tls-ca", 0, true},
                             {"wait", 0, true}},
                            kFollowHelp, &p);
        rc >= 0)
        return rc;
    if (p.positional.size() != 1) return cli::Usage(cmd, "expected one URL");
    const bool json = p.Has("json"), nul = p.Has("null"), all = p.Has("all");
    if (json && nul) return cli::Usage(cmd, "-0 and --json cannot be combined");
    const std::string durable = p.Get("durable");
    for (char c : durable)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return cli::Usage(cmd, "--durable: letters, digits, '-' and '_' only");
    // -1 waits without end, while 0 ends at the first poll that brings nothing.
    long long waitMs = -1;
    if (p.Has("wait")) {
        const std::string text = p.Get("wait");
        char* end = nullptr;
        double w = strtod(text.c_str(), &end);
        // *end catches text after the number, as in "5s". The limit is one day, and 1.5 becomes
        // 1500 ms.
        if (!end || *end || w < 0 || w > 86400) return cli::Usage(cmd, "--wait: not a number of seconds");
        waitMs = static_cast<long long>(w * 1000);
    }
    Connection c{p.positional[0], p.Get("creds"), p.Get("tls-ca")};
    Nats n;
    std::string why;
    // No retry here: a server that cannot be reached at the start ends the command with an error
    // instead of leaving it silent.
    if (!Connect(c, false, &n, &why)) {
        cli::Error(cmd, why);
        return kExitError;
    }
    // '*' matches exactly one token. --host web.1 without --volume gives "dccatalog.web~2e1.*";
    // the names go through HostToken just as the publisher's do, or they would not match.
    const std::string subject = "dccatalog." + (p.Has("host") ? HostToken(p.Get("host")) : std::string("*")) + "." +
                                (p.Has("volume") ? HostToken(p.Get("volume")) : std::string("*"));
    jsSubOptions so;
    jsSubOptions_Init(&so);
    so.Stream = kStream;
    so.ManualAck = true;
    so.Config.AckPolicy = js_AckExplicit;
    // Config takes the pointer, so durable has to outlive the subscription call. Without a name
    // the consumer is an ephemeral one, and a later run does not resume from it.
    if (!durable.empty()) so.Config.Durable = durable.c_str();
    natsSubscription* sub = nullptr;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    natsStatus s = js_SubscribeSync(&sub, n.js, subject.c_str(), nullptr, &so, &jerr);
    if (s != NATS_OK) {
        cli::Error(cmd, std::string("cannot follow the stream: ") + natsStatus_GetText(s));
        return kExitError;
    }
    // Per host and volume: the batch being collected and the cursor after
    // the last one printed.
    std::map<std::string, Batch> open;
    // Held in memory for this run, so the first batch seen of a volume is accepted whatever its
    // from.
    std::map<std::string, std::string> done;
    std::string buf;
    auto flush = [&] {
        // buf is emptied even when the write failed; the callers end the command in that case.
        bool ok = out::WriteAll(1, buf.data(), buf.size());
        buf.clear();
        return ok;
    };
    auto printBatch = [&](const std::string& host, const std::string& volume, const Batch& b) {
        // Gathered apart from buf and added at the end, so a batch refused at its last change
        // leaves no output from the earlier ones.
        std::string o;
        for (const Json& ch : b.changes) {
            std::string path, from;
            std::string status = ch.Str("status");
            // The old path is demanded and checked for R alone, as it is printed for no other
            // status in the line forms.
            bool ok = PathMember(ch, "path", &path) && SafeRelative(path) &&
                      (status != "R" || (PathMember(ch, "from", &from) && SafeRelative(from)));
            if (!ok || (status != "A" && status != "M" && status != "D" && status != "R")) {
                cli::Error(cmd, "a batch of " + out::JsonString(host) + " " + out::JsonString(volume) +
                                    " holds a path or status that is not a relative path of the volume: refused");
                return;
            }
            // Stands ahead of the --all test, so the JSON form carries deletions with or without
            // that option. The two members go into a copy because the batch is const.
            if (json) {
                Json copy = ch;
                copy.obj.emplace_back("host", Json());
                copy.obj.back().second.kind = Json::kStr;
                copy.obj.back().second.raw = host;
                copy.obj.emplace_back("volume", Json());
                copy.obj.back().second.kind = Json::kStr;
                copy.obj.back().second.raw = volume;
                WriteJson(copy, &o);
                o.push_back('\n');
                continue;
            }
            if (!all) {
                // A deleted path names nothing that could be copied. For R the new path is printed
                // below, without the old one.
                if (status == "D") continue;
                if (nul) o += path + '\0';
                else {
                    out::AppendQuotedPath(&o, path.data(), path.size());
                    o.push_back('\n');
                }
                continue;
            }
            // A rename reads R, tab, old path, tab, new path, newline. With -0 each field ends in
            // a NUL and needs no quoting, as SafeRelative has refused paths that hold one.
            const char sep = nul ? '\0' : '\t', end = nul ? '\0' : '\n';
            o += status;
            o.push_back(sep);
            if (status == "R") {
                if (nul) o += from;
                else out::AppendQuotedPath(&o, from.data(), from.size());
                o.push_back(sep);
            }
            if (nul) o += path;
            else out::AppendQuotedPath(&o, path.data(), path.size());
            o.push_back(end);
        }
        if (json)
            o += "{\"host\":" + out::JsonString(host) + ",\"volume\":" + out::JsonString(volume) +
                 ",\"cursor\":" + out::JsonString(b.cursor) + "}\n";
        buf += o;
    };
    auto idleSince = std::chrono::steady_clock::now();
    int status = kExitOk;
    while (!cli::g_stop.load()) {
        natsMsg* m = nullptr;
        // The poll is kept to 200 ms so that a stop and --wait are noticed, and so that gathered
        // output is written as soon as the stream is quiet.
        s = natsSubscription_NextMsg(&m, sub, 200);
        if (s == NATS_TIMEOUT) {
            if (!flush()) return kExitError;
            if (waitMs >= 0 && std::chrono::steady_clock::now() - idleSince >= std::chrono::milliseconds(waitMs)) break;
            continue;
        }
        if (s != NATS_OK) {
            cli::Error(cmd, std::string("the stream ended: ") + natsStatus_GetText(s));
            status = kExitError;
            break;
        }
        // Any message counts as activity, even one that is skipped below.
        idleSince = std::chrono::steady_clock::now();
        Json j;
        std::string text(natsMsg_GetData(m), static_cast<size_t>(natsMsg_GetDataLength(m)));
        bool good = ParseJson(text, &j) && j.kind == Json::kObj && j.Int("v", 0) == 1;
        const std::string host = good ? j.Str("host") : "", volume = good ? j.Str("volume") : "";
        // The NUL keeps the names apart: "ab" with "c" and "a" with "bc" would otherwise share a
        // key.
        const std::string key = host + '\0' + volume, type = good ? j.Str("type") : "";
        if (!good || host.empty() || volume.empty()) {
            cli::Error(cmd, "a message that is not of the feed's version 1 is skipped");
        } else if (type == "resync") {
            // A half-collected batch is dropped, as the publisher's next batch starts from the
            // cursor of this resync.
            open.erase(key);
            const std::string cur = j.Str("cursor");
            // The same cursor again is a redelivery and is not announced twice. Setting done lets
            // the next batch, which names this cursor as its from, follow on.
            if (done[key] != cur) {
                done[key] = cur;
                if (json)
                    buf += "{\"resync\":true,\"host\":" + out::JsonString(host) + ",\"volume\":" +
                           out::JsonString(volume) + ",\"cursor\":" + out::JsonString(cur) + ",\"why\":" +
                           out::JsonString(j.Str("why")) + "}\n";
                else
                    cli::Note(cmd, "resync of " + out::JsonString(host) + " " + out::JsonString(volume) +
                                       ": copy that volume once");
            }
        } else if (type == "change") {
            const std::string from = j.Str("from"), cur = j.Str("cursor");
            // A missing number becomes -1 and fails the range test below.
            const long long i = j.Int("n", -1), of = j.Int("of", -1);
            const Json* ch = j.Get("change");
            auto d = done.find(key);
            // A batch is printed when it follows the last one printed (or is
            // the first seen); one from an earlier cursor came again.
            bool follows = d == done.end() || d->second == from;
            if (follows && ch && ch->kind == Json::kObj && of > 0 && i >= 0 && i < of && of < (1LL << 31)) {
                Batch& b = open[key];
                // Another from or cursor means another batch, and n 0 means that this one is being
                // sent again from its start; in both cases what was collected is thrown away.
                if (b.cursor != cur || b.from != from || i == 0) {
                    b = Batch();
                    b.from = from;
                    b.cursor = cur;
                    b.of = of;
                }
                // Changes are taken strictly in order. When n comes as 0, 1, 1, 2 the second 1
                // finds a size of 2 and is passed over, and the 2 then completes a batch of three.
                if (static_cast<long long>(b.changes.size()) == i) b.changes.push_back(*ch);
                if (static_cast<long long>(b.changes.size()) == b.of) {
                    printBatch(host, volume, b);
                    // Set for a refused batch too; otherwise the volume's later batches, which
                    // build on this cursor, would not count as following.
                    done[key] = cur;
                    open.erase(key);
                }
            }
        }
        natsMsg_Ack(m, nullptr);
        natsMsg_Destroy(m);
        // During a steady stream no poll times out, so output is also written whenever 64 KiB have
        // gathered.
        if (buf.size() >= (1 << 16) && !flush()) return kExitError;
    }
    // A stop, --wait or an ended stream leaves the loop with batches perhaps still in buf.
    if (!flush()) status = kExitError;
    natsSubscription_Destroy(sub);
    return status;
}

}  // namespace feed
