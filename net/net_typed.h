#pragma once

#include <cstdint>

#include <skelvin/net/net_buffer.h>

// Fixed-width numbers, byte runs, terminated strings and a look-ahead read over a NetBuffer.
// A typed value on the wire is nothing but its bits, least significant first, with no tag.

// Longest string that goes out whole, and the size of the string buffers with the terminator.
inline constexpr int32_t NET_MAXSTRING_CHARS = 1023;
inline constexpr int32_t NET_STRING_BUFFER_SIZE = NET_MAXSTRING_CHARS + 1;

// The number writers report a value outside their range and then write its low bits anyway.
void NetBuffer_WriteUnsignedByte(NetBuffer* buffer, int32_t value);
void NetBuffer_WriteSignedByte(NetBuffer* buffer, int32_t value);
void NetBuffer_WriteInt16(NetBuffer* buffer, int32_t value);
void NetBuffer_WriteUInt16(NetBuffer* buffer, int32_t value);
void NetBuffer_WriteInt32(NetBuffer* buffer, int32_t value);
void NetBuffer_WriteData(NetBuffer* buffer, const char* bytes, int16_t count);
// A null text goes out as the empty string; a text of 1024 or more characters is reported and
// goes out as its first 1023 characters and the terminator.
void NetBuffer_WriteString(NetBuffer* buffer, const char* text);

// The number readers return -1 when the read went past the written data (readcount > cursize).
int32_t NetBuffer_ReadSignedByte(NetBuffer* buffer);
int32_t NetBuffer_ReadUnsignedByte(NetBuffer* buffer);
int32_t NetBuffer_ReadInt16(NetBuffer* buffer);
int32_t NetBuffer_ReadUInt16(NetBuffer* buffer);
int32_t NetBuffer_ReadInt32(NetBuffer* buffer);
void NetBuffer_ReadData(NetBuffer* buffer, char* bytes, int32_t count);
// Returns the reader's own static text, valid until the next call; bytes 128 to 255 come back
// as '.', and at most 1023 characters are taken.
const char* NetBuffer_ReadString(NetBuffer* buffer);

// Reads `count` bits at `bitOffset` without moving the buffer's cursor or sizes.
int32_t NetBuffer_PeekBits(const NetBuffer* buffer, int32_t bitOffset, int16_t count);
