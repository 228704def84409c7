// The journals at start: their replay into the caches, and the opening of the current journal.
//
// A journal of a live process always consists of whole lines (journal_writer.h). What the replay can
// still meet:
// - a torn last line left by an append that a fatal signal interrupted (journal_tail.h): cut off
//   at start, in the newest journal only, with a warning naming file and offset.
// - any other incomplete last line, a NUL byte, a short read or a line that does not parse: the start
//   is refused with a message that names the file and the byte offset, and the files are left as they
//   are for the operator to repair.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "chunk_workers.h"
#include "entry_line.h"
#include "iiface_state.h"
#include "journal_chunks.h"
#include "journal_tail.h"
#include "log_writer.h"
#include "replay_rule.h"
#include "zo_file.h"

namespace {

const char kCreateFn[] = "int index_iface::create_next_journal_file()";
const char kReplayFn[] = "int index_iface::process_old_journal_files(const std::string&)";
const char kReadFn[] = "int index_iface::read_journal_file(index_iface::index_iface_cache*, const std::string&)";

constexpr int kReadFlags = O_RDONLY | O_EXCL;
// A journal is checked this much at a time (journal_chunks.h).
constexpr size_t kReplayChunk = size_t{4} << 20;
// Its lines are then read into records a batch of about this many bytes at a time, on at most
// kReplayWorkers threads besides the caller's, with two batches per worker in flight.
constexpr size_t kReplayBatch = size_t{256} << 10;
constexpr unsigned kReplayWorkers = 4;
// A line is put into the cache this many lines after the memory its insertion reaches began to be
// fetched.
constexpr size_t kAhead = 4;
constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_EXCL | O_TRUNC | O_APPEND;
static_assert(kReadFlags == 128 && kCreateFlags == 1729, "journal open flags as the host layer takes them");

// Cuts name back to size bytes, taking off the torn head of an append that never completed.
int cut_torn_tail(const std::string& name, unsigned long long size) {
  CZoFile file;
  CZoError err = file.Open(name.c_str(), O_WRONLY, 0);
  if (!err.IsError()) err = file.Truncate(size);
  if (err.IsError()) {
    ZO_LOG(-1, kReadFn, "INDEX_IFACE: Error: could not cut journal file [%s] back to [%llu] bytes, error [%s].",
           name.c_str(), size, err.AsString().c_str());
    return FXErrorUtil::GetErrNo(err);
  }
  return 0;
}

// Opens name for reading; 0 or the errno, logged.
int open_journal_to_read(CZoFile& file, const std::string& name) {
  CZoError err = file.Open(name.c_str(), kReadFlags, 0);
  if (!err.IsError()) return 0;
  ZO_LOG(-1, kReadFn, "INDEX_IFACE: Error: open file [%s] failed with the error [%s].", name.c_str(),
         err.AsString().c_str());
  return FXErrorUtil::GetErrNo(err);
}

// Workers for the replay of a journal of `bytes` bytes: none for one of a few batches, where starting
// them costs more than they save, nor on a single processor; otherwise one less than the processors
// the process may run on, so that the caller keeps one, and at most kReplayWorkers.
unsigned replay_workers(unsigned long long bytes) {
  if (bytes < 4 * kReplayBatch) return 0;
  cpu_set_t cpus;
  unsigned n = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? static_cast<unsigned>(CPU_COUNT(&cpus))
                                                             : std::thread::hardware_concurrency();
  return n <= 1 ? 0 : std::min(n - 1, kReplayWorkers);
}

}  // namespace

void iiface_state::prune_saved_journals(const std::string& dir, unsigned long keep) {
  std::vector<std::string> names;
  if (keep == 0 || journal_name::list(dir, names) != 0 || names.size() <= keep) return;
  for (size_t k = 0; k + keep < names.size(); ++k)
    (void)CZoFile::Delete((dir + "/" + names[k]).c_str(), true);  // a copy left behind is only a diagnostic
}

