/*
 * Turns the endpoints' counters and each client's sampled staleness into per-client figures, a
 * pass or fail verdict and a printed report. Netsim_AddEndpointCounts and Netsim_AddStaleness fill
 * a client's summary first; Netsim_Judge then derives the bound and the verdict from it, and
 * Netsim_PrintSummary only reads the results. Run totals are summed in SimResult across clients,
 * so its counters must start at zero. The staleness bound and the settle time share one formula,
 * LinkBound, which keeps the judged share consistent with the pass rule.
 */
#include "tools/netsim/summary.h"

#include <algorithm>
#include <climits>
#include <cmath>

const char* Netsim_RepairName(RepairMode mode) {
  switch (mode) {
    case RepairMode::None:
      return "none";
    case RepairMode::Parity:
      return "parity";
    case RepairMode::Nack:
      return "nack";
    case RepairMode::Both:
      return "both";
    case RepairMode::Erasure:
      return "erasure";
    case RepairMode::ErasureNack:
      return "erasure+nack";
  }
  // Reached only by a value outside the cases above. The switch has no default label, so a
  // compiler that warns about unhandled enumerators can point at a newly added mode.
  return "?";
}

// Uses decimal units and changes unit only at ten of the next one, so small values keep their
// digits: 9999 prints as "9999 B", 10000 as "10.0 kB" and 10000000 as "10.0 MB". A negative count
// falls through to plain bytes.
std::string Netsim_Bytes(int64_t bytes) {
  char text[32];
  if (bytes >= 10'000'000) {
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
  } else if (bytes >= 10'000) {
    std::snprintf(text, sizeof text, "%.1f kB", static_cast<double>(bytes) / 1e3);
  } else {
    std::snprintf(text, sizeof text, "%lld B", static_cast<long long>(bytes));
  }
  return text;
}

// Fields of `summary` are assigned while those of `result` are added to, so call this once per
// client: a second call would leave the summary the same but count the client twice in the totals.
void Netsim_AddEndpointCounts(const DeliveryClientStats& client,
                              const DeliveryServerClientStats* server, SimClientSummary* summary,
                              SimResult* result) {
  // The server's updatesSent leaves slices out, so the applied full updates are taken off here to
  // keep the whole share over the same kind of update. With 100 whole of which 3 were full, 97
  // remain.
  summary->updatesWhole = client.updatesWhole - client.fullApplied;
  summary->updatesApplied = client.updatesApplied;
  summary->fullUpdates = client.fullApplied;
  summary->late = client.updatesLate;
  summary->baselineMissing = client.baselineMissing;
  summary->ringShort = client.ringShort;
  summary->abandoned = client.updatesAbandoned;
  summary->bytesUp = client.bytesSent;
  result->parityRebuilt += client.fragmentsRebuilt;
  result->aheadApplied += client.aheadApplied;
  result->nackSpurious += client.nackSpurious;
  // datagramDrops has 32 entries, so DROP_REASON_COUNT must not grow beyond that without enlarging
  // the array.
  for (int32_t r = 0; r < DROP_REASON_COUNT; ++r) {
    result->datagramDrops[r] += client.drops[r];
  }
  // Without server counts, updatesSent, bytesDown and updateBytes keep whatever the caller put
  // there. They have no default values, so the caller must have set them before Netsim_Judge reads
  // the first two.
  if (server == nullptr) {
    return;
  }
  summary->updatesSent = server->updatesSent;
  summary->bytesDown = server->bytesSent;
  summary->updateBytes = server->updateBytesSent;
  result->fragmentsSent += server->fragmentsSent;
  result->resent += server->resentFragments;
  result->slicesSent += server->slicesSent;
  result->fullStarted += server->fullStarted;
  result->slicesFastResent += server->slicesFastResent;
  result->slicesTimeoutResent += server->slicesTimeoutResent;
  result->sliceSymbols += server->sliceSymbolsSent;
  result->sliceCountsAnswered += server->sliceCountsAnswered;
  result->sliceCountsTimedOut += server->sliceCountsTimedOut;
  result->deltasAhead += server->deltasAhead;
  for (int32_t r = 0; r < DROP_REASON_COUNT; ++r) {
    result->datagramDrops[r] += server->drops[r];
  }
}

