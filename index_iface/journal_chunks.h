// Reading a journal a chunk at a time: a check of the whole file, then its lines in order, in chunks
// of whole lines.
//
// A replay reads its journal twice, through buffers of about a chunk each, instead of once into a
// copy of the whole file: the fresh pages of a copy as large as the journal cost more to fault in
// than a second read of the file from the page cache, and a start then holds a few chunks instead of
// the file. The caller owns the file; neither reader closes it.
#pragma once

#include <memory>
#include <string>

class CZoFile;

// What a replay must know of a journal before it takes a line of it.
struct journal_scan {
  unsigned long long size = 0;         // bytes read, the whole file
  unsigned long long nul_at = ~0ull;   // offset of the first NUL byte, or ~0 for none
  unsigned long long whole = 0;        // bytes of whole lines (up to and including the last '\n')
  std::string tail_head;               // the first bytes after the last '\n', at most tail_keep of them
  size_t expected_lines = 0;           // an estimate from the first lines, for sizing the caches
};

// Reads file from where it stands to its end, chunk bytes at a time. 0, or the errno of a failed read.
int scan_journal(CZoFile& file, size_t chunk, size_t tail_keep, journal_scan* out);

// A run of whole lines read from a journal: the bytes [base, base + size) of the file in data, every
// line ended by its '\n' except the limit's last line, which may have none.
struct line_chunk {
  std::unique_ptr<char[]> data;
  size_t capacity = 0;
  size_t size = 0;
  unsigned long long base = 0;
};

// The first `limit` bytes of file, read from where it stands, as chunks of whole lines in order: a
// line that crosses the end of a read is carried to the next chunk, and a chunk's buffer grows to
// hold the longest line.
class chunked_lines {
 public:
  chunked_lines(CZoFile& file, unsigned long long limit, size_t chunk);
  chunked_lines(const chunked_lines&) = delete;
  chunked_lines& operator=(const chunked_lines&) = delete;

  // Fills into with the next chunk, in its own buffer when that is large enough; false at the end,
  // or when a read failed (error() then tells its errno) or memory ran out (ENOMEM).
  bool next(line_chunk* into);
  int error() const { return error_; }

 private:
  bool reserve(line_chunk* into, size_t capacity);
  bool fail(int error);

  CZoFile& file_;
  unsigned long long left_;     // bytes of the limit not yet read
  unsigned long long read_ = 0; // bytes read so far
  size_t chunk_;
  std::string carry_;           // the start of a line that the last read cut
  int error_ = 0;
};
