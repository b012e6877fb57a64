#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// The real-time server's threads for its encodes, seals and sends: a call runs a round of jobs
// on the caller's thread and the workers, and returns when every job of the round is done.

// The claims of a round's jobs, taken without a lock. One word holds the round's number (high
// 32 bits) and the next job's index (low 32 bits), so a claim names the round it is for: a
// thread that read round r and was put aside until round r + 1 had begun gets nothing, where a
// bare counter would hand it a job of the new round that another thread also takes. The number
// repeats after 2^32 rounds; a thread would have to sleep through all of them between reading it
// and claiming.
struct PoolClaims {
  std::atomic<uint64_t> word{0};
};

// Starts the next round (only the pool's caller does, one at a time): its number.
uint32_t PoolClaims_Begin(PoolClaims* claims);
// The next job of round `round` of `count` jobs, or -1 when that round has none left or is over.
int32_t PoolClaims_Take(PoolClaims* claims, uint32_t round, int32_t count);

// Workers sleep on a condition variable between rounds, so an idle pool costs no CPU. A job
// runs exactly once per round, and none runs after Run returns.
class RealtimePool {
 public:
  explicit RealtimePool(int32_t threads);  // the caller's thread and threads - 1 workers
  ~RealtimePool();
  RealtimePool(const RealtimePool&) = delete;
  RealtimePool& operator=(const RealtimePool&) = delete;

  int32_t threads() const { return static_cast<int32_t>(workers_.size()) + 1; }
  int64_t workerCpuUs() const { return workerCpuUs_.load(std::memory_order_relaxed); }

  // job(0) .. job(count - 1), each once, on this thread and the workers.
  void Run(int32_t count, const std::function<void(int32_t)>& job);

 private:
  void Loop();

  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable finished_;
  PoolClaims claims_;
  // The running round, under mutex_: a worker reads all three together as it joins.
  const std::function<void(int32_t)>* job_ = nullptr;  // null between rounds
  int32_t count_ = 0;
  uint32_t round_ = 0;
  int32_t done_ = 0;  // jobs of the round finished
  bool stopping_ = false;
  std::atomic<int64_t> workerCpuUs_{0};
};
