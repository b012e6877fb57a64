#include <skelvin/delivery/rate_control.h>

#include <algorithm>
#include <cstdio>
#include <limits>

namespace {

constexpr int64_t kMicrosPerSecond = 1'000'000;
constexpr int64_t kMinRttLifetimeUs = 10'000'000;  // a minimum older than this is taken afresh
constexpr int64_t kSampleFloorUs = 1'000;          // shortest span a rate sample is taken over
constexpr int32_t kEstimateRounds = 10;            // 2 while a queue shows
constexpr int32_t kCruiseRounds = 4;
constexpr int32_t kStartupFlatRounds = 2;
// Reports that stop for this many rounds, and at least kSilenceFloorUs: a silence.
constexpr int64_t kSilenceRounds = 4;
constexpr int64_t kSilenceFloorUs = 500'000;
constexpr int32_t kAckReach = 33;  // sequences one report names: ack and its 32 bits
static_assert((RATE_HISTORY & (RATE_HISTORY - 1)) == 0, "the history is indexed by a mask");
static_assert(RATE_HISTORY > kAckReach);

// Pacing gains by state, as a fraction over 4.
constexpr int64_t kGainQuarters[RATE_STATE_COUNT] = {8, 2, 4, 5};
constexpr int64_t kAppLimitedGainQuarters = 16;
constexpr int64_t kCappedGainQuarters = kGainQuarters[static_cast<int32_t>(RateState::Probe)];

// The rate-response test: how far apart two states' sending rates must be (23/20: 15%), and how
// many standard deviations the loss share must rise by.
constexpr int64_t kLevelRatioNum = 23;
constexpr int64_t kLevelRatioDen = 20;
constexpr int64_t kLevelSigmas = 5;
constexpr int64_t kPermille = 1'000;
constexpr int64_t kMinRisePermille = 30;    // the smallest rise of the loss share that shows a cap
constexpr int64_t kHighLossPermille = 250;  // a Drain after a state losing this paces below it
constexpr int64_t kStartupLossPermille = 400;  // Startup losing this share leaves to measure lower
constexpr int32_t kStartupResolved = 64;       // ... over this many datagrams of known fate
constexpr int64_t kSettleRounds = 8;           // rounds before the jitter and lateness are known
constexpr int32_t kMeasureRounds = 8;          // longest stay in a Drain that measures a lower rate
constexpr int64_t kLateMemoryUs = 2'000'000;   // a late datagram keeps the test off this long
constexpr const char* kStateNames[RATE_STATE_COUNT] = {"startup", "drain", "cruise", "probe"};

RateSent& Entry(RateControl* control, uint16_t sequence) {
  return control->sent[sequence & (RATE_HISTORY - 1)];
}
RateSent* Find(RateControl* control, uint16_t sequence) {
  RateSent& entry = Entry(control, sequence);
  return entry.used && entry.sequence == sequence ? &entry : nullptr;
}

int64_t DepthTokens(const RateControl* control) {
  const int64_t bytes =
      std::max<int64_t>(control->settings.burstFloorBytes,
                        control->rate * control->settings.tickUs / kMicrosPerSecond);
  return bytes * kMicrosPerSecond;
}

// The bucket's tokens at nowUs, and when it ran full on the way (INT64_MIN: it did not).
int64_t TokensAt(const RateControl* control, int64_t nowUs, int64_t* fullAtUs) {
  const int64_t depth = DepthTokens(control);
  const int64_t elapsed = std::max<int64_t>(0, nowUs - control->tokensAtUs);
  const int64_t missing = depth - control->tokens;
  *fullAtUs = std::numeric_limits<int64_t>::min();
  if (missing <= 0 || elapsed >= (missing + control->rate - 1) / control->rate) {
    *fullAtUs = missing <= 0 ? control->tokensAtUs
                             : control->tokensAtUs + (missing + control->rate - 1) / control->rate;
    return depth;
  }
  return control->tokens + elapsed * control->rate;
}

void Refill(RateControl* control, int64_t nowUs) {
  int64_t fullAtUs;
  control->tokens = TokensAt(control, nowUs, &fullAtUs);
  control->tokensAtUs = std::max(control->tokensAtUs, nowUs);
  control->lastIdleUs = std::max(control->lastIdleUs, fullAtUs);
}

int64_t RoundUs(const RateControl* control);

// An app-limited sender paces its little at a high gain, so that it goes at once. Not when it held
// something back for the pace within the last round: that sender is not short of data, and a
// high gain would put what it held into the link's queue at once.
bool Boosted(const RateControl* control, int64_t nowUs) {
  const bool held = control->heldUs != std::numeric_limits<int64_t>::min() &&
                    nowUs - control->heldUs < RoundUs(control);
  return control->measured && control->appLimited && control->state != RateState::Drain && !held;
}

void SetRate(RateControl* control, int64_t nowUs) {
  Refill(control, nowUs);  // tokens earned so far at the old rate
  const RateSettings& s = control->settings;
  // The starting guess is paced as it is: the gains apply to what was measured.
  int64_t gain = control->measured ? kGainQuarters[static_cast<int32_t>(control->state)] : 4;
  if (control->capBps > 0) {
    gain = std::min(gain, kCappedGainQuarters);  // a cap was found: probe it, never double
    if (control->state == RateState::Drain && !control->queued) {
      // A Drain after a probe of a cap stays at the cap: a slower one would refill a policer's
      // burst, and the next probe would pass on it.
      gain = kGainQuarters[static_cast<int32_t>(RateState::Cruise)];
    }
  } else if (Boosted(control, nowUs)) {
    gain = std::max(gain, kAppLimitedGainQuarters);
  }
  int64_t rate = control->estimate * gain / 4;
  if (control->state == RateState::Drain && control->drainCeilingBps > 0) {
    rate = std::min(rate, control->drainCeilingBps);
  }
  control->rate = std::clamp(rate, s.minBytesPerSecond, s.maxBytesPerSecond);
  control->tokens = std::min(control->tokens, DepthTokens(control));
}

// The time in the state under way counts in its measures up to nowUs.
void Accrue(RateControl* control, int64_t nowUs) {
  if (nowUs > control->stateSinceUs) {
    control->levels[static_cast<int32_t>(control->state)].us += nowUs - control->stateSinceUs;
    control->stateSinceUs = nowUs;
  }
}

int64_t LossyDelivered(const RateControl* control, RateState state, int64_t nowUs);

void Enter(RateControl* control, RateState state, int64_t nowUs) {
  Accrue(control, nowUs);
  control->drainCeilingBps =
      state == RateState::Drain ? LossyDelivered(control, control->state, nowUs) : 0;
  if (control->drainCeilingBps > 0) {
    // A Drain that measures a lower rate measures it afresh: an earlier one may have been above
    // the cap too.
    control->levels[static_cast<int32_t>(RateState::Drain)] = RateLevel{};
  }
  control->state = state;
  control->roundsInState = 0;
}

// The estimate grew by a fifth since the last probe began: the link took the probe, so it has
// widened.
bool ProbeWasTaken(const RateControl* control) {
  return control->probeBase > 0 && control->estimate >= control->probeBase + control->probeBase / 5;
}

// Grows again as at the start.
void Restart(RateControl* control, int64_t nowUs) {
  control->probeBase = 0;
  control->startupBest = control->estimate;
  control->startupFlat = 0;
  Enter(control, RateState::Startup, nowUs);
}

int64_t QueueAllowanceUs(const RateControl* control) {
  return std::max(control->settings.tickUs, 4 * control->rttVariationUs);
}

// The latest round trip stands above the minimum by more than the allowance.
// A queue needs both signs: the round trip stands above the minimum by more than the allowance,
// and the link delivers less than was sent over the last round (9/10 of it). A round trip that
// only jitters while everything sent arrives is no queue.
bool Falling(const RateControl* control) {
  return control->lastSampleBps > 0 && control->lastSampleBps * 4 < control->roundSentBps * 3;
}

// The smallest round trip of the last round stood above the minimum by more than the allowance:
// a queue holds what was sent (jitter leaves some round trip of a round near the minimum).
bool RoundDelayed(const RateControl* control) {
  return control->minRttUs > 0 && control->lastRoundMinRttUs > 0 &&
         control->lastRoundMinRttUs > control->minRttUs + QueueAllowanceUs(control);
}

bool QueueShows(const RateControl* control) {
  return control->minRttUs > 0 &&
         control->lastRttUs > control->minRttUs + QueueAllowanceUs(control) && Falling(control);
}

int64_t RoundUs(const RateControl* control) {
  return std::max(control->minRttUs, control->settings.tickUs);
}

// No report for this long is a silence of the path (a blackout), not a rate of the link.
int64_t SilenceUs(const RateControl* control) {
  return std::max(kSilenceRounds * RoundUs(control), kSilenceFloorUs);
}

// A queue shows: the samples from before it describe a link that may have narrowed since. Those
// older than 2 rounds are forgotten, and the starting guess with them however young (it was never
// measured, and the link just showed it is narrower).
void ForgetSamplesBefore(RateControl* control, int64_t atUs) {
  int32_t kept = 0;
  for (int32_t i = 0; i < control->sampleCount; ++i) {
    if (control->samples[i].atUs >= atUs && !control->samples[i].guess) {
      control->samples[kept++] = control->samples[i];
    }
  }
  control->sampleCount = kept;
  control->sampleNext = kept % RATE_SAMPLES;
}

void TestRateResponse(RateControl* control, int64_t nowUs);
bool LossWantsLowerLevel(const RateControl* control, int64_t nowUs);
bool Measured(const RateControl* control, RateState state);

// A cap is lifted by a queue in the round trip that lasts this many rounds: a single round that
// the hosts' own timing delayed leaves it.
constexpr int32_t kCapQueueRounds = 2;

void EndRound(RateControl* control, int64_t nowUs) {
  ++control->rounds;
  ++control->roundsInState;
  control->lastRoundMinRttUs = control->roundMinRttUs;
  const bool delayed = RoundDelayed(control);
  control->queued = delayed && Falling(control);
  control->queuedRounds = control->queued ? control->queuedRounds + 1 : 0;
  control->delayedRounds = delayed ? control->delayedRounds + 1 : 0;
  if (delayed) {
    control->delayedAtUs = nowUs;
  }
  if (control->delayedRounds >= kCapQueueRounds) {
    control->capBps = 0;  // the cap queues: its signs in the round trip lead from here
  }
  control->roundMinRttUs = 0;
  if (nowUs > control->roundStartUs) {
    control->roundSentBps = (control->bytesSent - control->roundSentStart) * kMicrosPerSecond /
                            (nowUs - control->roundStartUs);
  }
  control->roundSentStart = control->bytesSent;
  control->roundStartUs = nowUs;
  if (control->queued) {
    ForgetSamplesBefore(control, nowUs - 2 * RoundUs(control));
  }
  TestRateResponse(control, nowUs);
  switch (control->state) {
    case RateState::Startup:
      if (control->estimate >= control->startupBest + control->startupBest / 4) {
        control->startupBest = control->estimate;
        control->startupFlat = 0;
      } else if (!control->appLimited) {
        ++control->startupFlat;
      }
      if (control->queued || control->startupFlat >= kStartupFlatRounds ||
          LossWantsLowerLevel(control, nowUs)) {
        Enter(control, RateState::Drain, nowUs);
      }
      break;
    case RateState::Drain:
      if (control->drainCeilingBps > 0 && control->roundsInState < kMeasureRounds &&
          !Measured(control, RateState::Drain)) {
        break;  // a lower rate to compare with a lossy one: it stays until it is measured
      }
      if (ProbeWasTaken(control)) {
        Restart(control, nowUs);
      } else if (control->lastRoundMinRttUs <= control->minRttUs + QueueAllowanceUs(control) / 2 &&
                 !QueueShows(control)) {
        Enter(control, RateState::Cruise, nowUs);
      }
      break;
    case RateState::Cruise:
      control->probeBase = 0;  // what follows a drain is a burst the link let through, not growth
      if (control->queuedRounds >= 2) {  // a queue two rounds running, not a jittered round
        Enter(control, RateState::Drain, nowUs);
      } else if (control->roundsInState >= kCruiseRounds) {
        control->probeBase = control->estimate;
        Enter(control, RateState::Probe, nowUs);
      }
      break;
    case RateState::Probe:
      Enter(control, RateState::Drain, nowUs);
      break;
  }
}

// The largest sample of the estimate window (the last 2 rounds while a queue shows). The
// estimate stays as it was when no sample is left.
void UpdateEstimate(RateControl* control, int64_t nowUs) {
  const bool queued = control->queued;
  const int64_t window = (queued ? 2 : kEstimateRounds) * RoundUs(control);
  int64_t best = 0;
  for (int32_t i = 0; i < control->sampleCount; ++i) {
    const RateSample& sample = control->samples[i];
    if (nowUs - sample.atUs <= window) {
      best = std::max(best, sample.bytesPerSecond);
    }
  }
  if (best > 0) {
    control->estimate = best;
  }
  if (control->capBps > 0) {
    control->estimate = std::min(control->estimate, control->capBps);
  }
}

// One state's measures at nowUs: its sending rate, and the loss share of what it sent (per
// mille).
struct LevelMeasure {
  int64_t sentBps;
  int64_t lossPermille;
  int64_t resolved;
  int64_t arrivedPermille;  // the share of what it sent that reports named as received
};
bool Measure(const RateControl* control, int32_t state, LevelMeasure* out) {
  const RateLevel& level = control->levels[state];
  const int64_t us = level.us;
  if (level.resolved < RATE_LEVEL_MIN_RESOLVED || us <= 0) {
    return false;
  }
  out->sentBps = level.sentBytes * kMicrosPerSecond / us;
  out->lossPermille = int64_t{level.lost} * kPermille / level.resolved;
  out->resolved = level.resolved;
  out->arrivedPermille =
      level.settledBytes > 0 ? level.arrivedBytes * kPermille / level.settledBytes : kPermille;
  return out->sentBps > 0;
}

// A path whose round trip varies by a tick or more reorders, and its late datagrams would pass
// for loss at the higher rates: the rate-response test is off there, and in the first rounds,
// before the jitter and the lateness are known. It is off too while a queue shows in the round
// trip: a cap that queues is followed by the queue's signs.
bool Jittery(const RateControl* control, int64_t nowUs) {
  const auto recent = [&](int64_t atUs) {
    return atUs != std::numeric_limits<int64_t>::min() && nowUs - atUs < kLateMemoryUs;
  };
  return control->rounds < kSettleRounds || recent(control->delayedAtUs) ||
         4 * control->rttVariationUs >= control->settings.tickUs || recent(control->lateAtUs);
}

// Startup loses much and nothing was measured at a lower rate yet, or only a rate that lost as
// much: a round of Drain tells a cap from random loss.
bool LossWantsLowerLevel(const RateControl* control, int64_t nowUs) {
  LevelMeasure startup{};
  LevelMeasure drain{};
  return !Jittery(control, nowUs) &&
         Measure(control, static_cast<int32_t>(RateState::Startup), &startup) &&
         startup.lossPermille >= kStartupLossPermille && startup.resolved >= kStartupResolved &&
         (!Measure(control, static_cast<int32_t>(RateState::Drain), &drain) ||
          drain.lossPermille >= kStartupLossPermille);
}

int64_t Delivered(const LevelMeasure& m) {
  return m.sentBps * (kPermille - m.lossPermille) / kPermille;
}

// What a cap carried at the state's rate: what it delivered by the loss share, but no more than
// what the reports named as received. The loss share is judged on the datagrams the reports name,
// the ones just before each report's newest arrival; when the arrivals bunch (a policer passes
// the head of each burst) the names fall among them, and the share comes out far below the loss.
int64_t Carried(const LevelMeasure& m) {
  return std::min(Delivered(m), m.sentBps * m.arrivedPermille / kPermille);
}

// The state has measures enough for the rate-response test.
bool Measured(const RateControl* control, RateState state) {
  LevelMeasure m{};
  return Measure(control, static_cast<int32_t>(state), &m);
}

// The rate the state delivered at when it lost much (else 0): a Drain after it paces no faster,
// so that the lower rate of the comparison is below a cap rather than above it.
int64_t LossyDelivered(const RateControl* control, RateState state, int64_t nowUs) {
  LevelMeasure m{};
  return !Jittery(control, nowUs) && Measure(control, static_cast<int32_t>(state), &m) &&
                 m.lossPermille >= kHighLossPermille
             ? Carried(m)
             : 0;
}

void ResetLevels(RateControl* control, int64_t nowUs) {
  for (RateLevel& level : control->levels) {
    level = RateLevel{};
  }
  ++control->levelEpoch;
  control->stateSinceUs = nowUs;
}

// The rate-response test over every pair of states (see the header): a cap found sets capBps and
// starts the measures afresh; pairs that show none raise a cap that is there to what their
// higher rate carried.
void TestRateResponse(RateControl* control, int64_t nowUs) {
  if (Jittery(control, nowUs)) {
    return;
  }
  LevelMeasure m[RATE_STATE_COUNT];
  bool have[RATE_STATE_COUNT];
  for (int32_t s = 0; s < RATE_STATE_COUNT; ++s) {
    have[s] = Measure(control, s, &m[s]);
  }
  int64_t found = 0;
  int64_t carried = 0;
  for (int32_t l = 0; l < RATE_STATE_COUNT; ++l) {
    for (int32_t h = 0; h < RATE_STATE_COUNT; ++h) {
      if (!have[l] || !have[h] || m[h].sentBps * kLevelRatioDen < m[l].sentBps * kLevelRatioNum) {
        continue;
      }
      const LevelMeasure& lo = m[l];
      const LevelMeasure& hi = m[h];
      const int64_t rise = hi.lossPermille - lo.lossPermille;
      const int64_t pooled = (lo.lossPermille * lo.resolved + hi.lossPermille * hi.resolved) /
                             (lo.resolved + hi.resolved);
      const bool significant =
          rise * rise * lo.resolved * hi.resolved >
          kLevelSigmas * kLevelSigmas * pooled * (kPermille - pooled) * (lo.resolved + hi.resolved);
      // A cap delivers at the higher rate about what it does at the lower one; a link that
      // delivers far less there (a blackout, a narrowing) is no cap, and the samples follow it.
      const bool flat = 4 * Delivered(hi) >= 3 * Delivered(lo);
      if (rise >= kMinRisePermille && significant && flat) {
        found = std::max({found, Carried(lo), Carried(hi)});
      } else if (rise < kMinRisePermille && !significant && lo.lossPermille < kPermille) {
        carried = std::max(carried, Delivered(hi) * kPermille / (kPermille - lo.lossPermille));
      }
    }
  }
  if (found > 0) {
    control->capBps = std::max(found, control->settings.minBytesPerSecond);
    ++control->capsFound;
    ResetLevels(control, nowUs);
  } else if (control->capBps > 0 && carried > control->capBps) {
    // A policer's burst lets a higher rate through for a while: the cap grows by an eighth at a
    // time, and the measures start afresh at each step.
    control->capBps = std::min(carried, control->capBps + control->capBps / 8);
    ResetLevels(control, nowUs);
  }
}

// The measures of the state a datagram went in, the first time `done` is set on it: nullptr when
// it was set already, or when the datagram went before the measures started afresh.
RateLevel* LevelOnce(RateControl* control, RateSent* entry, bool RateSent::*done) {
  if (entry->*done) {
    return nullptr;
  }
  entry->*done = true;
  return entry->levelEpoch == control->levelEpoch
             ? &control->levels[static_cast<int32_t>(entry->state)]
             : nullptr;
}

// The fate of a datagram becomes known: it counts in the measures of the state it went in.
void Resolve(RateControl* control, RateSent* entry, bool lost) {
  RateLevel* level = LevelOnce(control, entry, &RateSent::resolved);
  if (level == nullptr) {
    return;
  }
  ++level->resolved;
  level->lost += lost ? 1 : 0;
  entry->countedLost = lost;
  if (level->resolved > RATE_LEVEL_MAX_RESOLVED) {
    level->sentBytes /= 2;
    level->us /= 2;
    level->resolved /= 2;
    level->lost /= 2;
    level->settledBytes /= 2;
    level->arrivedBytes /= 2;
  }
}

// A datagram leaves the reports' reach: whether one named it as received is final.
void Settle(RateControl* control, RateSent* entry) {
  if (RateLevel* level = LevelOnce(control, entry, &RateSent::settled); level != nullptr) {
    level->settledBytes += entry->bytes;
    level->arrivedBytes += entry->arrived ? entry->bytes : 0;
  }
}

// The first report after a silence acknowledges datagrams whose acks the silence held back: a
// rate over that span would be a few datagrams in the whole silence. What went out during it and
// is still unacknowledged a round trip later was lost to the silence, not to the link, and would
// pass for random loss and count as delivered all at once. So those datagrams are settled as
// neither delivered nor lost; the delivery interval starts again here, and only datagrams sent
// from here on give rate samples; and the states' loss measures start afresh. The estimate's
// window counts time with reports: the samples from before the silence move on by its length,
// or the first samples after it, taken at a pace that only starts again, would be all there is.
void ForgetSilence(RateControl* control, int64_t silentUs, int64_t nowUs) {
  for (int32_t i = 0; i < control->sampleCount; ++i) {
    control->samples[i].atUs += silentUs;
  }
  control->roundStartUs += silentUs;
  control->deliveredUs = nowUs;
  control->resumedUs = nowUs;
  for (RateSent& entry : control->sent) {
    if (entry.used && !entry.acked && nowUs - entry.sentUs > control->minRttUs) {
      entry.acked = true;
      entry.resolved = true;
    }
  }
  ResetLevels(control, nowUs);
}

void AddSample(RateControl* control, int64_t bytesPerSecond, int64_t nowUs, bool guess = false) {
  control->samples[control->sampleNext] = RateSample{nowUs, bytesPerSecond, guess};
  control->sampleNext = (control->sampleNext + 1) % RATE_SAMPLES;
  control->sampleCount = std::min(control->sampleCount + 1, RATE_SAMPLES);
}

void TakeRtt(RateControl* control, int64_t rttUs, int64_t nowUs) {
  if (control->minRttUs == 0 || rttUs <= control->minRttUs ||
      nowUs - control->minRttAtUs > kMinRttLifetimeUs) {
    control->minRttUs = std::max<int64_t>(rttUs, 1);
    control->minRttAtUs = nowUs;
  }
  if (control->roundMinRttUs == 0 || rttUs < control->roundMinRttUs) {
    control->roundMinRttUs = std::max<int64_t>(rttUs, 1);
  }
  // Jitter: how much one round trip differs from the one before, which a queue that builds or
  // drains steadily hardly moves.
  if (control->lastRttUs > 0) {
    const int64_t step =
        rttUs > control->lastRttUs ? rttUs - control->lastRttUs : control->lastRttUs - rttUs;
    control->rttVariationUs += (step - control->rttVariationUs) / 8;
  }
  control->lastRttUs = rttUs;
}

}  // namespace

