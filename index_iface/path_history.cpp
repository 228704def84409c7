// Carrying paths across pending renames and moves (see path_history.h).
#include "path_history.h"

#include <strings.h>

#include <climits>
#include <cstring>

namespace {

// Whether path is at or below dir.
bool is_within(const std::string& path, const std::string& dir, bool case_sensitive) {
  if (dir.empty() || dir == "/" || path.size() < dir.size()) return false;
  const int c = case_sensitive ? strncmp(path.c_str(), dir.c_str(), dir.size())
                               : strncasecmp(path.c_str(), dir.c_str(), dir.size());
  return c == 0 && (path.size() == dir.size() || path[dir.size()] == '/');
}

// path with its leading from replaced by to, when it lies at or below from.
void move_within(std::string& path, const std::string& from, const std::string& to, bool case_sensitive) {
  if (is_within(path, from, case_sensitive)) path.replace(0, from.size(), to);
}

template <typename Visit>
void each_oldest_first(const path_histories& h, Visit visit) {
  for (const path_history* g : {h.older, h.newer})
    for (const path_change& c : g->changes()) visit(c);
}

template <typename Visit>
void each_newest_first(const path_histories& h, Visit visit) {
  for (const path_history* g : {h.newer, h.older})
    for (auto it = g->changes().rbegin(); it != g->changes().rend(); ++it) visit(*it);
}

}  // namespace

std::string path_histories::path_at(const std::string& path, uint64_t since, path_time_t upper) const {
  std::string p = path;
  if (empty()) return p;
  const bool cs = case_sensitive;
  // Undo what the path already reflects but the query does not see, then replay what it sees but
  // the path does not reflect yet.
  each_newest_first(*this, [&](const path_change& c) {
    if (c.seq <= since && !(c.time < upper)) move_within(p, c.new_path, c.old_path, cs);
  });
  each_oldest_first(*this, [&](const path_change& c) {
    if (c.seq > since && c.time < upper) move_within(p, c.old_path, c.new_path, cs);
  });
  return p;
}

std::string path_histories::server_path(const std::string& path, path_time_t upper) const {
  std::string p = path;
  each_newest_first(*this, [&](const path_change& c) {
    if (c.time < upper) move_within(p, c.new_path, c.old_path, case_sensitive);
  });
  return p;
}

std::string path_histories::parent_at(const std::string& object_guid, const std::string& parent, uint64_t since,
                                      path_time_t upper) const {
  std::string p = parent;
  if (empty()) return p;
  // A move whose directory before is not known ("": a replayed rename of an object whose place only
  // the index server knew) leaves the directory unknown to a query that does not see it.
  each_newest_first(*this, [&](const path_change& c) {
    if (c.seq <= since && !(c.time < upper) && c.object_guid == object_guid) p = c.old_parent;
  });
  each_oldest_first(*this, [&](const path_change& c) {
    if (c.seq > since && c.time < upper && c.object_guid == object_guid && !c.new_parent.empty()) p = c.new_parent;
  });
  return p;
}

path_time_t path_change_time(long long ctime_sec) {
  if (ctime_sec == -1) return LLONG_MIN;
  long long ns;
  if (__builtin_mul_overflow(ctime_sec, 1000000000LL, &ns)) return ctime_sec < 0 ? LLONG_MIN : LLONG_MAX;
  return ns;
}
