// One actor record: a removal, a forced record without changes, or a delta. Integer fields are
// coded as in the wall and sector records; the two float fields get a compressed form.

#include <bit>
#include <cmath>

#include "codec/field_coding.h"
#include "codec/world_update.h"
#include "net/net_error.h"

namespace {

// The table has one row fewer than NetActor has 4-byte words. Adding a word to the struct without
// a row in netActorFields stops the build here.
constexpr int32_t cFieldsInStruct = NET_ACTOR_FIELD_COUNT;
static_assert(cFieldsInStruct + 1 == (sizeof(NetActor) / 4));

// Integral floats from -FLOAT_SMALL_LIMIT to FLOAT_SMALL_LIMIT go out as value + limit in 13 bits.
constexpr int32_t FLOAT_SMALL_LIMIT = 4095;
// The shifted value runs from 0 to 8190, which fits 13 bits (at most 8191).
constexpr int16_t FLOAT_SMALL_BITS = 13;

// NaN fails the first comparison and infinities fail the range test, so both take the raw 32-bit
// form.
bool IsSmallIntegral(float value) {
  return value == std::trunc(value) && value >= -static_cast<float>(FLOAT_SMALL_LIMIT) &&
         value <= static_cast<float>(FLOAT_SMALL_LIMIT);
}

// The longest record: net index, the two kind bits, the field count and every field at its
// widest.
constexpr int32_t kMaxRecordBits =
    NETINDEX_BITS + 2 + codec::FIELD_COUNT_BITS + codec::MaxFieldBits(netActorFields);

// Prefix bits pick the form: 0 is zero, 10 a small integer, 11 the raw bits. So 0.0 costs 1 bit,
// -3.0 costs 15 (sent as 4092) and 0.5 costs 34. TakeFloat must test the prefix in the same order.
template <typename Writer>
void PutFloat(Writer& out, float value) {
  if (value == 0.0f) {
    out.Put(0, 1);
    return;
  }
  out.Put(1, 1);
  if (IsSmallIntegral(value)) {
    out.Put(0, 1);
    out.Put(static_cast<uint32_t>(static_cast<int32_t>(value) + FLOAT_SMALL_LIMIT),
            FLOAT_SMALL_BITS);
  } else {
    out.Put(1, 1);
    out.Put(std::bit_cast<uint32_t>(value), 32);
  }
}

// Returns the float's bit pattern rather than its value, so that the caller can store it with
// SetWordAt like an integer field.
template <typename Reader>
int32_t TakeFloat(Reader& in) {
  if (in.Take(1) == 0) {
    return std::bit_cast<int32_t>(0.0f);
  }
  if (in.Take(1) == 0) {
    const auto small = static_cast<int32_t>(in.Take(FLOAT_SMALL_BITS)) - FLOAT_SMALL_LIMIT;
    return std::bit_cast<int32_t>(static_cast<float>(small));
  }
  return static_cast<int32_t>(in.Take(32));
}

template <typename Writer>
void PutRecordStart(Writer& out, int32_t netIndex, bool removed) {
  out.Put(static_cast<uint32_t>(netIndex), NETINDEX_BITS);
  out.Put(removed ? 1 : 0, 1);
}

}  // namespace

// The 35 covers the longest form PutFloat writes, 34 bits.
void NetBuffer_WriteDeltaFloat(NetBuffer* buffer, float value) {
  codec::WriteRecord(buffer, 35, [value](auto& out) { PutFloat(out, value); });
}

// A null iTo means removal, and the index then comes from iFrom. An unchanged actor writes nothing
// unless force is set; then it costs the index and two zero bits.
void NetBuffer_WriteDeltaNetActor(NetBuffer* buffer, const NetActor* iFrom, const NetActor* iTo,
                                  bool force) {
  if (iFrom == nullptr) {
    NET_ASSERT(iFrom);
    Net_Error("NetBuffer_WriteDeltaNetActor: iFrom netactor cannot be NULL");
    return;
  }
  if (iTo == nullptr) {
    codec::WriteRecord(buffer, NETINDEX_BITS + 1,
                       [iFrom](auto& out) { PutRecordStart(out, iFrom->netIndex, true); });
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
    out.Put(static_cast<uint32_t>(fieldCount), codec::FIELD_COUNT_BITS);
    // Every row below fieldCount gets an entry, even an unchanged one, because the reader matches
    // entries to fields by position alone.
    for (int32_t row = 0; row < fieldCount; ++row) {
      const NetField& field = netActorFields[row];
      const int32_t fromWord = codec::WordAt(iFrom, field.offset);
      const int32_t toWord = codec::WordAt(iTo, field.offset);
      if (field.bits > 0) {
        codec::PutFieldEntry(out, fromWord, toWord, field.bits);
      } else if (fromWord == toWord) {
        // Floats are compared as bit patterns, and an unchanged one costs a single 0 bit.
        out.Put(0, 1);
      } else {
        out.Put(1, 1);
        PutFloat(out, std::bit_cast<float>(toWord));
      }
    }
  });
}

// The net index is not read here: the caller has already taken it from the buffer, and reading
// starts at the removal bit.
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
    const auto fieldCount = static_cast<int32_t>(in.Take(codec::FIELD_COUNT_BITS));
    // The count comes from the buffer and bounds the row index below, so it is checked before
    // netActorFields is touched.
    if (fieldCount > cFieldsInStruct) {
      Net_Error("NetBuffer_ReadDeltaActor: Invalid delta field count from server.");
      return;
    }
    // Fields that are not sent keep the value of `from`.
    *to = *from;
    // The copy has just overwritten the index with the one in `from`, so it is set again.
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
