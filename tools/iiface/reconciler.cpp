#include "reconciler.h"

#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "remover.h"
#include "share_session.h"
#include "tool_error.h"

namespace iiface_tool {
namespace {

std::string leaf_name(const index_iface_props& p) { return p.name.empty() ? leaf_of(p.path) : p.name; }

// Null slots, the directory's own record and extent records can stand in a listing but are not
// entries of the directory, so they must be neither matched by name nor ended.
bool is_child(const index_iface_props* p, const std::string& dir_guid) {
  return p && p->object_guid != dir_guid && p->is_extent != 1;
}

void list_held(ShareSession& session, const std::string& guid, const std::string& path, BrowseList& out) {
  if (int r = session.list_children(guid, 0, out))
    die("listing what the index holds in " + path + " failed: " + result_text(r) + session.log_hint());
}

}  // namespace

// The children the index holds for one directory object, by leaf name (more than one object where
// the index has fallen behind a replacement).
struct Reconciler::Listing {
  explicit Listing(std::unique_ptr<BrowseList> fetched) : list(std::move(fetched)) {}
  std::unique_ptr<BrowseList> list;
  std::map<std::string, std::vector<const index_iface_props*>> by_name;
};

namespace {

// One listing at a time fetched on a thread of its own, which serves the whole walk, so that the
// memory a listing frees is at hand for the next one.
class Fetcher {
 public:
  explicit Fetcher(ShareSession& session) : session_(session) {
    // The thread leaves every signal to the walk, which looks at the stop flag between entries.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    try {
      thread_ = std::thread([this] { serve(); });
    } catch (const std::system_error&) {
      // No thread to be had: the walk asks itself.
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  ~Fetcher() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> hold(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // Starts fetching the listing of the directory guid, after the one under way, if any, is done.
  void start(const std::string& guid) {
    if (!thread_.joinable()) return;
    std::unique_lock<std::mutex> hold(mu_);
    cv_.wait(hold, [this] { return !busy_; });
    guid_ = guid;
    list_.reset();
    busy_ = true;
    cv_.notify_all();
  }
  // The directory whose listing was asked for last, "" once it was taken.
  const std::string& guid() const { return guid_; }
  // The listing asked for last when its fetch succeeded, else null; the fetcher is free again.
  std::unique_ptr<BrowseList> take() {
    std::unique_lock<std::mutex> hold(mu_);
    cv_.wait(hold, [this] { return !busy_; });
    guid_.clear();
    return std::move(list_);
  }

 private:
  void serve() {
    std::unique_lock<std::mutex> hold(mu_);
    for (;;) {
      cv_.wait(hold, [this] { return quit_ || busy_; });
      if (quit_) return;
      const std::string guid = guid_;
      hold.unlock();
      std::unique_ptr<BrowseList> list;
      try {
        list = std::make_unique<BrowseList>(session_.iface());
        if (session_.list_children(guid, 0, *list) != 0) list.reset();
      } catch (const std::bad_alloc&) {
        list.reset();
      }
      hold.lock();
      list_ = std::move(list);
      busy_ = false;
      cv_.notify_all();
    }
  }

  ShareSession& session_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string guid_;
  std::unique_ptr<BrowseList> list_;
  bool busy_ = false;
  bool quit_ = false;
  std::thread thread_;  // last: started once the rest is made
};

}  // namespace

// What the index holds in the directories expected next, fetched on threads of their own while the
// walk compares the current one: the walk would otherwise wait for every listing (the index
// server's answer and its reading are most of a reconcile), and two fetched at once halve the
// chain of answers. The directories expected next are the nearest on the walk's stack, right
// whenever the current one has no subdirectories (most have none). A listing fetched early can
// miss what the directories before it record meanwhile, which only ever moves objects out of it;
// the walk spares those already (moved_here), as it spares any object the index still lists at the
// place it left.
class Reconciler::Ahead {
 public:
  explicit Ahead(ShareSession& session) {
    for (auto& f : fetchers_) f = std::make_unique<Fetcher>(session);
  }
  static constexpr size_t kDepth = 2;
  // The listing of the directory guid when it was fetched ahead and the fetch succeeded, else null
  // (the walk then asks itself, and a failure is told as before).
  std::unique_ptr<BrowseList> take(const std::string& guid) {
    for (auto& f : fetchers_)
      if (f->guid() == guid) return f->take();
    return nullptr;
  }
  // Sees that the listings of next (nearest first, at most kDepth) are being fetched; a fetcher of a
  // directory no longer expected is given another.
  void expect(const std::vector<std::string>& next) {
    for (const std::string& guid : next) {
      if (held(guid)) continue;
      for (auto& f : fetchers_)
        if (std::find(next.begin(), next.end(), f->guid()) == next.end()) {
          f->start(guid);
          break;
        }
    }
  }

