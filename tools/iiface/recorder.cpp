/*
 * Turns walked entries into records of the share's index and keeps a tally of the outcome. A first
 * recording goes through add_tree, which adds what it meets; a later one goes through
 * reconcile_share, whose hook picks add or record_change by whether the index holds the entry. New
 * records, with or without file extents, pass through record, while attribute updates go to the
 * library directly. Both ways share taken, which lets a refusal pass and ends the run on other
 * failures, and both count an entry only after the library took it. The limit and the stop flag
 * are looked at between entries.
 */
#include "recorder.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "progress.h"
#include "reconciler.h"
#include "remover.h"
#include "share_session.h"
#include "time_text.h"
#include "tool_error.h"

namespace iiface_tool {
namespace {
// Bounds the problem texts only; the counters go on, so 200 unreadable entries are counted as 200
// while 5 texts are kept.
constexpr size_t kMaxExamples = 5;
}

// The session, the GUID space and the progress object are borrowed and must outlive the recorder;
// progress may be null, which is why each tick is guarded.
Recorder::Recorder(ShareSession& session, const GuidSpace& guids, uint64_t limit, Progress* progress,
                   int64_t extent_size)
    : session_(session), guids_(guids), limit_(limit), progress_(progress), extent_size_(extent_size) {}

void Recorder::note_problem(const std::string& text) {
  if (tally_.examples.size() < kMaxExamples) tally_.examples.push_back(text);
}

// Called only after the library accepted the entry, so refused ones appear in no type count. A
// type not listed here falls to the default and counts as a file.
void Recorder::count(const FsEntry& e) {
  if (tally_.sample_file.empty()) tally_.sample_file = e.share_path;
  switch (e.st.st_mode & S_IFMT) {
    case S_IFDIR: ++tally_.dirs; break;
    case S_IFLNK: ++tally_.links; break;
    case S_IFBLK:
    case S_IFCHR: ++tally_.devices; break;
    case S_IFIFO: ++tally_.fifos; break;
    case S_IFSOCK: ++tally_.sockets; break;
    default:
      ++tally_.files;
      // The first entry of any type serves as a provisional sample until a regular file comes:
      // after /a (a directory), /a/x and /a/y, the sample is /a/x.
      if (!sample_is_file_) tally_.sample_file = e.share_path;
      sample_is_file_ = true;
  }
}

void Recorder::note_unreadable(const WalkProblem& p) {
  ++tally_.unreadable;
  note_problem(errno_text(p.disk_path, p.err));
}

// An empty file is left out because it has no extents to add; otherwise record_change would find
// them lacking on every run and record it again.
bool Recorder::wants_extents(const FsEntry& e) const {
  return extent_size_ > 0 && S_ISREG(e.st.st_mode) && e.st.st_size > 0;
}

int Recorder::taken(int r, const FsEntry& e) {
  if (r == EINVAL) {
    ++tally_.unsafe_names;
    note_problem(e.disk_path + ": refused by the library" + session_.log_hint());
    return r;
  }
  if (r != 0) die("recording " + e.disk_path + " failed: " + result_text(r) + session_.log_hint());
  return 0;
}

// The parent must be in the index under parent_guid already, which is why the walks do not descend
// into a directory that was refused.
int Recorder::add(const FsEntry& e, const std::string& parent_guid) {
  return record(e, entry_props(e, guids_, parent_guid, now_ns()));
}

// The extent fields are set before add_item because the file's own record carries them. The
// extents follow only once that record is accepted, so a refused file leaves no extents without an
// owner.
int Recorder::record(const FsEntry& e, index_iface_props p) {
  const bool with_extents = wants_extents(e);
  if (with_extents) {
    p.extent_present = 1;
    p.extent_size = extent_size_;
  }
  if (int r = taken(session_.iface().add_item(p), e)) return r;
  count(e);
  if (with_extents) add_extents(p);
  if (progress_) progress_->tick(tally_.walked());
  return 0;
}

// The order of the cases matters: a new version comes first, then missing extents, and only then
// "no change", since an unchanged file may still lack the extents asked for.
int Recorder::record_change(const FsEntry& e, const index_iface_props& held, const std::string& parent_guid) {
  index_iface_props now;
  const Change c = change_of(e, held, guids_, parent_guid, now_ns(), now);
  if (c == Change::kVersion) return replace(e, held, std::move(now));
  // Extents asked for and not held: the same version again, at the time it has, with them.
  if (wants_extents(e) && (held.extent_present != 1 || held.extent_size != extent_size_)) {
    // The record was built with the present time; without this line, unchanged data would show up
    // as a version made by this run.
    now.vtime = held.vtime;
    return replace(e, held, std::move(now));
  }
  if (c == Change::kNone) {
    ++tally_.unchanged;
    if (progress_) progress_->tick(tally_.walked());
    return 0;
  }
  if (int r = taken(session_.iface().update_item(now), e)) return r;
  // An update raises its type count as well as updated, so walked() still grows by one for the
  // entry.
  count(e);
  ++tally_.updated;
  if (progress_) progress_->tick(tally_.walked());
  return 0;
}

// With 10-byte extents, a file that shrank from 50 to 25 bytes keeps 3 (numbers 0 to 2), and 3 and
// 4 are ended. When no extents are wanted, kept is 0.
int Recorder::replace(const FsEntry& e, const index_iface_props& held, index_iface_props now) {
  // After a refusal the held record still stands, so its extents must not be ended.
  if (int r = record(e, std::move(now))) return r;
  const int64_t kept = wants_extents(e) ? extent_count(e.st.st_size, extent_size_) : 0;
  for (const index_iface_props& d : stale_extents(held, kept, now_ns()))
    if (int r = session_.iface().delete_item(d))
      die("ending extent " + std::to_string(d.extent_number) + " of " + held.path + " failed: " + result_text(r) +
          session_.log_hint());
  return 0;
}

// The extents of a file are records of their own: the file's object GUID as their parent and
// object, one version GUID each, the extent's number and length.
void Recorder::add_extents(const index_iface_props& file) {
  // Relies on wants_extents having ensured a positive extent size. A 25-byte file with 10-byte
  // extents gives lengths 10, 10 and 5. The stop flag is not looked at here, so a stop request
  // cannot leave a file with only some of its extents.
  for (int64_t n = 0; n < extent_count(file.size, extent_size_); ++n) {
    index_iface_props x;
    x.is_extent = 1;
    x.extent_number = n;
    x.size = std::min(extent_size_, file.size - n * extent_size_);
    x.object_guid = file.object_guid;
    x.parent_guid = file.object_guid;
    x.version_guid = extent_version_guid(file.version_guid, n);
    x.path = file.path;
    x.vtime = file.vtime;
    int r = session_.iface().add_item(x);
    if (r != 0) die("recording extent " + std::to_string(n) + " of " + file.path + " failed: " + result_text(r) +
                    session_.log_hint());
    ++tally_.extents;
  }
}

bool Recorder::add_tree(const std::string& disk_dir, const std::string& share_dir, const std::string& dir_guid) {
  auto visit = [this](const FsEntry& e, const std::string& parent) {
    if (done()) return Visit::kStop;
    // Tested before add, so that such a directory is neither recorded nor descended into.
    if (session_.is_own_data(e.disk_path)) return Visit::kSkip;
    // A directory that could not be recorded has no place in the index for its children.
    return add(e, parent) == 0 ? Visit::kDescend : Visit::kSkip;
  };
  auto problem = [this](const WalkProblem& p) { note_unreadable(p); };
  walk_tree(disk_dir, share_dir, dir_guid, guids_, visit, problem);
  return !done();
}

namespace {

// The remover is declared before the reconciler and so destroyed after it, as the reconciler
// requires. The number removed is read even when the run ended early.
bool reconcile_share(ShareSession& session, const GuidSpace& guids, Recorder& rec, uint64_t& removed) {
  Remover remover(session);
  auto entry = [&rec](const FsEntry& e, const index_iface_props* held, const std::string& parent) {
    if (rec.done()) return Visit::kStop;
    int r = held ? rec.record_change(e, *held, parent) : rec.add(e, parent);
    return r == 0 ? Visit::kDescend : Visit::kSkip;
  };
  auto problem = [&rec](const WalkProblem& p) { rec.note_unreadable(p); };
  Reconciler rc(session, guids, remover, entry, problem);
  bool whole = rc.run(session.share().root, "/", session.root_guid());
  removed = remover.removed();
  return whole;
}

}  // namespace

bool record_share_tree(ShareSession& session, const GuidSpace& guids, Recorder& rec, bool& reconciled,
                       uint64_t& removed) {
  // Set here because the first-recording path never touches it.
  removed = 0;
  // A first recording that was cut short leaves entries in the index, so the next call compares
  // instead of adding them again.
  reconciled = !index_is_empty(session);
  return reconciled ? reconcile_share(session, guids, rec, removed)
                    : rec.add_tree(session.share().root, "/", session.root_guid());
}

// Types with a count of zero are left out, as in "1 directory, 3 files". Extents, refusals and
// unchanged entries are not part of the text.
std::string tally_text(const RecordTally& t) {
  std::string out;
  auto part = [&out](uint64_t n, const char* one, const char* many) {
    if (n == 0) return;
    if (!out.empty()) out += ", ";
    out += std::to_string(n) + " " + (n == 1 ? one : many);
  };
  part(t.dirs, "directory", "directories");
  part(t.files, "file", "files");
  part(t.links, "symbolic link", "symbolic links");
  part(t.devices, "device", "devices");
  part(t.fifos, "pipe", "pipes");
  part(t.sockets, "socket", "sockets");
  return out.empty() ? "nothing" : out;
}

}  // namespace iiface_tool
