#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/netsim/conditioner.h"

// What every subcommand of skelvin-netsim measures of a client, whatever carries its datagrams:
// a fixed histogram, the per-tick sample and its CSV row, and the staleness and blackout
// recovery that the pass rule judges.

// Counts of values 0 .. size - 1, the last bucket taking everything above: a percentile in
// fixed memory however long the run.
class Histogram {
 public:
  explicit Histogram(int32_t size) : counts_(static_cast<size_t>(size), 0) {}
  void Add(int64_t value);
  int64_t count() const { return total_; }
  // The smallest value with at least `share` of the samples at or below it (the largest sample
  // when that falls in the last bucket); -1 with none.
  int64_t Percentile(double share) const;
  int64_t Max() const { return max_; }
  double Mean() const { return total_ > 0 ? static_cast<double>(sum_) / total_ : 0.0; }

 private:
  std::vector<int64_t> counts_;
  int64_t total_ = 0;
  int64_t sum_ = 0;
  int64_t max_ = -1;
};

// A client's running totals as its transport counts them; a CSV row is the difference of two.
struct ClientCounters {
  int64_t bytesUp, bytesDown, datagramsUp, datagramsDown;
  int64_t fragmentsSent, fragmentsLost, fragmentsRepaired;
  int64_t completed, dropped, full;
  int64_t parseUs;
};

// One client at one tick. -1 (or a negative RTT) where the transport does not know the value.
struct ClientSample {
  int64_t newestTick = -1;   // the newest snapshot it holds
  int64_t baselineAge = -1;  // ticks from the baseline of the latest update sent to it
  int64_t encodeUs = 0;      // this tick's encode of its update
  double rttMs = -1.0;
  // The server's pace for it (its rate controller), where the run has the server: the state's
  // name (nullptr: none), the estimate and the pace; and the link's capacity where the run knows
  // it (0: unlimited or unknown), all in bytes a second.
  const char* rateState = nullptr;
  int64_t estimateBytesPerSecond = 0;
  int64_t paceBytesPerSecond = 0;
  int64_t capacityBytesPerSecond = 0;
  ClientCounters counters{};
};

// The CSV of a run: one row per client per tick, the same columns in every subcommand; the last,
// `blackout`, is 1 while a --blackout cuts the link, so that a chart can mark it.
class CsvWriter {
 public:
  CsvWriter() = default;
  CsvWriter(const CsvWriter&) = delete;
  CsvWriter& operator=(const CsvWriter&) = delete;
  ~CsvWriter();
  // Creates the file and writes the header. False with the system's reason otherwise.
  bool Open(const std::string& path, const std::vector<LinkBlackout>& blackouts,
            std::string* error);
  bool open() const { return file_ != nullptr; }
  // The row of `client` at `tick`: the counters since `previous`, which it then holds `sample`'s.
  // A counter below its previous value (a new session starts from zero) counts from zero.
  void Row(int64_t tick, int64_t nowUs, int32_t client, const ClientSample& sample,
           ClientCounters* previous);

 private:
  std::FILE* file_ = nullptr;
  std::vector<LinkBlackout> blackouts_;
};

// A client's staleness, sampled once a tick from the first snapshot it takes after the one it
// joined with (the join, a full update's transfer, is judged by the time it takes, not by the
// staleness), and per blackout the time from its end to the first snapshot of a tick after it.
// Samples from a blackout's start until that snapshot are left out too: the link carried
// nothing, and the recovery is judged on its own.
class ClientTrack {
 public:
  ClientTrack() = default;
  ClientTrack(const std::vector<LinkBlackout>& blackouts, int32_t tickRate);
  // The newest snapshot it holds, at run time nowUs (each time it changes, or at each sample).
  void NoteNewest(int64_t newestTick, int64_t nowUs);
  // One sample at server tick `tick`.
  void Sample(int64_t tick, int64_t newestTick, int64_t nowUs);

  // The staleness once it caught up with its join; a client that never did is judged by what it
  // showed while it tried.
  const Histogram& staleness() const { return staleness_.count() > 0 ? staleness_ : joining_; }
  const std::vector<int64_t>& recoveryUs() const { return recoveryUs_; }  // -1: not yet

 private:
  std::vector<LinkBlackout> blackouts_;
  int32_t tickRate_ = 30;
  // The server's tick when it first held a snapshot. Until it holds one at least that new, it is
  // still joining (a full update on a slow link takes many ticks, and the deltas after it catch
  // up): the join is judged by its own time, not by the staleness.
  int64_t joinedAtTick_ = -1;
  int64_t joinedWith_ = -1;  // the tick of the snapshot it joined with
  Histogram joining_{4096};  // its staleness while it caught up, after that first snapshot
  Histogram staleness_{4096};
  std::vector<int64_t> recoveryUs_;
};

// Conditions that can only be seen while a run goes, each reported on standard error the first
// time it happens: an update the server could not send (larger than --max-update, or than the
// cache), a datagram the link dropped for --mtu.
class RunWatch {
 public:
  RunWatch(const char* command, int32_t maxUpdateBytes, int32_t mtu)
      : command_(command), maxUpdateBytes_(maxUpdateBytes), mtu_(mtu) {}
  // The server's count of updates too large to send, and the datagrams dropped for the mtu, so far.
  void Check(int64_t tick, int64_t tooLarge, int64_t mtuDrops);

 private:
  const char* command_;
  int32_t maxUpdateBytes_;
  int32_t mtu_;
  bool tooLargeSeen_ = false;
  bool mtuSeen_ = false;
};