 private:
  bool held(const std::string& guid) const {
    for (const auto& f : fetchers_)
      if (f->guid() == guid) return true;
    return false;
  }
  std::unique_ptr<Fetcher> fetchers_[kDepth];
};

Reconciler::Reconciler(ShareSession& session, const GuidSpace& guids, Remover& remover, EntryHook on_entry,
                       ProblemHook on_problem)
    : session_(session), guids_(guids), remover_(remover), on_entry_(std::move(on_entry)),
      on_problem_(std::move(on_problem)) {
  remover_.set_spare([this](const std::string& guid) { return moved_here(guid); });
}

// The spare rule captures this, so it has to go before the object does; a remover used afterwards
// spares nothing.
Reconciler::~Reconciler() { remover_.set_spare(nullptr); }

bool Reconciler::run(const std::string& disk_dir, const std::string& share_dir, const std::string& dir_guid) {
  std::vector<Dir> stack{{disk_dir, share_dir, dir_guid}};
  Ahead ahead(session_);
  while (!stack.empty()) {
    Dir dir = std::move(stack.back());
    stack.pop_back();
    std::unique_ptr<BrowseList> fetched = ahead.take(dir.guid);
    std::vector<std::string> next;
    for (size_t k = 1; k <= Ahead::kDepth && k <= stack.size(); ++k) next.push_back(stack[stack.size() - k].guid);
    ahead.expect(next);
    std::vector<Dir> subdirs;
    if (!reconcile_dir(dir, std::move(fetched), subdirs)) return false;
    // Pushed in reverse so that subdirectories are done in name order.
    for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it) stack.push_back(std::move(*it));
  }
  return true;
}

bool Reconciler::reconcile_dir(const Dir& dir, std::unique_ptr<BrowseList> fetched, std::vector<Dir>& subdirs) {
  OpenDir open(dir.disk);
  std::vector<std::string> names;
  if (int err = open.list(names)) {
    on_problem_({dir.disk, err});
    return true;  // what the index holds there stays: nothing tells it is gone
  }
  if (!fetched) {
    fetched = std::make_unique<BrowseList>(session_.iface());
    list_held(session_, dir.guid, dir.share, *fetched);
  }
  Listing held(std::move(fetched));
  for (const index_iface_props* p : held.list->sorted_by_path())
    if (is_child(p, dir.guid)) held.by_name[leaf_name(*p)].push_back(p);
  for (const std::string& name : names) {
    std::string disk = child_path(dir.disk, name);
    if (session_.is_own_data(disk)) {
      held.by_name.erase(name);
      continue;
    }
    FsEntry e;
    if (int err = open.read(name, disk, child_path(dir.share, name), e)) {
      on_problem_({disk, err});
      held.by_name.erase(name);  // not known to be gone either
      continue;
    }
    if (!reconcile_entry(e, held, dir, subdirs)) return false;
  }
  for (const auto& kv : held.by_name)
    for (const index_iface_props* p : kv.second) end_unless_moved(*p);
  return true;
}

bool Reconciler::reconcile_entry(const FsEntry& e, Listing& held, const Dir& dir, std::vector<Dir>& subdirs) {
  const index_iface_props* same = nullptr;
  auto it = held.by_name.find(leaf_of(e.share_path));
  if (it != held.by_name.end()) {
    // Example: the index holds objects A and B under the name "a" and the entry on disk is B. Then
    // same becomes B, A is ended with its subtree, and the hook is handed B.
    for (const index_iface_props* p : it->second)
      if (!same && guids_.is_object(e, p->object_guid)) same = p;
    // Another object at the entry's path ends before the entry takes the path over.
    for (const index_iface_props* p : it->second)
      if (p != same) end_unless_moved(*p);
    // Only the map entry goes; same still points at a record in held.list.
    held.by_name.erase(it);
  }
  Visit v = on_entry_(e, same, dir.guid);
  if (v == Visit::kStop) return false;
  // A skipped entry is not put in moved_ and, if a directory, not descended into, so its old place
  // in the index can still be ended.
  if (v == Visit::kSkip) return true;
  // A held object keeps the GUID the index knows it by, because the children are listed under that
  // GUID.
  std::string guid = same ? same->object_guid : guids_.object_guid(e);
  if (!same) moved_.insert(guid);
  if (S_ISDIR(e.st.st_mode)) subdirs.push_back({e.disk_path, e.share_path, guid});
  return true;
}

bool Reconciler::moved_here(const std::string& object_guid) const {
  return moved_.count(object_guid) != 0;
}

void Reconciler::end_unless_moved(const index_iface_props& stale) {
  if (!moved_here(stale.object_guid)) remover_.remove_subtree(stale);
}

bool index_is_empty(ShareSession& session) {
  BrowseList top(session.iface());
  list_held(session, session.root_guid(), "/", top);
  for (const index_iface_props* p : top.items)
    if (is_child(p, session.root_guid())) return false;
  return true;
}

}  // namespace iiface_tool
