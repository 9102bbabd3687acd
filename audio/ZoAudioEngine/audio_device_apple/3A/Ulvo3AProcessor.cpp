/*
 * Joins a synchronous stage, which works on the caller's frame, with the asynchronous worker, and
 * stands between the worker and the outside delegate. The processor is itself the worker's
 * delegate: strategy requests and finished frames pass through it to the delegate set from
 * outside.
 */
#include "audio/ZoAudioEngine/audio_device_apple/3A/Ulvo3AProcessor.h"

namespace zomirel::audio {

std::shared_ptr<Ulvo3AProcessor> Ulvo3AProcessor::Create() {
  std::shared_ptr<Ulvo3AProcessor> processor(new Ulvo3AProcessor());
  processor->_syncProcessor = std::make_shared<Ulvo3ASyncProcessor>();
  // The worker needs a weak reference to the processor, which exists only once the shared_ptr
  // does, so the parts are added after construction.
  processor->_asyncProcessor = Ulvo3AAsyncProcessor::Create(processor);
  if (!processor->_asyncProcessor) return nullptr;
  return processor;
}

Ulvo3AProcessor::~Ulvo3AProcessor() {
  // The worker then goes with this object, on this thread.
  if (_asyncProcessor) _asyncProcessor->shutdown();
}

void Ulvo3AProcessor::start(const DataBasicDescription* format) { _asyncProcessor->start(format); }

void Ulvo3AProcessor::stop() {
  _syncProcessor->Reset();
  _asyncProcessor->stop();
}

void Ulvo3AProcessor::reset() {
  _syncProcessor->Reset();
  _asyncProcessor->reset();
}

Ulvo3AStrategyResult Ulvo3AProcessor::onGet3AStrategy() {
  if (auto delegate = _processedDataDelegate.lock()) return delegate->onGet3AStrategy();
  return {};
}

void Ulvo3AProcessor::processCaptureData(AudioFrame* frame) {
  if (frame == nullptr) return;
  const Ulvo3AStrategyResult strategy = onGet3AStrategy();
  _syncProcessor->SetLevels(strategy.sync_levels);
  // The synchronous stage goes first, so the worker copies the frame as that stage left it.
  _syncProcessor->ProcessCaptureData(frame);
  _asyncProcessor->processCaptureData(frame);
  // With the asynchronous levels off, the frame is delivered within this call; otherwise the
  // worker delivers its result later through onSend3AProcessedData.
  if (strategy.async_levels.AllOff()) sendProcessedData(frame);
}

void Ulvo3AProcessor::receivePlayedData(AudioFrame* frame) {
  if (frame == nullptr || frame->buffer == nullptr || frame->data_size <= 0) return;
  const Ulvo3AStrategyResult strategy = onGet3AStrategy();
  _syncProcessor->SetLevels(strategy.sync_levels);
  _syncProcessor->ReceivePlayedData(frame);
  _asyncProcessor->receivePlayedData(frame);
}

void Ulvo3AProcessor::sendProcessedData(AudioFrame* frame) {
  if (frame == nullptr || frame->data_size == 0) return;
  if (auto delegate = _processedDataDelegate.lock()) delegate->onSend3AProcessedData(frame);
}

void Ulvo3AProcessor::onSend3AProcessedData(AudioFrame* frame) { sendProcessedData(frame); }

}  // namespace zomirel::audio
