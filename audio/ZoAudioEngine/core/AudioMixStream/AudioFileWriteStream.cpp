/*
 * Mixes the local, playout and extra tracks into one recording, written as raw PCM, WAV or AAC
 * with ADTS headers. Config opens the file on the recorder's own thread, Start arms a periodic
 * timer whose ticks mix and write blocks, and Stop queues a task that drains the tracks and
 * finishes the file. Callers change the state under state_mutex_, while the file, format, encoder
 * and ring are worked on by the queued tasks. Finishing a recording clears the format, so a new
 * Config is needed before the next Start. UnInit closes the recorder for good.
 */
#include "audio/ZoAudioEngine/core/AudioMixStream/AudioFileWriteStream.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <limits>

#include "audio/ZoAudioEngine/core/AudioCodec/AACEncoderHW.h"
#include "audio/ZoAudioEngine/core/AudioCodec/AudioEncoderFactory.h"
#include "audio/ZoAudioEngine/core/AudioUtil/AudioUtil.h"
#include "audio/ZoAudioEngine/core/AudioUtil/AudioVolumeController.h"
#include "basic/utils/zog_logger.h"
#include "basic/utils/zog_time_util.h"

namespace zomirel::audio {
namespace {

constexpr const char* kRecorderTag = "AudioEngine:AudioFileWriteStream";
// Process-wide: the stopped-state line is logged at most once a second.
std::atomic<uint64_t> g_last_stopped_log_ms{0};

// The last path component is taken first, so a dot in a folder name is not mistaken for an
// extension. A name without a dot is returned whole: "/tmp/a.b/wav" gives "WAV".
std::string UpperExtension(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  std::string extension = dot == std::string::npos ? name : name.substr(dot + 1);
  // toupper is undefined for negative values other than EOF, hence the cast to unsigned char.
  for (char& c : extension) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return extension;
}

// Writes the low byte first whatever the host's byte order: 0x1234 in two bytes becomes 34 12.
// `bytes` may be at most 4, the width of `value`.
void PutLe(uint8_t* at, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

// The result of work run on the recorder's thread. The task carries the
// guard; a task dropped unrun (the thread quitting) still wakes the caller.
struct LoopResult {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  int32_t value = AudioFileWriteStream::kErrClosed;
};

class LoopResultGuard {
 public:
  explicit LoopResultGuard(std::shared_ptr<LoopResult> result) : result_(std::move(result)) {}
  // Runs when the last copy of the task goes away. After a normal Finish this second answer is
  // ignored, because done is already set.
  ~LoopResultGuard() { Finish(AudioFileWriteStream::kErrClosed); }
  // The first answer holds.
  void Finish(int32_t value) {
    std::lock_guard<std::mutex> lock(result_->mutex);
    if (result_->done) return;
    result_->value = value;
    result_->done = true;
    result_->cv.notify_all();
  }

 private:
  std::shared_ptr<LoopResult> result_;
};

}  // namespace

AudioFileWriteStream::AudioFileWriteStream(bool with_thread) {
  ZOC_LOGI("%s new AudioFileWriteStream", kRecorderTag);
  if (with_thread) loop_ = MessageLoop::Create(kThreadName);
  if (loop_) {
    timer_ = PeriodicTimer::Create(loop_);
  } else {
    // Without a thread nothing could run the queued work, so Config and Start are refused from the
    // beginning.
    closed_ = true;
  }
}

AudioFileWriteStream::~AudioFileWriteStream() {
  // Joins the thread (unless this is it), so the file is ours alone after.
  UnInit();
  // UnInit could not post to a recorder already going: its file ends here.
  if (file_ != nullptr) {
    // Queued tasks reach the recorder through a weak pointer, which has expired once the
    // destructor runs. UnInit's StopTask is therefore skipped unless this is the recorder's
    // thread, and the same drain and finish are done here directly.
    DoProcess(true);
    FinishFile();
  }
  FreeRingBuffer();
  ZOC_LOGI("%s free AudioFileWriteStream", kRecorderTag);
}

std::shared_ptr<AudioFrameCallback> AudioFileWriteStream::LocalSink() {
  // The returned pointer addresses the member but shares ownership of the recorder, so whoever
  // holds the sink keeps the whole recorder alive. The recorder itself must be owned by a
  // shared_ptr.
  return std::shared_ptr<AudioFrameCallback>(shared_from_this(), &local_sink_);
}

void AudioFileWriteStream::Init() { ZOC_LOGI("%s Init", kRecorderTag); }

void AudioFileWriteStream::UnInit() {
  ZOC_LOGI("%s Uninit", kRecorderTag);
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    // Closing comes first, so no new Config or Start gets in while the rest is torn down.
    closed_ = true;
    state_ = kStopped;
  }
  if (timer_) timer_->Stop();
  // Behind whatever was posted before (a start included), so the file is
  // finished with all that was buffered.
  RunOnLoop([](AudioFileWriteStream& self) {
    self.StopTask();
    return 0;
  });
  std::shared_ptr<MessageLoop> loop;
  {
    std::lock_guard<std::mutex> lock(loop_mutex_);
    // Moved out under the lock, but quit and released outside it. A task that asks for
    // message_loop() would otherwise block on the mutex while this thread waits for it to end. A
    // second UnInit finds no loop and has nothing left to do.
    loop = std::move(loop_);
  }
  // Letting go of the last reference joins the thread.
  if (loop) loop->Quit();
  loop.reset();
  ZOC_LOGI("%s Uninit OK", kRecorderTag);
}

std::shared_ptr<MessageLoop> AudioFileWriteStream::message_loop() const {
  std::lock_guard<std::mutex> lock(loop_mutex_);
  // Callers get their own reference, so the loop outlives their use of it even if UnInit lets go
  // meanwhile.
  return loop_;
}

void AudioFileWriteStream::Post(std::function<void(AudioFileWriteStream&)> task) {
  std::shared_ptr<MessageLoop> loop = message_loop();
  if (!loop) {
    ZOC_LOGE("%s no thread, task ignored", kRecorderTag);
    return;
  }
  // A queued task must not keep the recorder alive. If the recorder is gone when its turn comes,
  // the task is skipped; otherwise the locked pointer holds it for the length of the run.
  std::weak_ptr<AudioFileWriteStream> weak = weak_from_this();
  loop->PostTask([weak, task = std::move(task)] {
    if (auto self = weak.lock()) task(*self);
  });
}

int32_t AudioFileWriteStream::RunOnLoop(std::function<int32_t(AudioFileWriteStream&)> work) {
  const std::shared_ptr<MessageLoop> loop = message_loop();
  if (!loop) return kErrClosed;
  // Waiting for a task on its own thread would never end, so the work is run in place.
  if (loop->IsCurrentThread()) return work(*this);
  auto result = std::make_shared<LoopResult>();
  auto guard = std::make_shared<LoopResultGuard>(result);
  Post([guard, work = std::move(work)](AudioFileWriteStream& self) { guard->Finish(work(self)); });
  // The task must hold the only remaining guard. If this copy stayed, a task dropped unrun would
  // not destroy the guard and the wait below would not wake.
  guard.reset();
  std::unique_lock<std::mutex> lock(result->mutex);
  result->cv.wait(lock, [&] { return result->done; });
  return result->value;
}

bool AudioFileWriteStream::ClosedLocked(const char* what) const {
  // The caller must hold state_mutex_.
  if (closed_) ZOC_LOGE("%s %s refused: the recorder is closed", kRecorderTag, what);
  return closed_;
}

int32_t AudioFileWriteStream::state() {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return state_;
}

// ---- Configuration ----

int32_t AudioFileWriteStream::Config(const AudioFileWriteParams& params) {
  if (params.path.empty()) {
    ZOC_LOGE("%s %s file path is empty!!", kRecorderTag, params.path.c_str());
    return kErrPath;
  }
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (ClosedLocked(params.path.c_str())) return kErrClosed;
    if (state_ == kStarted) {
      ZOC_LOGE("%s %s refused: a recording runs", kRecorderTag, params.path.c_str());
      return kErrBusy;
    }
  }
  // The state lock is released by now, because ConfigOnLoop takes it again on the recorder's
  // thread while this call waits. A Stop issued earlier has already queued its StopTask, so the
  // previous recording is finished before this work runs.
  return RunOnLoop([params](AudioFileWriteStream& self) { return self.ConfigOnLoop(params); });
}

