#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tools/netsim/udp.h"

// Loopback only; every wait is bounded, and each test stops by itself within a few seconds.

namespace {

constexpr int64_t kPatienceUs = 2'000'000;  // the longest a test waits for loopback delivery

constexpr UdpAddress V6(std::initializer_list<uint8_t> bytes, uint16_t port) {
  UdpAddress address{};
  int32_t i = 0;
  for (const uint8_t byte : bytes) {
    address.ip[i++] = byte;
  }
  address.port = port;
  return address;
}
constexpr UdpAddress kDocumentation6 = V6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0,  //
                                           0, 0, 0, 0, 0, 0, 0, 1},
                                          9);  // [2001:db8::1]:9

TEST(UdpAddress, FormatsParsesAndCompares) {
  char tText[UDP_ADDRESS_TEXT_SIZE];
  const UdpAddress tWidest = UdpAddress_V4(0xFFFFFFFFu, 65535);
  UdpAddress_Format(&tWidest, tText);
  EXPECT_STREQ(tText, "255.255.255.255:65535");
  const UdpAddress tWidest6 = V6({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                  0xff, 0xff, 0xff, 0xff, 0xfe},
                                 65535);
  UdpAddress_Format(&tWidest6, tText);
  EXPECT_STREQ(tText, "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe]:65535");

  // Read, then written back in the canonical form (`written`, else the text itself).
  struct Good {
    const char* text;
    UdpAddress address;
    const char* written;
  };
  for (const Good g : {
           Good{"127.0.0.1:5000", UdpAddress_Loopback(5000), nullptr},
           Good{"0.0.0.7:0", UdpAddress_V4(7, 0), nullptr},
           Good{"10.1.2.3:65535", UdpAddress_V4(0x0A010203u, 65535), nullptr},
           Good{"255.255.255.255:1", UdpAddress_V4(0xFFFFFFFFu, 1), nullptr},
           Good{"[::1]:5000", UdpAddress_Loopback6(5000), nullptr},
           Good{"[::]:0", V6({}, 0), nullptr}, Good{"[2001:db8::1]:9", kDocumentation6, nullptr},
           Good{"[2001:DB8:0:0:0:0:0:1]:9", kDocumentation6, "[2001:db8::1]:9"},
           Good{"[::ffff:0:102:304]:1",
                V6({0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 1, 2, 3, 4}, 1),
                "[::ffff:0:102:304]:1"},  // SIIT form: not an IPv4-mapped address
       }) {
    UdpAddress tAddress{};
    ASSERT_TRUE(UdpAddress_Parse(g.text, &tAddress)) << g.text;
    EXPECT_EQ(tAddress, g.address) << g.text;
    UdpAddress_Format(&tAddress, tText);
    EXPECT_STREQ(tText, g.written != nullptr ? g.written : g.text);
  }
  for (const char* bad :
       {"", "127.0.0.1", "127.0.0.1:", ":80", "127.0.0:80", "127.0.0.1.1:80", "256.0.0.1:80",
        "127.0.0.1:65536", "127.0.0.1:80x", " 127.0.0.1:80", "127.0.0.1: 80", "1277.0.0.1:80",
        "127.0.0.1:-1", "127..0.1:80", "localhost:80", "127.0.0.1:123456",
        // IPv6: brackets and port required, no zone, no name, one way to write IPv4
        "::1:80", "[::1]", "[::1]:", "[::1]80", "[::1]:65536", "[::1]:80 ", "[]:80", "[::g]:80",
        "[1:2:3:4:5:6:7:8:9]:80", "[fe80::1%lo]:80", "[::ffff:127.0.0.1]:80", "[::ffff:7f00:1]:80",
        "[127.0.0.1]:80", "[::1:80", "::1]:80", "[[::1]]:80", "[localhost]:80",
        "[0000:0000:0000:0000:0000:0000:0000:0000:0000]:80"}) {
    UdpAddress tAddress = UdpAddress_V4(1, 2);
    EXPECT_FALSE(UdpAddress_Parse(bad, &tAddress)) << '"' << bad << '"';
    EXPECT_EQ(tAddress, UdpAddress_V4(1, 2)) << bad;
  }
  EXPECT_FALSE(UdpAddress_Parse(nullptr, nullptr));

  EXPECT_LT(UdpAddress_V4(1, 9), UdpAddress_V4(2, 0));
  EXPECT_LT(UdpAddress_V4(1, 1), UdpAddress_V4(1, 2));
  EXPECT_NE(UdpAddress_Loopback(1), UdpAddress_Loopback(2));
  EXPECT_NE(UdpAddress_Loopback(1), UdpAddress_Loopback6(1)) << "the families differ";
  EXPECT_NE(UdpAddress_V4(1, 1), V6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 1));

  // Which addresses are loopback, which the wildcard, of which family.
  struct Kind {
    UdpAddress address;
    bool v4, loopback, any;
  };
  for (const Kind k : {
           Kind{UdpAddress_Loopback(1), true, true, false},
           Kind{UdpAddress_V4(0x7F0000FEu, 1), true, true, false},
           Kind{UdpAddress_V4(0x80000001u, 1), true, false, false},
           Kind{UdpAddress_V4(0, 1), true, false, true},
           Kind{UdpAddress_Loopback6(1), false, true, false},
           Kind{V6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, 1), false, false, false},
           Kind{kDocumentation6, false, false, false},
           Kind{V6({}, 1), false, false, true},
       }) {
    char tName[UDP_ADDRESS_TEXT_SIZE];
    UdpAddress_Format(&k.address, tName);
    EXPECT_EQ(UdpAddress_IsV4(k.address), k.v4) << tName;
    EXPECT_EQ(UdpAddress_IsLoopback(&k.address), k.loopback) << tName;
    EXPECT_EQ(UdpAddress_IsAny(&k.address), k.any) << tName;
    EXPECT_EQ(UdpAddress_AnyLike(k.address, 7), k.v4 ? UdpAddress_V4(0, 7) : V6({}, 7)) << tName;
  }
}

