#include "tools/netsim/udp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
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

sockaddr_in ToSockaddr(const UdpAddress* address) {
  sockaddr_in tOut{};
  tOut.sin_family = AF_INET;
  tOut.sin_addr.s_addr = htonl(address->ip);
  tOut.sin_port = htons(address->port);
  return tOut;
}

UdpAddress FromSockaddr(const sockaddr_in& in) {
  return {ntohl(in.sin_addr.s_addr), ntohs(in.sin_port)};
}

bool MaySendTo(UdpSocket* socket, const UdpAddress* to) {
  if ((socket->flags & UDP_ALLOW_ANY_ADDRESS) != 0 || UdpAddress_IsLoopback(to)) {
    return true;
  }
  socket->error = EACCES;
  return false;
}

bool WouldBlock(int error) {
  return error == EAGAIN || error == EWOULDBLOCK;
}

// A batch's system-call records, pointing into the caller's datagrams.
struct BatchRecords {
  mmsghdr headers[UDP_MAX_BATCH];
  iovec vectors[UDP_MAX_BATCH];
  sockaddr_in addresses[UDP_MAX_BATCH];
};

}  // namespace

bool UdpAddress_IsLoopback(const UdpAddress* address) {
  return (address->ip >> 24) == 127;
}

void UdpAddress_Format(const UdpAddress* address, char* out) {
  const uint32_t ip = address->ip;
  std::snprintf(out, UDP_ADDRESS_TEXT_SIZE, "%u.%u.%u.%u:%u", ip >> 24, (ip >> 16) & 0xFF,
                (ip >> 8) & 0xFF, ip & 0xFF, static_cast<unsigned>(address->port));
}

bool UdpAddress_Parse(const char* text, UdpAddress* out) {
  if (text == nullptr) {
    return false;
  }
  // Four parts of 1 to 3 digits up to 255 joined by dots, a colon, a port of 1 to 5 digits.
  uint32_t tIp = 0;
  const char* p = text;
  for (int part = 0; part < 4; ++part) {
    uint32_t tValue = 0;
    int cDigits = 0;
    for (; *p >= '0' && *p <= '9' && cDigits < 4; ++p, ++cDigits) {
      tValue = tValue * 10 + static_cast<uint32_t>(*p - '0');
    }
    if (cDigits == 0 || cDigits > 3 || tValue > 255 || *p != (part < 3 ? '.' : ':')) {
      return false;
    }
    ++p;
    tIp = tIp << 8 | tValue;
  }
  uint32_t tPort = 0;
  int cDigits = 0;
  for (; *p >= '0' && *p <= '9' && cDigits < 6; ++p, ++cDigits) {
    tPort = tPort * 10 + static_cast<uint32_t>(*p - '0');
  }
  if (cDigits == 0 || cDigits > 5 || tPort > 65535 || *p != '\0') {
    return false;
  }
  *out = {tIp, static_cast<uint16_t>(tPort)};
  return true;
}

bool Udp_Open(UdpSocket* socket, UdpAddress address, uint32_t flags) {
  *socket = {-1, address, flags, 0};
  if ((flags & UDP_ALLOW_ANY_ADDRESS) == 0 && !UdpAddress_IsLoopback(&address)) {
    socket->error = EACCES;
    return false;
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    socket->error = errno;
    return false;
  }
  sockaddr_in tBind = ToSockaddr(&address);
  sockaddr_in tBound{};
  socklen_t tLength = sizeof tBound;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&tBind), sizeof tBind) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&tBound), &tLength) != 0) {
    socket->error = errno;
    ::close(fd);
    return false;
  }
  socket->fd = fd;
  socket->local = FromSockaddr(tBound);
  return true;
}

void Udp_Close(UdpSocket* socket) {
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
  const bool tReceive = set(SO_RCVBUF, receiveBytes);
  const bool tSend = set(SO_SNDBUF, sendBytes);
  return tReceive && tSend;
}

int32_t Udp_SendTo(UdpSocket* socket, const UdpAddress* to, const uint8_t* bytes, int32_t size) {
  if (size < 0) {
    socket->error = EINVAL;
    return UDP_ERROR;
  }
  if (!MaySendTo(socket, to)) {
    return UDP_ERROR;
  }
  const sockaddr_in tTo = ToSockaddr(to);
  const ssize_t tSent = ::sendto(socket->fd, bytes, static_cast<size_t>(size), 0,
                                 reinterpret_cast<const sockaddr*>(&tTo), sizeof tTo);
  if (tSent < 0) {
    socket->error = errno;
    return WouldBlock(errno) ? UDP_NONE : UDP_ERROR;
  }
  return static_cast<int32_t>(tSent);
}