int32_t AudioFileWriteStream::ConfigOnLoop(const AudioFileWriteParams& params) {
  {
    // Closed since the call looked: no file is opened behind UnInit's back.
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (ClosedLocked(params.path.c_str())) return kErrClosed;
  }
  // Must come before the new file is created: path_ still names the old file, and both may have
  // the same path.
  DiscardUnrecordedFile();
  const int32_t result = CreateEncoderAndFile(params);
  if (result < 0) {
    ZOC_LOGE("%s error:%d", kRecorderTag, result);
    // With no format set, DoProcess returns early, so a failed Config leaves nothing that a later
    // tick could write.
    format_ = kNone;
    encoder_.reset();
    return result;
  }
  CreateRingBuffer();
  // A new recording starts with what arrives from now on.
  local_track_.Reset();
  playout_track_.Reset();
  config_ = params;
  config_.path.clear();
  path_ = params.path;
  written_bytes_ = 0;
  return 0;
}

int32_t AudioFileWriteStream::CreateEncoderAndFile(const AudioFileWriteParams& params) {
  // The format and encoder are settled before the path is touched, so a rejected format leaves an
  // existing file at that path in place. Opening the file is the last step that can fail, so an
  // error return leaves no open file behind.
  const std::string extension = UpperExtension(params.path);
  const int32_t rate = static_cast<int32_t>(params.sample_rate);
  // The mix gives 16-bit samples only, and the file's header must say what
  // the samples are.
  if (rate <= 0 || params.channels < 1 || params.channels > 2 || params.bits != 16) {
    ZOC_LOGE("%s %s format is invalide!! rate:%d channels:%d bits:%d", kRecorderTag, params.path.c_str(), rate,
             params.channels, params.bits);
    return kErrFormat;
  }
  if (extension == "AAC") {
    ZOC_LOGI("%s sampleRate:%f channels:%d bitsPerChannel:%d", kRecorderTag, static_cast<double>(params.sample_rate),
             params.channels, params.bits);
    format_ = kAac;
    needs_encoding_ = true;
    encoder_ = AudioEncoderFactory::CreateEncoder(kAudioCodecAac);
    if (!encoder_) {
      ZOC_LOGE("%s AudioEncoderFactory::CreateEncoder fail. audio format:%d", kRecorderTag, kAudioCodecAac);
      return kErrFormat;
    }
    AudioEncParams enc;
    enc.sample_rate = rate;
    enc.channels = params.channels;
    enc.bits = params.bits;
    enc.bitrate = kAacBitrate;
    enc.frame_len = kAacFrameMs;
    enc.inbandfec = false;
    const int32_t opened = encoder_->Open(enc);
    if (opened < 0) {
      ZOC_LOGE("%s AudioEncoderFactory::CreateEncoder fail. audio format:%d open:%d", kRecorderTag, kAudioCodecAac,
               opened);
      return kErrFormat;
    }
    // The amount of PCM the encoder takes at once; WriteBlock reads the ring in pieces of this
    // size.
    encoder_bytes_per_frame_ = encoder_->GetFrameSizeInBytes();
    ZOC_LOGI("%s encoder_bytes_per_frame_:%d", kRecorderTag, encoder_bytes_per_frame_);
  } else if (extension == "WAV" || extension == "PCM") {
    needs_encoding_ = false;
    format_ = extension == "WAV" ? kWav : kRawPcm;
    encoder_.reset();
    file_rate_ = rate;
    file_channels_ = params.channels;
    file_bits_ = params.bits;
  } else {
    ZOC_LOGE("%s %s format is invalide!!", kRecorderTag, params.path.c_str());
    return kErrFormat;
  }

  const size_t slash = params.path.rfind('/');
  // A bare file name or a file directly under the root has no folder to create.
  if (slash != std::string::npos && slash > 0) {
    const std::string dir = params.path.substr(0, slash);
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0) {
      // Creates one level only, open to the owner alone: for "/a/b/c.wav" the folder "/a" must
      // already exist.
      if (mkdir(dir.c_str(), 0700) != 0) {
        ZOC_LOGE("%s %s make dir failed!!", kRecorderTag, dir.c_str());
        return kErrPath;
      }
    } else if (!S_ISDIR(st.st_mode)) {
      ZOC_LOGE("%s %s make dir failed!!", kRecorderTag, dir.c_str());
      return kErrPath;
    }
  }
  struct stat st {};
  // lstat looks at a symbolic link itself, so the unlink below removes the link and leaves its
  // target alone.
  if (lstat(params.path.c_str(), &st) == 0) {
    // Never a folder: only a file at the path is replaced.
    if (S_ISDIR(st.st_mode) || unlink(params.path.c_str()) != 0) {
      ZOC_LOGE("%s %s file exist and remove failed!!", kRecorderTag, params.path.c_str());
      return kErrPath;
    }
  }
  file_ = fopen(params.path.c_str(), "wb+");
  if (file_ == nullptr) {
    ZOC_LOGE("%s %s file open failed! errno = %d", kRecorderTag, params.path.c_str(), errno);
    return kErrPath;
  }
  if (format_ == kWav) {
    // Holds the place of the header, whose sizes are known only at the end; FinishFile writes over
    // it. These bytes are not counted in written_bytes_, so a WAV without samples still counts as
    // empty.
    const uint8_t reserved[kWavHeaderBytes] = {};
    fwrite(reserved, 1, sizeof(reserved), file_);
  }
  ZOC_LOGI("%s %s file open ok!", kRecorderTag, params.path.c_str());
  return 0;
}

