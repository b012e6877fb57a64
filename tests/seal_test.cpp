#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <skelvin/delivery/datagram.h>
#include <skelvin/delivery/seal.h>

// Sealing one direction of a session: the round trip, the replay window, the counter's expansion
// across the 32 bits the wire carries, damage anywhere, the other direction's key, key rotation
// with old datagrams in flight, and the failure count.

namespace {

using Bytes = std::vector<uint8_t>;

SealKey KeyOf(uint8_t seed) {
  SealKey key{};
  for (int32_t i = 0; i < SEAL_KEY_BYTES; ++i) {
    key.bytes[i] = static_cast<uint8_t>(seed * 31 + i);
  }
  return key;
}

SealSettings Settings(int32_t window = 64, uint64_t rotateEvery = uint64_t{1} << 32,
                      int64_t failureLimit = int64_t{1} << 36) {
  SealSettings s;
  Seal_DefaultSettings(&s);
  s.window = window;
  s.rotateEvery = rotateEvery;
  s.failureLimit = failureLimit;
  return s;
}

// A report of the delivery format, distinct per `n`, as a client endpoint writes it.
Bytes Report(uint32_t n) {
  DatagramHeader header{DATAGRAM_REPORT, static_cast<uint16_t>(n), 7, 0x5u};
  ReportBody report{};
  report.clientId = 3;
  report.newest = 1000 + n;
  report.heldBits = n * 2654435761u;
  report.blockCount = 1;
  report.blocks[0] = FragmentBlock{1000 + n, 999, 0, 16, {0xA5, 0x0F}};
  Bytes out(static_cast<size_t>(Datagram_ReportBytes(&report)));
  EXPECT_EQ(Datagram_WriteReport(out.data(), static_cast<int32_t>(out.size()), &header, &report),
            static_cast<int32_t>(out.size()));
  return out;
}

Bytes Seal(SealSender* sender, const Bytes& plain) {
  Bytes out(plain.size() + SEAL_OVERHEAD_BYTES + 8);
  const int32_t size = Seal_Datagram(sender, plain.data(), static_cast<int32_t>(plain.size()),
                                     out.data(), static_cast<int32_t>(out.size()));
  EXPECT_EQ(size, static_cast<int32_t>(plain.size()) + SEAL_OVERHEAD_BYTES);
  out.resize(static_cast<size_t>(size));
  return out;
}

int32_t Open(SealReceiver* receiver, const Bytes& sealed, Bytes* plain = nullptr) {
  Bytes out(sealed.size());
  int32_t size = -1;
  const int32_t result = Seal_Open(receiver, sealed.data(), static_cast<int32_t>(sealed.size()),
                                   out.data(), static_cast<int32_t>(out.size()), &size);
  if (result == SEAL_OPENED && plain != nullptr) {
    out.resize(static_cast<size_t>(size));
    *plain = out;
  }
  return result;
}

// A sender and a receiver of one direction, and the datagrams 0 .. count - 1 sealed in order.
struct Direction {
  SealSender sender;
  SealReceiver receiver;
  std::vector<Bytes> plain, sealed;

