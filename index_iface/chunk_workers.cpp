#include "chunk_workers.h"

#include <algorithm>
#include <new>
#include <system_error>

chunk_workers::chunk_workers(chunked_lines& lines, unsigned workers, size_t slots, parse_fn parse)
    : lines_(lines), parse_(std::move(parse)), slots_(std::max<size_t>(slots, 1)) {
  threads_.reserve(workers);
  for (unsigned k = 0; k < workers; ++k) {
    try {
      threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      break;  // the caller parses what no worker takes
    } catch (const std::bad_alloc&) {
      break;
    }
  }
}

chunk_workers::~chunk_workers() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    stop_ = true;
  }
  to_parse_.notify_all();
  for (std::thread& t : threads_) t.join();
}

bool chunk_workers::next(size_t* slot) {
  std::unique_lock<std::mutex> hold(mutex_);
  if (handing_) slots_[(handed_ - 1) % slots_.size()].now = state::free;
  handing_ = false;
  hold.unlock();
  fill();
  hold.lock();
  if (handed_ == filled_) return false;
  // Until its chunk is parsed, the caller parses the oldest chunk that no worker has taken: its own
  // when none has, or a later one while a worker finishes its own.
  const slot_state& mine = slots_[handed_ % slots_.size()];
  while (mine.now != state::parsed) {
    const size_t k = oldest_filled();
    if (k == slots_.size()) {
      parsed_.wait(hold);
      continue;
    }
    slots_[k].now = state::parsing;
    hold.unlock();
    parse_(k, slots_[k].chunk);
    hold.lock();
    slots_[k].now = state::parsed;
  }
  *slot = handed_ % slots_.size();
  ++handed_;
  handing_ = true;
  return true;
}

// Reads into every free slot. A free slot is touched by the caller alone, so it is read into
// without the lock.
void chunk_workers::fill() {
  for (;;) {
    std::unique_lock<std::mutex> hold(mutex_);
    if (ended_ || filled_ - handed_ == slots_.size()) return;
    slot_state& next = slots_[filled_ % slots_.size()];
    hold.unlock();
    const bool got = lines_.next(&next.chunk);
    hold.lock();
    if (!got) {
      ended_ = true;
      return;
    }
    next.now = state::filled;
    ++filled_;
    hold.unlock();
    to_parse_.notify_one();
  }
}

size_t chunk_workers::oldest_filled() const {
  for (size_t n = handed_; n < filled_; ++n)
    if (slots_[n % slots_.size()].now == state::filled) return n % slots_.size();
  return slots_.size();
}

void chunk_workers::work() {
  std::unique_lock<std::mutex> hold(mutex_);
  for (;;) {
    size_t k = slots_.size();
    to_parse_.wait(hold, [&] { return stop_ || (k = oldest_filled()) != slots_.size(); });
    if (stop_) return;
    slots_[k].now = state::parsing;
    hold.unlock();
    parse_(k, slots_[k].chunk);
    hold.lock();
    slots_[k].now = state::parsed;
    parsed_.notify_all();
  }
}
