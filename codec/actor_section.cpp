// The actor section: its records, writer and reader, the writer that walks the two actor lists
// side by side and the parser that rebuilds the newer list. The records and the section share
// one unit, so that the section loops can inline the record code.
//
// A record: the net index (17 bits), then
//   removed         1
//   not removed     0, then 0 (no delta), or 1, the field count n (8 bits) and the entries of
//                   rows 0 to n - 1, the two float rows in their float form

#include <algorithm>
#include <bit>
#include <cstring>

#include <skelvin/codec/internal/field_entries.h>
#include <skelvin/codec/world_update.h>
#include <skelvin/net/internal/net_bits.h>
#include <skelvin/net/net_error.h>

namespace {

constexpr int32_t cFieldsInStruct = NET_ACTOR_FIELD_COUNT;
static_assert(cFieldsInStruct + 1 == (sizeof(NetActor) / 4));

// The longest record: net index, the two kind bits, the field count and every row at its
// widest.
constexpr int32_t kMaxRecordBits =
    NETINDEX_BITS + 2 + NET_FIELDCOUNT_BITS + Net_MaxFieldBits(netActorFields, cFieldsInStruct);

// The longest float form: two form bits and the 32-bit pattern.
constexpr int32_t kMaxFloatBits = 2 + 32;

// The removal record of the entry with net index `tNetIndex`.
[[gnu::noinline]] void WriteRemoval(NetBuffer* buffer, int32_t tNetIndex) {
  NetBitRun tRun;
  NetBitRun_Begin(&tRun, buffer, NETINDEX_BITS + 1);
  NetBitRun_Put(&tRun, static_cast<uint32_t>(tNetIndex), NETINDEX_BITS);
  NetBitRun_Put(&tRun, 1, 1);
  NetBitRun_End(&tRun);
}

// The number of entries of a snapshot's actor list; none for a missing list.
int32_t ListLength(const NetSnapshot* iSnapshot) {
  return iSnapshot == nullptr ? 0 : Net_EntriesCovered(iSnapshot->count, MAXNETACTORS);
}

// The actor list that the parser builds: entries are only ever appended, and never beyond
// MAXNETACTORS. A malformed section that asks for more is reported once and ends.
struct ResultList {
  NetSnapshot* snapshot;
  bool full;
};

void ReportFull(ResultList* qList) {
  if (!qList->full) {
    qList->full = true;
    Net_Error("Net_ParseActors: Actor list is full.");
  }
}

// The next entry, or nullptr when the list is full.
NetActor* AppendEntry(ResultList* qList) {
  NetSnapshot* qSnapshot = qList->snapshot;
  if (qSnapshot->count >= MAXNETACTORS) {
    ReportFull(qList);
    return nullptr;
  }
  return &qSnapshot->actors[qSnapshot->count++];
}

// Appends copies of the `cEntries` entries from `iFirst` on; false when they did not all fit.
bool AppendCopies(ResultList* qList, const NetActor* iFirst, int32_t cEntries) {
  if (cEntries <= 0) {
    return true;
  }
  NetSnapshot* qSnapshot = qList->snapshot;
  const int32_t cCopied = std::min(cEntries, MAXNETACTORS - qSnapshot->count);
  std::memmove(qSnapshot->actors + qSnapshot->count, iFirst,
               sizeof(NetActor) * static_cast<size_t>(cCopied));
  qSnapshot->count += cCopied;
  if (cCopied < cEntries) {
    ReportFull(qList);
  }
  return cCopied == cEntries;
}

}  // namespace

void NetBuffer_WriteDeltaFloat(NetBuffer* buffer, float value) {
  NetBitRun tRun;
  NetBitRun_Begin(&tRun, buffer, kMaxFloatBits);
  Net_PutFloat(&tRun, value);
  NetBitRun_End(&tRun);
}

namespace {

// The record of `iTo` (with a valid net index) against `iFrom`, sending rows 0 to cFields - 1;
// none for 0. Kept out of line so that the check before it, which is all an unchanged actor
// costs, stays small enough to inline into the section writer.
[[gnu::noinline]] void WriteActorRecord(NetBuffer* buffer, const NetActor* iFrom,
                                        const NetActor* iTo, int32_t cFields) {
  NetBitRun tRun;
  NetBitRun_Begin(&tRun, buffer, kMaxRecordBits);
  NetBitRun_Put(&tRun, static_cast<uint32_t>(iTo->netIndex), NETINDEX_BITS);
  NetBitRun_Put(&tRun, 0, 1);  // not removed
  if (cFields == 0) {
    NetBitRun_Put(&tRun, 0, 1);  // no delta
  } else {
    NetBitRun_Put(&tRun, 1, 1);
    NetBitRun_Put(&tRun, static_cast<uint32_t>(cFields), NET_FIELDCOUNT_BITS);
    Net_PutFieldEntries(&tRun, iFrom, iTo, netActorFields, cFields);
  }
  NetBitRun_End(&tRun);
}

// The record writer. Its checks, all that an unchanged actor costs, are inlined into the section
// writer's loops; the record itself is written out of line.
[[gnu::always_inline]] inline void WriteActorDelta(NetBuffer* buffer, const NetActor* iFrom,
                                                   const NetActor* iTo, bool force) {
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
  const int32_t cFields = Net_ChangedFieldCount(iFrom, iTo, netActorFields, cFieldsInStruct);
  if (cFields > 0 || force) {
    WriteActorRecord(buffer, iFrom, iTo, cFields);
  }
}

}  // namespace

