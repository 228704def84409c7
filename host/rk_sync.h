// Threads and synchronisation: a reader/writer lock, an event, detached threads and sleeping.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <string>

// Reader/writer lock. rdlock shares, rwlock excludes; unlock releases whichever the calling thread
// holds. Not recursive: a thread never takes it twice. Results are 0 or an errno.
class RkComplexLock {
 public:
  RkComplexLock();
  ~RkComplexLock();
  RkComplexLock(const RkComplexLock&) = delete;
  RkComplexLock& operator=(const RkComplexLock&) = delete;
  int rdlock();
  int rwlock();
  int unlock();

 private:
  pthread_rwlock_t lock_;
};

// Auto-reset event. A set() while nobody waits stays signalled until the next wait consumes it; a
// wait consumes the signal it returns on. Results: 0 when signalled, ETIMEDOUT when the time ran out.
class RkEventH {
 public:
  explicit RkEventH(bool initially_set);
  RkEventH(const RkEventH&) = delete;
  RkEventH& operator=(const RkEventH&) = delete;
  int wait();
  int wait(unsigned long ms);
  int set();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool signalled_;  // guarded by mu_
};

// The library's owner of one RkEventH. Throws the text "Not enough memory to initialize RkEvent" when
// the event cannot be created. Results of the forwarded calls are ignored by design.
class RkEvent {
 public:
  explicit RkEvent(bool initially_set);
  ~RkEvent();
  RkEvent(const RkEvent&) = delete;
  RkEvent& operator=(const RkEvent&) = delete;
  void wait();
  void wait(unsigned long ms);
  void set();

 private:
  RkEventH* event_;
};

// Starts detached threads. Destroy the object only after the thread has ended.
class RKThread {
 public:
  RKThread() = default;
  virtual ~RKThread() = default;
  RKThread(const RKThread&) = delete;
  RKThread& operator=(const RKThread&) = delete;
  // Starts entry(arg) on a new detached thread; false (and getLastError set) when it cannot start.
  bool createDetachedThread(void* (*entry)(void*), void* arg);
  const char* getLastError() const { return last_error_.c_str(); }

 private:
  std::string last_error_;
};

// Blocks the calling thread for ms milliseconds; file and line serve diagnostics only.
void ZOSLEEP_InTeRnAl(unsigned int ms, const char* file, int line);
