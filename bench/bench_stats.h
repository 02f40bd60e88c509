// Method shared by the paired benchmarks: ours and its anchor run in the same
// process several times, in alternating order (so that a slow spell of the
// shared machine hits both alike), and each side is reported as the minimum,
// median and maximum of its runs. BENCH_REPEATS in the environment sets the
// number of pairs (default 3).
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <vector>

namespace bench {

struct Spread {
    double min = 0, median = 0, max = 0;
};

inline Spread SpreadOf(std::vector<double> v) {
    Spread s;
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    s.min = v.front();
    s.max = v.back();
    size_t m = v.size() / 2;
    s.median = v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
    return s;
}

inline int Repeats(int fallback = 3) {
    const char* e = getenv("BENCH_REPEATS");
    int n = e ? atoi(e) : fallback;
    return n > 0 ? n : fallback;
}

// Pair number `round` runs ours first when true, the anchor first otherwise.
inline bool OursFirst(int round) { return round % 2 == 0; }

}  // namespace bench
