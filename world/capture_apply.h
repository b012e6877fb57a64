#pragma once

#include <cstdint>

#include <skelvin/world/net_records.h>
#include <skelvin/world/world.h>

// Capture turns the game arrays into a snapshot, widening every field to a 32-bit word (signed
// fields sign-extended, unsigned ones zero-extended, floats bit for bit). Apply writes a snapshot
// back, keeping the low 8 or 16 bits of narrow fields, prints a line for every sprite slot that
// it turns from free to live or back, and recomputes spriteCount.

// Snapshot level. Walls 0 to wallCount and sectors 0 to sectorCount are covered, and all
// MAXNETACTORS sprite slots; counts beyond the arrays never take a copy outside them.
void Net_CaptureSnapshot(NetSnapshot* snapshot);
void Net_CaptureActors(NetSnapshot* snapshot);
void Net_CopySnapshotToGameArrays(const NetSnapshot* snapshot);
void Net_CopyActorsToGameArrays(const NetSnapshot* snapshot);

// Record level, game to net.
void Net_CopyGameWallToNetWall(const GameWall* iWall, NetWall* qWall, uint16_t netIndex);
void Net_CopyGameSectorToNetSector(const GameSector* iSector, NetSector* qSector,
                                   uint16_t netIndex);
void Net_CopyGameSlotToNetActor(int32_t netIndex, const GameSprite* iSprite,
                                const GameActor* iActor, const GameSpriteExt* iSpriteExt,
                                const GameSpriteSmooth* iSprSmooth, NetActor* qActor);
void Net_CopyGameSpriteToNetActor(const GameSprite* iSprite, NetActor* qActor);
void Net_CopyGameActorToNetActor(const GameActor* iActor, NetActor* qActor);
void Net_CopyGameSpriteExtToNetActor(const GameSpriteExt* iSpriteExt, NetActor* qActor);
void Net_CopyGameSpriteSmoothToNetActor(const GameSpriteSmooth* iSprSmooth, NetActor* qActor);

// Record level, net to game. The net index is not read.
void Net_CopyNetWallToGameWall(const NetWall* iWall, GameWall* qWall);
void Net_CopyNetSectorToGameSector(const NetSector* iSector, GameSector* qSector);
void Net_CopyNetActorToGameSlot(const NetActor* iActor, GameSprite* qSprite, GameActor* qActor,
                                GameSpriteExt* qSprExt, GameSpriteSmooth* qSprSmooth);
void Net_CopyNetActorToGameSprite(const NetActor* iActor, GameSprite* qSprite);
void Net_CopyNetActorToGameActor(const NetActor* iActor, GameActor* qActor);
void Net_CopyNetActorToGameSpriteExt(const NetActor* iActor, GameSpriteExt* qSprExt);
void Net_CopyNetActorToGameSpriteSmooth(const NetActor* iActor, GameSpriteSmooth* qSprSmooth);
