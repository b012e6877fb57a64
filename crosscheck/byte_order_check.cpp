// The wire format is defined byte by byte, so every host must write and accept the same bytes.
// This program checks fixed byte vectors of the buffer and the codec, and a seeded round trip
// of random snapshots whose update bytes must hash to the same digest everywhere. It uses no
// test framework so that it runs on a cross-built target under an emulator; it prints one line
// per check and exits with 1 when any check failed. None of the checks may report anything:
// where assertions are in force a report ends the program, where they are compiled out it is
// counted as a failure of the check that made it.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <skelvin/codec/world_update.h>
#include <skelvin/net/net_buffer.h>
#include <skelvin/net/net_error.h>
#include <skelvin/net/net_typed.h>
#include <skelvin/world/net_records.h>
#include <skelvin/world/world.h>

namespace {

using Bytes = std::vector<uint8_t>;

int passed = 0;
int failed = 0;
// Run judges a check by this text alone: an empty string after the check means it passed.
std::string failures;  // what went wrong in the current check, in its first lines
int failureCount = 0;
constexpr int MAX_FAILURE_LINES = 12;
int reports = 0;
std::string firstReport;

// Keeps the text of the first report and counts the rest. The text is copied into a string, so it
// can still be printed after the reporting call has returned.
void Observe(NetReportKind, const char* text) {
  if (reports++ == 0) {
    firstReport = text;
  }
}

void Expect(bool condition, const std::string& what) {
  // The count rises on a failure only, and keeps rising past the twelfth, so that Run can say how
  // many lines were held back.
  if (!condition && ++failureCount <= MAX_FAILURE_LINES) {
    failures += "\n    " + what;
  }
}

std::string Hex(const uint8_t* bytes, size_t count) {
  std::string text;
  // Room for a space, two digits and the terminator.
  char part[4];
  for (size_t i = 0; i < count; ++i) {
    std::snprintf(part, sizeof part, i == 0 ? "%02X" : " %02X", bytes[i]);
    text += part;
  }
  return text;
}

// Compares as many bytes as `expected` holds and ignores what follows, so the buffer must be at
// least that long. A record's length is checked separately, through bitOffset.
void ExpectBytes(const uint8_t* bytes, const Bytes& expected, const std::string& what) {
  const bool same = std::memcmp(bytes, expected.data(), expected.size()) == 0;
  Expect(same, what + ": got " + Hex(bytes, expected.size()) + ", want " +
                   Hex(expected.data(), expected.size()));
}

void ExpectEqual(int64_t got, int64_t want, const std::string& what) {
  Expect(got == want, what + ": got " + std::to_string(got) + ", want " + std::to_string(want));
}

template <typename Check>
void Run(const char* name, Check check) {
  // Each check starts from cleared counters. firstReport needs no clearing: it is read when
  // reports is above 0, and by then Observe has overwritten it.
  failures.clear();
  failureCount = 0;
  reports = 0;
  check();
  // With 15 failures the text holds 12 lines and then "... and 3 more".
  if (failureCount > MAX_FAILURE_LINES) {
    failures += "\n    ... and " + std::to_string(failureCount - MAX_FAILURE_LINES) + " more";
  }
  // Reports are turned into failure text before the verdict, so a check whose values all match
  // still fails if the library reported something.
  if (reports > 0) {
    failures += "\n    " + std::to_string(reports) + " report(s), the first: " + firstReport;
  }
  if (failures.empty()) {
    ++passed;
    std::printf("ok      %s\n", name);
  } else {
    ++failed;
    std::printf("FAILED  %s%s\n", name, failures.c_str());
  }
}

// A buffer over its own bytes, all holding `fill` at first.
struct Buffer {
  Bytes bytes;
  // Works on the storage of `bytes`. A copy of the struct would still write into the bytes of the
  // one it was copied from, so pass it by reference.
  NetBuffer buffer{};
  explicit Buffer(size_t size = 64, uint8_t fill = 0) : bytes(size, fill) {
    NetBuffer_Init(&buffer, bytes.data(), static_cast<int32_t>(size));
  }
  NetBuffer* operator->() { return &buffer; }
  NetBuffer* get() { return &buffer; }
};

// Shared by several checks. Each check that uses them resets them first, and resets snapshotResult
// before each parse, so nothing left by an earlier check can make a comparison succeed.
NetSnapshot snapshotA;
NetSnapshot snapshotB;
NetSnapshot snapshotResult;

void CheckPackingExample() {
  // The 0xAA fill shows what a write touches. The 30 bits end inside byte 3, whose two spare bits
  // come out as 0 (0x3F), while byte 4 keeps its 0xAA.
  Buffer b(16, 0xAA);
  NetBuffer_WriteBits(b.get(), 5, 3);
  NetBuffer_WriteBits(b.get(), 0x2B5, 10);
  NetBuffer_WriteBits(b.get(), 0x1ffff, 17);
  // Values are packed from the lowest bit up. Byte 0 is 5 plus the low five bits of 0x2B5 moved up
  // by three: 0x05 | 0xA8 = 0xAD. Byte 1 is the other five bits, 0x15, below three ones of the
  // third value: 0xF5.
  ExpectBytes(b.bytes.data(), {0xAD, 0xF5, 0xFF, 0x3F, 0xAA}, "bytes");
  ExpectEqual(b->bitOffset, 30, "bitOffset");
  ExpectEqual(b->cursize, 4, "cursize");
  // Reading and writing share this one position, so it must go back to 0 before the values can be
  // read.
  b->bitOffset = 0;
  ExpectEqual(NetBuffer_ReadBits(b.get(), 3), 5, "first value");
  ExpectEqual(NetBuffer_ReadBits(b.get(), 10), 0x2B5, "second value");
  ExpectEqual(NetBuffer_ReadBits(b.get(), 17), 0x1ffff, "third value");
  ExpectEqual(b->readcount, 4, "readcount");
  // The peek names its own bit position, so it finds the first value although the reads have moved
  // past it.
  ExpectEqual(NetBuffer_PeekBits(b.get(), 0, 3), 5, "peek");
}

void CheckTypedValues() {
  Buffer b;
  NetBuffer_WriteInt32(b.get(), 0x12345678);
  NetBuffer_WriteInt16(b.get(), -2);
  NetBuffer_WriteString(b.get(), "abc");
  NetBuffer_WriteInt32(b.get(), -2);
  // Integers go out lowest byte first, and the string as its characters and a terminator without a
  // length. Nothing marks the types, so the reads below must follow the order of the writes.
  ExpectBytes(b.bytes.data(),
              {0x78, 0x56, 0x34, 0x12, 0xFE, 0xFF, 0x61, 0x62, 0x63, 0x00, 0xFE, 0xFF, 0xFF, 0xFF},
              "bytes");
  b->bitOffset = 0;
  ExpectEqual(NetBuffer_ReadInt32(b.get()), 0x12345678, "int32");
  ExpectEqual(NetBuffer_ReadInt16(b.get()), -2, "int16");
  Expect(std::strcmp(NetBuffer_ReadString(b.get()), "abc") == 0, "string");
  ExpectEqual(NetBuffer_ReadInt32(b.get()), -2, "negative int32");

  // A 16-bit value that starts at bit 3 spans three bytes.
  Buffer c;
  NetBuffer_WriteBits(c.get(), 5, 3);
  NetBuffer_WriteUInt16(c.get(), 0xBEEF);
  // 0xBEEF moved up by three bits is 0x5F778; with the 5 below it that makes 0x5F77D, or 7D F7 05
  // from the lowest byte.
  ExpectBytes(c.bytes.data(), {0x7D, 0xF7, 0x05}, "unaligned uint16");
  c->bitOffset = 3;
  ExpectEqual(NetBuffer_ReadUInt16(c.get()), 0xBEEF, "unaligned uint16 read");
}

void CheckWallRecord() {
  NetWall from{};
  from.y = 7;
  NetWall to{};
  to.point2 = 3;
  Buffer b;
  Netbuffer_WriteDeltaNetWall(b.get(), &from, &to);
  // 17 bits of index and 8 of field count make 25. Row 0 is unchanged (1 bit), y goes from 7 to 0
  // (2 bits), and point2 takes 2 bits plus its 16-bit value: 25 + 1 + 2 + 18 = 46.
  ExpectEqual(b->bitOffset, 46, "bits");
  ExpectBytes(b.bytes.data(), {0x00, 0x00, 0x06, 0xF4, 0x00, 0x00}, "bytes");
  b->bitOffset = 0;
  NetWall read{};
  // The index has to be taken first: NetBuffer_ReadDeltaWall expects the position just behind it
  // and gets the index as an argument.
  ExpectEqual(NetBuffer_ReadBits(b.get(), NETINDEX_BITS), 0, "net index");
  NetBuffer_ReadDeltaWall(b.get(), &from, &read, 0);
  Expect(std::memcmp(&read, &to, sizeof read) == 0, "record read back");
  ExpectEqual(b->bitOffset, 46, "bits read");
}

void CheckEmptyUpdate() {
  // A count of 0 still covers index 0, because the sections run up to and including the count. The
  // two reset snapshots are equal there, so no record is written.
  wallCount = 0;
  sectorCount = 0;
  Net_ResetSnapshot(&snapshotA);
  Net_ResetSnapshot(&snapshotB);
  Buffer b;
  Net_WriteWorldUpdate(b.get(), &snapshotA, &snapshotB);
  // Three stop codes of 17 bits, all ones: six full bytes and three bits more, hence the final
  // 0x07.
  ExpectEqual(b->bitOffset, 51, "bits");
  ExpectBytes(b.bytes.data(), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x07}, "bytes");
  b->bitOffset = 0;
  Net_ResetSnapshot(&snapshotResult);
  Net_ParseWorldUpdate(b.get(), &snapshotA, &snapshotResult);
  ExpectEqual(snapshotResult.count, 0, "actor count");
  // Equality means that the parser stopped in the last byte written, neither short of it nor
  // beyond.
  ExpectEqual(b->readcount, b->cursize, "readcount");
}

