// What the fuzz targets of the entry line hold the codec to, shared by the targets that read
// arbitrary journals and the one that writes derived records. A broken expectation prints both sides
// (or what it was about) and aborts, which libFuzzer reports with the input that did it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "entry_line.h"
#include "entry_record.h"
#include "index_iface.h"
#include "props_text.h"

namespace fuzz_checks {

[[noreturn]] inline void fail(const char* what, std::string_view detail) {
  fprintf(stderr, "%s\n  %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  abort();
}

inline void require(bool ok, const char* what, std::string_view detail = {}) {
  if (!ok) fail(what, detail);
}

inline void require_same(std::string_view got, std::string_view want, const char* what) {
  if (got != want) fail(what, "got:  [" + std::string(got) + "]\n  want: [" + std::string(want) + "]");
}

// The line of p written into a buffer of exactly entry_line_bound() bytes, so that a bound that is
// too small is an overflow the address sanitizer reports; and the library's own writer (its per-thread
// buffer) must write the same bytes and say the same of whether it coded a value. Every line is one
// line: "*??|", no NUL, one newline at its end.
inline std::string written_line(index_iface_props::ops op, const index_iface_props& p, bool to_journal,
                                const std::string& sync_folder, const std::string* old_path) {
  const size_t bound = line_codec::entry_line_bound(p, sync_folder, old_path);
  std::unique_ptr<char[]> room(new char[bound]);
  bool coded = false;
  const size_t n = line_codec::write_entry_line(room.get(), op, p, to_journal, sync_folder, old_path, &coded);
  require(n <= bound, "the writer wrote past its own bound");
  const std::string line(room.get(), n);
  require(n >= 5 && line.compare(0, 4, "*??|") == 0, "a written line does not begin as a line", line);
  require(line.find('\n') == n - 1, "a written line does not end at its only newline", line);
  require(line.find('\0') == std::string::npos, "a written line holds a NUL", line);
  const thread_line library(op, p, to_journal, sync_folder, old_path);
  require_same(std::string_view(library.data(), library.size()), line, "the library's line differs from the codec's");
  require(library.coded() == coded, "the library and the codec disagree on whether a value was coded", line);
  // The library checks a record for NUL bytes only when its journal line coded a value.
  if (to_journal && !coded)
    require(check_line_safe(p, "written_line") == 0, "a line with no coded value was written of a record holding a NUL",
            line);
  return line;
}

// Reads a journal line (without its newline) with the codec's reader and, where it can take the line,
// the library's (a C string: the replay refuses a journal holding a NUL before it reads any line).
// Both must agree on whether the line reads and on what it reads to. True when it reads.
inline bool read_journal_line(std::string_view line, const std::string& sync_folder, index_iface_props& out,
                              std::string& old_path) {
  std::string why;
  const bool ok = line_codec::read_entry_line(line, sync_folder, out, &old_path, &why);
  require(ok || !why.empty(), "a refused line comes without a reason", line);
  if (line.find('\0') != std::string::npos) return ok;
  std::string copy(line);
  index_iface_props library;
  std::string library_old;
  const bool library_ok = parse_entry_line(&copy[0], sync_folder, library, &library_old) == 0;
  require(library_ok == ok, "the library's reader and the codec's disagree on whether a line reads", line);
  if (ok) {
    require_same(props_text(library), props_text(out), "the library's reader and the codec's read different records");
    require_same(library_old, old_path, "the library's reader and the codec's read different old paths");
  }
  return ok;
}

}  // namespace fuzz_checks
