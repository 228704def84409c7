// Find latency as the index grows: finds by object GUID over HTTP (the library's web search of one
// row) against a reference server holding 1 000 000 items beside one holding 10 000, both running in
// this process, their finds interleaved one by one; p50 of each round, medians of 5 rounds (goal:
// the large one at most 1.2 times the small one). Usage: bench_find_scaling [LARGE_ITEMS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "../tests/server/server_test_util.h"
#include "collect_file.h"
#include "curl_pool.h"
#include "goal_line.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kSmall = 10000;
constexpr size_t kChunk = 100000;  // lines per collect file while loading
constexpr int kRounds = 5;
constexpr int kFindsPerRound = 2000;

struct Held {
  size_t items = 0, chunks = 0;
};

// Loads about n items into the server's store, in collect files of kChunk lines ("c<chunk>" ids).
Held load(iiface_test::RefServer& ref, const iiface_test::ShareConfig& share, size_t n) {
  const std::string root = iiface_server::Store::root_guid(share.subclient_id);
  Held h;
  while (h.items < n) {
    size_t lines = 0;
    const std::string file =
        bench_collect::collect_file(std::min(kChunk, n - h.items), root, &lines, "c" + std::to_string(h.chunks));
    const std::string err = ref.server().store().apply_collect(share.subclient_id, file);
    if (!err.empty()) {
      std::fprintf(stderr, "bench_find_scaling: cannot load: %s\n", err.c_str());
      std::exit(1);
    }
    h.items += lines;
    ++h.chunks;
  }
  return h;
}

// The object GUID of a file the collect files above hold (97 files in each directory of 100 lines).
std::string some_file(const Held& h, std::mt19937& rng) {
  const size_t chunk = rng() % h.chunks;
  const size_t in_chunk = std::min(kChunk, h.items - chunk * kChunk);
  return "oc" + std::to_string(chunk) + "d" + std::to_string(rng() % std::max<size_t>(1, in_chunk / 100)) + "_" +
         std::to_string(rng() % 97);
}

// One server's side of a round: where it answers, what it holds, the latencies of its finds.
struct Side {
  std::string url;
  Held held;
  CurlWrapperCache pool{1};  // one connection of its own
  std::vector<double> lat;
  int failed = 0;
};

// One find by a random file's object GUID; its latency goes to side.lat.
void find_one(Side& side, const iiface_test::ShareConfig& share, std::mt19937& rng) {
  std::string u = side.url, extra, response;
  const std::string guid = some_file(side.held, rng);
  std::string body = server_test::Search(share, true, 1)
                         .key("CONTENTID", guid)
                         .option("ENABLE_MIXEDVIEWSEARCH", "true")
                         .option("SORTFIELD", "VERSION_TIME")
                         .option("SORT_STYLE", "desc")
                         .xml();
  const auto t0 = Clock::now();
  CurlWrapperCacheNode* node = side.pool.PopCurlWrapper();
  const int rc = node ? GetCurlResponse2(node, u, body, extra, response) : -1;
  if (node) side.pool.PutCurlWrapper(node, rc < 0);
  side.lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  if (rc < 0 || response.find(">" + guid + "<") == std::string::npos) ++side.failed;
}

// kFindsPerRound finds on each side, one of each in turn, so that whatever the machine does
// meanwhile falls on both alike; the p50 of each side in microseconds.
std::pair<double, double> round_p50(Side& small, Side& large, const iiface_test::ShareConfig& share,
                                    std::mt19937& rng) {
  for (Side* side : {&small, &large}) {
    side->lat.clear();
    side->failed = 0;
  }
  for (int k = 0; k < kFindsPerRound; ++k) {
    find_one(small, share, rng);
    find_one(large, share, rng);
  }
  for (Side* side : {&small, &large})
    if (side->failed) std::printf("  (%d finds failed or found nothing)\n", side->failed);
  return {bench_goal::median(small.lat), bench_goal::median(large.lat)};
}

}  // namespace

int main(int argc, char** argv) {
  const size_t large = argc > 1 ? std::stoul(argv[1]) : 1000000;
  iiface_test::ShareConfig share;
  iiface_test::RefServer small_ref({share}), large_ref({share});
  const auto start = Clock::now();
  const Held small = load(small_ref, share, kSmall), big = load(large_ref, share, large);
  std::printf("stored %zu and %zu items in %.0f s\n", small.items, big.items,
              std::chrono::duration<double>(Clock::now() - start).count());
  const std::string path = "RKWebService.svc/doWebSearch";
  Side small_side, large_side;
  small_side.url = small_ref.base_url() + path;
  small_side.held = small;
  large_side.url = large_ref.base_url() + path;
  large_side.held = big;
  std::mt19937 rng(7);
  round_p50(small_side, large_side, share, rng);  // warm-up: connections, statements, caches
  std::vector<double> small_p50, large_p50;
  for (int r = 0; r < kRounds; ++r) {
    const std::pair<double, double> p50 = round_p50(small_side, large_side, share, rng);
    small_p50.push_back(p50.first);
    large_p50.push_back(p50.second);
    std::printf("  round %d: p50 %.0f us with %zu items, %.0f us with %zu items\n", r + 1, small_p50.back(),
                small.items, large_p50.back(), big.items);
  }
  const double s = bench_goal::median(small_p50), l = bench_goal::median(large_p50);
  bench_goal::print("find on a server holding " + bench_goal::figure(static_cast<double>(big.items), "items") +
                        " vs 10 k",
                    bench_goal::figure(l, "us") + " p50", bench_goal::figure(s, "us") + " p50 with 10 k items", l / s,
                    false, 1.2);
  return 0;
}
