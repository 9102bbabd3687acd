// Platform services the core code needs in a few places: digests, stored
// settings, well-known file locations and rate-limited callbacks.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// MD5 of the text's bytes as 32 lower-case hexadecimal digits; empty when the
// crypto library refuses.
std::string zog_md5_hex(const std::string& text);
// The 16 digest bytes; empty when the crypto library refuses.
std::string zog_md5_raw(const std::string& text);

// The log-upload policy (a JSON text), kept across runs.
bool zog_save_log_config(const std::string& text);
// The stored policy, or the empty text when none is stored.
std::string zog_load_log_config();

// The interval received with the access-server reply; 0 when none is stored.
void zog_load_info_acc_interval(uint32_t* interval);
// 0 is not stored: it would read back the same as "never received".
void zog_save_info_acc_interval(uint32_t interval);

// "datareport.mmap" in the library folder; empty when no home is known.
std::string zog_get_datareport_cache_path();
// "<caches>/<name>.zip"; empty when no home is known.
std::string zog_get_zip_file_path(const std::string& name);

// Called before the engine starts threads of its own.
void zog_ensure_multithreaded();

// A rate-limited caller: given a task, runs it (with the number of calls made
// so far, this one included) or skips it. Copies of a block share its state.
// A block keeps no lock; each owner calls its block from one queue.
using ZoThrottleTask = std::function<void(int64_t count)>;
using ZoThrottleBlock = std::function<void(const ZoThrottleTask& task)>;

// Runs the first call, then the next call after more than intervals[0]
// seconds since that run, then after more than intervals[1], ..., the last
// interval repeating. No block (empty function) for an empty list.
ZoThrottleBlock MakeBackoffThrottleBlock(const std::vector<double>& intervals_seconds);

// Runs calls 1, n + 1, 2n + 1, ...; n below 1 counts as 1.
ZoThrottleBlock MakeEveryNthBlock(int64_t n);
