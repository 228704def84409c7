// The namespace as the pending changes leave it: the per-object composition of pending records, the
// object that holds a path, the pending children of a directory, and the overlay of all that on the
// index server's answers. Every function runs with cl_lock held by the caller (see iiface_state.h).
#include "pending_view.h"

#include <strings.h>

#include <climits>
#include <cstring>
#include <new>
#include <unordered_set>

#include "iiface_state.h"

namespace {

using item = iiface_cache::item;

bool is_whole(index_iface_props::ops op) {
  return op == index_iface_props::IDX_OP_ADD || op == index_iface_props::IDX_OP_DEL;
}

bool is_change(index_iface_props::ops op) {
  return op >= index_iface_props::IDX_OP_ADD && op <= index_iface_props::IDX_OP_REN;
}

// The change after which the entry's path holds, when it has one.
uint64_t path_seq_of(const item* it) { return it->props->path.empty() ? 0 : it->path_seq; }

// Whether a query at upper sees the entry's path and parent: not when an update gave them, without
// knowing where the object was, after the query's time.
bool place_seen(const item* it, index_iface_time_t upper) { return it->unplaced_time < upper; }

void drop_place(index_iface_props& rec) {
  rec.path.clear();
  rec.parent_guid.clear();
}

// Merges an update's record into rec, leaving out its path and parent when the query does not see them.
void merge_seen(const index_iface_props& update, bool placed, index_iface_props& rec) {
  if (placed) return copy_valid_props(update, rec);
  index_iface_props unplaced = update;
  drop_place(unplaced);
  copy_valid_props(unplaced, rec);
}

}  // namespace

path_histories iiface_state::path_views() const { return path_histories{&old->paths, &cur->paths, caseSensitiveSearch}; }

bool iiface_state::has_pending() const { return cur->items.count > 0 || old->items.count > 0; }

void iiface_state::pending_of(const char* object_guid, const index_iface_browse_fields& fields,
                             index_iface_time_t upper, pending_state& out) {
  out = pending_state();
  const int len = static_cast<int>(strlen(object_guid));
  if (len == 0) return;
  const item* in_cur = find_item_for_query(&cur->items, object_guid, len, fields, upper);
  const item* in_old = find_item_for_query(&old->items, object_guid, len, fields, upper);
  if (in_cur && !is_change(in_cur->props->idx_ops)) return;
  out.found = in_cur || in_old;
  if (in_cur && is_whole(in_cur->props->idx_ops)) {
    out.rec = *in_cur->props;
    out.complete = true;
    out.path_seq = path_seq_of(in_cur);
  } else {
    // An update or rename is laid over the older generation's record of the same object, whatever
    // that record's kind; a rename reads as an update.
    if (in_old) {
      out.rec = *in_old->props;
      out.complete = is_whole(in_old->props->idx_ops);
      if (place_seen(in_old, upper)) out.path_seq = path_seq_of(in_old);
      else drop_place(out.rec);
    }
    if (in_cur) {
      const bool placed = place_seen(in_cur, upper);
      if (in_old) {
        merge_seen(*in_cur->props, placed, out.rec);
      } else {
        out.rec = *in_cur->props;
        if (!placed) drop_place(out.rec);
      }
      if (placed && !in_cur->props->path.empty()) out.path_seq = in_cur->path_seq;
    }
    if (!out.complete) out.rec.idx_ops = index_iface_props::IDX_OP_UPD;
  }
  // A record merged with a later move names the directory it moved to; a query of an earlier time
  // sees the one it was in then.
  if (out.knows_path() && !out.rec.parent_guid.empty())
    out.rec.parent_guid = path_views().parent_at(object_guid, out.rec.parent_guid, out.path_seq, upper);
}

