// The reader/writer lock, the event, detached threads and sleeping, under many threads.
#include <errno.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rk_sync.h"

namespace {

// Long enough that only a lost wake-up or a deadlock runs into it.
constexpr unsigned long kDeadlockMs = 30000;

// Counts threads that have arrived and lets a test wait until a given number have.
class Arrivals {
 public:
  void arrive() {
    std::lock_guard<std::mutex> lock(mu_);
    ++count_;
    cv_.notify_all();
  }
  bool wait_for_count(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(kDeadlockMs), [&] { return count_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

TEST(RkComplexLock, ReadersHoldTheLockTogether) {
  RkComplexLock lock;
  constexpr int kReaders = 8;
  Arrivals inside;
  RkEventH release(false);
  std::atomic<bool> all_met{true};
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&] {
      lock.rdlock();
      inside.arrive();
      // Every reader stays inside until all have entered: exclusive readers would never get here.
      if (!inside.wait_for_count(kReaders)) all_met = false;
      lock.unlock();
    });
  }
  for (auto& t : readers) t.join();
  EXPECT_TRUE(all_met);
}

TEST(RkComplexLock, WriterExcludesReadersAndWriters) {
  RkComplexLock lock;
  long first = 0, second = 0;  // guarded by lock: always equal outside a write section
  std::atomic<int> torn{0};
  constexpr int kWriters = 6, kReaders = 6, kRounds = 2000;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        lock.rwlock();
        ++first;
        std::this_thread::yield();
        ++second;
        lock.unlock();
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        lock.rdlock();
        if (first != second) ++torn;
        lock.unlock();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(first, static_cast<long>(kWriters) * kRounds);
  EXPECT_EQ(second, first);
}

TEST(RkComplexLock, WaitingWriterIsNotStarvedByNewReaders) {
  RkComplexLock lock;
  std::atomic<bool> writer_done{false};
  std::atomic<bool> stop{false};
  lock.rdlock();
  std::thread writer([&] {
    lock.rwlock();
    writer_done = true;
    lock.unlock();
  });
  // A stream of overlapping readers; with reader preference the writer would wait as long as it runs.
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop && !writer_done) {
        lock.rdlock();
        std::this_thread::yield();
        lock.unlock();
      }
    });
  }
  lock.unlock();
  writer.join();  // hangs (ctest timeout) if readers could overtake a waiting writer for ever
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_TRUE(writer_done);
}

TEST(RkEventH, AutoResetSignalIsKeptUntilOneWaitConsumesIt) {
  RkEventH event(false);
  EXPECT_EQ(event.wait(0), ETIMEDOUT);
  event.set();
  event.set();  // a second set while signalled adds nothing
  EXPECT_EQ(event.wait(0), 0);
  EXPECT_EQ(event.wait(0), ETIMEDOUT);
  EXPECT_EQ(event.wait(20), ETIMEDOUT);

  RkEventH initially(true);
  EXPECT_EQ(initially.wait(0), 0);
  EXPECT_EQ(initially.wait(0), ETIMEDOUT);
}

// Ping-pong between two threads: every set must wake the other side, or the exchange stalls.
TEST(RkEventH, NoLostWakeUpInPingPong) {
  RkEventH ping(false), pong(false);
  constexpr int kRounds = 20000;
  std::atomic<int> failures{0};
  std::thread partner([&] {
    for (int i = 0; i < kRounds; ++i) {
      if (ping.wait(kDeadlockMs) != 0) ++failures;
      pong.set();
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    ping.set();
    if (pong.wait(kDeadlockMs) != 0) ++failures;
  }
  partner.join();
  EXPECT_EQ(failures.load(), 0);
}

// Many threads wait on one event; each set releases exactly one of them.
TEST(RkEventH, EachSetReleasesOneOfManyWaiters) {
  RkEventH work(false), ack(false);
  constexpr int kWaiters = 8, kPerWaiter = 200;
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&] {
      for (int n = 0; n < kPerWaiter; ++n) {
        work.wait();
        ++woken;
        ack.set();
      }
    });
  }
  int acked = 0;
  for (int i = 0; i < kWaiters * kPerWaiter; ++i) {
    work.set();
    if (ack.wait(kDeadlockMs) == 0) ++acked;
  }
  for (auto& t : waiters) t.join();
  EXPECT_EQ(acked, kWaiters * kPerWaiter);
  EXPECT_EQ(woken.load(), kWaiters * kPerWaiter);
}

TEST(RkEvent, ForwardsToItsEvent) {
  RkEvent event(false);
  std::thread setter([&] { event.set(); });
  event.wait();  // returns only once set
  setter.join();
  event.set();
  event.wait(kDeadlockMs);
}

struct ThreadProbe {
  RkEventH ran{false};
  std::atomic<int> value{0};
};

void* RecordAndSignal(void* arg) {
  auto* probe = static_cast<ThreadProbe*>(arg);
  probe->value = 7;
  probe->ran.set();
  return nullptr;
}

TEST(RKThread, RunsEntryWithItsArgumentOnADetachedThread) {
  ThreadProbe probe;
  RKThread thread;
  ASSERT_TRUE(thread.createDetachedThread(RecordAndSignal, &probe)) << thread.getLastError();
  EXPECT_STREQ(thread.getLastError(), "");
  ASSERT_EQ(probe.ran.wait(kDeadlockMs), 0);
  EXPECT_EQ(probe.value.load(), 7);
}

TEST(ZOSLEEP, SleepsAtLeastTheGivenTime) {
  auto start = std::chrono::steady_clock::now();
  ZOSLEEP_InTeRnAl(30, __FILE__, __LINE__);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
}

}  // namespace
