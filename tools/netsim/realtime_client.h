#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <skelvin/delivery/client.h>
#include <skelvin/delivery/handshake.h>

#include "tools/netsim/conditioner.h"
#include "tools/netsim/realtime_common.h"
#include "tools/netsim/udp.h"

// A client in real time: its own UDP socket, the handshake, and once welcomed the delivery
// client endpoint, with the link conditioner in its send path. Many of them can share one
// thread (RealtimeClients_Run polls all their sockets).
//
// With `apply`, each snapshot the client rebuilds is applied to the game arrays with the
// game's own apply, which prints a line for every sprite slot it inserts or deletes: with
// `verbose` those lines go to standard output, otherwise they are counted (the apply's output
// is silenced). The world arrays are then captured back and compared with the snapshot, so that
// what the client's world holds is checked, not only what it received. Only one client of a
// process may apply: the arrays are the process's.
//
// Time is µs since the run's start, which the caller gives (one start for a whole process).

struct RealtimeClientConfig {
  UdpAddress bind = UdpAddress_Loopback(0);
  UdpAddress server{};
  uint32_t socketFlags = 0;
  DeliveryClientSettings delivery{};  // clientId comes from the welcome
  HandshakeClientSettings handshake{};
  LinkSettings link{};
  uint64_t seed = 1;
  uint64_t stream = 1;
  int32_t linkCapacity = 1024;
  int64_t leaveUs = 0;  // leave (disconnect) at this run time, 0: stay until the session ends
  bool apply = false;
  bool verbose = false;
  uint64_t nonce = 0;  // 0: a random one
  int32_t socketBufferBytes = 4 << 20;
};

// The client's counters, published for a thread that samples them while the client runs.
struct RealtimeClientProgress {
  std::atomic<int32_t> clientId{-1};  // the server's slot, once welcomed
  std::atomic<int64_t> newestTick{-1};
  std::atomic<int64_t> serverTick{-1};  // the newest tick of an update datagram it accepted
  std::atomic<int64_t> bytesUp{0}, datagramsUp{0};      // what the delivery endpoint sent
  std::atomic<int64_t> bytesDown{0}, datagramsDown{0};  // what arrived from the server
  std::atomic<int64_t> applied{0}, full{0}, rebuilt{0}, dropped{0};
  std::atomic<int64_t> parseUs{0};
};

struct RealtimeClientResult {
  bool connected = false;  // was welcomed
  int32_t clientId = -1;
  int64_t connectUs = -1;  // run time of the welcome
  int32_t state = 0;       // HandshakeState at the end
  uint8_t closeReason = 0;
  DeliveryClientStats delivery{};
  HandshakeClientStats handshake{};
  LinkStats link{};
  int64_t datagramsReceived = 0, bytesReceived = 0, strangers = 0;  // strangers: not the server
  int64_t sealed = 0;                        // datagrams it sealed for the server
  int64_t unsealed = 0;                      // clear delivery datagrams from the server's address
  int64_t unopened[SEAL_RESULT_COUNT] = {};  // sealed ones that did not open, by reason
  int64_t inserted = 0, deleted = 0;         // apply lines
  int64_t worldChecks = 0, worldMismatches = 0;  // world arrays captured back and compared
  int64_t parseUs = 0;
  uint32_t newestTick = DELIVERY_NO_TICK;
  uint64_t newestHash = 0;
  uint64_t trace = 0;
  double rttMs = -1.0;
  std::string firstFault;
  bool passed = false;
};

class RealtimeClient {
 public:
  RealtimeClient();
  ~RealtimeClient();
  RealtimeClient(const RealtimeClient&) = delete;
  RealtimeClient& operator=(const RealtimeClient&) = delete;

  // Opens the socket and starts connecting at run time `nowUs`. False with a message otherwise.
  bool Open(const RealtimeClientConfig& config, int64_t nowUs, std::string* error);
  const UdpSocket& socket() const;

  // What waits on the socket, each datagram taken at its arrival (the run's times are
  // Udp_NowUs() - startUs).
  void Receive(DeliveryWorkspace* workspace, int64_t startUs);
  void Service(int64_t nowUs);  // timers, reports, sends
  int64_t NextWakeUs() const;
  bool Done() const;  // the session ended and every datagram has left
  void Leave(int64_t nowUs);

  const DeliveryClient* delivery() const;  // nullptr before the welcome
  const RealtimeClientProgress& progress() const { return progress_; }
  // The result so far; final once Done.
  RealtimeClientResult Finish() const;

 private:
  struct State;
  void TakeUpdate(DeliveryWorkspace* workspace, int64_t nowUs, const uint8_t* bytes, int32_t size);
  void NoteServerTick(const uint8_t* bytes, int32_t size);
  void Apply();
  void Publish();

  std::unique_ptr<State> state_;
  RealtimeClientProgress progress_;
};

// Runs the clients on this thread until every one is done or `stop` is set; a stopped run asks
// them to leave and gives them `drainUs` to do so. `startUs` is the run's start on the monotonic
// clock.
void RealtimeClients_Run(const std::vector<RealtimeClient*>& clients, DeliveryWorkspace* workspace,
                         int64_t startUs, const std::atomic<bool>* stop, int64_t drainUs);
