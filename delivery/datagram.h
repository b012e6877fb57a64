#pragma once

#include <cstddef>
#include <cstdint>

// The datagrams of the delivery layer. Every datagram has a fixed little-endian layout that starts
// with the common header; every size and offset below is pinned by static_assert in
// datagram.cpp and tabled in docs/delivery.md.
//
//   common header (18 bytes)
//     0  u32  protocol id DATAGRAM_PROTOCOL_ID (the bytes "SKVD")
//     4  u32  checksum: CRC-32C of bytes 8 to the end
//     8  u8   version DATAGRAM_VERSION
//     9  u8   kind (DatagramKind)
//    10  u16  sequence: the sender's datagram number, wrapping
//    12  u16  ack: the newest sequence received from the peer
//    14  u32  ack bits: bit i set when sequence ack - 1 - i was received
//
//   update fragment (kind DATAGRAM_UPDATE, server to client): header of 54 bytes, then payload
//    18  u32  tick of the update (the snapshot it rebuilds)
//    22  u32  tick of its baseline, or DELIVERY_NO_TICK for the empty baseline
//    26  u32  update size in bytes
//    30  u32  CRC-32C of the whole update
//    34  u64  hash of the snapshot the update rebuilds (HeldSnapshot_Hash)
//    42  u16  wallCount, 44 u16 sectorCount: the highest wall and sector the update covers
//    46  u16  fragment index: data fragments 0 .. count - 1, then parity fragments
//    48  u16  fragment count: data fragments of the update
//    50  u16  fragment size: bytes of every data fragment but the last
//    52  u8   parity group: data fragments per parity fragment, 0 for none; with
//             UPDATE_FLAG_ERASURE the number of erasure blocks the update is interleaved over
//    53  u8   flags: UPDATE_FLAG_FULL marks a slice of a full update (empty baseline, acked);
//             UPDATE_FLAG_ERASURE: the fragments past the data are erasure repair symbols
//
//   report (kind DATAGRAM_REPORT, client to server): header of 32 bytes, then the blocks
//    18  u16  client id
//    20  u16  ack delay: time from receiving `ack` to sending this, in units of 100 µs
//    22  u32  newest tick the client holds, or DELIVERY_NO_TICK
//    26  u32  held bits: bit i set when the client also holds tick newest - 1 - i
//    30  u8   block count
//    31  u8   flags: REPORT_FLAG_SLICES_LOST: in this report, a clear bit of a block of a full
//             update is a slice the client takes for lost (not merely not arrived yet)
//    32  u16  loss: the share of the server's datagrams lost, in 1/65536 (LossMeter), or
//             REPORT_LOSS_UNMEASURED
//    34  u16  loss run: the mean run of consecutive losses, in 1/16 of a datagram (0: none yet)
//    36  ...  fragment blocks: u32 tick, u32 baseline, u16 first, u16 bit count, then
//             ceil(bit count / 8) bytes of bits: fragment first + i arrived when bit i is set
//             (bit i of byte i / 8, low bit first); every fragment below `first` arrived.
//
// Kinds 3 to 8 are reserved for the connection handshake and its upkeep; this version drops them
// as unsupported. A kind with its high bit set is a sealed datagram of a session (seal.h), which
// the endpoints only ever see opened.

inline constexpr uint32_t DATAGRAM_PROTOCOL_ID = 0x44564B53u;  // 'S' 'K' 'V' 'D' on the wire
// 2: the report flag REPORT_FLAG_SLICES_LOST; 3: erasure-coded repair (UPDATE_FLAG_ERASURE) and
// the measured loss in reports
inline constexpr uint8_t DATAGRAM_VERSION = 3;

// A tick value that names no tick: the empty baseline, or "holds nothing".
inline constexpr uint32_t DELIVERY_NO_TICK = 0xFFFFFFFFu;

enum DatagramKind : uint8_t {
  DATAGRAM_UPDATE = 1,
  DATAGRAM_REPORT = 2,
  DATAGRAM_CONNECT_REQUEST = 3,     // reserved
  DATAGRAM_CHALLENGE = 4,           // reserved
  DATAGRAM_CHALLENGE_RESPONSE = 5,  // reserved
  DATAGRAM_DISCONNECT = 6,          // reserved
  DATAGRAM_KEEPALIVE = 7,           // reserved
};

