#include "basic/utils/zog_stream_buffer.h"

#include <algorithm>
#include <limits>

#include "basic/utils/zog_logger.h"

using zomirel::ZoCByteStream;
using zomirel::ZoCopyOnWriteBuffer;

bool zof_attach_stream_to_buffer(ZoCByteStream* stream, ZoCopyOnWriteBuffer* buffer,
                                 uint64_t capacity) {
  if (stream == nullptr || buffer == nullptr || capacity == 0) return false;
  buffer->EnsureCapacity(capacity);
  uint64_t usable = std::min<uint64_t>(buffer->capacity(), std::numeric_limits<uint32_t>::max());
  // cdata is the only way at the storage that does not un-share; the caller
  // holds the only handle, so writing through it is the producer's right.
  stream->AttachForWrite(const_cast<uint8_t*>(buffer->cdata()), static_cast<uint32_t>(usable));
  return true;
}

bool zof_commit_stream_to_buffer(const ZoCByteStream& stream, ZoCopyOnWriteBuffer* buffer) {
  if (buffer == nullptr) return false;
  if (stream.IsAttachedTo(buffer->cdata()) && stream.Offset() == 0 && buffer->UseCount() == 1 &&
      stream.Length() <= buffer->capacity()) {
    buffer->SetSize(stream.Length());
    return true;
  }
  if (stream.IsAttached() || stream.Length() > 0) {
    ZOC_LOGW("stream bytes are not in place in the buffer; copying %u bytes", stream.Length());
  }
  buffer->SetData(stream.Data(), stream.Length());
  return true;
}
