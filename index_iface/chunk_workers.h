// Chunks of a journal parsed on worker threads while the caller takes them in file order.
//
// A replay puts its lines into the caches one after the other in file order, but reading a line
// into its record, the larger part of the work and most of the fresh memory it touches, depends on
// that line alone. So a few workers parse the chunks ahead of the caller; while the caller waits for
// its chunk it parses the oldest one that no worker has taken (its own, when none has), which is
// also all that happens with no workers. Only the caller's thread reads the file.
//
// What a parse produces belongs to the caller, one result per slot: a slot's result is the worker's
// from the slot's filling until next() hands the slot out, and the caller's from then until the
// following next() call.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "journal_chunks.h"

class chunk_workers {
 public:
  // Runs on a worker or on the caller's thread, for one chunk at a time per slot; must not throw.
  using parse_fn = std::function<void(size_t slot, const line_chunk& chunk)>;

  // At most `workers` threads (fewer when no more can be started) and `slots` chunks (at least one)
  // read ahead of the caller.
  chunk_workers(chunked_lines& lines, unsigned workers, size_t slots, parse_fn parse);
  // Lets every parse under way end, then joins the workers.
  ~chunk_workers();
  chunk_workers(const chunk_workers&) = delete;
  chunk_workers& operator=(const chunk_workers&) = delete;

  size_t slots() const { return slots_.size(); }
  unsigned workers() const { return static_cast<unsigned>(threads_.size()); }
  // The slot of the next chunk in file order, parsed; the slot handed out before is free again.
  // False at the end of the chunks, or when reading one failed (the reader's error()).
  bool next(size_t* slot);
  const line_chunk& chunk(size_t slot) const { return slots_[slot].chunk; }

 private:
  enum class state { free, filled, parsing, parsed };
  struct slot_state {
    line_chunk chunk;
    state now = state::free;
  };

  void fill();
  void work();
  // The oldest filled slot, or slots() when there is none; under mutex_.
  size_t oldest_filled() const;

  chunked_lines& lines_;
  parse_fn parse_;
  std::vector<slot_state> slots_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable to_parse_;  // workers wait for a filled slot
  std::condition_variable parsed_;    // the caller waits for its slot
  // Chunks counted from the start: those filled and those handed out. The slot of chunk n is
  // n % slots(). Both change only on the caller's thread, under mutex_.
  size_t filled_ = 0;
  size_t handed_ = 0;
  bool handing_ = false;  // the slot of chunk handed_ - 1 is still the caller's
  bool ended_ = false;    // the reader has no more chunks
  bool stop_ = false;
};
