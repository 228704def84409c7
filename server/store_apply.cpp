// The Applier. The reasons for the less obvious choices:
// - Versions are unique per (subclient, version GUID), so an ADD that arrives twice (a collect file
//   resent after a crash between its completion and its retirement) replaces rather than
//   duplicates, and an UPD or DEL applied twice leaves the same values.
// - An UPD or DEL naming a version the store never saw creates that version (from the object's
//   newest one when there is one): refusing it would fail the library's transaction again at every
//   retry and block the share for good. For the same reason an ADD without VGID is stored, under a
//   version GUID derived from the line (derived_version_guid), so that applying it again replaces it.
#include "store_apply.h"

#include <deque>
#include <set>

namespace iiface_server {

const char* const kItemColumns =
    "id, subclient, object_guid, version_guid, parent_guid, leaf_name, full_path, vtime, vtime_sec,"
    " data_type, cistate, mode, size, uid, gid, atime, ctime, mtime, dtime, extent_present,"
    " extent_size, is_extent, extent_number, afile_id, link_target, xattr, custom";

std::string encode_props(const std::map<std::string, std::string>& props) {
  std::string out;
  for (const auto& kv : props) {
    out += std::to_string(kv.first.size()) + ":" + kv.first;
    out += std::to_string(kv.second.size()) + ":" + kv.second;
  }
  return out;
}

namespace {

bool read_chunk(const std::string& text, size_t* pos, std::string* out) {
  size_t colon = text.find(':', *pos);
  if (colon == std::string::npos || colon == *pos || colon - *pos > 9) return false;
  size_t len = std::stoul(text.substr(*pos, colon - *pos));
  if (len > text.size() - colon - 1) return false;
  *out = text.substr(colon + 1, len);
  *pos = colon + 1 + len;
  return true;
}

}  // namespace

std::map<std::string, std::string> decode_props(const std::string& text) {
  std::map<std::string, std::string> props;
  size_t pos = 0;
  std::string key, value;
  while (pos < text.size() && read_chunk(text, &pos, &key) && read_chunk(text, &pos, &value))
    props[key] = value;
  return props;
}

std::string join_path(const std::string& dir, const std::string& leaf) {
  if (!dir.empty() && dir.back() == '/') return dir + leaf;
  return dir + "/" + leaf;
}

std::string apply_lines(Applier* applier, std::string_view content, uint64_t* applied) {
  std::string err;
  size_t line_no = 0;
  CollectEntry entry;
  while (!content.empty() && err.empty()) {
    size_t nl = content.find('\n');
    std::string_view line = content.substr(0, nl);
    content.remove_prefix(nl == std::string_view::npos ? content.size() : nl + 1);
    ++line_no;
    if (line.empty()) continue;
    if (nl == std::string_view::npos) err = "last line has no newline";
    if (err.empty()) err = parse_collect_line(line, &entry);
    if (err.empty()) err = applier->apply(entry);
    if (!err.empty()) err = "line " + std::to_string(line_no) + ": " + err;
    ++*applied;
  }
  return err;
}

std::string Applier::apply(CollectEntry e) {
  bool extent = e.is_extent && *e.is_extent == 1;
  if (e.op == CollectOp::kAdd && e.version_guid.empty())
    e.version_guid = Store::derived_version_guid(e.object_guid, extent, e.extent_number.value_or(-1));
  if (e.op == CollectOp::kAdd && e.object_guid != Store::root_guid(sc_)) {
    std::string err;
    if (add_new(e, extent, &err)) return err;
  }
  // An ADD replaces the version whole, so only what decides how is read of the version it replaces.
  std::optional<StoreRows::Found> row =
      e.version_guid.empty()       ? rows_->newest_of(e.object_guid, extent, extent ? e.extent_number : std::nullopt)
      : e.op == CollectOp::kAdd ? rows_->version_head(e.version_guid)
                                : rows_->version(e.version_guid);
  const int64_t id = row ? row->id : -1;
  if (row) extent = row->item.is_extent == 1;
  if (!row && e.op != CollectOp::kAdd && !e.version_guid.empty()) {
    // A version never seen starts as a copy of the object's newest one (its time included), so
    // that, say, a rename that names a new version still moves the item.
    row = rows_->newest_of(e.object_guid, extent, extent ? e.extent_number : std::nullopt);
    if (row) row->item.afile_id = 0;
  }
  std::optional<Newest> before = extent ? std::nullopt : newest(e.object_guid);
  StoredItem item = row && e.op != CollectOp::kAdd ? row->item : StoredItem{};  // an ADD replaces whole
  merge(e, extent, &item);
  if (item.object_guid == Store::root_guid(sc_)) {
    // The root's name and place come from the configuration; its attributes may be updated.
    if (id < 0 || extent) return "";
    item.leaf_name = row->item.leaf_name;
    item.parent_guid.clear();
    item.full_path = row->item.full_path;
  }
  std::string full;
  int64_t new_id = -1;
  std::string err = write(item, id, &full, &new_id);
  if (!err.empty()) return err;
  return extent ? "" : settle(e, item, before, id, full, new_id);
}

// Most ADDs are of versions the store does not hold: the row is inserted unless its version is held,
// without a lookup of the version first. True when the line is done (*err says how); false when the
// version is held and nothing was written, for apply() to replace it.
bool Applier::add_new(const CollectEntry& e, bool extent, std::string* err) {
  std::optional<Newest> before = extent ? std::nullopt : newest(e.object_guid);
  StoredItem item;
  merge(e, extent, &item);
  std::string full;
  std::optional<std::string> dir;
  derive_path(item, &full, &dir);
  int64_t new_id = -1;
  const int written = rows_->write_new(item, full, dir, &new_id);
  if (written == 0) return false;
  if (written < 0) {
    *err = failed();
    return true;
  }
  if (full.empty()) pathless_ = true;
  *err = extent ? "" : settle(e, item, before, -1, full, new_id);
  return true;
}

// After a namespace version was written (a new row when id < 0, new_id; at path full): the object's
// newest version, and the paths below it when that moved them.
std::string Applier::settle(const CollectEntry& e, const StoredItem& item, const std::optional<Newest>& before,
                            int64_t id, const std::string& full, int64_t new_id) {
  std::optional<Newest> after;
  if (id < 0 && e.object_guid == item.object_guid) {
    // A new row has the greatest id: it is the object's newest unless an older-dated one is.
    after = before && before->vtime > item.vtime ? before : Newest{full, item.vtime, new_id};
    newest_[item.object_guid] = after;
  } else {
    newest_.erase(item.object_guid);
    after = newest(item.object_guid);
  }
  const auto path_of = [](const std::optional<Newest>& n) {
    return n ? std::optional<std::string>(n->path) : std::nullopt;
  };
  if (path_of(before) == path_of(after)) return "";
  // An object that had no namespace version yet can have rows below it only if they were written
  // without a path (a child or an extent that came before it); without such rows nothing is rewritten.
  if (!before && !pathless_rows()) return "";
  return propagate(item.object_guid, path_of(after));
}

// Remembered for the rest of the file (a directory's files all ask for it) and kept up to date by
// every write of this Applier.
std::optional<StoreRows::Newest> Applier::newest(const std::string& object_guid) {
  auto it = newest_.find(object_guid);
  if (it != newest_.end()) return it->second;
  std::optional<Newest> found = rows_->newest(object_guid);
  newest_.emplace(object_guid, found);
  return found;
}

std::optional<std::string> Applier::newest_path(const std::string& object_guid) {
  std::optional<Newest> n = newest(object_guid);
  return n ? std::optional<std::string>(n->path) : std::nullopt;
}

// Whether the subclient holds rows without a path, in the store before this file or written by it.
bool Applier::pathless_rows() {
  if (!pathless_known_) {
    pathless_ = pathless_ || rows_->has_pathless();
    pathless_known_ = true;
  }
  return pathless_;
}

void Applier::merge(const CollectEntry& e, bool extent, StoredItem* it) {
  it->subclient = static_cast<uint64_t>(sc_);
  if (!e.version_guid.empty()) it->version_guid = e.version_guid;
  if (!e.object_guid.empty()) it->object_guid = e.object_guid;
  it->is_extent = extent ? 1 : (e.is_extent ? 0 : it->is_extent);
  if (e.parent_guid) it->parent_guid = *e.parent_guid;
  if (e.leaf_name) it->leaf_name = *e.leaf_name;
  if (e.link_target) it->link_target = *e.link_target;
  if (e.xattr) it->xattr = *e.xattr;
  if (e.vtime) it->vtime = *e.vtime;
  if (e.vtime_sec) it->vtime_sec = *e.vtime_sec;
  if (it->vtime == -1) it->vtime = 0;  // an update of a version never added: no known time
  if (it->vtime_sec == -1 || (e.vtime && !e.vtime_sec)) it->vtime_sec = it->vtime / 1000000000;
  if (e.object_type && e.op != CollectOp::kDelete) it->data_type = *e.object_type;
  const std::pair<const std::optional<int64_t>*, int64_t*> nums[] = {
      {&e.size, &it->size},     {&e.mode, &it->mode},     {&e.uid, &it->uid},
      {&e.gid, &it->gid},       {&e.atime, &it->atime},   {&e.ctime, &it->ctime},
      {&e.mtime, &it->mtime},   {&e.dtime, &it->dtime},   {&e.extent_present, &it->extent_present},
      {&e.extent_size, &it->extent_size},                 {&e.extent_number, &it->extent_number}};
  for (const auto& n : nums)
    if (*n.first) *n.second = **n.first;
  for (const auto& kv : e.custom_props) it->custom_props[kv.first] = kv.second;
  if (it->version_guid.empty())  // an UPD or DEL without VGID of an object never seen
    it->version_guid = Store::derived_version_guid(it->object_guid, it->is_extent == 1, it->extent_number);
}

// The path columns of a version from its parent (namespace item) or its file (extent).
void Applier::derive_path(const StoredItem& it, std::string* full, std::optional<std::string>* dir) {
  dir->reset();
  if (it.object_guid == Store::root_guid(sc_)) {
    *full = it.full_path;
    return;
  }
  if (it.is_extent == 1) {
    *full = newest_path(it.object_guid).value_or("");
    return;
  }
  std::optional<std::string> parent = newest_path(it.parent_guid);
  if (!parent || parent->empty() || it.leaf_name.empty() || it.parent_guid == it.object_guid) {
    full->clear();
    return;
  }
  *full = join_path(*parent, it.leaf_name);
  *dir = *parent;
}


// Writes the version (a new row when id < 0); *full gets the path it was given.
std::string Applier::write(const StoredItem& it, int64_t id, std::string* full_out, int64_t* new_id) {
  std::optional<std::string> dir;
  derive_path(it, full_out, &dir);
  if (full_out->empty()) pathless_ = true;
  return rows_->write(it, id, *full_out, dir, new_id) ? "" : failed();
}

// Rewrites the paths of everything below object_guid (and of its extents) after its newest path
// changed to path. Breadth first; an object is visited once, so a parent cycle cannot loop.
std::string Applier::propagate(const std::string& object_guid, const std::optional<std::string>& path_now) {
  newest_.clear();  // the rows below change their paths
  std::deque<std::string> todo{object_guid};
  std::set<std::string> seen{object_guid};
  std::vector<StoreRows::Child> kids;
  std::vector<StoreRows::PathChange> changes;
  while (!todo.empty()) {
    std::string obj = todo.front();
    todo.pop_front();
    std::optional<std::string> path = obj == object_guid ? path_now : newest_path(obj);
    if (!rows_->set_extent_paths(obj, path.value_or(""))) return failed();
    if (!path || path->empty()) pathless_ = true;
    kids.clear();
    changes.clear();
    if (!rows_->children(obj, &kids)) return failed();
    std::vector<std::string> below;
    for (const StoreRows::Child& k : kids) {
      std::string full = path && !path->empty() && !k.leaf_name.empty() && k.object_guid != obj
                             ? join_path(*path, k.leaf_name) : "";
      if (full == k.full_path) continue;
      if (full.empty()) pathless_ = true;
      std::optional<std::string> dir = full.empty() ? std::nullopt : path;
      changes.emplace_back(k.id, std::move(full), std::move(dir));
      below.push_back(k.object_guid);
    }
    if (!changes.empty() && !rows_->set_paths(changes)) return failed();
    for (std::string& b : below)
      if (seen.insert(b).second) todo.push_back(std::move(b));
  }
  newest_.clear();  // what was read meanwhile may predate a later level
  return "";
}

}  // namespace iiface_server