const char* RateState_Name(RateState state) {
  return kStateNames[static_cast<int32_t>(state)];
}

void RateControl_DefaultSettings(RateSettings* settings) {
  *settings = RateSettings{};
  settings->minBytesPerSecond = 16'000;
  settings->maxBytesPerSecond = 1'000'000'000;
  settings->startBytesPerSecond = 2'000'000;
  settings->tickUs = 33'333;
  settings->burstFloorBytes = 4 * 1'200;
}

bool RateSettings_Valid(const RateSettings* s) {
  return s->minBytesPerSecond >= 1'000 && s->maxBytesPerSecond >= s->minBytesPerSecond &&
         s->maxBytesPerSecond <= 100'000'000'000 && s->startBytesPerSecond >= 1 &&
         s->tickUs >= 100 && s->tickUs <= 10'000'000 && s->burstFloorBytes >= 1 &&
         s->burstFloorBytes <= 1'000'000;
}

void RateControl_Init(RateControl* control, const RateSettings* settings, int64_t nowUs) {
  *control = RateControl{};
  control->settings = *settings;
  control->state = RateState::Startup;
  control->estimate = std::clamp(settings->startBytesPerSecond, settings->minBytesPerSecond,
                                 settings->maxBytesPerSecond);
  control->startupBest = control->estimate;
  control->deliveredUs = nowUs;
  control->lastIdleUs = std::numeric_limits<int64_t>::min();
  control->heldUs = std::numeric_limits<int64_t>::min();
  control->lastReportUs = std::numeric_limits<int64_t>::min();
  control->resumedUs = std::numeric_limits<int64_t>::min();
  control->roundStartUs = nowUs;
  control->stateSinceUs = nowUs;
  control->lateAtUs = std::numeric_limits<int64_t>::min();
  control->delayedAtUs = std::numeric_limits<int64_t>::min();
  control->tokensAtUs = nowUs;
  control->rate = control->estimate;
  // The starting guess is a sample like any other: it holds for the estimate window, or until a
  // queue shows.
  AddSample(control, control->estimate, nowUs, true);
  SetRate(control, nowUs);
  // A small first burst: a full bucket would put a tick's worth into the link's queue at once,
  // and the first round trips measured would carry it.
  control->tokens = std::min<int64_t>(DepthTokens(control),
                                      int64_t{settings->burstFloorBytes} * kMicrosPerSecond);
}

