/*
 * Helpers for the real-time loops: clocks, memory use and batched socket traffic. Both batch
 * classes allocate their storage once and point each datagram into it. SendBatch collects
 * datagrams through Add and sends them when full or on Flush, so a caller must flush after its
 * last Add.
 */
#include "tools/netsim/realtime_common.h"

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {
int64_t ClockUs(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<int64_t>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
}
}  // namespace

int64_t Realtime_ThreadCpuUs() {
  return ClockUs(CLOCK_THREAD_CPUTIME_ID);
}

int64_t Realtime_RssKb() {
  // The second field of statm is the resident set in pages.
  std::FILE* file = std::fopen("/proc/self/statm", "r");
  if (file == nullptr) {
    return -1;
  }
  long long size = 0;
  long long resident = 0;
  const int read = std::fscanf(file, "%lld %lld", &size, &resident);
  std::fclose(file);
  return read == 2 ? resident * 4 : -1;
}

// The pointers stay valid because storage_ is never resized. Each Receive overwrites the datagrams
// of the one before.
ReceiveBatch::ReceiveBatch()
    : storage_(static_cast<size_t>(UDP_MAX_BATCH) * DATAGRAM_MAX_BYTES),
      batch_(static_cast<size_t>(UDP_MAX_BATCH)) {
  for (size_t i = 0; i < batch_.size(); ++i) {
    batch_[i].bytes = storage_.data() + i * DATAGRAM_MAX_BYTES;
    batch_[i].capacity = DATAGRAM_MAX_BYTES;
  }
}

int32_t ReceiveBatch::Receive(UdpSocket* socket) {
  return Udp_ReceiveBatch(socket, batch_.data(), UDP_MAX_BATCH);
}

// With a start of 1000, arrivals at 1900 and then 1850 are both taken at 900.
int64_t Realtime_ArrivalUs(const UdpDatagram& datagram, int64_t startUs, int64_t* lastUs) {
  *lastUs = std::max(datagram.arrivedUs - startUs, *lastUs);
  return *lastUs;
}

SendBatch::SendBatch(UdpSocket* socket, int32_t maxDatagramBytes)
    : socket_(socket),
      maxBytes_(maxDatagramBytes),
      storage_(static_cast<size_t>(UDP_MAX_BATCH) * static_cast<size_t>(maxDatagramBytes)),
      batch_(static_cast<size_t>(UDP_MAX_BATCH)) {}

// There is always a free slot on entry, as a batch that fills up is flushed at once.
void SendBatch::Add(const UdpAddress& to, const uint8_t* bytes, int32_t size) {
  if (size <= 0 || size > maxBytes_) {
    ++dropped;
    return;
  }
  UdpDatagram& d = batch_[static_cast<size_t>(count_)];
  d.address = to;
  d.bytes = storage_.data() + static_cast<size_t>(count_) * static_cast<size_t>(maxBytes_);
  std::memcpy(d.bytes, bytes, static_cast<size_t>(size));
  d.size = size;
  if (++count_ == UDP_MAX_BATCH) {
    Flush();
  }
}

void SendBatch::Flush() {
  int32_t at = 0;
  while (at < count_) {
    ++calls;
    // May send only part: of 10 datagrams with 4 sent, the next call starts at index 4. If that
    // one is refused, it is dropped and index 5 follows.
    const int32_t sent = Udp_SendBatch(socket_, batch_.data() + at, count_ - at);
    if (sent <= 0) {
      ++dropped;  // refused, or no room: this one is lost, the others are tried
      ++at;
      continue;
    }
    for (int32_t i = at; i < at + sent; ++i) {
      bytesSent += batch_[static_cast<size_t>(i)].size;
    }
    datagramsSent += sent;
    at += sent;
  }
  count_ = 0;
}

LinkSettings Realtime_WithoutCorruption(const LinkSettings& settings) {
  LinkSettings copy = settings;
  copy.corrupt = 0.0;
  return copy;
}
