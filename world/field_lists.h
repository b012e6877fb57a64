#pragma once

// The correspondence between game fields and net record rows, written once per record.
//
// Each list names the carried game fields in row order. The net records, the field tables and
// the record copies in both directions are all expanded from these lists, so they cannot drift
// apart. Wall and sector rows carry the game field's own name; actor rows name the net field
// and the game field it carries.

// clang-format off

// GameWall -> NetWall rows 0 to 16.
#define NET_WALL_FIELDS(FIELD)  \
  FIELD(x)                      \
  FIELD(y)                      \
  FIELD(point2)                 \
  FIELD(nextwall)               \
  FIELD(nextsector)             \
  FIELD(cstat)                  \
  FIELD(picnum)                 \
  FIELD(overpicnum)             \
  FIELD(shade)                  \
  FIELD(pal)                    \
  FIELD(xrepeat)                \
  FIELD(yrepeat)                \
  FIELD(xpanning)               \
  FIELD(ypanning)               \
  FIELD(lotag)                  \
  FIELD(hitag)                  \
  FIELD(extra)

// GameSector -> NetSector rows 0 to 22.
#define NET_SECTOR_FIELDS(FIELD)  \
  FIELD(wallptr)                  \
  FIELD(wallnum)                  \
  FIELD(ceilingz)                 \
  FIELD(floorz)                   \
  FIELD(ceilingstat)              \
  FIELD(floorstat)                \
  FIELD(ceilingpicnum)            \
  FIELD(ceilingheinum)            \
  FIELD(ceilingshade)             \
  FIELD(ceilingpal)               \
  FIELD(ceilingxpanning)          \
  FIELD(ceilingypanning)          \
  FIELD(floorpicnum)              \
  FIELD(floorheinum)              \
  FIELD(floorshade)               \
  FIELD(floorpal)                 \
  FIELD(floorxpanning)            \
  FIELD(floorypanning)            \
  FIELD(visibility)               \
  FIELD(fogpal)                   \
  FIELD(lotag)                    \
  FIELD(hitag)                    \
  FIELD(extra)

// GameActor -> NetActor rows 0 to 29 (net name, game field).
#define NET_ACTOR_FIELDS_OF_ACTOR(FIELD)  \
  FIELD(t_data_0, t_data[0])              \
  FIELD(t_data_1, t_data[1])              \
  FIELD(t_data_2, t_data[2])              \
  FIELD(t_data_3, t_data[3])              \
  FIELD(t_data_4, t_data[4])              \
  FIELD(t_data_5, t_data[5])              \
  FIELD(t_data_6, t_data[6])              \
  FIELD(t_data_7, t_data[7])              \
  FIELD(t_data_8, t_data[8])              \
  FIELD(t_data_9, t_data[9])              \
  FIELD(flags, flags)                     \
  FIELD(bpos_x, bpos_x)                   \
  FIELD(bpos_y, bpos_y)                   \
  FIELD(bpos_z, bpos_z)                   \
  FIELD(floorz, floorz)                   \
  FIELD(ceilingz, ceilingz)               \
  FIELD(lastvx, lastvx)                   \
  FIELD(lastvy, lastvy)                   \
  FIELD(lasttransport, lasttransport)     \
  FIELD(picnum, picnum)                   \
  FIELD(ang, ang)                         \
  FIELD(extra, extra)                     \
  FIELD(owner, owner)                     \
  FIELD(movflag, movflag)                 \
  FIELD(tempang, tempang)                 \
  FIELD(timetosleep, timetosleep)         \
  FIELD(actorstayput, actorstayput)       \
  FIELD(dispicnum, dispicnum)             \
  FIELD(shootzvel_, shootzvel_)           \
  FIELD(cgg, cgg)

// GameSprite -> NetActor rows 30 to 52.
#define NET_ACTOR_FIELDS_OF_SPRITE(FIELD)  \
  FIELD(spr_x, x)                          \
  FIELD(spr_y, y)                          \
  FIELD(spr_z, z)                          \
  FIELD(spr_cstat, cstat)                  \
  FIELD(spr_picnum, picnum)                \
  FIELD(spr_shade, shade)                  \
  FIELD(spr_pal, pal)                      \
  FIELD(spr_clipdist, clipdist)            \
  FIELD(spr_blend, blend)                  \
  FIELD(spr_xrepeat, xrepeat)              \
  FIELD(spr_yrepeat, yrepeat)              \
  FIELD(spr_xoffset, xoffset)              \
  FIELD(spr_yoffset, yoffset)              \
  FIELD(spr_sectnum, sectnum)              \
  FIELD(spr_statnum, statnum)              \
  FIELD(spr_ang, ang)                      \
  FIELD(spr_owner, owner)                  \
  FIELD(spr_xvel, xvel)                    \
  FIELD(spr_yvel, yvel)                    \
  FIELD(spr_zvel, zvel)                    \
  FIELD(spr_lotag, lotag)                  \
  FIELD(spr_hitag, hitag)                  \
  FIELD(spr_extra, extra)

// GameSpriteExt -> NetActor rows 53 to 64.
#define NET_ACTOR_FIELDS_OF_SPRITE_EXT(FIELD)  \
  FIELD(ext_mdanimtims, mdanimtims)            \
  FIELD(ext_mdanimcur, mdanimcur)              \
  FIELD(ext_angoff, angoff)                    \
  FIELD(ext_pitch, pitch)                      \
  FIELD(ext_roll, roll)                        \
  FIELD(ext_offset_x, offset_x)                \
  FIELD(ext_offset_y, offset_y)                \
  FIELD(ext_offset_z, offset_z)                \
  FIELD(ext_flags, flags)                      \
  FIELD(ext_xpanning, xpanning)                \
  FIELD(ext_ypanning, ypanning)                \
  FIELD(ext_alpha, alpha)

// GameSpriteSmooth -> NetActor rows 65 to 68.
#define NET_ACTOR_FIELDS_OF_SPRITE_SMOOTH(FIELD)  \
  FIELD(sm_smoothduration, smoothduration)        \
  FIELD(sm_mdcurframe, mdcurframe)                \
  FIELD(sm_mdoldframe, mdoldframe)                \
  FIELD(sm_mdsmooth, mdsmooth)

// clang-format on