int32_t Udp_ReceiveFrom(UdpSocket* socket, UdpAddress* from, uint8_t* out, int32_t capacity,
                        bool* truncated) {
  sockaddr_in tFrom{};
  socklen_t tLength = sizeof tFrom;
  // MSG_TRUNC: the result is the datagram's whole length, even when less of it was stored.
  const ssize_t tSize = ::recvfrom(socket->fd, out, static_cast<size_t>(std::max(capacity, 0)),
                                   MSG_TRUNC, reinterpret_cast<sockaddr*>(&tFrom), &tLength);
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
  return static_cast<int32_t>(std::min<ssize_t>(tSize, capacity));
}

int32_t Udp_SendBatch(UdpSocket* socket, const UdpDatagram* datagrams, int32_t count) {
  BatchRecords r;
  int32_t cSent = 0;
  while (cSent < count) {
    // The entries up to the first refused address go in one call.
    const int32_t cBatch = std::min(count - cSent, UDP_MAX_BATCH);
    int32_t cReady = 0;
    for (; cReady < cBatch; ++cReady) {
      const UdpDatagram& d = datagrams[cSent + cReady];
      if (!MaySendTo(socket, &d.address) || d.size < 0) {
        break;
      }
      r.addresses[cReady] = ToSockaddr(&d.address);
      r.vectors[cReady] = {d.bytes, static_cast<size_t>(d.size)};
      r.headers[cReady] = {};
      r.headers[cReady].msg_hdr.msg_name = &r.addresses[cReady];
      r.headers[cReady].msg_hdr.msg_namelen = sizeof(sockaddr_in);
      r.headers[cReady].msg_hdr.msg_iov = &r.vectors[cReady];
      r.headers[cReady].msg_hdr.msg_iovlen = 1;
    }
    if (cReady == 0) {
      return cSent > 0 ? cSent : UDP_ERROR;
    }
    const int tSent = ::sendmmsg(socket->fd, r.headers, static_cast<unsigned>(cReady), 0);
    if (tSent < 0) {
      socket->error = errno;
      return cSent > 0 || WouldBlock(errno) ? cSent : UDP_ERROR;
    }
    cSent += tSent;
    if (tSent < cReady || cReady < cBatch) {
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
      r.vectors[i] = {d.bytes, static_cast<size_t>(std::max(d.capacity, 0))};
      r.headers[i] = {};
      r.headers[i].msg_hdr.msg_name = &r.addresses[i];
      r.headers[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
      r.headers[i].msg_hdr.msg_iov = &r.vectors[i];
      r.headers[i].msg_hdr.msg_iovlen = 1;
    }
    const int tReceived =
        ::recvmmsg(socket->fd, r.headers, static_cast<unsigned>(cBatch), MSG_DONTWAIT, nullptr);
    if (tReceived < 0) {
      socket->error = errno;
      return cReceived > 0 || WouldBlock(errno) ? cReceived : UDP_ERROR;
    }
    for (int i = 0; i < tReceived; ++i) {
      UdpDatagram& d = datagrams[cReceived + i];
      d.address = FromSockaddr(r.addresses[i]);
      d.size = static_cast<int32_t>(r.headers[i].msg_len);
      d.truncated = (r.headers[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
    }
    cReceived += tReceived;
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
      return i > 0 || tSent == UDP_NONE ? i : UDP_ERROR;
    }
  }
  return count;
}

int32_t Udp_ReceiveEach(UdpSocket* socket, UdpDatagram* datagrams, int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    UdpDatagram& d = datagrams[i];
    const int32_t tSize = Udp_ReceiveFrom(socket, &d.address, d.bytes, d.capacity, &d.truncated);
    if (tSize < 0) {
      return i > 0 || tSize == UDP_NONE ? i : UDP_ERROR;
    }
    d.size = tSize;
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
  pollfd* polls = count > UDP_MAX_BATCH ? tMany.data() : tFew;
  count = std::max(count, 0);
  for (int32_t i = 0; i < count; ++i) {
    polls[i] = {sockets[i].fd, POLLIN, 0};
    readable[i] = false;
  }
  const int64_t tDeadline = timeoutUs >= 0 ? Udp_NowUs() + timeoutUs : INT64_MAX;
  while (true) {
    timespec tLeft{};
    if (timeoutUs >= 0) {
      const int64_t tLeftUs = std::max<int64_t>(0, tDeadline - Udp_NowUs());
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
      readable[i] = (polls[i].revents & (POLLIN | POLLERR)) != 0;
      cReadable += readable[i];
    }
    return cReadable;
  }
}

int64_t Udp_NowUs() {
  timespec tNow{};
  ::clock_gettime(CLOCK_MONOTONIC, &tNow);
  return int64_t{tNow.tv_sec} * 1'000'000 + tNow.tv_nsec / 1000;
}
