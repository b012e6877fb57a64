#pragma once

#include <cstdint>

// The send rate of one peer: a delivery-rate estimate taken from its acknowledgements, the
// minimum round trip, and a token bucket that paces every datagram sent to it. It does no I/O and
// reads no clock: time comes in as arguments.
//
// Estimate. Every datagram sent is recorded with the bytes delivered so far and when that count
// last grew. An acknowledgement that names it newly gives a delivery-rate sample: the bytes
// delivered since, over the time since that count last grew (so the span reaches back past the
// datagram's own send, and acks bunched by the way back do not inflate it). A report names only the
// 33 newest sequences; sequences that fall out of its reach unnamed are counted delivered in the
// share of the named ones that arrived. The estimate is the largest sample of the last estimate
// window (10 rounds, a round being the minimum RTT, at least one tick; the starting guess counts as
// a sample taken at the start). When a queue shows, the samples older than 2 rounds are forgotten,
// and the starting guess with them however young, so a link that narrows is followed within a few
// rounds. A sample taken while the sender had less
// to send than the rate allowed (the bucket ran full) is app-limited: it may raise the estimate but
// never lowers it; a sample whose round trip shows a queue is never app-limited.
//
// Random loss against congestion. Loss alone never moves the rate. A link that loses at random
// but is wide delivers what is sent less its loss share, so the samples follow the sending rate
// and the probes keep raising it. A narrow link shows in two ways that loss does not: the
// delivery rate stops growing when the sending rate does, and the round trip grows above its
// minimum (a queue). The controller paces at the estimate and drains when a queue shows: both
// signs at once, the smallest round trip of the last round above the minimum by more than the
// queue allowance (one tick or four times the jitter, the mean change from one round trip to the
// next, whichever is larger; a queue that builds steadily does not widen it), and the latest
// delivery sample below 3/4 of what was sent over the last round. A round trip that only jitters
// while everything sent arrives is no queue. A datagram a report named and never acknowledged
// counts as delivered while no queue shows (the link carried it and lost it at random), and for
// nothing while one does or while the smallest round trip of the last round stood above the
// allowance (the link's queue overflowed: a Drain sends less than the link delivers, so its
// samples do not fall, and counting what the queue dropped would lift the estimate far above the
// link).
//
// A cap that drops instead of queueing (a policer). The round trip never grows, so the queue
// signs never show, and loss alone is taken for random loss: the rate-response test finds such a
// cap. Under random loss of share p the link delivers (1 - p) of what is sent at any rate: the
// loss share stays flat while the sending rate changes. Under a cap C the delivered rate stays
// at C while the sending rate grows past it, and the loss share rises with the sending rate (to
// 1 - C / sent). The states pace at different rates (Drain below Cruise, Probe above it), so the
// controller keeps, for each state, the rate it actually sent at and the loss share of what it
// sent there (RateLevel: datagrams a report named and never acknowledged, out of those whose
// fate is known where they leave the reports' reach).
// - A cap shows between two states whose sending rates differ by 15% or more, with at least 24
//   datagrams of known fate in each, when the higher rate's loss share is above the lower one's
//   by at least 3 points and by more than five standard deviations of the two shares' difference
//   (so that random loss does not pass for it), while the higher rate still delivers at least
//   3/4 of what the lower one does (a blackout or a narrowing delivers far less, and is left to
//   the samples). The cap is the larger of the two rates carried: the controller holds at the
//   delivered rate, and the measures start afresh. A state carried sent × (1 - loss), but no
//   more than sent × the share of its bytes that reports named as received: the names fall just
//   below each report's newest arrival, so when arrivals bunch (a policer passes the head of
//   each burst of a sender busy between its ticks) the loss share of the named ones comes out
//   far below the loss, while what was named as received still bounds what arrived.
// - A pair whose loss shares differ by less than 3 points and less than the noise raises a cap
//   towards what the higher rate carried with the lower one's loss (sent × (1 - higher loss) ÷
//   (1 - lower loss)), by an eighth at a time with the measures afresh at each step, so that a
//   cap follows a link that widens; a narrower link shows a cap again, lower.
// - While a cap holds the estimate is at most the cap, no state paces above 5/4 of it, the
//   app-limited gain does not apply, and the Drain after a probe stays at the cap but for the
//   ceiling below (a slower one would refill a policer's burst, and the next probe would pass
//   on it).
// - Two rates to compare: when Startup loses 40% or more (of 64 datagrams or more) and no lower
//   rate was measured yet, or only one that lost as much, it leaves for Drain; a Drain entered
//   from a state that lost 25% or more paces no faster than that state carried (below a cap),
//   measures afresh, and stays until it has its 24 datagrams (8 rounds at most).
// - The test is off in the first 8 rounds, within 2 s of a round whose smallest round trip stood
//   above the queue allowance (a cap that queues is followed by the queue's signs, and two such
//   rounds running lift a cap; a single one, as the hosts' own timing makes now and then, leaves
//   it), and while the path holds datagrams back longer than the measures wait for
//   them (one already counted lost was acknowledged after all in the last 2 s, or four times the
//   jitter reaches a tick): late datagrams would pass for loss at the higher rates. A datagram
//   that a report named as not received and that arrives before its fate is counted (a reorder
//   of a few ms) is no such sign.
//
// A silence of the path (no report for 4 rounds, at least 500 ms: a blackout) is neither the
// link's rate nor its loss. The first report after it gives no rate sample (it acknowledges
// datagrams whose acks the silence held back); what went out during it and is still unacknowledged
// a round trip later is settled as neither delivered nor lost; only datagrams sent from then on
// give samples; the states' loss measures start afresh; and the samples from before the silence
// move on by its length, so the estimate's window counts time with reports and the pace picks up
// where it was.
//
// States (RateState): until the first sample the pace is the starting guess itself. Startup then
// doubles the rate each round until the estimate stops growing by a quarter for two rounds, or at
// once when a queue shows; Drain paces at half the estimate until the smallest round trip of a
// round is within half the allowance of the minimum; Cruise paces at the estimate for 4 rounds;
// Probe at 5/4 of it for one round, then Drain (at least a round); when at the end of that Drain
// the estimate has grown by a fifth over what it was when the probe began (the link took the probe:
// it widened), Startup again. While the sender is app-limited the pace is four times the estimate,
// but in Drain (the link may carry more than was offered), so a wide link paces nothing away; and
// not within a round of the sender holding something back for the pace (RateControl_OnHeld): its
// bucket stood full because what it had did not fit, and what it held would go as a burst. Every
// rate is held between the configured minimum and maximum.
//
// Bucket: tokens refill at the pacing rate up to one tick's worth (at least burstFloorBytes). A
// datagram may go when the bucket is not in debt; it takes its bytes, and may leave it in debt.

