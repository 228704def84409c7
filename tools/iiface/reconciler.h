// Makes the index of a share equal a real directory tree that it may have fallen behind: walks the
// tree directory by directory and compares each directory's entries with the children the index
// holds for the same directory object (by parent GUID, so a directory that moved brings what the
// index holds below it). Per entry:
//   - an object the index holds under the entry's name that is not the entry (another inode, a
//     replaced directory) is ended first, with its subtree;
//   - the entry is handed to a hook with the object the index holds for it, or none, and the hook
//     records what it must (an add, a new version, an update);
//   - what the index holds in the directory that the tree no longer has is ended, with its subtree,
//     after the directory's entries, unless it was recorded elsewhere in this run (it moved).
// A directory that cannot be listed is left as the index holds it. One thread walks and records;
// the listings of the two directories expected next are fetched on two others meanwhile.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "fs_record.h"
#include "tree_walk.h"

namespace iiface_tool {

class ShareSession;
class Remover;
class BrowseList;

class Reconciler {
 public:
  // held: the object the index holds at the entry's path that is the entry, or null. Returns
  // kDescend when the entry was recorded (a directory is then reconciled in turn), kSkip when it
  // was not (refused), kStop to end the run.
  using EntryHook =
      std::function<Visit(const FsEntry& e, const index_iface_props* held, const std::string& parent_guid)>;
  using ProblemHook = std::function<void(const WalkProblem&)>;

  // remover ends the objects; it must outlive the reconciler, whose spare rule it follows meanwhile.
  Reconciler(ShareSession& session, const GuidSpace& guids, Remover& remover, EntryHook on_entry,
             ProblemHook on_problem);
  ~Reconciler();
  Reconciler(const Reconciler&) = delete;
  Reconciler& operator=(const Reconciler&) = delete;

  // Reconciles everything below disk_dir (share path share_dir, object GUID dir_guid). False when
  // the hook stopped it.
  bool run(const std::string& disk_dir, const std::string& share_dir, const std::string& dir_guid);

 private:
  struct Dir {
    std::string disk, share, guid;
  };
  struct Listing;
  class Ahead;

  // Reconciles one directory's entries; the subdirectories to do next go to subdirs.
  // fetched: what the index holds in the directory, when it was fetched ahead (else it is asked).
  bool reconcile_dir(const Dir& dir, std::unique_ptr<BrowseList> fetched, std::vector<Dir>& subdirs);
  bool reconcile_entry(const FsEntry& e, Listing& held, const Dir& dir, std::vector<Dir>& subdirs);
  void end_unless_moved(const index_iface_props& stale);
  bool moved_here(const std::string& object_guid) const;

  ShareSession& session_;
  const GuidSpace& guids_;
  Remover& remover_;
  EntryHook on_entry_;
  ProblemHook on_problem_;
  // Object GUIDs recorded at a path where the index did not hold them: where the index still lists
  // them they moved, and are not to be ended.
  std::unordered_set<std::string> moved_;
};

// Whether the index holds nothing below the share's root (a first recording needs no comparison).
bool index_is_empty(ShareSession& session);

}  // namespace iiface_tool