void CheckWorkedExample() {
  wallCount = 0;
  sectorCount = 0;
  NetSnapshot& from = snapshotA;
  NetSnapshot& to = snapshotB;
  Net_ResetSnapshot(&from);
  Net_ResetSnapshot(&to);
  from.walls[0].y = 7;
  to.walls[0].point2 = 3;
  // The same floorz on both sides produces no sector record, so the parser has to fetch this value
  // from `from`.
  from.sectors[0].floorz = 1234;
  to.sectors[0].floorz = 1234;
  from.count = 2;
  from.actors[0] = netActorDefault;
  from.actors[0].spr_x = 55;
  from.actors[0].netIndex = 0;
  from.actors[1] = netActorDefault;
  from.actors[1].spr_picnum = 9;
  from.actors[1].netIndex = 1;
  to.count = 3;
  to.actors[0] = from.actors[0];
  to.actors[1] = from.actors[1];
  // A free entry within both lists is sent as a removal, although the newer list still holds it.
  to.actors[1].spr_statnum = STATNUM_FREE;
  to.actors[2] = netActorDefault;
  to.actors[2].t_data_0 = 1000;
  to.actors[2].netIndex = 2;

  Buffer b;
  Net_WriteWorldUpdate(b.get(), &from, &to);
  // Wall record 46, wall stop 17, sector stop 17, removal of actor 1 18, new actor 2 61, actor
  // stop 17: 176 in all. Actor 0 is unchanged and costs nothing.
  ExpectEqual(b->bitOffset, 176, "bits");
  // 176 bits fill exactly 22 bytes, yet cursize is 23: it is the bit position divided by 8, plus
  // 1, as with the 4 for 30 bits in the packing example.
  ExpectEqual(b->cursize, 23, "cursize");
  ExpectBytes(b.bytes.data(), {0x00, 0x00, 0x06, 0xF4, 0x00, 0xC0, 0xFF, 0xFF, 0xFF, 0xFF, 0x01,
                               0x00, 0x0A, 0x00, 0x30, 0x60, 0xF4, 0x01, 0x00, 0x80, 0xFF, 0xFF},
              "bytes");

  b->bitOffset = 0;
  NetSnapshot& result = snapshotResult;
  Net_ResetSnapshot(&result);
  Net_ParseWorldUpdate(b.get(), &from, &result);
  ExpectEqual(b->readcount, 23, "readcount");
  ExpectEqual(result.walls[0].y, 0, "wall y");
  ExpectEqual(result.walls[0].point2, 3, "wall point2");
  Expect(std::memcmp(&result.sectors[0], &from.sectors[0], sizeof(NetSector)) == 0, "sector 0");
  ExpectEqual(result.count, 3, "actor count");
  Expect(std::memcmp(&result.actors[0], &from.actors[0], sizeof(NetActor)) == 0, "actor 0");
  // A removed actor keeps its place in the list as an empty entry, which is why the count above
  // stays 3 and actor 2 keeps its position.
  Expect(std::memcmp(&result.actors[1], &tSprDefault, sizeof(NetActor)) == 0, "actor 1 empty");
  Expect(std::memcmp(&result.actors[2], &to.actors[2], sizeof(NetActor)) == 0, "actor 2");
}