int64_t RateControl_NextSendUs(const RateControl* control, int64_t nowUs) {
  int64_t fullAtUs;
  const int64_t tokens = TokensAt(control, nowUs, &fullAtUs);
  if (tokens >= 0) {
    return nowUs;
  }
  return std::max(nowUs, control->tokensAtUs) + (-tokens + control->rate - 1) / control->rate;
}

void RateControl_OnSent(RateControl* control, uint16_t sequence, int32_t bytes, int64_t nowUs) {
  Refill(control, nowUs);
  Accrue(control, nowUs);
  control->tokens -= int64_t{bytes} * kMicrosPerSecond;
  control->bytesSent += bytes;
  control->levels[static_cast<int32_t>(control->state)].sentBytes += bytes;
  RateSent& entry = Entry(control, sequence);
  entry = RateSent{};
  entry.sentUs = nowUs;
  entry.delivered = control->delivered;
  entry.deliveredUs = control->deliveredUs;
  entry.bytes = bytes;
  entry.levelEpoch = control->levelEpoch;
  entry.sequence = sequence;
  entry.state = control->state;
  entry.used = true;
}

void RateControl_OnAck(RateControl* control, uint16_t ack, uint32_t ackBits, int64_t rttUs,
                       int64_t nowUs) {
  Refill(control, nowUs);
  Accrue(control, nowUs);
  if (rttUs >= 0) {
    TakeRtt(control, rttUs, nowUs);
  }
  if (control->lastReportUs != std::numeric_limits<int64_t>::min() &&
      nowUs - control->lastReportUs > SilenceUs(control)) {
    ForgetSilence(control, nowUs - control->lastReportUs, nowUs);
  }
  control->lastReportUs = nowUs;
  // The sequences this report names: the newly acknowledged, and the share of them that arrived.
  int32_t named = 0;
  int32_t arrived = 0;
  const RateSent* newest = nullptr;  // the newly acknowledged datagram that went last
  const int64_t before = control->delivered;
  for (int32_t i = -1; i < 32; ++i) {
    const bool got = i < 0 || ((ackBits >> i) & 1u) != 0;
    RateSent* entry = Find(control, static_cast<uint16_t>(ack - 1 - i));
    if (entry == nullptr) {
      continue;
    }
    ++named;
    arrived += got ? 1 : 0;
    if (!got) {
      entry->missed = true;
    } else if (entry->countedLost && !entry->acked) {
      // Counted lost, and here it is: the path holds datagrams back longer than the loss measures
      // wait for them (a reorder within that wait is no harm).
      control->lateAtUs = nowUs;
    }
    entry->arrived = entry->arrived || got;
    if (got && !entry->acked) {
      entry->acked = true;
      control->delivered += entry->bytes;
      if (newest == nullptr || entry->sentUs > newest->sentUs) {
        newest = entry;
      }
    }
  }
  // The sequences that no report named (the ack moved on by more than a report reaches):
  // delivered in the share of the named ones that arrived.
  const auto advance = static_cast<int16_t>(ack - control->newestAck);
  if (control->anyAck && advance > kAckReach && named > 0) {
    for (int32_t k = 0; k < advance - kAckReach && k < RATE_HISTORY; ++k) {
      const auto sequence = static_cast<uint16_t>(control->newestAck + 1 + k);
      RateSent* entry = Find(control, sequence);
      if (entry == nullptr) {
        continue;
      }
      Settle(control, entry);
      if (!entry->acked) {
        entry->acked = true;
        entry->resolved = true;  // no report named it: its fate stays unknown
        control->delivered += int64_t{entry->bytes} * arrived / named;
      }
    }
  }
  // The sequences that leave the reports' reach named but never acknowledged were lost. Without a
  // queue in the round trip the loss is taken for random: the link carried them, and they count
  // as delivered. With a queue, or a round whose every round trip stood above the allowance, they
  // count for nothing: the link's queue overflowed (a drain sends less than the link delivers,
  // so its samples do not fall while that queue empties).
  // Every named sequence that leaves the reports' reach has its fate known there, acknowledged or
  // lost, so that the measures judge both at the same distance.
  if (control->anyAck && advance > 0) {
    const bool delayed = QueueShows(control) || RoundDelayed(control);
    for (int32_t k = 0; k < std::min<int32_t>(advance, kAckReach); ++k) {
      const auto sequence = static_cast<uint16_t>(control->newestAck - kAckReach + 1 + k);
      RateSent* entry = Find(control, sequence);
      if (entry == nullptr) {
        continue;
      }
      Settle(control, entry);
      // One that leaves the reach sooner than the round trip's spread could still be on its way:
      // its fate stays unknown, or jitter would pass for loss at the higher rates.
      if (nowUs - entry->sentUs >= control->minRttUs + 4 * control->rttVariationUs) {
        Resolve(control, entry, !entry->acked);
      } else {
        entry->resolved = true;
      }
      if (!entry->acked && !delayed) {
        entry->acked = true;
        control->delivered += entry->bytes;
      }
    }
  }
  if (!control->anyAck || advance > 0) {
    control->newestAck = ack;
    control->anyAck = true;
  }
  if (control->delivered > before) {
    control->bytesDelivered += control->delivered - before;
    control->deliveredUs = nowUs;
  }
  if (newest != nullptr && newest->sentUs >= control->resumedUs) {
    const int64_t span = std::max(nowUs - newest->deliveredUs, kSampleFloorUs);
    const int64_t bytes = control->delivered - newest->delivered;
    const int64_t sample = bytes * kMicrosPerSecond / span;
    // Idle while the round trip shows a queue is not app-limited: the link holds what was sent.
    control->lastSampleBps = sample;
    const bool queueShows = QueueShows(control);
    const bool appLimited = control->lastIdleUs >= newest->deliveredUs && !queueShows;
    ++control->samplesTaken;
    control->appLimitedSamples += appLimited ? 1 : 0;
    control->appLimited = appLimited;
    control->measured = true;
    if (!appLimited || sample > control->estimate) {
      AddSample(control, sample, nowUs);
    }
    // A queue while starting: the link is already full, drain at once.
    if (control->state == RateState::Startup && queueShows) {
      control->queued = true;
      ForgetSamplesBefore(control, nowUs - 2 * RoundUs(control));
      Enter(control, RateState::Drain, nowUs);
    }
  }
  UpdateEstimate(control, nowUs);
  if (nowUs - control->roundStartUs >= RoundUs(control)) {
    EndRound(control, nowUs);
  }
  SetRate(control, nowUs);
}