int iiface_state::create_next_journal_file(std::string& name) {
  // Names are printed as signed 32-bit numbers; past the largest one they would no longer sort.
  if (journal_seq >= static_cast<uint32_t>(INT_MAX)) {
    ZO_LOG(-1, kCreateFn, "INDEX_IFACE: Error: journal sequence number [%u] cannot grow any further.", journal_seq);
    return EOVERFLOW;
  }
  std::string next = journal_name::of(collect_dir, journal_seq + 1);
  int r = journal.open(next, kCreateFlags);
  if (r != 0) return r;
  ++journal_seq;
  name = std::move(next);
  return 0;
}

int iiface_state::process_old_journal_files(const std::string& dir) {
  ZO_LOG(5, kReplayFn, "process_old_journal_files");
  // Every replay starts afresh, also that of an init called again after a failed one: the first
  // switch after it must let a replayed old generation through, or init's flush would wait for it
  // without end while the flush thread is still idle.
  startup = true;
  std::vector<std::string> names;
  int r = journal_name::list(dir, names);
  if (r != 0) return r;
  ZO_LOG(5, kReplayFn, "process_old_journal_files num_files=%lu", static_cast<unsigned long>(names.size()));
  if (names.size() > 2) {
    ZO_LOG(-1, kReplayFn, "INDEX_IFACE: Error: number of journal files, [%lu] > 2.",
           static_cast<unsigned long>(names.size()));
    return EINVAL;
  }
  if (names.empty()) return 0;

  // The newest journal is the current one; with two, the older one is the pending old generation.
  // The older is read first, so that changes are numbered in the order they were recorded.
  cur->journal = dir + "/" + names.back();
  cur->paths.clear();
  old->paths.clear();
  if (names.size() == 2) {
    old->journal = dir + "/" + names.front();
    r = read_journal_file(&old->items, old->journal);
    if (r != 0) return r;
  }
  r = read_journal_file(&cur->items, cur->journal);
  if (r != 0) return r;
  journal_seq = journal_name::number_of(names.back());
  return 0;
}

// A line read ahead of its insertion: its record, at its defaults until read, and the old path a
// rename or move carries.
struct iiface_state::replay_ahead {
  std::unique_ptr<index_iface_props> record;
  std::string old_path;
  unsigned long long offset = 0;  // of the line in its journal
  uint64_t key_hash = 0;          // of the record's object GUID
};

// A line that could not be read, told when the replay reaches it: its code (0 for none), its offset,
// and why, as the parse put it or as the replay's own checks refused it.
struct iiface_state::replay_refusal_note {
  int code = 0;
  unsigned long long offset = 0;
  std::string why;
  bool unparsed = false;  // why is the parse's
};

// The lines of one chunk, read: the first `count` of `lines`, then the one refused, if any.
struct iiface_state::replay_batch {
  std::vector<replay_ahead> lines;
  size_t count = 0;
  replay_refusal_note refused;
};