void CheckActorRecords() {
  NetActor actor = netActorDefault;
  actor.netIndex = 2;
  {
    Buffer b;
    NetBuffer_WriteDeltaNetActor(b.get(), &actor, nullptr, false);
    // The index and one set bit that marks a removal.
    ExpectEqual(b->bitOffset, 18, "removal bits");
    ExpectBytes(b.bytes.data(), {0x02, 0x00, 0x02}, "removal bytes");
  }
  {
    Buffer b;
    NetBuffer_WriteDeltaNetActor(b.get(), &actor, &actor, true);
    // Two clear bits follow the index: not removed, and nothing changed. Without `force` an
    // unchanged actor would write no record.
    ExpectEqual(b->bitOffset, 19, "forced bits");
    ExpectBytes(b.bytes.data(), {0x02, 0x00, 0x00}, "forced bytes");
  }
  {
    NetActor changed = actor;
    changed.t_data_0 = 1000;
    Buffer b;
    NetBuffer_WriteDeltaNetActor(b.get(), &actor, &changed, false);
    // 17 bits of index, the two flag bits, 8 of field count (here 1), then 2 plus 32 for the
    // value: 61.
    ExpectEqual(b->bitOffset, 61, "t_data_0 bits");
    ExpectBytes(b.bytes.data(), {0x02, 0x00, 0x0C, 0x18, 0x7D, 0x00, 0x00, 0x00}, "t_data_0 bytes");
    b->bitOffset = 0;
    NetActor read{};
    ExpectEqual(NetBuffer_ReadBits(b.get(), NETINDEX_BITS), 2, "net index");
    NetBuffer_ReadDeltaActor(b.get(), &actor, &read, 2);
    Expect(std::memcmp(&read, &changed, sizeof read) == 0, "t_data_0 read back");
  }
  {
    // Both float forms: 0.5 as its 32-bit pattern, 2.0 as 4097 in 13 bits.
    NetActor changed = actor;
    // The actor's float fields are stored as int32_t, so the test sets their bit patterns and not
    // converted numbers.
    changed.ext_alpha = std::bit_cast<int32_t>(0.5f);
    changed.sm_smoothduration = std::bit_cast<int32_t>(2.0f);
    Buffer b;
    NetBuffer_WriteDeltaNetActor(b.get(), &actor, &changed, false);
    // The two fields sit in rows 64 and 65, so the field count is 66. The head takes 27 bits, the
    // 64 unchanged rows one each, 0.5 takes 35 and 2.0 takes 16: 27 + 64 + 35 + 16 = 142. The
    // short form sends the number plus 4095, so 2 becomes 4097.
    ExpectEqual(b->bitOffset, 142, "float bits");
    ExpectBytes(b.bytes.data(),
                {0x02, 0x00, 0x14, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x38, 0x00, 0x00,
                 0xC0, 0xCF, 0x02, 0x20},
                "float bytes");
    // Skips the 17-bit index, which is handed to the reader below as an argument.
    b->bitOffset = 17;
    NetActor read{};
    NetBuffer_ReadDeltaActor(b.get(), &actor, &read, 2);
    Expect(std::memcmp(&read, &changed, sizeof read) == 0, "floats read back");
  }
}

