/*
 * Moves datagrams between callers and the kernel, translating at each edge between the 16-byte
 * address form and the kernel's socket addresses. Opening a socket fixes its family, its loopback
 * restriction and its optional kernel features, and the later calls read those choices back from
 * the socket's fields. Sends pass an address check first, then go out either singly or through
 * per-call records that may fold several datagrams into one segmented message. Batch receives fill
 * the same kind of records, then convert kernel arrival stamps to the monotonic clock. Failed
 * sends and receives leave their errno in the socket, and a full or empty queue is kept apart from
 * a real failure.
 */
#include "tools/netsim/udp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

// Either family's socket address.
union SocketAddress {
  sockaddr any;
  sockaddr_in v4;
  sockaddr_in6 v6;
};

// The returned length is that of the family chosen, not of the union, and callers pass it to the
// kernel as it is. Ports and IPv4 addresses are swapped to network order here; the 16 IPv6 bytes
// are already in that order and are copied.
socklen_t ToSockaddr(const UdpAddress* address, SocketAddress* out) {
  *out = {};
  if (UdpAddress_IsV4(*address)) {
    out->v4.sin_family = AF_INET;
    out->v4.sin_addr.s_addr = htonl(UdpAddress_V4Ip(*address));
    out->v4.sin_port = htons(address->port);
    return sizeof out->v4;
  }
  out->v6.sin6_family = AF_INET6;
  std::memcpy(out->v6.sin6_addr.s6_addr, address->ip, UDP_IP_BYTES);
  out->v6.sin6_port = htons(address->port);
  return sizeof out->v6;
}

// The inverse of ToSockaddr. Whatever is not AF_INET is read as IPv6, which holds because sockets
// are made in one of those two families.
UdpAddress FromSockaddr(const SocketAddress& in) {
  if (in.any.sa_family == AF_INET) {
    return UdpAddress_V4(ntohl(in.v4.sin_addr.s_addr), ntohs(in.v4.sin_port));
  }
  UdpAddress address{};
  std::memcpy(address.ip, in.v6.sin6_addr.s6_addr, UDP_IP_BYTES);
  address.port = ntohs(in.v6.sin6_port);
  return address;
}

// Gate for both the single and the batched send. The reason for a refusal goes into the socket's
// error, so callers only have to return their failure code.
bool MaySendTo(UdpSocket* socket, const UdpAddress* to) {
  // The family test comes before the flag, so UDP_ALLOW_ANY_ADDRESS does not let an IPv4 socket
  // send to an IPv6 address or the reverse.
  if (UdpAddress_IsV4(*to) != UdpAddress_IsV4(socket->local)) {
    socket->error = EAFNOSUPPORT;
    return false;
  }
  if ((socket->flags & UDP_ALLOW_ANY_ADDRESS) != 0 || UdpAddress_IsLoopback(to)) {
    return true;
  }
  socket->error = EACCES;
  return false;
}

bool WouldBlock(int error) {
  return error == EAGAIN || error == EWOULDBLOCK;
}

// What the kernel answers a segmented send it cannot do (no offload on the route, an old
// kernel, a segment larger than the route's MTU).
bool RefusesSegmentation(int error) {
  return error == EIO || error == EINVAL || error == ENOPROTOOPT || error == EOPNOTSUPP;
}

// A batch's system-call records, pointing into the caller's datagrams: one message per
// datagram, or with segmentation one per run (its datagrams one vector each).
struct BatchRecords {
  // Headers, addresses, counts and control buffers are indexed by message, vectors by datagram.
  // The two indexes drift apart as soon as one message carries a run. The headers hold pointers
  // into this same struct, so it must stay in place until the system call returns.
  mmsghdr headers[UDP_MAX_BATCH];
  iovec vectors[UDP_MAX_BATCH];
  SocketAddress addresses[UDP_MAX_BATCH];
  int32_t datagrams[UDP_MAX_BATCH];  // per message
  alignas(cmsghdr) uint8_t controls[UDP_MAX_BATCH][CMSG_SPACE(sizeof(uint16_t))];
  alignas(cmsghdr) uint8_t stamps[UDP_MAX_BATCH][CMSG_SPACE(sizeof(timespec))];
};

