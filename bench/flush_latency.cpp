// The flush pipeline end to end against the reference server in this process.
//
// latency: the time from the return of the last of 100 000 add_item calls (flushed by the trigger
// and the one-second timer as a file server would see it) to that item being found by the index
// server's search.
// add rate beside a flush: add_item calls per second while the flush thread delivers a large
// generation, beside the rate with no flush in flight, in the same run, on the same object; the
// mutations take cl_lock only for their own work, so the two rates should be close.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "goal_line.h"
#include "index_iface.h"
#include "log_writer.h"
#include "ref_server.h"
#include "server.h"

namespace {

using clock_type = std::chrono::steady_clock;
constexpr uint64_t kSubclient = 12;

index_iface_props file_change(const std::string& tag, int i) {
  index_iface_props p;
  std::string id = tag + std::to_string(i);
  p.path = "/bench/" + id;
  p.object_guid = "obj-" + id;
  p.version_guid = "ver-" + id;
  p.parent_guid = iiface_server::Store::root_guid(kSubclient);
  p.mode_valid = true;
  p.mode = 0100644;
  p.size = i;
  p.mtime = 1700000000;
  p.vtime = 1700000000123456789LL + i;
  return p;
}

double seconds_since(clock_type::time_point t) { return std::chrono::duration<double>(clock_type::now() - t).count(); }

bool searchable(iiface_server::Server& server, const std::string& object_guid) {
  iiface_server::StoreQuery q;
  q.subclient = kSubclient;
  q.content_id = object_guid;
  std::vector<iiface_server::StoredItem> out;
  return server.store().search(q, &out).empty() && !out.empty();
}

struct share {
  iiface_test::TempDir dir;
  std::string root = dir.path() + "/idx";
  std::unique_ptr<index_iface> iface;

  share(iiface_test::RefServer& server, uint32_t flush_after_count, int32_t flush_after_seconds) {
    server.install_host_config(dir.path() + "/host.ini", -1, {{"sNoFlushHookFile", dir.path() + "/hook"}});
    index_iface::args a;
    a.subclient_id = kSubclient;
    a.flush_after_count = flush_after_count;
    a.flush_after_seconds = flush_after_seconds;
    a.index_root_dir = root.c_str();
    a.share_name = "s";
    iface = std::make_unique<index_iface>(a);
    if (iface->init() != 0) abort();
  }
  // add_item calls per second for n new files.
  double add_rate(const std::string& tag, int n) {
    const auto start = clock_type::now();
    for (int i = 0; i < n; ++i)
      if (iface->add_item(file_change(tag, i)) != 0) abort();
    return n / seconds_since(start);
  }
  uint64_t flush_successes() {
    std::map<std::string, std::string> c;
    iface->get_counters(c);
    return std::stoull(c["index.flush_successes"]);
  }
};

void measure_latency() {
  constexpr int kAdds = 100000;
  iiface_test::RefServer server;
  share s(server, 0, 1);  // flush_after_count 1000 (the default), one-second timer
  const double rate = s.add_rate("lat", kAdds);
  const auto last_returned = clock_type::now();
  const std::string last = "obj-lat" + std::to_string(kAdds - 1);
  while (!searchable(server.server(), last)) usleep(1000);
  printf("latency: last of %d adds searchable %.3f s after its add returned (adds at %.0f/s incl. throttle)\n", kAdds,
         seconds_since(last_returned), rate);
}

struct add_rates {
  double idle, busy;
};

add_rates measure_add_rate_beside_flush() {
  constexpr int kGeneration = 50000, kMeasured = 15000;
  iiface_test::RefServer server;
  share s(server, kGeneration, 0);  // flushed by the trigger only
  s.add_rate("warm", kMeasured);  // allocator and caches warm, as for the measured runs
  const double idle_rate = s.add_rate("idle", kMeasured);
  s.iface->flush();
  const uint64_t before = s.flush_successes();
  // The next generation reaches the trigger; the server holds its answers so the flush stays busy.
  server.server().controls().delay(3000, 4);
  s.add_rate("gen", kGeneration);
  const double busy_rate = s.add_rate("busy", kMeasured);
  const bool in_flight = s.flush_successes() == before;
  printf("add_item: %.0f/s with no flush in flight, %.0f/s while a flush of %d changes runs (%s), ratio %.2f\n",
         idle_rate, busy_rate, kGeneration, in_flight ? "still running at the end" : "ended before the end",
         busy_rate / idle_rate);
  server.server().controls().reset();
  return {idle_rate, busy_rate};
}

}  // namespace

int main() {
  g_ptrLogWriter.reset();
  measure_latency();
  std::vector<double> idle, busy;
  for (int rep = 0; rep < 5; ++rep) {
    const add_rates r = measure_add_rate_beside_flush();
    idle.push_back(r.idle);
    busy.push_back(r.busy);
  }
  const double i = bench_goal::median(idle), b = bench_goal::median(busy);
  bench_goal::print("add_item while a delivery is in flight", bench_goal::figure(b, "adds/s"),
                    bench_goal::figure(i, "adds/s") + " without one", b / i, true, 0.8);
  return 0;
}
