#pragma once

// The records that the datagram fuzz targets read from an input, one after another:
//
//   prefix  the target's own bytes before each record (a client slot, a source), or none
//   u8      flags: bit 0 seals the datagram again (a fresh checksum), so that changed fields get
//           past the checksum to the checks behind it; the other bits are the target's
//   u16     length, little-endian, then that many bytes of datagram (fewer when the input ends)
//
// A record whose prefix, flags or length the input cuts short ends the run. The seed writers
// build their inputs with DatagramRecord_Append, so what they write is what the reader takes.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

#include <skelvin/delivery/datagram.h>

struct DatagramRecord {
  const uint8_t* prefix;       // the record's prefix bytes, inside the input
  uint8_t flags;               // the record's flags
  std::vector<uint8_t> bytes;  // the datagram, sealed again when flag bit 0 asks for it
};

// Reads the record at *at, with `prefixBytes` bytes of prefix, and moves *at past it. False at
// the end of the run, leaving *record as it was.
inline bool DatagramRecord_Next(const uint8_t* data, size_t size, size_t prefixBytes, size_t* at,
                                DatagramRecord* record) {
  if (*at > size || size - *at < prefixBytes + 3) {
    return false;
  }
  const uint8_t* header = data + *at;
  const size_t length = header[prefixBytes + 1] | (size_t{header[prefixBytes + 2]} << 8);
  *at += prefixBytes + 3;
  const size_t take = std::min(length, size - *at);
  record->prefix = header;
  record->flags = header[prefixBytes];
  record->bytes.assign(data + *at, data + *at + take);
  *at += take;
  if ((record->flags & 1u) != 0) {
    Datagram_Seal(record->bytes.data(), static_cast<int32_t>(record->bytes.size()));
  }
  return true;
}

// Appends a record of these prefix bytes, flags and datagram (at most 65535 bytes) to `input`.
inline void DatagramRecord_Append(std::vector<uint8_t>& input,
                                  std::initializer_list<uint8_t> prefix, uint8_t flags,
                                  const uint8_t* bytes, size_t size) {
  input.insert(input.end(), prefix);
  input.push_back(flags);
  input.push_back(static_cast<uint8_t>(size));
  input.push_back(static_cast<uint8_t>(size >> 8));
  input.insert(input.end(), bytes, bytes + size);
}

// Writes one seed input to folder/name, or ends the process when it cannot.
inline void DatagramRecord_WriteSeed(const std::string& folder, const std::string& name,
                                     const std::vector<uint8_t>& input) {
  std::FILE* file = std::fopen((folder + "/" + name).c_str(), "wb");
  if (file == nullptr || std::fwrite(input.data(), 1, input.size(), file) != input.size()) {
    std::abort();
  }
  std::fclose(file);
}
