// Replays every file of the given folders (or the given files) through the
// fuzz target once, so the seed corpus runs under ctest in a normal build.
// Exits non-zero when nothing was replayed or a file cannot be read; a
// failed check inside the target aborts.
#include <dirent.h>
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// Optional, as with libFuzzer: called once before the first input.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) __attribute__((weak));

namespace {

bool ReplayFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        fprintf(stderr, "cannot read %s\n", path.c_str());
        return false;
    }
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A copy of exactly the file's size, so an over-read is caught by asan.
    std::vector<uint8_t> exact(bytes);
    exact.shrink_to_fit();
    LLVMFuzzerTestOneInput(exact.data(), exact.size());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
    int replayed = 0;
    bool ok = true;
    for (int i = 1; i < argc; ++i) {
        struct stat st;
        if (stat(argv[i], &st) != 0) {
            fprintf(stderr, "cannot stat %s: %s\n", argv[i], strerror(errno));
            return 1;
        }
        std::vector<std::string> files;
        if (S_ISDIR(st.st_mode)) {
            DIR* dir = opendir(argv[i]);
            if (dir == nullptr) {
                fprintf(stderr, "cannot open %s: %s\n", argv[i], strerror(errno));
                return 1;
            }
            while (struct dirent* e = readdir(dir)) {
                if (e->d_name[0] == '.') continue;
                files.push_back(std::string(argv[i]) + "/" + e->d_name);
            }
            closedir(dir);
            std::sort(files.begin(), files.end());
        } else {
            files.push_back(argv[i]);
        }
        for (const std::string& f : files) {
            ok = ReplayFile(f) && ok;
            ++replayed;
        }
    }
    printf("replayed %d inputs\n", replayed);
    return ok && replayed > 0 ? 0 : 1;
}