// Must run before Netsim_Judge, which reads the p99 and the recoveries. The recoveries replace any
// the summary already held.
void Netsim_AddStaleness(const ClientTrack& track, SimClientSummary* summary) {
  summary->stalenessP50 = track.staleness().Percentile(0.50);
  summary->stalenessP99 = track.staleness().Percentile(0.99);
  summary->stalenessMax = track.staleness().Max();
  summary->recoveryUs = track.recoveryUs();
}

namespace {

// The bound the link allows: its round trip in ticks (the larger of the options' worst one and
// the measured one, rounded up) + 2 + two update intervals.
int64_t LinkBound(const NetsimOptions& o, LinkView view, double rttMs, int64_t wireBytesPerUpdate,
                  std::string* reason) {
  // Latency and jitter count once for each direction, the reorder delay once in total and only
  // when reordering is on. A latency of 40 ms with 10 ms of jitter and no reordering gives 100 ms.
  const double configuredMs =
      2.0 * (o.latencyMs + o.jitterMs) + (o.reorder > 0.0 ? o.reorderMs : 0.0);
  // An rttMs of -1, meaning no sample, loses to the configured value here and needs no case of its
  // own.
  const double roundTripMs = std::max(configuredMs, rttMs);
  // Part of a tick counts as a whole one: 100 ms at 60 Hz is 6 ticks, 101 ms is 7. The small
  // subtraction keeps a floating-point error just above a whole number from adding a tick.
  const auto rttTicks = static_cast<int64_t>(std::ceil(roundTripMs * o.tickRate / 1000.0 - 1e-9));
  int64_t interval = 1;
  // The interval stays at 1 tick unless the bandwidth limits the server's sends and a mean update
  // size is known. At 60000 bytes per second and 60 Hz the link carries 1000 bytes a tick, so an
  // update of 2500 bytes takes 3 ticks.
  if (view == LinkView::BothDirections && o.bandwidth > 0 && wireBytesPerUpdate > 0) {
    const double perTick = static_cast<double>(o.bandwidth) / o.tickRate;
    interval = std::max<int64_t>(
        1, static_cast<int64_t>(std::ceil(static_cast<double>(wireBytesPerUpdate) / perTick)));
  }
  *reason = "RTT " + std::to_string(rttTicks) + " + 2 + 2 x " + std::to_string(interval);
  // With a round trip of 6 ticks, an interval of 1 gives 6 + 2 + 2 = 10 and an interval of 3 gives
  // 6 + 2 + 6 = 14.
  return rttTicks + 2 + 2 * interval;
}

}  // namespace

int64_t Netsim_StalenessBound(const NetsimOptions& o, LinkView view, double rttMs,
                              int64_t wireBytesPerUpdate, std::string* reason) {
  // Zero or less means the option was not given; a positive value replaces the derived bound
  // entirely, whatever the link measured.
  if (o.staleBound > 0) {
    *reason = "--stale-bound";
    return o.staleBound;
  }
  return LinkBound(o, view, rttMs, wireBytesPerUpdate, reason);
}

// Passing no measured round trip and no update size makes the result depend on the options alone,
// so it can be worked out before the run and is the same for every client. The interval is
// therefore 1 even with a bandwidth limit.
int64_t Netsim_SettleTicks(const NetsimOptions& options) {
  std::string reason;
  return LinkBound(options, LinkView::BothDirections, -1.0, 0, &reason);
}

// judgedSent alone decides for both counts, so a run that sets it must set judgedWhole too. Zero
// is a valid judged count and adds nothing; only a negative one falls back to the full counts. The
// caller's sums must start at zero.
void Netsim_AddWholeCounts(const SimClientSummary& client, int64_t* sent, int64_t* whole) {
  const bool judged = client.judgedSent >= 0;
  *sent += judged ? client.judgedSent : client.updatesSent;
  *whole += judged ? client.judgedWhole : client.updatesWhole;
}