// Asks for the kernel's arrival stamp in a receive's control messages.
void AskForStamp(const UdpSocket* socket, msghdr* h, uint8_t* stamp, size_t size) {
  // Without the flag the header keeps its zero control length, so ArrivedUs finds no control
  // message and falls back to the read time.
  if ((socket->flags & UDP_ARRIVAL_TIMES) != 0) {
    h->msg_control = stamp;
    h->msg_controllen = size;
  }
}

// The two clocks read together just after a receive: the kernel stamps arrivals on the wall
// clock, the programs keep time on the monotonic one. A socket without stamps needs only the
// second.
struct ClockPair {
  int64_t wallNs;
  int64_t monotonicUs;
};

ClockPair ReadClocks(const UdpSocket* socket) {
  timespec tWall{};
  // Without stamps wallNs stays 0. That value goes unused, because ArrivedUs looks at it only
  // after finding a stamp.
  if ((socket->flags & UDP_ARRIVAL_TIMES) != 0) {
    ::clock_gettime(CLOCK_REALTIME, &tWall);
  }
  return {int64_t{tWall.tv_sec} * 1'000'000'000 + tWall.tv_nsec, Udp_NowUs()};
}

// When a received message arrived on the monotonic clock: its stamp carried back by how long ago
// it was on the wall clock, the read time without a stamp. A wall clock set back in between
// makes it the read time too; never later.
int64_t ArrivedUs(const msghdr& h, const ClockPair& clocks) {
  for (const cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr;
       c = CMSG_NXTHDR(const_cast<msghdr*>(&h), const_cast<cmsghdr*>(c))) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS &&
        c->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
      timespec tStamp{};
      std::memcpy(&tStamp, CMSG_DATA(c), sizeof tStamp);
      // Only the age is taken from the wall clock. With wallNs 5,000,000,000 and a stamp of
      // 4,999,250,000 ns the age is 750,000 ns, so the result is monotonicUs - 750. A negative
      // age, from a wall clock set back, counts as 0.
      const int64_t tAgoNs =
          clocks.wallNs - (int64_t{tStamp.tv_sec} * 1'000'000'000 + tStamp.tv_nsec);
      return clocks.monotonicUs - std::max<int64_t>(tAgoNs, 0) / 1000;
    }
  }
  return clocks.monotonicUs;
}

// How many datagrams from `first` (of `count`) may go as one segmented message: the same
// address, the first one's size for all but the last, which may be shorter.
int32_t SegmentRun(const UdpDatagram* first, int32_t count) {
  // The first datagram's size becomes the cut length for the whole run. Sizes 1200, 1200, 500,
  // 1200 to one address give a run of 3: the 500 is taken and ends it, and the last 1200 starts a
  // new message.
  const int32_t segment = first->size;
  int32_t cRun = 1;
  int32_t tBytes = segment;
  while (cRun < std::min(count, UDP_MAX_SEGMENTS)) {
    const UdpDatagram& d = first[cRun];
    // An empty datagram cannot join a run, since the kernel cuts by byte count and would have
    // nothing to cut for it. The byte limit also keeps the segment size of any run longer than one
    // within the uint16_t that BuildMessages stores.
    if (d.address != first->address || d.size > segment || d.size <= 0 ||
        tBytes + d.size > UDP_MAX_SEGMENTED_BYTES) {
      break;
    }
    tBytes += d.size;
    ++cRun;
    if (d.size < segment) {
      break;  // only the last may be shorter
    }
  }
  // A first datagram of size 0 goes alone, as a zero segment length cannot describe a run.
  return segment > 0 ? cRun : 1;
}