enum class RateState : uint8_t { Startup, Drain, Cruise, Probe };
inline constexpr int32_t RATE_STATE_COUNT = 4;
const char* RateState_Name(RateState state);

inline constexpr int32_t RATE_HISTORY = 2048;  // sequences remembered, a power of two
inline constexpr int32_t RATE_SAMPLES = 64;    // estimate samples remembered

struct RateSettings {
  int64_t minBytesPerSecond;    // default 16,000
  int64_t maxBytesPerSecond;    // default 1,000,000,000
  int64_t startBytesPerSecond;  // the first estimate (default 4,000,000)
  int64_t tickUs;               // the sender's tick interval (default 33,333)
  int32_t burstFloorBytes;      // smallest bucket depth (default 4 × 1,200)
};
void RateControl_DefaultSettings(RateSettings* settings);
bool RateSettings_Valid(const RateSettings* settings);

struct RateSent {
  int64_t sentUs;
  int64_t delivered;    // bytes delivered when it went
  int64_t deliveredUs;  // when that count last grew
  int32_t bytes;
  int32_t levelEpoch;  // the rate-response measures it counts in
  uint16_t sequence;
  RateState state;  // the state it was sent in
  bool used;
  bool acked;        // or counted delivered in the share of its report
  bool resolved;     // its fate is known (acknowledged, or named and never acknowledged)
  bool missed;       // a report named it as not received
  bool countedLost;  // counted lost in the rate-response measures
  bool arrived;      // a report named it as received
  bool settled;      // it left the reports' reach: whether it was named as received is final
};

// The rate-response measures of one state: what was sent while in it, and what became of it.
inline constexpr int32_t RATE_LEVEL_MIN_RESOLVED = 24;   // datagrams of known fate for a test
inline constexpr int32_t RATE_LEVEL_MAX_RESOLVED = 256;  // more halves every measure (decay)
struct RateLevel {
  int64_t sentBytes;     // sent while in the state
  int64_t us;            // time spent in it, not counting the stay under way
  int32_t resolved;      // datagrams sent in it whose fate is known
  int32_t lost;          // of those, named by a report and never acknowledged
  int64_t settledBytes;  // sent in it and out of the reports' reach
  int64_t arrivedBytes;  // of those, named by a report as received
};

