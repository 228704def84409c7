// The records a file server makes for the changes it applies to its source directory: each
// operation of the mount applies its change to SOURCE and records it through the share's interface
// object before it answers.
//
// Order, since the library may refuse every change (5: the index server failed too often) and a
// refused change must leave SOURCE as it was:
//   - an entry that is added (create, mkdir, mknod, symlink, link) is made first and recorded after;
//     when the record is refused the new entry is removed again;
//   - an attribute change (chmod, chown, utimens) is applied and recorded; when refused the old
//     attributes are put back (the ctime stays changed);
//   - what cannot be taken back (unlink, rmdir, rename, truncate, the first write through an open
//     file) is preceded by a probe: an update of the entry with what the index holds for it, which
//     the library refuses exactly when it would refuse the change. Refused, the operation is not
//     applied. Only a refusal that starts between the probe and the record (a flush failing for the
//     sixth time in those microseconds) leaves such a change applied and unrecorded; it is reported
//     on stderr and the operation answers EIO.
// Changes are applied and recorded one at a time (change_lock()), so the index learns them in the
// order the file system made them. Every call but tally() and disk_path() is made with change_lock()
// held; the library is called from the file server's threads.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "fs_record.h"

namespace iiface_tool {

class ShareSession;

struct MountTally {
  std::atomic<uint64_t> adds{0}, versions{0}, updates{0}, deletes{0}, renames{0}, refused{0}, unrecorded{0};
};

class MountRecorder {
 public:
  // root: SOURCE's absolute path. session must outlive this object, and its root GUID be known.
  MountRecorder(ShareSession& session, const GuidSpace& guids, const std::string& root);

  // Held by an operation from before it applies its change until the change is recorded.
  std::mutex& change_lock() { return change_lock_; }

  // What the index holds at a share path: 0, or the library's result (ENOENT: nothing). The records
  // this object made last answer first (recent_); the library's find_by_path otherwise.
  int held(const std::string& path, index_iface_props& out);
  // The probe of a change that cannot be taken back: 0, or -EIO when the library refuses changes.
  // Nothing to probe with (the index does not hold the entry) passes.
  int probe(const index_iface_props& held, bool known);

  // The records; each returns 0 or a negative errno for the file server to answer (-EIO when the
  // library refused, -EINVAL for a name it cannot record).
  int added(const std::string& path);                   // what is now at path, as a new object
  // A new version or an update, or nothing; with follow_links, of every other name of a file with
  // several hard links too (found by a walk of SOURCE: a change to such a file costs a walk).
  int changed(const std::string& path, bool follow_links = true);
  int deleted(const index_iface_props& held);           // the end of what the index held
  // held (what the index held at from) is now at to. What the rename replaced at to is ended with
  // deleted() first.
  int renamed(const index_iface_props& held, const std::string& from, const std::string& to);

  // Warns that a change was applied but could not be recorded (see the order above).
  void lost(const std::string& what, const std::string& path, int result);

  const MountTally& tally() const { return tally_; }
  std::string disk_path(const std::string& share_path) const;

 private:
  // The object GUID of the directory that holds path, derived from the directory as it is now.
  int parent_guid(const std::string& path, std::string& out);
  int read(const std::string& path, FsEntry& e);
  int refusal(int result, const std::string& what, const std::string& path);
  // The share paths of the other hard links of e (at path) below SOURCE.
  std::vector<std::string> other_names(const std::string& path, const FsEntry& e);

  // What the index holds now at the paths this object recorded last. Every change goes through this
  // object, one at a time, so the record it made last for a path is what the library holds there; a
  // find_by_path walks the pending changes instead, tens of microseconds with a full generation.
  void remember(const index_iface_props& p);
  void forget_below(const std::string& path);  // path and everything below it

  ShareSession& session_;
  const GuidSpace& guids_;
  std::string root_;
  std::string root_guid_;
  std::mutex change_lock_;
  std::unordered_map<std::string, index_iface_props> recent_;  // guarded by change_lock_
  MountTally tally_;
};

}  // namespace iiface_tool
