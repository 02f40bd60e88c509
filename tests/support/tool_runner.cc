/*
 * Starts child processes with redirected output, waits for them and turns their end into one
 * number. RunCaptured builds on RunProcess, which builds on StartProcess and ExitStatus. Output
 * goes through files, not pipes, so a child that writes a lot cannot block on a full pipe while
 * the parent only waits.
 */
#include "tests/support/tool_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "tests/support/fixtures.h"

namespace dctest {

pid_t StartProcess(const std::vector<std::string>& argv, const std::string& outPath, const std::string& errPath,
                   const ChildEnv& env) {
    pid_t pid = fork();
    if (pid == 0) {
        for (const auto& kv : env.set) setenv(kv.first.c_str(), kv.second.c_str(), 1);
        for (const auto& name : env.unset) unsetenv(name.c_str());
        if (!env.cwd.empty() && chdir(env.cwd.c_str()) != 0) _exit(126);
        int o = open(outPath.empty() ? "/dev/null" : outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // One shared descriptor means one file offset; opening the same path twice would let the
        // two streams overwrite each other.
        int e = !errPath.empty() && errPath == outPath
                    ? o
                    : open(errPath.empty() ? "/dev/null" : errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(o, 1);
        dup2(e, 2);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // _exit skips the exit handlers and buffered output inherited from the test process.
        _exit(127);
    }
    return pid;
}

int ExitStatus(int waitStatus) {
    // A child killed by SIGKILL (9) gives 137.
    return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
}

int RunProcess(const std::vector<std::string>& argv, const std::string& outPath, const std::string& errPath,
               const ChildEnv& env, int seconds) {
    pid_t pid = StartProcess(argv, outPath, errPath, env);
    if (pid < 0) return 127;
    int st = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    // Without a limit waitpid blocks; with one it is polled every 20 ms.
    while (waitpid(pid, &st, seconds > 0 ? WNOHANG : 0) != pid) {
        if (std::chrono::steady_clock::now() >= end) {
            kill(pid, SIGKILL);
            // Collects the killed child so that no zombie remains.
            waitpid(pid, &st, 0);
            return kTimedOut;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return ExitStatus(st);
}

ToolResult RunCaptured(const std::string& tmp, const std::vector<std::string>& argv, const ChildEnv& env) {
    std::string outPath = tmp + "/.stdout", errPath = tmp + "/.stderr";
    ToolResult r;
    r.status = RunProcess(argv, outPath, errPath, env);
    r.out = ReadFile(outPath);
    r.err = ReadFile(errPath);
    return r;
}

std::vector<std::string> SplitText(const std::string& text, char sep) {
    std::vector<std::string> v;
    size_t start = 0;
    // With ',' as sep, "a,,b," gives "a", "" and "b"; empty text gives no pieces.
    while (start < text.size()) {
        size_t e = text.find(sep, start);
        if (e == std::string::npos) e = text.size();
        v.push_back(text.substr(start, e - start));
        start = e + 1;
    }
    return v;
}

}  // namespace dctest
