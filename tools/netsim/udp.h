#pragma once

#include <compare>
#include <cstdint>

// Non-blocking UDP sockets, IPv4 or IPv6, for real-time runs of the delivery layer. A socket
// binds to a loopback address (127.0.0.0/8 or ::1) and sends only to one, unless it is opened
// with UDP_ALLOW_ANY_ADDRESS. Datagrams go one at a time (sendto/recvfrom) or in batches
// (sendmmsg/recvmmsg, with UDP generic segmentation offload when the socket asks for it); a
// poll-based wait with a timeout tells when there is something to read. Time is int64
// microseconds of the monotonic clock. A batch receive tells when each datagram arrived: with
// UDP_ARRIVAL_TIMES the kernel's stamp, so that a reader busy elsewhere still learns how long the
// datagram waited for it.

// An address and port. Both families share one form: the 16 bytes of an IPv6 address in network
// order, an IPv4 address as ::ffff:a.b.c.d. The port is in host byte order.
inline constexpr int32_t UDP_IP_BYTES = 16;
struct UdpAddress {
  uint8_t ip[UDP_IP_BYTES];
  uint16_t port;
  friend bool operator==(const UdpAddress&, const UdpAddress&) = default;
  friend auto operator<=>(const UdpAddress&, const UdpAddress&) = default;
};

inline constexpr uint32_t UDP_LOOPBACK_IP = 0x7F000001u;  // 127.0.0.1

// The IPv4 address `ip` (host byte order).
inline constexpr UdpAddress UdpAddress_V4(uint32_t ip, uint16_t port) {
  return {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, static_cast<uint8_t>(ip >> 24),
           static_cast<uint8_t>(ip >> 16), static_cast<uint8_t>(ip >> 8), static_cast<uint8_t>(ip)},
          port};
}
inline constexpr bool UdpAddress_IsV4(const UdpAddress& address) {
  for (int32_t i = 0; i < 10; ++i) {
    if (address.ip[i] != 0) {
      return false;
    }
  }
  return address.ip[10] == 0xFF && address.ip[11] == 0xFF;
}
// The IPv4 address in host byte order (meaningful only when UdpAddress_IsV4).
inline constexpr uint32_t UdpAddress_V4Ip(const UdpAddress& address) {
  return uint32_t{address.ip[12]} << 24 | uint32_t{address.ip[13]} << 16 |
         uint32_t{address.ip[14]} << 8 | address.ip[15];
}

inline constexpr UdpAddress UdpAddress_Loopback(uint16_t port) {
  return UdpAddress_V4(UDP_LOOPBACK_IP, port);
}
inline constexpr UdpAddress UdpAddress_Loopback6(uint16_t port) {  // [::1]
  return {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, port};
}
// The wildcard address of the family of `like` (0.0.0.0 or ::), with `port`.
inline constexpr UdpAddress UdpAddress_AnyLike(const UdpAddress& like, uint16_t port) {
  return UdpAddress_IsV4(like) ? UdpAddress_V4(0, port) : UdpAddress{{}, port};
}

bool UdpAddress_IsLoopback(const UdpAddress* address);  // 127.0.0.0/8 or ::1
bool UdpAddress_IsAny(const UdpAddress* address);       // 0.0.0.0 or ::

// "a.b.c.d:port" or "[IPv6]:port" into `out`, which holds at least UDP_ADDRESS_TEXT_SIZE bytes.
inline constexpr int32_t UDP_ADDRESS_TEXT_SIZE = 54;  // "[" 45 characters "]:65535" and its NUL
void UdpAddress_Format(const UdpAddress* address, char* out);

// Reads "a.b.c.d:port" (dotted decimal, port 0 to 65535, nothing else) or "[IPv6]:port" (the
// numeric forms of RFC 4291, without a zone; an IPv4-mapped address must be written as IPv4).
// Names are not looked up. False, leaving `out` unchanged, for anything else.
bool UdpAddress_Parse(const char* text, UdpAddress* out);

// Returned by the single receive and send when nothing is waiting or the send buffer is full,
// and by every call on a failure (the socket's `error` then holds the errno value).
inline constexpr int32_t UDP_NONE = -1;
inline constexpr int32_t UDP_ERROR = -2;