// Fills the records for up to `count` datagrams (all allowed), as messages: how many messages.
int32_t BuildMessages(BatchRecords* r, const UdpDatagram* datagrams, int32_t count,
                      bool segmenting) {
  int32_t cMessages = 0;
  // `at` moves by whole runs while cMessages moves by one. Four datagrams in runs of 3 and 1 give
  // two messages: the first uses vectors 0 to 2, the second vector 3, and the per-message counts
  // are 3 and 1.
  for (int32_t at = 0; at < count; ++cMessages) {
    const int32_t cRun = segmenting ? SegmentRun(datagrams + at, count - at) : 1;
    mmsghdr& h = r->headers[cMessages];
    h = {};
    h.msg_hdr.msg_name = &r->addresses[cMessages];
    h.msg_hdr.msg_namelen = ToSockaddr(&datagrams[at].address, &r->addresses[cMessages]);
    h.msg_hdr.msg_iov = &r->vectors[at];
    h.msg_hdr.msg_iovlen = static_cast<size_t>(cRun);
    for (int32_t i = at; i < at + cRun; ++i) {
      r->vectors[i] = {datagrams[i].bytes, static_cast<size_t>(datagrams[i].size)};
    }
    // A lone datagram carries no control message, so it stays an ordinary send that the kernel has
    // no segmentation reason to refuse.
    if (cRun > 1) {
      h.msg_hdr.msg_control = r->controls[cMessages];
      h.msg_hdr.msg_controllen = sizeof r->controls[cMessages];
      cmsghdr* c = CMSG_FIRSTHDR(&h.msg_hdr);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      const auto segment = static_cast<uint16_t>(datagrams[at].size);
      // Copied as bytes because the control data is raw storage, not a uint16_t object.
      std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
    }
    r->datagrams[cMessages] = cRun;
    at += cRun;
  }
  return cMessages;
}

// Whether the kernel knows segmentation on this socket.
bool CanSegment(int fd) {
  // Success shows only that the option exists. A route can still refuse a segmented send later,
  // which Udp_SendBatch handles by turning segmentation off.
  int tSize = 0;
  socklen_t tLength = sizeof tSize;
  return ::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &tSize, &tLength) == 0;
}

}  // namespace

bool UdpAddress_IsLoopback(const UdpAddress* address) {
  return UdpAddress_IsV4(*address) ? address->ip[12] == 127
                                   : *address == UdpAddress_Loopback6(address->port);
}

bool UdpAddress_IsAny(const UdpAddress* address) {
  // Passing the address's own port makes the port compare equal, leaving the IP bytes to decide.
  return *address == UdpAddress_AnyLike(*address, address->port);
}

void UdpAddress_Format(const UdpAddress* address, char* out) {
  if (UdpAddress_IsV4(*address)) {
    const uint32_t ip = UdpAddress_V4Ip(*address);
    std::snprintf(out, UDP_ADDRESS_TEXT_SIZE, "%u.%u.%u.%u:%u", ip >> 24, (ip >> 16) & 0xFF,
                  (ip >> 8) & 0xFF, ip & 0xFF, static_cast<unsigned>(address->port));
    return;
  }
  // inet_ntop gives the numeric text without brackets; they are added below so that the port's
  // colon cannot be taken for part of the address.
  char tIp[INET6_ADDRSTRLEN];
  in6_addr tIn{};
  std::memcpy(tIn.s6_addr, address->ip, UDP_IP_BYTES);
  ::inet_ntop(AF_INET6, &tIn, tIp, sizeof tIp);
  std::snprintf(out, UDP_ADDRESS_TEXT_SIZE, "[%s]:%u", tIp, static_cast<unsigned>(address->port));
}

