// Parses arbitrary bytes as a world update, against a baseline and counts chosen by the input's
// first bytes (fuzz_input.h), and checks what the parser may and may not touch:
//
//   - `to`'s actor count stays within the older list's length and MAXNETACTORS (the rest of the
//     older list is always copied), and every entry carries a slot number or NETINDEX_STOP;
//   - walls above wallCount, sectors above sectorCount and actor entries beyond the last one
//     the stream can produce are never written: those pages are kept inaccessible, and the
//     bytes sharing a page with written ones are compared with a reset snapshot;
//   - the baselines are never written (they are read-only), nor any byte outside the stream.
//
// The record mode reads single records with the record readers, each into a record that ends
// where an inaccessible page begins: a record comes back whole, with the net index it was given,
// or (a field count beyond the table) untouched, and nothing before it is written.
//
// Built only on the lenient build: every report returns and the parser takes its fallback.
//
// `to` is not reset as a whole between runs: a run resets only what its parser need not
// overwrite, and the protection of the off-limits pages changes only where their start moved.
// Runs of very different sizes parse into different snapshots, so that it seldom moves far.

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <skelvin/app/round_trip.h>
#include <skelvin/codec/world_update.h>
#include <skelvin/world/capture_apply.h>
#include "fuzz/fuzz_input.h"
#include "fuzz/guarded_snapshot.h"

