#include "watcher.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>

#include "json_out.h"
#include "reconciler.h"
#include "share_session.h"
#include "time_text.h"
#include "tool_error.h"

namespace iiface_tool {
namespace {

constexpr uint32_t kDirMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_ATTRIB |
                              IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;
// A moved-from half that is the last event read, and whose moved-to has not come within this time,
// left the tree.
constexpr auto kMoveWait = std::chrono::milliseconds(50);
// inotify takes a path: a directory deeper than the kernel takes at once is named through a
// descriptor of it, which the watch outlives.
int add_dir_watch(int inotify_fd, const std::string& path) {
  if (path.size() < PATH_MAX) return inotify_add_watch(inotify_fd, path.c_str(), kDirMask);
  const int dir = open_directory(path);
  if (dir < 0) return -1;
  const int wd = inotify_add_watch(inotify_fd, ("/proc/self/fd/" + std::to_string(dir)).c_str(), kDirMask);
  const int err = errno;
  close(dir);
  errno = err;
  return wd;
}

bool below(const std::string& path, const std::string& dir) {
  return path == dir || (path.compare(0, dir.size(), dir) == 0 && path.size() > dir.size() &&
                         (dir == "/" || path[dir.size()] == '/'));
}

void warn_unreadable(const WalkProblem& p) {
  if (p.err != ENOENT) fprintf(stderr, "iiface: warning: %s\n", errno_text(p.disk_path, p.err).c_str());
}

}  // namespace

Watcher::Watcher(ShareSession& session, const GuidSpace& guids, ChangeNotes notes)
    : session_(session),
      guids_(guids),
      notes_(notes),
      recorder_(session, guids, 0, nullptr),
      remover_(session, [this](const index_iface_props& ended, int result) {
        if (result != 0) return void(++tally_.skipped);
        ++tally_.deletes;
        note("delete", ended.path);
      }) {
  fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) die(errno_text("inotify_init1", errno));
}

Watcher::~Watcher() {
  if (fd_ >= 0) close(fd_);
}

std::string Watcher::disk_path(const std::string& share_path) const {
  const std::string& root = session_.share().root;
  if (share_path == "/") return root;
  return root == "/" ? share_path : root + share_path;
}

void Watcher::watch_dir(const std::string& share_path, const std::string& guid) {
  int wd = add_dir_watch(fd_, disk_path(share_path));
  if (wd < 0) {
    if (errno == ENOSPC) die("no more inotify watches (raise fs.inotify.max_user_watches)");
    if (errno != ENOENT && errno != ENOTDIR) fprintf(stderr, "iiface: warning: %s\n", errno_text(disk_path(share_path), errno).c_str());
    return;  // gone already: its removal is reported to the parent's watch
  }
  dirs_[wd] = {share_path, guid};  // a directory watched before keeps its watch, under its path now
}

void Watcher::watch_tree(const std::string& share_path, const std::string& guid, bool record) {
  watch_dir(share_path, guid);
  auto visit = [this, record](const FsEntry& e, const std::string& parent) {
    if (session_.is_own_data(e.disk_path)) return Visit::kSkip;
    if (record) record_add(e, parent, "add");
    if (S_ISDIR(e.st.st_mode)) watch_dir(e.share_path, guids_.object_guid(e));
    return Visit::kDescend;
  };
  walk_tree(disk_path(share_path), share_path, guid, guids_, visit, warn_unreadable);
}

void Watcher::start(bool record_tree) {
  if (record_tree && !index_is_empty(session_))
    reconcile_tree();
  else
    watch_tree("/", session_.root_guid(), record_tree);
  initial_adds_ = tally_.adds;
  tally_ = WatchTally();
}

bool Watcher::dir_of(int wd, DirWatch& out) const {
  auto it = dirs_.find(wd);
  if (it == dirs_.end()) return false;
  out = it->second;
  return true;
}

void Watcher::note(const char* what, const std::string& path, const std::string& to) {
  if (notes_ == ChangeNotes::kText) {
    printf("%s %s%s\n", what, path.c_str(), to.empty() ? "" : (" -> " + to).c_str());
  } else if (notes_ == ChangeNotes::kJson) {
    JsonFields j;
    j.text("type", what).text("path", path);
    if (!to.empty()) j.text("to", to);
    printf("%s\n", j.str().c_str());
  }
}

void Watcher::note_lag(const FsEntry& e) {
  long long changed = e.st.st_ctim.tv_sec * 1000000000LL + e.st.st_ctim.tv_nsec;
  tally_.lag_ms.push_back((now_ns() - changed) / 1e6);
}

bool Watcher::check(int r, const std::string& what) {
  if (r == EINVAL) {
    ++tally_.skipped;
    fprintf(stderr, "iiface: warning: %s: refused by the library%s\n", what.c_str(), session_.log_hint().c_str());
    return false;
  }
  if (r != 0) die(what + " failed: " + result_text(r) + session_.log_hint());
  return true;
}

int Watcher::find_current(const std::string& path, index_iface_props& out) {
  int r = session_.find_path(path, 0, "", out);
  if (r != 0 && r != ENOENT) check(r, "looking up " + path);
  return r;
}