inline constexpr uint32_t UDP_ALLOW_ANY_ADDRESS = 1;  // bind and send beyond loopback
// Batched sends put runs of datagrams to one address in one message each, cut by the kernel
// (UDP_SEGMENT), where the kernel allows it; else, and after the kernel refuses it once, they go
// as one message each.
inline constexpr uint32_t UDP_SEGMENTATION = 2;
// Udp_ReceiveBatch and Udp_ReceiveEach stamp each datagram with the time the kernel took it in
// (SO_TIMESTAMPNS), not the time it was read. The kernel turns its stamps on a moment after the
// first socket of the system asks for them: what arrives before that is stamped when it is read.
inline constexpr uint32_t UDP_ARRIVAL_TIMES = 4;

struct UdpSocket {
  int fd;  // -1 when closed
  UdpAddress local;
  uint32_t flags;
  int error;                  // errno of the latest failure; EACCES for a refused address
  bool segmenting;            // UDP_SEGMENTATION asked for and not (yet) refused by the kernel
  int64_t segmentedMessages;  // messages of more than one datagram sent
};

// Opens a non-blocking socket bound to `address` (port 0: an ephemeral port, written back into
// `local`), of the address's family (an IPv6 socket takes only IPv6). False, with `error` set
// and nothing open, when the address is refused or the socket cannot be made. A send to an
// address of the other family fails with EAFNOSUPPORT.
bool Udp_Open(UdpSocket* socket, UdpAddress address, uint32_t flags);
void Udp_Close(UdpSocket* socket);  // safe on a closed socket

// Asks for receive and send buffers of these sizes (0 leaves one as it is); false when the
// system refuses.
bool Udp_SetBufferSizes(UdpSocket* socket, int32_t receiveBytes, int32_t sendBytes);

// One datagram: the size sent, UDP_NONE when the send buffer is full, or UDP_ERROR.
int32_t Udp_SendTo(UdpSocket* socket, const UdpAddress* to, const uint8_t* bytes, int32_t size);

// One datagram into `out`: the bytes stored (at most `capacity`), UDP_NONE when nothing is
// waiting, or UDP_ERROR. `truncated` tells whether the datagram was longer than `capacity`; its
// tail is then lost.
int32_t Udp_ReceiveFrom(UdpSocket* socket, UdpAddress* from, uint8_t* out, int32_t capacity,
                        bool* truncated);

// One entry of a batch. For a send: address, bytes and size are read. For a receive: bytes and
// capacity are read; address, size, truncated and arrivedUs are written.
struct UdpDatagram {
  UdpAddress address;
  uint8_t* bytes;
  int32_t size;
  int32_t capacity;
  bool truncated;
  // When it arrived, on the Udp_NowUs clock: the kernel's stamp with UDP_ARRIVAL_TIMES, else the
  // time it was read. Never later than the read.
  int64_t arrivedUs = 0;
};

inline constexpr int32_t UDP_MAX_BATCH = 64;  // per system call; longer batches take several

// The most datagrams one segmented message carries (the kernel's limit), and the most bytes.
inline constexpr int32_t UDP_MAX_SEGMENTS = 64;
inline constexpr int32_t UDP_MAX_SEGMENTED_BYTES = 65'000;

// Batches through sendmmsg/recvmmsg: the number of datagrams sent or received, from the front
// (fewer when the send buffer fills or nothing more is waiting; 0 when none), or UDP_ERROR when
// the first fails. A send to a refused address is a failure of that entry. With segmentation, a
// run of datagrams to one address, all of the first one's size but the last, which may be
// shorter, goes as one message; the receiver sees the same datagrams either way.
int32_t Udp_SendBatch(UdpSocket* socket, const UdpDatagram* datagrams, int32_t count);
int32_t Udp_ReceiveBatch(UdpSocket* socket, UdpDatagram* datagrams, int32_t count);

// The same with one sendto/recvfrom per datagram.
int32_t Udp_SendEach(UdpSocket* socket, const UdpDatagram* datagrams, int32_t count);
int32_t Udp_ReceiveEach(UdpSocket* socket, UdpDatagram* datagrams, int32_t count);

// Waits until one of the sockets has a datagram to read or timeoutUs passes (0: just looks;
// negative: no limit). Sets readable[i] for each socket; returns how many are readable, 0 on a
// timeout, UDP_ERROR on a failure or for no sockets without a limit. An interrupted wait goes
// on for the time that is left.
int32_t Udp_Wait(const UdpSocket* sockets, int32_t count, int64_t timeoutUs, bool* readable);

int64_t Udp_NowUs();  // the monotonic clock
