// Scoped holds of an interface object's cl_lock (an RkComplexLock).
//
// cl_read_hold shares the lock and cl_write_hold excludes, from construction to the end of the
// scope. cl_release_scope gives up an enclosing hold's lock for its own scope, so that the holder can
// sleep, wait or deliver without it, and takes it back in the hold's mode when the scope ends.
//
// None of them throws. Leaving a scope by return or by exception never leaves the lock held: a hold
// always unlocks, and a release scope takes the lock back only for its hold to release. The lock's
// results are not examined: they report only misuse (a thread taking the lock twice), which one hold
// per thread rules out.
#pragma once

#include "rk_sync.h"

class cl_hold {
 public:
  cl_hold(const cl_hold&) = delete;
  cl_hold& operator=(const cl_hold&) = delete;

 protected:
  enum class mode { shared, exclusive };
  cl_hold(RkComplexLock* lock, mode m) noexcept : lock_(lock), mode_(m) { take(); }
  ~cl_hold() { lock_->unlock(); }

 private:
  friend class cl_release_scope;
  void take() noexcept {
    if (mode_ == mode::shared) lock_->rdlock();
    else lock_->rwlock();
  }

  RkComplexLock* lock_;
  mode mode_;
};

// cl_lock held for reading: lookups.
class cl_read_hold : public cl_hold {
 public:
  explicit cl_read_hold(RkComplexLock* lock) noexcept : cl_hold(lock, mode::shared) {}
};

// cl_lock held for writing: changes to the caches, the journal and the flush state.
class cl_write_hold : public cl_hold {
 public:
  explicit cl_write_hold(RkComplexLock* lock) noexcept : cl_hold(lock, mode::exclusive) {}
};

// The lock of hold released for this scope; taken back (in hold's mode) when the scope ends.
class cl_release_scope {
 public:
  explicit cl_release_scope(cl_hold& hold) noexcept : hold_(hold) { hold_.lock_->unlock(); }
  ~cl_release_scope() { hold_.take(); }
  cl_release_scope(const cl_release_scope&) = delete;
  cl_release_scope& operator=(const cl_release_scope&) = delete;

 private:
  cl_hold& hold_;
};