// The checks form one chain, so `failed` names only the first condition broken even when several
// are. Everything it reads must be filled in beforehand.
void Netsim_Judge(const NetsimOptions& o, LinkView view, SimClientSummary* s) {
  // The mean is taken from all bytes sent down, not from updateBytes, so overhead on the wire
  // lengthens the interval under a bandwidth limit. 1000000 bytes over 400 updates gives 2500;
  // with no updates sent, 0 keeps the interval at 1 tick.
  const int64_t wireBytes = s->updatesSent > 0 ? s->bytesDown / s->updatesSent : 0;
  s->stalenessBound = Netsim_StalenessBound(o, view, s->rttMs, wireBytes, &s->boundReason);
  // The verdict below rests on this text being empty, so text from an earlier judgement must not
  // remain.
  s->failed.clear();
  if (!s->holdsSnapshot) {
    s->failed = "holds no snapshot at the end";
  } else if (s->mismatches > 0) {
    s->failed = std::to_string(s->mismatches) + " wrong, the first " + s->firstMismatch;
  } else if (s->stalenessP99 < 0) {
    // A negative p99 has to be caught before the comparison with the bound, where it would
    // otherwise pass as very fresh.
    s->failed = "took no snapshot after the one it joined with";
  } else if (s->stalenessP99 > s->stalenessBound) {
    // A p99 equal to the bound passes: with a bound of 10 ticks, 10 passes and 11 fails.
    s->failed = "staleness p99 " + std::to_string(s->stalenessP99) + " ticks, above its bound of " +
                std::to_string(s->stalenessBound) + " (" + s->boundReason + ")";
  } else {
    // Reached only when the other conditions hold. A run without blackouts has an empty list and
    // passes; otherwise the first one without recovery is reported, numbered from 1.
    for (size_t b = 0; b < s->recoveryUs.size(); ++b) {
      if (s->recoveryUs[b] < 0) {
        s->failed = "no fresh snapshot after blackout " + std::to_string(b + 1);
        break;
      }
    }
  }
  s->passed = s->failed.empty();
}

