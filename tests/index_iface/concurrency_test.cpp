// Many threads recording and looking up on one object at once, with generations being switched and
// emptied underneath: counters equal the calls made and the journal holds one whole line per
// successful mutation. Meant to run under the thread sanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "iface_peer.h"
#include "log_capture.h"
#include "ref_server.h"

namespace {

constexpr int kThreads = 8;
constexpr int kRoundsPerThread = 150;  // fewer changes than flush_after_count: nobody is throttled

struct tally {
  uint64_t adds = 0, updates = 0, deletes = 0, finds = 0;
};

index_iface_props item_of(int thread, int round) {
  index_iface_props p;
  p.object_guid = "T" + std::to_string(thread) + "R" + std::to_string(round);
  p.version_guid = "V";
  p.parent_guid = "DIR" + std::to_string(thread);
  p.path = "/dir" + std::to_string(thread) + "/f" + std::to_string(round);
  p.vtime = 1700000000000000000LL + round;
  return p;
}

void one_thread(index_iface& iface, int t, tally& out) {
  for (int r = 0; r < kRoundsPerThread; ++r) {
    index_iface_props p = item_of(t, r);
    out.adds += iface.add_item(p) == 0;
    index_iface_props u = p;
    u.size = r;
    out.updates += iface.update_item(u) == 0;
    index_iface_browse_fields by_guid;
    by_guid.object_guid = p.object_guid.c_str();
    index_iface_props found;
    iface.find_by_guid(by_guid, found);
    index_iface_browse_fields by_path;
    by_path.path = p.path.c_str();
    iface.find_by_path(by_path, found);
    out.finds += 2;
    if (r % 3 == 0) {
      index_iface_props d = p;
      d.dtime = 1;
      out.deletes += iface.delete_item(d) == 0;
    }
  }
}

TEST(concurrency, mutations_and_finds_on_one_object) {
  ScopedLogCapture quiet(-2);  // nothing is written; the remote searches here fail without a server
  iiface_test::TempDir dir;
  index_iface::args args = index_iface_peer::make_args(dir.path().c_str(), "share", nullptr, 12, 4096);
  index_iface iface(args);
  index_iface_peer peer(iface);
  std::string journal = dir.path() + "/collect_file_0000000001";
  ASSERT_EQ(peer.set_up_local(journal), 0);

  std::atomic<bool> done{false};
  std::thread switcher([&] {
    // Stands in for the flush thread: empties the old generation, then swaps, each under the write
    // lock, as a delivery and the next switch do.
    while (!done) {
      peer.cl_lock()->rwlock();
      peer.delete_cached_items(peer.old_cache());
      peer.delete_cached_items(peer.old_par_cache());
      generic_cache_remove_all(peer.old_ren_cache());
      peer.old_paths()->clear();
      peer.cl_lock()->unlock();
      peer.swap_generations();
      std::this_thread::sleep_for(std::chrono::microseconds(200));  // pacing only; nothing waits on it
    }
  });
  std::vector<tally> tallies(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(one_thread, std::ref(iface), t, std::ref(tallies[t]));
  for (std::thread& th : threads) th.join();
  done = true;
  switcher.join();

  tally sum;
  for (const tally& t : tallies) {
    sum.adds += t.adds;
    sum.updates += t.updates;
    sum.deletes += t.deletes;
    sum.finds += t.finds;
  }
  const uint64_t rounds = uint64_t{kThreads} * kRoundsPerThread;
  EXPECT_EQ(sum.adds, rounds);
  EXPECT_EQ(sum.updates, rounds);
  EXPECT_EQ(sum.deletes, uint64_t{kThreads} * ((kRoundsPerThread + 2) / 3));
  EXPECT_EQ(peer.stats().adds, sum.adds);
  EXPECT_EQ(peer.stats().updates, sum.updates);
  EXPECT_EQ(peer.stats().deletes, sum.deletes);
  EXPECT_EQ(peer.stats().finds, sum.finds);

  std::ifstream in(journal, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::string all = text.str();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back(), '\n');
  uint64_t lines = 0;
  std::stringstream split(all);
  for (std::string l; std::getline(split, l); ++lines) {
    ASSERT_EQ(l.rfind("*??|<", 0), 0u) << l;
    ASSERT_EQ(l.back(), '|') << l;
    ASSERT_EQ(l.find("*??", 1), std::string::npos) << "lines interleaved: " << l;
  }
  EXPECT_EQ(lines, sum.adds + sum.updates + sum.deletes);
  EXPECT_EQ(peer.journal_bytes(), all.size());
}

}  // namespace
