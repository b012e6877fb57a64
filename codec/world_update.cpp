#include "codec/world_update.h"

#include <algorithm>
#include <cstring>

#include "codec/section_writers.h"
#include "net/net_error.h"

namespace {

// The length of a snapshot's actor list, kept within the array whatever its count says.
int32_t ListLength(const NetSnapshot* snapshot) {
  return snapshot == nullptr ? 0 : std::clamp(snapshot->count, 0, MAXNETACTORS);
}

// The actor list that the parser builds: entries are only ever appended, and never beyond
// MAXNETACTORS. A malformed section that asks for more is reported once and ends.
class ResultList {
 public:
  explicit ResultList(NetSnapshot* to) : to_(to) { to_->count = 0; }

  bool full() const { return full_; }

  // The next entry, or nullptr when the list is full.
  NetActor* Append() {
    if (to_->count >= MAXNETACTORS) {
      ReportFull();
      return nullptr;
    }
    return &to_->actors[to_->count++];
  }

  // Appends copies of `count` consecutive entries; false when they did not all fit.
  bool AppendCopies(const NetActor* first, int32_t count) {
    if (count <= 0) {
      return true;
    }
    const int32_t copied = std::min(count, MAXNETACTORS - to_->count);
    std::memmove(&to_->actors[to_->count], first, sizeof(NetActor) * static_cast<size_t>(copied));
    to_->count += copied;
    if (copied < count) {
      ReportFull();
    }
    return copied == count;
  }

 private:
  void ReportFull() {
    if (!full_) {
      full_ = true;
      Net_Error("Net_ParseActors: Actor list is full.");
    }
  }

  NetSnapshot* to_;
  bool full_ = false;
};

}  // namespace

void Net_WriteActors(NetBuffer* buffer, const NetSnapshot* from, const NetSnapshot* to) {
  // Both lists are walked by position: while both have an entry it is a delta (or the removal of
  // an entry that is free in `to`); entries beyond the older list are new actors, written
  // against the zero baseline and forced; entries beyond the newer list are removals.
  const int32_t fromCount = ListLength(from);
  const int32_t toCount = ListLength(to);
  const int32_t common = std::min(fromCount, toCount);
  for (int32_t i = 0; i < common; ++i) {
    const NetActor* toEntry = &to->actors[i];
    NetBuffer_WriteDeltaNetActor(buffer, &from->actors[i],
                                 toEntry->spr_statnum == STATNUM_FREE ? nullptr : toEntry, false);
  }
  for (int32_t i = common; i < toCount; ++i) {
    NetBuffer_WriteDeltaNetActor(buffer, &netActorDefault, &to->actors[i], true);
  }
  for (int32_t i = common; i < fromCount; ++i) {
    NetBuffer_WriteDeltaNetActor(buffer, &from->actors[i], nullptr, true);
  }
}

void Net_ParseActors(NetBuffer* buffer, const NetSnapshot* from, NetSnapshot* to) {
  const int32_t fromCount = ListLength(from);
  ResultList result(to);
  int32_t fromPosition = 0;  // the list is exhausted once this reaches fromCount
  for (;;) {
    const int32_t netIndex = NetBuffer_ReadBits(buffer, NETINDEX_BITS);
    if (netIndex == NETINDEX_STOP) {
      break;
    }
    if (buffer->readcount > buffer->cursize) {
      Net_Error("Net_ParseActors: Reached end of buffer without finding a stop code.");
      break;
    }
    if (netIndex >= MAXNETACTORS) {
      Net_Error("Net_ParseActors: Invalid netIndex from client.");
      break;
    }
    // The entries before this record did not change.
    const int32_t unchangedEnd = std::min(netIndex, fromCount);
    if (fromPosition < unchangedEnd) {
      const bool room =
          result.AppendCopies(&from->actors[fromPosition], unchangedEnd - fromPosition);
      fromPosition = unchangedEnd;
      if (!room) {
        break;
      }
    }
    NetActor* entry = result.Append();
    if (entry == nullptr) {
      break;
    }
    if (fromPosition < fromCount && fromPosition == netIndex) {
      NetBuffer_ReadDeltaActor(buffer, &from->actors[fromPosition], entry,
                               static_cast<uint16_t>(netIndex));
      ++fromPosition;
    } else {
      NetBuffer_ReadDeltaActor(buffer, &netActorDefault, entry, static_cast<uint16_t>(netIndex));
    }
  }
  if (!result.full() && fromPosition < fromCount) {
    result.AppendCopies(&from->actors[fromPosition], fromCount - fromPosition);
  }
}

void Net_WriteWorldUpdate(NetBuffer* buffer, const NetSnapshot* from, const NetSnapshot* to) {
  Net_WriteWallSection(buffer, from, to);
  Net_WriteSectorSection(buffer, from, to);
  Net_WriteActors(buffer, from, to);
  NetBuffer_WriteBits(buffer, NETINDEX_STOP, NETINDEX_BITS);
}

void Net_ParseWorldUpdate(NetBuffer* buffer, const NetSnapshot* from, NetSnapshot* to) {
  Net_ParseWalls(buffer, from, to);
  Net_ParseSectors(buffer, from, to);
  Net_ParseActors(buffer, from, to);
}
