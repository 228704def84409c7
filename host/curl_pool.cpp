#include "curl_pool.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "http_client.h"
#include "log_writer.h"

// One pooled client: an easy handle kept between exchanges so that its connection is reused.
class CurlWrapperCacheNode {
 public:
  explicit CurlWrapperCacheNode(const void* owner) : owner(owner) {}
  const void* const owner;  // the pool that made it, to refuse foreign nodes on Put
  http_client::Handle handle;
  bool lent = false;  // guarded by the owning pool's mu
};

struct CurlWrapperCache::Impl {
  long size = 0;
  std::mutex mu;
  std::condition_variable returned;                          // signalled when a node comes back
  std::vector<std::unique_ptr<CurlWrapperCacheNode>> nodes;  // guarded by mu; every node made
  std::vector<CurlWrapperCacheNode*> idle;                   // guarded by mu; nodes not lent
  long made = 0;             // guarded by mu; nodes made or being made (at most size)
  long lent = 0;             // guarded by mu
  long failed_returns = 0;   // guarded by mu

  CurlWrapperCacheNode* TakeIdle() {
    CurlWrapperCacheNode* node = idle.back();
    idle.pop_back();
    return Lend(node);
  }

  CurlWrapperCacheNode* Lend(CurlWrapperCacheNode* node) {
    node->lent = true;
    ++lent;
    return node;
  }

  // Makes a new node with lock released (curl_easy_init allocates); the slot is reserved first so
  // that no more than size nodes ever exist.
  CurlWrapperCacheNode* MakeNode(std::unique_lock<std::mutex>& lock, const CurlWrapperCache* owner) {
    ++made;
    lock.unlock();
    auto node = std::make_unique<CurlWrapperCacheNode>(owner);
    lock.lock();
    if (!node->handle.get()) {
      --made;
      returned.notify_one();  // the slot is free again for a waiter to try
      return nullptr;
    }
    nodes.push_back(std::move(node));
    return Lend(nodes.back().get());
  }
};

CurlWrapperCache::CurlWrapperCache(long size) : impl_(std::make_unique<Impl>()) { impl_->size = size > 0 ? size : 1; }

// Nodes still lent are freed as well: a borrower must not outlive the pool.
CurlWrapperCache::~CurlWrapperCache() = default;

CurlWrapperCacheNode* CurlWrapperCache::PopCurlWrapper() {
  Impl& p = *impl_;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(http_client::TimeoutMs());
  std::unique_lock<std::mutex> lock(p.mu);
  for (;;) {
    if (!p.idle.empty()) return p.TakeIdle();
    if (p.made < p.size) return p.MakeNode(lock, this);
    if (!p.returned.wait_until(lock, deadline, [&p] { return !p.idle.empty() || p.made < p.size; }))
      return nullptr;
  }
}

void CurlWrapperCache::PutCurlWrapper(CurlWrapperCacheNode* node, bool failed) {
  if (!node || node->owner != this) return;
  Impl& p = *impl_;
  {
    std::lock_guard<std::mutex> lock(p.mu);
    if (!node->lent) return;  // given back twice: keep the first return only
    node->lent = false;
  }
  // A failed exchange may have left the connection half-used; a fresh handle never reuses it. The
  // node is neither lent nor idle meanwhile, so nobody else touches it.
  if (failed) node->handle.Renew();
  {
    std::lock_guard<std::mutex> lock(p.mu);
    --p.lent;
    if (failed) ++p.failed_returns;
    p.idle.push_back(node);
  }
  p.returned.notify_one();
}

long CurlWrapperCache::LentCount() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->lent;
}

long CurlWrapperCache::FailedReturns() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->failed_returns;
}

int GetCurlResponse2(CurlWrapperCacheNode* node, std::string& url, std::string& request, std::string& extra,
                     std::string& response) {
  static const char kFunction[] =
      "int GetCurlResponse2(CurlWrapperCacheNode*, std::string&, std::string&, std::string&, std::string&)";
  response.clear();
  http_client::Reply reply = http_client::Post(node ? node->handle.get() : nullptr, url, request, "text/xml");
  if (!reply.Answered()) {
    ZO_LOG(-1, kFunction, "HTTP: Error: POST [%s] failed: %s (curl code %d).", url.c_str(), reply.error.c_str(),
           static_cast<int>(reply.code));
    return reply.code > 0 ? -static_cast<int>(reply.code) : -1;
  }
  if (reply.status != 200) {
    ZO_LOG(-1, kFunction, "HTTP: Error: POST [%s] answered with status [%ld].", url.c_str(), reply.status);
    return -1000 - static_cast<int>(reply.status);
  }
  response = std::move(reply.body);
  return static_cast<int>(reply.status);
}