namespace {

// A port of 1 to 5 digits up to 65535 that ends the text.
bool ParsePort(const char* p, uint16_t* out) {
  uint32_t tPort = 0;
  int cDigits = 0;
  // Stopping after six digits keeps tPort from overflowing on long input, while a sixth digit is
  // still counted and so refused. "65535" passes, "65536" fails on its value and "000080" on its
  // length.
  for (; *p >= '0' && *p <= '9' && cDigits < 6; ++p, ++cDigits) {
    tPort = tPort * 10 + static_cast<uint32_t>(*p - '0');
  }
  if (cDigits == 0 || cDigits > 5 || tPort > 65535 || *p != '\0') {
    return false;
  }
  *out = static_cast<uint16_t>(tPort);
  return true;
}

// "[IPv6]:port".
bool ParseV6(const char* text, UdpAddress* out) {
  const char* close = std::strchr(text, ']');
  // Tests run left to right: close[1] is readable because it is at worst the terminating NUL. The
  // length limit leaves room in tIp for the 45 longest characters and a NUL.
  if (close == nullptr || close[1] != ':' || close - text - 1 >= INET6_ADDRSTRLEN) {
    return false;
  }
  char tIp[INET6_ADDRSTRLEN];
  std::memcpy(tIp, text + 1, static_cast<size_t>(close - text - 1));
  tIp[close - text - 1] = '\0';
  UdpAddress tAddress{};
  in6_addr tIn{};
  // Results go into locals first, so a bad port after a good address leaves `out` untouched.
  if (::inet_pton(AF_INET6, tIp, &tIn) != 1 || !ParsePort(close + 2, &tAddress.port)) {
    return false;
  }
  std::memcpy(tAddress.ip, tIn.s6_addr, UDP_IP_BYTES);
  if (UdpAddress_IsV4(tAddress)) {
    return false;  // one way to write each address
  }
  *out = tAddress;
  return true;
}

}  // namespace

bool UdpAddress_Parse(const char* text, UdpAddress* out) {
  if (text == nullptr) {
    return false;
  }
  if (*text == '[') {
    return ParseV6(text, out);
  }
  // Four parts of 1 to 3 digits up to 255 joined by dots, a colon, a port of 1 to 5 digits.
  uint32_t tIp = 0;
  const char* p = text;
  for (int part = 0; part < 4; ++part) {
    uint32_t tValue = 0;
    int cDigits = 0;
    // As in ParsePort, one digit more than allowed is consumed so that it can be refused: "1234"
    // stops with four digits and fails.
    for (; *p >= '0' && *p <= '9' && cDigits < 4; ++p, ++cDigits) {
      tValue = tValue * 10 + static_cast<uint32_t>(*p - '0');
    }
    // The separator is checked together with the number: a dot after the first three parts, a
    // colon after the fourth. Leading zeros are read as decimal, so "010" is 10.
    if (cDigits == 0 || cDigits > 3 || tValue > 255 || *p != (part < 3 ? '.' : ':')) {
      return false;
    }
    ++p;
    tIp = tIp << 8 | tValue;
  }
  uint16_t tPort = 0;
  if (!ParsePort(p, &tPort)) {
    return false;
  }
  *out = UdpAddress_V4(tIp, tPort);
  return true;
}

// Every field is overwritten at the start, the descriptor included, so a socket that is still open
// has to be closed before it is passed in again.
bool Udp_Open(UdpSocket* socket, UdpAddress address, uint32_t flags) {
  *socket = {-1, address, flags, 0, false, 0};
  // Checked before any descriptor exists, so a refused address leaves nothing to clean up.
  if ((flags & UDP_ALLOW_ANY_ADDRESS) == 0 && !UdpAddress_IsLoopback(&address)) {
    socket->error = EACCES;
    return false;
  }
  const bool tV4 = UdpAddress_IsV4(address);
  const int fd = ::socket(tV4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    socket->error = errno;
    return false;
  }
  const int tOnly = 1;
  SocketAddress tBind{};
  const socklen_t tBindLength = ToSockaddr(&address, &tBind);
  SocketAddress tBound{};
  socklen_t tLength = sizeof tBound;
  // IPV6_V6ONLY has to be set before bind. The || chain stops at the first failure, so errno below
  // belongs to the call that failed. getsockname comes last because an ephemeral port is known
  // only once bound.
  if ((!tV4 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &tOnly, sizeof tOnly) != 0) ||
      ::bind(fd, &tBind.any, tBindLength) != 0 || ::getsockname(fd, &tBound.any, &tLength) != 0) {
    // Saved before close, which may change errno.
    socket->error = errno;
    ::close(fd);
    return false;
  }
  socket->fd = fd;
  socket->local = FromSockaddr(tBound);
  // The two kernel features are optional: lacking one clears its field or flag, and opening still
  // succeeds.
  socket->segmenting = (flags & UDP_SEGMENTATION) != 0 && CanSegment(fd);
  const int tStamp = 1;
  if ((flags & UDP_ARRIVAL_TIMES) != 0 &&
      ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &tStamp, sizeof tStamp) != 0) {
    socket->flags &= ~UDP_ARRIVAL_TIMES;  // stamped with the read time instead
  }
  return true;
}