inline constexpr uint8_t UPDATE_FLAG_FULL = 0x01;
inline constexpr uint8_t UPDATE_FLAG_ERASURE = 0x02;
inline constexpr uint8_t UPDATE_FLAGS = UPDATE_FLAG_FULL | UPDATE_FLAG_ERASURE;
inline constexpr uint8_t REPORT_FLAG_SLICES_LOST = 0x01;

// Common header.
inline constexpr int32_t DATAGRAM_AT_PROTOCOL = 0;
inline constexpr int32_t DATAGRAM_AT_CHECKSUM = 4;
inline constexpr int32_t DATAGRAM_AT_VERSION = 8;
inline constexpr int32_t DATAGRAM_AT_KIND = 9;
inline constexpr int32_t DATAGRAM_AT_SEQUENCE = 10;
inline constexpr int32_t DATAGRAM_AT_ACK = 12;
inline constexpr int32_t DATAGRAM_AT_ACK_BITS = 14;
inline constexpr int32_t DATAGRAM_HEADER_BYTES = 18;

// Update fragment.
inline constexpr int32_t UPDATE_AT_TICK = 18;
inline constexpr int32_t UPDATE_AT_BASELINE = 22;
inline constexpr int32_t UPDATE_AT_SIZE = 26;
inline constexpr int32_t UPDATE_AT_CRC = 30;
inline constexpr int32_t UPDATE_AT_HASH = 34;
inline constexpr int32_t UPDATE_AT_WALL_COUNT = 42;
inline constexpr int32_t UPDATE_AT_SECTOR_COUNT = 44;
inline constexpr int32_t UPDATE_AT_FRAGMENT_INDEX = 46;
inline constexpr int32_t UPDATE_AT_FRAGMENT_COUNT = 48;
inline constexpr int32_t UPDATE_AT_FRAGMENT_SIZE = 50;
inline constexpr int32_t UPDATE_AT_PARITY_GROUP = 52;
inline constexpr int32_t UPDATE_AT_FLAGS = 53;
inline constexpr int32_t UPDATE_HEADER_BYTES = 54;

// Report and its blocks.
inline constexpr int32_t REPORT_AT_CLIENT_ID = 18;
inline constexpr int32_t REPORT_AT_ACK_DELAY = 20;
inline constexpr int32_t REPORT_AT_NEWEST = 22;
inline constexpr int32_t REPORT_AT_HELD_BITS = 26;
inline constexpr int32_t REPORT_AT_BLOCK_COUNT = 30;
inline constexpr int32_t REPORT_AT_FLAGS = 31;
inline constexpr int32_t REPORT_AT_LOSS = 32;
inline constexpr int32_t REPORT_AT_LOSS_RUN = 34;
inline constexpr int32_t REPORT_HEADER_BYTES = 36;
inline constexpr int32_t BLOCK_AT_TICK = 0;
inline constexpr int32_t BLOCK_AT_BASELINE = 4;
inline constexpr int32_t BLOCK_AT_FIRST = 8;
inline constexpr int32_t BLOCK_AT_BIT_COUNT = 10;
inline constexpr int32_t BLOCK_HEADER_BYTES = 12;

// Limits of the format.
inline constexpr int32_t DATAGRAM_MAX_BYTES = 65507;      // the largest UDP payload over IPv4
inline constexpr int32_t DATAGRAM_MIN_BYTES_LIMIT = 256;  // the smallest maximum an endpoint takes
inline constexpr int32_t UPDATE_MAX_PARITY_GROUP = 64;
// Erasure blocks: an update of `count` data fragments is interleaved over `blocks` blocks (1 ..
// UPDATE_MAX_BLOCKS): data fragment i belongs to block i % blocks, so a block holds at most
// UPDATE_MAX_BLOCK_DATA of them and a burst of losses falls on several blocks. Fragment index
// count + j is repair symbol j / blocks of block j % blocks; every repair symbol carries
// fragment-size bytes (the short last fragment is coded as if zeros filled it up).
inline constexpr int32_t UPDATE_MAX_BLOCKS = 255;
inline constexpr int32_t UPDATE_MAX_BLOCK_DATA = 128;
inline constexpr int32_t REPORT_MAX_BLOCKS = 8;
inline constexpr int32_t BLOCK_MAX_BITS = 4096;
inline constexpr int32_t BLOCK_MAX_BYTES = BLOCK_MAX_BITS / 8;
inline constexpr int32_t REPORT_HELD_BITS = 32;  // ticks below newest a report can name
inline constexpr int64_t REPORT_ACK_DELAY_UNIT_US = 100;
inline constexpr uint16_t REPORT_LOSS_UNMEASURED = 0xFFFF;  // too few datagrams judged yet
inline constexpr int32_t REPORT_LOSS_RUN_UNIT = 16;         // loss run: units per datagram