namespace {

using fuzzing::GuardedSnapshot;
using fuzzing::Span;

// What a run parses into: a snapshot, the spans of it that the parser may not write in the
// current run (kept protected from one run to the next while they stay the same), and how many of
// its first actor entries, walls and sectors may hold what earlier runs parsed (everything after
// them is as the reset left it).
struct Target {
  GuardedSnapshot snapshot;
  Span protectedSpans[3];
  int32_t dirtyActors = 0;
  int32_t dirtyWalls = 0;
  int32_t dirtySectors = 0;
};

// Runs parse into one of several targets by the size of what they may write (a long or a short
// actor list, many or few walls, many or few sectors), so that the protection of a target seldom
// moves far from one run to the next.
constexpr int32_t TARGET_CLASSES = 8;
int32_t TargetClass(int32_t actorBound, int32_t lastWall, int32_t lastSector) {
  return (actorBound > MAXNETACTORS / 16 ? 1 : 0) | (lastWall >= MAXWALLS / 16 ? 2 : 0) |
         (lastSector >= MAXSECTORS / 16 ? 4 : 0);
}

struct Baselines {
  GuardedSnapshot captured;   // read-only
  GuardedSnapshot reset;      // read-only
  GuardedSnapshot shortList;  // the captured entries; only its count word is writable
  Target targets[TARGET_CLASSES];
};

Baselines* baselines = nullptr;

// A page for one record at a time, placed at its end, before an inaccessible page; the rest of
// the page holds a pattern, checked over the bytes just before the record.
constexpr uint8_t RECORD_PAGE_PATTERN = 0x5a;
constexpr size_t RECORD_GUARD_BYTES = 64;
constexpr uint8_t RECORD_FILL = 0xa5;
uint8_t* recordPage = nullptr;

void SetUpRecordPage() {
  const size_t page = fuzzing::PageSize();
  void* mapping =
      mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  FUZZ_CHECK(mapping != MAP_FAILED);
  recordPage = static_cast<uint8_t*>(mapping);
  FUZZ_CHECK(mprotect(recordPage + page, page, PROT_NONE) == 0);
  std::memset(recordPage, RECORD_PAGE_PATTERN, page);
}

template <typename Record>
Record* RecordAtPageEnd() {
  return reinterpret_cast<Record*>(recordPage + fuzzing::PageSize() - sizeof(Record));
}

// The record a reader left: whole with the net index it was given, or, for a wall or sector
// whose field count is beyond the table, untouched; an actor may also be the empty actor (a
// removal), or keep untouched fields beside its net index (a field count beyond the table).
template <typename Record>
FUZZ_UNTRACED void CheckReadRecord(const Record* record, uint16_t netIndex, bool actor) {
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(record);
  for (const uint8_t* p = bytes - RECORD_GUARD_BYTES; p < bytes; ++p) {
    FUZZ_CHECK(*p == RECORD_PAGE_PATTERN);
  }
  if (record->netIndex == netIndex) {
    return;
  }
  if (actor) {
    FUZZ_CHECK(std::memcmp(record, &tSprDefault, sizeof tSprDefault) == 0);
    return;
  }
  for (size_t i = 0; i < sizeof(Record); ++i) {
    FUZZ_CHECK(bytes[i] == RECORD_FILL);
  }
}

template <typename Record, typename Read>
void ReadOneRecord(NetBuffer* buffer, const Record* from, uint16_t netIndex, bool actor,
                   Read read) {
  Record* record = RecordAtPageEnd<Record>();
  std::memset(record, RECORD_FILL, sizeof(Record));
  read(buffer, from, record, netIndex);
  CheckReadRecord(record, netIndex, actor);
  std::memset(record, RECORD_PAGE_PATTERN, sizeof(Record));  // records of other sizes follow
}

// The stream as a run of single records against the captured world (fuzz_input.h), until a read
// goes past the data.
void ParseRecords(NetBuffer* buffer) {
  const NetSnapshot* world = baselines->captured.get();
  for (;;) {
    const int32_t kind = NetBuffer_ReadBits(buffer, 2);
    const int32_t netIndex = NetBuffer_ReadBits(buffer, NETINDEX_BITS);
    if (buffer->readcount > buffer->cursize) {
      return;
    }
    const auto index = static_cast<uint16_t>(netIndex);
    switch (kind) {
      case 0:
        ReadOneRecord(buffer, &world->walls[netIndex % MAXWALLS], index, false,
                      NetBuffer_ReadDeltaWall);
        break;
      case 1:
        ReadOneRecord(buffer, &world->sectors[netIndex % MAXSECTORS], index, false,
                      NetBuffer_ReadDeltaSector);
        break;
      default:
        ReadOneRecord(buffer, &world->actors[netIndex % MAXNETACTORS], index, true,
                      NetBuffer_ReadDeltaActor);
        break;
    }
  }
}

Span ActorsFrom(const GuardedSnapshot& snapshot, int32_t first) {
  const NetSnapshot* s = snapshot.get();
  return {reinterpret_cast<uintptr_t>(&s->actors[first]), reinterpret_cast<uintptr_t>(s->walls)};
}

Span WallsFrom(const GuardedSnapshot& snapshot, int32_t first) {
  const NetSnapshot* s = snapshot.get();
  return {reinterpret_cast<uintptr_t>(&s->walls[first]), reinterpret_cast<uintptr_t>(s->sectors)};
}

Span SectorsFrom(const GuardedSnapshot& snapshot, int32_t first) {
  const NetSnapshot* s = snapshot.get();
  return {reinterpret_cast<uintptr_t>(&s->sectors[first]),
          reinterpret_cast<uintptr_t>(s) + sizeof(NetSnapshot)};
}

// The whole pages of a span, the part that protection covers; empty when there are none.
Span WholePages(Span span) {
  const uintptr_t first = fuzzing::PageCeil(span.begin);
  const uintptr_t last = fuzzing::PageFloor(span.end);
  return first < last ? Span{first, last} : Span{};
}

// Each span runs to the end of its array, so a change of protection only concerns the pages
// between its old and its new start.
FUZZ_UNTRACED void Reprotect(Target& target, const Span (&wanted)[3]) {
  for (int i = 0; i < 3; ++i) {
    const Span old = WholePages(target.protectedSpans[i]);
    const Span now = WholePages(wanted[i]);
    target.protectedSpans[i] = wanted[i];
    if (old == now) {
      continue;
    }
    if (old.begin == old.end) {
      GuardedSnapshot::Protect(now, PROT_NONE);
    } else if (now.begin == now.end) {
      GuardedSnapshot::Protect(old, PROT_READ | PROT_WRITE);
    } else if (now.begin < old.begin) {
      GuardedSnapshot::Protect({now.begin, old.begin}, PROT_NONE);
    } else {
      GuardedSnapshot::Protect({old.begin, now.begin}, PROT_READ | PROT_WRITE);
    }
  }
}

// The highest index a section covers for a count, or -1 when it covers none.
int32_t LastCovered(int32_t count, int32_t limit) {
  return std::clamp(count, -1, limit - 1);
}

void ProtectWhole(const GuardedSnapshot& snapshot, int protection) {
  GuardedSnapshot::Protect({snapshot.address(), snapshot.address() + sizeof(NetSnapshot)},
                           protection);
}

void SetUpBaselines() {
  baselines = new Baselines;
  // A world of 25 live sprites filled with base 100 (the scenario's first snapshot), whose walls
  // and sectors are all filled too.
  Game_InitWorld();
  wallCount = MAXWALLS - 1;
  sectorCount = MAXSECTORS - 1;
  Game_FillWorld(100);
  Net_CaptureSnapshot(baselines->captured.get());
  Net_ResetSnapshot(baselines->reset.get());
  std::memcpy(baselines->shortList.get(), baselines->captured.get(), sizeof(NetSnapshot));
  for (Target& target : baselines->targets) {
    Net_ResetSnapshot(target.snapshot.get());
  }

  ProtectWhole(baselines->captured, PROT_READ);
  ProtectWhole(baselines->reset, PROT_READ);
  // The count word is the last word of the first page; everything from actors[0] on is
  // read-only.
  ProtectWhole(baselines->shortList, PROT_READ);
}

// What the parser left in `to`: a list within its bounds whose entries carry a slot or the
// stop code, walls and sectors with 16-bit indexes, and nothing written where it may not write.
FUZZ_UNTRACED void CheckResult(const GuardedSnapshot& to, int32_t fromLength, int32_t actorBound,
                               int32_t lastWall, int32_t lastSector, const Span (&offLimits)[3]) {
  const NetSnapshot* result = to.get();
  FUZZ_CHECK(result->count >= 0 && result->count <= MAXNETACTORS);
  FUZZ_CHECK(result->count >= fromLength && result->count <= actorBound);
  for (int32_t i = 0; i < result->count; ++i) {
    const int32_t netIndex = result->actors[i].netIndex;
    FUZZ_CHECK((netIndex >= 0 && netIndex < MAXNETACTORS) || netIndex == NETINDEX_STOP);
  }
  for (int32_t i = 0; i <= lastWall; ++i) {
    FUZZ_CHECK((result->walls[i].netIndex & ~0xffff) == 0);
  }
  for (int32_t i = 0; i <= lastSector; ++i) {
    FUZZ_CHECK((result->sectors[i].netIndex & ~0xffff) == 0);
  }
  // The entries after the list, up to the protected pages, and the edges of every protected
  // span are as the reset left them.
  const Span unwrittenActors = {reinterpret_cast<uintptr_t>(&result->actors[result->count]),
                                std::min(fuzzing::PageCeil(offLimits[0].begin), offLimits[0].end)};
  FUZZ_CHECK(fuzzing::SameSpan(to, baselines->reset, unwrittenActors));
  for (const Span& span : offLimits) {
    const GuardedSnapshot::EdgeSpans edges = GuardedSnapshot::Edges(span);
    FUZZ_CHECK(fuzzing::SameSpan(to, baselines->reset, edges.head));
    FUZZ_CHECK(fuzzing::SameSpan(to, baselines->reset, edges.tail));
  }
}

// Before a run: puts back the reset content where this run's parser need not write, that is
// beyond the first `actors` entries (the parsed list holds at least the older list), `walls`
// walls and `sectors` sectors. What lies before them the parser overwrites, so a run costs no
// copy of the whole list on top of the parser's own.
FUZZ_UNTRACED void ResetBeyond(Target& target, int32_t actors, int32_t walls, int32_t sectors) {
  NetSnapshot* result = target.snapshot.get();
  const NetSnapshot* clean = baselines->reset.get();
  if (actors < target.dirtyActors) {
    std::memcpy(&result->actors[actors], &clean->actors[actors],
                sizeof(NetActor) * static_cast<size_t>(target.dirtyActors - actors));
    target.dirtyActors = actors;
  }
  if (walls < target.dirtyWalls) {
    std::memset(&result->walls[walls], 0,
                sizeof(NetWall) * static_cast<size_t>(target.dirtyWalls - walls));
    target.dirtyWalls = walls;
  }
  if (sectors < target.dirtySectors) {
    std::memset(&result->sectors[sectors], 0,
                sizeof(NetSector) * static_cast<size_t>(target.dirtySectors - sectors));
    target.dirtySectors = sectors;
  }
  result->count = 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (baselines == nullptr) {
    SetUpBaselines();
    SetUpRecordPage();
  }
  fuzzing::FuzzInput input(data, size);
  const int32_t chosenWallCount = fuzzing::PickCount(input.Byte(), MAXWALLS);
  const int32_t chosenSectorCount = fuzzing::PickCount(input.Byte(), MAXSECTORS);
  const uint8_t baselineSelector = input.Byte();
  const uint8_t parameter = input.Byte();
  const fuzzing::ParseBaseline baseline = fuzzing::PickParseBaseline(baselineSelector, parameter);
  const uint8_t cursizeCut = input.Byte();

  // The stream is the whole buffer, in an allocation of its own size, so that the sanitizer
  // sees every byte read outside it.
  const auto length = static_cast<int32_t>(std::min<size_t>(input.remaining(), 1 << 24));
  const std::unique_ptr<uint8_t[]> stream(new uint8_t[length]);
  std::memcpy(stream.get(), input.rest(), static_cast<size_t>(length));
  NetBuffer buffer;
  NetBuffer_Init(&buffer, stream.get(), length);
  buffer.cursize = cursizeCut == 0 ? length : length - cursizeCut % 8;

  if (baseline == fuzzing::ParseBaseline::Records) {
    ParseRecords(&buffer);
    return 0;
  }

  const NetSnapshot* wallsFrom = baselines->captured.get();
  const NetSnapshot* actorsFrom = baselines->captured.get();
  switch (baseline) {
    case fuzzing::ParseBaseline::Captured:
    case fuzzing::ParseBaseline::Records:
      break;
    case fuzzing::ParseBaseline::Reset:
      wallsFrom = actorsFrom = baselines->reset.get();
      break;
    case fuzzing::ParseBaseline::NullFrom:
      actorsFrom = nullptr;
      break;
    case fuzzing::ParseBaseline::BadCount:
      baselines->shortList.get()->count = fuzzing::PickBadCount(parameter);
      actorsFrom = baselines->shortList.get();
      break;
    case fuzzing::ParseBaseline::Short:
      baselines->shortList.get()->count = parameter % (fuzzing::PARSE_SHORT_LIST_MAX + 1);
      actorsFrom = baselines->shortList.get();
      break;
  }
  const int32_t fromLength =
      actorsFrom == nullptr ? 0 : std::clamp(actorsFrom->count, 0, MAXNETACTORS);

  // What the parser may write: walls and sectors up to the counts, and the actor entries that
  // the from list and the records in the stream (each at least 18 bits) can produce, rounded up
  // so that the protection seldom has to change.
  const int32_t lastWall = LastCovered(chosenWallCount, MAXWALLS);
  const int32_t lastSector = LastCovered(chosenSectorCount, MAXSECTORS);
  const int64_t records = int64_t{length} * 8 / 18 + 1;
  const auto actorBound =
      static_cast<int32_t>(std::min<int64_t>(MAXNETACTORS, (fromLength + records + 63) / 64 * 64));
  Target& target = baselines->targets[TargetClass(actorBound, lastWall, lastSector)];
  const GuardedSnapshot& to = target.snapshot;
  ResetBeyond(target, fromLength, lastWall + 1, lastSector + 1);
  const Span offLimits[3] = {ActorsFrom(to, actorBound), WallsFrom(to, lastWall + 1),
                             SectorsFrom(to, lastSector + 1)};
  Reprotect(target, offLimits);

  wallCount = chosenWallCount;
  sectorCount = chosenSectorCount;
  NetSnapshot* result = to.get();
  Net_ParseWalls(&buffer, wallsFrom, result);
  Net_ParseSectors(&buffer, wallsFrom, result);
  Net_ParseActors(&buffer, actorsFrom, result);

  CheckResult(to, fromLength, actorBound, lastWall, lastSector, offLimits);
  target.dirtyActors = result->count;
  target.dirtyWalls = lastWall + 1;
  target.dirtySectors = lastSector + 1;
  return 0;
}
