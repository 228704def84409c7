// The memory of pending path changes: every rename or move of an item that the index server has
// not yet accepted, in the order the changes were recorded.
//
// The index server knows paths as they were before the pending changes; a pending record knows its
// path as it was when the record was last given one. Paths of both kinds are carried to the
// namespace that a query sees (every change made before the query's time, renamed subtrees
// included) by replaying or undoing the changes in order. Each generation keeps its own history,
// switched and emptied with its caches; both are guarded by the owning interface's cl_lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Nanoseconds since the epoch (as index_iface_time_t).
using path_time_t = long long;

// One pending path change: what was at old_path (and everything below it) is now at new_path. The
// item that moved and its directories before and after travel along, so that a query of an earlier
// time finds the item in the directory it was in then ("" when not known).
struct path_change {
  uint64_t seq = 0;       // the recorded change that made it
  path_time_t time = 0;   // when it took effect; queries at or before this time do not see it
  std::string old_path;
  std::string new_path;
  std::string object_guid;
  std::string old_parent;
  std::string new_parent;
};

class path_history {
 public:
  // Adds nothing when memory runs out (std::bad_alloc reaches the caller).
  void add(path_change change) { changes_.push_back(std::move(change)); }
  // Takes back the newest change when it is the one made by recorded change seq.
  void drop_last(uint64_t seq) {
    if (!changes_.empty() && changes_.back().seq == seq) changes_.pop_back();
  }
  void clear() { changes_.clear(); }
  bool empty() const { return changes_.empty(); }
  const std::vector<path_change>& changes() const { return changes_; }

 private:
  std::vector<path_change> changes_;  // ascending seq
};

// The two generations' histories, oldest first, with the case rule of the share.
struct path_histories {
  const path_history* older;
  const path_history* newer;
  bool case_sensitive;

  bool empty() const { return older->empty() && newer->empty(); }
  // Where a path that held after recorded change `since` (0: in the index server's namespace) lies
  // for a query at time upper.
  std::string path_at(const std::string& path, uint64_t since, path_time_t upper) const;
  // The index server's path of what lies at path for a query at time upper.
  std::string server_path(const std::string& path, path_time_t upper) const;
  // The directory of an object, given as parent after recorded change `since`, for a query at upper;
  // "" when a move that the query does not see came from a directory not known.
  std::string parent_at(const std::string& object_guid, const std::string& parent, uint64_t since,
                        path_time_t upper) const;
};

// The time at which a rename with this change time (seconds; -1 when not set) takes effect: a
// change without a time counts as made before any query.
path_time_t path_change_time(long long ctime_sec);
