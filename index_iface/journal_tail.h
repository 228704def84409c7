// What the replay at start makes of a journal whose last line has no newline.
//
// The kernel ends a write(2) that a fatal signal interrupts at the end of the page it was copying, so
// a process killed in the middle of an append can leave the head of a line that ends exactly on a page
// boundary of the file. That append never returned to its caller, so nothing acknowledged is in it:
// such a tail, in the newest journal only, is cut off at start. Any other incomplete last line
// refuses the start until an operator repairs the journal.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "line_codec.h"

// True when the tail_len bytes after the last newline of a file of file_size bytes look like the head
// of such an interrupted append: they begin like an entry line and end where a page of the file ends.
inline bool journal_tail_is_torn_append(const char* tail, size_t tail_len, unsigned long long file_size) {
  const size_t start_len = strlen(line_codec::kLineStart);
  if (memcmp(tail, line_codec::kLineStart, std::min(tail_len, start_len)) != 0) return false;
  const long page = sysconf(_SC_PAGESIZE);
  return page > 0 && file_size % static_cast<unsigned long long>(page) == 0;
}
