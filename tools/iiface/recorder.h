// Records real entries as adds through a share session and keeps the tally a summary reports.
#pragma once

#include <signal.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fs_record.h"
#include "tree_walk.h"

namespace iiface_tool {

class ShareSession;
class Progress;

struct RecordTally {
  uint64_t dirs = 0, files = 0, links = 0, devices = 0, fifos = 0, sockets = 0;
  uint64_t extents = 0;       // data extents recorded for files (not entries)
  uint64_t unsafe_names = 0;  // refused by the library (EINVAL; its log tells why)
  uint64_t unreadable = 0;    // could not be listed or stat'ed
  uint64_t updated = 0;       // of the recorded: objects the index held whose attributes changed
  uint64_t unchanged = 0;     // held by the index as they are: nothing recorded
  uint64_t recorded() const { return dirs + files + links + devices + fifos + sockets; }
  uint64_t walked() const { return recorded() + unchanged; }  // what --limit and the progress count
  std::vector<std::string> examples;  // the first few problems, for the summary
  std::string sample_file;            // share path of the first regular file (or entry) recorded
};

class Recorder {
 public:
  // limit 0: no limit. extent_size not 0: each regular file's data is also recorded as extents of
  // that many bytes (the last one shorter), as a file server that stores data in extents would.
  Recorder(ShareSession& session, const GuidSpace& guids, uint64_t limit, Progress* progress,
           int64_t extent_size = 0);

  // Records one entry the index does not hold as an add of its current version, now, under the GUID
  // it derives. 0, or EINVAL when the library refused the record (counted and skipped); dies on any
  // other failure. Names of every byte are carried.
  int add(const FsEntry& e, const std::string& parent_guid);
  // Records what became of an entry that the index holds as held: a new version (an add), an update
  // of its attributes, or nothing, so that the versions the index has keep their times (a file whose
  // extents are asked for and not held is added again at its version's time, with them; extents the
  // index holds beyond those of the new record are ended). 0 or EINVAL as add() answers.
  int record_change(const FsEntry& e, const index_iface_props& held, const std::string& parent_guid);
  // Records everything below disk_dir. False once the limit or a stop request has ended the walk.
  bool add_tree(const std::string& disk_dir, const std::string& share_dir, const std::string& dir_guid);
  // A walk also ends at the next entry once *flag is nonzero (a stop signal).
  void stop_when(const volatile sig_atomic_t* flag) { stop_flag_ = flag; }

  const RecordTally& tally() const { return tally_; }
  bool limit_reached() const { return limit_ != 0 && tally_.walked() >= limit_; }
  bool stop_requested() const { return stop_flag_ && *stop_flag_ != 0; }
  // Whether a walk ends before the next entry: the limit is reached or a stop was requested.
  bool done() const { return limit_reached() || stop_requested(); }
  void note_problem(const std::string& text);
  // An entry of the tree that could not be read: counted, and the first few kept as examples.
  void note_unreadable(const WalkProblem& p);

 private:
  void count(const FsEntry& e);
  bool wants_extents(const FsEntry& e) const;  // a regular file with data, extents asked for
  // r of the library's call for e: 0 when it took the record; EINVAL (a refusal) is counted and
  // skipped; anything else ends the run.
  int taken(int r, const FsEntry& e);
  void add_extents(const index_iface_props& file);
  // Records p, e's record as the library wants it (the extents asked for are added to it), and
  // counts it; 0 or EINVAL as add() answers.
  int record(const FsEntry& e, index_iface_props p);
  // Records now, a new record of held's object (a new version, or the same one with other extents),
  // and ends the extents held beyond those it has.
  int replace(const FsEntry& e, const index_iface_props& held, index_iface_props now);

  ShareSession& session_;
  const GuidSpace& guids_;
  uint64_t limit_;
  Progress* progress_;
  int64_t extent_size_;
  RecordTally tally_;
  bool sample_is_file_ = false;
  const volatile sig_atomic_t* stop_flag_ = nullptr;
};

// Makes the index of the share equal the tree below its root directory: a first recording adds every
// entry (nothing to compare with, reconciled false); a later one reconciles, keeping the objects the
// index knows and ending what the tree no longer has (their number in removed). False when the walk
// ended early (the recorder's limit or a stop request).
bool record_share_tree(ShareSession& session, const GuidSpace& guids, Recorder& rec, bool& reconciled,
                       uint64_t& removed);

// "12 directories, 340 files, 2 symbolic links"
std::string tally_text(const RecordTally& t);

}  // namespace iiface_tool
