// Process-wide registry through which media producers find their consumers
// without holding them: every sink is held weakly.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>

namespace zomirel {

enum SinkKind : int32_t {
  SINK_NONE = 0,
  SINK_VIDEO_ENCODE_COMPLETE = 1,
  SINK_AUDIO_ENCODE_COMPLETE = 2,
  SINK_AUDIO_JITTERBUFFER = 3,
  SINK_VIDEO_JITTERBUFFER = 4,
  SINK_AUDIO_SEND_ARQ_REQUEST = 5,
  SINK_VIDEO_DECODE_DATA = 6,
  SINK_VIDEO_RPS_CTRL = 7,
};

// Kind names for log lines, indexed by kind.
inline constexpr int kSinkKindNameCount = 11;
extern const char* const kSinkKindNames[kSinkKindNameCount];

class SinkManager {
 public:
  // Id under which the local member's sinks are filed.
  static constexpr const char* kLocalMemberId = "0xFFFFFFFFFFFFFFFF";

  enum RegResult : int {
    kRegistered = 0,
    kBadKind = 1,
    kNoSink = 2,
    kAlreadyRegistered = 3,
  };

  // The registry's handle on one registered sink. A producer keeps a weak
  // reference to it; the handle expires when its entry is replaced or removed.
  class ISink : public std::enable_shared_from_this<ISink> {
   public:
    explicit ISink(std::weak_ptr<void> sink);
    virtual ~ISink();
    // A strong reference to the sink object, empty once it is gone.
    virtual std::shared_ptr<void> Lock();

   private:
    friend class SinkManager;
    void Release();

    std::mutex mutex_;
    std::weak_ptr<void> sink_;
  };

  static SinkManager& GetInstance();

  SinkManager();
  virtual ~SinkManager();

  SinkManager(const SinkManager&) = delete;
  SinkManager& operator=(const SinkManager&) = delete;

  int Reg(int32_t kind, const std::weak_ptr<void>& sink, const std::string& id,
          uint64_t stream_key, uint64_t extra);
  void Unreg(int32_t kind, const std::weak_ptr<void>& sink, const std::string& id,
             uint64_t stream_key);
  void Unreg(const std::weak_ptr<void>& sink);
  void Unreg(int32_t kind, const std::string& id, uint64_t stream_key);
  // The out arguments are left untouched when no live sink is found.
  bool QuerySink(int32_t kind, const std::string& id, uint64_t stream_key,
                 std::weak_ptr<ISink>* sink, uint64_t* extra);

 private:
  // Ordered by kind, then id bytewise, then stream key.
  using Key = std::tuple<int32_t, std::string, uint64_t>;
  // Looks a key up without copying the id.
  using KeyView = std::tuple<int32_t, std::string_view, uint64_t>;
  // Compares keys and views alike through their views, so every compiler's
  // library finds one ordering.
  struct KeyLess {
    using is_transparent = void;
    static KeyView View(const KeyView& key) { return key; }
    static KeyView View(const Key& key) {
      return KeyView(std::get<0>(key), std::get<1>(key), std::get<2>(key));
    }
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      return View(a) < View(b);
    }
  };
  struct Entry {
    std::shared_ptr<ISink> sink;
    uint64_t extra = 0;
  };

  std::recursive_mutex mutex_;
  std::map<Key, std::list<Entry>, KeyLess> table_;
};

}  // namespace zomirel