bool Watcher::same_object(const FsEntry& e, const index_iface_props& held) const {
  auto it = linked_names_.find(held.object_guid);
  return guids_.is_object(e, held.object_guid, it == linked_names_.end() ? "" : it->second);
}

void Watcher::end_taken_over(const index_iface_props& held) {
  ++tally_.takeovers;
  remover_.remove_subtree(held);
  forget_watches(held.path);  // a directory's watches there are of the object that left
}

bool Watcher::record_add(const FsEntry& e, const std::string& parent_guid, const char* what) {
  if (recorder_.add(e, parent_guid) != 0) {
    ++tally_.skipped;
    return false;
  }
  ++tally_.adds;
  note(what, e.share_path);
  note_lag(e);
  return true;
}

void Watcher::add_new(const FsEntry& e, const std::string& parent_guid) {
  if (record_add(e, parent_guid, "add") && S_ISDIR(e.st.st_mode))
    watch_tree(e.share_path, guids_.object_guid(e), true);
}

void Watcher::record_change(const FsEntry& e, const index_iface_props& held, const std::string& parent_guid) {
  index_iface_props now;
  Change c = change_of(e, held, guids_, parent_guid, now_ns(), now);
  if (c == Change::kVersion) {
    if (!check(session_.iface().add_item(now), "version " + e.share_path)) return;
    // The watch records no extents: those the index held describe the data before.
    for (const index_iface_props& d : stale_extents(held, 0, now.vtime))
      if (!check(session_.iface().delete_item(d), "end of extent " + std::to_string(d.extent_number) + " of " +
                                                      e.share_path))
        return;
    ++tally_.versions;
    note("version", e.share_path);
    note_lag(e);
  } else if (c == Change::kUpdate) {
    if (!check(session_.iface().update_item(now), "update " + e.share_path)) return;
    ++tally_.updates;
    note("update", e.share_path);
    note_lag(e);
  }
}

void Watcher::on_entry(const DirWatch& dir, const std::string& name) {
  std::string path = child_path(dir.share_path, name);
  FsEntry e;
  if (read_entry(disk_path(path), path, e) != 0) return;  // gone again: its removal is an event of its own
  index_iface_props held;
  bool known = find_current(path, held) == 0;
  if (known && same_object(e, held)) return record_change(e, held, dir.guid);
  if (known) end_taken_over(held);
  add_new(e, dir.guid);
}

void Watcher::on_delete(const std::string& path) {
  index_iface_props was;
  if (find_current(path, was) != 0) return void(++tally_.skipped);  // never recorded
  // A directory is removed only when empty: what was below it has had its own events.
  remover_.remove(was);
  forget_watches(path);
}

void Watcher::on_moved_from(const DirWatch& dir, const std::string& name, uint32_t cookie) {
  MoveOut m;
  m.old_path = child_path(dir.share_path, name);
  m.old_parent_guid = dir.guid;
  m.known = find_current(m.old_path, m.props) == 0;
  m.when = std::chrono::steady_clock::now();
  moves_[cookie] = m;
}

void Watcher::on_moved_to(const DirWatch& dir, const std::string& name, uint32_t cookie) {
  auto it = moves_.find(cookie);
  if (it == moves_.end() || !it->second.known) {
    if (it != moves_.end()) moves_.erase(it);
    return on_entry(dir, name);  // moved in from outside the tree, or from a path the index did not know
  }
  MoveOut m = it->second;
  moves_.erase(it);
  std::string path = child_path(dir.share_path, name);
  index_iface_props replaced;
  // A rename over an existing entry removes that entry without an event of its own.
  if (find_current(path, replaced) == 0 && replaced.object_guid != m.props.object_guid) end_taken_over(replaced);
  index_iface_props r = moved_props(m.props, path, dir.guid, now_ns());
  if (!check(session_.iface().rename_item(r, m.old_parent_guid, m.old_path, false), "rename " + m.old_path)) return;
  ++tally_.renames;
  note("rename", m.old_path, path);
  rebase_watches(m.old_path, path);
  check_renamed(r, m.old_path);
}

void Watcher::check_renamed(const index_iface_props& renamed, const std::string& old_path) {
  FsEntry e;
  if (read_entry(disk_path(renamed.path), renamed.path, e) != 0) return;  // moved on or gone: later events tell
  auto known = linked_names_.find(renamed.object_guid);
  std::string linked = known == linked_names_.end() ? old_path : known->second;
  if (!guids_.is_object(e, renamed.object_guid, linked)) {
    // What moved is not what the index held at the old path: that entry was replaced between the
    // events the index learnt it from and the rename.
    end_taken_over(renamed);
    return add_new(e, renamed.parent_guid);
  }
  if (!S_ISDIR(e.st.st_mode) && !guids_.is_object(e, renamed.object_guid))
    linked_names_.emplace(renamed.object_guid, linked);
  record_change(e, renamed, renamed.parent_guid);
}

