#pragma once

#include <cstdint>

// CRC-32C (the Castagnoli polynomial 0x1EDC6F41, reflected 0x82F63B78; initial value and final
// xor 0xFFFFFFFF): the checksum of a datagram and of a whole world update. "123456789" gives
// 0xE3069283. The x86-64 CRC32 instruction is used where the processor has it; every other host
// takes a table path with the same results.

uint32_t Crc32c_Compute(const uint8_t* bytes, int32_t size);

// Continues a checksum over more bytes: Crc32c_Extend(Crc32c_Compute(a), b) equals the checksum of
// a followed by b. Crc32c_Extend(0, ...) is Crc32c_Compute.
uint32_t Crc32c_Extend(uint32_t crc, const uint8_t* bytes, int32_t size);

// The table path alone, for tests that compare the two.
uint32_t Crc32c_ExtendPortable(uint32_t crc, const uint8_t* bytes, int32_t size);