void Udp_Close(UdpSocket* socket) {
  // The descriptor is set to -1 afterwards, so a second call does not close a number the system
  // may have given to something else.
  if (socket->fd >= 0) {
    ::close(socket->fd);
  }
  socket->fd = -1;
}

bool Udp_SetBufferSizes(UdpSocket* socket, int32_t receiveBytes, int32_t sendBytes) {
  const auto set = [socket](int option, int32_t bytes) {
    if (bytes > 0 && ::setsockopt(socket->fd, SOL_SOCKET, option, &bytes, sizeof bytes) != 0) {
      socket->error = errno;
      return false;
    }
    return true;
  };
  // Both are tried even if the first fails. When both fail, `error` holds the send buffer's errno.
  const bool tReceive = set(SO_RCVBUF, receiveBytes);
  const bool tSend = set(SO_SNDBUF, sendBytes);
  return tReceive && tSend;
}

int32_t Udp_SendTo(UdpSocket* socket, const UdpAddress* to, const uint8_t* bytes, int32_t size) {
  // Refused before the cast to size_t, which would turn a negative size into a huge one. Size 0 is
  // valid and sends an empty datagram.
  if (size < 0) {
    socket->error = EINVAL;
    return UDP_ERROR;
  }
  if (!MaySendTo(socket, to)) {
    return UDP_ERROR;
  }
  SocketAddress tTo{};
  const socklen_t tLength = ToSockaddr(to, &tTo);
  const ssize_t tSent =
      ::sendto(socket->fd, bytes, static_cast<size_t>(size), 0, &tTo.any, tLength);
  if (tSent < 0) {
    socket->error = errno;
    // `error` is set for a full send buffer as well, so the return value, not `error`, tells the
    // two cases apart.
    return WouldBlock(errno) ? UDP_NONE : UDP_ERROR;
  }
  return static_cast<int32_t>(tSent);
}

int32_t Udp_ReceiveFrom(UdpSocket* socket, UdpAddress* from, uint8_t* out, int32_t capacity,
                        bool* truncated) {
  SocketAddress tFrom{};
  socklen_t tLength = sizeof tFrom;
  // MSG_TRUNC: the result is the datagram's whole length, even when less of it was stored.
  const ssize_t tSize = ::recvfrom(socket->fd, out, static_cast<size_t>(std::max(capacity, 0)),
                                   MSG_TRUNC, &tFrom.any, &tLength);
  if (tSize < 0) {
    socket->error = errno;
    return WouldBlock(errno) ? UDP_NONE : UDP_ERROR;
  }
  if (from != nullptr) {
    *from = FromSockaddr(tFrom);
  }
  if (truncated != nullptr) {
    *truncated = tSize > capacity;
  }
  // Because of MSG_TRUNC the kernel may report more than it stored: a 1500-byte datagram read with
  // capacity 1000 returns 1000 and sets `truncated`.
  return static_cast<int32_t>(std::min<ssize_t>(tSize, capacity));
}

