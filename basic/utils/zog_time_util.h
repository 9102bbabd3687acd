// The engine's three time sources: monotonic ticks, wall-clock UTC and the
// presentation time stamp that continues across restarts.
#pragma once

#include <cstdint>

// Raw monotonic clock in nanoseconds.
uint64_t zof_getticks();
// Monotonic milliseconds, for intervals, time-outs and rates.
uint64_t zof_gettickcount();
// Wall-clock milliseconds since 1970-01-01 UTC.
uint64_t zof_getutctick();
// zof_gettickcount() minus an earlier tick.
int64_t zof_gettickspan(uint64_t earlier_tick);

// Records the application start tick; later calls change nothing.
void zof_set_appstart_tick();
// Milliseconds from the application start tick to `tick`, cut to 32 bits.
uint32_t zof_gettickcount_appstart(uint64_t tick);

// The presentation time stamp in ms, stamped on every media frame and packet.
// The first call of the process reads the last run's start from user
// defaults; its new start is written by the defaults' writer thread.
uint64_t generatePts_ms();
// Chooses the start of the stamps now, so that the first stamp, often taken
// on an audio or video thread, does not read the settings file there.
void zof_prepare_pts();

// UTC ms of local midnight starting the local day that holds `utc_ms`.
uint64_t zof_get_day_start_ms(uint64_t utc_ms);

// Records the server's UTC time once per run (at the first room entry).
void zof_set_server_utc_time(uint64_t server_utc_ms);
// A presentation time stamp as server-aligned UTC ms.
uint64_t zof_pts_to_server_utc(uint64_t pts);
// A presentation time stamp as ms since the server's day start; 0 while no
// server time is recorded.
int32_t zof_pts_to_server_day_ms(uint32_t pts);
// Server-aligned UTC ms now, or local UTC when none is known or it strays.
uint64_t zof_get_server_utc_time();

// The start pts and its UTC kept in user defaults by the last run that chose
// one; 0 for a missing key. Saving returns before the file is written.
void zog_load_pts_config(uint64_t* start_pts, uint64_t* utc_ms);
void zog_save_pts_config(uint64_t start_pts, uint64_t utc_ms);

// Forgets the start pts, the server time and the application start tick, as a
// fresh process would have them. Only for tests, before other threads use time.
void zof_reset_time_state_for_testing();
