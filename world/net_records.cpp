#include <skelvin/world/net_records.h>

#include <array>
#include <cstring>

// The wire layout, pinned: record sizes, the row order of every table (row k of a wall or sector
// table at word k + 1, of the actor table at word k) and the width of every row.
namespace {

template <typename Record, size_t Rows>
constexpr bool RowsFollowTheWords(const NetField (&table)[Rows], int32_t firstWord) {
  for (size_t row = 0; row < Rows; ++row) {
    if (table[row].offset != 4 * (firstWord + static_cast<int32_t>(row))) {
      return false;
    }
  }
  return Rows + 1 == sizeof(Record) / 4;
}

template <size_t Rows>
constexpr bool WidthsAre(const NetField (&table)[Rows], const std::array<int32_t, Rows>& bits) {
  for (size_t row = 0; row < Rows; ++row) {
    if (table[row].bits != bits[row]) {
      return false;
    }
  }
  return true;
}

static_assert(sizeof(NetWall) == 72);
static_assert(sizeof(NetSector) == 96);
static_assert(sizeof(NetActor) == 280);
static_assert(sizeof(NetSnapshot) == 6'160'388);
static_assert(offsetof(NetSnapshot, actors) == 4);
static_assert(offsetof(NetSnapshot, walls) == 4 + 280 * MAXNETACTORS);
static_assert(offsetof(NetSnapshot, sectors) == 4 + 280 * MAXNETACTORS + 72 * MAXWALLS);

static_assert(NET_WALL_FIELD_COUNT == 17 && RowsFollowTheWords<NetWall>(netWallFields, 1));
static_assert(NET_SECTOR_FIELD_COUNT == 23 && RowsFollowTheWords<NetSector>(netSectorFields, 1));
static_assert(NET_ACTOR_FIELD_COUNT == 69 && RowsFollowTheWords<NetActor>(netActorFields, 0));
static_assert(offsetof(NetWall, netIndex) == 0 && offsetof(NetSector, netIndex) == 0);
static_assert(offsetof(NetActor, netIndex) == 69 * 4 && offsetof(NetActor, spr_statnum) == 44 * 4);

static_assert(WidthsAre(netWallFields,
                        {32, 32, 16, 16, 16, 16, 16, 16, 8, 8, 8, 8, 8, 8, 16, 16, 16}));
static_assert(WidthsAre(netSectorFields, {16, 16, 32, 32, 16, 16, 16, 16, 8,  8,  8, 8,
                                          16, 16, 8,  8,  8,  8,  8,  8,  16, 16, 16}));
static_assert(WidthsAre(
    netActorFields, {32, 32, 32, 32, 32, 32, 32, 32, 32, 32,            // t_data_0 to t_data_9
                     32, 32, 32, 32, 32, 32, 32, 32, 32,                // flags to lasttransport
                     16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16,        // picnum to cgg
                     32, 32, 32, 16, 16, 8,  8,  8,  8,  8,  8,  8, 8,  // spr_x to spr_yoffset
                     16, 16, 16, 16, 16, 16, 16, 16, 16, 16,            // spr_sectnum to spr_extra
                     32, 16, 16, 16, 16, 32, 32, 32, 8,  8,  8,  // ext_mdanimtims to ext_ypanning
                     0,  0,  16, 16, 16}));  // ext_alpha, sm_smoothduration to sm_mdsmooth

// Compares the whole entry with tSprDefault a word at a time, without an early exit, which the
// compiler turns into a few vector operations.
bool IsEmptyEntry(const NetActor& actor) {
  constexpr size_t kWords = sizeof(NetActor) / sizeof(uint64_t);
  static_assert(kWords * sizeof(uint64_t) == sizeof(NetActor));
  const auto* entry = reinterpret_cast<const unsigned char*>(&actor);
  const auto* empty = reinterpret_cast<const unsigned char*>(&tSprDefault);
  uint64_t difference = 0;
  for (size_t i = 0; i < kWords; ++i) {
    uint64_t a;
    uint64_t b;
    std::memcpy(&a, entry + 8 * i, sizeof a);
    std::memcpy(&b, empty + 8 * i, sizeof b);
    difference |= a ^ b;
  }
  return difference == 0;
}

}  // namespace

void Net_ResetSnapshot(NetSnapshot* snapshot) {
  const NetActor empty = tSprDefault;
  snapshot->count = 0;
  for (NetActor& actor : snapshot->actors) {
    actor = empty;
  }
  std::memset(snapshot->walls, 0, sizeof snapshot->walls);
  std::memset(snapshot->sectors, 0, sizeof snapshot->sectors);
}

void Net_SetDefaultNetActor(NetActor* qActor) {
  // An entry that is already empty (as every entry of a reset snapshot is) is left as it is, so
  // emptying it costs a read rather than a write of the record.
  if (!IsEmptyEntry(*qActor)) {
    *qActor = tSprDefault;
  }
}
