// Follows a share's root directory live through inotify and records every change as the matching
// mutation: a new entry as an add (a new directory with everything already in it, and a watch of
// its own), a write that changes a file's data as an add of a new version, an attribute change as an
// update of the current version, a removal as a delete, and a rename or move inside the tree as a
// rename_item with the source directory's GUID and the old path. A move out of the tree is a delete
// of the subtree; a move into it is an add of the subtree.
//
// An entry that takes over a path at which the index holds another object (a create after a delete
// that was not seen, a rename onto an existing name, a file replaced between two events) first ends
// that object, with its subtree, and is then recorded as itself. Objects keep their GUIDs across
// renames. When the kernel's event queue overflows, the tree is reconciled with the index (as
// 'iiface index' does on a share that has an index) and every directory is watched again.
//
// What an entry was (its GUIDs and version) is asked of the library with find_by_path, so recent
// changes that are still pending answer at once. Single-threaded: run() owns the inotify descriptor.
#pragma once

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "fs_record.h"
#include "recorder.h"
#include "remover.h"
#include "tree_walk.h"

struct inotify_event;

namespace iiface_tool {

class ShareSession;

// How a watch tells of each recorded change on stdout.
enum class ChangeNotes { kNone, kText, kJson };

struct WatchTally {
  uint64_t adds = 0, versions = 0, updates = 0, deletes = 0, renames = 0, skipped = 0, overflows = 0;
  uint64_t takeovers = 0;      // objects ended because another object took their path over
  std::vector<double> lag_ms;  // from an entry's change time to its record returning
};

class Watcher {
 public:
  // notes: one line per recorded change on stdout ("add /a/b", or {"type":"add","path":"/a/b"}), or none.
  Watcher(ShareSession& session, const GuidSpace& guids, ChangeNotes notes);
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Sets the watches on the whole tree; with record_tree also records it: every entry as an add when
  // the index is empty, else by reconciling the index with the tree.
  void start(bool record_tree);
  // Handles events until *stop becomes nonzero or the root directory goes away.
  void run(const volatile sig_atomic_t* stop);
  // Handles events until done() holds (true) or max_ms have passed (false).
  bool run_until(const std::function<bool()>& done, int max_ms);

  const WatchTally& tally() const { return tally_; }
  bool root_gone() const { return root_gone_; }
  // Entries recorded by start(true), which tally() does not count.
  uint64_t initial_adds() const { return initial_adds_; }

 private:
  struct DirWatch {
    std::string share_path;
    std::string guid;
  };
  struct MoveOut {
    std::string old_path;
    std::string old_parent_guid;
    index_iface_props props;
    bool known = false;
    std::chrono::steady_clock::time_point when;
  };

  void watch_dir(const std::string& share_path, const std::string& guid);
  void watch_tree(const std::string& share_path, const std::string& guid, bool record);
  std::string disk_path(const std::string& share_path) const;
  bool dir_of(int wd, DirWatch& out) const;
  void step(int timeout_ms);  // waits up to timeout_ms for events and handles them
  void handle(const inotify_event& ev);
  // Records the moved-from halves without a moved-to as moves out of the tree: all of them, or
  // those that have waited long enough.
  void settle_moves(bool all);

  // A created, written or changed entry, or one moved in from outside the tree.
  void on_entry(const DirWatch& dir, const std::string& name);
  void on_delete(const std::string& path);
  void on_moved_from(const DirWatch& dir, const std::string& name, uint32_t cookie);
  void on_moved_to(const DirWatch& dir, const std::string& name, uint32_t cookie);
  // After a rename (renamed as recorded, at its new path): what is there now may not be what the
  // index held at the old path; and it may have changed since.
  void check_renamed(const index_iface_props& renamed, const std::string& old_path);
  void on_overflow();
  // Reconciles the whole tree with the index and watches every directory again.
  void reconcile_tree();
  Visit reconcile_entry(const FsEntry& e, const index_iface_props* held, const std::string& parent_guid);
  void rebase_watches(const std::string& from, const std::string& to);
  void forget_watches(const std::string& path);

  // Whether the entry on disk is the object the index holds (its GUID stays with it over renames).
  bool same_object(const FsEntry& e, const index_iface_props& held) const;
  // Ends the object the index holds at a path that another object takes over.
  void end_taken_over(const index_iface_props& held);
  // An add of e as it is now; false when the library refused it (counted as skipped).
  bool record_add(const FsEntry& e, const std::string& parent_guid, const char* what);
  // An add of a new entry; a directory also gets its watches and everything in it recorded.
  void add_new(const FsEntry& e, const std::string& parent_guid);
  // A new version or an update of the object the index holds for e, when e differs from it.
  void record_change(const FsEntry& e, const index_iface_props& held, const std::string& parent_guid);
  // to: a rename's new path.
  void note(const char* what, const std::string& path, const std::string& to = "");
  void note_lag(const FsEntry& e);
  int find_current(const std::string& path, index_iface_props& out);
  // True for 0; false (counted, warned) when the library refused the record; dies otherwise.
  bool check(int r, const std::string& what);

  ShareSession& session_;
  const GuidSpace& guids_;
  ChangeNotes notes_;
  int fd_ = -1;
  std::map<int, DirWatch> dirs_;          // inotify watch -> directory
  std::map<uint32_t, MoveOut> moves_;     // moved-from halves waiting for their moved-to
  // Object GUID -> the path it was derived at, for files with several links renamed by this watch
  // (their GUID no longer derives from their name).
  std::map<std::string, std::string> linked_names_;
  bool root_gone_ = false;
  Recorder recorder_;
  Remover remover_;
  WatchTally tally_;
  uint64_t initial_adds_ = 0;
};

}  // namespace iiface_tool