// Why a received datagram was dropped; DELIVERY_ACCEPTED when it was not.
enum DeliveryDrop : int32_t {
  DELIVERY_ACCEPTED = 0,
  DROP_TOO_SHORT,           // shorter than its header or than its fields say
  DROP_TOO_LONG,            // longer than the endpoint's largest datagram or than its fields say
  DROP_PROTOCOL,            // another protocol id
  DROP_VERSION,             // another version
  DROP_CHECKSUM,            // the datagram's CRC-32C does not match (corrupted)
  DROP_KIND,                // a kind this endpoint does not take
  DROP_FIELD,               // a field out of range or inconsistent with the others
  DROP_CLIENT_ID,           // a report that names another client
  DROP_STALE_SEQUENCE,      // older than the receive window
  DROP_DUPLICATE_SEQUENCE,  // a sequence already received
  DROP_STALE_UPDATE,        // an update no newer than what the client holds, not being assembled
  DROP_DUPLICATE_FRAGMENT,  // a fragment the reassembly already has
  DROP_INCONSISTENT,        // disagrees with the other fragments of its update
  DROP_REASSEMBLY_FULL,     // every reassembly slot holds a newer update
  DROP_ALREADY_WHOLE,       // a fragment of an update the client has already rebuilt
  DROP_NOT_CONNECTED,       // for a client slot that is not in use
  DROP_REASON_COUNT
};

const char* Delivery_DropName(int32_t reason);

// Sequence numbers wrap at 65536: a is newer than b when it is less than half the circle ahead.
inline bool Sequence_IsNewer(uint16_t a, uint16_t b) {
  return static_cast<int16_t>(static_cast<uint16_t>(a - b)) > 0;
}
// How far a is ahead of b, -32768 .. 32767.
inline int32_t Sequence_Distance(uint16_t a, uint16_t b) {
  return static_cast<int16_t>(static_cast<uint16_t>(a - b));
}

struct DatagramHeader {
  uint8_t kind;
  uint16_t sequence;
  uint16_t ack;
  uint32_t ackBits;
};

struct UpdateFragmentHeader {
  uint32_t tick;
  uint32_t baseline;  // DELIVERY_NO_TICK: the empty baseline
  uint32_t updateSize;
  uint32_t updateCrc;
  uint64_t targetHash;
  uint16_t wallCount;
  uint16_t sectorCount;
  uint16_t fragmentIndex;
  uint16_t fragmentCount;
  uint16_t fragmentSize;
  uint8_t parityGroup;
  uint8_t flags;
};

struct FragmentBlock {
  uint32_t tick;
  uint32_t baseline;
  uint16_t first;
  uint16_t bitCount;
  uint8_t bits[BLOCK_MAX_BYTES];
};

struct ReportBody {
  uint16_t clientId;
  uint16_t ackDelay;  // units of REPORT_ACK_DELAY_UNIT_US
  uint32_t newest;    // DELIVERY_NO_TICK: holds nothing
  uint32_t heldBits;
  uint8_t flags;     // REPORT_FLAG_SLICES_LOST or 0
  uint16_t loss;     // in 1/65536, or REPORT_LOSS_UNMEASURED
  uint16_t lossRun;  // in 1/REPORT_LOSS_RUN_UNIT datagrams, 0: no run yet
  int32_t blockCount;
  FragmentBlock blocks[REPORT_MAX_BLOCKS];
};

// What an endpoint takes: the receiving side's limits, checked against every field.
struct DatagramLimits {
  int32_t maxDatagramBytes;  // DATAGRAM_MIN_BYTES_LIMIT .. DATAGRAM_MAX_BYTES
  int32_t maxUpdateBytes;
  int32_t maxFragments;  // data fragments of one update
};