// SplitMix64: the same sequence on every host.
struct Random {
  uint64_t state;
  uint64_t Next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15u);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
  }
  // `bound` must not be 0, as it is the divisor.
  uint32_t Below(uint32_t bound) { return static_cast<uint32_t>(Next() % bound); }
  int32_t Word() { return static_cast<int32_t>(static_cast<uint32_t>(Next())); }
};

// Sets words `first` to `last` - 1 of a record: each is kept from `base` or made new (zero or a
// random word).
void Scramble(Random& random, const void* base, void* record, size_t words, size_t first,
              size_t last) {
  for (size_t i = first; i < last && i < words; ++i) {
    int32_t word;
    // Copied bytewise because the records are structs, not arrays of int32_t.
    std::memcpy(&word, static_cast<const uint8_t*>(base) + 4 * i, 4);
    // Of eight outcomes one gives zero, two a random word and five keep the base. The order and
    // number of draws decide the update bytes, so any change to them changes kRoundTripDigest.
    const uint32_t pick = random.Below(8);
    if (pick == 0) {
      word = 0;
    } else if (pick < 3) {
      word = random.Word();
    }
    std::memcpy(static_cast<uint8_t*>(record) + 4 * i, &word, 4);
  }
}

void RandomSnapshot(Random& random, const NetSnapshot* base, NetSnapshot* snapshot) {
  for (int32_t i = 0; i <= wallCount; ++i) {
    // Starts at word 1, since word 0 is the net index, which must equal the position and is set on
    // the next line.
    Scramble(random, &base->walls[i], &snapshot->walls[i], 18, 1, 18);
    snapshot->walls[i].netIndex = i;
  }
  for (int32_t i = 0; i <= sectorCount; ++i) {
    Scramble(random, &base->sectors[i], &snapshot->sectors[i], 24, 1, 24);
    snapshot->sectors[i].netIndex = i;
  }
  // 0 to 119 entries, drawn anew for each snapshot, so lists grow and shrink between rounds and
  // both new actors and removals past the end occur.
  snapshot->count = static_cast<int32_t>(random.Below(120));
  for (int32_t i = 0; i < snapshot->count; ++i) {
    Scramble(random, &base->actors[i], &snapshot->actors[i], 70, 0, 69);
    // Set after the scramble, which would otherwise leave a random value here. One actor in five
    // becomes free, which exercises removals inside the list.
    snapshot->actors[i].spr_statnum = random.Below(5) == 0 ? STATNUM_FREE : 1;
    snapshot->actors[i].netIndex = i;
  }
}