int32_t Udp_SendBatch(UdpSocket* socket, const UdpDatagram* datagrams, int32_t count) {
  BatchRecords r;
  int32_t cSent = 0;
  while (cSent < count) {
    // The entries up to the first refused address go in one call.
    const int32_t cBatch = std::min(count - cSent, UDP_MAX_BATCH);
    int32_t cReady = 0;
    while (cReady < cBatch && MaySendTo(socket, &datagrams[cSent + cReady].address) &&
           datagrams[cSent + cReady].size >= 0) {
      ++cReady;
    }
    // The entry at the front is itself refused. If earlier rounds sent something, their count is
    // returned: with entry 64 refused, the first 64 go out and the result is 64. A next call
    // starting at that entry then gets UDP_ERROR.
    if (cReady == 0) {
      if (datagrams[cSent].size < 0) {
        socket->error = EINVAL;
      }
      return cSent > 0 ? cSent : UDP_ERROR;
    }
    const int32_t cMessages = BuildMessages(&r, datagrams + cSent, cReady, socket->segmenting);
    const int tSent = ::sendmmsg(socket->fd, r.headers, static_cast<unsigned>(cMessages), 0);
    // sendmmsg reports an error only when its first message fails, so only that message's run
    // length matters. The loop rebuilds the same datagrams one per message. With segmenting off
    // the run length is 1, so this branch cannot repeat endlessly.
    if (tSent < 0 && r.datagrams[0] > 1 && RefusesSegmentation(errno)) {
      socket->segmenting = false;  // the first message was segmented: from now on one a datagram
      continue;
    }
    if (tSent < 0) {
      socket->error = errno;
      return cSent > 0 || WouldBlock(errno) ? cSent : UDP_ERROR;
    }
    // sendmmsg counts messages while the caller counts datagrams, so the run lengths saved by
    // BuildMessages convert one to the other.
    for (int i = 0; i < tSent; ++i) {
      cSent += r.datagrams[i];
      socket->segmentedMessages += r.datagrams[i] > 1;
    }
    // Stops when the kernel took fewer messages than offered, or when a refused entry follows the
    // ones just sent. The caller resumes from the returned count.
    if (tSent < cMessages || cReady < cBatch) {
      break;
    }
  }
  return cSent;
}

int32_t Udp_ReceiveBatch(UdpSocket* socket, UdpDatagram* datagrams, int32_t count) {
  BatchRecords r;
  int32_t cReceived = 0;
  while (cReceived < count) {
    const int32_t cBatch = std::min(count - cReceived, UDP_MAX_BATCH);
    for (int32_t i = 0; i < cBatch; ++i) {
      UdpDatagram& d = datagrams[cReceived + i];
      // Headers and vectors are refilled each round, because the kernel writes lengths and flags
      // back into them.
      r.vectors[i] = {d.bytes, static_cast<size_t>(std::max(d.capacity, 0))};
      r.headers[i] = {};
      r.headers[i].msg_hdr.msg_name = &r.addresses[i];
      r.headers[i].msg_hdr.msg_namelen = sizeof r.addresses[i];
      r.headers[i].msg_hdr.msg_iov = &r.vectors[i];
      r.headers[i].msg_hdr.msg_iovlen = 1;
      AskForStamp(socket, &r.headers[i].msg_hdr, r.stamps[i], sizeof r.stamps[i]);
    }
    const int tReceived =
        ::recvmmsg(socket->fd, r.headers, static_cast<unsigned>(cBatch), MSG_DONTWAIT, nullptr);
    if (tReceived < 0) {
      socket->error = errno;
      return cReceived > 0 || WouldBlock(errno) ? cReceived : UDP_ERROR;
    }
    // One reading serves all the messages of this call, since they were returned together.
    const ClockPair tClocks = ReadClocks(socket);
    for (int i = 0; i < tReceived; ++i) {
      UdpDatagram& d = datagrams[cReceived + i];
      d.address = FromSockaddr(r.addresses[i]);
      // MSG_TRUNC is not passed to recvmmsg, so msg_len is already the number of bytes stored and
      // needs no clamping, unlike in Udp_ReceiveEach. Truncation shows in the message flags
      // instead.
      d.size = static_cast<int32_t>(r.headers[i].msg_len);
      d.truncated = (r.headers[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
      d.arrivedUs = ArrivedUs(r.headers[i].msg_hdr, tClocks);
    }
    cReceived += tReceived;
    // A short batch means the queue ran dry, so another call is skipped. Had the batch been full,
    // the loop would ask again.
    if (tReceived < cBatch) {
      break;
    }
  }
  return cReceived;
}

int32_t Udp_SendEach(UdpSocket* socket, const UdpDatagram* datagrams, int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    const int32_t tSent =
        Udp_SendTo(socket, &datagrams[i].address, datagrams[i].bytes, datagrams[i].size);
    if (tSent < 0) {
      // A full buffer on the first datagram gives 0, not UDP_NONE, to match Udp_SendBatch. After
      // at least one success, any failure gives the count so far.
      return i > 0 || tSent == UDP_NONE ? i : UDP_ERROR;
    }
  }
  return count;
}

int32_t Udp_ReceiveEach(UdpSocket* socket, UdpDatagram* datagrams, int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    UdpDatagram& d = datagrams[i];
    SocketAddress tFrom{};
    iovec tVector{d.bytes, static_cast<size_t>(std::max(d.capacity, 0))};
    alignas(cmsghdr) uint8_t tStamp[CMSG_SPACE(sizeof(timespec))];
    msghdr h{};
    h.msg_name = &tFrom;
    h.msg_namelen = sizeof tFrom;
    h.msg_iov = &tVector;
    h.msg_iovlen = 1;
    AskForStamp(socket, &h, tStamp, sizeof tStamp);
    // MSG_TRUNC: the result is the datagram's whole length, even when less of it was stored.
    const ssize_t tSize = ::recvmsg(socket->fd, &h, MSG_DONTWAIT | MSG_TRUNC);
    if (tSize < 0) {
      socket->error = errno;
      return i > 0 || WouldBlock(errno) ? i : UDP_ERROR;
    }
    d.address = FromSockaddr(tFrom);
    d.size = static_cast<int32_t>(std::min<ssize_t>(tSize, d.capacity));
    d.truncated = tSize > d.capacity;
    // The clocks are read anew for each datagram, since each has its own system call and a shared
    // reading would grow stale.
    d.arrivedUs = ArrivedUs(h, ReadClocks(socket));
  }
  return count;
}

