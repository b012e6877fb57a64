/*
 * Reduces a client's per-tick measurements to bounded histograms, CSV rows and recovery times.
 * ClientTrack takes the newest tick a client holds, settles blackout recovery first, and only then
 * decides whether the sample counts as joining, as staleness or not at all. CsvWriter needs a
 * successful Open before any Row, and Row moves the caller's previous counters forward, so each
 * row covers the interval since the last. RunWatch prints a warning once per condition.
 */
#include "tools/netsim/sampler.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

void Histogram::Add(int64_t value) {
  const int64_t last = static_cast<int64_t>(counts_.size()) - 1;
  // Out-of-range values land in the end buckets, while the sum and the maximum keep the true
  // value, so Mean() and Max() are not cut off at the histogram's size.
  ++counts_[static_cast<size_t>(std::clamp<int64_t>(value, 0, last))];
  ++total_;
  sum_ += value;
  max_ = std::max(max_, value);
}

int64_t Histogram::Percentile(double share) const {
  if (total_ == 0) {
    return -1;
  }
  // The rank of the wanted sample, counted from 1: a share of 0.95 over 10 samples gives ceil(9.5)
  // = 10, the largest. The floor of 1 makes a share of 0 yield the smallest sample rather than
  // bucket 0.
  const auto wanted =
      std::max<int64_t>(1, static_cast<int64_t>(std::ceil(share * static_cast<double>(total_))));
  int64_t seen = 0;
  for (size_t i = 0; i < counts_.size(); ++i) {
    seen += counts_[i];
    if (seen >= wanted) {
      return i + 1 == counts_.size() ? max_ : static_cast<int64_t>(i);
    }
  }
  return max_;
}

CsvWriter::~CsvWriter() {
  if (file_ != nullptr) {
    std::fclose(file_);
  }
}

bool CsvWriter::Open(const std::string& path, const std::vector<LinkBlackout>& blackouts,
                     std::string* error) {
  blackouts_ = blackouts;
  file_ = std::fopen(path.c_str(), "w");
  if (file_ == nullptr) {
    *error = "--csv " + path + ": " + std::strerror(errno);
    return false;
  }
  std::fputs(
      "tick,time_ms,client,bytes_up,bytes_down,datagrams_up,datagrams_down,fragments_sent,"
      "fragments_lost,fragments_repaired,updates_completed,updates_dropped,staleness_ticks,"
      "baseline_age_ticks,full_updates,encode_us,parse_us,rtt_ms,rate_state,estimate_bps,pace_bps,"
      "capacity_bps,blackout\n",
      file_);
  return true;
}

void CsvWriter::Row(int64_t tick, int64_t nowUs, int32_t client, const ClientSample& sample,
                    ClientCounters* previous) {
  const ClientCounters& now = sample.counters;
  ClientCounters& was = *previous;
  const auto delta = [](int64_t value, int64_t* before) {
    // A counter that went from 500 to 40 yields 40, not -460.
    const int64_t d = value >= *before ? value - *before : value;
    *before = value;
    return static_cast<long long>(d);
  };
  const auto optional = [](char* text, size_t size, int64_t value) {
    // A negative value leaves the text empty, so the CSV cell is blank instead of holding -1.
    if (value >= 0) {
      std::snprintf(text, size, "%lld", static_cast<long long>(value));
    }
  };
  char staleness[24] = "";
  char age[24] = "";
  char rtt[24] = "";
  optional(staleness, sizeof staleness, sample.newestTick >= 0 ? tick - sample.newestTick : -1);
  optional(age, sizeof age, sample.baselineAge);
  if (sample.rttMs >= 0.0) {
    std::snprintf(rtt, sizeof rtt, "%.1f", sample.rttMs);
  }
  // Each argument's delta in the order of the columns (the calls below run left to right).
  const long long bytesUp = delta(now.bytesUp, &was.bytesUp);
  const long long bytesDown = delta(now.bytesDown, &was.bytesDown);
  const long long datagramsUp = delta(now.datagramsUp, &was.datagramsUp);
  const long long datagramsDown = delta(now.datagramsDown, &was.datagramsDown);
  const long long fragmentsSent = delta(now.fragmentsSent, &was.fragmentsSent);
  const long long fragmentsLost = delta(now.fragmentsLost, &was.fragmentsLost);
  const long long repaired = delta(now.fragmentsRepaired, &was.fragmentsRepaired);
  const long long completed = delta(now.completed, &was.completed);
  const long long dropped = delta(now.dropped, &was.dropped);
  const long long full = delta(now.full, &was.full);
  const long long parseUs = delta(now.parseUs, &was.parseUs);
  int blackout = 0;
  for (const LinkBlackout& b : blackouts_) {
    // Half-open: a blackout given as 12:5 marks 12 s up to, but not including, 17 s.
    blackout |= nowUs >= b.startUs && nowUs < b.startUs + b.lengthUs ? 1 : 0;
  }
  std::fprintf(file_,
               "%lld,%.3f,%d,%lld,%lld,%lld,%lld,%lld,%lld,%lld,%lld,%lld,%s,%s,%lld,%lld,%lld,"
               "%s,%s,%lld,%lld,%lld,%d\n",
               static_cast<long long>(tick), static_cast<double>(nowUs) / 1000.0, client, bytesUp,
               bytesDown, datagramsUp, datagramsDown, fragmentsSent, fragmentsLost, repaired,
               completed, dropped, staleness, age, full, static_cast<long long>(sample.encodeUs),
               parseUs, rtt, sample.rateState != nullptr ? sample.rateState : "",
               static_cast<long long>(sample.estimateBytesPerSecond),
               static_cast<long long>(sample.paceBytesPerSecond),
               static_cast<long long>(sample.capacityBytesPerSecond), blackout);
}