int iiface_state::read_journal_file(index_iface_cache* cache, const std::string& name) {
  CZoFile file;
  if (int r = open_journal_to_read(file, name)) return r;
  unsigned long long size = 0;
  CZoError err = file.Size(size);
  if (err.IsError()) {
    ZO_LOG(-1, kReadFn, "INDEX_IFACE: Error: get size of the file [%s] failed with the error [%s].", name.c_str(),
           err.AsString().c_str());
    return FXErrorUtil::GetErrNo(err);
  }
  if (size == 0) return 0;

  // The whole journal is checked before any line of it goes in.
  journal_scan scan;
  if (int r = scan_journal(file, kReplayChunk, strlen(line_codec::kLineStart), &scan)) {
    ZO_LOG(-1, kReadFn,
           "INDEX_IFACE: Error: read [%s] failed with the error [%d : %s], fsize [%llu], size_read [%llu].",
           name.c_str(), r, strerror(r), size, scan.size);
    return r;
  }
  // Only the bytes read are examined; a journal that could not be read whole is not replayed in part.
  if (scan.size != size) {
    ZO_LOG(-1, kReadFn, "INDEX_IFACE: Error: read [%s] returned [%llu] of [%llu] bytes; not replaying it.",
           name.c_str(), scan.size, size);
    return EIO;
  }
  // A NUL would end the parsing of its line early and hide the bytes after it.
  if (scan.nul_at != ~0ull) {
    ZO_LOG(-1, kReadFn,
           "INDEX_IFACE: Error: journal file [%s] holds a NUL byte at offset [%llu]. Since this will cause "
           "inconsistencies, exiting for manual correction.",
           name.c_str(), scan.nul_at);
    return EINVAL;
  }
  const unsigned long long whole = scan.whole;  // bytes of whole lines
  if (whole != size) {
    if (name != cur->journal || !journal_tail_is_torn_append(scan.tail_head.data(), size - whole, size)) {
      ZO_LOG(-1, kReadFn,
             "INDEX_IFACE: Error: journal file [%s] has an incomplete last line. Since this will cause "
             "inconsistencies, exiting for manual corection.",
             name.c_str());
      ZO_LOG(-1, kReadFn,
             "INDEX_IFACE: Error: journal file [%s]: the incomplete last line begins at byte offset [%llu] of "
             "[%llu]; cutting the file to [%llu] bytes drops it.",
             name.c_str(), whole, size, whole);
      return EINVAL;
    }
    ZO_LOG(-1, kReadFn,
           "INDEX_IFACE: Warning: journal file [%s] ends in the torn head of an append that never completed, "
           "at byte offset [%llu] of [%llu]; dropping those [%llu] bytes.",
           name.c_str(), whole, size, size - whole);
  }
  CZoFile again;
  if (int r = open_journal_to_read(again, name)) return r;
  reserve_buckets(cache, scan.expected_lines);
  if (int r = replay_lines(cache, name, again, whole)) return r;
  return whole == size ? 0 : cut_torn_tail(name, whole);
}

// Lines in file order; empty lines are skipped. A line that cannot be read (or a read that fails) is
// refused only after every line before it went in.
int iiface_state::replay_lines(index_iface_cache* cache, const std::string& name, CZoFile& file,
                               unsigned long long whole) {
  chunked_lines lines(file, whole, kReplayBatch);
  const unsigned workers = replay_workers(whole);
  // Declared before the workers, which write into them until they are joined.
  std::vector<replay_batch> batches(2 * static_cast<size_t>(workers) + 2);
  chunk_workers parsing(lines, workers, batches.size(),
                        [&](size_t slot, const line_chunk& chunk) { read_replay_batch(chunk, batches[slot]); });
  unsigned long long offset = 0;  // the end of the last chunk taken
  for (size_t slot = 0; parsing.next(&slot);) {
    offset = parsing.chunk(slot).base + parsing.chunk(slot).size;
    if (int r = apply_replay_batch(cache, name, batches[slot])) return r;
  }
  if (int r = lines.error()) {
    ZO_LOG(-1, kReadFn, "INDEX_IFACE: Error: journal file [%s]: reading it again after byte offset [%llu] failed "
           "[%d : %s]; not replaying the rest.", name.c_str(), offset, r, strerror(r));
    return r;
  }
  return 0;
}

void iiface_state::read_replay_batch(const line_chunk& chunk, replay_batch& into) const {
  into.count = 0;
  into.refused.code = 0;
  const char* const begin = chunk.data.get();
  const char* const end = begin + chunk.size;
  for (const char* at = begin; at < end;) {
    const char* nl = static_cast<const char*>(memchr(at, '\n', static_cast<size_t>(end - at)));
    const char* const stop = nl != nullptr ? nl : end;
    const size_t len = static_cast<size_t>(stop - at);
    const unsigned long long offset = chunk.base + static_cast<unsigned long long>(at - begin);
    at = stop + 1;
    if (len == 0) continue;
    int r = 0;
    if (into.count == into.lines.size()) {
      try {
        into.lines.emplace_back();
      } catch (const std::bad_alloc&) {
        r = ENOMEM;
      }
    }
    into.refused.why.clear();
    if (r == 0) r = read_replay_line(stop - len, len, into.lines[into.count], &into.refused);
    if (r != 0) {
      into.refused.code = r;
      into.refused.offset = offset;
      return;
    }
    replay_ahead& line = into.lines[into.count++];
    line.offset = offset;
    line.key_hash = calc_key_hash(line.record->object_guid.data(), static_cast<int>(line.record->object_guid.size()));
  }
}

