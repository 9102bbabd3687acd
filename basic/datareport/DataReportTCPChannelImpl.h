// The data-report channel: carries framed report packets to the collector
// over one TCP connection driven by a period task on its own I/O looper. The
// packets wait in a send cache; the reliable ones are also kept in a
// memory-mapped cache file, so that a restart sends them again. Bytes the
// collector sends back wait in a receive ring for the record keeper.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "basic/datareport/IDataReportChannel.h"
#include "basic/datareport/RecvRingBuffer.h"
#include "basic/filesystem/ZoCMMapFile.h"
#include "basic/socket/IAsynSocket.h"
#include "basic/socket/IAsynSocketListener.h"
#include "basic/thread/ZoCMutex.h"

namespace zomirel {

class IOLooper;

// One queued packet; the channel owns its bytes.
struct SendCacheItem {
  std::unique_ptr<uint8_t[]> data;
  uint32_t dataLen = 0;
  bool reliable = false;  // also kept in the cache file
  // The socket has this packet's bytes now; no drop may take it meanwhile.
  bool in_flight = false;
  // Bytes already written to connection number `connection`: the rest must
  // follow on that connection, or the whole packet on a new one.
  uint32_t sent = 0;
  uint64_t connection = 0;
};

class DataReportTCPChannelImpl final : public IAsynSocketListener,
                                       public IDataReportChannel,
                                       public std::enable_shared_from_this<DataReportTCPChannelImpl> {
 public:
  static constexpr char kLooperName[] = "DataReportTCPChannel";
  static constexpr uint16_t kDefaultPort = 20166;
  static constexpr int kConnectTimeoutMs = 10000;
  // The cache is cut back to its newest kSendCacheKeep packets when it passes
  // kSendCacheLimit.
  static constexpr size_t kSendCacheLimit = 200;
  static constexpr size_t kSendCacheKeep = 150;
  // Reliable packets are not cut back with the others; this bounds them, and
  // the cache file, when the collector stays away for very long.
  static constexpr uint64_t kMaxReliableBytes = 1 << 20;
  // Packets the limits drop on a reporting thread are freed later on the
  // looper, up to this many bytes of them between two of its runs; past
  // that the reporting thread frees them itself.
  static constexpr uint64_t kMaxRetiredBytes = kMaxReliableBytes;
  static constexpr int64_t kDropLogIntervalMs = 5000;
  static constexpr uint32_t kDefaultMaxResendTimes = 30;
  static constexpr uint32_t kCacheFileSize = 1024;
  static constexpr int64_t kPeriodExtraMs = 100;
  static constexpr int64_t kIdleCloseMs = 60000;
  static constexpr int64_t kConnectRetryWaitMs = 3000;
  static constexpr int64_t kResolveAgainWaitMs = 10000;

  enum SocketStatus : int32_t {
    kSocketConnected = 1,
    kSocketConnecting = 2,
    kSocketClosed = 3,
  };

  // What the channel is given instead of reaching for globals, so that tests
  // can stand in for each.
  struct Dependencies {
    // Makes the channel's TCP socket on its looper.
    std::function<std::shared_ptr<IAsynSocket>(std::weak_ptr<IOLooper> looper)> make_socket;
    // The collector's numeric addresses in connect order.
    std::function<std::vector<std::string>()> resolve_addresses;
    uint16_t port = kDefaultPort;
    // The send cache file; empty for none.
    std::function<std::string()> cache_path;

    // The real socket, the service configuration's collector and
    // "datareport.mmap" in the library folder.
    static Dependencies Default();
  };

  // What the looper thread knows, for inspection.
  struct State {
    int32_t socket_status = kSocketClosed;
    int32_t connect_countdown = 0;
    int32_t connect_failures = 0;
    uint32_t resend_times = 0;
    int64_t idle_runs = 0;
    bool addresses_resolved = false;
    std::vector<std::string> addresses;
  };

  // Starts the looper and makes the socket.
  static std::shared_ptr<DataReportTCPChannelImpl> Create(Dependencies dependencies);
  ~DataReportTCPChannelImpl() override;
  DataReportTCPChannelImpl(const DataReportTCPChannelImpl&) = delete;
  DataReportTCPChannelImpl& operator=(const DataReportTCPChannelImpl&) = delete;

  // IDataReportChannel: called from the reporting threads.
  bool SendPacket(std::unique_ptr<uint8_t[]> data, uint32_t length, bool reliable) override;
  uint32_t RecvData(uint8_t* buffer, uint32_t n) override;
  void RequestClose() override;
  void SetSendInterval(uint32_t milliseconds) override;
  void SetMaxResendTimes(uint32_t count) override;
  void SetFileCache(const char* path) override;

  void RestartPeriodTask(bool restart);
  // Looper thread. True when a connect was started or the socket is connected.
  bool ConnectServer(int32_t index);
  void UpdateSendCacheReliableItemToFile();
  void ParseFileCache();
  // One run of the period task, on the looper thread.
  void SendPacketsTask();
  // Looper thread: logs the packets the limits dropped since the last such
  // line, at most once in kDropLogIntervalMs.
  void LogDropsIfDue();

  // IAsynSocketListener, on the looper thread.
  void OnConnect(int socketId, bool success) override;
  void OnSendEvent(int /*socketId*/) override {}
  void OnRecvData(int socketId, const uint8_t* data, int64_t length,
                  const sockaddr_storage* from) override;
  void OnClose(int socketId, int errCode) override;

  // What the destructor does, done now on the caller's thread: closes the
  // connection, stops and joins the looper, closes the cache file. An owner
  // calls it before letting go, so that the end never runs on the looper.
  void Shutdown();

  const std::shared_ptr<IOLooper>& looper() const { return mLooper; }
  uint32_t GetSendInterval() const { return mSendInterval.load(); }
  uint32_t GetMaxResendTimes() const { return mMaxResendTimes.load(); }
  bool IsCloseRequested();
  uint32_t BufferedReplyBytes();
  // Copies of the queued packets, oldest first, with their reliable flags.
  std::vector<std::pair<std::vector<uint8_t>, bool>> SendCacheSnapshot();
  bool IsCacheFileOpen();
  // Looper thread only.
  State GetState() const;

 private:
  explicit DataReportTCPChannelImpl(Dependencies dependencies);

  int64_t PeriodMs() const;
  // `total_ms` worth of period runs, in whole runs.
  int32_t RunsFor(int64_t total_ms) const;
  // Closes the socket and starts a new connection number: bytes of a packet
  // cut short on the old connection are not continued on a new one.
  void CloseConnection();
  void SetClosed();
  // Queue lock held: drops the oldest packets the limits allow to drop and
  // answers how many. Leaves the cache file's header to the caller.
  uint32_t TrimSendCacheLocked();
  // Hands the packet's bytes to the looper to free (see kMaxRetiredBytes).
  void RetireLocked(SendCacheItem& item);
  // Looper thread: frees what the reporting threads retired.
  void FreeRetired();
  // Takes the packet out of the cache, and its record out of the cache file;
  // answers the packet that followed it.
  std::deque<SendCacheItem>::iterator EraseLocked(std::deque<SendCacheItem>::iterator it,
                                                  bool write_header = true);
  // Cache-file records, queue lock held. Growing the file may fail, which
  // closes it (logged). It grows to `need` and a kilobyte, or to `at_least`,
  // in whole kilobytes.
  bool EnsureFileSizeLocked(uint64_t need, uint64_t at_least = 0);
  // Makes room for `used` bytes of records, the ring unwrapped if it must grow.
  bool EnsureRingRoomLocked(uint64_t used);
  void WriteRingHeaderLocked();
  void AppendRecordLocked(const SendCacheItem& item, bool write_header);
  // `write_header` false leaves the header to the caller, which writes it
  // once for all the records it moves.
  void RemoveRecordLocked(std::deque<SendCacheItem>::iterator it, bool write_header);

  const Dependencies mDependencies;

  // Looper thread only.
  std::vector<std::string> mAddresses;
  int32_t mSocketStatus = kSocketClosed;
  int32_t mConnectCountdown = 0;
  int32_t mConnectFailures = 0;
  bool mAddressesResolved = false;
  int64_t mIdleRuns = 0;
  uint32_t mResendTimes = 0;
  uint64_t mConnection = 0;
  bool mCacheParsed = false;

  std::shared_ptr<IOLooper> mLooper;
  std::shared_ptr<IAsynSocket> mSocket;
  std::atomic<int32_t> mPeriodTaskId{0};
  // A start of the period task is posted and has not run yet.
  std::atomic<bool> mPeriodStartPosted{false};
  std::atomic<bool> mShutdown{false};

  ZoCMutex mQueueLock;
  // Oldest first. Packets mostly leave from the front, and a deque takes
  // them from there without freeing a node per packet.
  std::deque<SendCacheItem> mSendCache;
  uint64_t mReliableBytes = 0;
  uint64_t mUnreliableCount = 0;
  ZoCMMapFile mCacheFile;
  // The cache file's ring of records: where the oldest starts within the
  // record area, and how many bytes of records follow it (wrapping round).
  uint64_t mRingHead = 0;
  uint64_t mRingUsed = 0;
  int64_t mLastDropLogMs = 0;
  uint32_t mDroppedCount = 0;
  // Freeing a packet the caller allocated long ago costs a report cache
  // misses on memory that is cold by then; the looper pays that instead.
  std::vector<std::unique_ptr<uint8_t[]>> mRetired;
  uint64_t mRetiredBytes = 0;

  ZoCMutex mRecvLock;
  RecvRingBuffer mRecvRing;

  ZoCMutex mCloseLock;
  bool mCloseRequested = false;

  std::atomic<uint32_t> mSendInterval{0};
  std::atomic<uint32_t> mMaxResendTimes{kDefaultMaxResendTimes};
};

}  // namespace zomirel
