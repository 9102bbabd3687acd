/*
 * Passes encoded video frames and audio packets to the application's listener and puts back the
 * bytes it returns. The four hooks differ in the call point, stream code and sender they supply,
 * and all run through Process, which holds the read lock from looking up the listener until its
 * call has returned. SetListener and the destructor change the listener under the write lock, so
 * they wait for such a call to end.
 */
#include "qumo/src/QumoNetwork/ZoEncodedDataProcessingAdapter.h"

#include "basic/utils/zog_logger.h"

namespace zomirel {

// Makes the lock before the object, so an adapter that exists has a non-null lock_ and the other
// methods use it unchecked.
std::shared_ptr<ZoEncodedDataProcessingAdapter> ZoEncodedDataProcessingAdapter::Create() {
  std::unique_ptr<RWLock> lock = RWLock::Create();
  if (!lock) {
    ZOC_LOGE("ZoEncodedDataProcessingAdapter: no lock, hooks not installed");
    return nullptr;
  }
  // The constructor is private, which rules out std::make_shared; the new expression here has
  // access to it.
  return std::shared_ptr<ZoEncodedDataProcessingAdapter>(
      new ZoEncodedDataProcessingAdapter(std::move(lock)));
}

ZoEncodedDataProcessingAdapter::ZoEncodedDataProcessingAdapter(std::unique_ptr<RWLock> lock)
    : lock_(std::move(lock)) {}

ZoEncodedDataProcessingAdapter::~ZoEncodedDataProcessingAdapter() {
  lock_->WriteLock();
  listener_.reset();
  lock_->WriteUnlock();
}

// Must not be called from inside a listener's own Process call: the write lock would wait for the
// read lock that the same call holds.
void ZoEncodedDataProcessingAdapter::SetListener(
    std::weak_ptr<ZoIEncodedDataProcessingListener> listener) {
  lock_->WriteLock();
  // The old value is a weak reference, so replacing it cannot destroy the listener object while
  // the lock is held.
  listener_ = std::move(listener);
  lock_->WriteUnlock();
}

uint64_t ZoEncodedDataProcessingAdapter::StreamTypeCode(uint32_t media_stream_type) {
  switch (media_stream_type) {
    case 7:
      return 2;
    case 3:
      return 1;
    default:
      // Unlisted types share code 0 with the big stream, so type 2 reaches the listener as 0.
      return 0;
  }
}

bool ZoEncodedDataProcessingAdapter::OnLocalVideoData(ZoCopyOnWriteBuffer& frame,
                                                      uint32_t stream_type) {
  return Process(Point::kLocalVideo, frame, StreamTypeCode(stream_type), nullptr);
}

bool ZoEncodedDataProcessingAdapter::OnRemoteVideoData(ZoCopyOnWriteBuffer& frame,
                                                       uint32_t stream_type,
                                                       const std::string& user_id) {
  return Process(Point::kRemoteVideo, frame, StreamTypeCode(stream_type), &user_id);
}

bool ZoEncodedDataProcessingAdapter::OnLocalAudioData(ZoCopyOnWriteBuffer& packet) {
  return Process(Point::kLocalAudio, packet, 0, nullptr);
}

bool ZoEncodedDataProcessingAdapter::OnRemoteAudioData(ZoCopyOnWriteBuffer& packet,
                                                       const std::string& user_id) {
  return Process(Point::kRemoteAudio, packet, 0, &user_id);
}

bool ZoEncodedDataProcessingAdapter::Process(Point point, ZoCopyOnWriteBuffer& unit,
                                             uint64_t stream_code, const std::string* user_id) {
  lock_->ReadLock();
  // Turns the weak reference into a strong one, so the object stays alive for the call even if the
  // application drops its own reference meanwhile.
  std::shared_ptr<ZoIEncodedDataProcessingListener> listener = listener_.lock();
  if (!listener) {
    lock_->ReadUnlock();
    return false;
  }
  ZoBuffer source(unit.cdata(), unit.size());
  ZoBuffer processed;
  ZoSEncodedData data;
  // An empty id is shown as null, so the listener has one case for an unknown sender. The pointer
  // borrows the caller's string and ends with the call.
  data.userId = user_id != nullptr && !user_id->empty() ? user_id->c_str() : nullptr;
  data.streamType = stream_code;
  data.source = &source;
  data.processed = &processed;
  bool replaced = false;
  switch (point) {
    case Point::kLocalVideo:
      replaced = listener->ProcessLocalVideo(data);
      break;
    case Point::kRemoteVideo:
      replaced = listener->ProcessRemoteVideo(data);
      break;
    case Point::kLocalAudio:
      replaced = listener->ProcessLocalAudio(data);
      break;
    case Point::kRemoteAudio:
      replaced = listener->ProcessRemoteAudio(data);
      break;
  }
  // Released before the listener may be, so that its last reference never
  // goes under our lock.
  lock_->ReadUnlock();
  listener.reset();
  // Either signal is enough: false with 9 bytes written replaces the unit, true with none written
  // empties it, and false with none written leaves it as it was.
  if (!replaced && processed.empty()) return false;
  if (processed.empty()) {
    unit.Clear();
  } else {
    unit.SetData(processed.data(), processed.size());
  }
  // Also returned for an emptied unit, so a caller that sees true must be ready for size 0.
  return true;
}

}  // namespace zomirel