void AudioFileWriteStream::CreateRingBuffer() {
  FreeRingBuffer();
  ZOC_LOGI("%s ring_buffer_size:%d", kRecorderTag, kRingBytes);
  // An element is one byte, so sizes given to and read from the ring are byte counts.
  int32_t result = ZoCWebRtc_CreateBuffer(&encode_ring_, kRingBytes, 1);
  if (result != 0) {
    ZOC_LOGE("%s ZoCWebRtc_CreateBuffer error:%d", kRecorderTag, result);
    return;
  }
  result = ZoCWebRtc_InitBuffer(encode_ring_);
  if (result != 0) ZOC_LOGE("%s ZoCWebRtc_InitBuffer error:%d", kRecorderTag, result);
}

void AudioFileWriteStream::FreeRingBuffer() {
  if (encode_ring_ == nullptr) {
    ZOC_LOGI("%s ringbuffer is already free!", kRecorderTag);
    return;
  }
  const int32_t result = ZoCWebRtc_FreeBuffer(encode_ring_);
  if (result != 0) ZOC_LOGE("%s ZoCWebRtc_FreeBuffer error:%d", kRecorderTag, result);
  // Cleared so that a repeated call, such as the destructor's after FinishFile, does not free it
  // twice.
  encode_ring_ = nullptr;
}

