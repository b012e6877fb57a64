#include "tools/netsim/realtime_pool.h"

#include "tools/netsim/realtime_common.h"

namespace {

constexpr int kRoundShift = 32;
constexpr uint64_t kIndexMask = (uint64_t{1} << kRoundShift) - 1;

// Takes the round's jobs until none is left: how many this thread ran.
// The job is reached only through a claim, which holds the round open.
int32_t Work(PoolClaims* claims, uint32_t round, int32_t count,
             const std::function<void(int32_t)>* job) {
  int32_t taken = 0;
  for (int32_t j; (j = PoolClaims_Take(claims, round, count)) >= 0; ++taken) {
    (*job)(j);
  }
  return taken;
}

}  // namespace

uint32_t PoolClaims_Begin(PoolClaims* claims) {
  const auto round =
      static_cast<uint32_t>(claims->word.load(std::memory_order_relaxed) >> kRoundShift) + 1;
  claims->word.store(uint64_t{round} << kRoundShift, std::memory_order_release);
  return round;
}

int32_t PoolClaims_Take(PoolClaims* claims, uint32_t round, int32_t count) {
  uint64_t word = claims->word.load(std::memory_order_acquire);
  for (;;) {
    const auto index = static_cast<int64_t>(word & kIndexMask);
    if (static_cast<uint32_t>(word >> kRoundShift) != round || index >= count) {
      return -1;
    }
    if (claims->word.compare_exchange_weak(word, word + 1, std::memory_order_acq_rel,
                                           std::memory_order_acquire)) {
      return static_cast<int32_t>(index);
    }
  }
}

RealtimePool::RealtimePool(int32_t threads) {
  for (int32_t t = 1; t < threads; ++t) {
    workers_.emplace_back([this] { Loop(); });
  }
}

RealtimePool::~RealtimePool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& worker : workers_) {
    worker.join();
  }
}

void RealtimePool::Run(int32_t count, const std::function<void(int32_t)>& job) {
  if (count <= 0) {
    return;
  }
  if (workers_.empty() || count == 1) {
    for (int32_t j = 0; j < count; ++j) {
      job(j);
    }
    return;
  }
  uint32_t round;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    round = PoolClaims_Begin(&claims_);
    job_ = &job;
    count_ = count;
    round_ = round;
    done_ = 0;
  }
  wake_.notify_all();
  const int32_t mine = Work(&claims_, round, count, &job);
  std::unique_lock<std::mutex> lock(mutex_);
  done_ += mine;
  // Every claimed job is counted before the round ends, and a claim after it gets nothing: so
  // no worker still holds `job` when this returns.
  finished_.wait(lock, [&] { return done_ == count; });
  job_ = nullptr;
}

void RealtimePool::Loop() {
  uint32_t joined = 0;  // the round this worker last joined
  for (;;) {
    const std::function<void(int32_t)>* job;
    int32_t count;
    uint32_t round;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || (job_ != nullptr && round_ != joined); });
      if (stopping_) {
        return;
      }
      job = job_;
      count = count_;
      round = joined = round_;
    }
    const int64_t cpu = Realtime_ThreadCpuUs();
    const int32_t taken = Work(&claims_, round, count, job);
    workerCpuUs_.fetch_add(Realtime_ThreadCpuUs() - cpu, std::memory_order_relaxed);
    if (taken > 0) {
      // The round cannot have ended without these, so done_ is still this round's.
      std::lock_guard<std::mutex> lock(mutex_);
      done_ += taken;
      if (done_ == count) {
        finished_.notify_one();
      }
    }
  }
}