ClientTrack::ClientTrack(const std::vector<LinkBlackout>& blackouts, int32_t tickRate)
    : blackouts_(blackouts), tickRate_(tickRate), recoveryUs_(blackouts.size(), -1) {}

void ClientTrack::NoteNewest(int64_t newestTick, int64_t nowUs) {
  for (size_t b = 0; b < blackouts_.size(); ++b) {
    const int64_t end = blackouts_[b].startUs + blackouts_[b].lengthUs;
    // The end's tick rounded up: at 30 ticks a second an end at 17 s gives tick 510, and one at
    // 17.01 s (510.3) gives 511. An older snapshot that only arrives after the end therefore does
    // not count as recovery.
    const int64_t firstTickAfter = (end * tickRate_ + 999'999) / 1'000'000;
    if (recoveryUs_[b] < 0 && nowUs >= end && newestTick >= firstTickAfter) {
      recoveryUs_[b] = nowUs - end;
    }
  }
}

void ClientTrack::Sample(int64_t tick, int64_t newestTick, int64_t nowUs) {
  if (newestTick < 0) {
    return;
  }
  NoteNewest(newestTick, nowUs);
  if (joinedAtTick_ < 0) {
    // Taking at least newestTick + 1 keeps the snapshot it joined with from counting as caught up,
    // even when it is of the current tick. A client first seen at tick 100 holding 90 is joining
    // until it holds 100 or newer; holding 95 at tick 103 adds 8 to joining_.
    joinedAtTick_ = std::max(tick, newestTick + 1);
    joinedWith_ = newestTick;
  }
  if (newestTick < joinedAtTick_) {
    if (newestTick != joinedWith_) {
      joining_.Add(tick - newestTick);
    }
    return;
  }
  // NoteNewest ran above, so the sample that completes a recovery can already count, while a
  // blackout that is never recovered from keeps all later samples out.
  for (size_t b = 0; b < blackouts_.size(); ++b) {
    if (nowUs >= blackouts_[b].startUs && recoveryUs_[b] < 0) {
      return;
    }
  }
  staleness_.Add(tick - newestTick);
}

void RunWatch::Check(int64_t tick, int64_t tooLarge, int64_t mtuDrops) {
  // Both counts are running totals, so it is the flags that stop a message from repeating every
  // tick.
  if (!tooLargeSeen_ && tooLarge > 0) {
    tooLargeSeen_ = true;
    std::fprintf(stderr,
                 "skelvin-netsim %s: tick %lld: an update was not sent, larger than --max-update "
                 "%d or than the server's cache (reported once)\n",
                 command_, static_cast<long long>(tick), maxUpdateBytes_);
  }
  if (!mtuSeen_ && mtuDrops > 0) {
    mtuSeen_ = true;
    std::fprintf(stderr,
                 "skelvin-netsim %s: tick %lld: the link dropped a datagram larger than --mtu %d "
                 "(reported once)\n",
                 command_, static_cast<long long>(tick), mtu_);
  }
}