void AudioFileWriteStream::DiscardUnrecordedFile() {
  // A finished recording has already cleared file_, so its file on disk is not touched here.
  if (file_ == nullptr) return;
  fclose(file_);
  file_ = nullptr;
  if (!path_.empty() && unlink(path_.c_str()) != 0) {
    ZOC_LOGE("%s %s file size is zero and remove failed!!", kRecorderTag, path_.c_str());
  }
}

// ---- Start and stop ----

int32_t AudioFileWriteStream::Start() {
  ZOC_LOGI("%s Start audio_file_write_stream", kRecorderTag);
  std::lock_guard<std::mutex> lock(state_mutex_);
  if (ClosedLocked("Start")) return kErrClosed;
  if (state_ == kStarted) {
    ZOC_LOGE("is already start!");
    return kErrBusy;
  }
  state_ = kStarted;
  // Posted while state_mutex_ is still held, so start and stop tasks enter the queue in the same
  // order as the state changes. Post takes loop_mutex_ inside it; keep that order of the two
  // locks. The caller returns before recording has begun on the thread.
  Post([](AudioFileWriteStream& self) { self.StartTask(); });
  return 0;
}

void AudioFileWriteStream::Stop() {
  ZOC_LOGI("%s Stop audio_down_stream", kRecorderTag);
  std::lock_guard<std::mutex> lock(state_mutex_);
  if (state_ == kStopped) {
    ZOC_LOGI("%s is already stop!", kRecorderTag);
    return;
  }
  state_ = kStopped;
  // Only queues the work: the file may still be open when Stop returns. UnInit is the call that
  // waits for it to be finished.
  Post([](AudioFileWriteStream& self) { self.StopTask(); });
}

