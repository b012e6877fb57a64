// Preloaded into the vde processes of .ci/netns.sh: every unix datagram socket they make gets
// 8 MB send and receive buffers (SO_SNDBUFFORCE/SO_RCVBUFFORCE, which root may set beyond the
// system's limits). With the default 208 KB the hub drops the tail of a server's burst on its
// way to wirefilter, without a count anywhere.
//   g++ -shared -fPIC -O2 -o vde_buffers.so .ci/vde_buffers.cpp -ldl
//   LD_PRELOAD=./vde_buffers.so vde_switch ...

#include <dlfcn.h>
#include <sys/socket.h>

namespace {

constexpr int kBufferBytes = 8 << 20;

using SocketFunction = int (*)(int, int, int);

}  // namespace

extern "C" int socket(int domain, int type, int protocol) {
  static const auto next = reinterpret_cast<SocketFunction>(dlsym(RTLD_NEXT, "socket"));
  const int fd = next(domain, type, protocol);
  if (fd >= 0 && domain == AF_UNIX && (type & 0xF) == SOCK_DGRAM) {
    setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &kBufferBytes, sizeof kBufferBytes);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kBufferBytes, sizeof kBufferBytes);
  }
  return fd;
}
