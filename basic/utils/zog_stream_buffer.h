// Writing a packet straight into a copy-on-write buffer through a byte stream,
// without a copy when it fits.
#pragma once

#include <cstdint>

#include "basic/utils/ZoCByteStream.h"
#include "basic/utils/ZoCopyOnWriteBuffer.h"

// Makes the buffer hold at least `capacity` bytes and attaches the stream for
// writing to its storage. The handle should be the buffer's only one: bytes
// written through the stream are seen by every handle sharing it.
bool zof_attach_stream_to_buffer(zomirel::ZoCByteStream* stream, zomirel::ZoCopyOnWriteBuffer* buffer,
                                 uint64_t capacity);

// Makes the stream's unread bytes the buffer's content. When the stream is
// still on the buffer's storage only the size is set; when a write outgrew it
// and moved the stream into storage of its own, the bytes are copied over.
bool zof_commit_stream_to_buffer(const zomirel::ZoCByteStream& stream,
                                 zomirel::ZoCopyOnWriteBuffer* buffer);