void AudioFileWriteStream::StartTask() {
  written_bytes_ = 0;
  // Tells FinishFile that a recording was really begun, so that an empty result is reported as a
  // failure.
  recording_ = true;
  ZOC_LOGI("%s StartWorkThread", kRecorderTag);
  // The recorder owns the timer, so a strong reference in its callback would form a cycle and keep
  // both alive.
  std::weak_ptr<AudioFileWriteStream> weak = weak_from_this();
  timer_->Start(kPeriodMs, [weak] {
    if (auto self = weak.lock()) self->DoProcess(false);
  });
}

void AudioFileWriteStream::StopTask() {
  // Drains the tracks first, because FinishFile clears the format and closes the file. The state
  // is already stopped here, which is why the drain passes `flush` to get past that check.
  DoProcess(true);
  FinishFile();
  timer_->Stop();
}

void AudioFileWriteStream::FinishFile() {
  // Has to precede freeing the ring, since the last partial frame is still in it.
  if (format_ == kAac) FlushEncoder();
  FreeRingBuffer();
  const bool had_file = file_ != nullptr;
  int64_t written = written_bytes_.load();
  if (had_file && format_ == kWav && written > 0) {
    uint8_t header[kWavHeaderBytes];
    // Bytes per sample across channels: 16-bit stereo gives 4, and at 48000 Hz a byte rate of
    // 192000.
    const uint16_t block_align = static_cast<uint16_t>(config_.channels * config_.bits / 8);
    const uint32_t rate = static_cast<uint32_t>(config_.sample_rate);
    std::memcpy(header, "RIFF", 4);
    // The RIFF size counts what follows its own field: the 36 remaining header bytes and the
    // samples. 1000 bytes of samples give 1036.
    PutLe(header + 4, static_cast<uint32_t>(written + 36), 4);
    std::memcpy(header + 8, "WAVEfmt ", 8);
    PutLe(header + 16, 16, 4);
    // Format tag 1 stands for uncompressed PCM.
    PutLe(header + 20, 1, 2);
    PutLe(header + 22, static_cast<uint32_t>(config_.channels), 2);
    PutLe(header + 24, rate, 4);
    PutLe(header + 28, block_align * rate, 4);
    PutLe(header + 32, block_align, 2);
    PutLe(header + 34, static_cast<uint32_t>(config_.bits), 2);
    std::memcpy(header + 36, "data", 4);
    PutLe(header + 40, static_cast<uint32_t>(written), 4);
    if (fseek(file_, 0, SEEK_SET) != 0 || fwrite(header, 1, sizeof(header), file_) != sizeof(header)) {
      NotifyWriteFail();
    }
    written += kWavHeaderBytes;
    written_bytes_ = written;
  }
  // Buffered data may reach the disk only at the close, so a failure here can be a lost write and
  // is reported.
  if (file_ != nullptr && fclose(file_) != 0) NotifyWriteFail();
  file_ = nullptr;
  // No samples or frames got out, so the empty file is removed. A Start without a Config also ends
  // here, with no file but with a failure reported.
  if (written == 0) {
    if (had_file && unlink(path_.c_str()) != 0) {
      ZOC_LOGE("%s %s file size is zero and remove failed!!", kRecorderTag, path_.c_str());
    }
    // A file configured and never started was no recording to fail.
    if (recording_) NotifyWriteFail();
  }
  // These resets make a second finish harmless, as when UnInit follows Stop: no file is open,
  // nothing is removed and no failure is reported again.
  recording_ = false;
  format_ = kNone;
  encoder_.reset();
}

