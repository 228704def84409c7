// Remote lookups against the reference server on loopback.
//
// remote_find_by_guid: one find_by_guid answered by the index server (build, serialize, exchange,
// parse, extract), beside raw_exchange: the same request bytes sent to the same server through the
// same HTTP client pool, answered with the same bytes, and nothing built or read. The ratio of their
// medians is the library's own cost on a remote find (goal: at most 1.3).
// browse_10000_children: browse_by_guid of a directory of 10 000 files (ten pages) in items per
// second, at 1 and 8 threads sharing one interface object.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "curl_pool.h"
#include "index_iface_rksearch.h"
#include "remote_share.h"

using namespace iiface_test;

namespace {

constexpr int kChildren = 10000;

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
percentiles g_find, g_raw;

percentiles summarize(std::vector<double>& ns) {
  std::sort(ns.begin(), ns.end());
  auto at = [&ns](double q) { return ns.empty() ? 0.0 : ns[static_cast<size_t>(q * (ns.size() - 1))] / 1000.0; };
  return {at(0.50), at(0.99)};
}

template <class F>
void timed_loop(benchmark::State& state, percentiles* out, F&& op) {
  std::vector<double> ns;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    op();
    ns.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count());
  }
  *out = summarize(ns);
  state.counters["p50_us"] = out->p50_us;
  state.counters["p99_us"] = out->p99_us;
}

void remote_find_by_guid(benchmark::State& state) {
  index_iface& iface = g_world->share->iface();
  timed_loop(state, &g_find, [&] {
    index_iface_browse_fields sel;
    sel.object_guid = "F";
    index_iface_props props;
    if (iface.find_by_guid(sel, props) != 0) state.SkipWithError("find failed");
    benchmark::DoNotOptimize(props.size);
  });
}

void raw_exchange(benchmark::State& state) {
  CurlWrapperCache pool(4);
  std::string url = g_world->search_url;
  timed_loop(state, &g_raw, [&] {
    CurlWrapperCacheNode* node = pool.PopCurlWrapper();
    std::string body = g_world->find_request, extra, response;
    const int r = GetCurlResponse2(node, url, body, extra, response);
    pool.PutCurlWrapper(node, r < 0);
    if (r < 0) state.SkipWithError("exchange failed");
    benchmark::DoNotOptimize(response.size());
  });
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
BENCHMARK(remote_find_by_guid)->Iterations(3000)->UseRealTime();
BENCHMARK(raw_exchange)->Iterations(3000)->UseRealTime();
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

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  world w;
  if (!set_up(&w)) {
    fprintf(stderr, "remote_find: the interface could not be set up against the reference server\n");
    return 1;
  }
  g_world = &w;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_raw.p50_us > 0)
    printf("find_by_guid round trip p50 %.1f us p99 %.1f us; raw exchange p50 %.1f us p99 %.1f us; "
           "p50 ratio %.2f (goal <= 1.30)\n",
           g_find.p50_us, g_find.p99_us, g_raw.p50_us, g_raw.p99_us, g_find.p50_us / g_raw.p50_us);
  g_world = nullptr;
  return 0;
}
