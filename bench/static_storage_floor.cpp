// The floor of a whole skelvin run: a process that holds the same static storage and writes it
// once, which costs the page faults and the first touch of every page and nothing else.

#include <cstddef>
#include <cstring>

#include <skelvin/app/round_trip.h>
#include <skelvin/world/world.h>

namespace {

constexpr size_t kStaticBytes =
    sizeof(NetSnapshot) * (MAXSNAPSHOTS + 1) + MAXUPDATEBYTES + sizeof(GameWall) * MAXWALLS +
    sizeof(GameSector) * MAXSECTORS +
    (sizeof(GameSprite) + sizeof(GameActor) + sizeof(GameSpriteExt) + sizeof(GameSpriteSmooth)) *
        MAXNETACTORS;

unsigned char storage[kStaticBytes];

}  // namespace

int main(int argc, char**) {
  std::memset(storage, argc, sizeof storage);
  // Reading a byte back keeps the writes.
  return storage[kStaticBytes / 2] == static_cast<unsigned char>(argc) ? 0 : 1;
}
