// Remote lookups against the reference server on loopback.
//
// Goals, measured before the Google benchmarks, interleaved, medians of 5 repetitions:
// - find_by_guid answered by the index server (build, serialize, exchange, parse, extract), beside the
//   raw exchange of the same request bytes with a canned server that answers the same response bytes,
//   through the same HTTP client pool, nothing built or read: p50 ratio (goal: at most 1.5);
// - browse_by_guid of a directory of 100 000 children beside one of 10 000 (goal: at most 12x);
// - init and destruction of an interface object of an empty share (goal: at most 20 ms).
// browse_10000_children: browse_by_guid of a directory of 10 000 files (ten pages) in items per
// second, at 1 and 8 threads sharing one interface object.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "canned_http_server.h"
#include "curl_pool.h"
#include "goal_line.h"
#include "index_iface_rksearch.h"
#include "remote_share.h"

using namespace iiface_test;

namespace {

constexpr int kChildren = 10000;
constexpr int kBigChildren = 100000;

struct world {
  std::unique_ptr<RefServer> server;
  std::unique_ptr<HostConfig> config;
  std::unique_ptr<RemoteShare> share;
  std::string find_request;  // the bytes find_by_guid sends for "F"
  std::string search_url;
  std::string find_response;  // what the server answers to find_request
};
world* g_world = nullptr;

struct percentiles {
  double p50_us, p99_us;
};

percentiles summarize(std::vector<double>& ns) {
  std::sort(ns.begin(), ns.end());
  auto at = [&ns](double q) { return ns.empty() ? 0.0 : ns[static_cast<size_t>(q * (ns.size() - 1))] / 1000.0; };
  return {at(0.50), at(0.99)};
}

void browse_10000_children(benchmark::State& state) {
  index_iface& iface = g_world->share->iface();
  for (auto _ : state) {
    index_iface_browse_fields sel;
    sel.object_guid = "BIG";
    std::list<index_iface_props*> items;
    if (iface.browse_by_guid(sel, items) != 0 || items.size() != kChildren) state.SkipWithError("browse failed");
    iface.delete_browse_memory(items);
  }
  state.SetItemsProcessed(state.iterations() * kChildren);
}

std::string find_request_bytes(RemoteShare& share);
rksearch_context context_of(RemoteShare& share);

// The library's own pieces of a remote find, without the exchange.
void build_find_request(benchmark::State& state) {
  rksearch_context ctx = context_of(*g_world->share);
  for (auto _ : state) {
    index_iface_browse_fields sel;
    sel.object_guid = "F";
    Tz8ContentIndexing::RKSearchReq req;
    build_rksearch_request(rksearch_kinds[RKS_FIND_BY_GUID], ctx, sel, req);
    benchmark::DoNotOptimize(req.family());
  }
}

void serialize_find_request(benchmark::State& state) {
  Tz8ContentIndexing::RKSearchReq req;
  index_iface_browse_fields sel;
  sel.object_guid = "F";
  build_rksearch_request(rksearch_kinds[RKS_FIND_BY_GUID], context_of(*g_world->share), sel, req);
  for (auto _ : state) {
    std::string body;
    req.serialize(body, false);
    benchmark::DoNotOptimize(body.size());
  }
}

void read_find_response(benchmark::State& state) {
  for (auto _ : state) {
    Tz8ContentIndexing::RKSearchResp resp;
    if (resp.unserialize(g_world->find_response) != 0) state.SkipWithError("unreadable");
    benchmark::DoNotOptimize(resp.family());
  }
}

BENCHMARK(build_find_request);
BENCHMARK(serialize_find_request);
BENCHMARK(read_find_response);
BENCHMARK(browse_10000_children)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMillisecond);

// The fields of the share that its requests are built from.
rksearch_context context_of(RemoteShare& share) {
  index_iface_peer peer = share.peer();
  rksearch_context ctx;
  ctx.subclient_id = share.share().subclient_id;
  ctx.cloud_id = peer.cloud_id();
  ctx.sync_user = peer.sync_user();
  ctx.is_solr_cloud = peer.is_solr_cloud();
  ctx.sync_folder = peer.sync_folder();
  return ctx;
}

// The request that find_by_guid of "F" sends, built as the library builds it.
std::string find_request_bytes(RemoteShare& share) {
  const rksearch_context ctx = context_of(share);
  index_iface_browse_fields sel;
  sel.object_guid = "F";
  Tz8ContentIndexing::RKSearchReq req;
  build_rksearch_request(rksearch_kinds[RKS_FIND_BY_GUID], ctx, sel, req);
  set_rksearch_start(req, 0);
  std::string body;
  req.serialize(body, false);
  return body;
}

