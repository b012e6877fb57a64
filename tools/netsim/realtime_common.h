#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include <skelvin/delivery/handshake.h>

#include "tools/netsim/conditioner.h"
#include "tools/netsim/sampler.h"
#include "tools/netsim/udp.h"

// What the real-time server and client loops share: addresses between the socket layer and the
// handshake, batched receives, a batched send path behind the link conditioner and the thread's
// CPU clock (the fixed histograms are the sampler's).

static_assert(UDP_IP_BYTES == PEER_IP_BYTES);
inline PeerAddress Realtime_ToPeer(const UdpAddress& address) {
  PeerAddress peer{};
  std::memcpy(peer.ip, address.ip, PEER_IP_BYTES);
  peer.port = address.port;
  return peer;
}
inline UdpAddress Realtime_ToUdp(const PeerAddress& address) {
  UdpAddress udp{};
  std::memcpy(udp.ip, address.ip, UDP_IP_BYTES);
  udp.port = address.port;
  return udp;
}

// CPU time of the calling thread, µs.
int64_t Realtime_ThreadCpuUs();
// The process's resident set now, kB.
int64_t Realtime_RssKb();

// Datagrams to send, gathered into sendmmsg batches of up to UDP_MAX_BATCH. A datagram the
// socket refuses, or that finds the send buffer full, is dropped and counted (as the network
// would drop it).
class SendBatch {
 public:
  SendBatch(UdpSocket* socket, int32_t maxDatagramBytes);
  // Copies the datagram in; sends the batch when it is full.
  void Add(const UdpAddress& to, const uint8_t* bytes, int32_t size);
  void Flush();

  int64_t datagramsSent = 0;
  int64_t bytesSent = 0;
  int64_t dropped = 0;  // refused or the send buffer full
  int64_t calls = 0;    // sendmmsg calls

 private:
  UdpSocket* socket_;
  int32_t maxBytes_;
  std::vector<uint8_t> storage_;
  std::vector<UdpDatagram> batch_;
  int32_t count_ = 0;
};

// Room for one recvmmsg batch: UDP_MAX_BATCH datagrams of up to the largest UDP payload.
class ReceiveBatch {
 public:
  ReceiveBatch();
  // Up to UDP_MAX_BATCH datagrams waiting on the socket: their count, 0 for none, UDP_ERROR.
  int32_t Receive(UdpSocket* socket);
  const UdpDatagram& operator[](int32_t i) const { return batch_[static_cast<size_t>(i)]; }

 private:
  std::vector<uint8_t> storage_;
  std::vector<UdpDatagram> batch_;
};

// The run time a received datagram is taken at (the run's times are Udp_NowUs() - startUs): when
// it arrived, which for a loop busy elsewhere may be well before it was read, so that round trips
// measure the path and not the loop. Never before the datagram taken before it (`lastUs`,
// updated); never after now, as no arrival is later than its read.
int64_t Realtime_ArrivalUs(const UdpDatagram& datagram, int64_t startUs, int64_t* lastUs);

// Link settings from the conditioner's, for one endpoint's send path. `corrupt` off is for the
// server's handshake path, whose datagrams carry their address in front (see realtime_server).
LinkSettings Realtime_WithoutCorruption(const LinkSettings& settings);
