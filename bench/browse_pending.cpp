// A browse of a directory with a pending child, answered two ways in the same run, interleaved:
// - overlay: the index server's children with the pending changes laid over them (what browses do);
// - flush first: deliver the pending changes, then ask the index server (what browses did before).
// Each repetition records kChildren new files in a directory of kDelivered delivered ones and
// browses the directory after each; the figure is the median over repetitions of the mean browse
// time. The overlay's pending set grows through a repetition, as it would between deliveries.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "index_iface.h"
#include "log_writer.h"
#include "ref_server.h"
#include "server.h"

namespace {

using clock_type = std::chrono::steady_clock;
constexpr uint64_t kSubclient = 12;
constexpr int kDelivered = 200, kChildren = 50, kRepetitions = 7;
const std::string kDir = "obj-dir";

index_iface_props file_in_dir(const std::string& id) {
  index_iface_props p;
  p.path = "/dir/" + id;
  p.object_guid = "obj-" + id;
  p.version_guid = "ver-" + id;
  p.parent_guid = kDir;
  p.mode_valid = true;
  p.mode = 0100644;
  p.size = 1;
  p.mtime = 1700000000;
  p.vtime = 1700000000123456789LL;
  return p;
}

index_iface_props the_dir() {
  index_iface_props p = file_in_dir("dir");
  p.path = "/dir";
  p.object_guid = kDir;
  p.parent_guid = iiface_server::Store::root_guid(kSubclient);
  p.mode = 040755;
  return p;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Mean seconds per browse over kChildren recorded-then-browsed children.
double run(index_iface& iface, const std::string& tag, bool flush_first) {
  double total = 0;
  index_iface_browse_fields f;
  f.object_guid = kDir.c_str();
  for (int i = 0; i < kChildren; ++i) {
    if (iface.add_item(file_in_dir(tag + std::to_string(i))) != 0) abort();
    std::list<index_iface_props*> items;
    index_iface_browse_fields now;
    now.object_guid = kDir.c_str();
    const auto start = clock_type::now();
    if (flush_first && iface.flush() != 0) abort();
    if (iface.browse_by_guid(now, items) != 0) abort();
    total += std::chrono::duration<double>(clock_type::now() - start).count();
    iface.delete_browse_memory(items);
  }
  if (iface.flush() != 0) abort();  // both start the next repetition from a delivered directory
  return total / kChildren;
}

}  // namespace

int main() {
  g_ptrLogWriter.reset();
  iiface_test::RefServer server;
  iiface_test::TempDir dir;
  server.install_host_config(dir.path() + "/host.ini", -1, {{"sNoFlushHookFile", dir.path() + "/hook"}});
  const std::string root = dir.path() + "/idx";
  index_iface::args a;
  a.subclient_id = kSubclient;
  a.flush_after_count = 1000000;
  a.index_root_dir = root.c_str();
  a.share_name = "s";
  index_iface iface(a);
  if (iface.init() != 0) abort();
  if (iface.add_item(the_dir()) != 0) abort();
  for (int i = 0; i < kDelivered; ++i)
    if (iface.add_item(file_in_dir("base" + std::to_string(i))) != 0) abort();
  if (iface.flush() != 0) abort();
  std::vector<double> overlay, flush_first;
  for (int r = 0; r < kRepetitions; ++r) {
    overlay.push_back(run(iface, "o" + std::to_string(r) + "-", false));
    flush_first.push_back(run(iface, "f" + std::to_string(r) + "-", true));
  }
  const double o = median(overlay), f = median(flush_first);
  printf("browse of a directory of %d+ children with a pending child: overlay %.3f ms, flush first %.3f ms, "
         "ratio %.2f (median of %d interleaved repetitions of %d browses)\n",
         kDelivered, o * 1e3, f * 1e3, f / o, kRepetitions, kChildren);
  return 0;
}