// Expects clients that are already judged. The sums are made even when quiet, because the closing
// line needs the passed and failed counts.
void Netsim_PrintSummary(const NetsimOptions& options, const SimResult& result, std::FILE* out) {
  int32_t passed = 0;
  int32_t failed = 0;
  int64_t bytesDown = 0;
  int64_t bytesUp = 0;
  int64_t updateBytes = 0;
  int64_t judgedSent = 0;
  int64_t judgedWhole = 0;
  int64_t sent = 0;
  int64_t applied = 0;
  int64_t checked = 0;
  int64_t mismatches = 0;
  int64_t fulls = 0;
  int64_t late = 0;
  int64_t baselineMissing = 0;
  int64_t ringShort = 0;
  // Starts at the largest value so that the first known ring size replaces it. It is printed only
  // when ringMost is above 0, which means at least one client has lowered it.
  int32_t ringLeast = INT32_MAX;
  int32_t ringMost = 0;
  int64_t abandoned = 0;
  for (const SimClientSummary& client : result.clients) {
    late += client.late;
    baselineMissing += client.baselineMissing;
    ringShort += client.ringShort;
    // Zero means the size is not known; letting it in would pull the smallest size down to 0.
    if (client.ringInUse > 0) {
      ringLeast = std::min(ringLeast, client.ringInUse);
      ringMost = std::max(ringMost, client.ringInUse);
    }
    abandoned += client.abandoned;
    (client.passed ? passed : failed) += 1;
    bytesDown += client.bytesDown;
    bytesUp += client.bytesUp;
    updateBytes += client.updateBytes;
    Netsim_AddWholeCounts(client, &judgedSent, &judgedWhole);
    sent += client.updatesSent;
    applied += client.updatesApplied;
    checked += client.checked;
    mismatches += client.mismatches;
    fulls += client.fullUpdates;
  }
  if (!options.quiet) {
    // Staleness: the server's tick minus the client's newest snapshot, once a tick; the bound is
    // the p99 that passes.
    std::fprintf(out, "%6s %8s %8s %7s %5s %16s %5s %10s %9s %7s %8s %6s  %s\n", "client", "sent",
                 "applied", "whole", "full", "stale p50/99/max", "bound", "down", "up", "rtt ms",
                 "checked", "wrong", "result");
    for (const SimClientSummary& client : result.clients) {
      char stale[32];
      std::snprintf(
          stale, sizeof stale, "%lld/%lld/%lld", static_cast<long long>(client.stalenessP50),
          static_cast<long long>(client.stalenessP99), static_cast<long long>(client.stalenessMax));
      int64_t clientSent = 0;
      int64_t clientWhole = 0;
      Netsim_AddWholeCounts(client, &clientSent, &clientWhole);
      // The share uses the judged counts while the sent column shows every update, so the two need
      // not agree: 1000 sent with 990 judged and all of those whole shows 100.0%.
      const double wholeShare =
          clientSent > 0 ? 100.0 * static_cast<double>(clientWhole) / clientSent : 0.0;
      std::fprintf(out, "%6d %8lld %8lld %6.1f%% %5lld %16s %5lld %10s %9s %7.1f %8lld %6lld  %s\n",
                   client.client, static_cast<long long>(client.updatesSent),
                   static_cast<long long>(client.updatesApplied), wholeShare,
                   static_cast<long long>(client.fullUpdates), stale,
                   static_cast<long long>(client.stalenessBound),
                   Netsim_Bytes(client.bytesDown).c_str(), Netsim_Bytes(client.bytesUp).c_str(),
                   client.rttMs, static_cast<long long>(client.checked),
                   static_cast<long long>(client.mismatches), client.passed ? "pass" : "FAIL");
      if (!client.passed) {
        std::fprintf(out, "       failed: %s\n", client.failed.c_str());
      }
      // A null state means the run has no server, and passing null to %s would be undefined, so
      // the whole link line is left out.
      if (client.rateState != nullptr) {
        // Stays empty when there is no capacity limit, so the %s at the end of the link line
        // prints nothing.
        char limit[48] = "";
        if (client.limitPerSecond > 0) {
          std::snprintf(limit, sizeof limit, " (capacity %s/s allows %.1f)",
                        Netsim_Bytes(client.capacityBytesPerSecond).c_str(), client.limitPerSecond);
        }
        std::fprintf(out, "       link: estimate %s/s (%s), goodput %s/s, %.1f applied/s%s\n",
                     Netsim_Bytes(client.estimateBytesPerSecond).c_str(), client.rateState,
                     Netsim_Bytes(static_cast<int64_t>(client.goodputBytesPerSecond)).c_str(),
                     client.appliedPerSecond, limit);
      }
      // Times are kept in microseconds and shown in milliseconds. fullBegunUs may be shorter than
      // recoveryUs, so its size is checked before it is indexed.
      for (size_t b = 0; b < client.recoveryUs.size(); ++b) {
        // Only the simulator sees when the server began a full update; the real-socket run has no
        // such column.
        const bool begunKnown = b < client.fullBegunUs.size() && client.fullBegunUs[b] >= 0;
        if (client.recoveryUs[b] >= 0 && begunKnown) {
          std::fprintf(out,
                       "       blackout %zu: fresh snapshot %.1f ms after its end (full update "
                       "begun after %.1f ms)\n",
                       b + 1, static_cast<double>(client.recoveryUs[b]) / 1000.0,
                       static_cast<double>(client.fullBegunUs[b]) / 1000.0);
        } else if (client.recoveryUs[b] >= 0) {
          std::fprintf(out, "       blackout %zu: fresh snapshot %.1f ms after its end\n", b + 1,
                       static_cast<double>(client.recoveryUs[b]) / 1000.0);
        } else {
          std::fprintf(out, "       blackout %zu: no fresh snapshot after it\n", b + 1);
        }
      }
    }
    std::fprintf(out,
                 "world %s, %d clients, %.1f s at %d Hz, repair %s: %lld ticks, %lld encodes (at "
                 "most %lld a tick)\n",
                 options.world.c_str(), options.clients, options.seconds, options.tickRate,
                 Netsim_RepairName(options.repair), static_cast<long long>(result.ticks),
                 static_cast<long long>(result.encodes),
                 static_cast<long long>(result.maxEncodesPerTick));
    // Where the run knows which updates were whole, the share leaves out the last ones sent.
    char judged[96] = "";
    // The counts are equal when no client has judged counts, or when none of the sent updates fell
    // after the judged tick; the percentage then covers every update and needs no qualifier.
    if (judgedSent != sent) {
      std::snprintf(judged, sizeof judged, " of the %lld sent up to %lld ticks before the end",
                    static_cast<long long>(judgedSent),
                    static_cast<long long>(Netsim_SettleTicks(options)));
    }
    std::fprintf(out,
                 "updates: %lld sent, %.2f%% whole%s, %lld applied, %lld full; %lld snapshots "
                 "%s, %lld wrong\n",
                 static_cast<long long>(sent),
                 judgedSent > 0
                     ? 100.0 * static_cast<double>(judgedWhole) / static_cast<double>(judgedSent)
                     : 0.0,
                 judged, static_cast<long long>(applied), static_cast<long long>(fulls),
                 static_cast<long long>(checked),
                 result.checkedByHash ? "checked by the server's hash" : "compared byte for byte",
                 static_cast<long long>(mismatches));
    std::fprintf(out,
                 "not applied: %lld whole but older than the newest held, %lld whole but their "
                 "baseline was gone, %lld given up before whole\n",
                 static_cast<long long>(late), static_cast<long long>(baselineMissing),
                 static_cast<long long>(abandoned));
    if (ringMost > 0) {
      std::fprintf(out,
                   "rings: sized by the round trip to %d .. %d snapshots; %lld whole updates "
                   "needed more than the cap\n",
                   ringLeast, ringMost, static_cast<long long>(ringShort));
    }
    // The factor is wire bytes per byte of update: 12 MB down for 10 MB of updates prints 1.200, a
    // fifth more than the updates themselves. It prints 0.000 when no update bytes were sent.
    std::fprintf(
        out,
        "wire: %s down (%.3f x the %s of updates), %s up; fragments %lld sent, %lld "
        "lost, %lld rebuilt by repair, %lld resent (%lld spurious: the original arrived too), "
        "%lld slices\n",
        Netsim_Bytes(bytesDown).c_str(),
        updateBytes > 0 ? static_cast<double>(bytesDown) / static_cast<double>(updateBytes) : 0.0,
        Netsim_Bytes(updateBytes).c_str(), Netsim_Bytes(bytesUp).c_str(),
        static_cast<long long>(result.fragmentsSent), static_cast<long long>(result.fragmentsLost),
        static_cast<long long>(result.parityRebuilt), static_cast<long long>(result.resent),
        static_cast<long long>(result.nackSpurious), static_cast<long long>(result.slicesSent));
    std::fprintf(
        out,
        "full updates: %lld begun, %lld slices sent (%lld again as reported lost, %lld "
        "after the retry time; %lld erasure repair symbols among them, for %lld counts reported "
        "and %lld after the retry time); %lld deltas sent ahead, %lld applied right after\n",
        static_cast<long long>(result.fullStarted), static_cast<long long>(result.slicesSent),
        static_cast<long long>(result.slicesFastResent),
        static_cast<long long>(result.slicesTimeoutResent),
        static_cast<long long>(result.sliceSymbols),
        static_cast<long long>(result.sliceCountsAnswered),
        static_cast<long long>(result.sliceCountsTimedOut),
        static_cast<long long>(result.deltasAhead), static_cast<long long>(result.aheadApplied));
    std::string drops;
    // Reason 0 is summed with the others but not listed here. Reasons without drops are skipped,
    // and an empty text becomes "none".
    for (int32_t r = 1; r < DROP_REASON_COUNT; ++r) {
      if (result.datagramDrops[r] > 0) {
        drops += (drops.empty() ? "" : ", ") + std::to_string(result.datagramDrops[r]) + " " +
                 Delivery_DropName(r);
      }
    }
    std::fprintf(out, "dropped datagrams: %s\n", drops.empty() ? "none" : drops.c_str());
    if (result.sealed) {
      std::fprintf(out,
                   "sealing: on, %d bytes a datagram; %lld datagrams sealed, %lld did not open\n",
                   NETSIM_SEAL_OVERHEAD_BYTES, static_cast<long long>(result.sealedDatagrams),
                   static_cast<long long>(result.unopened));
    } else {
      std::fprintf(out, "sealing: off\n");
    }
    // Peak memory is divided by 1024, unlike the byte counts above, which Netsim_Bytes scales by
    // powers of ten.
    std::fprintf(out,
                 "time: %.2f s wall (encode %.2f, parse %.2f, compare %.2f), set-up %.2f s, peak "
                 "RSS %.0f MB\n",
                 result.wallSeconds, result.encodeSeconds, result.parseSeconds,
                 result.verifySeconds, result.setUpSeconds,
                 static_cast<double>(result.peakRssKb) / 1024.0);
  }
  // These two lines are printed even when quiet, and come last. The trace is padded to 16 hex
  // digits, so two runs can be compared as plain text.
  std::fprintf(out, "trace: %016llx\n", static_cast<unsigned long long>(result.trace));
  std::fprintf(out, "clients: %d passed, %d failed\n", passed, failed);
}
