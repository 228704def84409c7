// Offline inspection and repair of the library's journal files (collect_file_NNNNNNNNNN).
//
// A journal is a run of whole entry lines, each ended by a newline. The library refuses to start on
// a journal whose last line is incomplete (an append cut short), on more than two journals in one
// collect directory, and on lines it cannot replay. scan_journal() tells, per file, what a replay
// would do; repair_journal() mends the one fault that is safe to mend without judgement, an
// incomplete last line, after keeping the original, and refuses everything else.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "index_iface.h"

namespace iiface_tool {

struct JournalProblem {
  uint64_t line = 0;    // 1-based
  uint64_t offset = 0;  // byte offset where the line begins
  std::string what;
};

struct JournalReport {
  std::string path;
  uint64_t size = 0;
  std::string sync_folder;  // the content root the paths were journalled under
  uint64_t lines = 0;       // whole lines, empty ones included
  uint64_t records = 0;     // lines a replay would insert
  bool torn_tail = false;   // bytes after the last newline
  bool torn_append = false; // ...shaped like an interrupted append, which a start cuts off in the newest journal
  uint64_t tail_offset = 0;
  uint64_t tail_length = 0;
  std::vector<JournalProblem> damage;  // faults in whole lines: a replay would refuse or lose them
  std::string read_error;

  bool replayable() const { return !torn_tail && damage.empty() && read_error.empty(); }
  bool repairable() const { return torn_tail && damage.empty() && read_error.empty(); }
};

// One replayable record of a journal, for dump.
using RecordVisitor = std::function<void(uint64_t line, uint64_t offset, const index_iface_props& record)>;

// Reads and checks a journal. sync_folder empty: taken from the first journalled path ("/5/..." ->
// "/5", "//..." -> "/"). visit (optional) sees each record that would be replayed.
JournalReport scan_journal(const std::string& path, const std::string& sync_folder, const RecordVisitor& visit);

// The journals named by a FILE or DIR argument: a file as it is; a directory's collect_file_* entries
// in replay order, or, when it holds none, those of each subdirectory (an index root). Dies when the
// path cannot be read; an empty result is not an error.
std::vector<std::string> journal_files(const std::string& file_or_dir);
// Directories holding more than two journals (which the library refuses), with their counts.
std::vector<std::pair<std::string, size_t>> crowded_collect_dirs(const std::vector<std::string>& journals);

struct RepairResult {
  bool changed = false;
  std::string saved_as;  // where the original was kept
  std::string message;   // one line for the user
};
// Cuts an incomplete last line off after copying the original beside it (under a name the library
// does not take for a journal). Refuses (false, message) anything else that is wrong, and a file that
// changed since it was scanned.
bool repair_journal(const JournalReport& report, RepairResult& result);

}  // namespace iiface_tool