void NetBuffer_WriteDeltaNetActor(NetBuffer* buffer, const NetActor* iFrom, const NetActor* iTo,
                                  bool force) {
  WriteActorDelta(buffer, iFrom, iTo, force);
}

namespace {

// The record reader, inlined into the section parser's loop.
[[gnu::always_inline]] inline void ReadActorDelta(NetBuffer* buffer, const NetActor* from,
                                                  NetActor* to, uint16_t netIndex) {
  if (netIndex >= MAXNETACTORS) {
    Net_Error("NetBuffer_ReadDeltaActor: Bad Netindex to read.");
  }
  // A removal, the most common record of all, is read without a window.
  if (NetBits_ReadBits(buffer, 1) != 0) {
    Net_SetDefaultNetActor(to);  // removed: the empty entry, whose net index is NETINDEX_STOP
    return;
  }
  NetBitWindow tWindow;
  NetBitWindow_Begin(&tWindow, buffer, kMaxRecordBits);
  if (NetBitWindow_Take(&tWindow, 1) == 0) {
    *to = *from;  // no delta
    to->netIndex = netIndex;
  } else {
    to->netIndex = netIndex;
    const auto cFields = static_cast<int32_t>(NetBitWindow_Take(&tWindow, NET_FIELDCOUNT_BITS));
    if (cFields > cFieldsInStruct) {
      Net_Error("NetBuffer_ReadDeltaActor: Invalid delta field count from server.");
    } else {
      *to = *from;  // the rows that are not sent keep `from`'s words
      to->netIndex = netIndex;
      Net_TakeFieldEntries(&tWindow, to, netActorFields, cFields);
    }
  }
  NetBitWindow_End(&tWindow);
}

}  // namespace

void NetBuffer_ReadDeltaActor(NetBuffer* buffer, const NetActor* from, NetActor* to,
                              uint16_t netIndex) {
  ReadActorDelta(buffer, from, to, netIndex);
}

void Net_WriteActors(NetBuffer* buffer, const NetSnapshot* from, const NetSnapshot* to) {
  // Both lists are walked by position: while both have an entry it is a delta (or the removal of
  // an entry that is free in `to`); entries beyond the older list are new actors, written
  // against the zero baseline and forced; entries beyond the newer list are removals.
  //
  // A removal goes out under the older entry's list position, which is what the parser matches
  // it by. In a captured snapshot that is the entry's stored net index as well; in one rebuilt by
  // the parser an emptied entry stores NETINDEX_STOP, which would end the section.
  const int32_t cFrom = ListLength(from);
  const int32_t cTo = ListLength(to);
  const int32_t cCommon = std::min(cFrom, cTo);
  for (int32_t tIndex = 0; tIndex < cCommon; ++tIndex) {
    const NetActor* iEntry = &to->actors[tIndex];
    if (iEntry->spr_statnum == STATNUM_FREE) {
      WriteRemoval(buffer, tIndex);
    } else {
      WriteActorDelta(buffer, &from->actors[tIndex], iEntry, false);
    }
  }
  for (int32_t tIndex = cCommon; tIndex < cTo; ++tIndex) {
    WriteActorDelta(buffer, &netActorDefault, &to->actors[tIndex], true);
  }
  for (int32_t tIndex = cCommon; tIndex < cFrom; ++tIndex) {
    WriteRemoval(buffer, tIndex);
  }
}

void Net_ParseActors(NetBuffer* buffer, const NetSnapshot* from, NetSnapshot* to) {
  const int32_t cFrom = ListLength(from);
  to->count = 0;
  ResultList tList{to, false};
  int32_t tPosition = 0;  // in the older list, which is exhausted once this reaches cFrom
  for (;;) {
    const int32_t tNetIndex = NetBits_ReadBits(buffer, NETINDEX_BITS);
    if (tNetIndex == NETINDEX_STOP) {
      break;
    }
    if (buffer->readcount > buffer->cursize) {
      Net_Error("Net_ParseActors: Reached end of buffer without finding a stop code.");
      break;
    }
    if (tNetIndex >= MAXNETACTORS) {
      Net_Error("Net_ParseActors: Invalid netIndex from client.");
      break;
    }
    // The entries before this record did not change.
    const int32_t tUnchangedEnd = std::min(tNetIndex, cFrom);
    if (tPosition < tUnchangedEnd) {
      const bool tRoom = AppendCopies(&tList, from->actors + tPosition, tUnchangedEnd - tPosition);
      tPosition = tUnchangedEnd;
      if (!tRoom) {
        break;
      }
    }
    NetActor* qEntry = AppendEntry(&tList);
    if (qEntry == nullptr) {
      break;
    }
    if (tPosition < cFrom && tPosition == tNetIndex) {
      ReadActorDelta(buffer, &from->actors[tPosition], qEntry, static_cast<uint16_t>(tNetIndex));
      ++tPosition;
    } else {
      ReadActorDelta(buffer, &netActorDefault, qEntry, static_cast<uint16_t>(tNetIndex));
    }
  }
  if (!tList.full && tPosition < cFrom) {
    AppendCopies(&tList, from->actors + tPosition, cFrom - tPosition);
  }
}