// ---- Processing ----

void AudioFileWriteStream::MixFormat(AudioFrame& format) const {
  // For AAC the encoder's own parameters decide, so the mixed samples match what it reports it was
  // opened with.
  if (format_ == kAac && encoder_) {
    const AudioEncParams enc = encoder_->GetEncParams();
    format.sample_rate = enc.sample_rate;
    format.channels = enc.channels;
    format.bits = enc.bits;
  } else {
    format.sample_rate = file_rate_;
    format.channels = file_channels_;
    format.bits = file_bits_;
  }
  format.frame_size_ms = kBlockMs;
}

void AudioFileWriteStream::DoProcess(bool flush) {
  if (!flush) {
    std::lock_guard<std::mutex> lock(state_mutex_);
    // A tick can still arrive between Stop and its queued StopTask; what is buffered is then left
    // for the final drain.
    if (state_ == kStopped) {
      const uint64_t now = zof_gettickcount();
      if (now - g_last_stopped_log_ms.load() >= 1000) {
        g_last_stopped_log_ms = now;
        ZOC_LOGI("%s can not work know, state_:%d", kRecorderTag, state_);
      }
      return;
    }
  }
  if (format_ == kNone) return;
  MixFormat(mix_frame_);
  const AudioFrame& format = mix_frame_;
  // Rounded down to whole blocks; with 10 ms blocks, 47 ms would count as 40.
  const int32_t local_ms = local_track_.AvailableReadDurationInMs() / kBlockMs * kBlockMs;
  const int32_t playout_ms = playout_track_.AvailableReadDurationInMs() / kBlockMs * kBlockMs;
  int32_t duration_ms = 0;
  if (flush) {
    // A tick with no local audio follows playout. When local leads by less than the skew limit,
    // only playout's length is mixed, so the lead waits for playout to catch up: 60 against 40
    // mixes 40. With a larger lead, or with local level or behind, local sets the length and is no
    // longer held back.
    duration_ms = std::max(local_ms, playout_ms);
  } else if (local_ms <= 0 || (local_ms > playout_ms && local_ms - playout_ms < kSkewLimitMs)) {
    duration_ms = playout_ms;
  } else {
    duration_ms = local_ms;
  }
  // The product is bits per second; times milliseconds and divided by 8000 it gives bytes. For 20
  // ms of 48000 Hz 16-bit stereo that is 20 * 1536000 / 8000 = 3840.
  const int64_t bits_per_ms = static_cast<int64_t>(format.sample_rate) * format.channels * format.bits;
  if (!flush && (duration_ms < 1 || duration_ms * bits_per_ms < 8000)) return;
  // A flush has no limit and runs until MixBlock finds no more data.
  int64_t budget = flush ? std::numeric_limits<int64_t>::max() : duration_ms * bits_per_ms / 8000;
  while (budget > 0) {
    const int32_t bytes = MixBlock();
    if (bytes <= 0) break;
    WriteBlock(bytes);
    budget -= bytes;
  }
}

