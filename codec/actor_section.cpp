// The actor section: its records (a removal, a forced record without changes, or a delta; integer
// fields coded as in the wall and sector records, the two float fields in a compressed form),
// the writer that walks the two actor lists side by side, and the parser that rebuilds the newer
// list. They share one unit so that the section loops can inline the record code.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include <skelvin/codec/field_coding.h>
#include <skelvin/codec/world_update.h>
#include <skelvin/net/net_error.h>

namespace {

constexpr int32_t cFieldsInStruct = NET_ACTOR_FIELD_COUNT;
static_assert(cFieldsInStruct + 1 == (sizeof(NetActor) / 4));

bool IsSmallIntegral(float value) {
  return value == std::trunc(value) && value >= -static_cast<float>(NET_FLOAT_SMALL_LIMIT) &&
         value <= static_cast<float>(NET_FLOAT_SMALL_LIMIT);
}

// The longest record: net index, the two kind bits, the field count and every field at its
// widest.
constexpr int32_t kMaxRecordBits =
    NETINDEX_BITS + 2 + NET_FIELDCOUNT_BITS + codec::MaxFieldBits(netActorFields);

// The longest float form: two form bits and the 32-bit pattern.
constexpr int32_t kMaxFloatBits = 2 + 32;

template <typename Writer>
void PutFloat(Writer& out, float value) {
  if (value == 0.0f) {
    out.Put(0, 1);
    return;
  }
  out.Put(1, 1);
  if (IsSmallIntegral(value)) {
    out.Put(0, 1);
    out.Put(static_cast<uint32_t>(static_cast<int32_t>(value) + NET_FLOAT_SMALL_LIMIT),
            NET_FLOAT_SMALL_BITS);
  } else {
    out.Put(1, 1);
    out.Put(std::bit_cast<uint32_t>(value), 32);
  }
}

template <typename Reader>
int32_t TakeFloat(Reader& in) {
  if (in.Take(1) == 0) {
    return std::bit_cast<int32_t>(0.0f);
  }
  if (in.Take(1) == 0) {
    const auto small = static_cast<int32_t>(in.Take(NET_FLOAT_SMALL_BITS)) - NET_FLOAT_SMALL_LIMIT;
    return std::bit_cast<int32_t>(static_cast<float>(small));
  }
  return static_cast<int32_t>(in.Take(32));
}

template <typename Writer>
void PutRecordStart(Writer& out, int32_t netIndex, bool removed) {
  out.Put(static_cast<uint32_t>(netIndex), NETINDEX_BITS);
  out.Put(removed ? 1 : 0, 1);
}

// The removal record of the entry with `netIndex`, which is written as it stands.
void WriteRemoval(NetBuffer* buffer, int32_t netIndex) {
  codec::WriteRecord(buffer, NETINDEX_BITS + 1,
                     [netIndex](auto& out) { PutRecordStart(out, netIndex, true); });
}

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

void NetBuffer_WriteDeltaFloat(NetBuffer* buffer, float value) {
  codec::WriteRecord(buffer, kMaxFloatBits, [value](auto& out) { PutFloat(out, value); });
}

void NetBuffer_WriteDeltaNetActor(NetBuffer* buffer, const NetActor* iFrom, const NetActor* iTo,
                                  bool force) {
  if (iFrom == nullptr) {
    NET_ASSERT(iFrom);
    Net_Error("NetBuffer_WriteDeltaNetActor: iFrom netactor cannot be NULL");
    return;
  }
  if (iTo == nullptr) {
    WriteRemoval(buffer, iFrom->netIndex);
    return;
  }
  if (iTo->netIndex < 0 || iTo->netIndex >= MAXNETACTORS) {
    Net_Error("Netbuffer_WriteDeltaNetActor: Invalid To NetIndex");
    return;
  }
  const int32_t fieldCount = codec::ChangedFieldCount(iFrom, iTo, netActorFields);
  if (fieldCount == 0 && !force) {
    return;
  }
  codec::WriteRecord(buffer, kMaxRecordBits, [&](auto& out) {
    PutRecordStart(out, iTo->netIndex, false);
    out.Put(fieldCount == 0 ? 0 : 1, 1);  // a delta follows
    if (fieldCount == 0) {
      return;
    }
    out.Put(static_cast<uint32_t>(fieldCount), NET_FIELDCOUNT_BITS);
    for (int32_t row = 0; row < fieldCount; ++row) {
      const NetField& field = netActorFields[row];
      const int32_t fromWord = codec::WordAt(iFrom, field.offset);
      const int32_t toWord = codec::WordAt(iTo, field.offset);
      if (field.bits > 0) {
        codec::PutFieldEntry(out, fromWord, toWord, field.bits);
      } else if (fromWord == toWord) {
        out.Put(0, 1);
      } else {
        out.Put(1, 1);
        PutFloat(out, std::bit_cast<float>(toWord));
      }
    }
  });
}

void NetBuffer_ReadDeltaActor(NetBuffer* buffer, const NetActor* from, NetActor* to,
                              uint16_t netIndex) {
  if (netIndex >= MAXNETACTORS) {
    Net_Error("NetBuffer_ReadDeltaActor: Bad Netindex to read.");
  }
  codec::ReadRecord(buffer, kMaxRecordBits, [&](auto& in) {
    if (in.Take(1) != 0) {
      Net_SetDefaultNetActor(to);
      return;
    }
    const bool delta = in.Take(1) != 0;
    if (!delta) {
      *to = *from;
      to->netIndex = netIndex;
      return;
    }
    to->netIndex = netIndex;
    const auto fieldCount = static_cast<int32_t>(in.Take(NET_FIELDCOUNT_BITS));
    if (fieldCount > cFieldsInStruct) {
      Net_Error("NetBuffer_ReadDeltaActor: Invalid delta field count from server.");
      return;
    }
    // Fields that are not sent keep the value of `from`.
    *to = *from;
    to->netIndex = netIndex;
    for (int32_t row = 0; row < fieldCount; ++row) {
      const NetField& field = netActorFields[row];
      if (in.Take(1) != 0) {
        codec::SetWordAt(to, field.offset,
                         field.bits > 0 ? codec::TakeChangedValue(in, field.bits) : TakeFloat(in));
      }
    }
  });
}

void Net_WriteActors(NetBuffer* buffer, const NetSnapshot* from, const NetSnapshot* to) {
  // Both lists are walked by position: while both have an entry it is a delta (or the removal of
  // an entry that is free in `to`); entries beyond the older list are new actors, written
  // against the zero baseline and forced; entries beyond the newer list are removals.
  //
  // A removal goes out under the older entry's list position, which is what the parser matches
  // it by. In a captured snapshot that is the entry's stored net index as well; in one rebuilt by
  // the parser an emptied entry stores NETINDEX_STOP, which would end the section.
  const int32_t fromCount = ListLength(from);
  const int32_t toCount = ListLength(to);
  const int32_t common = std::min(fromCount, toCount);
  for (int32_t i = 0; i < common; ++i) {
    const NetActor& toEntry = to->actors[i];
    if (toEntry.spr_statnum == STATNUM_FREE) {
      WriteRemoval(buffer, i);
    } else {
      NetBuffer_WriteDeltaNetActor(buffer, &from->actors[i], &toEntry, false);
    }
  }
  for (int32_t i = common; i < toCount; ++i) {
    NetBuffer_WriteDeltaNetActor(buffer, &netActorDefault, &to->actors[i], true);
  }
  for (int32_t i = common; i < fromCount; ++i) {
    WriteRemoval(buffer, i);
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