// Two sockets on ephemeral loopback ports, IPv4 or (the parameter true) IPv6, closed after each
// test.
class UdpTest : public ::testing::TestWithParam<bool> {
 protected:
  static UdpAddress Loopback(uint16_t port) {
    return GetParam() ? UdpAddress_Loopback6(port) : UdpAddress_Loopback(port);
  }
  void SetUp() override {
    ASSERT_TRUE(Udp_Open(&a, Loopback(0), 0)) << std::strerror(a.error);
    ASSERT_TRUE(Udp_Open(&b, Loopback(0), 0)) << std::strerror(b.error);
    ASSERT_NE(a.local.port, 0);
    ASSERT_NE(a.local.port, b.local.port);
    EXPECT_EQ(a.local, Loopback(a.local.port));
  }
  void TearDown() override {
    Udp_Close(&a);
    Udp_Close(&b);
  }

  // Receives into `datagrams` until `count` have come or the patience runs out.
  int32_t ReceiveAll(UdpSocket* socket, UdpDatagram* datagrams, int32_t count, bool batched) {
    int32_t cReceived = 0;
    const int64_t tGiveUp = Udp_NowUs() + kPatienceUs;
    while (cReceived < count && Udp_NowUs() < tGiveUp) {
      bool tReadable = false;
      if (Udp_Wait(socket, 1, tGiveUp - Udp_NowUs(), &tReadable) <= 0) {
        break;
      }
      const int32_t tGot = batched
                               ? Udp_ReceiveBatch(socket, datagrams + cReceived, count - cReceived)
                               : Udp_ReceiveEach(socket, datagrams + cReceived, count - cReceived);
      EXPECT_GE(tGot, 0) << std::strerror(socket->error);
      if (tGot < 0) {
        break;
      }
      cReceived += tGot;
    }
    return cReceived;
  }

  UdpSocket a{};
  UdpSocket b{};
};

std::vector<uint8_t> Payload(int i, int32_t size) {
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  for (int32_t k = 0; k < size; ++k) {
    bytes[static_cast<size_t>(k)] = static_cast<uint8_t>(i * 13 + k);
  }
  return bytes;
}

