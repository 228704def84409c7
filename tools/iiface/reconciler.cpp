#include "reconciler.h"

#include <map>

#include "remover.h"
#include "share_session.h"
#include "tool_error.h"

namespace iiface_tool {
namespace {

std::string leaf_name(const index_iface_props& p) { return p.name.empty() ? leaf_of(p.path) : p.name; }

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
  explicit Listing(index_iface& iface) : list(iface) {}
  BrowseList list;
  std::map<std::string, std::vector<const index_iface_props*>> by_name;
};

Reconciler::Reconciler(ShareSession& session, const GuidSpace& guids, Remover& remover, EntryHook on_entry,
                       ProblemHook on_problem)
    : session_(session), guids_(guids), remover_(remover), on_entry_(std::move(on_entry)),
      on_problem_(std::move(on_problem)) {
  remover_.set_spare([this](const std::string& guid) { return moved_here(guid); });
}

Reconciler::~Reconciler() { remover_.set_spare(nullptr); }

bool Reconciler::run(const std::string& disk_dir, const std::string& share_dir, const std::string& dir_guid) {
  std::vector<Dir> stack{{disk_dir, share_dir, dir_guid}};
  while (!stack.empty()) {
    Dir dir = std::move(stack.back());
    stack.pop_back();
    std::vector<Dir> subdirs;
    if (!reconcile_dir(dir, subdirs)) return false;
    // Pushed in reverse so that subdirectories are done in name order.
    for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it) stack.push_back(std::move(*it));
  }
  return true;
}

bool Reconciler::reconcile_dir(const Dir& dir, std::vector<Dir>& subdirs) {
  OpenDir open(dir.disk);
  std::vector<std::string> names;
  if (int err = open.list(names)) {
    on_problem_({dir.disk, err});
    return true;  // what the index holds there stays: nothing tells it is gone
  }
  Listing held(session_.iface());
  list_held(session_, dir.guid, dir.share, held.list);
  for (const index_iface_props* p : held.list.sorted_by_path())
    if (is_child(p, dir.guid)) held.by_name[leaf_name(*p)].push_back(p);
  for (const std::string& name : names) {
    std::string disk = dir.disk == "/" ? "/" + name : dir.disk + "/" + name;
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
    for (const index_iface_props* p : it->second)
      if (!same && guids_.is_object(e, p->object_guid)) same = p;
    // Another object at the entry's path ends before the entry takes the path over.
    for (const index_iface_props* p : it->second)
      if (p != same) end_unless_moved(*p);
    held.by_name.erase(it);
  }
  Visit v = on_entry_(e, same, dir.guid);
  if (v == Visit::kStop) return false;
  if (v == Visit::kSkip) return true;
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