bool set_up(world* w) {
  w->server = std::make_unique<RefServer>(std::vector<ShareConfig>{served_share()});
  w->config = std::make_unique<HostConfig>(*w->server);
  w->share = std::make_unique<RemoteShare>(*w->server, served_share());
  if (w->share->init() != 0) return false;
  const std::string root = w->share->root_guid();
  index_iface_props file = item_record("F", "F-v1", root, "/f", 1000);
  file.custom_props = {{"owner", "bench"}};
  std::vector<change> changes = {{index_iface_props::IDX_OP_ADD, file},
                                 {index_iface_props::IDX_OP_ADD, item_record("BIG", "BIG-v", root, "/big", 900, 040755)}};
  for (int i = 0; i < kChildren; ++i) {
    const std::string c = "C" + std::to_string(i);
    changes.push_back({index_iface_props::IDX_OP_ADD, item_record(c, c + "-v", "BIG", "/big/" + c, 1000 + i)});
  }
  changes.push_back({index_iface_props::IDX_OP_ADD, item_record("HUGE", "HUGE-v", root, "/huge", 900, 040755)});
  for (int i = 0; i < kBigChildren; ++i) {
    const std::string c = "H" + std::to_string(i);
    changes.push_back({index_iface_props::IDX_OP_ADD, item_record(c, c + "-v", "HUGE", "/huge/" + c, 1000 + i)});
  }
  w->share->index_changes(changes);
  w->find_request = find_request_bytes(*w->share);
  w->search_url = w->share->peer().search_url();
  CurlWrapperCache pool(1);
  CurlWrapperCacheNode* node = pool.PopCurlWrapper();
  std::string body = w->find_request, extra;
  const int r = GetCurlResponse2(node, w->search_url, body, extra, w->find_response);
  pool.PutCurlWrapper(node, r < 0);
  return r >= 0;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double browse_seconds(index_iface& iface, const char* guid, size_t expected) {
  const auto t0 = std::chrono::steady_clock::now();
  index_iface_browse_fields sel;
  sel.object_guid = guid;
  std::list<index_iface_props*> items;
  if (iface.browse_by_guid(sel, items) != 0 || items.size() != expected) {
    fprintf(stderr, "remote_find: browse of %s failed\n", guid);
    exit(1);
  }
  const double s = seconds_since(t0);
  iface.delete_browse_memory(items);
  return s;
}

void measure_goals(world& w) {
  using bench_goal::median;
  // The canned server answers with the reference server's headers too, so that both exchanges
  // carry the same bytes both ways.
  iiface_test::CannedHttpServer canned([&w](const std::string&, const std::string&) {
    return iiface_test::canned_reply(w.find_response, 200, "application/xml");
  });
  std::string canned_url = canned.base_url() + "RKWebService.svc/doWebSearch";
  CurlWrapperCache pool(4);
  index_iface& iface = w.share->iface();
  std::vector<double> find_p50, raw_p50, small, big, lifecycle;
  for (int rep = 0; rep < 5; ++rep) {
    std::vector<double> find_ns, raw_ns;
    for (int k = 0; k < 600; ++k) {
      auto t0 = std::chrono::steady_clock::now();
      index_iface_browse_fields sel;
      sel.object_guid = "F";
      index_iface_props props;
      if (iface.find_by_guid(sel, props) != 0) exit(1);
      find_ns.push_back(seconds_since(t0) * 1e9);
      t0 = std::chrono::steady_clock::now();
      CurlWrapperCacheNode* node = pool.PopCurlWrapper();
      std::string body = w.find_request, extra, response;
      const int r = GetCurlResponse2(node, canned_url, body, extra, response);
      pool.PutCurlWrapper(node, r < 0);
      if (r < 0 || response != w.find_response) exit(1);
      raw_ns.push_back(seconds_since(t0) * 1e9);
    }
    find_p50.push_back(summarize(find_ns).p50_us);
    raw_p50.push_back(summarize(raw_ns).p50_us);
    small.push_back(browse_seconds(iface, "BIG", kChildren));
    big.push_back(browse_seconds(iface, "HUGE", kBigChildren));
    const auto t0 = std::chrono::steady_clock::now();
    {
      RemoteShare empty(*w.server, served_share());
      if (empty.init() != 0) exit(1);
    }
    lifecycle.push_back(seconds_since(t0));
  }
  char a[64], b[64];
  snprintf(a, sizeof a, "%.0f us", median(find_p50));
  snprintf(b, sizeof b, "%.0f us raw exchange, canned server", median(raw_p50));
  bench_goal::print("remote find_by_guid p50", a, b, median(find_p50) / median(raw_p50), false, 1.5);
  snprintf(a, sizeof a, "%.3f s (100 k children)", median(big));
  snprintf(b, sizeof b, "%.3f s (10 k children)", median(small));
  bench_goal::print("browse of one directory: 100 k vs 10 k children", a, b, median(big) / median(small), false, 12);
  snprintf(a, sizeof a, "%.1f ms", median(lifecycle) * 1e3);
  bench_goal::print("init + destruction of an empty share", a, "limit 20 ms", median(lifecycle) / 0.020, false, 1);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  world w;
  if (!set_up(&w)) {
    fprintf(stderr, "remote_find: the interface could not be set up against the reference server\n");
    return 1;
  }
  g_world = &w;
  measure_goals(w);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_world = nullptr;
  return 0;
}