// FNV-1a over the update bytes of every round.
uint64_t Digest(uint64_t hash, const uint8_t* bytes, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    // The caller passes the previous result back in, so one digest covers all rounds in order. The
    // product wraps at 64 bits.
    hash = (hash ^ bytes[i]) * 0x100000001B3u;
  }
  return hash;
}

bool FieldCameBack(int32_t from, int32_t to, int32_t result, int32_t bits) {
  // An unchanged field is copied from the older record and keeps all its bits, even those above
  // its width.
  if (from == to) {
    return result == to;
  }
  if (bits == 0) {
    // A row of width 0 is a float. Both zeros, 0 and 0x80000000 (-0.0), come back as 0; any other
    // value must keep its exact pattern.
    return result == ((static_cast<uint32_t>(to) & 0x7fffffffu) == 0 ? 0 : to);
  }
  // A changed integer carries its low bits only: with 16 bits, 0x12345 comes back as 0x2345. A
  // width of 32 is handled apart because shifting a 32-bit value by 32 is undefined.
  const uint32_t mask = bits == 32 ? ~0u : (1u << bits) - 1u;
  return static_cast<uint32_t>(result) == (static_cast<uint32_t>(to) & mask);
}

template <typename Record, size_t Rows>
bool RecordCameBack(const Record& from, const Record& to, const Record& result,
                    const NetField (&table)[Rows]) {
  // Checks the words that have a row in the table; a word without one, such as the net index of a
  // wall, is not compared.
  for (const NetField& field : table) {
    int32_t f, t, r;
    std::memcpy(&f, reinterpret_cast<const uint8_t*>(&from) + field.offset, 4);
    std::memcpy(&t, reinterpret_cast<const uint8_t*>(&to) + field.offset, 4);
    std::memcpy(&r, reinterpret_cast<const uint8_t*>(&result) + field.offset, 4);
    if (!FieldCameBack(f, t, r, field.bits)) {
      return false;
    }
  }
  return true;
}