int32_t AudioFileWriteStream::MixBlock() {
  // Zero marks that no source has given data yet. The first one that does is copied and sets the
  // block's length; later ones are added on top, over no more than that length.
  mix_frame_.data_size = 0;
  auto copy = [this](AudioFrame* block) {
    if (!mix_frame_.Reserve(block->data_size)) return;
    std::memcpy(mix_frame_.buffer, block->buffer, static_cast<size_t>(block->data_size));
    mix_frame_.data_size = block->data_size;
  };
  auto add = [this](AudioFrame* block) {
    MixS16(reinterpret_cast<int16_t*>(mix_frame_.buffer), reinterpret_cast<const int16_t*>(block->buffer),
           std::min(block->data_size, mix_frame_.data_size));
  };
  if (local_track_.ReadData(mix_frame_, copy) > 0) {
    playout_track_.ReadData(mix_frame_, add);
  } else {
    playout_track_.ReadData(mix_frame_, copy);
  }
  // Held while the tracks are read, so RemoveTrack waits for the block in progress. Extra tracks
  // do not count towards the duration DoProcess chooses; they are read along with each block.
  // Those whose owner is gone are skipped.
  std::lock_guard<std::mutex> lock(extra_tracks_mutex_);
  for (auto& [id, weak] : extra_tracks_) {
    auto track = weak.lock();
    if (!track) continue;
    if (mix_frame_.data_size > 0) {
      track->ReadData(mix_frame_, add);
    } else {
      track->ReadData(mix_frame_, copy);
    }
  }
  return mix_frame_.data_size;
}

void AudioFileWriteStream::WriteBlock(int32_t bytes) {
  if (!needs_encoding_) {
    WriteToFile(mix_frame_.buffer, static_cast<size_t>(bytes));
    return;
  }
  if (!encoder_ || format_ != kAac || encode_ring_ == nullptr || encoder_bytes_per_frame_ <= 0) return;
  // Mixed blocks and encoder frames differ in size, so the ring carries the remainder over. With
  // 1920-byte blocks and 4096-byte frames, three blocks hold 5760 bytes: one frame is encoded and
  // 1664 bytes wait for the next call.
  ZoCWebRtc_WriteBuffer(encode_ring_, mix_frame_.buffer, static_cast<size_t>(bytes));
  while (ZoCWebRtc_available_read(encode_ring_) >= static_cast<size_t>(encoder_bytes_per_frame_)) {
    void* data = nullptr;
    if (!encode_input_.Reserve(encoder_bytes_per_frame_)) return;
    const size_t got = ZoCWebRtc_ReadBuffer(encode_ring_, &data, nullptr, static_cast<size_t>(encoder_bytes_per_frame_));
    std::memcpy(encode_input_.buffer, data, got);
    encode_input_.data_size = static_cast<int32_t>(got);
    EncodeAndWrite(encode_input_);
  }
}

void AudioFileWriteStream::EncodeAndWrite(AudioFrame& pcm) {
  // Takes over the mix's format first; the fields below then describe this frame. 4096 bytes of
  // 16-bit stereo are 1024 samples per channel.
  pcm.CopyInfoFrom(mix_frame_);
  pcm.frame_size_ms = kAacFrameMs;
  pcm.samples_per_channel = pcm.data_size / pcm.channels / (pcm.bits / 8);
  pcm.timestamp_ms = static_cast<uint32_t>(zof_gettickcount());
  // An encode that gives no output writes nothing, not even a header.
  if (encoder_->EncodeOneFrame(pcm, encoded_) < 0 || encoded_.data_size <= 0 || file_ == nullptr) return;
  uint8_t header[kAdtsHeaderSize];
  const AudioEncParams enc = encoder_->GetEncParams();
  // Raw AAC frames carry no boundaries, so each gets its own header with its length, which is
  // known only after encoding.
  WriteAdtsHeader(encoded_.data_size, header, enc.sample_rate, enc.channels);
  WriteToFile(header, sizeof(header));
  WriteToFile(encoded_.buffer, static_cast<size_t>(encoded_.data_size));
}

