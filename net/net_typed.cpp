/*
 * Moves typed values in and out of a NetBuffer as plain bits, leaving the bit store itself to
 * NetBits_WriteBits and NetBits_ReadBits. Narrow numbers pass through WriteNumber, which checks
 * the range first; a string goes out as a data run, and a data run as unsigned bytes. Number reads
 * pass through ReadRaw, which detects an overrun only after the read, from the buffer's readcount
 * and cursize. Nothing on the wire names a type, so reads must follow the order and widths of the
 * writes.
 */
#include <skelvin/net/net_typed.h>

#include <cstring>

#include <skelvin/net/internal/net_bits.h>
#include <skelvin/net/net_error.h>

namespace {

struct NumberFormat {
  int16_t bits;
  int32_t min;
  int32_t max;
  const char* rangeMessage;
};

constexpr NumberFormat kUnsignedByte{8, 0, 255, "NetBuffer_WriteUnsignedByte: Value not valid."};
constexpr NumberFormat kSignedByte{8, -128, 127, "NetBuffer_WriteSignedByte: Value not valid."};
constexpr NumberFormat kInt16{16, -32768, 32767, "NetBuffer_WriteInt16: Value not valid."};
constexpr NumberFormat kUInt16{16, 0, 65535, "NetBuffer_WriteUInt16: Value not valid."};

void WriteNumber(NetBuffer* buffer, int32_t value, const NumberFormat& format) {
  if (value < format.min || value > format.max) {
    Net_Error(format.rangeMessage);
  }
  NetBits_WriteBits(buffer, value, format.bits);
}

// Reads `bits` bits; -1 when the read went past the written data.
int32_t ReadRaw(NetBuffer* buffer, int16_t bits) {
  const int32_t value = NetBits_ReadBits(buffer, bits);
  if (buffer->readcount > buffer->cursize) {
    NET_ASSERT(0);
    return -1;
  }
  return value;
}

// Reads a Narrow-sized value and sign-extends it from its top bit; -1 when the read went past
// the written data.
template <typename Narrow>
int32_t ReadSigned(NetBuffer* buffer) {
  const int32_t value = ReadRaw(buffer, 8 * sizeof(Narrow));
  // A raw byte 254 becomes -2. Raw 255 becomes -1 too, so callers cannot tell that value from an
  // overrun by the result alone.
  return value == -1 ? -1 : static_cast<Narrow>(value);
}

}  // namespace

void NetBuffer_WriteUnsignedByte(NetBuffer* buffer, int32_t value) {
  WriteNumber(buffer, value, kUnsignedByte);
}

void NetBuffer_WriteSignedByte(NetBuffer* buffer, int32_t value) {
  WriteNumber(buffer, value, kSignedByte);
}

void NetBuffer_WriteInt16(NetBuffer* buffer, int32_t value) {
  WriteNumber(buffer, value, kInt16);
}

void NetBuffer_WriteUInt16(NetBuffer* buffer, int32_t value) {
  WriteNumber(buffer, value, kUInt16);
}

void NetBuffer_WriteInt32(NetBuffer* buffer, int32_t value) {
  NetBits_WriteBits(buffer, value, 32);
}

void NetBuffer_WriteData(NetBuffer* buffer, const char* bytes, int16_t count) {
  for (int32_t i = 0; i < count; ++i) {
    // Through unsigned char a byte such as 0xE9 arrives as 233; where char is signed it would be
    // -23 and fail the range check.
    NetBuffer_WriteUnsignedByte(buffer, static_cast<unsigned char>(bytes[i]));
  }
}

void NetBuffer_WriteString(NetBuffer* buffer, const char* text) {
  if (text == nullptr) {
    NetBuffer_WriteUnsignedByte(buffer, 0);
    return;
  }
  // Nothing beyond the characters that can go out is scanned.
  int32_t length = 0;
  while (length < NET_STRING_BUFFER_SIZE && text[length] != '\0') {
    ++length;
  }
  if (length >= NET_STRING_BUFFER_SIZE) {
    Net_Error("NetBuffer_WriteString: String too long.");
    // A text of 1024 or more characters stops the scan at 1024; with 1023 here, length + 1 is
    // exactly the 1024 bytes of tString.
    length = NET_MAXSTRING_CHARS;
  }
  char tString[NET_STRING_BUFFER_SIZE];
  SafeStrncpyz(tString, text, NET_STRING_BUFFER_SIZE);
  NetBuffer_WriteData(buffer, tString, static_cast<int16_t>(length + 1));
}

int32_t NetBuffer_ReadSignedByte(NetBuffer* buffer) {
  return ReadSigned<int8_t>(buffer);
}

int32_t NetBuffer_ReadUnsignedByte(NetBuffer* buffer) {
  return ReadRaw(buffer, 8);
}

int32_t NetBuffer_ReadInt16(NetBuffer* buffer) {
  return ReadSigned<int16_t>(buffer);
}

int32_t NetBuffer_ReadUInt16(NetBuffer* buffer) {
  return ReadRaw(buffer, 16);
}

int32_t NetBuffer_ReadInt32(NetBuffer* buffer) {
  return ReadRaw(buffer, 32);
}

void NetBuffer_ReadData(NetBuffer* buffer, char* bytes, int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    // An overrun does not end the loop: bytes past the written data are stored as -1, so the
    // caller has to compare readcount with cursize.
    bytes[i] = static_cast<char>(NetBuffer_ReadSignedByte(buffer));
  }
}

const char* NetBuffer_ReadString(NetBuffer* buffer) {
  static char tString[NET_STRING_BUFFER_SIZE];
  int32_t length = 0;
  while (length < NET_MAXSTRING_CHARS) {
    int32_t c = NetBuffer_ReadUnsignedByte(buffer);
    if (c == -1 || c == 0) {
      break;
    }
    if (c > 127) {
      c = '.';
    }
    tString[length++] = static_cast<char>(c);
  }
  tString[length] = '\0';
  return tString;
}

int32_t NetBuffer_PeekBits(const NetBuffer* buffer, int32_t bitOffset, int16_t count) {
  // The offset is passed by pointer, so a local copy takes part in the read and the buffer's
  // cursor is left alone. The bound is maxsize, not cursize, so bits past the written data can be
  // returned.
  int32_t tBitOffset = bitOffset;
  return GetBitsBounded(buffer->data, buffer->maxsize, &tBitOffset, count);
}
