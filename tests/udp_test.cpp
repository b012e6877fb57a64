#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "tools/netsim/udp.h"

// Loopback only; every wait is bounded, and each test stops by itself within a few seconds.

namespace {

constexpr int64_t kPatienceUs = 2'000'000;  // the longest a test waits for loopback delivery

TEST(UdpAddress, FormatsParsesAndCompares) {
  char tText[UDP_ADDRESS_TEXT_SIZE];
  const UdpAddress tLoopback = UdpAddress_Loopback(5000);
  UdpAddress_Format(&tLoopback, tText);
  EXPECT_STREQ(tText, "127.0.0.1:5000");
  const UdpAddress tWidest{0xFFFFFFFFu, 65535};
  UdpAddress_Format(&tWidest, tText);
  EXPECT_STREQ(tText, "255.255.255.255:65535");

  struct Good {
    const char* text;
    UdpAddress address;
  };
  for (const Good g : {Good{"127.0.0.1:5000", {0x7F000001u, 5000}}, Good{"0.0.0.7:0", {7, 0}},
                       Good{"10.1.2.3:65535", {0x0A010203u, 65535}},
                       Good{"255.255.255.255:1", {0xFFFFFFFFu, 1}}}) {
    UdpAddress tAddress{};
    ASSERT_TRUE(UdpAddress_Parse(g.text, &tAddress)) << g.text;
    EXPECT_EQ(tAddress, g.address) << g.text;
    UdpAddress_Format(&tAddress, tText);
    EXPECT_STREQ(tText, g.text);
  }
  for (const char* bad :
       {"", "127.0.0.1", "127.0.0.1:", ":80", "127.0.0:80", "127.0.0.1.1:80", "256.0.0.1:80",
        "127.0.0.1:65536", "127.0.0.1:80x", " 127.0.0.1:80", "127.0.0.1: 80", "1277.0.0.1:80",
        "127.0.0.1:-1", "127..0.1:80", "localhost:80", "127.0.0.1:123456"}) {
    UdpAddress tAddress{1, 2};
    EXPECT_FALSE(UdpAddress_Parse(bad, &tAddress)) << '"' << bad << '"';
    EXPECT_EQ(tAddress, (UdpAddress{1, 2})) << bad;
  }
  EXPECT_FALSE(UdpAddress_Parse(nullptr, nullptr));

  EXPECT_LT((UdpAddress{1, 9}), (UdpAddress{2, 0}));
  EXPECT_LT((UdpAddress{1, 1}), (UdpAddress{1, 2}));
  EXPECT_NE(UdpAddress_Loopback(1), UdpAddress_Loopback(2));
  const UdpAddress tOther{0x7F0000FEu, 1};
  const UdpAddress tOutside{0x80000001u, 1};
  EXPECT_TRUE(UdpAddress_IsLoopback(&tOther));
  EXPECT_FALSE(UdpAddress_IsLoopback(&tOutside));
}

// Two sockets on ephemeral loopback ports, closed after each test.
class UdpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Udp_Open(&a, UdpAddress_Loopback(0), 0)) << std::strerror(a.error);
    ASSERT_TRUE(Udp_Open(&b, UdpAddress_Loopback(0), 0)) << std::strerror(b.error);
    ASSERT_NE(a.local.port, 0);
    ASSERT_NE(a.local.port, b.local.port);
    EXPECT_EQ(a.local.ip, UDP_LOOPBACK_IP);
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

TEST_F(UdpTest, ABatchMakesTheRoundTripWithEitherPath) {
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

TEST_F(UdpTest, AnOversizedDatagramIsCutAndReportedTruncated) {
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

TEST_F(UdpTest, AddressesBeyondLoopbackAreRefused) {
  UdpSocket tSocket{};
  for (const UdpAddress address :
       {UdpAddress{0, 0}, UdpAddress{0xC0A80001u, 0}, UdpAddress{0x08080808u, 5000}}) {
    EXPECT_FALSE(Udp_Open(&tSocket, address, 0));
    EXPECT_EQ(tSocket.error, EACCES);
    EXPECT_EQ(tSocket.fd, -1);
  }
  Udp_Close(&tSocket);  // harmless on a socket that never opened

  // Sends to such an address fail without leaving the machine, alone or inside a batch.
  const UdpAddress tOutside{0x0A000001u, 9};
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

TEST_F(UdpTest, WaitHonoursItsTimeoutAndWakesForData) {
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

TEST_F(UdpTest, ABoundPortIsTakenAndCanBeNamed) {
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

}  // namespace