void AudioFileWriteStream::FlushEncoder() {
  if (!encoder_ || encode_ring_ == nullptr || encoder_bytes_per_frame_ <= 0) return;
  const size_t rest = ZoCWebRtc_available_read(encode_ring_);
  if (rest > 0 && encode_input_.Reserve(encoder_bytes_per_frame_)) {
    void* data = nullptr;
    const size_t got = ZoCWebRtc_ReadBuffer(encode_ring_, &data, nullptr, rest);
    std::memcpy(encode_input_.buffer, data, got);
    // The encoder takes whole frames, so the rest is padded with silence: 1664 bytes of a
    // 4096-byte frame get 2432 zeros.
    std::memset(encode_input_.buffer + got, 0, static_cast<size_t>(encoder_bytes_per_frame_) - got);
    encode_input_.data_size = encoder_bytes_per_frame_;
    EncodeAndWrite(encode_input_);
  }
  // Only this encoder type is drained of frames it still holds; for others the padded frame above
  // is the last.
  auto* aac = dynamic_cast<AACEncoderHW*>(encoder_.get());
  if (aac == nullptr || file_ == nullptr) return;
  while (aac->DrainOneFrame(encoded_) == 0) {
    // An empty frame does not end the drain; a nonzero return does.
    if (encoded_.data_size <= 0) continue;
    uint8_t header[kAdtsHeaderSize];
    const AudioEncParams enc = encoder_->GetEncParams();
    WriteAdtsHeader(encoded_.data_size, header, enc.sample_rate, enc.channels);
    WriteToFile(header, sizeof(header));
    WriteToFile(encoded_.buffer, static_cast<size_t>(encoded_.data_size));
  }
}

void AudioFileWriteStream::WriteToFile(const uint8_t* data, size_t n) {
  if (file_ == nullptr || n == 0) return;
  const size_t written = fwrite(data, 1, n, file_);
  // Only what reached the file counts, so a WAV header never claims more.
  written_bytes_ += static_cast<int64_t>(written);
  if (written == 0) NotifyWriteFail();
}

void AudioFileWriteStream::NotifyWriteFail() {
  std::shared_ptr<ZoCAudioFileWriteCallback> callback;
  {
    std::lock_guard<std::mutex> lock(callback_mutex_);
    // The callback is called after the lock is released, so it may call SetCallback itself. The
    // strong reference keeps it alive during the call.
    callback = callback_.lock();
  }
  if (callback) callback->OnAudioFileWriteFail();
}

// ---- Inputs ----

void AudioFileWriteStream::SetCallback(std::weak_ptr<ZoCAudioFileWriteCallback> callback) {
  std::lock_guard<std::mutex> lock(callback_mutex_);
  callback_ = std::move(callback);
}

void AudioFileWriteStream::AddTrack(std::weak_ptr<AudioTrackBase> track) {
  const auto live = track.lock();
  if (!live) return;
  std::lock_guard<std::mutex> lock(extra_tracks_mutex_);
  // Keyed by track id, so adding a track with a known id replaces the earlier one. The map holds
  // weak pointers and does not keep tracks alive.
  extra_tracks_[live->audio_track_id()] = std::move(track);
}

void AudioFileWriteStream::RemoveTrack(uint32_t track_id) {
  std::lock_guard<std::mutex> lock(extra_tracks_mutex_);
  // MixBlock reads under the same mutex, so once this returns the recorder no longer reads the
  // track through this map.
  extra_tracks_.erase(track_id);
}

void AudioFileWriteStream::OnLocalData(AudioFrame* frame) {
  // Frames go to the track whatever the recorder's state; the reset in ConfigOnLoop drops what
  // came before a new recording.
  if (frame != nullptr) local_track_.WriteData(frame);
}

void AudioFileWriteStream::OnPlayoutData(AudioFrame* frame) {
  if (frame != nullptr) playout_track_.WriteData(frame);
}

}  // namespace zomirel::audio
