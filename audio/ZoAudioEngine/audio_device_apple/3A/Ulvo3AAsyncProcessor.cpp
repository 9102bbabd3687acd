/*
 * Runs echo cancellation, noise suppression and gain control on a serial queue, away from the
 * threads that deliver audio. A caller's thread only checks the cached levels and started flag,
 * copies the frame and queues a block; the block builds or frees the processing stages, cuts the
 * audio into 20 ms pieces and sends the results to the delegate. The stages, resamplers, formats
 * and buffers have no lock, because they are touched on the queue alone. Frames are preceded by a
 * queued request for fresh levels, so a level change takes effect in order with the audio. Output
 * begins only after start has run on the queue.
 */
#include "audio/ZoAudioEngine/audio_device_apple/3A/Ulvo3AAsyncProcessor.h"

#include <cmath>
#include <cstring>
#include <utility>

#include "basic/utils/zog_logger.h"

namespace zomirel::audio {

namespace {

constexpr char kAsyncLogTag[] = "AudioEngine:Device";

DataBasicDescription DescriptionOf(const AudioFrame& frame) {
  return {frame.sample_rate, frame.channels, frame.bits};
}

// Converts `in` into `out` with `resampler`, made or re-aimed for the pair.
void Convert(std::unique_ptr<SilkResampler>& resampler, const AudioFrame& in, int32_t out_rate,
             int32_t out_channels, AudioFrame& out) {
  if (!resampler) resampler = std::make_unique<SilkResampler>();
  // SetFormat is called for each frame, so one resampler can follow a change of rate or channel
  // count between frames.
  resampler->SetFormat(in.sample_rate, in.channels, out_rate, out_channels);
  out.data_size = 0;
  resampler->Process(&in, &out);
  out.CopyInfoFrom(in);
  // The format fields are written after CopyInfoFrom, so that the output's own rate, channels and
  // depth stand whatever was copied from the input.
  out.sample_rate = out_rate;
  out.channels = out_channels;
  out.bits = 16;
}

}  // namespace

// The worker must be owned by a shared_ptr, since asyncRun relies on weak_from_this. A worker
// without a queue could run nothing, so the caller gets null instead.
std::shared_ptr<Ulvo3AAsyncProcessor> Ulvo3AAsyncProcessor::Create(std::weak_ptr<Ulvo3AProcessorDelegate> delegate) {
  std::shared_ptr<Ulvo3AAsyncProcessor> worker(new Ulvo3AAsyncProcessor(std::move(delegate)));
  if (!worker->operationQueue) return nullptr;
  return worker;
}

Ulvo3AAsyncProcessor::Ulvo3AAsyncProcessor(std::weak_ptr<Ulvo3AProcessorDelegate> delegate)
    : operationQueue(platform::OperationQueue::CreateSerial(kUlvo3AAsyncQueueName)),
      processedDataDelegate(std::move(delegate)) {}

Ulvo3AAsyncProcessor::~Ulvo3AAsyncProcessor() {
  // Joins the queue's thread before the state its operations use goes.
  operationQueue.reset();
}

// The queued operation holds only a weak reference, so waiting work does not keep the worker
// alive; if the worker is gone, the block is skipped. While a block runs it does hold a strong
// reference.
void Ulvo3AAsyncProcessor::asyncRun(std::function<void(Ulvo3AAsyncProcessor&)> block) {
  operationQueue->AddOperation([weak = weak_from_this(), block = std::move(block)] {
    if (auto self = weak.lock()) block(*self);
  });
}

void Ulvo3AAsyncProcessor::shutdown() {
  operationQueue->CancelAllOperations();
  // On the queue itself the wait is left out, because it would wait for the very operation that is
  // calling.
  if (!operationQueue->IsCurrent()) WaitUntilIdle();
}

bool Ulvo3AAsyncProcessor::WaitUntilIdle(std::chrono::milliseconds limit) {
  return operationQueue->WaitUntilAllOperationsAreFinished(limit);
}

void Ulvo3AAsyncProcessor::update3AStrategy() {
  asyncRun([](Ulvo3AAsyncProcessor& self) {
    // If the delegate is gone, the last known levels stay in force.
    if (auto delegate = self.processedDataDelegate.lock()) self.setLevels(delegate->onGet3AStrategy().async_levels);
    self.update3AProcessor();
  });
}

Ulvo3ALevels Ulvo3AAsyncProcessor::levels() const {
  std::lock_guard<std::mutex> lock(levels_mutex_);
  return levels_;
}

void Ulvo3AAsyncProcessor::setLevels(const Ulvo3ALevels& levels) {
  std::lock_guard<std::mutex> lock(levels_mutex_);
  levels_ = levels;
}

// Until the queued start has run, and again after stop, these checks are false whatever the levels
// are, so frames are neither copied nor processed.
bool Ulvo3AAsyncProcessor::needAEC() const { return started_.load() && levels().AEC_level != 0; }
bool Ulvo3AAsyncProcessor::needANS() const { return started_.load() && levels().ANS_level != 0; }
bool Ulvo3AAsyncProcessor::needAGC() const { return started_.load() && levels().AGC_Level != 0; }
bool Ulvo3AAsyncProcessor::needAECOrANS() const { return needAEC() || needANS(); }
bool Ulvo3AAsyncProcessor::need3A() const { return needAGC() || needAECOrANS(); }

void Ulvo3AAsyncProcessor::start(const DataBasicDescription* format) {
  update3AStrategy();
  // The format is copied by value because the block runs after the caller may have discarded it;
  // null gives a default description.
  const DataBasicDescription out = format != nullptr ? *format : DataBasicDescription{};
  asyncRun([out](Ulvo3AAsyncProcessor& self) {
    // A start while already running is ignored, its format included; a new format needs a stop
    // first.
    if (self.started_.load()) return;
    self.outFrameDecription = out;
    // The flag is still false here, so this call clears all stages rather than building them. They
    // are built for the new output format by the next update, once the flag is set.
    self.update3AProcessor();
    self.started_.store(true);
  });
}

void Ulvo3AAsyncProcessor::stop() {
  // Cancelling comes first so that it cannot drop the block queued below. That block runs after
  // the operation in progress, and a later start queues behind it.
  operationQueue->CancelAllOperations();
  asyncRun([](Ulvo3AAsyncProcessor& self) {
    self.started_.store(false);
    self.reinitialize();
  });
}

void Ulvo3AAsyncProcessor::reset() {
  update3AStrategy();
  asyncRun([](Ulvo3AAsyncProcessor& self) {
    if (self.started_.load()) self.reinitialize();
  });
}

void Ulvo3AAsyncProcessor::processCaptureData(const AudioFrame* frame) {
  update3AStrategy();
  // The levels read here come from requests that have already run; the one just queued may not
  // have. Checking now saves the copy when nothing is switched on.
  if (frame == nullptr || !need3A()) return;
  auto copy = std::make_shared<AudioFrame>();
  if (!copy->CopyFrom(*frame)) return;
  asyncRun([copy](Ulvo3AAsyncProcessor& self) {
    // Asked again, because a stop or a level change may have run between the queueing and this
    // block.
    if (self.need3A()) self.processQueuedCapture(*copy);
  });
}

void Ulvo3AAsyncProcessor::receivePlayedData(const AudioFrame* frame) {
  update3AStrategy();
  if (frame == nullptr || frame->buffer == nullptr || frame->data_size < 1 || !needAEC()) return;
  auto copy = std::make_shared<AudioFrame>();
  if (!copy->CopyFrom(*frame)) return;
  asyncRun([copy](Ulvo3AAsyncProcessor& self) {
    if (!self.needAEC()) return;
    // The canceller may not exist yet, for instance right after start or reset, so it is made
    // before the far end is handed over.
    self.update3AProcessor();
    if (!self._AECANSProcessor) return;
    AudioFrame* played = self.ToLibraryRate(*copy, self.play_rate_resampler_, self.play_rate_buffer_);
    self._AECANSProcessor->ReceivePlayedData(played);
  });
}

void Ulvo3AAsyncProcessor::processQueuedCapture(AudioFrame& frame) {
  // The format is compared as captured, before rate conversion, and ahead of the update: a change
  // frees the stages, and the update then builds them again for this same frame.
  handleInFrameDecriptionChanged(DescriptionOf(frame));
  update3AProcessor();
  if (!_captureBufferFor20MSLength) return;
  AudioFrame* in = ToLibraryRate(frame, capture_rate_resampler_, capture_rate_buffer_);
  _captureBufferFor20MSLength->WriteFrame(*in);
  const int32_t length = getProcesseLengthBytes(DescriptionOf(*in));
  if (length <= 0) return;
  // At 48 kHz mono 16-bit a piece is 1920 bytes. A 30 ms frame of 2880 bytes gives one piece and
  // leaves 960 bytes; the next brings 3840 and gives two.
  const int32_t count = _captureBufferFor20MSLength->AvailableFrameCount(length);
  for (int32_t i = 0; i < count; ++i) {
    AudioFrame piece;
    if (!_captureBufferFor20MSLength->ReadFrame(length, piece)) break;
    processFixedLengthFrame(piece);
  }
}

AudioFrame* Ulvo3AAsyncProcessor::ToLibraryRate(AudioFrame& frame, std::unique_ptr<SilkResampler>& resampler,
                                                AudioFrame& out) {
  // Audio that is not 16-bit, or has no valid rate or channel count, is passed on unconverted.
  if (frame.bits != 16 || frame.sample_rate <= 0 || frame.channels <= 0 ||
      UlvoAECANSProcessor::IsLibraryInputRate(frame.sample_rate)) {
    return &frame;
  }
  // The resampler is missing only before the first conversion after a reinitialize, so the message
  // is not logged for each frame.
  if (!resampler) {
    ZOC_LOGI("%s 3A: %d Hz audio is converted to %d Hz for the voice library", kAsyncLogTag, frame.sample_rate,
             UlvoAECANSProcessor::LibraryRateFor(frame.sample_rate));
  }
  Convert(resampler, frame, UlvoAECANSProcessor::LibraryRateFor(frame.sample_rate), frame.channels, out);
  return &out;
}

int32_t Ulvo3AAsyncProcessor::getProcesseLengthBytes(const DataBasicDescription& format) {
  // For 48 kHz mono 16-bit: 16 * 1 * 48000 * 20 / 8 / 1000 = 1920 bytes. A fraction of a byte is
  // cut off.
  const float bytes = static_cast<float>(format.bits) * static_cast<float>(format.channels) *
                      static_cast<float>(format.sample_rate) * 20.0f * 0.125f / 1000.0f;
  return static_cast<int32_t>(bytes);
}

bool Ulvo3AAsyncProcessor::hasValidFixedLength(const AudioFrame& frame) {
  const int32_t frame_bytes = frame.channels * frame.bits / 8;
  if (frame.channels * frame.bits < 8 || frame_bytes <= 0 || frame.sample_rate <= 0) return false;
  const float ms = static_cast<float>(frame.data_size / frame_bytes) * 1000.0f / static_cast<float>(frame.sample_rate);
  // Floats near 20 lie about 0.0000019 apart, so this tolerance accepts exactly 20 ms only: 960
  // samples at 48 kHz pass, 959 do not.
  return std::fabs(ms - 20.0f) < 0.000001f;
}

void Ulvo3AAsyncProcessor::processFixedLengthFrame(AudioFrame& frame) {
  if (frame.buffer == nullptr || frame.data_size <= 0 || !hasValidFixedLength(frame)) return;
  AudioFrame* out = AECANSProcess(frame);
  if (out == nullptr) return;
  AGCProcess(*out);
  if (need3A()) sendProcessedData(out);
}

AudioFrame* Ulvo3AAsyncProcessor::AECANSProcess(AudioFrame& frame) {
  // Without a canceller, as when only gain control is on, the piece is converted straight to the
  // requested rate and channel count.
  if (!_AECANSProcessor) return resample(frame);
  AudioFrame* out = _AECANSProcessor->Process(&frame);
  if (out == nullptr || out->sample_rate == outFrameDecription.sample_rate || outFrameDecription.sample_rate <= 0) {
    return out;
  }
  // Reached when the requested rate is not one the library works at, such as 22050 Hz; the
  // canceller then ran at the rate LibraryRateFor chose, and its mono output is brought back here.
  Convert(out_rate_resampler_, *out, outFrameDecription.sample_rate, 1, out_rate_buffer_);
  return &out_rate_buffer_;
}

void Ulvo3AAsyncProcessor::AGCProcess(AudioFrame& frame) {
  if (_AGCProcessor) _AGCProcessor->Process(&frame);
}

bool Ulvo3AAsyncProcessor::needResample(const AudioFrame& frame) const {
  return frame.sample_rate != outFrameDecription.sample_rate || frame.channels != outFrameDecription.channels;
}

void Ulvo3AAsyncProcessor::createResamplerIfNeeded(const AudioFrame& frame) {
  // An existing resampler is not adjusted to a new input format; it relies on
  // handleInFrameDecriptionChanged having dropped it when the format changed.
  if (_resampler || !needResample(frame)) return;
  if (outFrameDecription.sample_rate <= 0 || outFrameDecription.channels <= 0) return;
  _resampler = std::make_unique<SilkResampler>();
  _resampler->SetFormat(frame.sample_rate, frame.channels, outFrameDecription.sample_rate,
                        outFrameDecription.channels);
  _resamplerHelpBuffer.sample_rate = outFrameDecription.sample_rate;
  _resamplerHelpBuffer.channels = outFrameDecription.channels;
  _resamplerHelpBuffer.bits = outFrameDecription.bits;
}

AudioFrame* Ulvo3AAsyncProcessor::resample(AudioFrame& frame) {
  createResamplerIfNeeded(frame);
  if (!_resampler) return &frame;
  _resamplerHelpBuffer.data_size = 0;
  if (_resamplerHelpBuffer.buffer != nullptr) {
    std::memset(_resamplerHelpBuffer.buffer, 0, static_cast<size_t>(_resamplerHelpBuffer.capacity));
  }
  _resampler->Process(&frame, &_resamplerHelpBuffer);
  _resamplerHelpBuffer.bits = 16;
  return &_resamplerHelpBuffer;
}

void Ulvo3AAsyncProcessor::handleInFrameDecriptionChanged(const DataBasicDescription& format) {
  const bool known =
      inFrameDecription.sample_rate != 0 && inFrameDecription.channels != 0 && inFrameDecription.bits != 0;
  const bool changed = !(format == inFrameDecription);
  inFrameDecription = format;
  // The first format ever seen is no change. Later ones clear everything, since leftover bytes of
  // the old format would otherwise be joined with new ones in a single piece.
  if (known && changed) reinitialize();
}

// Brings the stages into line with the levels and flag. It can be called repeatedly: a stage that
// is still wanted is kept with its state, one no longer wanted is freed, and switching it on again
// starts afresh.
void Ulvo3AAsyncProcessor::update3AProcessor() {
  if (!started_.load()) {
    reinitialize();
    return;
  }
  updateAECANSProcessor();
  if (needAGC()) {
    if (!_AGCProcessor) _AGCProcessor = std::make_unique<UlvoAGCProcessor>();
  } else {
    _AGCProcessor.reset();
  }
  if (need3A()) {
    if (!_captureBufferFor20MSLength) _captureBufferFor20MSLength = std::make_unique<AudioFrameRingBuffer>();
  } else {
    _captureBufferFor20MSLength.reset();
  }
}

void Ulvo3AAsyncProcessor::updateAECANSProcessor() {
  if (!needAECOrANS()) {
    _AECANSProcessor.reset();
    return;
  }
  if (!_AECANSProcessor) {
    // The working rate is fixed here from the output format. That is sound because only start
    // changes the format, and it clears the canceller as it does so.
    _AECANSProcessor = std::make_unique<UlvoAECANSProcessor>(
        UlvoAECANSProcessor::LibraryRateFor(outFrameDecription.sample_rate), "async");
  }
  // The direct resampler is unused while a canceller exists; resample makes a new one if the
  // canceller goes away.
  _resampler.reset();
  const Ulvo3ALevels current = levels();
  _AECANSProcessor->SetAECLevel(current.AEC_level);
  _AECANSProcessor->SetANSLevel(current.ANS_level);
}

// Drops the stages, converters and any audio short of 20 ms, but keeps the levels, both formats
// and the started flag, so the next update can rebuild from them.
void Ulvo3AAsyncProcessor::reinitialize() {
  _resampler.reset();
  _AECANSProcessor.reset();
  _AGCProcessor.reset();
  _captureBufferFor20MSLength.reset();
  capture_rate_resampler_.reset();
  play_rate_resampler_.reset();
  out_rate_resampler_.reset();
}

void Ulvo3AAsyncProcessor::sendProcessedData(AudioFrame* frame) {
  // Called on the queue's thread. The frame may be one of the worker's reused buffers, so a
  // delegate must copy what it wants to keep.
  if (auto delegate = processedDataDelegate.lock()) delegate->onSend3AProcessedData(frame);
}

}  // namespace zomirel::audio