int iiface_state::apply_replay_batch(index_iface_cache* cache, const std::string& name, replay_batch& batch) {
  auto refused = [&](unsigned long long offset, int r) {
    ZO_LOG(-1, kReadFn, "INDEX_IFACE: Error: journal file [%s]: the line at byte offset [%llu] was not replayed, "
           "error [%d].", name.c_str(), offset, r);
    return r;
  };
  // A line goes into the cache kAhead lines after the memory its insertion reaches began to be
  // fetched, a step per line: in a journal larger than the processor's caches every lookup would
  // otherwise wait for memory several times over. As line j is reached, its first step is fetched,
  // and a further step of each of the lines before it.
  auto fetch = [&](size_t j) {
    for (size_t step = 0; step < kAhead && step <= j; ++step) prefetch_replay(cache, batch.lines[j - step], step);
  };
  for (size_t j = 0; j < kAhead && j < batch.count; ++j) fetch(j);
  for (size_t k = 0; k < batch.count; ++k) {
    if (k + kAhead < batch.count) fetch(k + kAhead);
    if (int r = apply_replay_line(cache, batch.lines[k])) return refused(batch.lines[k].offset, r);
  }
  const replay_refusal_note& note = batch.refused;
  if (note.code == 0) return 0;
  if (note.unparsed) log_unparsed_line(note.why);
  else if (!note.why.empty()) ZO_LOG(-1, kReadFn, "INDEX_IFACE: Error: %s.", note.why.c_str());
  return refused(note.offset, note.code);
}

int iiface_state::read_replay_line(const char* line, size_t len, replay_ahead& into, replay_refusal_note* note) const {
  // Memory that runs out refuses the line, and with it the start, as a result: init throws nothing.
  try {
    // A record that went into the cache is the cache's; one merged into a pending record is read into
    // again, with the buffers of the texts it gave.
    static const index_iface_props kDefaults;
    if (into.record) *into.record = kDefaults;
    else into.record = std::make_unique<index_iface_props>();
    index_iface_props& record = *into.record;
    int r = parse_entry_line(line, len, sync_folder, record, &into.old_path, &note->why);
    note->unparsed = r != 0;
    if (r != 0) return r;
    if (const char* why = replay_refusal(record)) {
      note->why = why;
      return EINVAL;
    }
    // Journals of earlier versions carry the version time on add lines only. Without one a replayed
    // change would be seen by no query: a delete took effect at its deletion time, anything else is
    // taken as made long ago.
    if (record.vtime == -1 && record.idx_ops != index_iface_props::IDX_OP_ADD)
      record.vtime = record.idx_ops == index_iface_props::IDX_OP_DEL && record.dtime != -1
                         ? path_change_time(record.dtime)
                         : 0;
    if (record.vtime_sec == -1 && record.vtime != -1) record.vtime_sec = record.vtime / 1000000000LL;
    return 0;
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
}

void iiface_state::prefetch_replay(const index_iface_cache* cache, const replay_ahead& line, size_t step) const {
  const auto op = line.record->idx_ops;
  // Only an update or a rename looks an entry up; any other change just links itself in.
  const bool looks_up = op == index_iface_props::IDX_OP_UPD || op == index_iface_props::IDX_OP_REN;
  if (step == 0 || looks_up) prefetch_for_lookup(cache, line.key_hash, step);
}

int iiface_state::apply_replay_line(index_iface_cache* cache, replay_ahead& line) {
  try {
    ++change_seq;
    if (line.old_path.empty()) return replay_into_cache(cache, line.record);
    // A rename or move: the directory it moved from is the one the pending changes knew before this
    // line, if any. The insertion takes the record, so what the path change needs is kept aside.
    const index_iface_props& record = *line.record;
    std::string was_at, was_in;
    pending_place_now(record.object_guid, was_at, was_in);
    const std::string guid = record.object_guid, path = record.path, parent = record.parent_guid;
    const int64_t ctime = record.ctime;
    int r = replay_into_cache(cache, line.record);
    if (r == 0 && !note_path_change(cache == &old->items ? &old->paths : &cur->paths, guid, line.old_path, path,
                                    was_in, parent, ctime))
      r = ENOMEM;
    return r;
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
}
