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
    : file_(file), left_(limit), chunk_(std::max<size_t>(chunk, 1)) {}

bool chunked_lines::next(line_chunk* into) {
  if (error_ != 0 || (left_ == 0 && carry_.empty())) return false;
  into->size = 0;
  if (!reserve(into, std::max(chunk_, carry_.size() + 1))) return false;
  memcpy(into->data.get(), carry_.data(), carry_.size());
  into->size = carry_.size();
  into->base = read_ - carry_.size();
  carry_.clear();
  while (left_ != 0) {
    if (into->size == into->capacity && !reserve(into, into->capacity * 2)) return false;
    char* const at = into->data.get() + into->size;
    const size_t want = static_cast<size_t>(std::min<unsigned long long>(into->capacity - into->size, left_));
    const long long n = read_some(file_, at, want);
    if (n <= 0) return fail(n < 0 ? static_cast<int>(-n) : EIO);  // 0: the file ended before its check's count
    const size_t got = static_cast<size_t>(n);
    left_ -= got;
    read_ += got;
    if (const void* nl = memrchr(at, '\n', got)) {
      const size_t whole = static_cast<size_t>(static_cast<const char*>(nl) - into->data.get()) + 1;
      try {
        carry_.assign(into->data.get() + whole, into->size + got - whole);
      } catch (const std::bad_alloc&) {
        return fail(ENOMEM);
      }
      into->size = whole;
      return true;
    }
    into->size += got;
  }
  return true;  // the limit's last line, without a '\n'
}

// Grows into's buffer to at least capacity bytes, keeping what it holds.
bool chunked_lines::reserve(line_chunk* into, size_t capacity) {
  if (into->capacity >= capacity) return true;
  std::unique_ptr<char[]> bigger(new (std::nothrow) char[capacity]);
  if (!bigger) return fail(ENOMEM);
  if (into->size != 0) memcpy(bigger.get(), into->data.get(), into->size);
  into->data = std::move(bigger);
  into->capacity = capacity;
  return true;
}

bool chunked_lines::fail(int error) {
  error_ = error;
  return false;
}