// Parity fragments of an update of `count` data fragments in groups of `group` (0: none).
inline int32_t Update_ParityCount(int32_t count, int32_t group) {
  return group > 0 ? (count + group - 1) / group : 0;
}
// Erasure blocks: the fewest blocks for `count` data fragments, the data fragments of `block`,
// and where repair symbol j of an update lies (its block and its index within the block).
inline int32_t Update_ErasureBlocks(int32_t count) {
  return (count + UPDATE_MAX_BLOCK_DATA - 1) / UPDATE_MAX_BLOCK_DATA;
}
inline int32_t Update_BlockData(int32_t count, int32_t blocks, int32_t block) {
  return (count - block + blocks - 1) / blocks;
}
inline int32_t Update_RepairBlock(int32_t j, int32_t blocks) {
  return j % blocks;
}
inline int32_t Update_RepairIndex(int32_t j, int32_t blocks) {
  return j / blocks;
}
// True when an update of `count` data fragments may be coded in `blocks` erasure blocks.
bool Update_ErasureShapeValid(int32_t count, int32_t blocks);
// True when repair symbol j exists: its index lies within the field for its block's size.
bool Update_RepairValid(int32_t count, int32_t blocks, int32_t j);

// Bytes of fragment `index` (data or parity) of an update; 0 for an index beyond them.
int32_t Update_FragmentBytes(uint32_t updateSize, int32_t fragmentSize, int32_t count,
                             int32_t group, int32_t index);

// Writers: return the datagram's size, or 0 when it does not fit `capacity` or the fields are
// out of range. The checksum is filled in.
int32_t Datagram_WriteUpdateFragment(uint8_t* out, int32_t capacity, const DatagramHeader* header,
                                     const UpdateFragmentHeader* fragment, const uint8_t* payload,
                                     int32_t payloadSize);
// The same with the checksum left 0, for a datagram that is sealed before it leaves: the seal
// takes the checksum's place, and the opener writes it.
int32_t Datagram_WriteUpdateFragmentToSeal(uint8_t* out, int32_t capacity,
                                           const DatagramHeader* header,
                                           const UpdateFragmentHeader* fragment,
                                           const uint8_t* payload, int32_t payloadSize);
int32_t Datagram_WriteReport(uint8_t* out, int32_t capacity, const DatagramHeader* header,
                             const ReportBody* report);
// Bytes a report with these blocks takes.
int32_t Datagram_ReportBytes(const ReportBody* report);
// Fills in the checksum of a datagram of `size` bytes (bytes 8 to the end); one shorter than
// the common header is left as it is.
void Datagram_Seal(uint8_t* bytes, int32_t size);

// Readers check every field before they report success and touch nothing but their output.
// The common header: size limits, protocol id, version, checksum and a known kind.
int32_t Datagram_ReadHeader(const uint8_t* bytes, int32_t size, const DatagramLimits* limits,
                            DatagramHeader* header);
// An update fragment whose common header has been read: every field and the payload's size.
int32_t Datagram_ReadUpdateFragment(const uint8_t* bytes, int32_t size,
                                    const DatagramLimits* limits, UpdateFragmentHeader* fragment,
                                    const uint8_t** payload, int32_t* payloadSize);
// A report whose common header has been read: every field, every block, the exact size.
int32_t Datagram_ReadReport(const uint8_t* bytes, int32_t size, ReportBody* report);

// Bit i of a block: fragment first + i arrived.
inline bool FragmentBlock_Has(const FragmentBlock* block, int32_t i) {
  return (block->bits[i >> 3] >> (i & 7)) & 1u;
}
inline void FragmentBlock_Set(FragmentBlock* block, int32_t i) {
  block->bits[i >> 3] = static_cast<uint8_t>(block->bits[i >> 3] | (1u << (i & 7)));
}

// The receive window of one peer: which of the last `size` sequences arrived. It detects
// duplicates and gives the ack fields. A sequence older than the window is stale: when the
// window is full it slides, and what falls out of it can no longer be told from a duplicate.
inline constexpr int32_t SEQUENCE_WINDOW_MAX = 4096;
struct SequenceWindow {
  int32_t size;  // 64 .. SEQUENCE_WINDOW_MAX, a power of two
  bool any;      // a sequence has been recorded
  uint16_t newest;
  uint64_t bits[SEQUENCE_WINDOW_MAX / 64];  // bit s % size for sequence s
};
bool SequenceWindow_Init(SequenceWindow* window, int32_t size);  // false: size out of range
// DELIVERY_ACCEPTED, DROP_STALE_SEQUENCE or DROP_DUPLICATE_SEQUENCE; changes nothing.
int32_t SequenceWindow_Check(const SequenceWindow* window, uint16_t sequence);
void SequenceWindow_Record(SequenceWindow* window, uint16_t sequence);
// The ack fields: ack is the newest sequence, bit i of ackBits is sequence ack - 1 - i. Before
// anything arrived: ack 0 and no bits.
void SequenceWindow_Acks(const SequenceWindow* window, uint16_t* ack, uint32_t* ackBits);

