// The one line each benchmark prints per goal, which bench/run_all.sh gathers into one table:
//   GOAL<TAB>metric<TAB>project<TAB>peer<TAB>ratio<TAB>goal<TAB>met
// project and peer are figures measured in the same run, interleaved, as medians.
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace bench_goal {

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// A goal "ratio >= limit" (at_least) or "ratio <= limit".
inline void print(const std::string& metric, const std::string& project, const std::string& peer, double ratio,
                  bool at_least, double limit) {
  const bool met = at_least ? ratio >= limit : ratio <= limit;
  std::printf("GOAL\t%s\t%s\t%s\t%.2f\t%s %.2f\t%s\n", metric.c_str(), project.c_str(), peer.c_str(), ratio,
              at_least ? ">=" : "<=", limit, met ? "yes" : "NO");
  std::fflush(stdout);
}

inline std::string figure(double v, const char* unit) {
  char buf[64];
  if (v >= 1e6)
    std::snprintf(buf, sizeof buf, "%.2f M %s", v / 1e6, unit);
  else if (v >= 1e4)
    std::snprintf(buf, sizeof buf, "%.0f k %s", v / 1e3, unit);
  else if (v >= 1e3)
    std::snprintf(buf, sizeof buf, "%.2f k %s", v / 1e3, unit);
  else
    std::snprintf(buf, sizeof buf, "%.3g %s", v, unit);
  return buf;
}

}  // namespace bench_goal
