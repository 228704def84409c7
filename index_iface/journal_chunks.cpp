#include "journal_chunks.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

#include "zo_error.h"
#include "zo_file.h"

namespace {

constexpr int kSampledLines = 64;

// Reads up to want bytes into at; the count read (0 at the end), or -errno.
long long read_some(CZoFile& file, char* at, size_t want) {
  const unsigned int ask = static_cast<unsigned int>(std::min<size_t>(want, UINT_MAX));
  unsigned int got = 0;
  CZoError err = file.Read(at, ask, &got);
  if (err.IsError()) {
    const int e = FXErrorUtil::GetErrNo(err);
    return -(e != 0 ? e : EIO);  // never 0, so a failure is never taken for the end
  }
  return got;
}

// The first lines of a journal, and the bytes they take: enough to estimate how many it holds.
struct line_sample {
  size_t lines = 0;
  size_t bytes = 0;
  bool all = false;  // the sample holds every line (a journal shorter than the sample)

  void take(const char* data, size_t len, bool last) {
    const char* const end = data + len;
    const char* at = data;
    for (; lines < kSampledLines && at < end; ++lines) {
      const char* nl = static_cast<const char*>(memchr(at, '\n', static_cast<size_t>(end - at)));
      at = nl == nullptr ? end : nl + 1;
    }
    bytes = static_cast<size_t>(at - data);
    all = last && at == end;
  }
  size_t estimate(unsigned long long total) const {
    if (lines == 0 || all) return lines;
    return static_cast<size_t>(total / std::max<size_t>(1, bytes / lines)) + 1;
  }
};

}  // namespace

int scan_journal(CZoFile& file, size_t chunk, size_t tail_keep, journal_scan* out) {
  *out = journal_scan();
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[chunk]);
  if (!buffer) return ENOMEM;
  line_sample sample;
  for (;;) {
    const long long n = read_some(file, buffer.get(), chunk);
    if (n < 0) return static_cast<int>(-n);
    if (n == 0) break;
    const char* data = buffer.get();
    const size_t len = static_cast<size_t>(n);
    if (out->size == 0) sample.take(data, len, len < chunk);
    if (out->nul_at == ~0ull)
      if (const void* nul = memchr(data, '\0', len))
        out->nul_at = out->size + static_cast<unsigned long long>(static_cast<const char*>(nul) - data);
    if (const void* nl = memrchr(data, '\n', len)) {
      const size_t after = static_cast<size_t>(static_cast<const char*>(nl) - data) + 1;
      out->whole = out->size + after;
      out->tail_head.assign(data + after, std::min(tail_keep, len - after));
    } else if (out->tail_head.size() < tail_keep) {
      out->tail_head.append(data, std::min(tail_keep - out->tail_head.size(), len));
    }
    out->size += len;
  }
  out->expected_lines = sample.estimate(out->whole);
  return 0;
}

chunked_lines::chunked_lines(CZoFile& file, unsigned long long limit, size_t chunk)
    : file_(file), left_(limit), capacity_(std::max<size_t>(chunk, 1)) {}

chunked_lines::~chunked_lines() = default;

bool chunked_lines::next(std::string_view* line, unsigned long long* offset) {
  for (;;) {
    if (begin_ < end_) {
      const char* const from = buffer_.get() + begin_;
      if (const void* nl = memchr(from, '\n', end_ - begin_)) {
        const size_t len = static_cast<size_t>(static_cast<const char*>(nl) - from);
        *line = std::string_view(from, len);
        *offset = base_ + begin_;
        begin_ += len + 1;
        return true;
      }
      if (left_ == 0) {  // the limit's last line, without a '\n'
        *line = std::string_view(from, end_ - begin_);
        *offset = base_ + begin_;
        begin_ = end_;
        return true;
      }
    }
    if (left_ == 0 || !refill()) return false;
  }
}

// Moves the part of a line still unread to the front, grows the buffer when that part fills it,
// and reads more after it. False at a failed read or an end before the limit.
bool chunked_lines::refill() {
  if (!buffer_) {
    buffer_.reset(new (std::nothrow) char[capacity_]);
    if (!buffer_) {
      error_ = ENOMEM;
      return false;
    }
  }
  const size_t kept = end_ - begin_;
  if (kept == capacity_) {
    const size_t grown = capacity_ * 2;
    std::unique_ptr<char[]> bigger(new (std::nothrow) char[grown]);
    if (!bigger) {
      error_ = ENOMEM;
      return false;
    }
    memcpy(bigger.get(), buffer_.get() + begin_, kept);
    buffer_ = std::move(bigger);
    capacity_ = grown;
  } else if (begin_ != 0) {
    memmove(buffer_.get(), buffer_.get() + begin_, kept);
  }
  base_ += begin_;
  begin_ = 0;
  end_ = kept;
  const size_t want = static_cast<size_t>(std::min<unsigned long long>(capacity_ - kept, left_));
  const long long n = read_some(file_, buffer_.get() + end_, want);
  if (n < 0) {
    error_ = static_cast<int>(-n);
    return false;
  }
  if (n == 0) {
    error_ = EIO;  // the file ended before the bytes its check counted
    return false;
  }
  end_ += static_cast<size_t>(n);
  left_ -= static_cast<unsigned long long>(n);
  return true;
}