bool iiface_state::pending_claim(const char* path, const index_iface_browse_fields& fields, index_iface_time_t upper,
                                pending_state& out) {
  const path_histories h = path_views();
  const bool moves = !h.empty();
  auto lies_at_path = [&](const std::string& p, uint64_t since) {
    return same_path(moves ? h.path_at(p, since, upper) : p, path, caseSensitiveSearch);
  };
  bool claimed = false;
  for (iiface_cache::cache* c : {&old->items, &cur->items}) {
    for (const item* it = c->first; it != nullptr; it = it->list_next) {
      const index_iface_props& p = *it->props;
      if (p.is_extent == 1 || p.path.empty() || !query_sees(p, fields, upper)) continue;
      if (!lies_at_path(p.path, it->path_seq)) continue;
      // The record once put its object here; whether the object is still here is its newest word.
      pending_state st;
      pending_of(p.object_guid.c_str(), fields, upper, st);
      if (!st.knows_path()) continue;
      if (!lies_at_path(st.rec.path, st.path_seq)) continue;
      // Of two objects that came to the path, the one that came last holds it.
      if (!claimed || st.path_seq > out.path_seq) {
        out = std::move(st);
        claimed = true;
      }
    }
  }
  return claimed;
}

void iiface_state::pending_children(const std::string& dir, const index_iface_browse_fields& fields,
                                   index_iface_time_t upper, const std::vector<const index_iface_props*>& skip,
                                   std::vector<pending_state>& out) {
  std::unordered_set<std::string> done;  // objects already answered for
  for (const index_iface_props* s : skip) done.insert(s->object_guid);
  // With moves pending, a record merged with a later move names the directory it went to, not the
  // one an earlier query sees it in: every object is then asked where it is.
  const bool moves = !path_views().empty();
  for (iiface_cache::cache* c : {&old->items, &cur->items}) {
    for (const item* it = c->first; it != nullptr; it = it->list_next) {
      const index_iface_props& p = *it->props;
      if (p.is_extent == 1 || (!moves && p.parent_guid != dir) || !query_sees(p, fields, upper)) continue;
      if (!done.insert(p.object_guid).second) continue;
      pending_state st;
      pending_of(p.object_guid.c_str(), fields, upper, st);
      if (st.deleted()) continue;
      if (st.rec.parent_guid == dir) out.push_back(std::move(st));
    }
  }
}

void iiface_state::lay_over(const pending_state& st, index_iface_props& answer, index_iface_time_t upper) {
  const path_histories h = path_views();
  const std::string server_path = answer.path;
  if (st.complete) answer = st.rec;
  else if (st.found) copy_valid_props(st.rec, answer);
  answer.path = st.knows_path() ? h.path_at(st.rec.path, st.path_seq, upper) : h.path_at(server_path, 0, upper);
  if (answer.path != server_path) set_leaf_name(answer);
}

bool iiface_state::pending_place_now(const std::string& object_guid, std::string& path, std::string& parent,
                                     bool* unknown) {
  index_iface_browse_fields every;  // every pending change counts for a mutation
  every.real_before_time = LLONG_MAX;
  every.after_time = LLONG_MIN / 1000000000LL;
  pending_state st;
  pending_of(object_guid.c_str(), every, LLONG_MAX, st);
  if (unknown) *unknown = !st.knows_path();
  if (!st.knows_path() || st.deleted()) return false;
  path = path_views().path_at(st.rec.path, st.path_seq, LLONG_MAX);
  parent = st.rec.parent_guid;
  return true;
}

bool iiface_state::note_path_change(path_history* history, const std::string& object_guid,
                                   const std::string& old_path, const std::string& new_path,
                                   const std::string& old_parent, const std::string& new_parent,
                                   long long ctime_sec) {
  if (old_path.empty() || new_path.empty() || old_path == new_path) return true;
  try {
    path_change c;
    c.seq = change_seq;
    c.time = path_change_time(ctime_sec);
    c.old_path = old_path;
    c.new_path = new_path;
    c.object_guid = object_guid;
    c.old_parent = old_parent;
    c.new_parent = new_parent;
    history->add(std::move(c));
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

iiface_state::update_place iiface_state::update_moves(const index_iface_props& props, std::string& moved_from,
                                                      std::string& from_dir) {
  if (props.path.empty()) return update_place::none;
  bool unknown = false;
  if (!pending_place_now(props.object_guid, moved_from, from_dir, &unknown))
    return unknown ? update_place::unplaced : update_place::none;
  return moved_from == props.path ? update_place::same : update_place::moves;
}
