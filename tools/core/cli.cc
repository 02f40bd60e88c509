// Option parsing, error reports, log policy and the stop flag of dccatalog.
#include "tools/core/cli.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/EvDebug.h"
#include "platform/QZPlatformInfo.h"
#include "tools/core/exit_codes.h"

namespace cli {

// Turns a command's argv into option values, settles where the library's log goes, words errors
// for stderr and parses times and settings. Begin ties the start together: it runs Parse, answers
// --help and then hands the parsed options to ApplyLogOptions. Parse files values under an
// option's long name, and the later steps look them up by that name. Apart from this flag, which
// the signal handler sets and nothing here clears, results go back through return values and out
// parameters.
std::atomic<bool> g_stop{false};

// The last value wins: "--log a --log b" gives b. A flag without a value holds empty strings, so
// ask Has about it, not Get.
std::string Parsed::Get(const std::string& name, const std::string& def) const {
    auto it = values.find(name);
    if (it == values.end() || it->second.empty()) return def;
    return it->second.back();
}

static const OptionSpec kCommon[] = {
    {"help", 'h', false},
    {"verbose", 'v', false},
    {"log", 0, true},
};

// The command's own specs come before kCommon, so a command can redefine a common name. The
// pointer leads into specs or the static table, so specs must outlive its use.
static const OptionSpec* FindLong(const std::vector<OptionSpec>& specs, const std::string& name) {
    for (const auto& s : specs)
        if (name == s.name) return &s;
    for (const auto& s : kCommon)
        if (name == s.name) return &s;
    return nullptr;
}

// A long-only option has shortName 0, which cannot match: c comes from inside a C string argument
// and so is not its terminator.
static const OptionSpec* FindShort(const std::vector<OptionSpec>& specs, char c) {
    for (const auto& s : specs)
        if (s.shortName == c) return &s;
    for (const auto& s : kCommon)
        if (s.shortName == c) return &s;
    return nullptr;
}

int Usage(const char* command, const std::string& text) {
    fprintf(stderr, "dccatalog: %s: %s\n", command, text.c_str());
    fprintf(stderr, "Try 'dccatalog %s --help'.\n", command);
    return kExitUsage;
}

bool Parse(const char* command, int argc, char** argv, const std::vector<OptionSpec>& specs,
           Parsed* out) {
    bool optionsDone = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // A lone "-" is shorter than two characters and counts as positional; after "--" even "-x"
        // does.
        if (optionsDone || a.size() < 2 || a[0] != '-') {
            out->positional.push_back(a);
            continue;
        }
        if (a == "--") {
            optionsDone = true;
            continue;
        }
        if (a[1] == '-') {
            std::string name = a.substr(2), value;
            bool hasValue = false;
            // Only the first '=' splits: "--log=a=b" gives the name log and the value a=b.
            // "--log=" has a value, an empty one.
            size_t eq = name.find('=');
            if (eq != std::string::npos) {
                value = name.substr(eq + 1);
                name = name.substr(0, eq);
                hasValue = true;
            }
            const OptionSpec* s = FindLong(specs, name);
            if (!s) {
                Usage(command, "unknown option --" + name);
                return false;
            }
            if (s->takesValue && !hasValue) {
                if (i + 1 >= argc) {
                    Usage(command, "option --" + name + " needs a value");
                    return false;
                }
                // The next argument is taken as it stands, even when it begins with a dash; ++i
                // keeps the loop from reading it again.
                value = argv[++i];
            } else if (!s->takesValue && hasValue) {
                Usage(command, "option --" + name + " takes no value");
                return false;
            }
            out->values[name].push_back(value);
            continue;
        }
        // A cluster of short options: -0v, or -d VALUE.
        for (size_t k = 1; k < a.size(); ++k) {
            const OptionSpec* s = FindShort(specs, a[k]);
            if (!s) {
                Usage(command, std::string("unknown option -") + a[k]);
                return false;
            }
            std::string value;
            if (s->takesValue) {
                // The rest of the cluster is the value: if d takes one, "-vdx" sets v and gives d
                // the value x. The break below keeps x from being read as an option.
                if (k + 1 < a.size()) {
                    value = a.substr(k + 1);
                } else if (i + 1 < argc) {
                    value = argv[++i];
                } else {
                    Usage(command, std::string("option -") + a[k] + " needs a value");
                    return false;
                }
                out->values[s->name].push_back(value);
                break;
            }
            out->values[s->name].push_back(value);
        }
    }
    return true;
}

int Begin(const char* command, int argc, char** argv, const std::vector<OptionSpec>& specs,
          const char* help, Parsed* out, bool applyLog) {
    // The whole line is parsed first, so a usage error wins over --help.
    if (!Parse(command, argc, argv, specs, out)) return kExitUsage;
    if (out->Has("help")) {
        fputs(help, stdout);
        return kExitOk;
    }
    if (applyLog) ApplyLogOptions(*out);
    return -1;
}

