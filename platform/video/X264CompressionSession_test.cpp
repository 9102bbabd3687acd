/*
 * Drives compression sessions with generated frames and checks the samples, status codes and pass
 * results that come back. A session is opened with a set of properties, frames are queued, and
 * CompleteFrames waits until their callbacks have run; only then are the collected outputs read.
 * The two-pass test also carries samples through a frame silo and keeps its files in a temporary
 * folder. The last test checks format descriptions alone, without a session.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/Directories.h"
#include "platform/video/CompressionSession.h"
#include "platform/video/FormatDescription.h"
#include "platform/video/FrameSilo.h"
#include "platform/video/MultiPassStorage.h"

namespace zomirel::platform {
namespace x264_compression_session_test {

struct Output {
  int64_t refcon;
  int32_t status;
  std::shared_ptr<SampleBuffer> sample;
  std::thread::id thread;
};

// Gathers callbacks made on the session's queue for the test's thread to read. The callback holds
// a bare this, so a collector must outlive its session; the tests declare it first, which destroys
// it last.
class Collector {
 public:
  CompressionOutputCallback Callback() {
    return [this](int64_t refcon, int32_t status, uint32_t, std::shared_ptr<SampleBuffer> sample) {
      std::lock_guard<std::mutex> lock(mutex_);
      outputs_.push_back({refcon, status, std::move(sample), std::this_thread::get_id()});
    };
  }
  // Returns a copy, so that a test can walk the list without the lock while callbacks may still
  // add to it.
  std::vector<Output> outputs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return outputs_;
  }

 private:
  std::mutex mutex_;
  std::vector<Output> outputs_;
};

// Noise-free but busy: every frame differs everywhere, so a rate change shows.
std::shared_ptr<PixelBuffer> Busy(int width, int height, uint32_t format, int n) {
  auto image = PixelBuffer::Create(width, height, format);
  image->Lock(0);
  for (size_t p = 0; p < image->PlaneCount(); ++p) {
    uint8_t* base = image->BaseAddressOfPlane(p);
    const size_t row_bytes = image->BytesPerRowOfPlane(p);
    for (int row = 0; row < image->HeightOfPlane(p); ++row) {
      for (size_t col = 0; col < row_bytes; ++col) {
        // The cast keeps the low eight bits. The value depends only on position and n, so the same
        // n gives the same picture in both passes of the two-pass test. The loop covers whole
        // rows, padding included.
        base[row * row_bytes + col] = static_cast<uint8_t>((col * 7 + row * 13 + n * 31) ^ (col * row + n));
      }
    }
  }
  image->Unlock(0);
  return image;
}

// Failures are recorded without stopping the test, as a function that returns a value cannot use
// ASSERT. Callers check the result for null themselves.
std::shared_ptr<CompressionSession> Open(int width, int height, Collector* collector, const MediaDictionary& props) {
  std::shared_ptr<CompressionSession> session;
  EXPECT_EQ(CreateX264CompressionSession(width, height, kVideoCodecType_H264, {}, collector->Callback(), &session), 0);
  if (!session) return nullptr;
  EXPECT_EQ(session->SetProperties(props), 0);
  EXPECT_EQ(session->PrepareToEncodeFrames(), 0);
  return session;
}

// Reordering is off, so outputs are expected in input order and tests can match them by index. The
// bit rate is written as int64_t, and the key interval is left to each test.
MediaDictionary RealTimeProps(int keyint) {
  return {{kVTCompressionPropertyKey_RealTime, true},
          {kVTCompressionPropertyKey_AllowFrameReordering, false},
          {kVTCompressionPropertyKey_ExpectedFrameRate, 15},
          {kVTCompressionPropertyKey_MaxKeyFrameInterval, keyint},
          {kVTCompressionPropertyKey_AverageBitRate, int64_t{800000}},
          {kVTCompressionPropertyKey_ProfileLevel, kVTProfileLevel_H264_High_AutoLevel}};
}

// Steps from one 4-byte big-endian length to the next. A prefix of 00 00 00 05 moves on by 9
// bytes. A length that runs past the block, or stray bytes at its end, leaves the position unequal
// to the block's length and gives false; so does an empty block.
bool WholeLengthPrefixedUnits(const BlockBuffer& block) {
  size_t at = 0;
  while (at + 4 <= block.DataLength()) {
    const uint8_t* d = block.Data() + at;
    at += 4 + ((size_t{d[0]} << 24) | (size_t{d[1]} << 16) | (size_t{d[2]} << 8) | d[3]);
  }
  return at == block.DataLength() && block.DataLength() > 0;
}

TEST(X264CompressionSessionTest, EncodesOnItsOwnThreadIntoLengthPrefixedSamplesWithTheParameterSets) {
  Collector collector;
  auto session = Open(640, 360, &collector, RealTimeProps(5));
  ASSERT_NE(session, nullptr);
  int n = 0;
  // All of video range: a change of range opens a new stream, key frame first.
  for (uint32_t format : {kPixelFormat_420YpCbCr8BiPlanarVideoRange, kPixelFormat_420YpCbCr8Planar, kPixelFormat_32BGRA,
                          kPixelFormat_32ARGB}) {
    // The counter n is not reset between formats, so times and refcons keep rising over all four
    // batches, from 100 to 111.
    for (int i = 0; i < 3; ++i, ++n) {
      ASSERT_EQ(session->EncodeFrame(Busy(640, 360, format, n), MediaTime::Make(n * 1000 + 5, 15000),
                                     MediaTime::Make(1, 15), nullptr, 100 + n, nullptr),
                0);
    }
    // Flushing after each batch must not restart the stream. The key frames expected below fall on
    // 0, 5 and 10, and the last two lie inside batches of three; a reopened encoder would put one
    // at the head of each batch instead.
    ASSERT_EQ(session->CompleteFrames(), 0);
  }
  const auto outputs = collector.outputs();
  ASSERT_EQ(outputs.size(), 12u);
  for (size_t i = 0; i < outputs.size(); ++i) {
    const Output& out = outputs[i];
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.refcon, static_cast<int64_t>(100 + i));
    // The callback must come from the session's queue and not from inside EncodeFrame on the
    // caller's thread.
    EXPECT_NE(out.thread, std::this_thread::get_id());
    ASSERT_NE(out.sample, nullptr);
    EXPECT_TRUE(WholeLengthPrefixedUnits(*out.sample->GetDataBuffer())) << i;
    // Microseconds of the same instant.
    EXPECT_EQ(out.sample->GetPresentationTimeStamp().value, (static_cast<int64_t>(i) * 1000 + 5) * 1000000 / 15000);
    const auto format = out.sample->GetFormatDescription();
    ASSERT_NE(format, nullptr);
    EXPECT_EQ(format->width(), 640);  // read from the SPS, whose height is cropped from 368
    EXPECT_EQ(format->height(), 360);
    ASSERT_EQ(format->ParameterSetCount(), 2u);
    // The sequence set must come first and the picture set second, which the session ensures by
    // sorting them by type.
    EXPECT_EQ((*format->ParameterSetAtIndex(0))[0] & 0x1f, 7);
    EXPECT_EQ((*format->ParameterSetAtIndex(1))[0] & 0x1f, 8);
    const auto attachments = out.sample->GetSampleAttachmentsArray(false);
    ASSERT_NE(attachments, nullptr);
    // The attachment marks frames that are not sync samples, so a key frame carries false and the
    // value is negated.
    const bool key = !*attachments->at(0).at(kSampleAttachmentKey_NotSync).AsBool();
    EXPECT_EQ(key, i % 5 == 0) << i;
  }
}

TEST(X264CompressionSessionTest, ALowerBitrateAppliesToTheRunningSession) {
  Collector collector;
  // An interval of 1000 is far beyond the 60 frames encoded, so it never forces a key frame that
  // would swell one of the byte counts.
  auto props = RealTimeProps(1000);
  props[kVTCompressionPropertyKey_AverageBitRate] = int64_t{4000000};
  auto session = Open(320, 240, &collector, props);
  ASSERT_NE(session, nullptr);
  auto run = [&](int from) {
    for (int i = from; i < from + 30; ++i) {
      // The frames carry no duration, which the session accepts: only the presentation time has to
      // be valid.
      ASSERT_EQ(session->EncodeFrame(Busy(320, 240, kPixelFormat_420YpCbCr8Planar, i), MediaTime::Make(i, 15),
                                     MediaTime::Invalid(), nullptr, i, nullptr),
                0);
    }
    ASSERT_EQ(session->CompleteFrames(), 0);
  };
  run(0);
  // Changes the rate between the two runs, from 4000000 to 200000. That is a twentieth, while the
  // check at the end asks only for less than a quarter, which leaves room for the encoder to miss
  // its target.
  ASSERT_EQ(session->SetProperty(kVTCompressionPropertyKey_AverageBitRate, int64_t{200000}), 0);
  run(30);
  const auto outputs = collector.outputs();
  ASSERT_EQ(outputs.size(), 60u);
  auto bytes = [&](size_t from, size_t to) {
    size_t total = 0;
    for (size_t i = from; i < to; ++i) total += outputs[i].sample->GetDataBuffer()->DataLength();
    return total;
  };
  // The last 15 frames of each half, after the rate control settled.
  EXPECT_LT(bytes(45, 60) * 4, bytes(15, 30));
}

TEST(X264CompressionSessionTest, RefusesWhatItCannotDo) {
  Collector collector;
  std::shared_ptr<CompressionSession> session;
  EXPECT_EQ(CreateX264CompressionSession(640, 360, kVideoCodecType_HEVC, {}, collector.Callback(), &session),
            kVTCouldNotFindVideoEncoderErr);
  // The width is odd, so the chroma planes could not have half of it. The codec is a supported one
  // here, so only the size can be at fault.
  EXPECT_EQ(CreateX264CompressionSession(641, 360, kVideoCodecType_H264, {}, collector.Callback(), &session),
            kVTParameterErr);
  session = Open(64, 64, &collector, RealTimeProps(10));
  ASSERT_NE(session, nullptr);
  // One refused property leaves every other one of the call unapplied.
  EXPECT_EQ(session->SetProperties({{kVTCompressionPropertyKey_ProfileLevel, "H264_Extended_AutoLevel"},
                                    {kVTCompressionPropertyKey_AverageBitRate, int64_t{1}}}),
            kVTPropertyNotSupportedErr);
  EXPECT_EQ(session->SetProperty("NoSuchKey", true), kVTPropertyNotSupportedErr);
  // The value's type counts as well as its key: an integer is not taken for a boolean property.
  EXPECT_EQ(session->SetProperty(kVTCompressionPropertyKey_RealTime, int64_t{1}), kVTPropertyNotSupportedErr);
  // One number alone is refused for the rate limits.
  EXPECT_EQ(session->SetProperty(kVTCompressionPropertyKey_DataRateLimits, std::vector<double>{1000}),
            kVTPropertyNotSupportedErr);
  MediaDictionary supported;
  ASSERT_EQ(session->CopySupportedPropertyDictionary(&supported), 0);
  EXPECT_EQ(supported.count(kVTCompressionPropertyKey_AverageBitRate), 1u);
  EXPECT_EQ(session->SetProperty(kVTCompressionPropertyKey_MultiPassStorage, ""), kVTPropertyNotSupportedErr);

  // The buffer has the session's size, so its pixel format alone causes the refusal. The next call
  // turns this round, with a format that can be encoded in the wrong size.
  EXPECT_EQ(session->EncodeFrame(PixelBuffer::Create(64, 64, kPixelFormat_16LE565), MediaTime::Make(0, 1000),
                                 MediaTime::Invalid(), nullptr, 0, nullptr),
            kVTPixelTransferNotSupportedErr);
  EXPECT_EQ(session->EncodeFrame(PixelBuffer::Create(32, 32, kPixelFormat_420YpCbCr8Planar), MediaTime::Make(0, 1000),
                                 MediaTime::Invalid(), nullptr, 0, nullptr),
            kVTPixelTransferNotSupportedErr);
  EXPECT_EQ(session->EncodeFrame(nullptr, MediaTime::Make(0, 1000), MediaTime::Invalid(), nullptr, 0, nullptr),
            kVTParameterErr);
  // Image, format and size are all acceptable here, which leaves the invalid presentation time as
  // the cause.
  EXPECT_EQ(session->EncodeFrame(PixelBuffer::Create(64, 64, kPixelFormat_420YpCbCr8Planar), MediaTime::Invalid(),
                                 MediaTime::Invalid(), nullptr, 0, nullptr),
            kVTParameterErr);
  session->Invalidate();
  EXPECT_EQ(session->EncodeFrame(PixelBuffer::Create(64, 64, kPixelFormat_420YpCbCr8Planar), MediaTime::Make(0, 1000),
                                 MediaTime::Invalid(), nullptr, 0, nullptr),
            kVTInvalidSessionErr);
  EXPECT_EQ(session->CompleteFrames(), kVTInvalidSessionErr);
  // Each refusal was returned directly to the caller, and no frame was queued that could have
  // called back.
  EXPECT_TRUE(collector.outputs().empty());
}

// Two passes over x264: the first writes its statistics into the storage,
// asks for one more pass over the whole clip, and the second reads them.
TEST(X264CompressionSessionTest, TwoPassesShareTheirStatisticsThroughTheStorage) {
  const std::string folder = CreatePrivateTempDirectory("x264-two-pass-test");
  ASSERT_FALSE(folder.empty());
  std::shared_ptr<MultiPassStorage> storage;
  ASSERT_EQ(MultiPassStorage::Create(folder + "/storage", MediaTimeRange::Invalid(), &storage), kMediaSuccess);
  // A second storage at the same path must fail. The test then makes another under a new name, and
  // that one is used from here on.
  EXPECT_NE(MultiPassStorage::Create(folder + "/storage", MediaTimeRange::Invalid(), &storage), kMediaSuccess);
  ASSERT_EQ(MultiPassStorage::Create(folder + "/stats", MediaTimeRange::Invalid(), &storage), kMediaSuccess);

  Collector collector;
  MediaDictionary props = RealTimeProps(15);
  auto session = Open(320, 240, &collector, props);
  ASSERT_NE(session, nullptr);
  MediaDictionary supported;
  ASSERT_EQ(session->CopySupportedPropertyDictionary(&supported), 0);
  EXPECT_EQ(supported.count(kVTCompressionPropertyKey_MultiPassStorage), 1u);
  EXPECT_EQ(session->BeginPass(0), kVTParameterErr) << "no storage yet";
  ASSERT_EQ(session->SetProperty(kVTCompressionPropertyKey_MultiPassStorage, storage->path()), 0);
  EXPECT_EQ(session->EndPass(nullptr), kVTParameterErr) << "no pass open";

  constexpr int kFrames = 20;
  auto encode = [&] {
    for (int i = 0; i < kFrames; ++i) {
      // Times run in milliseconds from 1000 to 1000 + 19 * 66 = 2254, and the last frame ends at
      // 2320.
      ASSERT_EQ(session->EncodeFrame(Busy(320, 240, kPixelFormat_420YpCbCr8Planar, i),
                                     MediaTime::Make(1000 + i * 66, 1000), MediaTime::Make(66, 1000), nullptr, i,
                                     nullptr),
                0);
    }
    // Inside a pass this must leave the encoder open, or its statistics would start again. That
    // holds as long as x264 has no frames held back when it is called.
    ASSERT_EQ(session->CompleteFrames(), 0);
  };
  ASSERT_EQ(session->BeginPass(0), 0);
  encode();
  bool further = false;
  ASSERT_EQ(session->EndPass(&further), 0);
  EXPECT_TRUE(further);
  struct stat status;
  // The file is looked for only after EndPass, because closing the encoder is what puts it in
  // place.
  ASSERT_EQ(stat(storage->path().c_str(), &status), 0);
  EXPECT_GT(status.st_size, 0) << "x264 put its statistics in place";
  std::vector<MediaTimeRange> ranges;
  ASSERT_EQ(session->GetTimeRangesForNextPass(&ranges), 0);
  ASSERT_EQ(ranges.size(), 1u);
  EXPECT_TRUE(ranges[0].Contains(MediaTime::Make(1000, 1000)));
  // The range runs from 1000 to 2320 ms. The last frame at 2254 lies inside, while 2320 itself
  // lies outside, as the end is not part of the range.
  EXPECT_TRUE(ranges[0].Contains(MediaTime::Make(1000 + (kFrames - 1) * 66, 1000)));
  EXPECT_FALSE(ranges[0].Contains(MediaTime::Make(999, 1000)));
  EXPECT_FALSE(ranges[0].Contains(MediaTime::Make(1000 + kFrames * 66, 1000)));

  // The silo keeps the first pass's samples until the ranges take them back.
  std::shared_ptr<FrameSilo> silo;
  ASSERT_EQ(FrameSilo::Create(folder + "/silo", MediaTimeRange::Invalid(), &silo), kMediaSuccess);
  for (const Output& out : collector.outputs()) ASSERT_EQ(silo->AddSampleBuffer(out.sample), kMediaSuccess);
  EXPECT_EQ(silo->count(), static_cast<size_t>(kFrames));
  // The ranges cover the whole clip, so every sample of the first pass is dropped and the silo is
  // ready to take the same times again.
  ASSERT_EQ(silo->SetTimeRangesForNextPass(ranges), kMediaSuccess);
  EXPECT_EQ(silo->count(), 0u);

  // The session ignores this flag and counts its own passes; it reads the statistics because one
  // pass has already ended.
  ASSERT_EQ(session->BeginPass(kVTCompressionSessionBeginFinalPass), 0);
  encode();
  ASSERT_EQ(session->EndPass(&further), 0);
  EXPECT_FALSE(further);
  EXPECT_EQ(session->BeginPass(0), kVTParameterErr) << "the second pass was the last";
  const std::vector<Output> outputs = collector.outputs();
  // The collector is never emptied, so the first pass holds indices 0 to 19 and the second 20 to
  // 39.
  ASSERT_EQ(outputs.size(), static_cast<size_t>(2 * kFrames));
  for (int i = kFrames; i < 2 * kFrames; ++i) {
    EXPECT_EQ(outputs[i].status, 0);
    ASSERT_NE(outputs[i].sample, nullptr);
    ASSERT_EQ(silo->AddSampleBuffer(outputs[i].sample), kMediaSuccess);
  }
  std::vector<int64_t> order;
  // Returning 0 lets the walk go on to the next sample.
  silo->ForEachSampleBuffer([&](const std::shared_ptr<SampleBuffer>& sample) {
    order.push_back(sample->GetPresentationTimeStamp().value);
    return 0;
  });
  ASSERT_EQ(order.size(), static_cast<size_t>(kFrames));
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  // Ends the session before the folder that holds its statistics is removed.
  session->Invalidate();
  EXPECT_TRUE(RemovePrivateTempDirectory(folder));
}

TEST(FormatDescriptionTest, H264SetsNeedAnSpsAndAPpsAndGiveTheCroppedSize) {
  const std::vector<uint8_t> sps = {0x67, 0x42, 0xc0, 0x1f, 0xda, 0x01, 0x40, 0x16, 0xe4};  // 1280 x 720
  const std::vector<uint8_t> pps = {0x68, 0xce, 0x3c, 0x80};
  int32_t status = -1;
  auto format = FormatDescription::CreateFromH264ParameterSets({sps, pps}, 4, &status);
  ASSERT_NE(format, nullptr);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(format->codec_type(), kVideoCodecType_H264);
  EXPECT_EQ(format->width(), 1280);
  EXPECT_EQ(format->height(), 720);
  EXPECT_EQ(format->nal_length_size(), 4);
  // The two sets sit at indices 0 and 1; an index past the end gives null.
  EXPECT_EQ(format->ParameterSetAtIndex(2), nullptr);

  // In turn: no picture set, no sequence set, a third unit that is not a parameter set, an empty
  // sequence set, and a sequence set cut off after two bytes. Each has to come back as null with
  // an argument error.
  const std::vector<std::vector<std::vector<uint8_t>>> refused = {
      {sps}, {pps}, {sps, pps, {0x65, 0x88}}, {{}, pps}, {{0x67, 0x42}, pps}};
  for (const auto& sets : refused) {
    EXPECT_EQ(FormatDescription::CreateFromH264ParameterSets(sets, 4, &status), nullptr);
    EXPECT_EQ(status, kMediaInvalidArgument);
  }
  // The sets are the valid ones from above, so the length size of 3 alone is refused. The status
  // argument is left out, as it is optional.
  EXPECT_EQ(FormatDescription::CreateFromH264ParameterSets({sps, pps}, 3), nullptr);

  const std::vector<uint8_t> vps = {0x40, 0x01, 0x0c}, hsps = {0x42, 0x01, 0x01}, hpps = {0x44, 0x01, 0xc1};
  auto hevc = FormatDescription::CreateFromHEVCParameterSets({vps, hsps, hpps}, 4);
  ASSERT_NE(hevc, nullptr);
  EXPECT_EQ(hevc->codec_type(), kVideoCodecType_HEVC);
  EXPECT_EQ(hevc->ParameterSetCount(), 3u);
  // Leaving out the sequence set is enough for a refusal, although the other two are the ones just
  // accepted.
  EXPECT_EQ(FormatDescription::CreateFromHEVCParameterSets({vps, hpps}, 4), nullptr);
}

}  // namespace x264_compression_session_test
}  // namespace zomirel::platform