int32_t Udp_Wait(const UdpSocket* sockets, int32_t count, int64_t timeoutUs, bool* readable) {
  if (count <= 0 && timeoutUs < 0) {
    return UDP_ERROR;  // nothing could ever end such a wait
  }
  // A few sockets take no allocation.
  pollfd tFew[UDP_MAX_BATCH];
  std::vector<pollfd> tMany;
  if (count > UDP_MAX_BATCH) {
    tMany.resize(static_cast<size_t>(count));
  }
  // Chosen after the resize, as resizing may move the vector's storage.
  pollfd* polls = count > UDP_MAX_BATCH ? tMany.data() : tFew;
  count = std::max(count, 0);
  for (int32_t i = 0; i < count; ++i) {
    polls[i] = {sockets[i].fd, POLLIN, 0};
    readable[i] = false;
  }
  // The deadline is fixed once, so each retry after a signal waits only for what is left instead
  // of starting the full timeout again.
  const int64_t tDeadline = timeoutUs >= 0 ? Udp_NowUs() + timeoutUs : INT64_MAX;
  while (true) {
    timespec tLeft{};
    if (timeoutUs >= 0) {
      const int64_t tLeftUs = std::max<int64_t>(0, tDeadline - Udp_NowUs());
      // Splits microseconds into seconds and nanoseconds: 2,500,000 us becomes 2 s and 500,000,000
      // ns. ppoll takes this finer form where poll would round to milliseconds.
      tLeft = {static_cast<time_t>(tLeftUs / 1'000'000),
               static_cast<long>(tLeftUs % 1'000'000 * 1000)};
    }
    const int tReady =
        ::ppoll(polls, static_cast<nfds_t>(count), timeoutUs >= 0 ? &tLeft : nullptr, nullptr);
    if (tReady < 0 && errno == EINTR) {
      continue;
    }
    if (tReady < 0) {
      return UDP_ERROR;
    }
    int32_t cReadable = 0;
    for (int32_t i = 0; i < count; ++i) {
      // POLLERR arrives without being asked for. Counting it as readable lets the caller's next
      // receive collect the pending error instead of the wait returning at once again and again
      // with nothing marked.
      readable[i] = (polls[i].revents & (POLLIN | POLLERR)) != 0;
      cReadable += readable[i];
    }
    return cReadable;
  }
}

int64_t Udp_NowUs() {
  timespec tNow{};
  ::clock_gettime(CLOCK_MONOTONIC, &tNow);
  // The nanoseconds are rounded down to whole microseconds. Arrival times and wait deadlines both
  // rest on this clock, so they can be compared directly.
  return int64_t{tNow.tv_sec} * 1'000'000 + tNow.tv_nsec / 1000;
}
