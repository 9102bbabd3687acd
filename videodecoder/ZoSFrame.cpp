/*
 * Turns a frame record into the form the decoders take, copying most fields as they are and
 * reducing the frame type and frame kind to simpler values.
 */
#include "videodecoder/ZoSFrame.h"

namespace zomirel {

std::shared_ptr<ZoSFrame> ZoSFrame::FromVideoFrame(const ZoSVideoFrame& source) {
  auto frame = std::make_shared<ZoSFrame>();
  frame->frameType = source.frameType == ZoSVideoFrame::kIdrFrameType ? 0 : 1;
  frame->frameData = source.data;
  frame->gopIndex = source.gopIndex;
  frame->gopFrameIndex = source.gopFrameIndex;
  frame->refFrameIndex = source.refFrameIndex;
  frame->pts = source.pts;
  frame->dts = source.dts;
  frame->codecId = source.codecId;
  frame->streamType = source.streamType;
  frame->rotation = source.rotation;
  frame->rpsOpen = ZoSVideoFrame::IsRpsKind(source.frameKind);
  return frame;
}

}  // namespace zomirel