struct RateSample {
  int64_t atUs;
  int64_t bytesPerSecond;
  bool guess;  // the starting guess, not a measure
};

struct RateControl {
  RateSettings settings;
  RateState state;
  int64_t estimate;  // bytes per second
  int64_t rate;      // the pace: bytes per second
  int64_t minRttUs;  // 0 before the first sample
  int64_t minRttAtUs;
  int64_t roundMinRttUs;  // the smallest of the round under way (0: none yet)
  int64_t lastRoundMinRttUs;
  int64_t lastRttUs;       // the latest sample
  int64_t lastSampleBps;   // the latest delivery-rate sample
  int64_t roundSentBps;    // what was sent over the last round, per second
  int64_t roundSentStart;  // bytesSent when the round under way began
  int64_t rttVariationUs;  // jitter: the mean change from one round trip to the next
  int64_t roundStartUs;
  int32_t roundsInState;
  int64_t startupBest;   // Startup: the estimate that the last growth by a quarter reached
  int32_t startupFlat;   // rounds without that growth
  int64_t probeBase;     // Probe: the estimate it started from
  bool queued;           // the last round showed a queue
  int32_t queuedRounds;  // rounds running that showed one
  bool appLimited;       // the latest sample was app-limited
  bool measured;         // a sample has been taken
  // Rate response: the measures by state since levelEpoch began, and the cap they found.
  RateLevel levels[RATE_STATE_COUNT];
  int32_t levelEpoch;
  int64_t stateSinceUs;     // when the state under way began
  int64_t capBps;           // the cap found: 0 none
  int64_t drainCeilingBps;  // Drain paces no faster than this (0: no ceiling)
  int64_t delayedAtUs;      // when a round's smallest round trip last stood above the allowance
  int32_t delayedRounds;    // rounds running whose smallest round trip stood above it
  int64_t lateAtUs;         // when one counted lost was acknowledged after all (INT64_MIN: never)
  // Delivery accounting.
  int64_t delivered;
  int64_t deliveredUs;
  int64_t lastIdleUs;  // when the bucket last ran full; INT64_MIN never
  int64_t heldUs;      // when the sender last held something back for the pace; INT64_MIN never
  bool anyAck;
  uint16_t newestAck;
  int64_t lastReportUs;  // when the latest report came (INT64_MIN: none yet)
  int64_t resumedUs;     // the first report after the latest silence (INT64_MIN: none)
  RateSent sent[RATE_HISTORY];
  RateSample samples[RATE_SAMPLES];
  int32_t sampleNext;
  int32_t sampleCount;
  // Bucket, in byte-microseconds (bytes × 10^6) so that refills stay integral.
  int64_t tokens;
  int64_t tokensAtUs;
  // Counters.
  int64_t bytesSent, bytesDelivered, samplesTaken, appLimitedSamples, rounds;
  int64_t capsFound;  // times the rate-response test found a cap
};

void RateControl_Init(RateControl* control, const RateSettings* settings, int64_t nowUs);

// When a datagram may go: nowUs when the bucket is not in debt, else when it will not be.
int64_t RateControl_NextSendUs(const RateControl* control, int64_t nowUs);
// A datagram of `bytes` went at nowUs with `sequence`: takes its tokens and records it.
void RateControl_OnSent(RateControl* control, uint16_t sequence, int32_t bytes, int64_t nowUs);
// A report arrived at nowUs with these ack fields, and (rttUs >= 0) a round-trip sample of its
// newest ack, the peer's ack delay already taken off.
void RateControl_OnAck(RateControl* control, uint16_t ack, uint32_t ackBits, int64_t rttUs,
                       int64_t nowUs);

// The sender held something back at nowUs because the pace had no room for it (a tick it
// skipped): it is not app-limited, however long the bucket stands full.
void RateControl_OnHeld(RateControl* control, int64_t nowUs);

// Bytes the pace allows in `us` microseconds.
int64_t RateControl_BytesIn(const RateControl* control, int64_t us);
// Microseconds the pace needs for `bytes`.
int64_t RateControl_TimeFor(const RateControl* control, int64_t bytes);

// "cruise 1.25 MB/s (estimate 1.25 MB/s, min RTT 80.0 ms)", with ", cap 0.335 MB/s" while a cap
// holds: the size written (at most
// capacity - 1), always terminated.
int32_t RateControl_Format(const RateControl* control, char* out, int32_t capacity);