TEST_P(UdpTest, ABatchMakesTheRoundTripWithEitherPath) {
  constexpr int32_t kCount = 100;  // more than one system call's batch
  for (const bool batchedSend : {true, false}) {
    for (const bool batchedReceive : {true, false}) {
      SCOPED_TRACE(testing::Message()
                   << "send " << (batchedSend ? "sendmmsg" : "sendto") << ", receive "
                   << (batchedReceive ? "recvmmsg" : "recvfrom"));
      std::vector<std::vector<uint8_t>> sent;
      std::vector<UdpDatagram> out(kCount);
      for (int i = 0; i < kCount; ++i) {
        sent.push_back(Payload(i, 1 + (i * 37) % 1200));  // sizes from 1 to 1200
        out[static_cast<size_t>(i)] = {b.local, sent.back().data(),
                                       static_cast<int32_t>(sent.back().size()), 0, false};
      }
      const int32_t cSent = batchedSend ? Udp_SendBatch(&a, out.data(), kCount)
                                        : Udp_SendEach(&a, out.data(), kCount);
      ASSERT_EQ(cSent, kCount) << std::strerror(a.error);

      std::vector<std::vector<uint8_t>> buffers(kCount, std::vector<uint8_t>(1500));
      std::vector<UdpDatagram> in(kCount);
      for (int i = 0; i < kCount; ++i) {
        in[static_cast<size_t>(i)] = {{}, buffers[static_cast<size_t>(i)].data(), -1, 1500, true};
      }
      ASSERT_EQ(ReceiveAll(&b, in.data(), kCount, batchedReceive), kCount);
      for (size_t i = 0; i < kCount; ++i) {
        EXPECT_EQ(in[i].address, a.local);
        EXPECT_FALSE(in[i].truncated);
        ASSERT_EQ(in[i].size, static_cast<int32_t>(sent[i].size())) << i;
        EXPECT_EQ(std::memcmp(in[i].bytes, sent[i].data(), sent[i].size()), 0) << i;
      }
      // Nothing more is waiting.
      EXPECT_EQ(Udp_ReceiveBatch(&b, in.data(), 1), 0);
      EXPECT_EQ(Udp_ReceiveFrom(&b, nullptr, buffers[0].data(), 1500, nullptr), UDP_NONE);
    }
  }
}

TEST_P(UdpTest, AnOversizedDatagramIsCutAndReportedTruncated) {
  const std::vector<uint8_t> tBig = Payload(3, 2000);
  std::vector<uint8_t> tSmall(100 + 1, 0xEE);
  for (const bool batched : {true, false}) {
    SCOPED_TRACE(batched ? "recvmmsg" : "recvfrom");
    ASSERT_EQ(Udp_SendTo(&a, &b.local, tBig.data(), 2000), 2000);
    UdpDatagram tIn{{}, tSmall.data(), -1, 100, false};
    ASSERT_EQ(ReceiveAll(&b, &tIn, 1, batched), 1);
    EXPECT_TRUE(tIn.truncated);
    EXPECT_EQ(tIn.size, 100);
    EXPECT_EQ(std::memcmp(tSmall.data(), tBig.data(), 100), 0);
    EXPECT_EQ(tSmall[100], 0xEE) << "nothing stored past the capacity";
    // The rest of that datagram is gone: the next one arrives whole.
    ASSERT_EQ(Udp_SendTo(&a, &b.local, tBig.data(), 50), 50);
    ASSERT_EQ(ReceiveAll(&b, &tIn, 1, batched), 1);
    EXPECT_FALSE(tIn.truncated);
    EXPECT_EQ(tIn.size, 50);
  }
}

TEST_P(UdpTest, AddressesBeyondLoopbackAreRefused) {
  UdpSocket tSocket{};
  const std::vector<UdpAddress> tRefused =
      GetParam()
          ? std::vector<UdpAddress>{V6({}, 0), kDocumentation6,
                                    V6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
                                       5000)}
          : std::vector<UdpAddress>{UdpAddress_V4(0, 0), UdpAddress_V4(0xC0A80001u, 0),
                                    UdpAddress_V4(0x08080808u, 5000)};
  for (const UdpAddress address : tRefused) {
    EXPECT_FALSE(Udp_Open(&tSocket, address, 0));
    EXPECT_EQ(tSocket.error, EACCES);
    EXPECT_EQ(tSocket.fd, -1);
  }
  Udp_Close(&tSocket);  // harmless on a socket that never opened

  // Sends to such an address fail without leaving the machine, alone or inside a batch.
  const UdpAddress tOutside = tRefused[1];
  uint8_t tByte = 1;
  EXPECT_EQ(Udp_SendTo(&a, &tOutside, &tByte, 1), UDP_ERROR);
  EXPECT_EQ(a.error, EACCES);
  UdpDatagram tBatch[3] = {{b.local, &tByte, 1, 0, false},
                           {tOutside, &tByte, 1, 0, false},
                           {b.local, &tByte, 1, 0, false}};
  EXPECT_EQ(Udp_SendBatch(&a, tBatch, 3), 1) << "sent up to the refused entry";
  EXPECT_EQ(Udp_SendBatch(&a, tBatch + 1, 2), UDP_ERROR);
  EXPECT_EQ(Udp_SendEach(&a, tBatch, 3), 1);
}

