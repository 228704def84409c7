// Web-search round trips against the reference server (find by GUID: one row; browse of a directory
// of 100 children), p50/p99 and requests/s at 1 and 8 clients, each beside a raw loopback HTTP round
// trip with the same request and response sizes to a trivial server, measured in the same run
// through the same host HTTP client pool.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include "../tests/server/server_test_util.h"
#include "curl_pool.h"

namespace {

using Clock = std::chrono::steady_clock;
using server_test::Search;

struct Figures {
  double p50_us, p99_us, per_second;
};

// Runs `per_client` exchanges on each of `clients` threads; each exchange posts a request chosen by
// its index to url through the pool.
Figures measure(CurlWrapperCache& pool, const std::string& url, int clients, int per_client,
                const std::function<std::string(int)>& request) {
  std::vector<std::vector<double>> lat(clients);
  std::atomic<int> failures{0};
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c)
    threads.emplace_back([&, c] {
      for (int k = 0; k < per_client; ++k) {
        std::string u = url, body = request(c * per_client + k), extra, response;
        auto t0 = Clock::now();
        CurlWrapperCacheNode* node = pool.PopCurlWrapper();
        int rc = node ? GetCurlResponse2(node, u, body, extra, response) : -1;
        if (node) pool.PutCurlWrapper(node, rc < 0);
        if (rc < 0) ++failures;
        lat[c].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    });
  for (auto& t : threads) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  if (failures) std::printf("  (%d exchanges failed)\n", failures.load());
  return {all[all.size() / 2], all[all.size() * 99 / 100], all.size() / secs};
}

void row(const char* what, int clients, const Figures& f) {
  std::printf("%-34s %2d client(s)  p50 %8.1f us  p99 %8.1f us  %9.0f req/s\n", what, clients, f.p50_us, f.p99_us,
              f.per_second);
}

}  // namespace

int main() {
  iiface_test::ShareConfig share;
  iiface_test::RefServer ref({share});
  std::string root = iiface_server::Store::root_guid(share.subclient_id);
  std::string tree;
  for (int d = 0; d < 100; ++d) {
    std::string dir = "d" + std::to_string(d);
    tree += server_test::add_dir("v" + dir, "o" + dir, root, dir, 100).str();
    for (int f = 0; f < 100; ++f) {
      std::string id = dir + "_" + std::to_string(f);
      tree += server_test::add_item("v" + id, "o" + id, "o" + dir, "f" + std::to_string(f), 200 + f).str();
    }
  }
  std::string err = ref.server().store().apply_collect(share.subclient_id, tree);
  if (!err.empty()) {
    std::printf("cannot load the tree: %s\n", err.c_str());
    return 1;
  }
  const std::string search_url = ref.base_url() + "RKWebService.svc/doWebSearch";

  struct Shape {
    const char* name;
    std::function<std::string(int)> request;
  };
  const Shape shapes[] = {
      {"find by GUID (1 row)",
       [&](int k) {
         std::string id = "od" + std::to_string(k % 100) + "_" + std::to_string(k % 97);
         return Search(share, true, 1).key("CONTENTID", id).option("ENABLE_MIXEDVIEWSEARCH", "true")
             .option("SORTFIELD", "VERSION_TIME").option("SORT_STYLE", "desc").xml();
       }},
      {"browse by path (100 rows)",
       [&](int k) {
         return Search(share).key("BROWSE_PATH", "/5/d" + std::to_string(k % 100))
             .option("SORTFIELD", "VERSION_TIME").option("SORT_STYLE", "Ascending").xml();
       }},
  };

  CurlWrapperCache pool(16);
  for (const Shape& shape : shapes) {
    // The raw peer answers every request with a body as large as the search's answer.
    std::string sample_request = shape.request(0), extra, sample_response, url = search_url;
    CurlWrapperCacheNode* node = pool.PopCurlWrapper();
    GetCurlResponse2(node, url, sample_request, extra, sample_response);
    pool.PutCurlWrapper(node, false);
    httplib::Server raw;
    raw.set_tcp_nodelay(true);
    raw.set_keep_alive_max_count(1000000);
    const std::string canned(sample_response.size(), 'x');
    raw.Post("/raw", [&](const httplib::Request&, httplib::Response& res) { res.set_content(canned, "text/xml"); });
    int raw_port = raw.bind_to_any_port("127.0.0.1");
    std::thread raw_thread([&] { raw.listen_after_bind(); });
    while (!raw.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::string raw_url = "http://127.0.0.1:" + std::to_string(raw_port) + "/raw";

    std::printf("%s: request %zu bytes, response %zu bytes\n", shape.name, sample_request.size(), sample_response.size());
    for (int clients : {1, 8}) {
      int per_client = clients == 1 ? 4000 : 1500;
      measure(pool, search_url, clients, 200, shape.request);  // warm-up: connections, caches
      row("  web search", clients, measure(pool, search_url, clients, per_client, shape.request));
      measure(pool, raw_url, clients, 200, shape.request);
      row("  raw loopback HTTP, same sizes", clients, measure(pool, raw_url, clients, per_client, shape.request));
    }
    raw.stop();
    raw_thread.join();
  }
  return 0;
}
