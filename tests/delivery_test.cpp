/*
 * Tests the delivery layer's datagram code from the outside: CRC-32C values, the bytes of update
 * fragments and reports, the drop codes for bad fields, and the state kept for sequences, loss,
 * send times and round trips. The datagram tests share one path: a Sample function gives a valid
 * struct, a Write function turns it into bytes, and a Read function runs the header reader and
 * then the body reader. A field is changed either in the struct before writing or in the finished
 * bytes; the second way needs Reseal, or the checksum check answers first and hides the check
 * under test. The sequence tests build their own state, feed it 16-bit sequences, often across the
 * wrap at 65,536, and compare it with values worked out independently. Random generators have
 * fixed seeds, so a failure repeats.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <skelvin/delivery/crc32c.h>
#include <skelvin/delivery/datagram.h>

// The datagram format of the delivery layer: checksums, the layout, the checks on every field,
// sequence numbers and acks.
namespace {

// Takes the characters without a terminating zero, so "123456789" gives nine bytes, as the
// checksum vector needs.
std::vector<uint8_t> Bytes(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

TEST(Crc32cTest, MatchesTheStandardVectorsOnBothPaths) {
  struct Case {
    std::vector<uint8_t> bytes;
    uint32_t crc;
  };
  std::vector<uint8_t> incrementing(32);
  for (size_t i = 0; i < incrementing.size(); ++i) {
    incrementing[i] = static_cast<uint8_t>(i);
  }
  const Case cases[] = {
      {Bytes("123456789"), 0xE3069283u},
      {std::vector<uint8_t>(32, 0x00), 0x8A9136AAu},
      {std::vector<uint8_t>(32, 0xFF), 0x62A8AB43u},
      {incrementing, 0x46DD794Eu},
      {{}, 0x00000000u},
  };
  for (const Case& c : cases) {
    const auto size = static_cast<int32_t>(c.bytes.size());
    // Compute must equal the portable routine started from 0. For the empty case the size is 0 and
    // data() may be null, so both must return 0 without reading through the pointer.
    EXPECT_EQ(Crc32c_Compute(c.bytes.data(), size), c.crc);
    EXPECT_EQ(Crc32c_ExtendPortable(0, c.bytes.data(), size), c.crc);
  }
}

TEST(Crc32cTest, PathsAgreeAndExtendContinuesAtAnySplit) {
  // The fixed seed gives the same 3,000 bytes on each run, so a size or split printed by a failure
  // can be tried again.
  std::mt19937 random(7);
  std::vector<uint8_t> bytes(3000);
  for (uint8_t& b : bytes) {
    b = static_cast<uint8_t>(random());
  }
  // The sizes lie on either side of 8 and 64, so code that works in blocks of those lengths meets
  // no leftover bytes, one leftover byte and one byte less than a block.
  for (int32_t size : {1, 7, 8, 9, 63, 64, 65, 1200, 3000}) {
    const uint32_t whole = Crc32c_Compute(bytes.data(), size);
    EXPECT_EQ(Crc32c_ExtendPortable(0, bytes.data(), size), whole) << size;
    // Split 0 continues from the checksum of nothing, which is 0, and size - 1 leaves a single
    // byte for the second call. For size 1, split 1 leaves an empty remainder, which must not
    // change the checksum.
    for (int32_t split : {0, 1, size / 3, size - 1}) {
      const uint32_t first = Crc32c_Compute(bytes.data(), split);
      EXPECT_EQ(Crc32c_Extend(first, bytes.data() + split, size - split), whole)
          << size << " split at " << split;
    }
  }
}

// Largest datagram in bytes, largest update size in bytes and largest fragment count, in that
// order. The tests go one past each: 1,201 bytes, an update of 1'577'138 and 4,097 fragments.
constexpr DatagramLimits kLimits{1200, 1'577'137, 4096};

// The valid starting point that the field cases alter. 2,500 bytes in fragments of 1,000 make
// three fragments, the last with 500 bytes, so size, fragment size and count must change together
// to stay consistent. The multi-byte values mostly have different bytes, which makes a swapped
// byte order or a misplaced field show up in the layout test.
UpdateFragmentHeader SampleFragment() {
  UpdateFragmentHeader fragment{};
  fragment.tick = 0x01020304u;
  fragment.baseline = 0x01020300u;
  fragment.updateSize = 2500;
  fragment.updateCrc = 0xA1B2C3D4u;
  fragment.targetHash = 0x1122334455667788ull;
  fragment.wallCount = 0x0203;
  fragment.sectorCount = 0x0405;
  fragment.fragmentIndex = 1;
  fragment.fragmentCount = 3;
  fragment.fragmentSize = 1000;
  fragment.parityGroup = 2;
  fragment.flags = 0;
  return fragment;
}

// Returns a sealed datagram cut to the size the writer reports. The fragment goes to the writer as
// it is, even when a field is out of range, because the tests need such datagrams to reach the
// reader. The payload is a pattern of i * 7 in its low 8 bits.
std::vector<uint8_t> WriteFragment(const UpdateFragmentHeader& fragment, int32_t payloadSize) {
  std::vector<uint8_t> payload(static_cast<size_t>(payloadSize));
  for (size_t i = 0; i < payload.size(); ++i) {
    payload[i] = static_cast<uint8_t>(i * 7);
  }
  std::vector<uint8_t> out(DATAGRAM_MAX_BYTES);
  const DatagramHeader header{DATAGRAM_UPDATE, 0xBEEF, 0xCAFE, 0x80000001u};
  const int32_t size =
      Datagram_WriteUpdateFragment(out.data(), static_cast<int32_t>(out.size()), &header, &fragment,
                                   payload.data(), payloadSize);
  // The buffer starts at the largest datagram size; without the cut, the unused tail would count
  // as payload and the reader would see a wrong length.
  out.resize(static_cast<size_t>(size));
  return out;
}

// A changed datagram gets a valid checksum again, so that the checks behind it are reached.
void Reseal(std::vector<uint8_t>& bytes) {
  Datagram_Seal(bytes.data(), static_cast<int32_t>(bytes.size()));
}

// Runs the two readers in the order a receiver needs: the header first, and the fragment only if
// the header was accepted. The first drop code is returned unchanged, so a test can tell which
// check refused the datagram. The payload pointer is not handed back, only its size.
int32_t ReadFragment(const std::vector<uint8_t>& bytes, UpdateFragmentHeader* fragment,
                     int32_t* payloadSize) {
  DatagramHeader header;
  const auto size = static_cast<int32_t>(bytes.size());
  const int32_t result = Datagram_ReadHeader(bytes.data(), size, &kLimits, &header);
  if (result != DELIVERY_ACCEPTED) {
    return result;
  }
  const uint8_t* payload = nullptr;
  return Datagram_ReadUpdateFragment(bytes.data(), size, &kLimits, fragment, &payload, payloadSize);
}

TEST(DatagramTest, UpdateFragmentLaysOutLittleEndianAndReadsBack) {
  const std::vector<uint8_t> bytes = WriteFragment(SampleFragment(), 1000);
  ASSERT_EQ(bytes.size(), size_t{UPDATE_HEADER_BYTES + 1000});
  // The header is 54 bytes: 18 common to the datagram, then 36 for the fragment. Multi-byte fields
  // go low byte first, so sequence 0xBEEF is EF BE and the size 2500 (0x09C4) is C4 09 00 00.
  const uint8_t expected[UPDATE_HEADER_BYTES] = {'S',  'K',
                                                 'V',  'D',
                                                 0,    0,
                                                 0,    0,  // protocol, checksum (compared below)
                                                 3,    DATAGRAM_UPDATE,
                                                 0xEF, 0xBE,
                                                 0xFE, 0xCA,
                                                 0x01, 0x00,
                                                 0x00, 0x80,  // ver kind seq ack bits
                                                 0x04, 0x03,
                                                 0x02, 0x01,
                                                 0x00, 0x03,
                                                 0x02, 0x01,  // tick, baseline
                                                 0xC4, 0x09,
                                                 0x00, 0x00,
                                                 0xD4, 0xC3,
                                                 0xB2, 0xA1,  // size 2500, crc
                                                 0x88, 0x77,
                                                 0x66, 0x55,
                                                 0x44, 0x33,
                                                 0x22, 0x11,  // hash
                                                 0x03, 0x02,
                                                 0x05, 0x04,
                                                 0x01, 0x00,
                                                 0x03, 0x00,  // walls, sectors, index, count
                                                 0xE8, 0x03,
                                                 2,    0};  // fragment size, parity group, flags
  // Bytes 4 to 7 hold the checksum, for which the table only has zeros; they are compared
  // separately below.
  for (int32_t i = 0; i < UPDATE_HEADER_BYTES; ++i) {
    if (i < 4 || i >= 8) {
      EXPECT_EQ(bytes[static_cast<size_t>(i)], expected[i]) << "byte " << i;
    }
  }
  // The checksum covers everything from byte 8 on, so neither the protocol id nor the checksum
  // field itself is part of it.
  const uint32_t crc = Crc32c_Compute(bytes.data() + 8, static_cast<int32_t>(bytes.size()) - 8);
  // The top byte is widened to uint32_t first, since shifting a promoted int by 24 could reach the
  // sign bit. It also makes the whole expression unsigned, like the computed value.
  EXPECT_EQ(bytes[4] | (bytes[5] << 8) | (bytes[6] << 16) | (uint32_t{bytes[7]} << 24), crc);

  UpdateFragmentHeader read{};
  int32_t payloadSize = 0;
  ASSERT_EQ(ReadFragment(bytes, &read, &payloadSize), DELIVERY_ACCEPTED);
  const UpdateFragmentHeader sample = SampleFragment();
  EXPECT_EQ(read.tick, sample.tick);
  EXPECT_EQ(read.baseline, sample.baseline);
  EXPECT_EQ(read.targetHash, sample.targetHash);
  EXPECT_EQ(read.updateCrc, sample.updateCrc);
  EXPECT_EQ(read.fragmentIndex, 1);
  EXPECT_EQ(payloadSize, 1000);
}

// Each field out of range, once the checksum is valid again, and what the reader says.
TEST(DatagramTest, EveryFieldOfAnUpdateFragmentIsChecked) {
  // One changed field set, the payload length to write with it and the result expected. `change`
  // is a plain function pointer, so its lambdas cannot capture anything and must set every value
  // they need themselves.
  struct Case {
    const char* what;
    void (*change)(UpdateFragmentHeader&);
    int32_t payload;  // bytes carried
    int32_t expected;
  };
  // Without the erasure flag, a parity group of 2 splits the three data fragments into {0, 1} and
  // {2}. Indexes 3 and 4 are then the parity of those groups, and 5 is the first index with no
  // meaning. Parity is as long as the longest fragment of its group, hence 500 bytes for index 4.
  const Case cases[] = {
      {"valid middle fragment", [](UpdateFragmentHeader&) {}, 1000, DELIVERY_ACCEPTED},
      {"last fragment", [](UpdateFragmentHeader& f) { f.fragmentIndex = 2; }, 500,
       DELIVERY_ACCEPTED},
      {"parity of the second group (the last fragment alone)",
       [](UpdateFragmentHeader& f) { f.fragmentIndex = 4; }, 500, DELIVERY_ACCEPTED},
      {"payload one byte short", [](UpdateFragmentHeader&) {}, 999, DROP_TOO_SHORT},
      {"payload one byte long", [](UpdateFragmentHeader&) {}, 1001, DROP_TOO_LONG},
      {"index past the parity", [](UpdateFragmentHeader& f) { f.fragmentIndex = 5; }, 1000,
       DROP_FIELD},
      {"no tick", [](UpdateFragmentHeader& f) { f.tick = DELIVERY_NO_TICK; }, 1000, DROP_FIELD},
      {"baseline not older", [](UpdateFragmentHeader& f) { f.baseline = f.tick; }, 1000,
       DROP_FIELD},
      {"empty baseline", [](UpdateFragmentHeader& f) { f.baseline = DELIVERY_NO_TICK; }, 1000,
       DELIVERY_ACCEPTED},
      {"size zero", [](UpdateFragmentHeader& f) { f.updateSize = 0; }, 1000, DROP_FIELD},
      {"size over the limit",
       [](UpdateFragmentHeader& f) {
         // The count is raised along with the size: 1'577'138 bytes in fragments of 1,000 give
         // 1,578. With the old count of 3 the mismatch alone would cause the drop, and the size
         // limit would go untested.
         f.updateSize = 1'577'138;
         f.fragmentCount = 1578;
       },
       1000, DROP_FIELD},
      {"count that the size does not give", [](UpdateFragmentHeader& f) { f.fragmentCount = 4; },
       1000, DROP_FIELD},
      {"count zero", [](UpdateFragmentHeader& f) { f.fragmentCount = 0; }, 1000, DROP_FIELD},
      {"count over the limit",
       [](UpdateFragmentHeader& f) {
         // One byte per fragment makes 4,097 the right count for this size, so the limit of 4,096
         // is the only thing left to refuse it.
         f.updateSize = 4097;
         f.fragmentSize = 1;
         f.fragmentCount = 4097;
       },
       1, DROP_FIELD},
      {"fragment size zero", [](UpdateFragmentHeader& f) { f.fragmentSize = 0; }, 1000, DROP_FIELD},
      {"fragment size past the datagram",
       [](UpdateFragmentHeader& f) {
         // With a 54-byte header this is 1,147, one more than fits in 1,200 bytes. 2,500 bytes
         // still need three fragments of that size, so the count stays correct.
         f.fragmentSize = 1200 - UPDATE_HEADER_BYTES + 1;
         f.fragmentCount = 3;
       },
       1000, DROP_FIELD},
      {"parity group too large", [](UpdateFragmentHeader& f) { f.parityGroup = 65; }, 1000,
       DROP_FIELD},
      {"unknown flag", [](UpdateFragmentHeader& f) { f.flags = 0x04; }, 1000, DROP_FIELD},
      // Erasure coding: the parity group byte holds the blocks, indexes past the data are repair
      // symbols of fragment-size bytes, as many as the field has for their block.
      {"erasure repair symbol",
       [](UpdateFragmentHeader& f) {
         // One block holds all three data fragments, so index 3 is its first repair symbol. It
         // carries the full 1,000 bytes.
         f.flags = UPDATE_FLAG_ERASURE;
         f.parityGroup = 1;
         f.fragmentIndex = 3;
       },
       1000, DELIVERY_ACCEPTED},
      {"erasure: the last data fragment",
       [](UpdateFragmentHeader& f) {
         // Data fragments keep their own length under erasure coding: index 2 carries the
         // remaining 500 bytes.
         f.flags = UPDATE_FLAG_ERASURE;
         f.parityGroup = 1;
         f.fragmentIndex = 2;
       },
       500, DELIVERY_ACCEPTED},
      {"erasure: a repair symbol as short as the last fragment",
       [](UpdateFragmentHeader& f) {
         // Unlike the parity of a group that holds only the last fragment, a repair symbol never
         // shrinks to 500 bytes, so the same length that passes for index 4 with parity is too
         // short here.
         f.flags = UPDATE_FLAG_ERASURE;
         f.parityGroup = 1;
         f.fragmentIndex = 3;
       },
       500, DROP_TOO_SHORT},
      {"erasure: the last repair symbol of the field (3 + 252 = 255)",
       [](UpdateFragmentHeader& f) {
         // A block has 255 symbols in all. Three are data, which leaves 252 for repair at indexes
         // 3 to 254, and this is index 254.
         f.flags = UPDATE_FLAG_ERASURE;
         f.parityGroup = 1;
         f.fragmentIndex = 3 + 251;
       },
       1000, DELIVERY_ACCEPTED},
      {"erasure: a repair symbol past the field",
       [](UpdateFragmentHeader& f) {
         // Index 255 would be the 253rd repair symbol of a block that has room for 252.
         f.flags = UPDATE_FLAG_ERASURE;
         f.parityGroup = 1;
         f.fragmentIndex = 3 + 252;
       },
       1000, DROP_FIELD},
      {"erasure: three blocks of one fragment, each with 254 repair symbols",
       [](UpdateFragmentHeader& f) {
         // Each block has one data fragment and so 255 - 1 = 254 repair symbols, 762 in total.
         // They take indexes 3 to 764, and this is the last one. The bound therefore depends on
         // the number of blocks, not just on the fragment count.
         f.flags = UPDATE_FLAG_ERASURE;
         f.parityGroup = 3;
         f.fragmentIndex = 3 + 3 * 254 - 1;
       },
       1000, DELIVERY_ACCEPTED},
      {"erasure: no blocks",
       [](UpdateFragmentHeader& f) {
         f.flags = UPDATE_FLAG_ERASURE;
         f.parityGroup = 0;
       },
       1000, DROP_FIELD},
      {"erasure: more blocks than fragments",
       [](UpdateFragmentHeader& f) {
         // Four blocks for three fragments would leave a block without data.
         f.flags = UPDATE_FLAG_ERASURE;
         f.parityGroup = 4;
       },
       1000, DROP_FIELD},
      {"erasure: a block of more than 128 fragments",
       [](UpdateFragmentHeader& f) {
         // The same byte holds a group size for parity and a block count here, so 1 means that all
         // 129 fragments fall into a single block, one more than a block may have. Size, fragment
         // size and count agree, so nothing else is wrong.
         f.flags = UPDATE_FLAG_ERASURE;
         f.parityGroup = 1;
         f.updateSize = 129;
         f.fragmentSize = 1;
         f.fragmentCount = 129;
         f.fragmentIndex = 0;
       },
       1, DROP_FIELD},
      {"erasure: 129 fragments in two blocks",
       [](UpdateFragmentHeader& f) {
         // The same 129 fragments as above, but spread over two blocks, so that neither needs more
         // than 65.
         f.flags = UPDATE_FLAG_ERASURE;
         f.parityGroup = 2;
         f.updateSize = 129;
         f.fragmentSize = 1;
         f.fragmentCount = 129;
         f.fragmentIndex = 0;
       },
       1, DELIVERY_ACCEPTED},
      {"erasure-coded slice of a full update",
       [](UpdateFragmentHeader& f) {
         // A full update must have no baseline and must use erasure coding; the next two cases
         // each break one of these rules. Index 4 is the second repair symbol of the only block.
         f.flags = UPDATE_FLAG_FULL | UPDATE_FLAG_ERASURE;
         f.baseline = DELIVERY_NO_TICK;
         f.parityGroup = 1;
         f.fragmentIndex = 4;
       },
       1000, DELIVERY_ACCEPTED},
      {"full update with a baseline", [](UpdateFragmentHeader& f) { f.flags = UPDATE_FLAG_FULL; },
       1000, DROP_FIELD},
      {"full update with parity",
       [](UpdateFragmentHeader& f) {
         // The baseline is cleared here so that the missing erasure flag is what the reader
         // objects to.
         f.flags = UPDATE_FLAG_FULL;
         f.baseline = DELIVERY_NO_TICK;
       },
       1000, DROP_FIELD},
      {"wall count past the walls", [](UpdateFragmentHeader& f) { f.wallCount = 16384; }, 1000,
       DROP_FIELD},
      {"sector count past the sectors", [](UpdateFragmentHeader& f) { f.sectorCount = 4096; }, 1000,
       DROP_FIELD},
  };
  for (const Case& c : cases) {
    // Each case starts from a new sample, so a change cannot leak into the next one.
    UpdateFragmentHeader fragment = SampleFragment();
    c.change(fragment);
    const std::vector<uint8_t> bytes = WriteFragment(fragment, c.payload);
    UpdateFragmentHeader read{};
    int32_t payloadSize = -1;
    EXPECT_EQ(ReadFragment(bytes, &read, &payloadSize), c.expected) << c.what;
  }
}

TEST(DatagramTest, HeaderChecksComeBeforeAnyField) {
  const std::vector<uint8_t> good = WriteFragment(SampleFragment(), 1000);
  UpdateFragmentHeader read{};
  int32_t payloadSize = 0;
  // Every single flipped bit is caught: the protocol id by its value, all else by the checksum.
  for (size_t byte = 0; byte < good.size(); byte += 37) {
    std::vector<uint8_t> bytes = good;
    // A new copy is made for each position, so exactly one bit differs from the good datagram.
    // Nothing is resealed, because the stale checksum is what must be noticed.
    bytes[byte] ^= 0x10;
    // Only byte 0 is below 4 here, as the next position is 37. The checksum does not cover the
    // protocol id, so a flip there leaves it valid and needs its own check.
    const int32_t expected = byte < 4 ? DROP_PROTOCOL : DROP_CHECKSUM;
    EXPECT_EQ(ReadFragment(bytes, &read, &payloadSize), expected) << "byte " << byte;
  }
  // Every truncation is refused without reading past the end.
  for (size_t size = 0; size < good.size(); size += 53) {
    std::vector<uint8_t> bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(size));
    // Only acceptance is ruled out, since the drop code may depend on where the cut falls.
    EXPECT_NE(ReadFragment(bytes, &read, &payloadSize), DELIVERY_ACCEPTED) << size;
  }
  std::vector<uint8_t> bytes = good;
  for (const uint8_t version : {uint8_t{2}, uint8_t{4}}) {  // the version before, and after
    // Byte 8 is the version, and 3 is the one accepted. Both neighbours must be refused, so the
    // check is for equality and not for a minimum. Without the reseal the result would be
    // DROP_CHECKSUM.
    bytes[8] = version;
    Reseal(bytes);
    EXPECT_EQ(ReadFragment(bytes, &read, &payloadSize), DROP_VERSION) << int{version};
  }
  for (const uint8_t kind :
       {uint8_t{0}, uint8_t{DATAGRAM_CONNECT_REQUEST}, uint8_t{DATAGRAM_KEEPALIVE}, uint8_t{200}}) {
    // Starting from the good bytes again also undoes the version 4 left by the loop above, which
    // would be refused before the kind matters.
    bytes = good;
    bytes[9] = kind;
    Reseal(bytes);
    EXPECT_EQ(ReadFragment(bytes, &read, &payloadSize), DROP_KIND) << int{kind};
  }
  bytes = good;
  // The added byte is zero and the checksum is not renewed, so DROP_TOO_LONG also shows that the
  // length is checked before the checksum.
  bytes.resize(1201);
  EXPECT_EQ(ReadFragment(bytes, &read, &payloadSize), DROP_TOO_LONG);
  // Sealing writes only the checksum, and nothing at all into a datagram shorter than a header.
  bytes = good;
  // Breaks one byte of the checksum so that sealing has something to restore. Comparing the whole
  // datagram then also proves that no other byte was touched.
  bytes[DATAGRAM_AT_CHECKSUM] ^= 0xff;
  Reseal(bytes);
  EXPECT_EQ(bytes, good);
  // One byte short of a header, the longest datagram that sealing must leave alone.
  std::vector<uint8_t> shortOne(good.begin(), good.begin() + DATAGRAM_HEADER_BYTES - 1);
  const std::vector<uint8_t> before = shortOne;
  Reseal(shortOne);
  EXPECT_EQ(shortOne, before);
}

// A valid report with two blocks that differ in shape: ten bits from fragment 3 on with a
// baseline, and a single bit without one. Only the first and last bit of the first block are set,
// so its bitmap needs a second byte and a reader that drops that byte is caught.
ReportBody SampleReport() {
  ReportBody report{};
  report.clientId = 0x0102;
  report.ackDelay = 0x0304;
  report.newest = 100;
  report.heldBits = 0x5;
  report.flags = REPORT_FLAG_SLICES_LOST;
  report.blockCount = 2;
  report.blocks[0] = FragmentBlock{99, 97, 3, 10, {}};
  FragmentBlock_Set(&report.blocks[0], 0);
  FragmentBlock_Set(&report.blocks[0], 9);
  report.blocks[1] = FragmentBlock{101, DELIVERY_NO_TICK, 0, 1, {}};
  return report;
}

// The buffer is larger than the report needs, and the result is cut to the size returned by the
// writer, as the reader compares the datagram's length with what its blocks take up.
std::vector<uint8_t> WriteReport(const ReportBody& report) {
  std::vector<uint8_t> out(2000);
  const DatagramHeader header{DATAGRAM_REPORT, 1, 2, 3};
  const int32_t size =
      Datagram_WriteReport(out.data(), static_cast<int32_t>(out.size()), &header, &report);
  out.resize(static_cast<size_t>(size));
  return out;
}

// Like ReadFragment, this stops at the first drop code, so the report reader only sees datagrams
// whose header was accepted.
int32_t ReadReport(const std::vector<uint8_t>& bytes, ReportBody* report) {
  DatagramHeader header;
  const auto size = static_cast<int32_t>(bytes.size());
  const int32_t result = Datagram_ReadHeader(bytes.data(), size, &kLimits, &header);
  return result != DELIVERY_ACCEPTED ? result : Datagram_ReadReport(bytes.data(), size, report);
}

TEST(DatagramTest, ReportCarriesHeldTicksAndBlocks) {
  const std::vector<uint8_t> bytes = WriteReport(SampleReport());
  // Ten bits take two bytes and one bit takes one, each bitmap after its own block header.
  ASSERT_EQ(bytes.size(),
            size_t{REPORT_HEADER_BYTES + BLOCK_HEADER_BYTES + 2 + BLOCK_HEADER_BYTES + 1});
  // The low byte of 0x0102, which confirms the byte order apart from the reader, since a writer
  // and reader wrong in the same way would still agree.
  EXPECT_EQ(bytes[REPORT_AT_CLIENT_ID], 0x02);
  EXPECT_EQ(bytes[REPORT_AT_NEWEST], 100);
  EXPECT_EQ(bytes[REPORT_AT_BLOCK_COUNT], 2);
  EXPECT_EQ(bytes[REPORT_AT_FLAGS], 1);
  ReportBody read{};
  ASSERT_EQ(ReadReport(bytes, &read), DELIVERY_ACCEPTED);
  EXPECT_EQ(read.clientId, 0x0102);
  EXPECT_EQ(read.ackDelay, 0x0304);
  EXPECT_EQ(read.newest, 100u);
  EXPECT_EQ(read.heldBits, 0x5u);
  EXPECT_EQ(read.flags, REPORT_FLAG_SLICES_LOST);
  ASSERT_EQ(read.blockCount, 2);
  EXPECT_EQ(read.blocks[0].tick, 99u);
  EXPECT_EQ(read.blocks[0].baseline, 97u);
  EXPECT_EQ(read.blocks[0].first, 3);
  EXPECT_EQ(read.blocks[0].bitCount, 10);
  // All ten bits are compared, so a bit that was set by mistake fails as well as one that was
  // lost.
  for (int32_t i = 0; i < 10; ++i) {
    EXPECT_EQ(FragmentBlock_Has(&read.blocks[0], i), i == 0 || i == 9) << i;
  }
  EXPECT_EQ(read.blocks[1].baseline, DELIVERY_NO_TICK);
}

TEST(DatagramTest, EveryFieldOfAReportIsChecked) {
  const std::vector<uint8_t> good = WriteReport(SampleReport());
  struct Case {
    const char* what;
    void (*change)(std::vector<uint8_t>&);
    int32_t expected;
  };
  // These cases edit the finished bytes at their offsets instead of the struct. The first block's
  // bitmap starts at REPORT_HEADER_BYTES + BLOCK_HEADER_BYTES; its second byte holds bits 8 and 9,
  // so the 0x04 set there is bit 10, the first one past the count of 10.
  const Case cases[] = {
      {"an unknown flag", [](std::vector<uint8_t>& b) { b[REPORT_AT_FLAGS] = 0x03; }, DROP_FIELD},
      {"more blocks than allowed",
       [](std::vector<uint8_t>& b) { b[REPORT_AT_BLOCK_COUNT] = REPORT_MAX_BLOCKS + 1; },
       DROP_FIELD},
      {"a block more than the bytes hold",
       [](std::vector<uint8_t>& b) { b[REPORT_AT_BLOCK_COUNT] = 3; }, DROP_TOO_SHORT},
      {"a block less than the bytes hold",
       [](std::vector<uint8_t>& b) { b[REPORT_AT_BLOCK_COUNT] = 1; }, DROP_TOO_LONG},
      {"held bits without a newest tick",
       [](std::vector<uint8_t>& b) { std::memset(&b[REPORT_AT_NEWEST], 0xff, 4); }, DROP_FIELD},
      {"held ticks below tick 0",
       [](std::vector<uint8_t>& b) {
         // Held bit i stands for tick newest - 1 - i. With newest at 1, bit 0 would be tick 0, but
         // the 0x2 written here is bit 1 and would mean tick -1.
         std::memset(&b[REPORT_AT_NEWEST], 0, 4);
         b[REPORT_AT_NEWEST] = 1;
         b[REPORT_AT_HELD_BITS] = 0x2;
       },
       DROP_FIELD},
      {"block of zero bits",
       [](std::vector<uint8_t>& b) { b[REPORT_HEADER_BYTES + BLOCK_AT_BIT_COUNT] = 0; },
       DROP_FIELD},
      {"block whose baseline is not older",
       [](std::vector<uint8_t>& b) { b[REPORT_HEADER_BYTES + BLOCK_AT_BASELINE] = 99; },
       DROP_FIELD},
      {"block bits past its count",
       [](std::vector<uint8_t>& b) { b[REPORT_HEADER_BYTES + BLOCK_HEADER_BYTES + 1] |= 0x04; },
       DROP_FIELD},
      {"block past fragment 65535",
       [](std::vector<uint8_t>& b) {
         // Sets the block's first fragment to 65,535. Its ten bits would run to 65,544, more than
         // a 16-bit fragment index can express.
         b[REPORT_HEADER_BYTES + BLOCK_AT_FIRST] = 0xff;
         b[REPORT_HEADER_BYTES + BLOCK_AT_FIRST + 1] = 0xff;
       },
       DROP_FIELD},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = good;
    c.change(bytes);
    // The edit breaks the checksum, so without this every case would end in DROP_CHECKSUM.
    Reseal(bytes);
    ReportBody read{};
    EXPECT_EQ(ReadReport(bytes, &read), c.expected) << c.what;
  }
  for (size_t size = 0; size < good.size(); ++size) {
    std::vector<uint8_t> bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(size));
    // A cut datagram gets a valid checksum again, which leaves it to the length checks to refuse
    // it. Below 8 bytes there is no complete checksum field to write.
    if (size >= 8) {
      Reseal(bytes);
    }
    ReportBody read{};
    EXPECT_NE(ReadReport(bytes, &read), DELIVERY_ACCEPTED) << size;
  }
}

TEST(SequenceTest, NewerAcrossTheWrap) {
  // Newer means a forward distance of 1 to 32,767 modulo 65,536. From 65,500 to 10 it is 46, so 10
  // is newer although it is the smaller number.
  EXPECT_TRUE(Sequence_IsNewer(1, 0));
  EXPECT_TRUE(Sequence_IsNewer(0, 65535));
  EXPECT_TRUE(Sequence_IsNewer(10, 65500));
  EXPECT_FALSE(Sequence_IsNewer(65500, 10));
  EXPECT_FALSE(Sequence_IsNewer(7, 7));
  EXPECT_TRUE(Sequence_IsNewer(32767, 0));
  EXPECT_FALSE(Sequence_IsNewer(32768, 0));  // half the circle: not newer either way
  // 4 - 65,534 + 65,536 = 6; swapping the arguments only changes the sign.
  EXPECT_EQ(Sequence_Distance(4, 65534), 6);
  EXPECT_EQ(Sequence_Distance(65534, 4), -6);
}

// A window that starts at 65,500 and runs past the wrap with gaps, duplicates and late arrivals.
// Sequences are counted unwrapped here (65,500 to 65,556) and sent as their low 16 bits.
TEST(SequenceTest, WindowFindsDuplicatesAndStaleSequencesAcrossTheWrap) {
  SequenceWindow window;
  EXPECT_FALSE(SequenceWindow_Init(&window, 100));  // not a power of two
  ASSERT_TRUE(SequenceWindow_Init(&window, 64));
  auto wire = [](uint32_t counter) { return static_cast<uint16_t>(counter); };
  auto arrives = [](uint32_t counter) { return counter % 5 != 0; };  // every fifth is lost
  constexpr uint32_t kFirst = 65'500;
  constexpr uint32_t kLast = 65'556;  // wire sequence 20
  for (uint32_t counter = kFirst; counter <= kLast; ++counter) {
    if (arrives(counter)) {
      // The first check runs on a window with nothing recorded and must accept. Check only
      // answers; a sequence counts as seen after Record, so the two are called as a pair.
      ASSERT_EQ(SequenceWindow_Check(&window, wire(counter)), DELIVERY_ACCEPTED) << counter;
      SequenceWindow_Record(&window, wire(counter));
    }
  }
  EXPECT_EQ(window.newest, 20);
  // The 64 sequences the window covers, 65,493 to 65,556. The first seven lie before the first one
  // sent, and like the lost ones they were never recorded, so they are still accepted.
  for (uint32_t counter = kLast - 63; counter <= kLast; ++counter) {
    EXPECT_EQ(SequenceWindow_Check(&window, wire(counter)),
              counter >= kFirst && arrives(counter) ? DROP_DUPLICATE_SEQUENCE : DELIVERY_ACCEPTED)
        << counter;
  }
  // 65,492 is 64 behind the newest, the first to fall out of a window of 64.
  EXPECT_EQ(SequenceWindow_Check(&window, wire(kLast - 64)), DROP_STALE_SEQUENCE);
  uint16_t ack = 0;
  uint32_t bits = 0;
  SequenceWindow_Acks(&window, &ack, &bits);
  EXPECT_EQ(ack, 20);
  uint32_t expected = 0;
  for (uint32_t i = 0; i < 32; ++i) {
    // Bit i stands for the sequence i + 1 before the ack, so bit 0 is 65,555, which was lost. The
    // ack itself has no bit.
    if (arrives(kLast - 1 - i)) {
      expected |= 1u << i;
    }
  }
  EXPECT_EQ(bits, expected);
  // A late one fills its gap in the bits.
  SequenceWindow_Record(&window, wire(kLast - 1 - 1));  // 65,554 % 5 == 4: arrived already
  // 65,550 is six behind the newest, so it fills bit 5. An older sequence only marks its place and
  // does not move the window, which keeps the other bits where they were.
  SequenceWindow_Record(&window, wire(kLast - 6));      // 65,550: was lost
  SequenceWindow_Acks(&window, &ack, &bits);
  EXPECT_EQ(bits, expected | (1u << 5));
  // A jump further than the window forgets everything before it.
  SequenceWindow_Record(&window, 20 + 200);
  // Sequence 20 is now 200 behind, far outside the window of 64. None of the 32 before 220 has
  // arrived, so the bits below must be empty, with nothing left over from earlier sequences.
  EXPECT_EQ(SequenceWindow_Check(&window, 20), DROP_STALE_SEQUENCE);
  SequenceWindow_Acks(&window, &ack, &bits);
  EXPECT_EQ(ack, 220);
  EXPECT_EQ(bits, 0u);
}

// The loss meter on sequences that start near the wrap: the share and the mean run it finds for
// known patterns, reordering within its lag not taken for loss, an outage longer than the window
// not judged, and nothing measured before enough were judged.
TEST(SequenceTest, LossMeterFindsTheShareAndTheRunsOfLosses) {
  // `lost` decides for each sent index whether it is dropped. The expected run is the mean length
  // of a run of losses; for independent losses of 20 % it is 1 / (1 - 0.2) = 1.25.
  struct Case {
    const char* what;
    int32_t sent;
    bool (*lost)(int32_t i, std::mt19937* random);
    double share, run;  // expected, within 20 %
  };
  const Case cases[] = {
      {"nothing lost", 6000, [](int32_t, std::mt19937*) { return false; }, 0.0, 1.0},
      {"every 20th", 6000, [](int32_t i, std::mt19937*) { return i % 20 == 7; }, 0.05, 1.0},
      {"runs of 4 in 80", 6000, [](int32_t i, std::mt19937*) { return i % 80 < 4; }, 0.05, 4.0},
      {"20 % at random", 8000, [](int32_t, std::mt19937* random) { return (*random)() % 5 == 0; },
       0.20, 1.25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LossMeter meter;
    LossMeter_Init(&meter);
    std::mt19937 random(5);
    std::vector<uint16_t> arrivals;
    for (int32_t i = 0; i < c.sent; ++i) {
      if (!c.lost(i, &random)) {
        // The sequence wraps at i = 536, early in the stream, so nearly all of the measurement
        // lies beyond the wrap.
        arrivals.push_back(static_cast<uint16_t>(65'000 + i));
      }
    }
    // Every 10th arrival swaps with the next: reordered by one, not lost.
    for (size_t i = 0; i + 1 < arrivals.size(); i += 10) {
      std::swap(arrivals[i], arrivals[i + 1]);
    }
    for (size_t i = 0; i < arrivals.size(); ++i) {
      LossMeter_Arrived(&meter, arrivals[i]);
      // After 61 arrivals there must still be no figure, only the unmeasured mark.
      if (i == 60) {
        EXPECT_EQ(LossMeter_Loss(&meter), REPORT_LOSS_UNMEASURED);
      }
    }
    ASSERT_NE(LossMeter_Loss(&meter), REPORT_LOSS_UNMEASURED);
    // The reported share is in units of 1/65,536. The constant 0.002 is needed for the case
    // without loss, where 20 % of the share would leave no tolerance at all.
    EXPECT_NEAR(LossMeter_Loss(&meter) / 65536.0, c.share, 0.2 * c.share + 0.002);
    EXPECT_NEAR(static_cast<double>(LossMeter_Run(&meter)) / REPORT_LOSS_RUN_UNIT, c.run,
                0.2 * c.run);
    // An outage of 5,000 sequences is not judged: the share stays where it was.
    const int64_t judged = meter.judged;
    const uint16_t before = LossMeter_Loss(&meter);
    const auto after = static_cast<uint16_t>(65'000 + c.sent + 5'000);
    for (int32_t i = 0; i < 10; ++i) {
      LossMeter_Arrived(&meter, static_cast<uint16_t>(after + i));
    }
    // The ten arrivals may bring at most ten more judgements, so the 5,000 missing sequences were
    // skipped and not counted as lost.
    EXPECT_LE(meter.judged - judged, 10);
    // Allows a shift of 1/1024 of the full scale for each of the ten arrivals, 640 units or just
    // under 0.01 of share in all.
    EXPECT_NEAR(LossMeter_Loss(&meter), before, 10 * 65536.0 / 1024);
  }
}

// A path that reorders by more than the first lag (a datagram overtaken by hundreds of later
// ones): the lag grows to fit, and a datagram that came after it was judged lost counts back, so
// the share is the loss alone. Held back by d sequences: every 7th datagram arrives d later.
TEST(SequenceTest, LossMeterTakesLateDatagramsForLateNotLost) {
  struct Case {
    int32_t behind;
    int32_t lossEvery;  // one in `lossEvery` lost, 0: none
    double share;
  };
  const Case cases[] = {{600, 0, 0.0}, {600, 20, 0.05}, {1500, 10, 0.10}, {2400, 0, 0.0}};
  for (const Case c : cases) {
    SCOPED_TRACE(testing::Message() << c.behind << " behind, 1 in " << c.lossEvery << " lost");
    LossMeter meter;
    LossMeter_Init(&meter);
    constexpr int32_t kSent = 40'000;
    std::vector<std::pair<int32_t, uint16_t>> arrivals;  // (order, sequence)
    for (int32_t i = 0; i < kSent; ++i) {
      if (c.lossEvery > 0 && i % c.lossEvery == 3) {
        continue;
      }
      // The first value is the moment of arrival, counted in sequences: a delayed datagram takes
      // the place of the one sent `behind` later. Losses fall on a remainder of 3, and the
      // sequence wraps once within the 40,000.
      arrivals.emplace_back(i % 7 == 0 ? i + c.behind : i, static_cast<uint16_t>(60'000 + i));
    }
    // A delayed datagram and the punctual one it meets have the same order value. The stable sort
    // keeps them as inserted, delayed one first, so the arrival order is fully determined.
    std::stable_sort(arrivals.begin(), arrivals.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [order, sequence] : arrivals) {
      LossMeter_Arrived(&meter, sequence);
    }
    EXPECT_GE(meter.lag, std::min(c.behind, LOSS_METER_LAG_MAX));
    if (c.behind <= LOSS_METER_LAG_MAX) {
      // The count holds exactly the sequences judged that never came.
      const int64_t judgedLost =
          c.lossEvery > 0 ? (meter.judged + c.lossEvery - 4) / c.lossEvery : 0;
      // The formula counts the indexes below `judged` that leave remainder 3. With one in 20 lost,
      // 3 judged give 19 / 20 = 0, 4 give 20 / 20 = 1, and 24 give 40 / 20 = 2.
      EXPECT_EQ(meter.lost, judgedLost);
    }
    ASSERT_NE(LossMeter_Loss(&meter), REPORT_LOSS_UNMEASURED);
    // Past the largest lag, what comes that late is lost to the meter too.
    const double late = c.behind > LOSS_METER_LAG_MAX ? 1.0 / 7 : 0.0;
    // Only datagrams that were not lost can be late, so the late seventh applies to what the
    // losses leave over. Without losses and past the largest lag, this is 1/7, about 0.143.
    const double expected = c.share + late * (1.0 - c.share);
    EXPECT_NEAR(LossMeter_Loss(&meter) / 65536.0, expected, 0.2 * expected + 0.005);
  }
}

// Until the mean spans LOSS_METER_MEAN_SPAN sequences, the meter reports the upper end of the
// share's two-standard-deviation interval: a clean or lucky start is not taken for a link that
// loses nothing, and the bound narrows towards the share as more are judged.
TEST(SequenceTest, LossMeterReportsAnUpperBoundOfTheShareFromFewSequences) {
  struct Case {
    int32_t every;  // one sequence in `every` lost, 0: none
    int32_t judged;
  };
  const Case cases[] = {{0, 200}, {0, 900}, {100, 200}, {100, 900}, {5, 200}, {5, 900}};
  for (const Case c : cases) {
    SCOPED_TRACE(testing::Message() << "1 in " << c.every << ", " << c.judged << " judged");
    LossMeter meter;
    LossMeter_Init(&meter);
    uint16_t sequence = 65'500;
    // The loop runs on what the meter has judged, not on what was sent, as judging may trail the
    // arrivals. The count can also pass the target, so n and l below are read from the meter.
    while (meter.judged < c.judged) {
      ++sequence;
      if (c.every == 0 || sequence % c.every != 0) {
        LossMeter_Arrived(&meter, sequence);
      }
    }
    const double n = static_cast<double>(meter.judged);
    const double l = static_cast<double>(meter.lost);
    // The upper end of the Wilson interval for z = 2, with z²/2 = 2, z²/4 = 1 and z² = 4 put in.
    // With no loss, 200 judged give 4 / 204, about 0.0196, and 900 give 4 / 904, about 0.0044.
    const double wilson = (l + 2.0 + 2.0 * std::sqrt(l * (n - l) / n + 1.0)) / (n + 4.0);
    const double reported = LossMeter_Loss(&meter) / 65536.0;
    // Two units of the fixed-point result are left for rounding.
    EXPECT_NEAR(reported, wilson, 2.0 / 65536);
    EXPECT_GT(reported, l / n + 0.002);
  }
  // The bound at 900 judged is tighter than at 200.
  LossMeter few;
  LossMeter many;
  LossMeter_Init(&few);
  LossMeter_Init(&many);
  // Both meters get the same unbroken stream from 1 on; `few` just stops being fed once it has
  // judged 200. The difference below therefore comes from the number judged alone.
  for (uint16_t s = 1; many.judged < 900; ++s) {
    if (few.judged < 200) {
      LossMeter_Arrived(&few, s);
    }
    LossMeter_Arrived(&many, s);
  }
  EXPECT_LT(LossMeter_Loss(&many), LossMeter_Loss(&few));
}

TEST(SequenceTest, SendHistoryTakesEachAckOnceAndForgetsWhatItOverwrote) {
  SendHistory history;
  ASSERT_TRUE(SendHistory_Init(&history, 16));
  // Twelve sends, 65,530 to 65,535 and then 0 to 5, one every 1,000. They fit in the 16 places, so
  // nothing is overwritten yet.
  for (uint32_t s = 65'530; s < 65'536 + 6; ++s) {
    SendHistory_Record(&history, static_cast<uint16_t>(s), 1000 * int64_t{s - 65'530});
  }
  // ack 3 with bits for 2 and 0 (bits 0 and 2): 3 was sent at 9000.
  EXPECT_EQ(SendHistory_Ack(&history, 3, 0b101), 9000);
  // Counts 3 itself and the two sequences named by the bits, 2 and 0.
  EXPECT_EQ(history.acked, 3);
  EXPECT_EQ(SendHistory_Ack(&history, 3, 0b101), -1);  // the same ack again: no new sample
  EXPECT_EQ(history.acked, 3);
  // 65535 is bit 3 below ack 3; 65530 (bit 8) is still held.
  EXPECT_EQ(SendHistory_Ack(&history, 4, (1u << 4) | (1u << 9)), 10000);
  // Three more are new: 4 itself, 65,535 (bit 4, as 4 - 1 - 4 wraps) and 65,530 (bit 9). The
  // returned 10000 is the send time of 4, the ack itself, not of the older ones it brings along.
  EXPECT_EQ(history.acked, 6);
  // Sixteen more sends overwrite the whole ring: an ack for 65534 no longer counts.
  for (uint32_t s = 6; s < 22; ++s) {
    SendHistory_Record(&history, static_cast<uint16_t>(s), 0);
  }
  // The ring now holds 6 to 21 only. An ack for a forgotten sequence gives no send time and leaves
  // the count unchanged, so it cannot yield a false round trip.
  EXPECT_EQ(SendHistory_Ack(&history, 65'534, 0), -1);
  EXPECT_EQ(history.acked, 6);
}

TEST(SequenceTest, RoundTripEstimateFollowsItsSamples) {
  // All zeros is the state before any sample, and a timeout must be available even then.
  RttEstimate rtt{};
  EXPECT_EQ(RttEstimate_TimeoutUs(&rtt, 20'000), 80'000);
  RttEstimate_Add(&rtt, 100'000);
  // The first sample is taken over whole, with half of it as the variation, and is not averaged
  // with the zeros it replaces.
  EXPECT_EQ(rtt.smoothedUs, 100'000);
  EXPECT_EQ(rtt.variationUs, 50'000);
  // Enough equal samples to wear off the first value of 100'000, so the variation shrinks towards
  // zero.
  for (int i = 0; i < 200; ++i) {
    RttEstimate_Add(&rtt, 40'000);
  }
  EXPECT_NEAR(static_cast<double>(rtt.smoothedUs), 40'000, 100);
  EXPECT_LT(rtt.variationUs, 1000);
  // The estimate has settled near 40,000 with little variation, and the result is exactly the
  // 50,000 passed in, which acts as a lower limit here.
  EXPECT_EQ(RttEstimate_TimeoutUs(&rtt, 50'000), 50'000);
}

}  // namespace
