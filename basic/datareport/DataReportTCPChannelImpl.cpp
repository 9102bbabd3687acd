#include "basic/datareport/DataReportTCPChannelImpl.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>
#include <utility>

#include "basic/datareport/DataReportCollectorConfig.h"
#include "basic/thread/ZoCIOLooper.h"
#include "basic/util/zog_platform_util.h"
#include "basic/utils/ZoCByteStream.h"
#include "basic/utils/zog_logger.h"
#include "basic/utils/zog_time_util.h"

namespace zomirel {
namespace {

constexpr uint32_t kRecordLengthSize = 4;
// '(' head length, body length, ')'.
constexpr uint64_t kFrameOverhead = 10;
constexpr uint8_t kFrameStart = 0x28;
constexpr uint8_t kFrameEnd = 0x29;

// A cache record is sent to the collector as it stands, so only a whole,
// self-consistent frame is taken back from the file: a record left half
// rewritten by a crash would otherwise corrupt the collector's stream.
bool IsWholeFrame(const uint8_t* p, uint32_t length) {
  if (length < kFrameOverhead || p[0] != kFrameStart || p[length - 1] != kFrameEnd) return false;
  const uint64_t head = ZoCByteStream::GetUInt32BE(p + 1);
  const uint64_t body = ZoCByteStream::GetUInt32BE(p + 5);
  return head + body + kFrameOverhead == length;
}

// The cache file: a header, then a ring of records (big-endian length, then
// the packet), oldest first from the head, wrapping at the end of the file;
// so the oldest leaves, and a new one joins, without moving the others. The
// header: the magic, a version, the head's offset in the record area and the
// bytes of records, big-endian. Files from before the ring hold the records
// from offset 0 with zeros after them; their first four bytes are a record's
// length or zero, never the magic (which as a length lies past any file).
constexpr uint8_t kRingMagic[4] = {'D', 'R', 'Q', 'R'};
constexpr uint32_t kRingVersion = 1;
constexpr uint64_t kRingHeaderSize = 32;
constexpr uint64_t kCacheLineBytes = 64;

bool HasRingHeader(const uint8_t* base, uint64_t size) {
  return size >= kRingHeaderSize && memcmp(base, kRingMagic, sizeof(kRingMagic)) == 0;
}

// Copies between the record area (`capacity` bytes at `area`) and plain
// bytes, from ring position `at`, wrapping round.
void RingWrite(uint8_t* area, uint64_t capacity, uint64_t at, const uint8_t* from, uint64_t n) {
  at %= capacity;
  const uint64_t first = std::min(n, capacity - at);
  memcpy(area + at, from, first);
  memcpy(area, from + first, n - first);
}

void RingRead(const uint8_t* area, uint64_t capacity, uint64_t at, uint8_t* to, uint64_t n) {
  at %= capacity;
  const uint64_t first = std::min(n, capacity - at);
  memcpy(to, area + at, first);
  memcpy(to + first, area, n - first);
}

// Packets of a file in either form, oldest first; a record that is not a
// whole frame ends them, and so does the byte limit.
std::deque<SendCacheItem> ReadCacheRecords(const uint8_t* base, uint64_t size, uint64_t limit,
                                           uint64_t* bytes) {
  std::deque<SendCacheItem> loaded;
  *bytes = 0;
  const uint8_t* area = base;
  uint64_t capacity = size;
  uint64_t head = 0;
  uint64_t used = size;
  if (HasRingHeader(base, size)) {
    area = base + kRingHeaderSize;
    capacity = size - kRingHeaderSize;
    head = ZoCByteStream::GetUInt64BE(base + 8);
    used = ZoCByteStream::GetUInt64BE(base + 16);
    if (ZoCByteStream::GetUInt32BE(base + 4) != kRingVersion || capacity == 0 || head >= capacity ||
        used > capacity) {
      ZOC_LOGW("【DR】send cache file header does not fit the file; nothing is loaded");
      return loaded;
    }
  }
  uint64_t offset = 0;
  while (offset + kRecordLengthSize <= used) {
    uint8_t length_bytes[kRecordLengthSize];
    RingRead(area, capacity, head + offset, length_bytes, kRecordLengthSize);
    const uint32_t length = ZoCByteStream::GetUInt32BE(length_bytes);
    if (length == 0 || length > used - offset - kRecordLengthSize) break;
    std::unique_ptr<uint8_t[]> packet(new uint8_t[length]);
    RingRead(area, capacity, head + offset + kRecordLengthSize, packet.get(), length);
    if (!IsWholeFrame(packet.get(), length)) {
      ZOC_LOGW("【DR】send cache record at %llu is not a whole packet; the rest is not loaded",
               static_cast<unsigned long long>(offset));
      break;
    }
    if (*bytes + length > limit) {
      ZOC_LOGW("【DR】send cache file holds more than %llu bytes; the rest is not loaded",
               static_cast<unsigned long long>(limit));
      break;
    }
    SendCacheItem item;
    item.data = std::move(packet);
    item.dataLen = length;
    item.reliable = true;
    loaded.push_back(std::move(item));
    *bytes += length;
    offset += kRecordLengthSize + length;
  }
  return loaded;
}

}  // namespace

DataReportTCPChannelImpl::Dependencies DataReportTCPChannelImpl::Dependencies::Default() {
  Dependencies dependencies;
  dependencies.make_socket = [](std::weak_ptr<IOLooper> looper) {
    return CreateAsynSocket(kAsynSocketTCP, AF_INET, std::move(looper), false);
  };
  dependencies.port = DataReportCollectorConfig::Current().port;
  // Read again at every resolution, so a changed configuration is followed.
  dependencies.resolve_addresses = [] {
    return DataReportCollectorConfig::Current().ResolveAddresses();
  };
  dependencies.cache_path = [] { return zog_get_datareport_cache_path(); };
  return dependencies;
}

std::shared_ptr<DataReportTCPChannelImpl> DataReportTCPChannelImpl::Create(
    Dependencies dependencies) {
  return std::shared_ptr<DataReportTCPChannelImpl>(
      new DataReportTCPChannelImpl(std::move(dependencies)));
}

DataReportTCPChannelImpl::DataReportTCPChannelImpl(Dependencies dependencies)
    : mDependencies(std::move(dependencies)),
      mLooper(std::make_shared<IOLooper>(kLooperName, true)) {
  mLooper->Start();
  if (mDependencies.make_socket) mSocket = mDependencies.make_socket(mLooper);
  if (!mSocket) ZOC_LOGE("【DR】data report channel has no socket");
}

DataReportTCPChannelImpl::~DataReportTCPChannelImpl() { Shutdown(); }

void DataReportTCPChannelImpl::Shutdown() {
  if (mShutdown.exchange(true)) return;
  {
    std::lock_guard<ZoCMutex> lock(mCloseLock);
    mCloseRequested = true;
  }
  const int32_t id = mPeriodTaskId.exchange(0);
  if (id > 0) mLooper->CancelPeriodTask(id);
  // Before the stop: the looper ends only once the socket has left it.
  if (mSocket) mSocket->Close();
  mLooper->Stop();
  mSocketStatus = kSocketClosed;
  std::lock_guard<ZoCMutex> lock(mQueueLock);
  CloseMmapFile(mCacheFile);
}

int64_t DataReportTCPChannelImpl::PeriodMs() const {
  return static_cast<int64_t>(mSendInterval.load()) + kPeriodExtraMs;
}

int32_t DataReportTCPChannelImpl::RunsFor(int64_t total_ms) const {
  return static_cast<int32_t>(total_ms / PeriodMs());
}

// ------------------------------------------------------- reporting threads

bool DataReportTCPChannelImpl::SendPacket(std::unique_ptr<uint8_t[]> data, uint32_t length,
                                          bool reliable) {
  if (!data || length == 0) return false;
  if (mShutdown.load()) {
    ZOC_LOGW("【DR】channel is shut down, packet of %u bytes dropped", length);
    return false;
  }
  {
    std::lock_guard<ZoCMutex> lock(mQueueLock);
    SendCacheItem item;
    item.data = std::move(data);
    item.dataLen = length;
    item.reliable = reliable;
    mSendCache.push_back(std::move(item));
    if (reliable) {
      mReliableBytes += length;
      AppendRecordLocked(mSendCache.back(), false);
    } else {
      ++mUnreliableCount;
    }
    const uint64_t ring_used = mRingUsed;
    // Counted only: the looper's next run reports them, so that a report
    // that makes room costs the caller no clock reading.
    mDroppedCount += TrimSendCacheLocked();
    // One header write for the record added and those the limits dropped.
    if (mCacheFile.is_open() && (reliable || mRingUsed != ring_used)) WriteRingHeaderLocked();
  }
  // One start on its way is enough: a burst of reports before the looper
  // runs would otherwise queue one each, and a looper stopped with that
  // backlog takes one of them per wait.
  if (mPeriodTaskId.load() == 0 && !mPeriodStartPosted.exchange(true)) RestartPeriodTask(false);
  return true;
}

uint32_t DataReportTCPChannelImpl::TrimSendCacheLocked() {
  uint32_t dropped = 0;
  // A packet the socket holds, or one cut short on the connection, stays:
  // dropping it would leave half a frame on the stream. Reliable packets
  // are kept through a collector outage.
  auto droppable = [](const SendCacheItem& item) { return !item.in_flight && item.sent == 0; };
  if (mSendCache.size() > kSendCacheLimit) {
    // Only unreliable packets go here; the walk ends after the last of them,
    // so a cache full of reliable packets is not walked for each new one.
    uint64_t unreliable_left = mUnreliableCount;
    for (auto it = mSendCache.begin();
         mSendCache.size() > kSendCacheKeep && unreliable_left > 0 && it != mSendCache.end();) {
      if (!it->reliable) --unreliable_left;
      if (it->reliable || !droppable(*it)) {
        ++it;
        continue;
      }
      RetireLocked(*it);
      it = EraseLocked(it, false);
      ++dropped;
    }
  }
  for (auto it = mSendCache.begin(); mReliableBytes > kMaxReliableBytes && it != mSendCache.end();) {
    if (!it->reliable || !droppable(*it)) {
      ++it;
      continue;
    }
    RetireLocked(*it);
    it = EraseLocked(it, false);
    ++dropped;
  }
  return dropped;
}

void DataReportTCPChannelImpl::RetireLocked(SendCacheItem& item) {
  if (mRetiredBytes + item.dataLen > kMaxRetiredBytes) return;
  mRetiredBytes += item.dataLen;
  mRetired.push_back(std::move(item.data));
}

void DataReportTCPChannelImpl::FreeRetired() {
  std::vector<std::unique_ptr<uint8_t[]>> retired;
  {
    std::lock_guard<ZoCMutex> lock(mQueueLock);
    if (mRetired.empty()) return;
    retired.swap(mRetired);
    mRetiredBytes = 0;
    // Room for a period's worth again, so that retiring allocates nothing.
    mRetired.reserve(retired.size());
  }
}

std::deque<SendCacheItem>::iterator DataReportTCPChannelImpl::EraseLocked(
    std::deque<SendCacheItem>::iterator it, bool write_header) {
  if (it->reliable) {
    RemoveRecordLocked(it, write_header);
    mReliableBytes -= it->dataLen;
  } else {
    --mUnreliableCount;
  }
  if (it == mSendCache.begin()) {
    mSendCache.pop_front();
    return mSendCache.begin();
  }
  return mSendCache.erase(it);
}

uint32_t DataReportTCPChannelImpl::RecvData(uint8_t* buffer, uint32_t n) {
  if (buffer == nullptr || n == 0) return 0;
  std::lock_guard<ZoCMutex> lock(mRecvLock);
  return mRecvRing.Read(buffer, n) ? n : 0;
}

void DataReportTCPChannelImpl::RequestClose() {
  std::lock_guard<ZoCMutex> lock(mCloseLock);
  mCloseRequested = true;
}

bool DataReportTCPChannelImpl::IsCloseRequested() {
  std::lock_guard<ZoCMutex> lock(mCloseLock);
  return mCloseRequested;
}

void DataReportTCPChannelImpl::SetSendInterval(uint32_t milliseconds) {
  if (mSendInterval.exchange(milliseconds) != milliseconds) RestartPeriodTask(true);
}

void DataReportTCPChannelImpl::SetMaxResendTimes(uint32_t count) { mMaxResendTimes.store(count); }

void DataReportTCPChannelImpl::RestartPeriodTask(bool restart) {
  if (mShutdown.load()) return;
  std::weak_ptr<DataReportTCPChannelImpl> weak = weak_from_this();
  if (weak.expired()) {
    ZOC_LOGE("【DR】data report channel is not owned by a shared reference");
    mPeriodStartPosted.store(false);
    return;
  }
  mLooper->PostTask(ZOC_FROM_HERE, [weak, restart] {
    std::shared_ptr<DataReportTCPChannelImpl> self = weak.lock();
    if (!self || self->mShutdown.load()) return;
    IOLooper& looper = *self->mLooper;
    int32_t id = self->mPeriodTaskId.load();
    if (restart && id != 0) {
      looper.CancelPeriodTask(id);
      id = 0;
      self->mPeriodTaskId.store(0);
    }
    if (restart || id == 0) {
      const auto period = static_cast<int32_t>(
          std::min<int64_t>(self->PeriodMs(), std::numeric_limits<int32_t>::max()));
      id = looper.PostPeriodTask(
          ZOC_FROM_HERE, period,
          [weak] {
            if (std::shared_ptr<DataReportTCPChannelImpl> channel = weak.lock()) {
              channel->SendPacketsTask();
            }
          },
          true);
      self->mPeriodTaskId.store(id > 0 ? id : 0);
    }
    if (!restart) self->mPeriodStartPosted.store(false);
  });
}

// ----------------------------------------------------------- cache file

void DataReportTCPChannelImpl::ParseFileCache() {
  const std::string path = mDependencies.cache_path ? mDependencies.cache_path() : std::string();
  ZOC_LOGI("data report dump path:%s", path.c_str());
  SetFileCache(path.empty() ? nullptr : path.c_str());
}

void DataReportTCPChannelImpl::SetFileCache(const char* path) {
  if (path == nullptr || path[0] == '\0') return;
  uint32_t loaded_count = 0;
  {
    std::lock_guard<ZoCMutex> lock(mQueueLock);
    if (mCacheFile.is_open()) return;
    if (!OpenMmapFile(path, kCacheFileSize, mCacheFile)) {
      ZOC_LOGE("data report mmap failed!");
      return;
    }
    const auto* base = static_cast<const uint8_t*>(mCacheFile.data());
    const uint64_t size = mCacheFile.size();
    if (base == nullptr || size == 0) {
      ZOC_LOGE("data report mmap failed!");
      CloseMmapFile(mCacheFile);
      return;
    }
    uint64_t loaded_bytes = 0;
    std::deque<SendCacheItem> loaded =
        ReadCacheRecords(base, size, kMaxReliableBytes - std::min(mReliableBytes, kMaxReliableBytes), &loaded_bytes);
    // The file's packets are older than anything queued in this run, so they
    // go first; only a packet already on the connection stays ahead of them.
    auto at = mSendCache.begin();
    if (at != mSendCache.end() && (at->in_flight || at->sent > 0)) ++at;
    loaded_count = static_cast<uint32_t>(loaded.size());
    mSendCache.insert(at, std::make_move_iterator(loaded.begin()),
                      std::make_move_iterator(loaded.end()));
    mReliableBytes += loaded_bytes;
  }
  ZOC_LOGI("【DR】send cache file loaded %u packets", loaded_count);
  // Reliable packets queued before the file was open get their records now.
  UpdateSendCacheReliableItemToFile();
}

// Writes the ring afresh from the queue, in the current form whatever form
// the file was in.
void DataReportTCPChannelImpl::UpdateSendCacheReliableItemToFile() {
  std::lock_guard<ZoCMutex> lock(mQueueLock);
  if (!mCacheFile.is_open()) return;
  uint64_t need = 0;
  for (const SendCacheItem& item : mSendCache) {
    if (item.reliable) need += uint64_t{item.dataLen} + kRecordLengthSize;
  }
  if (!EnsureFileSizeLocked(kRingHeaderSize + need)) return;
  auto* base = static_cast<uint8_t*>(mCacheFile.data());
  const uint64_t size = mCacheFile.size();
  uint64_t offset = kRingHeaderSize;
  for (const SendCacheItem& item : mSendCache) {
    if (!item.reliable) continue;
    ZoCByteStream::PutUInt32BE(base + offset, item.dataLen);
    memcpy(base + offset + kRecordLengthSize, item.data.get(), item.dataLen);
    offset += uint64_t{item.dataLen} + kRecordLengthSize;
  }
  memset(base + offset, 0, size - offset);
  mRingHead = 0;
  mRingUsed = need;
  WriteRingHeaderLocked();
}

bool DataReportTCPChannelImpl::EnsureFileSizeLocked(uint64_t need, uint64_t at_least) {
  const uint64_t size = mCacheFile.size();
  if (size >= need) return true;
  ZOC_LOGW("mmap size(%d) is smaller than needed(%d). resize now!", static_cast<int>(size),
           static_cast<int>(need));
  const uint64_t new_size = std::max(need + kCacheFileSize, at_least) & ~uint64_t{kCacheFileSize - 1};
  if (!mCacheFile.resize(new_size)) {
    ZOC_LOGE("mmap resize failed");
    CloseMmapFile(mCacheFile);
    mRingHead = 0;
    mRingUsed = 0;
    return false;
  }
  return true;
}

bool DataReportTCPChannelImpl::EnsureRingRoomLocked(uint64_t used) {
  const uint64_t capacity = mCacheFile.size() - kRingHeaderSize;
  if (used <= capacity) return true;
  // Growing adds room at the end of the file, which lies inside a ring that
  // wraps: its records are first laid out from the start of the area.
  std::vector<uint8_t> records;
  if (mRingHead + mRingUsed > capacity) {
    records.resize(mRingUsed);
    RingRead(static_cast<uint8_t*>(mCacheFile.data()) + kRingHeaderSize, capacity, mRingHead, records.data(),
             mRingUsed);
  }
  // At least doubled, up to what the byte limit needs, so that growing costs
  // a report no more than a few resizes over the file's life.
  const uint64_t doubled = std::min<uint64_t>(2 * mCacheFile.size(), kRingHeaderSize + kMaxReliableBytes * 5 / 4);
  if (!EnsureFileSizeLocked(kRingHeaderSize + used, doubled)) return false;
  if (!records.empty()) {
    memcpy(static_cast<uint8_t*>(mCacheFile.data()) + kRingHeaderSize, records.data(), records.size());
    mRingHead = 0;
    WriteRingHeaderLocked();
  }
  return true;
}

void DataReportTCPChannelImpl::WriteRingHeaderLocked() {
  auto* base = static_cast<uint8_t*>(mCacheFile.data());
  memcpy(base, kRingMagic, sizeof(kRingMagic));
  ZoCByteStream::PutUInt32BE(base + 4, kRingVersion);
  ZoCByteStream::PutUInt64BE(base + 8, mRingHead);
  ZoCByteStream::PutUInt64BE(base + 16, mRingUsed);
}

// A packet queued last is one record written after the newest, whatever the
// queue holds; the header counts it only once it is whole.
void DataReportTCPChannelImpl::AppendRecordLocked(const SendCacheItem& item, bool write_header) {
  if (!mCacheFile.is_open()) return;
  const uint64_t record = uint64_t{item.dataLen} + kRecordLengthSize;
  if (!EnsureRingRoomLocked(mRingUsed + record)) return;
  uint8_t* area = static_cast<uint8_t*>(mCacheFile.data()) + kRingHeaderSize;
  const uint64_t capacity = mCacheFile.size() - kRingHeaderSize;
  uint8_t length[kRecordLengthSize];
  ZoCByteStream::PutUInt32BE(length, item.dataLen);
  const uint64_t at = mRingHead + mRingUsed;
  RingWrite(area, capacity, at, length, kRecordLengthSize);
  RingWrite(area, capacity, at + kRecordLengthSize, item.data.get(), item.dataLen);
  mRingUsed += record;
  // At the byte limit the ring goes round a megabyte, whose lines are out of
  // the cache by the time the write comes back to them: the next record,
  // likely of the same size, has them fetched ahead while the caller is away.
  const uint64_t next = (at + record) % capacity;
  const uint64_t ahead = std::min(record, capacity - next);
  for (uint64_t line = 0; line < ahead; line += kCacheLineBytes) {
    __builtin_prefetch(area + next + line, 1);
  }
  if (write_header) WriteRingHeaderLocked();
}

// Packets leave mostly from the front, whose record is the head's: the head
// moves past it. One further in has the records before it moved up over it.
void DataReportTCPChannelImpl::RemoveRecordLocked(std::deque<SendCacheItem>::iterator it,
                                                  bool write_header) {
  if (!mCacheFile.is_open()) return;
  uint64_t offset = 0;
  for (auto before = mSendCache.begin(); before != it; ++before) {
    if (before->reliable) offset += uint64_t{before->dataLen} + kRecordLengthSize;
  }
  const uint64_t record = uint64_t{it->dataLen} + kRecordLengthSize;
  if (offset + record > mRingUsed) return;
  uint8_t* area = static_cast<uint8_t*>(mCacheFile.data()) + kRingHeaderSize;
  const uint64_t capacity = mCacheFile.size() - kRingHeaderSize;
  if (offset > 0) {
    std::vector<uint8_t> earlier(offset);
    RingRead(area, capacity, mRingHead, earlier.data(), offset);
    RingWrite(area, capacity, mRingHead + record, earlier.data(), offset);
  }
  mRingUsed -= record;
  // The record lies inside the area, so one wrap at most (and no division).
  mRingHead += record;
  if (mRingHead >= capacity) mRingHead -= capacity;
  if (mRingUsed == 0) mRingHead = 0;
  if (write_header) WriteRingHeaderLocked();
}

bool DataReportTCPChannelImpl::IsCacheFileOpen() {
  std::lock_guard<ZoCMutex> lock(mQueueLock);
  return mCacheFile.is_open();
}

std::vector<std::pair<std::vector<uint8_t>, bool>> DataReportTCPChannelImpl::SendCacheSnapshot() {
  std::lock_guard<ZoCMutex> lock(mQueueLock);
  std::vector<std::pair<std::vector<uint8_t>, bool>> copy;
  copy.reserve(mSendCache.size());
  for (const SendCacheItem& item : mSendCache) {
    copy.emplace_back(std::vector<uint8_t>(item.data.get(), item.data.get() + item.dataLen),
                      item.reliable);
  }
  return copy;
}

uint32_t DataReportTCPChannelImpl::BufferedReplyBytes() {
  std::lock_guard<ZoCMutex> lock(mRecvLock);
  return mRecvRing.BufferedBytes();
}

// ---------------------------------------------------------- looper thread

DataReportTCPChannelImpl::State DataReportTCPChannelImpl::GetState() const {
  State state;
  state.socket_status = mSocketStatus;
  state.connect_countdown = mConnectCountdown;
  state.connect_failures = mConnectFailures;
  state.resend_times = mResendTimes;
  state.idle_runs = mIdleRuns;
  state.addresses_resolved = mAddressesResolved;
  state.addresses = mAddresses;
  return state;
}

void DataReportTCPChannelImpl::SetClosed() {
  mSocketStatus = kSocketClosed;
  ++mConnection;
}

void DataReportTCPChannelImpl::CloseConnection() {
  if (mSocket) mSocket->Close();
  SetClosed();
}

void DataReportTCPChannelImpl::LogDropsIfDue() {
  uint32_t count = 0;
  {
    std::lock_guard<ZoCMutex> lock(mQueueLock);
    if (mDroppedCount == 0) return;
    const auto now = static_cast<int64_t>(zof_gettickcount());
    if (now - mLastDropLogMs <= kDropLogIntervalMs) return;
    count = mDroppedCount;
    mDroppedCount = 0;
    mLastDropLogMs = now;
  }
  ZOC_LOGE("【DR】CZoDataReportNetThread，drop %u cache packets!", count);
}

void DataReportTCPChannelImpl::SendPacketsTask() {
  FreeRetired();
  LogDropsIfDue();
  {
    // The request is done once the connection is closed; keeping it would
    // silence the channel for the rest of the process.
    std::unique_lock<ZoCMutex> lock(mCloseLock);
    if (mCloseRequested) {
      mCloseRequested = false;
      lock.unlock();
      CloseConnection();
      return;
    }
  }

  if (!mCacheParsed) {
    mCacheParsed = true;
    mIdleRuns = 0;
    mConnectFailures = 0;
    ParseFileCache();
    if (mSocket) mSocket->SetListener(weak_from_this());
  }

  bool has_packet = false;
  {
    std::lock_guard<ZoCMutex> lock(mQueueLock);
    has_packet = !mSendCache.empty() && mSendCache.front().dataLen > 0;
  }
  if (!has_packet) {
    const int64_t previous = mIdleRuns;
    if (mIdleRuns < std::numeric_limits<int64_t>::max()) ++mIdleRuns;
    if (previous >= RunsFor(kIdleCloseMs) && mSocketStatus == kSocketConnected) {
      ZOC_LOGE("【DR】Idle time > 60s Close TCP");
      CloseConnection();
    }
    return;
  }
  mIdleRuns = 0;
  if (mSocket && mSocket->Connected()) mSocketStatus = kSocketConnected;

  if (mSocketStatus == kSocketConnecting) return;

  if (mSocketStatus == kSocketClosed) {
    const auto address_count = static_cast<int32_t>(mAddresses.size());
    if (mConnectFailures > 0 && address_count > 0 && mConnectFailures % address_count == 0 &&
        mAddressesResolved) {
      mConnectCountdown = RunsFor(kResolveAgainWaitMs);
      mAddressesResolved = false;
      return;
    }
    if (mConnectCountdown > 0) {
      --mConnectCountdown;
      return;
    }
    if (ConnectServer(mConnectFailures)) {
      mSocketStatus = kSocketConnecting;
    } else {
      mConnectCountdown = RunsFor(kConnectRetryWaitMs);
      ++mConnectFailures;
    }
    return;
  }

  // Connected.
  if (!mSocket || !mSocket->Connected()) CloseConnection();

  const uint8_t* bytes = nullptr;
  uint32_t remaining = 0;
  uint32_t length = 0;
  {
    std::lock_guard<ZoCMutex> lock(mQueueLock);
    if (mSendCache.empty()) return;
    SendCacheItem& item = mSendCache.front();
    // A packet cut short on a connection that has ended starts over whole.
    if (item.sent > 0 && item.connection != mConnection) item.sent = 0;
    item.in_flight = true;
    bytes = item.data.get() + item.sent;
    remaining = item.dataLen - item.sent;
    length = item.dataLen;
  }
  const int64_t result = mSocket ? mSocket->SendData(bytes, remaining, nullptr) : kAsynSocketError;

  bool dropped = false;
  bool dropped_cut_short = false;
  uint32_t new_resend_times = 0;
  {
    std::lock_guard<ZoCMutex> lock(mQueueLock);
    auto front = mSendCache.begin();
    front->in_flight = false;
    if (result == static_cast<int64_t>(remaining)) {
      mResendTimes = 0;
      EraseLocked(front);
    } else if (result > 0) {
      front->sent += static_cast<uint32_t>(result);
      front->connection = mConnection;
    } else {
      const uint32_t previous = mResendTimes++;
      const uint32_t limit = mMaxResendTimes.load();
      if (limit != 0 && previous >= limit) {
        new_resend_times = mResendTimes;
        mResendTimes = 0;
        dropped = true;
        dropped_cut_short = front->sent > 0;
        EraseLocked(front);
      }
    }
  }

  if (result == static_cast<int64_t>(remaining)) return;
  if (result > 0) {
    // The tail goes out first on the next run, so the stream stays whole.
    ZOC_LOGI("CZoDataReportNetThread Send nRet:%d, item.dataLen:%d", static_cast<int>(result),
             static_cast<int>(length));
    return;
  }
  if (dropped) {
    ZOC_LOGI("SendPacketsTask drop data nRet:%d， mResendTimes:%d, mMaxResendTimes:%d",
             static_cast<int>(result), static_cast<int>(new_resend_times),
             static_cast<int>(mMaxResendTimes.load()));
  }
  if (result == kAsynSocketInterrupted || result == kAsynSocketWouldBlock) {
    // Half a frame must not be followed by another frame.
    if (dropped_cut_short) CloseConnection();
    return;
  }
  ZOC_LOGI("CZoDataReportNetThread Send item.dataLen:%d, nRet:%d", static_cast<int>(length),
           static_cast<int>(result));
  CloseConnection();
  ++mConnectFailures;
}

bool DataReportTCPChannelImpl::ConnectServer(int32_t index) {
  if (mSocket && mSocket->Connected()) return true;
  if (!mAddressesResolved) {
    mAddresses.clear();
    if (mDependencies.resolve_addresses) mAddresses = mDependencies.resolve_addresses();
    mAddressesResolved = true;
  }
  if (mAddresses.empty()) {
    mAddressesResolved = false;
    return false;
  }
  if (!mSocket) return false;
  const size_t position = static_cast<size_t>(std::max(index, 0)) % mAddresses.size();
  const std::string& address = mAddresses[position];
  const bool started = mSocket->Connect(address, mDependencies.port, kConnectTimeoutMs);
  ZOC_LOGI(
      "CZoDataReportNetThread do connect socketid:%d, tcp_connect_ip_index:%d, ip:%s, port:%d, "
      "bRet:%d",
      mSocket->GetFd(), static_cast<int>(position), address.c_str(),
      static_cast<int>(mDependencies.port), started ? 1 : 0);
  return started;
}

void DataReportTCPChannelImpl::OnConnect(int socketId, bool success) {
  ZOC_LOGI("CZoDataReportNetThread OnConnect socketId:%d, bSuccess:%d, mSocketStatus:%d", socketId,
           success ? 1 : 0, mSocketStatus);
  if (mSocketStatus != kSocketConnecting) return;
  if (success) {
    mSocketStatus = kSocketConnected;
    return;
  }
  // A timed-out connect keeps its descriptor; the next address gets a new one.
  CloseConnection();
  mConnectCountdown = RunsFor(kConnectRetryWaitMs);
  ++mConnectFailures;
}

void DataReportTCPChannelImpl::OnRecvData(int /*socketId*/, const uint8_t* data, int64_t length,
                                          const sockaddr_storage* /*from*/) {
  if (data == nullptr || length <= 0) return;
  std::lock_guard<ZoCMutex> lock(mRecvLock);
  mRecvRing.Write(data, static_cast<size_t>(length));
}

void DataReportTCPChannelImpl::OnClose(int socketId, int /*errCode*/) {
  ZOC_LOGI("CZoDataReportNetThread OnClose socketId:%d", socketId);
  SetClosed();
}

}  // namespace zomirel