void Watcher::settle_moves(bool all) {
  auto now = std::chrono::steady_clock::now();
  for (auto it = moves_.begin(); it != moves_.end();) {
    if (!all && now - it->second.when < kMoveWait) {
      ++it;
      continue;
    }
    // Moved out of the tree: for the index it is gone, with everything below it.
    if (it->second.known) remover_.remove_subtree(it->second.props);
    forget_watches(it->second.old_path);
    it = moves_.erase(it);
  }
}

void Watcher::on_overflow() {
  ++tally_.overflows;
  fprintf(stderr, "iiface: warning: the inotify queue overflowed and changes were missed; reconciling the index "
                  "with the tree\n");
  moves_.clear();  // their other halves may be lost: the reconcile finds where everything is
  reconcile_tree();
  if (notes_ == ChangeNotes::kText)
    printf("reconciled / (after an event queue overflow)\n");
  else
    note("reconciled", "/");
}

void Watcher::reconcile_tree() {
  std::map<int, DirWatch> before;
  before.swap(dirs_);
  watch_dir("/", session_.root_guid());
  {
    Reconciler rc(session_, guids_, remover_,
                  [this](const FsEntry& e, const index_iface_props* held, const std::string& parent) {
                    return reconcile_entry(e, held, parent);
                  },
                  warn_unreadable);
    rc.run(disk_path("/"), "/", session_.root_guid());
  }
  // Watches of directories that the reconcile did not find again are of entries that left the tree.
  for (const auto& kv : before)
    if (!dirs_.count(kv.first)) inotify_rm_watch(fd_, kv.first);  // fails harmlessly when the kernel dropped it
}

Visit Watcher::reconcile_entry(const FsEntry& e, const index_iface_props* held, const std::string& parent_guid) {
  if (held)
    record_change(e, *held, parent_guid);
  else if (!record_add(e, parent_guid, "add"))
    return Visit::kSkip;
  if (S_ISDIR(e.st.st_mode)) watch_dir(e.share_path, held ? held->object_guid : guids_.object_guid(e));
  return Visit::kDescend;
}

void Watcher::rebase_watches(const std::string& from, const std::string& to) {
  for (auto& kv : dirs_)
    if (below(kv.second.share_path, from)) kv.second.share_path = to + kv.second.share_path.substr(from.size());
}

void Watcher::forget_watches(const std::string& path) {
  for (auto it = dirs_.begin(); it != dirs_.end();) {
    if (!below(it->second.share_path, path) || it->second.share_path == "/") {
      ++it;
      continue;
    }
    inotify_rm_watch(fd_, it->first);  // fails harmlessly when the kernel dropped it already
    it = dirs_.erase(it);
  }
}

void Watcher::handle(const inotify_event& ev) {
  if (ev.mask & IN_Q_OVERFLOW) return on_overflow();
  if (ev.mask & IN_IGNORED) {
    dirs_.erase(ev.wd);
    return;
  }
  // The kernel queues the two halves of a move inside the tree next to each other: any other event
  // after a moved-from half means that entry left the tree, and that must be recorded before what
  // follows (it may come back under a new name with the same GUIDs).
  if (!moves_.empty() && !((ev.mask & IN_MOVED_TO) && moves_.count(ev.cookie))) settle_moves(true);
  DirWatch dir;
  if (!dir_of(ev.wd, dir)) return;
  if ((ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) && dir.share_path == "/") root_gone_ = true;
  if (ev.len == 0 || ev.name[0] == '\0') return;  // about the directory itself: its parent reports it
  std::string name = ev.name;
  if (session_.is_own_data(disk_path(child_path(dir.share_path, name)))) return;
  if (ev.mask & (IN_CREATE | IN_CLOSE_WRITE | IN_ATTRIB)) on_entry(dir, name);
  if (ev.mask & IN_DELETE) on_delete(child_path(dir.share_path, name));
  if (ev.mask & IN_MOVED_FROM) on_moved_from(dir, name, ev.cookie);
  if (ev.mask & IN_MOVED_TO) on_moved_to(dir, name, ev.cookie);
}

void Watcher::step(int timeout_ms) {
  alignas(inotify_event) char buf[1 << 16];
  struct pollfd pfd = {fd_, POLLIN, 0};
  int n = poll(&pfd, 1, moves_.empty() ? timeout_ms : std::min(timeout_ms, 25));
  if (n < 0 && errno != EINTR) die(errno_text("poll", errno));
  if (n > 0) {
    ssize_t len = read(fd_, buf, sizeof buf);
    if (len < 0 && errno != EAGAIN && errno != EINTR) die(errno_text("read inotify events", errno));
    for (ssize_t off = 0; off < len;) {
      const inotify_event* ev = reinterpret_cast<const inotify_event*>(buf + off);
      handle(*ev);
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
  settle_moves(false);
}

void Watcher::run(const volatile sig_atomic_t* stop) {
  while (!*stop && !root_gone_) step(200);
  if (root_gone_) fprintf(stderr, "iiface: %s went away; stopping\n", session_.share().root.c_str());
}

bool Watcher::run_until(const std::function<bool()>& done, int max_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
  while (!done() && !root_gone_ && std::chrono::steady_clock::now() < end) step(50);
  return done();
}

}  // namespace iiface_tool