// The digest of the update bytes of the seeded rounds below, as written on any host.
constexpr uint64_t kRoundTripDigest = 0xc28da691aa0c9471u;

void CheckSeededRoundTrip() {
  wallCount = 40;
  sectorCount = 20;
  Random random{20240601};
  NetSnapshot* older = &snapshotA;
  NetSnapshot* newer = &snapshotB;
  Net_ResetSnapshot(older);
  Net_ResetSnapshot(newer);
  // Gives the first round a filled base; `newer`, still in its reset state, is the base for this
  // call.
  RandomSnapshot(random, newer, older);
  std::vector<uint8_t> bytes(1 << 20);
  uint64_t digest = 0xCBF29CE484222325u;
  for (int round = 0; round < 24; ++round) {
    RandomSnapshot(random, older, newer);
    NetBuffer buffer;
    NetBuffer_Init(&buffer, bytes.data(), static_cast<int32_t>(bytes.size()));
    Net_WriteWorldUpdate(&buffer, older, newer);
    // Hashed before the parse, up to cursize, so the digest depends on the writer alone.
    digest = Digest(digest, bytes.data(), static_cast<size_t>(buffer.cursize));

    buffer.bitOffset = 0;
    NetSnapshot& result = snapshotResult;
    Net_ResetSnapshot(&result);
    Net_ParseWorldUpdate(&buffer, older, &result);
    const std::string at = "round " + std::to_string(round);
    ExpectEqual(buffer.readcount, buffer.cursize, at + " readcount");
    for (int32_t i = 0; i <= wallCount; ++i) {
      Expect(RecordCameBack(older->walls[i], newer->walls[i], result.walls[i], netWallFields),
             at + " wall " + std::to_string(i));
    }
    for (int32_t i = 0; i <= sectorCount; ++i) {
      Expect(
          RecordCameBack(older->sectors[i], newer->sectors[i], result.sectors[i], netSectorFields),
          at + " sector " + std::to_string(i));
    }
    const int32_t common = std::min(older->count, newer->count);
    // The longer list decides: with 100 older and 80 newer actors, entries 80 to 99 are removed
    // but remain as empty ones, and the count is 100.
    ExpectEqual(result.count, std::max(older->count, newer->count), at + " count");
    for (int32_t i = 0; i < result.count; ++i) {
      const NetActor& got = result.actors[i];
      bool ok;
      // Four cases by position: free in the newer list gives an empty entry, present in both a
      // delta against the older actor, present in the newer list alone a delta against
      // netActorDefault, and present in the older list alone an empty entry.
      if (i < common && newer->actors[i].spr_statnum == STATNUM_FREE) {
        ok = std::memcmp(&got, &tSprDefault, sizeof got) == 0;
      } else if (i < common) {
        ok = RecordCameBack(older->actors[i], newer->actors[i], got, netActorFields);
      } else if (i < newer->count) {
        ok = RecordCameBack(netActorDefault, newer->actors[i], got, netActorFields);
      } else {
        ok = std::memcmp(&got, &tSprDefault, sizeof got) == 0;
      }
      Expect(ok, at + " actor " + std::to_string(i));
    }
    // This round's newer snapshot becomes the base of the next, and the old base is overwritten.
    std::swap(older, newer);
  }
  char text[64];
  // The failure text carries the digest just computed, so the outputs of two hosts can be
  // compared.
  std::snprintf(text, sizeof text, "digest %016llx", static_cast<unsigned long long>(digest));
  Expect(digest == kRoundTripDigest, text);
}

}  // namespace

int main() {
  // Must come before the first output. Line buffering lets finished lines out even when a report
  // ends the program midway.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Installed before the first check, so that no report goes uncounted.
  Net_SetReportObserver(&Observe);
  std::printf("host byte order: %s-endian\n",
              std::endian::native == std::endian::big ? "big" : "little");
  // The checks do not depend on each other: each one that uses the counts or snapshots sets them
  // itself.
  Run("bit packing example", CheckPackingExample);
  Run("typed values", CheckTypedValues);
  Run("wall record", CheckWallRecord);
  Run("empty update", CheckEmptyUpdate);
  Run("worked example update", CheckWorkedExample);
  Run("actor records", CheckActorRecords);
  Run("seeded round trip", CheckSeededRoundTrip);
  std::printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