void ApplyLogOptions(const Parsed& p) {
    // Parse adds one empty string per occurrence, so "-vv" and "-v --verbose" both count 2.
    size_t verbose = p.Has("verbose") ? p.values.at("verbose").size() : 0;
    std::string logFile = p.Get("log");
    if (!logFile.empty()) {
        dclog::SetFile(logFile);
    } else if (verbose == 0) {
        // A log file chosen by the environment or the settings is kept; with
        // none, the library's lines would only repeat the tool's own message.
        std::string configured;
        const char* env = std::getenv("DCCATALOG_LOG_FILE");
        if (env && *env) configured = env;
        // The setting is asked only when the environment variable is unset or empty.
        if (configured.empty()) QZPlatformInfo().getString("DataClassification", "dLogFile", &configured);
        if (configured.empty()) dclog::SetFile("/dev/null");
    } else {
        dclog::SetFile("");
    }
    // A single -v leaves the level alone; two set 4, three or more set 7, also when --log names a
    // file.
    if (verbose >= 2) dclog::SetVerbosity(verbose >= 3 ? 7 : 4);
}

void Error(const char* command, const std::string& text) {
    fprintf(stderr, "dccatalog: %s: %s\n", command, text.c_str());
}

void Note(const char* command, const std::string& text) {
    fprintf(stderr, "dccatalog: %s: %s\n", command, text.c_str());
}

std::string ErrnoText(int err) {
    std::string t = strerror(err);
    if (err == ENOSPC) t += " (the disk is full)";
    if (err == EACCES || err == EPERM) t += " (check the permissions)";
    if (err == EMFILE || err == ENFILE) t += " (raise the limit with ulimit -n)";
    return t;
}

// Runs in signal context, so it does no more than store the flag; the ending is left to the loops
// that poll it.
static void OnStop(int) { g_stop.store(true); }

void InstallStopHandler() {
    struct sigaction sa;
    // Zeroed sa_flags leave SA_RESTART off, so a blocking call that a signal interrupts can fail
    // with EINTR and its caller gets to look at g_stop.
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnStop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

// Reads exactly n decimal digits at pos. Too short a text or another character gives false and
// leaves *out alone, so defaults such as h = 0 survive.
static bool Digits(const std::string& s, size_t pos, size_t n, int* out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    *out = v;
    return true;
}

bool ParseTime(const std::string& text, long long* out) {
    if (text.empty()) return false;
    {
        char* end = nullptr;
        errno = 0;
        // A bare "2024" is therefore second 2024, not a year. "2024-01-02" stops strtoll at the
        // first dash and goes on to the date form below, as does a number that overflows.
        long long v = strtoll(text.c_str(), &end, 10);
        // Seconds since the epoch: digits only (no sign, no blanks).
        if (errno == 0 && end && *end == '\0' && text[0] >= '0' && text[0] <= '9' &&
            text.find('-', 1) == std::string::npos) {
            *out = v;
            return true;
        }
    }
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    int y, mo, d, h = 0, mi = 0, sec = 0;
    // The order matters: the length test must come before text[4] and text[7] are read.
    if (!Digits(text, 0, 4, &y) || text.size() < 10 || text[4] != '-' || !Digits(text, 5, 2, &mo) ||
        text[7] != '-' || !Digits(text, 8, 2, &d))
        return false;
    size_t pos = 10;
    if (pos < text.size() && (text[pos] == 'T' || text[pos] == ' ')) {
        if (!Digits(text, pos + 1, 2, &h) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
            !Digits(text, pos + 4, 2, &mi))
            return false;
        // For "2024-01-02T03:04:05" pos goes from 10 to 16 here and to 19 after the seconds; a
        // zone, if there is one, must start at pos and end the text.
        pos += 6;
        if (pos < text.size() && text[pos] == ':') {
            if (!Digits(text, pos + 1, 2, &sec)) return false;
            pos += 3;
        }
    }
    bool utc = false;
    long offset = 0;
    if (pos < text.size()) {
        if (text[pos] == 'Z' && pos + 1 == text.size()) {
            utc = true;
        } else if ((text[pos] == '+' || text[pos] == '-') && text.size() == pos + 6 && text[pos + 3] == ':') {
            int oh, om;
            if (!Digits(text, pos + 1, 2, &oh) || !Digits(text, pos + 4, 2, &om)) return false;
            // The offset is local time minus UTC, so it is subtracted later: 12:00+02:00 gives
            // 7200 and ends up as 10:00 UTC.
            offset = (oh * 3600L + om * 60L) * (text[pos] == '-' ? -1 : 1);
            utc = true;
        } else {
            return false;
        }
    }
    // Second 60 is let through for a leap second; the conversion carries it into the next minute.
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return false;
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = sec;
    if (utc) {
        *out = (long long)timegm(&tm) - offset;
    } else {
        // -1 lets the C library work out whether summer time applies on that date; the 0 left by
        // memset would claim standard time.
        tm.tm_isdst = -1;
        *out = (long long)mktime(&tm);
    }
    return true;
}

bool StderrIsTerminal() { return isatty(STDERR_FILENO) == 1; }

unsigned long Setting(const char* key, unsigned long def) {
    // Preset, so def comes back when getNumber stores nothing.
    unsigned long v = def;
    QZPlatformInfo().getNumber("DataClassification", key, &v);
    return v;
}

}  // namespace cli