  explicit Direction(const SealSettings& settings, int32_t count = 0, uint64_t first = 0) {
    const SealKey key = KeyOf(1);
    EXPECT_TRUE(SealSender_Init(&sender, &key, &settings));
    EXPECT_TRUE(SealReceiver_Init(&receiver, &key, &settings));
    sender.next = first;
    for (int32_t i = 0; i < count; ++i) {
      plain.push_back(Report(static_cast<uint32_t>(i)));
      sealed.push_back(Seal(&sender, plain.back()));
    }
  }
};

TEST(Seal, RoundTripGivesTheEndpointsDatagramBackAndHidesItsBody) {
  Direction d(Settings(), 3);
  for (size_t i = 0; i < d.sealed.size(); ++i) {
    const Bytes& s = d.sealed[i];
    EXPECT_EQ(s[DATAGRAM_AT_KIND], DATAGRAM_REPORT | SEAL_KIND_FLAG);
    EXPECT_EQ(s[SEAL_AT_COUNTER], i);  // the counter in the checksum's place
    EXPECT_EQ(s[DATAGRAM_AT_VERSION], d.plain[i][DATAGRAM_AT_VERSION]);
    EXPECT_EQ(0, std::memcmp(s.data() + DATAGRAM_AT_SEQUENCE,
                             d.plain[i].data() + DATAGRAM_AT_SEQUENCE, 8));
    EXPECT_NE(0, std::memcmp(s.data() + SEAL_HEADER_BYTES, d.plain[i].data() + SEAL_HEADER_BYTES,
                             d.plain[i].size() - SEAL_HEADER_BYTES));
    Bytes opened;
    ASSERT_EQ(Open(&d.receiver, s, &opened), SEAL_OPENED);
    EXPECT_EQ(opened, d.plain[i]);  // checksum included: the endpoint reads it unchanged
  }
  EXPECT_EQ(d.receiver.opened, 3);
  EXPECT_EQ(d.sender.sealed, 3);

  // The same plain datagram twice gives two different sealed ones (another nonce).
  const Bytes again = Seal(&d.sender, d.plain[0]);
  EXPECT_NE(0, std::memcmp(again.data() + SEAL_HEADER_BYTES, d.sealed[0].data() + SEAL_HEADER_BYTES,
                           again.size() - SEAL_HEADER_BYTES));
}

// An update fragment written to be sealed carries no checksum; sealed, it is the datagram the
// fully written fragment seals to, and it opens to that one, checksum included.
TEST(Seal, AFragmentWrittenToBeSealedSealsAndOpensAsTheCheckedOne) {
  const SealKey key = KeyOf(2);
  const SealSettings settings = Settings();
  for (const int32_t payloadSize : {0, 1, 700, 1146}) {
    SCOPED_TRACE(payloadSize);
    const DatagramHeader header{DATAGRAM_UPDATE, 41, 40, 0xF0F0u};
    const UpdateFragmentHeader fragment{900, 897, 40'000, 0x1234u, 0xABCDEF, 12,
                                        3,   5,   35,     1146,    8,        0};
    Bytes payload(static_cast<size_t>(payloadSize));
    for (size_t i = 0; i < payload.size(); ++i) {
      payload[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    const auto capacity = static_cast<int32_t>(UPDATE_HEADER_BYTES + payloadSize);
    Bytes checked(static_cast<size_t>(capacity)), toSeal(static_cast<size_t>(capacity), 0xEE);
    ASSERT_EQ(Datagram_WriteUpdateFragment(checked.data(), capacity, &header, &fragment,
                                           payload.data(), payloadSize),
              capacity);
    ASSERT_EQ(Datagram_WriteUpdateFragmentToSeal(toSeal.data(), capacity, &header, &fragment,
                                                 payload.data(), payloadSize),
              capacity);
    const auto checksum = [](const Bytes& d) {
      uint32_t value = 0;
      std::memcpy(&value, d.data() + DATAGRAM_AT_CHECKSUM, sizeof value);
      return value;
    };
    EXPECT_EQ(checksum(toSeal), 0u);
    EXPECT_NE(checksum(checked), 0u);
    EXPECT_EQ(0,
              std::memcmp(checked.data() + DATAGRAM_AT_VERSION, toSeal.data() + DATAGRAM_AT_VERSION,
                          checked.size() - DATAGRAM_AT_VERSION));
    SealSender a, b;
    SealReceiver receiver;
    ASSERT_TRUE(SealSender_Init(&a, &key, &settings));
    ASSERT_TRUE(SealSender_Init(&b, &key, &settings));
    ASSERT_TRUE(SealReceiver_Init(&receiver, &key, &settings));
    const Bytes sealed = Seal(&b, toSeal);
    EXPECT_EQ(sealed, Seal(&a, checked));
    Bytes opened;
    ASSERT_EQ(Open(&receiver, sealed, &opened), SEAL_OPENED);
    EXPECT_EQ(opened, checked);
  }
}

TEST(Seal, SealerRefusesWhatItCannotSeal) {
  Direction d(Settings());
  const Bytes plain = Report(1);
  Bytes out(plain.size() + SEAL_OVERHEAD_BYTES);
  const int32_t size = static_cast<int32_t>(plain.size());
  EXPECT_EQ(Seal_Datagram(&d.sender, plain.data(), SEAL_HEADER_BYTES - 1, out.data(), 512), 0);
  EXPECT_EQ(
      Seal_Datagram(&d.sender, plain.data(), size, out.data(), size + SEAL_OVERHEAD_BYTES - 1), 0);
  for (const int32_t at : {DATAGRAM_AT_PROTOCOL, DATAGRAM_AT_VERSION}) {
    Bytes other = plain;
    other[static_cast<size_t>(at)] ^= 1;
    EXPECT_EQ(Seal_Datagram(&d.sender, other.data(), size, out.data(), 512), 0) << at;
  }
  Bytes sealed = plain;
  sealed[DATAGRAM_AT_KIND] |= SEAL_KIND_FLAG;
  EXPECT_EQ(Seal_Datagram(&d.sender, sealed.data(), size, out.data(), 512), 0);
  d.sender.next = UINT64_MAX;
  EXPECT_EQ(Seal_Datagram(&d.sender, plain.data(), size, out.data(), 512), 0);
  EXPECT_EQ(d.sender.sealed, 0);

  SealSettings bad = Settings();
  for (int32_t window : {0, 32, 100, SEAL_WINDOW_MAX * 2}) {
    bad.window = window;
    EXPECT_FALSE(Seal_SettingsValid(&bad)) << window;
  }
  bad = Settings();
  bad.rotateEvery = 3;
  EXPECT_FALSE(Seal_SettingsValid(&bad));
  bad = Settings();
  bad.failureLimit = 0;
  EXPECT_FALSE(Seal_SettingsValid(&bad));
}

// The replay window of 64: each step opens one datagram (by counter) and expects a result.
TEST(Seal, ReplayWindowTakesReorderingAndDropsReplaysInsideAndBeyondIt) {
  Direction d(Settings(64), 200);
  struct Step {
    int32_t counter;
    int32_t expected;
  };
  const Step steps[] = {
      {0, SEAL_OPENED},          {2, SEAL_OPENED},
      {1, SEAL_OPENED},  // reordered within
      {2, SEAL_DROP_REPLAYED},   {0, SEAL_DROP_REPLAYED},
      {100, SEAL_OPENED},                                   // a jump after a loss
      {36, SEAL_DROP_STALE},                                // 64 behind: beyond it
      {37, SEAL_OPENED},         {37, SEAL_DROP_REPLAYED},  // 63 behind: inside it
      {1, SEAL_DROP_STALE},                                 // replayed, long gone
      {99, SEAL_OPENED},         {101, SEAL_OPENED},
      {164, SEAL_OPENED},        {100, SEAL_DROP_STALE},  // slid out with 164
      {101, SEAL_DROP_REPLAYED}, {163, SEAL_OPENED},
      {199, SEAL_OPENED},        {163, SEAL_DROP_REPLAYED},
      {136, SEAL_OPENED},  // a bit cleared when the window slid
  };
  for (const Step& step : steps) {
    EXPECT_EQ(Open(&d.receiver, d.sealed[static_cast<size_t>(step.counter)]), step.expected)
        << "counter " << step.counter;
  }
  EXPECT_EQ(d.receiver.newest, 199u);
  EXPECT_EQ(d.receiver.dropped[SEAL_DROP_REPLAYED], 5);
  EXPECT_EQ(d.receiver.dropped[SEAL_DROP_STALE], 3);
  EXPECT_EQ(d.receiver.failures, 0);  // replays never reach the cipher
}

TEST(Seal, CounterExpandsAcrossTheWrapOfItsWireBits) {
  constexpr uint64_t kSpan = uint64_t{1} << 32;
  struct Case {
    uint64_t newest;
    uint32_t low;
    uint64_t expected;
  };
  const Case cases[] = {
      {0, 0, 0},
      {0, 5, 5},
      {0, 0xFFFFFFFFu, 0xFFFFFFFFu},         // nothing below 0
      {kSpan - 2, 1, kSpan + 1},             // ahead across the wrap
      {kSpan + 1, 0xFFFFFFF0u, kSpan - 16},  // behind across the wrap
      {5 * kSpan + 7, 3, 5 * kSpan + 3},
      {5 * kSpan + 7, 0x7FFFFFFFu + 8, 5 * kSpan + 0x7FFFFFFFu + 8},
      {5 * kSpan + 7, 0x7FFFFFFFu + 9, 4 * kSpan + 0x7FFFFFFFu + 9},
      {UINT64_MAX - 3, 2, 0xFFFFFFFF00000002ull},  // nothing beyond the top
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Seal_ExpandCounter(c.newest, c.low), c.expected) << c.newest << " " << c.low;
  }

  // A session whose counter crosses 2^32: every datagram opens, reordered across the wrap too.
  Direction d(Settings(64), 8, kSpan - 4);
  for (int32_t i : {0, 1, 4, 2, 3, 6, 5, 7}) {
    EXPECT_EQ(Open(&d.receiver, d.sealed[static_cast<size_t>(i)]), SEAL_OPENED) << i;
  }
  EXPECT_EQ(d.receiver.newest, kSpan + 3);
  EXPECT_EQ(Open(&d.receiver, d.sealed[2]), SEAL_DROP_REPLAYED);
}

TEST(Seal, ADamagedOrForgedDatagramChangesNothing) {
  Direction d(Settings(64), 12);
  for (int32_t i = 0; i < 10; ++i) {
    ASSERT_EQ(Open(&d.receiver, d.sealed[static_cast<size_t>(i)]), SEAL_OPENED);
  }
  const Bytes& target = d.sealed[10];
  const int32_t size = static_cast<int32_t>(target.size());
  struct Damage {
    int32_t at;
    uint8_t mask;
    int32_t expected;
  };
  const Damage damages[] = {
      {DATAGRAM_AT_PROTOCOL, 0x01, SEAL_DROP_HEADER},
      {SEAL_AT_COUNTER, 0x01, SEAL_DROP_FORGED},      // another counter: another nonce
      {SEAL_AT_COUNTER + 1, 0x04, SEAL_DROP_FORGED},  // far ahead: must not move the window
      {DATAGRAM_AT_VERSION, 0x01, SEAL_DROP_HEADER},
      {DATAGRAM_AT_KIND, 0x01, SEAL_DROP_FORGED},  // the kind is authenticated
      {DATAGRAM_AT_KIND, SEAL_KIND_FLAG, SEAL_DROP_NOT_SEALED},
      {DATAGRAM_AT_SEQUENCE, 0x80, SEAL_DROP_FORGED},
      {DATAGRAM_AT_ACK_BITS + 3, 0x10, SEAL_DROP_FORGED},
      {SEAL_HEADER_BYTES, 0x01, SEAL_DROP_FORGED},  // the body
      {size - SEAL_TAG_BYTES - 1, 0x80, SEAL_DROP_FORGED},
      {size - SEAL_TAG_BYTES, 0x01, SEAL_DROP_FORGED},  // the tag
      {size - 1, 0x80, SEAL_DROP_FORGED},
  };
  const SealReceiver before = d.receiver;
  for (const Damage& damage : damages) {
    Bytes bad = target;
    bad[static_cast<size_t>(damage.at)] ^= damage.mask;
    EXPECT_EQ(Open(&d.receiver, bad), damage.expected) << "byte " << damage.at;
  }
  for (int32_t cut : {0, 1, SEAL_HEADER_BYTES + SEAL_TAG_BYTES - 1}) {
    EXPECT_EQ(Open(&d.receiver, Bytes(target.begin(), target.begin() + cut)), SEAL_DROP_SIZE);
  }
  Bytes longer = target;
  longer.push_back(0);
  EXPECT_EQ(Open(&d.receiver, longer), SEAL_DROP_FORGED);
  // Nothing moved: the window, the keys, the newest counter.
  EXPECT_EQ(d.receiver.newest, before.newest);
  EXPECT_EQ(0, std::memcmp(d.receiver.bits, before.bits, sizeof before.bits));
  EXPECT_EQ(d.receiver.opened, before.opened);
  EXPECT_EQ(d.receiver.failures, 10);  // the tag failures only
  // ... and the datagram itself, and one just behind the forged far-ahead counter, still open.
  EXPECT_EQ(Open(&d.receiver, d.sealed[11]), SEAL_OPENED);
  EXPECT_EQ(Open(&d.receiver, target), SEAL_OPENED);

  // Too small an output for the opened datagram.
  Bytes out(target.size() - SEAL_OVERHEAD_BYTES - 1);
  int32_t plainSize = 0;
  EXPECT_EQ(Seal_Open(&d.receiver, d.sealed[0].data(), static_cast<int32_t>(d.sealed[0].size()),
                      out.data(), static_cast<int32_t>(out.size()), &plainSize),
            SEAL_DROP_SIZE);
}

TEST(Seal, ADatagramReflectedBackDoesNotOpenWithTheOtherDirectionsKey) {
  // Even from two equal key-exchange outputs, the directions' keys differ.
  uint8_t same[SEAL_KEY_BYTES];
  std::memset(same, 0x42, sizeof same);
  SealKey keys[SEAL_DIRECTION_COUNT];
  Seal_DirectionKeys(same, same, keys);
  EXPECT_NE(0, std::memcmp(keys[SEAL_TO_CLIENT].bytes, keys[SEAL_TO_SERVER].bytes, SEAL_KEY_BYTES));

  const SealSettings settings = Settings();
  SealSender toClient;
  SealReceiver atServer, atClient;
  ASSERT_TRUE(SealSender_Init(&toClient, &keys[SEAL_TO_CLIENT], &settings));
  ASSERT_TRUE(SealReceiver_Init(&atServer, &keys[SEAL_TO_SERVER], &settings));
  ASSERT_TRUE(SealReceiver_Init(&atClient, &keys[SEAL_TO_CLIENT], &settings));
  const Bytes sealed = Seal(&toClient, Report(9));
  EXPECT_EQ(Open(&atServer, sealed), SEAL_DROP_FORGED);  // reflected to the server
  EXPECT_EQ(Open(&atClient, sealed), SEAL_OPENED);
}

TEST(Seal, KeysRotateAndLateDatagramsOfThePreviousGenerationStillOpen) {
  constexpr uint64_t kEvery = 64;
  Direction d(Settings(256, kEvery), 200);
  // The keys do change: a receiver that never rotates opens generation 0 only.
  {
    SealReceiver still;
    const SealSettings noRotation = Settings(256);
    const SealKey key = KeyOf(1);
    ASSERT_TRUE(SealReceiver_Init(&still, &key, &noRotation));
    EXPECT_EQ(Open(&still, d.sealed[63]), SEAL_OPENED);
    EXPECT_EQ(Open(&still, d.sealed[64]), SEAL_DROP_FORGED);
    EXPECT_EQ(Open(&still, d.sealed[150]), SEAL_DROP_FORGED);
  }
  // The next generation arrives first while datagrams of the previous one are in flight.
  std::vector<int32_t> order;
  for (int32_t i = 0; i < 60; ++i)
    order.push_back(i);
  for (int32_t i = 64; i < 70; ++i)
    order.push_back(i);
  for (int32_t i = 60; i < 64; ++i)
    order.push_back(i);  // generation 0, late
  for (int32_t i = 128; i < 140; ++i)
    order.push_back(i);  // generation 2 before 1 ended
  for (int32_t i = 70; i < 128; ++i)
    order.push_back(i);  // generation 1, late
  for (int32_t i = 140; i < 200; ++i)
    order.push_back(i);
  for (int32_t i : order) {
    EXPECT_EQ(Open(&d.receiver, d.sealed[static_cast<size_t>(i)]), SEAL_OPENED) << i;
  }
  EXPECT_EQ(d.receiver.opened, 200);
  EXPECT_EQ(d.sender.generation, 3u);
  EXPECT_EQ(Open(&d.receiver, d.sealed[65]), SEAL_DROP_REPLAYED);
}

TEST(Seal, TagFailuresSpendTheReceiverAtItsLimit) {
  Direction d(Settings(64, uint64_t{1} << 32, 3), 4);
  ASSERT_EQ(Open(&d.receiver, d.sealed[0]), SEAL_OPENED);
  Bytes forged = d.sealed[1];
  forged.back() ^= 1;
  for (int32_t round = 0; round < 3; ++round) {
    EXPECT_FALSE(SealReceiver_Spent(&d.receiver)) << round;
    EXPECT_EQ(Open(&d.receiver, d.sealed[0]), SEAL_DROP_REPLAYED);  // never counts as a failure
    EXPECT_EQ(Open(&d.receiver, forged), SEAL_DROP_FORGED);
  }
  EXPECT_TRUE(SealReceiver_Spent(&d.receiver));
  EXPECT_EQ(d.receiver.dropped[SEAL_DROP_FORGED], 3);
}

}  // namespace
