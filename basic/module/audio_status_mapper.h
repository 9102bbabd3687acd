// Copies an audio statistics snapshot into the status store under the keys
// the room session core reads back for its reports.
#pragma once

#include "basic/module/ZoCStatusStore.h"
#include "basic/module/status_bucket.h"

namespace zomirel {

// False when either argument is null; else whether the bucket knows the id.
bool BucketHasStatusID(const char* id, const StatusBucket* bucket);

// The local member's audio values, taken from the bucket's local id, filed
// under `id`. Nothing happens when either argument is null. Values land only
// under ids registered in the store.
void CopyLocalAudioStatusToStore(const char* id, const StatusBucket* bucket);
void CopyLocalAudioStatusToStore(const char* id, const StatusBucket* bucket,
                                 ZoCStatusStore& store);

// One remote member's audio values, taken from the bucket's table for `id`
// and filed under `id` (one value goes to the local id, see the source).
void CopyRemoteAudioStatusToStore(const char* id, const StatusBucket* bucket);
void CopyRemoteAudioStatusToStore(const char* id, const StatusBucket* bucket,
                                  ZoCStatusStore& store);

}  // namespace zomirel
