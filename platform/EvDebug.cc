// The process log: one sink shared by every module's EvDebug object.
#include "platform/EvDebug.h"

#include <sys/time.h>
#include <time.h>

#include <atomic>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/QZPlatformInfo.h"

namespace {

struct Sink {
    std::mutex mu;
    std::atomic<bool> configured{false};
    int verbosity = 0;
    // The highest DebugLvl level anyone sees: the verbosity, or every level while a
    // capture of every line is alive. Read without the lock on the hot path.
    std::atomic<int> gate{0};
    bool info = true;
    std::string filePath;
    FILE* file = nullptr;
    LogCapture* capture = nullptr;
};

Sink& TheSink() {
    static Sink* s = new Sink;  // never destroyed: modules log during unload
    return *s;
}

// Under the sink lock, after the verbosity or the capture changed.
void UpdateGate(Sink& s) {
    s.gate.store(s.capture && !s.capture->ErrorsOnly() ? INT_MAX : s.verbosity, std::memory_order_relaxed);
}

// Reads the environment and the settings once, without holding the sink lock
// (the settings reader may itself log).
void Configure() {
    Sink& s = TheSink();
    if (s.configured.load(std::memory_order_acquire) || s.configured.exchange(true)) return;
    int level = 0;
    std::string file;
    if (const char* e = std::getenv("DCCATALOG_LOG_LEVEL")) {
        level = std::atoi(e);
    } else {
        unsigned long n = 0;
        if (QZPlatformInfo().getNumber("DataClassification", "nLogLevel", &n)) level = (int)n;
    }
    if (const char* e = std::getenv("DCCATALOG_LOG_FILE")) {
        file = e;
    } else {
        QZPlatformInfo().getString("DataClassification", "dLogFile", &file);
    }
    std::lock_guard<std::mutex> g(s.mu);
    s.verbosity = level;
    s.filePath = file;
    UpdateGate(s);
}

// buf is used only for the remaining kind and must then outlive the returned pointer, which points
// into it; level 3 gives "DBG3".
const char* KindName(char kind, int level, char* buf, size_t n) {
    if (kind == 'E') return "ERROR";
    if (kind == 'D') return "INFO";
    snprintf(buf, n, "DBG%d", level);
    return buf;
}

void Emit(char kind, int level, const char* function, const char* format, va_list ap) {
    Configure();
    Sink& s = TheSink();
    char stackBuf[1024];
    va_list ap2;
    va_copy(ap2, ap);
    int n = vsnprintf(stackBuf, sizeof stackBuf, format, ap);
    std::string message;
    if (n < 0) {
        message = "(unformattable log line)";
    } else if ((size_t)n < sizeof stackBuf) {
        message.assign(stackBuf, (size_t)n);
    } else {
        message.resize((size_t)n + 1);
        vsnprintf(&message[0], message.size(), format, ap2);
        message.resize((size_t)n);
    }
    va_end(ap2);

    std::lock_guard<std::mutex> g(s.mu);
    if (s.capture && (kind == 'E' || !s.capture->ErrorsOnly()))
        s.capture->Add(LogLine{kind, level, function ? function : "", message});
    bool write = kind == 'E' || (kind == 'D' && s.info) || (kind == 'L' && level <= s.verbosity);
    if (!write) return;
    if (!s.filePath.empty() && !s.file) {
        s.file = fopen(s.filePath.c_str(), "ae");
        if (!s.file) s.filePath.clear();
    }
    FILE* out = s.file ? s.file : stderr;
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tm;
    localtime_r(&tv.tv_sec, &tm);
    char when[32];
    strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
    char lv[16];
    fprintf(out, "%s.%03ld %s %s: %s\n", when, (long)(tv.tv_usec / 1000),
            KindName(kind, level, lv, sizeof lv), function ? function : "", message.c_str());
    fflush(out);
}

}  // namespace

EvDebug::EvDebug() = default;
EvDebug::EvDebug(const char*) {}

void EvDebug::Error(const char* function, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    Emit('E', 0, function, format, ap);
    va_end(ap);
}

void EvDebug::Debug(const char* function, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    Emit('D', 0, function, format, ap);
    va_end(ap);
}

void EvDebug::DebugLvl(const char* function, int level, const char* format, ...) {
    Sink& s = TheSink();
    // Cheap early exit on the hot path: nothing would see this line.
    if (s.configured && level > s.gate.load(std::memory_order_relaxed)) return;
    va_list ap;
    va_start(ap, format);
    Emit('L', level, function, format, ap);
    va_end(ap);
}

namespace dclog {
void SetVerbosity(int level) {
    Configure();
    std::lock_guard<std::mutex> g(TheSink().mu);
    TheSink().verbosity = level;
    UpdateGate(TheSink());
}
int Verbosity() {
    Configure();
    std::lock_guard<std::mutex> g(TheSink().mu);
    return TheSink().verbosity;
}
bool LevelEnabled(int level) {
    Configure();
    return level <= TheSink().gate.load(std::memory_order_relaxed);
}
void SetFile(const std::string& path) {
    Configure();
    Sink& s = TheSink();
    std::lock_guard<std::mutex> g(s.mu);
    if (s.file) fclose(s.file);
    s.file = nullptr;
    s.filePath = path;
}
void SetInfoEnabled(bool enabled) {
    Configure();
    std::lock_guard<std::mutex> g(TheSink().mu);
    TheSink().info = enabled;
}
}  // namespace dclog

LogCapture::LogCapture() : LogCapture(false) {}

LogCapture::LogCapture(bool errorsOnly) : errorsOnly_(errorsOnly) {
    Configure();
    std::lock_guard<std::mutex> g(TheSink().mu);
    TheSink().capture = this;
    UpdateGate(TheSink());
}

LogCapture::~LogCapture() {
    std::lock_guard<std::mutex> g(TheSink().mu);
    if (TheSink().capture == this) TheSink().capture = nullptr;
    UpdateGate(TheSink());
}

void LogCapture::Add(const LogLine& line) {
    std::lock_guard<std::mutex> g(mu_);
    lines_.push_back(line);
}

std::vector<LogLine> LogCapture::Lines() const {
    std::lock_guard<std::mutex> g(mu_);
    return lines_;
}

std::vector<std::string> LogCapture::Messages() const {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) out.push_back(l.message);
    return out;
}

std::vector<std::string> LogCapture::Messages(char kind) const {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_)
        if (l.kind == kind) out.push_back(l.message);
    return out;
}

// Compares whole messages, not parts of them.
bool LogCapture::Contains(const std::string& message) const {
    std::lock_guard<std::mutex> g(mu_);
    for (const auto& l : lines_)
        if (l.message == message) return true;
    return false;
}

void LogCapture::Clear() {
    std::lock_guard<std::mutex> g(mu_);
    lines_.clear();
}