void RateControl_OnHeld(RateControl* control, int64_t nowUs) {
  const bool boosted = Boosted(control, nowUs);
  control->heldUs = std::max(control->heldUs, nowUs);
  if (boosted) {
    SetRate(control, nowUs);  // back to the state's own gain
  }
}

int64_t RateControl_BytesIn(const RateControl* control, int64_t us) {
  return control->rate * us / kMicrosPerSecond;
}

int64_t RateControl_TimeFor(const RateControl* control, int64_t bytes) {
  return (bytes * kMicrosPerSecond + control->rate - 1) / control->rate;
}

int32_t RateControl_Format(const RateControl* control, char* out, int32_t capacity) {
  if (capacity <= 0) {
    return 0;
  }
  char cap[48] = "";
  if (control->capBps > 0) {
    std::snprintf(cap, sizeof cap, ", cap %.3f MB/s", static_cast<double>(control->capBps) / 1e6);
  }
  const int written = std::snprintf(
      out, static_cast<size_t>(capacity), "%s %.3f MB/s (estimate %.3f MB/s, min RTT %.1f ms%s%s)",
      RateState_Name(control->state), static_cast<double>(control->rate) / 1e6,
      static_cast<double>(control->estimate) / 1e6, static_cast<double>(control->minRttUs) / 1000.0,
      control->appLimited ? ", app-limited" : "", cap);
  return std::clamp(written, 0, capacity - 1);
}
