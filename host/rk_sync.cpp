#include "rk_sync.h"

#include <errno.h>
#include <string.h>
#include <time.h>

#include <chrono>
#include <new>

RkComplexLock::RkComplexLock() {
  // Writer-preferring: a steady stream of readers (finds) must not keep a mutation waiting for ever.
  // The price, a reader that re-enters while a writer waits would deadlock, is excluded by the
  // contract: a thread never takes the lock twice.
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  int rc = pthread_rwlock_init(&lock_, &attr);
  pthread_rwlockattr_destroy(&attr);
  if (rc != 0) throw std::bad_alloc();  // only ENOMEM/EAGAIN are possible here
}

RkComplexLock::~RkComplexLock() { pthread_rwlock_destroy(&lock_); }

int RkComplexLock::rdlock() { return pthread_rwlock_rdlock(&lock_); }

int RkComplexLock::rwlock() { return pthread_rwlock_wrlock(&lock_); }

int RkComplexLock::unlock() { return pthread_rwlock_unlock(&lock_); }

RkEventH::RkEventH(bool initially_set) : signalled_(initially_set) {}

int RkEventH::wait() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return signalled_; });
  signalled_ = false;
  return 0;
}

int RkEventH::wait(unsigned long ms) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return signalled_; })) return ETIMEDOUT;
  signalled_ = false;
  return 0;
}

// Auto-reset: one set releases one waiter, so waking more than one would only make the others
// find the signal already consumed.
int RkEventH::set() {
  std::lock_guard<std::mutex> lock(mu_);
  signalled_ = true;
  cv_.notify_one();
  return 0;
}

RkEvent::RkEvent(bool initially_set) : event_(new (std::nothrow) RkEventH(initially_set)) {
  if (!event_) throw "Not enough memory to initialize RkEvent";
}

RkEvent::~RkEvent() { delete event_; }

// The results (0 or ETIMEDOUT) are dropped on purpose: callers re-check their own condition.
void RkEvent::wait() { (void)event_->wait(); }
void RkEvent::wait(unsigned long ms) { (void)event_->wait(ms); }
void RkEvent::set() { (void)event_->set(); }

bool RKThread::createDetachedThread(void* (*entry)(void*), void* arg) {
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc == 0) {
    // Created detached rather than detached afterwards: no window in which the thread could end
    // unjoined and unreclaimed.
    rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    if (rc == 0) rc = pthread_create(&thread, &attr, entry, arg);
    pthread_attr_destroy(&attr);
  }
  if (rc == 0) return true;
  char buf[128];
  last_error_ = strerror_r(rc, buf, sizeof buf);
  return false;
}

void ZOSLEEP_InTeRnAl(unsigned int ms, const char* file, int line) {
  struct timespec left;
  left.tv_sec = ms / 1000;
  left.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}
