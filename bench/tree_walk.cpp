// The peer of `iiface index` (bench/run_all.sh): a bare walk of a tree with nftw, lstat of every
// entry (FTW_PHYS), nothing else. Prints the entries (the root not counted) per second.
#include <ftw.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>

namespace {
long g_entries = 0;
int visit(const char*, const struct stat* st, int, struct FTW* ftw) {
  if (ftw->level > 0) ++g_entries;
  asm volatile("" : : "r"(st->st_mode));
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_tree_walk DIR\n");
    return 2;
  }
  const auto t0 = std::chrono::steady_clock::now();
  if (nftw(argv[1], visit, 64, FTW_PHYS) != 0) return 1;
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%ld %.6f %.0f\n", g_entries, s, g_entries / s);
  return 0;
}
