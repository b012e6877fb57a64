// One actor record: a removal, a forced record without changes, or a delta. Integer fields are
// coded as in the wall and sector records; the two float fields get a compressed form.

#include <bit>
#include <cmath>

#include "codec/field_coding.h"
#include "codec/world_update.h"
#include "net/net_error.h"

namespace {

constexpr int32_t cFieldsInStruct = NET_ACTOR_FIELD_COUNT;
static_assert(cFieldsInStruct + 1 == (sizeof(NetActor) / 4));

// Integral floats from -FLOAT_SMALL_LIMIT to FLOAT_SMALL_LIMIT go out as value + limit in 13 bits.
constexpr int32_t FLOAT_SMALL_LIMIT = 4095;
constexpr int16_t FLOAT_SMALL_BITS = 13;

bool IsSmallIntegral(float value) {
  return value == std::trunc(value) && value >= -static_cast<float>(FLOAT_SMALL_LIMIT) &&
         value <= static_cast<float>(FLOAT_SMALL_LIMIT);
}

int32_t ReadDeltaFloat(NetBuffer* buffer) {
  if (NetBuffer_ReadBits(buffer, 1) == 0) {
    return std::bit_cast<int32_t>(0.0f);
  }
  if (NetBuffer_ReadBits(buffer, 1) == 0) {
    const int32_t small = NetBuffer_ReadBits(buffer, FLOAT_SMALL_BITS) - FLOAT_SMALL_LIMIT;
    return std::bit_cast<int32_t>(static_cast<float>(small));
  }
  return NetBuffer_ReadBits(buffer, 32);
}

void WriteRecordStart(NetBuffer* buffer, int32_t netIndex, bool removed) {
  NetBuffer_WriteBits(buffer, netIndex, NETINDEX_BITS);
  NetBuffer_WriteBits(buffer, removed ? 1 : 0, 1);
}

}  // namespace

void NetBuffer_WriteDeltaFloat(NetBuffer* buffer, float value) {
  if (value == 0.0f) {
    NetBuffer_WriteBits(buffer, 0, 1);
  } else if (IsSmallIntegral(value)) {
    NetBuffer_WriteBits(buffer, 0b01, 2);
    NetBuffer_WriteBits(buffer, static_cast<int32_t>(value) + FLOAT_SMALL_LIMIT, FLOAT_SMALL_BITS);
  } else {
    NetBuffer_WriteBits(buffer, 0b11, 2);
    NetBuffer_WriteBits(buffer, std::bit_cast<int32_t>(value), 32);
  }
}

void NetBuffer_WriteDeltaNetActor(NetBuffer* buffer, const NetActor* iFrom, const NetActor* iTo,
                                  bool force) {
  if (iFrom == nullptr) {
    NET_ASSERT(iFrom);
    Net_Error("NetBuffer_WriteDeltaNetActor: iFrom netactor cannot be NULL");
    return;
  }
  if (iTo == nullptr) {
    WriteRecordStart(buffer, iFrom->netIndex, true);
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
  WriteRecordStart(buffer, iTo->netIndex, false);
  NetBuffer_WriteBits(buffer, fieldCount == 0 ? 0 : 1, 1);  // a delta follows
  if (fieldCount == 0) {
    return;
  }
  NetBuffer_WriteBits(buffer, fieldCount, codec::FIELD_COUNT_BITS);
  for (int32_t row = 0; row < fieldCount; ++row) {
    const NetField& field = netActorFields[row];
    const int32_t fromWord = codec::WordAt(iFrom, field.offset);
    const int32_t toWord = codec::WordAt(iTo, field.offset);
    if (field.bits > 0) {
      codec::WriteFieldEntry(buffer, fromWord, toWord, field.bits);
    } else if (fromWord == toWord) {
      NetBuffer_WriteBits(buffer, 0, 1);
    } else {
      NetBuffer_WriteBits(buffer, 1, 1);
      NetBuffer_WriteDeltaFloat(buffer, std::bit_cast<float>(toWord));
    }
  }
}

void NetBuffer_ReadDeltaActor(NetBuffer* buffer, const NetActor* from, NetActor* to,
                              uint16_t netIndex) {
  if (netIndex >= MAXNETACTORS) {
    Net_Error("NetBuffer_ReadDeltaActor: Bad Netindex to read.");
  }
  if (NetBuffer_ReadBits(buffer, 1) != 0) {
    Net_SetDefaultNetActor(to);
    return;
  }
  if (NetBuffer_ReadBits(buffer, 1) == 0) {
    *to = *from;
    to->netIndex = netIndex;
    return;
  }
  to->netIndex = netIndex;
  const int32_t fieldCount = NetBuffer_ReadBits(buffer, codec::FIELD_COUNT_BITS);
  if (fieldCount > cFieldsInStruct) {
    Net_Error("NetBuffer_ReadDeltaActor: Invalid delta field count from server.");
    return;
  }
  for (int32_t row = 0; row < cFieldsInStruct; ++row) {
    const NetField& field = netActorFields[row];
    int32_t word = codec::WordAt(from, field.offset);
    if (row < fieldCount && NetBuffer_ReadBits(buffer, 1) != 0) {
      word = field.bits > 0 ? codec::ReadChangedValue(buffer, field.bits) : ReadDeltaFloat(buffer);
    }
    codec::SetWordAt(to, field.offset, word);
  }
}