// The loss of a peer's datagrams, measured from the sequences of those that arrived sound (their
// header read and checked), useful or not: a window of its own records them. A sequence is judged
// once it is the meter's lag behind the newest; reordering within the lag is not loss. The lag
// starts at LOSS_METER_LAG and grows to fit the reordering the meter sees: a datagram that arrives
// d sequences behind the newest makes it at least d + d / 4, up to LOSS_METER_LAG_MAX (a path
// with ±200 ms of jitter reorders by several hundred sequences at a scenario update's rate). One
// that arrives after it was judged lost is counted back: late, not lost (the mean run keeps what
// it took from the miss). When the newest jumps by more than LOSS_METER_OUTAGE at once (after a
// blackout, say), the sequences in between are not judged at all: an outage does not pass for
// random loss. The share lost is the mean over all judged until LOSS_METER_MEAN_SPAN were, then a
// running average with gain 1 / LOSS_METER_MEAN_SPAN; the mean run of consecutive losses a running
// average with gain 1/32; both in fixed point so that every build computes the same figures. The
// share counts as measured once LOSS_METER_MIN_JUDGED sequences were judged; until the span is
// judged, the share reported is the upper end of its two-standard-deviation (Wilson) interval,
// so that a few lucky hundred datagrams do not pass for a clean link.
inline constexpr int32_t LOSS_METER_LAG = 256;  // about 6 ticks of a scenario update stream
inline constexpr int32_t LOSS_METER_LAG_MAX = 2048;
inline constexpr int32_t LOSS_METER_OUTAGE = 1024;
inline constexpr int64_t LOSS_METER_MIN_JUDGED = 128;
inline constexpr int64_t LOSS_METER_MEAN_SPAN = 1024;
inline constexpr int32_t LOSS_METER_WINDOW = 4096;
struct LossMeter {
  SequenceWindow seen;
  bool started;
  uint16_t next;     // the next sequence to judge
  uint16_t from;     // the first judged since the start or the latest outage
  int32_t lag;       // judged this far behind the newest
  int64_t judged;    // sequences judged
  int64_t lost;      // ... of them not received (less those that came late)
  int64_t shareQ32;  // lost share × 2^32
  int64_t runQ16;    // mean run × 2^16
  int32_t run;       // the run of losses going on
};
void LossMeter_Init(LossMeter* meter);
// A sound datagram with `sequence` arrived: records it, and judges what that now allows.
void LossMeter_Arrived(LossMeter* meter, uint16_t sequence);
// The report's fields: loss (REPORT_LOSS_UNMEASURED before enough were judged) and loss run.
uint16_t LossMeter_Loss(const LossMeter* meter);
uint16_t LossMeter_Run(const LossMeter* meter);

// What one side sent, by sequence, for the round-trip time and the ack count. A ring of `size`
// entries: when it is full the oldest entry is overwritten and an ack for it no longer counts.
inline constexpr int32_t SEND_HISTORY_MAX = 4096;
struct SendHistoryEntry {
  int64_t sentUs;
  uint16_t sequence;
  bool used;
  bool acked;
};
struct SendHistory {
  int32_t size;  // 1 .. SEND_HISTORY_MAX
  int64_t acked;
  SendHistoryEntry entries[SEND_HISTORY_MAX];
};
bool SendHistory_Init(SendHistory* history, int32_t size);
void SendHistory_Record(SendHistory* history, uint16_t sequence, int64_t nowUs);
// Marks every sequence the ack fields name. Returns the send time of `ack` itself when this ack
// is the first for it (a round-trip sample), else -1.
int64_t SendHistory_Ack(SendHistory* history, uint16_t ack, uint32_t ackBits);

// Smoothed round-trip time and its variation, in µs (the usual 1/8 and 1/4 gains).
struct RttEstimate {
  int64_t smoothedUs;
  int64_t variationUs;
  int64_t samples;
};
void RttEstimate_Add(RttEstimate* rtt, int64_t sampleUs);
// Smoothed + 4 × variation, at least floorUs; floorUs * 4 before any sample.
int64_t RttEstimate_TimeoutUs(const RttEstimate* rtt, int64_t floorUs);
