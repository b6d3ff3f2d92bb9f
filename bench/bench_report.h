// The lines bench/run-all reads from a benchmark's output, next to its own figures:
//   bench-round  | figure=<name> | ratio=<n>            one per paired round
//   bench-result | figure=<name> | ours=<n> <unit> | peer=<n> <unit> | ratio=<n> | goal=<subject> <op> <n>
// A figure with round lines is judged on the median of its per-round ratios.
#pragma once

#include <cstdio>

namespace bench {

inline void report_round(const char* figure, double ratio) {
  std::printf("bench-round | figure=%s | ratio=%.4f\n", figure, ratio);
}

// ours against a peer; goal reads e.g. "ratio >= 0.9".
inline void report_pair(const char* figure, double ours, double peer, const char* unit, double ratio,
                        const char* goal) {
  std::printf("bench-result | figure=%s | ours=%.3f %s | peer=%.3f %s | ratio=%.4f | goal=%s\n", figure, ours,
              unit, peer, unit, ratio, goal);
}

// A figure without a peer; goal reads e.g. "ours < 70".
inline void report_alone(const char* figure, double ours, const char* unit, const char* goal) {
  std::printf("bench-result | figure=%s | ours=%.3f %s | goal=%s\n", figure, ours, unit, goal);
}

}  // namespace bench
