// The journal files of one share: their names, and the writer of the current one.
//
// A journal is a plain concatenation of entry lines, each ended by "\n", named collect_file_ and ten
// digits so that names sort by sequence. The writer owns the open file of the current journal and
// the length of its whole lines: every append is one write of one whole line, and a failed or short
// append is cut back to the last whole line, so later lines never continue a torn one and a replay
// never reads two records as one. Owned by iiface_state; every call is made under cl_lock for writing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zo_error.h"

class CZoFile;

namespace journal_name {
constexpr char kPrefix[] = "collect_file_";
// dir/collect_file_NNNNNNNNNN.
std::string of(const std::string& dir, uint32_t number);
// The sequence number a journal's leaf name carries.
uint32_t number_of(const std::string& leaf);
// The leaf names of the journals in dir, oldest first: 0, or the errno of a directory that cannot
// be read (logged).
int list(const std::string& dir, std::vector<std::string>& leaves);
// Takes a delivered journal out of the journals a start replays: deleted, or else renamed to a name
// that is not a journal's. False (logged) when neither worked.
bool retire(const std::string& path);
}  // namespace journal_name

// One write of a whole line; a short count is a failure (the write is not retried).
CZoError write_whole_line(CZoFile* file, const char* text, size_t length);

class journal_writer {
 public:
  journal_writer();
  ~journal_writer();
  journal_writer(const journal_writer&) = delete;
  journal_writer& operator=(const journal_writer&) = delete;

  // Opens path as the current journal with the given open(2) flags; its whole lines are what it
  // holds. The journal open before stays current when this fails. 0 or errno (logged).
  int open(const std::string& path, int flags);
  void close();
  bool is_open() const { return file_ != nullptr; }

  // Appends one line with one write: 0, or the failed write's errno (ENOMEM when memory ran out for
  // its error). A failure is cut back at once; a journal that cannot be cut stays torn until
  // settle(). Never throws.
  int append(const char* text, size_t length);
  // Takes the last appended line, of length bytes, off again; a journal that cannot be cut back is
  // torn until settle(). Never throws.
  void take_back(size_t length);
  // Cuts a torn journal back to its whole lines: true when it is whole (logged either way).
  bool settle();

  bool torn() const { return torn_; }
  uint64_t whole_bytes() const { return bytes_; }

 private:
  bool cut_back();  // to bytes_; false (logged when memory allows) when the file cannot be cut

  std::unique_ptr<CZoFile> file_;
  uint64_t bytes_ = 0;  // of whole lines
  bool torn_ = false;   // the file may hold part of a line behind its whole lines
};
