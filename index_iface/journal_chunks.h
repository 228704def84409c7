// Reading a journal a chunk at a time: a check of the whole file, then its lines in order.
//
// A replay reads its journal twice through one buffer of about a chunk instead of once into a copy
// of the whole file: the fresh pages of a copy as large as the journal cost more to fault in than a
// second read of the file from the page cache, and a start then holds a chunk instead of the file.
// The caller owns the file; neither reader closes it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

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

// The lines of the first `limit` bytes of file, read from where it stands, in order and each whole:
// a line that crosses chunks is joined, and the buffer grows to hold the longest.
class chunked_lines {
 public:
  chunked_lines(CZoFile& file, unsigned long long limit, size_t chunk);
  ~chunked_lines();
  chunked_lines(const chunked_lines&) = delete;
  chunked_lines& operator=(const chunked_lines&) = delete;

  // The next line without its '\n' (the last one may have none) and its offset in the file; false at
  // the end, or when a read failed (error() then tells its errno) or memory ran out (ENOMEM).
  bool next(std::string_view* line, unsigned long long* offset);
  int error() const { return error_; }

 private:
  bool refill();

  CZoFile& file_;
  unsigned long long left_;  // bytes of the limit not yet read
  size_t capacity_;
  std::unique_ptr<char[]> buffer_;
  size_t begin_ = 0;              // first byte not yet handed out
  size_t end_ = 0;                // end of the bytes read
  unsigned long long base_ = 0;   // file offset of buffer_[0]
  int error_ = 0;
};