TEST_P(UdpTest, WaitHonoursItsTimeoutAndWakesForData) {
  bool tReadable[2] = {true, true};
  const int64_t tStart = Udp_NowUs();
  EXPECT_EQ(Udp_Wait(&a, 1, 50'000, tReadable), 0);
  const int64_t tWaited = Udp_NowUs() - tStart;
  EXPECT_GE(tWaited, 50'000);
  EXPECT_LT(tWaited, 1'000'000);
  EXPECT_FALSE(tReadable[0]);
  EXPECT_EQ(Udp_Wait(&a, 1, 0, tReadable), 0) << "a zero timeout only looks";
  EXPECT_EQ(Udp_Wait(nullptr, 0, -1, tReadable), UDP_ERROR) << "a wait nothing can end";

  // Data waiting on the second socket: a long wait returns at once and names it.
  const UdpSocket tBoth[2] = {a, b};
  uint8_t tByte = 7;
  ASSERT_EQ(Udp_SendTo(&a, &b.local, &tByte, 1), 1);
  const int64_t tBefore = Udp_NowUs();
  EXPECT_EQ(Udp_Wait(tBoth, 2, kPatienceUs, tReadable), 1);
  EXPECT_LT(Udp_NowUs() - tBefore, kPatienceUs);
  EXPECT_FALSE(tReadable[0]);
  EXPECT_TRUE(tReadable[1]);
}

TEST_P(UdpTest, ABoundPortIsTakenAndCanBeNamed) {
  UdpSocket tSecond{};
  EXPECT_FALSE(Udp_Open(&tSecond, a.local, 0)) << "the port is in use";
  EXPECT_EQ(tSecond.error, EADDRINUSE);
  // Larger buffers than the default are granted (the system may cap them lower than asked).
  const auto receiveBuffer = [this] {
    int tBytes = 0;
    socklen_t tLength = sizeof tBytes;
    EXPECT_EQ(getsockopt(a.fd, SOL_SOCKET, SO_RCVBUF, &tBytes, &tLength), 0);
    return tBytes;
  };
  const int tDefault = receiveBuffer();
  EXPECT_TRUE(Udp_SetBufferSizes(&a, tDefault * 4, 0));
  EXPECT_GT(receiveBuffer(), tDefault);
}

TEST_P(UdpTest, TheOtherFamilyIsRefusedEvenWhenAnyAddressIsAllowed) {
  UdpSocket tAny{};
  ASSERT_TRUE(Udp_Open(&tAny, Loopback(0), UDP_ALLOW_ANY_ADDRESS)) << std::strerror(tAny.error);
  const UdpAddress tOther =
      GetParam() ? UdpAddress_Loopback(b.local.port) : UdpAddress_Loopback6(b.local.port);
  uint8_t tByte = 1;
  EXPECT_EQ(Udp_SendTo(&tAny, &tOther, &tByte, 1), UDP_ERROR);
  EXPECT_EQ(tAny.error, EAFNOSUPPORT);
  const UdpDatagram tBatch[2] = {{b.local, &tByte, 1, 0, false}, {tOther, &tByte, 1, 0, false}};
  EXPECT_EQ(Udp_SendBatch(&tAny, tBatch, 2), 1) << "sent up to the other family's entry";
  EXPECT_EQ(Udp_SendBatch(&tAny, tBatch + 1, 1), UDP_ERROR);
  EXPECT_EQ(tAny.error, EAFNOSUPPORT);
  Udp_Close(&tAny);
}

// Runs for one message: full-size runs with a shorter last, runs cut by another address, by a
// larger datagram, by an empty one and by the end of a system call's batch.
TEST_P(UdpTest, SegmentedSendsMakeTheSameDatagramsAsOneMessageEach) {
  UdpSocket c{};
  ASSERT_TRUE(Udp_Open(&c, Loopback(0), 0)) << std::strerror(c.error);
  ASSERT_TRUE(Udp_SetBufferSizes(&b, 8 << 20, 0));
  ASSERT_TRUE(Udp_SetBufferSizes(&c, 8 << 20, 0));
  struct Run {
    bool toC;
    int32_t count;
    int32_t size;
  };
  const Run tRuns[] = {{false, 5, 1200},  {false, 1, 700},  {true, 3, 1200}, {false, 1, 1200},
                       {true, 2, 300},    {true, 1, 301},   {true, 1, 0},    {true, 2, 301},
                       {false, 70, 1000}, {false, 1, 1300}, {false, 2, 1},   {true, 1, 1472}};
  std::vector<std::vector<uint8_t>> tPayloads;
  std::vector<bool> tToC;
  for (const Run& run : tRuns) {
    for (int32_t i = 0; i < run.count; ++i) {
      tPayloads.push_back(Payload(static_cast<int>(tPayloads.size()), run.size));
      tToC.push_back(run.toC);
    }
  }
  const auto tCount = static_cast<int32_t>(tPayloads.size());

  // One message each; segmented; segmentation asked for but refused by the kernel at the first
  // send (an IPv4 socket without UDP checksums cannot segment), so the batch falls back.
  enum Way { kOneEach, kSegmented, kRefused };
  for (const Way way : {kOneEach, kSegmented, kRefused}) {
    if (way == kRefused && GetParam()) {
      continue;  // the checksum switch is IPv4's
    }
    SCOPED_TRACE(way == kOneEach     ? "one message each"
                 : way == kSegmented ? "segmented"
                                     : "refused");
    UdpSocket tSender{};
    ASSERT_TRUE(Udp_Open(&tSender, Loopback(0), way == kOneEach ? 0 : UDP_SEGMENTATION))
        << std::strerror(tSender.error);
    ASSERT_TRUE(Udp_SetBufferSizes(&tSender, 0, 8 << 20));
    if (way != kOneEach && !tSender.segmenting) {
      Udp_Close(&tSender);
      Udp_Close(&c);
      GTEST_SKIP() << "the kernel has no UDP segmentation offload";
    }
    const int tNoChecksum = 1;
    ASSERT_TRUE(way != kRefused || setsockopt(tSender.fd, SOL_SOCKET, SO_NO_CHECK, &tNoChecksum,
                                              sizeof tNoChecksum) == 0);
    std::vector<UdpDatagram> tOut(static_cast<size_t>(tCount));
    for (int32_t i = 0; i < tCount; ++i) {
      std::vector<uint8_t>& payload = tPayloads[static_cast<size_t>(i)];
      tOut[static_cast<size_t>(i)] = {tToC[static_cast<size_t>(i)] ? c.local : b.local,
                                      payload.data(), static_cast<int32_t>(payload.size()), 0,
                                      false};
    }
    ASSERT_EQ(Udp_SendBatch(&tSender, tOut.data(), tCount), tCount) << std::strerror(tSender.error);
    if (way == kSegmented) {
      // 5+1, 3, 2, 2, then the 70 cut by the system call's batch (48 and 22), 2: seven messages
      // of more than one datagram.
      EXPECT_EQ(tSender.segmentedMessages, 7);
    } else {
      EXPECT_EQ(tSender.segmentedMessages, 0);
    }
    EXPECT_EQ(tSender.segmenting, way == kSegmented);

    // Each receiver gets its datagrams whole and in order, from the sender's address.
    for (UdpSocket* receiver : {&b, &c}) {
      std::vector<size_t> tExpected;
      for (size_t i = 0; i < tPayloads.size(); ++i) {
        if (tToC[i] == (receiver == &c)) {
          tExpected.push_back(i);
        }
      }
      std::vector<std::vector<uint8_t>> tBuffers(tExpected.size(), std::vector<uint8_t>(2000));
      std::vector<UdpDatagram> tIn(tExpected.size());
      for (size_t i = 0; i < tIn.size(); ++i) {
        tIn[i] = {{}, tBuffers[i].data(), -1, 2000, true};
      }
      const auto tWanted = static_cast<int32_t>(tIn.size());
      ASSERT_EQ(ReceiveAll(receiver, tIn.data(), tWanted, true), tWanted);
      for (size_t i = 0; i < tIn.size(); ++i) {
        const std::vector<uint8_t>& sent = tPayloads[tExpected[i]];
        EXPECT_EQ(tIn[i].address, tSender.local);
        EXPECT_FALSE(tIn[i].truncated);
        ASSERT_EQ(tIn[i].size, static_cast<int32_t>(sent.size())) << "datagram " << tExpected[i];
        EXPECT_TRUE(std::equal(sent.begin(), sent.end(), tIn[i].bytes)) << tExpected[i];
      }
      EXPECT_EQ(Udp_ReceiveBatch(receiver, tIn.data(), 1), 0) << "nothing more";
    }
    Udp_Close(&tSender);
  }
  Udp_Close(&c);
}

// A datagram that waits in the socket while its reader is busy: a stamping socket says when it
// arrived, on both receive paths; any other says when it was read.
TEST_P(UdpTest, AStampingSocketTellsWhenADatagramArrivedNotWhenItWasRead) {
  constexpr int64_t kBusyUs = 100'000;
  UdpSocket c{};
  ASSERT_TRUE(Udp_Open(&c, Loopback(0), UDP_ARRIVAL_TIMES)) << std::strerror(c.error);
  ASSERT_NE(c.flags & UDP_ARRIVAL_TIMES, 0u) << "the kernel refused to stamp arrivals";
  uint8_t tByte = 7;
  uint8_t tBuffer[16];
  // The kernel turns its arrival stamps on a moment after the first socket of the system asks
  // for them; what arrives before that is stamped when it is read. Wait (a second at most) for a
  // datagram that waited in the socket to come back stamped before its read.
  for (int64_t tGiveUp = Udp_NowUs() + 1'000'000; Udp_NowUs() < tGiveUp;) {
    ASSERT_EQ(Udp_SendTo(&a, &c.local, &tByte, 1), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const int64_t tReadUs = Udp_NowUs();
    UdpDatagram tIn{{}, tBuffer, -1, sizeof tBuffer, true};
    if (Udp_ReceiveBatch(&c, &tIn, 1) == 1 && tIn.arrivedUs < tReadUs - 10'000) {
      break;
    }
  }
  UdpDatagram tLeft{{}, tBuffer, -1, sizeof tBuffer, true};
  while (Udp_ReceiveBatch(&c, &tLeft, 1) == 1) {
  }
  for (const bool stamping : {true, false}) {
    for (const bool batched : {true, false}) {
      SCOPED_TRACE(testing::Message() << (stamping ? "stamping" : "not stamping") << ", "
                                      << (batched ? "recvmmsg" : "recvmsg"));
      UdpSocket* tReceiver = stamping ? &c : &b;
      const int64_t tSentUs = Udp_NowUs();
      ASSERT_EQ(Udp_SendTo(&a, &tReceiver->local, &tByte, 1), 1);
      bool tReadable = false;
      ASSERT_EQ(Udp_Wait(tReceiver, 1, kPatienceUs, &tReadable), 1);
      const int64_t tArrivedBy = Udp_NowUs();
      // Busy elsewhere for a while, as a server in the middle of its tick.
      std::this_thread::sleep_for(std::chrono::microseconds(kBusyUs));
      const int64_t tReadUs = Udp_NowUs();
      UdpDatagram tIn{{}, tBuffer, -1, sizeof tBuffer, true};
      ASSERT_EQ(
          batched ? Udp_ReceiveBatch(tReceiver, &tIn, 1) : Udp_ReceiveEach(tReceiver, &tIn, 1), 1);
      EXPECT_EQ(tIn.size, 1);
      EXPECT_EQ(tIn.address, a.local);
      EXPECT_LE(tIn.arrivedUs, Udp_NowUs());
      if (stamping) {
        EXPECT_GE(tIn.arrivedUs, tSentUs - 1'000) << "a stamp before the send";
        EXPECT_LE(tIn.arrivedUs, tArrivedBy) << "a stamp after the datagram was known to be there";
      } else {
        EXPECT_GE(tIn.arrivedUs, tReadUs);
      }
    }
  }
  Udp_Close(&c);
}

INSTANTIATE_TEST_SUITE_P(Families, UdpTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "IPv6" : "IPv4";
                         });

}  // namespace
