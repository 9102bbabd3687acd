/*
 * Presents a PulseAudio server as HAL-style audio devices with properties, listeners and output
 * units. One event thread, owned by Core, collects the server's lists into a snapshot, applies it
 * to the device map and notifies listeners of differences; property reads look only at that map,
 * while writes send an operation, wait for its answer and then for a fresh reload. Each running
 * unit has its own stream and I/O thread, which stream callbacks merely wake. Where the loop lock
 * and the state mutex are both held, the loop lock is taken first, and nothing may wait for the
 * server while holding either.
 */
#include "platform/audiohw/PulseAudioBackend.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "platform/DispatchQueue.h"
#include "platform/LogSink.h"
#include "platform/ThreadName.h"
#include "platform/ThreadReaper.h"
#include "platform/audiohw/BackendParts.h"
#include "platform/audiohw/PulseDeviceMap.h"
#include "platform/audiohw/UnitSettings.h"

namespace zomirel::platform::audiohw {

// Named rather than anonymous: the backend's Core holds these types.
namespace pulse_backend_internal {

// Linux keeps at most 15 characters of a thread name; this one has 14, so it shows whole in thread
// listings.
constexpr char kLoopThreadName[] = "PulseAudioLoop";
constexpr char kPulseIoThreadName[] = "PulseAudioIO";
constexpr char kClientName[] = "Qumo";
// What a capture unit keeps when its owner falls behind: older audio goes.
constexpr int32_t kMaxPendingCaptureMs = 1000;


// One server operation's answer, waited for with a deadline by a thread
// other than the event thread.
struct OperationWait {
  // Shared by the waiting thread and the OperationCall, so a waiter that gives up at its deadline
  // can leave while a late answer still has somewhere to write.
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  bool success = false;
  // Set by operations that return an index, such as loading a module; plain success answers leave
  // kPulseNoIndex here.
  uint32_t index = kPulseNoIndex;
};

// The callback's userdata: freed by the answer, or by the connection's end
// (which cancels the operation without an answer).
struct OperationCall {
  std::set<OperationCall*>* pending;  // the event thread's list of unanswered calls
  std::shared_ptr<OperationWait> wait;
};

// Needs the loop lock, which guards the set behind `pending`. The call is taken out of that set
// before it is deleted, so AbandonOperationsLocked cannot complete it a second time.
void CompleteOperation(void* userdata, bool success, uint32_t index) {
  auto* call = static_cast<OperationCall*>(userdata);
  call->pending->erase(call);
  {
    std::lock_guard<std::mutex> lock(call->wait->mutex);
    call->wait->done = true;
    call->wait->success = success;
    call->wait->index = index;
  }
  // The call still holds its share of the wait here, so the condition variable stays alive even if
  // the waiter has already returned.
  call->wait->cv.notify_all();
  delete call;
}

void OnOperationSuccess(pa_context*, int success, void* userdata) {
  CompleteOperation(userdata, success != 0, kPulseNoIndex);
}

void OnOperationIndex(pa_context*, uint32_t index, void* userdata) {
  // The server reports a failed load through the invalid index rather than a separate flag, so the
  // index alone decides success.
  CompleteOperation(userdata, index != PA_INVALID_INDEX, index);
}

// An absent list, an absent key and a value that is not text all become an empty string, so
// callers need no null checks.
std::string PropertyText(const pa_proplist* list, const char* key) {
  const char* value = list ? pa_proplist_gets(list, key) : nullptr;
  return value ? value : "";
}

PulseHardwareProperties HardwareOf(const pa_proplist* list) {
  return PulseHardwareProperties{PropertyText(list, PA_PROP_DEVICE_BUS), PropertyText(list, PA_PROP_DEVICE_FORM_FACTOR)};
}

// Serves both pa_sink_info and pa_source_info, whose fields read here have the same names.
// Everything is copied, because the library keeps these structures valid only during the callback.
template <typename Info>
PulseEndpointInfo EndpointFromInfo(const Info& i) {
  PulseEndpointInfo e;
  e.index = i.index;
  e.name = i.name ? i.name : "";
  e.description = i.description ? i.description : "";
  e.card = i.card;
  e.owner_module = i.owner_module;
  e.hardware = HardwareOf(i.proplist);
  e.channels = i.sample_spec.channels;
  e.rate = i.sample_spec.rate;
  // The count comes from the volume structure, not from the sample spec above, so code that
  // indexes `volumes` must check its size and not `channels`.
  e.volumes.assign(i.volume.values, i.volume.values + i.volume.channels);
  e.muted = i.mute != 0;
  // Endpoints without ports have a null active port; the two port fields then keep their defaults.
  if (i.active_port) {
    e.active_port = i.active_port->name ? i.active_port->name : "";
    e.active_port_type = static_cast<int32_t>(i.active_port->type);
  }
  return e;
}

// The server's lists while a reload collects them.
struct PendingReload {
  // The value of reloads_started_ when this reload began; waiters compare it with reloads_done_.
  uint64_t serial = 0;
  // Requests issued but not yet fully answered. A list counts once, at its end marker, however
  // many entries it delivers.
  int outstanding = 0;
  bool failed = false;
  PulseServerSnapshot snapshot;
};

}  // namespace pulse_backend_internal

using namespace pulse_backend_internal;

class PulseUnit;

// The connection and all shared state. It is held by shared_ptr from the backend and from each
// PulseUnit, so the event loop lives until the last of them is gone. Methods ending in Locked
// expect the loop lock, which the event thread holds whenever it runs callbacks.
class PulseAudioBackend::Core {
 public:
  explicit Core(std::string server) : server_(std::move(server)) {}

  ~Core() {
    // Start leaves loop_ null when the loop could not be made or started, and then there is
    // nothing to undo.
    if (!loop_) return;
    pa_threaded_mainloop_lock(loop_);
    if (reconnect_) {
      pa_threaded_mainloop_get_api(loop_)->time_free(reconnect_);
      reconnect_ = nullptr;
    }
    DropContextLocked();
    AbandonOperationsLocked();
    // The event thread needs this lock to finish its iteration, so stopping the loop with the lock
    // held would wait forever.
    pa_threaded_mainloop_unlock(loop_);
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  }

  // Starts the event thread and connects, waiting (bounded) for the first
  // device list.
  void Start() {
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) {
      PLATFORM_LOGE("PulseAudio: cannot make an event loop");
      return;
    }
    pa_threaded_mainloop_set_name(loop_, kLoopThreadName);
    if (pa_threaded_mainloop_start(loop_) < 0) {
      PLATFORM_LOGE("PulseAudio: cannot start the event thread");
      pa_threaded_mainloop_free(loop_);
      // A null loop_ is how the other methods know that the backend has no event thread; they then
      // answer without a server.
      loop_ = nullptr;
      return;
    }
    // Read before connecting, so that a failure inside ConnectLocked itself already counts as a
    // new one and ends the wait below at once.
    uint64_t attempts;
    {
      std::lock_guard<std::mutex> lock(state_mutex_);
      attempts = failed_attempts_;
    }
    pa_threaded_mainloop_lock(loop_);
    ConnectLocked();
    pa_threaded_mainloop_unlock(loop_);
    std::unique_lock<std::mutex> lock(state_mutex_);
    // Ends with the first finished reload, the first failed attempt or the deadline. In the latter
    // two cases the backend starts with no devices and gets them when a later connection succeeds.
    state_cv_.wait_for(lock, std::chrono::milliseconds(kServerWaitMs),
                       [&] { return reloads_done_ > 0 || failed_attempts_ > attempts; });
  }

  // --- called on any thread but the event thread -------------------------

  // The serial of a reload that starts after this call, or 0 without a
  // connection.
  uint64_t RequestReload() {
    if (!loop_) return 0;
    pa_threaded_mainloop_lock(loop_);
    uint64_t target = 0;
    if (context_ && pa_context_get_state(context_) == PA_CONTEXT_READY) {
      if (reload_) {
        // The reload in flight may have read its lists before the caller's change, so it does not
        // count. With reload 5 running, reloads_started_ is 5 and the caller gets 6, the serial of
        // the one queued here.
        reload_again_ = true;
        std::lock_guard<std::mutex> lock(state_mutex_);
        target = reloads_started_ + 1;
      } else {
        target = StartReloadLocked();
      }
    }
    pa_threaded_mainloop_unlock(loop_);
    return target;
  }

  // A lost connection also raises reloads_done_, which releases waiters early; connected_ then
  // tells them that the devices were not refreshed. Zero, the answer of RequestReload without a
  // connection, fails without waiting.
  bool WaitForReload(uint64_t target) {
    if (target == 0) return false;
    std::unique_lock<std::mutex> lock(state_mutex_);
    return state_cv_.wait_for(lock, std::chrono::milliseconds(kServerWaitMs),
                              [&] { return reloads_done_ >= target; }) &&
           connected_;
  }

  // Runs one server operation and waits for its answer; `start` issues it
  // with the userdata its callback completes. Then reloads so that reads
  // show what it did.
  Status RunOperation(const std::function<pa_operation*(pa_context*, void*)>& start, uint32_t* index = nullptr) {
    if (!loop_) return kStatusUnsupportedOperation;
    auto wait = std::make_shared<OperationWait>();
    pa_threaded_mainloop_lock(loop_);
    pa_operation* op = nullptr;
    if (context_ && pa_context_get_state(context_) == PA_CONTEXT_READY) {
      // The answer cannot arrive before the call is listed in calls_, because its callback runs on
      // the event thread, which the loop lock holds off until the unlock below.
      auto* call = new OperationCall{&calls_, wait};
      op = start(context_, call);
      if (op) {
        calls_.insert(call);
      } else {
        // Without an operation no callback will ever come to free the userdata.
        delete call;
      }
    }
    pa_threaded_mainloop_unlock(loop_);
    if (!op) return kStatusUnsupportedOperation;
    pa_operation_unref(op);
    std::unique_lock<std::mutex> lock(wait->mutex);
    // After a timeout the call stays in calls_; a late answer or the end of the connection frees
    // it.
    if (!wait->cv.wait_for(lock, std::chrono::milliseconds(kServerWaitMs), [&] { return wait->done; })) {
      return kStatusUnsupportedOperation;
    }
    if (!wait->success) return kStatusIllegalOperation;
    if (index) *index = wait->index;
    lock.unlock();
    // The reload's outcome is ignored on purpose of the status: the operation itself has
    // succeeded, even if the new lists are late.
    WaitForReload(RequestReload());
    return kStatusOk;
  }

  // --- on the event thread, or with the loop locked ----------------------

  void ConnectLocked() {
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, kClientName);
    context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), kClientName, props);
    pa_proplist_free(props);
    if (!context_) {
      ConnectionFailedLocked("cannot make a context");
      return;
    }
    pa_context_set_state_callback(context_, &Core::OnContextState, this);
    pa_context_set_subscribe_callback(context_, &Core::OnSubscription, this);
    // A null server name lets the library choose its default address, and PA_CONTEXT_NOAUTOSPAWN
    // keeps it from launching a server when none is running.
    if (pa_context_connect(context_, server_.empty() ? nullptr : server_.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) <
        0) {
      // An immediate refusal takes the same path as a later loss, so it arms the reconnect timer
      // too.
      ConnectionFailedLocked(pa_strerror(pa_context_errno(context_)));
    }
  }

  void DropContextLocked() {
    if (!context_) return;
    // The callbacks go first: disconnecting moves the context to the terminated state, which would
    // otherwise enter ConnectionFailedLocked and arm a new timer in the middle of a teardown or
    // reconnect.
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
  }

  static void OnContextState(pa_context* context, void* userdata) {
    auto* self = static_cast<Core*>(userdata);
    switch (pa_context_get_state(context)) {
      case PA_CONTEXT_READY: {
        const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                                              PA_SUBSCRIPTION_MASK_CARD | PA_SUBSCRIPTION_MASK_SERVER);
        // Subscribed before the first lists are requested, so a change that happens while they are
        // collected leads to another reload instead of being lost.
        pa_operation* op = pa_context_subscribe(context, mask, nullptr, nullptr);
        // Dropping the reference does not cancel the operation; the context keeps its own until
        // the answer.
        if (op) pa_operation_unref(op);
        {
          std::lock_guard<std::mutex> lock(self->state_mutex_);
          self->connected_ = true;
        }
        PLATFORM_LOGI("PulseAudio: connected to %s", pa_context_get_server(context));
        self->StartReloadLocked();
        break;
      }
      case PA_CONTEXT_FAILED:
      case PA_CONTEXT_TERMINATED:
        self->ConnectionFailedLocked(pa_strerror(pa_context_errno(context)));
        break;
      default:
        break;
    }
  }

  // The server is gone (or never came): no devices until a new connection,
  // which is tried again later. Runs inside the context's own callback, so
  // the context is let go from the timer, not here.
  void ConnectionFailedLocked(const char* why) {
    bool was_connected;
    {
      // Disconnected and without devices in one step: a reader never sees
      // the old devices of a connection already gone.
      std::lock_guard<std::mutex> lock(state_mutex_);
      was_connected = connected_;
      connected_ = false;
      // Lets Start stop waiting when the first connection attempt fails, since no reload will
      // finish then.
      ++failed_attempts_;
      ApplySnapshotHoldingState(PulseServerSnapshot());
    }
    if (was_connected) {
      PLATFORM_LOGE("PulseAudio: connection lost: %s", why);
    } else if (!reported_unreachable_) {
      // The flag is not cleared again, so this warning appears once per Core and the repeated
      // attempts stay quiet.
      PLATFORM_LOGW("PulseAudio: no server at %s: %s; trying again every %d ms",
                    server_.empty() ? "the default address" : server_.c_str(), why, kReconnectMs);
      reported_unreachable_ = true;
    }
    // Answers that belong to the dropped reload find reload_ null and return without effect.
    reload_.reset();
    reload_again_ = false;
    AbandonOperationsLocked();
    {
      std::lock_guard<std::mutex> lock(state_mutex_);
      // Releases everyone waiting for a started reload; they see connected_ false and report
      // failure instead of sitting out the deadline.
      reloads_done_ = reloads_started_;
    }
    state_cv_.notify_all();
    // A failed connect can be reported both by the state callback and by the return value; the
    // check keeps it to one pending timer.
    if (!reconnect_) {
      timeval when;
      // The timer takes microseconds, so the milliseconds are multiplied by 1000: 2000 ms would
      // become 2,000,000.
      pa_timeval_add(pa_gettimeofday(&when), static_cast<pa_usec_t>(kReconnectMs) * 1000);
      reconnect_ = pa_threaded_mainloop_get_api(loop_)->time_new(pa_threaded_mainloop_get_api(loop_), &when,
                                                                  &Core::OnReconnectTimer, this);
    }
  }

  // Operations of a connection that ended get no answer: their waiters
  // hear a failure now.
  void AbandonOperationsLocked() {
    // Iterates over a copy, because CompleteOperation erases each call from calls_ and would
    // invalidate the loop's iterator.
    const std::set<OperationCall*> unanswered = calls_;
    for (OperationCall* call : unanswered) CompleteOperation(call, false, kPulseNoIndex);
  }

  // Runs outside the context's callbacks, which makes this the place where the failed context can
  // be released and replaced. Clearing reconnect_ first lets a new failure in ConnectLocked arm
  // the next timer.
  static void OnReconnectTimer(pa_mainloop_api* api, pa_time_event* event, const timeval*, void* userdata) {
    auto* self = static_cast<Core*>(userdata);
    api->time_free(event);
    self->reconnect_ = nullptr;
    self->DropContextLocked();
    self->ConnectLocked();
  }

  // The kind of change and its index are ignored: each event leads to reading all the lists again,
  // which keeps the snapshot consistent as a whole.
  static void OnSubscription(pa_context*, pa_subscription_event_type_t, uint32_t, void* userdata) {
    auto* self = static_cast<Core*>(userdata);
    // A burst of changes becomes the reload in flight and at most one more.
    if (self->reload_) {
      self->reload_again_ = true;
    } else {
      self->StartReloadLocked();
    }
  }

  // Needs a ready context and no reload in flight. The four requests are only queued here and
  // answered on the event thread later, so `outstanding` can be counted up after they are issued.
  uint64_t StartReloadLocked() {
    reload_ = std::make_unique<PendingReload>();
    {
      std::lock_guard<std::mutex> lock(state_mutex_);
      reload_->serial = ++reloads_started_;
    }
    // Kept apart from reload_, which PartDoneLocked may already have released when the function
    // returns.
    const uint64_t serial = reload_->serial;
    pa_operation* ops[] = {
        pa_context_get_server_info(context_, &Core::OnServerInfo, this),
        pa_context_get_card_info_list(context_, &Core::OnCardInfo, this),
        pa_context_get_sink_info_list(context_, &Core::OnSinkInfo, this),
        pa_context_get_source_info_list(context_, &Core::OnSourceInfo, this),
    };
    for (pa_operation* op : ops) {
      if (op) {
        ++reload_->outstanding;
        pa_operation_unref(op);
      } else {
        // One request that could not be issued spoils the whole reload, but those already sent are
        // still waited for before it ends.
        reload_->failed = true;
      }
    }
    // No answer will come to finish this reload, so it is finished here; it is already marked
    // failed.
    if (reload_->outstanding == 0) PartDoneLocked(false);
    return serial;
  }

  static void OnServerInfo(pa_context*, const pa_server_info* info, void* userdata) {
    auto* self = static_cast<Core*>(userdata);
    if (!self->reload_) return;
    if (info) {
      self->reload_->snapshot.default_sink = info->default_sink_name ? info->default_sink_name : "";
      self->reload_->snapshot.default_source = info->default_source_name ? info->default_source_name : "";
    }
    // A null info is the server's way of reporting an error for this request.
    self->PartDoneLocked(info == nullptr);
  }

  static void OnCardInfo(pa_context*, const pa_card_info* info, int eol, void* userdata) {
    auto* self = static_cast<Core*>(userdata);
    if (!self->reload_) return;
    // The library calls once per entry with eol 0, then once more with a positive eol at the end
    // or a negative one on error. Only the calls with eol 0 carry an info to read.
    if (eol != 0) {
      self->PartDoneLocked(eol < 0);
      return;
    }
    PulseCardInfo card;
    card.index = info->index;
    card.name = info->name ? info->name : "";
    card.description = PropertyText(info->proplist, PA_PROP_DEVICE_DESCRIPTION);
    card.hardware = HardwareOf(info->proplist);
    self->reload_->snapshot.cards.push_back(std::move(card));
  }

  static void OnSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
    auto* self = static_cast<Core*>(userdata);
    if (!self->reload_) return;
    if (eol != 0) {
      self->PartDoneLocked(eol < 0);
      return;
    }
    self->reload_->snapshot.sinks.push_back(EndpointFromInfo(*info));
  }

  static void OnSourceInfo(pa_context*, const pa_source_info* info, int eol, void* userdata) {
    auto* self = static_cast<Core*>(userdata);
    if (!self->reload_) return;
    if (eol != 0) {
      self->PartDoneLocked(eol < 0);
      return;
    }
    PulseEndpointInfo source = EndpointFromInfo(*info);
    // For a source that is not a sink's monitor the library reports its invalid index here.
    source.monitor_of_sink = info->monitor_of_sink;
    self->reload_->snapshot.sources.push_back(std::move(source));
  }

  // Called once per answered request. With four issued, the count goes 4, 3, 2, 1 and the last
  // call falls through to finish the reload; the direct call from StartReloadLocked arrives with 0
  // and skips the decrement.
  void PartDoneLocked(bool failed) {
    if (failed) reload_->failed = true;
    if (reload_->outstanding > 0 && --reload_->outstanding > 0) return;
    // Moved out first, so that reload_ is free again when a queued reload starts below.
    std::unique_ptr<PendingReload> done = std::move(reload_);
    // A list the server would not give leaves the devices as they were.
    if (!done->failed) ApplySnapshotLocked(done->snapshot);
    {
      std::lock_guard<std::mutex> lock(state_mutex_);
      // Advanced for failed reloads too, otherwise their waiters would hang until the deadline.
      // The maximum keeps the counter from going backwards.
      reloads_done_ = std::max(reloads_done_, done->serial);
    }
    state_cv_.notify_all();
    // Events and requests that came in meanwhile share this single follow-up reload. The flag is
    // cleared before it starts, so later ones can queue another.
    if (reload_again_) {
      reload_again_ = false;
      StartReloadLocked();
    }
  }

  // Maps the snapshot and tells the listeners of every property that
  // changed.
  void ApplySnapshotLocked(const PulseServerSnapshot& snapshot) {
    std::lock_guard<std::mutex> lock(state_mutex_);
    ApplySnapshotHoldingState(snapshot);
  }

  // With state_mutex_ held.
  void ApplySnapshotHoldingState(const PulseServerSnapshot& snapshot) {
    // A copy, not a reference, because Update changes the map that the comparison still needs in
    // its old form.
    const std::vector<PulseDevice> before = map_.devices();
    const ObjectId input_before = map_.default_input();
    const ObjectId output_before = map_.default_output();
    map_.Update(snapshot);
    default_sink_name_ = snapshot.default_sink;
    const std::vector<PulseDevice>& after = map_.devices();
    // Compares position by position, so a changed order counts as a changed device list as well.
    auto same_ids = [&] {
      if (before.size() != after.size()) return false;
      for (size_t i = 0; i < before.size(); ++i) {
        if (before[i].id != after[i].id) return false;
      }
      return true;
    };
    if (!same_ids()) NotifyLocked(kSystemObject, kPropertyDevices, kScopeGlobal);
    if (map_.default_input() != input_before) NotifyLocked(kSystemObject, kPropertyDefaultInputDevice, kScopeGlobal);
    if (map_.default_output() != output_before) {
      NotifyLocked(kSystemObject, kPropertyDefaultOutputDevice, kScopeGlobal);
    }
    for (const PulseDevice& old : before) {
      const PulseDevice* now = map_.Find(old.id);
      // A device that disappeared, like one that is new, is announced only through the device
      // list; property changes are told for devices present on both sides.
      if (!now) continue;
      for (uint32_t scope : {kScopeInput, kScopeOutput}) {
        const PulseDirection* a = old.Direction(scope);
        const PulseDirection* b = now->Direction(scope);
        // A direction that came or went has no earlier or later value to compare with.
        if (!a || !b) continue;
        if (a->rate != b->rate) NotifyLocked(old.id, kPropertyNominalSampleRate, scope);
        if (a->volumes != b->volumes) NotifyLocked(old.id, kPropertyVolumeScalar, scope);
        if (a->muted != b->muted) NotifyLocked(old.id, kPropertyMute, scope);
      }
    }
  }

  void NotifyLocked(ObjectId object, uint32_t selector, uint32_t scope) {
    listeners_.Notify(object, selector, scope);
  }


  // --- state reads (any thread) ------------------------------------------

  bool HasDevice(ObjectId id) const {
    std::lock_guard<std::mutex> lock(state_mutex_);
    return map_.Find(id) != nullptr;
  }

  // The sink or source a unit of that direction binds to; empty when the
  // device lacks the direction.
  std::string EndpointOf(ObjectId id, bool input) const {
    // The lookup and the copy of the name happen under one lock, because the next snapshot may
    // replace the device that `d` points to.
    std::lock_guard<std::mutex> lock(state_mutex_);
    const PulseDevice* d = map_.Find(id);
    const PulseDirection* direction = d ? d->Direction(input ? kScopeInput : kScopeOutput) : nullptr;
    return direction ? direction->endpoint : std::string();
  }

  // Set in Start, before the backend hands the Core to any unit, and not changed afterwards until
  // destruction, so it is read without a lock.
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;  // loop lock
  const std::string server_;
  pa_time_event* reconnect_ = nullptr;         // loop lock
  std::unique_ptr<PendingReload> reload_;      // loop lock
  std::set<OperationCall*> calls_;             // loop lock
  bool reload_again_ = false;                  // loop lock
  bool reported_unreachable_ = false;          // loop lock

  // Guards the members from here down to default_sink_name_. ApplySnapshotHoldingState runs on the
  // event thread with it held, so holding it during a server wait would block the very reload
  // being waited for.
  mutable std::mutex state_mutex_;
  std::condition_variable state_cv_;
  PulseDeviceMap map_{kFirstDeviceId};
  bool connected_ = false;
  uint64_t failed_attempts_ = 0;
  // Never lower than reloads_done_. A serial is the value right after the increment, so the first
  // reload is 1 and 0 stays free to mean that there is none.
  uint64_t reloads_started_ = 0;
  uint64_t reloads_done_ = 0;
  PropertyListenerList listeners_;
  // Plain pointers, valid because a unit removes itself in Stop, which its destructor calls.
  std::set<const PulseUnit*> running_;
  std::string default_sink_name_;  // state mutex

  // The loopback driver's modules while it is installed; driver mutex.
  std::mutex driver_mutex_;
  // kPulseNoModule means not loaded. The sink's index also tells RescanLoopbackDriver whether the
  // driver is installed.
  uint32_t driver_sink_module_ = kPulseNoModule;
  uint32_t driver_link_module_ = kPulseNoModule;
};

// The unit whose I/O thread this is: input renders are valid only there.
thread_local const PulseUnit* t_current_pulse_unit = nullptr;

// One HAL output unit: a record stream (input) or a playback stream
// (output) on the device's source or sink, driven by its own I/O thread.
class PulseUnit final : public UnitInstance {
 public:
  // Sharing the Core lets a unit outlive the backend object that created it without losing the
  // event loop its stream depends on.
  explicit PulseUnit(std::shared_ptr<PulseAudioBackend::Core> core) : core_(std::move(core)) {}

  ~PulseUnit() override {
    Stop();
    // Stopped from its own callback and never started again: the thread
    // has returned or is about to.
    if (thread_.joinable()) {
      if (thread_.get_id() == std::this_thread::get_id()) {
        // Disposed from that callback: the I/O loop leaves without touching
        // the unit, and the reaper joins the thread.
        if (gone_) *gone_ = true;
        ThreadReaper::Reap(std::move(thread_));
      } else {
        thread_.join();
      }
    }
  }

  Status SetProperty(uint32_t property, uint32_t scope, uint32_t element, const void* data,
                     uint32_t size) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // The current initialized and running states are passed along for the decision whether a
    // change is allowed. The device check takes the Core's state mutex inside mutex_, so code
    // holding the state mutex must not call into a unit.
    return ApplyUnitProperty(&settings_, property, scope, element, data, size, initialized_, running_,
                             [this](ObjectId id) { return core_->HasDevice(id); });
  }

  // Only validates the settings; the stream is opened in Start. The checks go from the device to
  // its directions and then the formats, so the status names the first thing that stands in the
  // way. Repeated calls succeed without checking again.
  Status Initialize() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (initialized_) return kStatusOk;
    if (settings_.device == 0) return kStatusUnitNoDevice;
    if (!core_->HasDevice(settings_.device)) return kStatusBadDevice;
    // One stream per unit: capture and playout are separate units here.
    if (settings_.enable_input && settings_.enable_output) return kStatusUnsupportedOperation;
    if ((settings_.enable_input && core_->EndpointOf(settings_.device, true).empty()) ||
        (settings_.enable_output && core_->EndpointOf(settings_.device, false).empty())) {
      return kStatusUnitNoConnection;
    }
    const Status status = CheckUnitSettings(settings_);
    if (status != kStatusOk) return status;
    initialized_ = true;
    return kStatusOk;
  }

  Status Uninitialize() override {
    // Before the lock, because Stop takes the same non-recursive mutex itself.
    Stop();
    std::lock_guard<std::mutex> lock(mutex_);
    initialized_ = false;
    return kStatusOk;
  }

  // Sets up all that the I/O thread reads, opens the stream and only then starts the thread.
  // mutex_ stays held while the stream opens, so another control call can block for up to the
  // server deadline.
  Status Start() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialized_) return kStatusUnitUninitialized;
    if (running_) return kStatusOk;
    if (thread_.joinable()) thread_.join();  // stopped from its own callback earlier
    capture_ = settings_.enable_input;
    // Looked up again, since the device may have gone since Initialize.
    const std::string endpoint = core_->EndpointOf(settings_.device, capture_);
    if (endpoint.empty()) return kStatusBadDevice;
    format_ = capture_ ? settings_.input_format : settings_.output_format;
    frames_ = UnitCycleFrames(settings_, PulseAudioBackend::kCycleMs);
    // One cycle in bytes, the unit in which audio is moved: 480 frames of 16-bit stereo at 4 bytes
    // each give 1920.
    cycle_bytes_ = frames_ * format_.bytes_per_frame;
    // Left-over audio from an earlier run must not be handed out as new.
    pending_.clear();
    failing_ = false;
    stopping_ = false;
    const Status status = OpenStream(endpoint);
    if (status != kStatusOk) return status;
    {
      std::lock_guard<std::mutex> core_lock(core_->state_mutex_);
      core_->running_.insert(this);
    }
    running_ = true;
    thread_ = std::thread([this] { Run(); });
    return kStatusOk;
  }

  // May be called from any thread, including the unit's own callback. From elsewhere it returns
  // once the I/O thread has ended; from the callback it cannot join itself, so thread_ stays
  // joinable for a later Start or the destructor.
  Status Stop() override {
    std::thread thread;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!running_) return kStatusOk;
      running_ = false;
      {
        // stopping_ is atomic, yet it is set under signal_mutex_ so that the I/O thread cannot
        // test it, miss the change and then sleep through the notification.
        std::lock_guard<std::mutex> signal_lock(signal_mutex_);
        stopping_ = true;
      }
      signal_cv_.notify_all();
      if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread = std::move(thread_);
    }
    // Joined after mutex_ is released, because the callback still running on that thread may be
    // inside a control call that needs the mutex.
    if (thread.joinable()) thread.join();
    // Only after the join, since the I/O thread uses stream_ until it ends. When stopped from the
    // callback, Run checks stopping_ or gone before it touches the stream again.
    CloseStream();
    std::lock_guard<std::mutex> core_lock(core_->state_mutex_);
    core_->running_.erase(this);
    return kStatusOk;
  }

  // Copies from the front of pending_ without consuming it: Run removes the cycle after the
  // callback returns, so a second call within one callback gets the same audio.
  Status Render(uint32_t*, const AudioTimeStamp*, uint32_t bus, uint32_t frames, AudioBufferList* io) override {
    // Only the I/O thread may read pending_, which has no lock. The thread-local pointer also
    // keeps one unit's callback from rendering another unit.
    if (t_current_pulse_unit != this) return kStatusUnitCannotDoInCurrentContext;
    if (bus != kInputBus || !capture_) return kStatusUnitInvalidElement;
    // Set for the single callback that reports a dead stream; this status is how the owner learns
    // that the capture has ended.
    if (failing_) return kStatusUnitNoConnection;
    const uint32_t bytes = frames * format_.bytes_per_frame;
    // Run guarantees one full cycle in pending_ during a callback, so limiting frames to frames_
    // keeps the copy inside it.
    if (frames > frames_ || io->number_buffers < 1 || !io->buffers[0].data || io->buffers[0].data_byte_size < bytes) {
      return kStatusUnitInvalidParameter;
    }
    std::memcpy(io->buffers[0].data, pending_.data(), bytes);
    io->buffers[0].data_byte_size = bytes;
    io->buffers[0].number_channels = format_.channels_per_frame;
    return kStatusOk;
  }

 private:
  // Opens the stream on the named sink or source and waits until it is ready, has failed or the
  // deadline passes. On failure it leaves stream_ null, so Start can simply return the status.
  Status OpenStream(const std::string& endpoint) {
    pa_threaded_mainloop* loop = core_->loop_;
    if (!loop) return kStatusUnitNoConnection;
    pa_sample_spec spec;
    spec.format = (format_.format_flags & kFormatFlagIsFloat) ? PA_SAMPLE_FLOAT32LE : PA_SAMPLE_S16LE;
    spec.rate = static_cast<uint32_t>(format_.sample_rate);
    spec.channels = static_cast<uint8_t>(format_.channels_per_frame);
    pa_threaded_mainloop_lock(loop);
    pa_context* context = core_->context_;
    if (!context || pa_context_get_state(context) != PA_CONTEXT_READY) {
      pa_threaded_mainloop_unlock(loop);
      return kStatusUnitNoConnection;
    }
    stream_ = pa_stream_new(context, capture_ ? "Qumo capture" : "Qumo playout", &spec, nullptr);
    if (!stream_) {
      // The library refuses to make a stream for a sample spec it considers invalid, for example
      // an unsupported rate.
      pa_threaded_mainloop_unlock(loop);
      return kStatusUnitFormatNotSupported;
    }
    stream_state_ = PA_STREAM_UNCONNECTED;
    pa_stream_set_state_callback(stream_, &PulseUnit::OnStreamState, this);
    pa_buffer_attr attr;
    // The largest 32-bit value leaves this choice to the server, as it does for prebuf below.
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.prebuf = static_cast<uint32_t>(-1);
    // Pulled one cycle at a time; playout keeps a few cycles queued.
    attr.fragsize = cycle_bytes_;
    attr.minreq = cycle_bytes_;
    // With cycles of 1920 bytes this asks for 7680 queued, which is 40 ms at 48 kHz and 4 bytes
    // per frame.
    attr.tlength = cycle_bytes_ * 4;
    // DONT_MOVE ties the stream to its device, so it ends with the device instead of continuing on
    // another one. ADJUST_LATENCY asks the server to fit the device's own buffering to the sizes
    // above.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    int result;
    if (capture_) {
      pa_stream_set_read_callback(stream_, &PulseUnit::OnStreamIo, this);
      result = pa_stream_connect_record(stream_, endpoint.c_str(), &attr, flags);
    } else {
      pa_stream_set_write_callback(stream_, &PulseUnit::OnStreamIo, this);
      result = pa_stream_connect_playback(stream_, endpoint.c_str(), &attr, flags, nullptr, nullptr);
    }
    // The state callback needs the loop lock to run, so the wait below has to happen without it.
    pa_threaded_mainloop_unlock(loop);
    bool ready = false;
    if (result >= 0) {
      std::unique_lock<std::mutex> lock(signal_mutex_);
      signal_cv_.wait_for(lock, std::chrono::milliseconds(PulseAudioBackend::kServerWaitMs), [&] {
        return stream_state_ == PA_STREAM_READY || stream_state_ == PA_STREAM_FAILED ||
               stream_state_ == PA_STREAM_TERMINATED;
      });
      ready = stream_state_ == PA_STREAM_READY;
    }
    if (!ready) {
      PLATFORM_LOGW("PulseAudio: cannot open a stream on %s", endpoint.c_str());
      CloseStream();
      return kStatusUnitNoConnection;
    }
    return kStatusOk;
  }

  void CloseStream() {
    pa_threaded_mainloop* loop = core_->loop_;
    if (!loop) return;
    pa_threaded_mainloop_lock(loop);
    if (stream_) {
      // The callbacks are detached under the loop lock, so once this block is left the event
      // thread no longer reaches the unit, which may be destroyed next.
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_set_write_callback(stream_, nullptr, nullptr);
      if (pa_stream_get_state(stream_) == PA_STREAM_READY) pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
      stream_ = nullptr;
    }
    pa_threaded_mainloop_unlock(loop);
  }

  // Runs on the event thread. It serves both OpenStream, which waits for stream_state_, and Run,
  // which is woken to notice that a stream has ended.
  static void OnStreamState(pa_stream* stream, void* userdata) {
    auto* self = static_cast<PulseUnit*>(userdata);
    {
      std::lock_guard<std::mutex> lock(self->signal_mutex_);
      self->stream_state_ = pa_stream_get_state(stream);
      self->wake_ = true;
    }
    self->signal_cv_.notify_all();
  }

  // Moves no audio itself: the owner's callback runs on the I/O thread and cannot delay the event
  // thread that serves the other streams.
  static void OnStreamIo(pa_stream*, size_t, void* userdata) {
    auto* self = static_cast<PulseUnit*>(userdata);
    {
      std::lock_guard<std::mutex> lock(self->signal_mutex_);
      self->wake_ = true;
    }
    self->signal_cv_.notify_all();
  }

  // Each round takes what the stream has under the loop lock, releases it, calls the owner one
  // cycle at a time and sleeps until woken. The loop lock is never held during a callback, so the
  // owner may call Stop or set properties from there.
  void Run() {
    SetCurrentThreadName(kPulseIoThreadName);
    t_current_pulse_unit = this;
    bool gone = false;
    gone_ = &gone;
    pa_threaded_mainloop* loop = core_->loop_;
    std::vector<uint8_t> out(cycle_bytes_);
    uint64_t cycle = 0;
    // One second of audio in bytes: 48000 Hz with 4 bytes per frame gives 192000.
    const size_t max_pending =
        static_cast<size_t>(format_.sample_rate * kMaxPendingCaptureMs / 1000.0) * format_.bytes_per_frame;
    while (!stopping_) {
      {
        std::lock_guard<std::mutex> lock(signal_mutex_);
        // Cleared before the stream is looked at. Data arriving after that sets it again and the
        // wait below returns at once; clearing it later could lose that signal.
        wake_ = false;
      }
      bool good;
      size_t writable = 0;
      pa_threaded_mainloop_lock(loop);
      good = PA_STREAM_IS_GOOD(pa_stream_get_state(stream_));
      if (good && capture_) {
        while (pa_stream_readable_size(stream_) > 0) {
          const void* data = nullptr;
          size_t bytes = 0;
          // Zero bytes means there is nothing to read, and in that case the fragment must not be
          // dropped either.
          if (pa_stream_peek(stream_, &data, &bytes) < 0 || bytes == 0) break;
          const auto* begin = static_cast<const uint8_t*>(data);
          if (begin) {
            pending_.insert(pending_.end(), begin, begin + bytes);
          } else {
            pending_.insert(pending_.end(), bytes, 0);  // a hole in the stream is silence
          }
          pa_stream_drop(stream_);
        }
      } else if (good) {
        writable = pa_stream_writable_size(stream_);
      }
      pa_threaded_mainloop_unlock(loop);
      if (!good) {
        // When a stop is under way the end of the stream is expected and is not reported.
        if (!stopping_) ReportFailure();
        return;
      }
      if (pending_.size() > max_pending) {
        // Rounded down to whole cycles, so frames stay aligned. With 195000 bytes pending, a limit
        // of 192000 and cycles of 1920, the excess of 3000 becomes one cycle, leaving 193080, less
        // than one cycle above the limit.
        const size_t excess = (pending_.size() - max_pending) / cycle_bytes_ * cycle_bytes_;
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(excess));
      }
      while (capture_ && !stopping_ && pending_.size() >= cycle_bytes_) {
        // No buffers are passed for capture; the owner fetches the cycle with Render from inside
        // the callback.
        CallBack(cycle++, nullptr);
        // The unit has been destroyed by the callback, so no member may be touched; `gone` is a
        // local for that reason.
        if (gone) return;
        pending_.erase(pending_.begin(), pending_.begin() + cycle_bytes_);
      }
      while (!capture_ && !stopping_ && writable >= cycle_bytes_) {
        // A callback that writes nothing then plays silence rather than repeating the previous
        // cycle.
        std::fill(out.begin(), out.end(), 0);
        AudioBufferList list;
        list.number_buffers = 1;
        list.buffers[0] = AudioBuffer{format_.channels_per_frame, cycle_bytes_, out.data()};
        CallBack(cycle++, &list);
        if (gone) return;
        if (stopping_) break;  // stopped from the callback: the stream is gone
        pa_threaded_mainloop_lock(loop);
        // With no free function given, the library copies the data, so `out` can be reused for the
        // next cycle.
        if (pa_stream_write(stream_, out.data(), cycle_bytes_, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
          // Ends this loop; the next round checks the stream's state and reports it if it has
          // failed.
          writable = 0;
        } else {
          writable = pa_stream_writable_size(stream_);
        }
        pa_threaded_mainloop_unlock(loop);
      }
      std::unique_lock<std::mutex> lock(signal_mutex_);
      // The 200 ms limit makes the loop look at the stream again even without a wake-up.
      signal_cv_.wait_for(lock, std::chrono::milliseconds(200), [&] { return wake_ || stopping_; });
    }
  }

  void CallBack(uint64_t cycle, AudioBufferList* list) {
    uint32_t flags = 0;
    AudioTimeStamp stamp;
    // Counts the frames of cycles handed out: with 480 frames, cycle 3 starts at 1440. Capture
    // audio dropped as too old does not advance it.
    stamp.sample_time = static_cast<double>(cycle) * frames_;
    stamp.host_time_nanos = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
    const RenderCallback& callback = capture_ ? settings_.input_callback : settings_.render_callback;
    if (callback.proc) {
      callback.proc(callback.ref_con, &flags, &stamp, capture_ ? kInputBus : kOutputBus, frames_, list);
    }
  }

  // The device went away or the server died: said once, then no more
  // callbacks until the owner stops and starts the unit again.
  void ReportFailure() {
    PLATFORM_LOGE("PulseAudio: %s stream of device %u ended: the device or the server is gone",
                  capture_ ? "capture" : "playout", settings_.device);
    // Playout has no further signal to its owner beyond the log line; its thread ends without
    // another callback.
    if (!capture_) return;
    failing_ = true;
    // The owner's callback will call Render as usual and get kStatusUnitNoConnection from it,
    // because failing_ is set.
    CallBack(0, nullptr);
  }

  const std::shared_ptr<PulseAudioBackend::Core> core_;
  std::mutex mutex_;  // control calls
  // Written only while no I/O thread runs; read by it.
  UnitSettings settings_;
  bool initialized_ = false;
  bool running_ = false;
  bool capture_ = false;
  StreamDescription format_;
  uint32_t frames_ = 0;
  uint32_t cycle_bytes_ = 0;
  bool failing_ = false;
  std::vector<uint8_t> pending_;  // captured, not yet handed out
  pa_stream* stream_ = nullptr;   // loop lock
  std::thread thread_;
  // The running I/O loop's flag, set when a callback disposes of the unit;
  // used on the I/O thread only.
  bool* gone_ = nullptr;

  // Wakes the I/O thread: stream state, data or room, stop.
  std::mutex signal_mutex_;
  std::condition_variable signal_cv_;
  bool wake_ = false;
  pa_stream_state_t stream_state_ = PA_STREAM_UNCONNECTED;
  std::atomic<bool> stopping_{false};
};

PulseAudioBackend::PulseAudioBackend(const std::string& server) : core_(std::make_shared<Core>(server)) {
  // Blocks for a bounded time and does not fail: without a server the object exists with no
  // devices while the Core keeps trying to connect.
  core_->Start();
}

PulseAudioBackend::~PulseAudioBackend() = default;

bool PulseAudioBackend::connected() const {
  std::lock_guard<std::mutex> lock(core_->state_mutex_);
  return core_->connected_;
}

// True only when a reload that began after this call finished in time and the connection is still
// up. It does not tell whether the server gave all the lists.
bool PulseAudioBackend::Refresh() { return core_->WaitForReload(core_->RequestReload()); }

uint32_t PulseAudioBackend::LoadModule(const std::string& name, const std::string& arguments) {
  uint32_t index = kPulseNoModule;
  const Status status = core_->RunOperation(
      [&](pa_context* c, void* userdata) {
        return pa_context_load_module(c, name.c_str(), arguments.c_str(), &OnOperationIndex, userdata);
      },
      &index);
  return status == kStatusOk ? index : kPulseNoModule;
}

bool PulseAudioBackend::UnloadModule(uint32_t index) {
  return core_->RunOperation([&](pa_context* c, void* userdata) {
    return pa_context_unload_module(c, index, &OnOperationSuccess, userdata);
  }) == kStatusOk;
}

// driver_mutex_ is held throughout, so two rescans cannot both load the modules. Installing again
// while the sink is loaded does nothing, even if the spec differs.
Status PulseAudioBackend::RescanLoopbackDriver(const LoopbackDriverSpec& spec) {
  std::lock_guard<std::mutex> lock(core_->driver_mutex_);
  if (!spec.installed) {
    bool ok = true;
    // The link goes before the sink it reads from. The unload is the left operand of &&, so the
    // second one runs even if the first failed.
    if (core_->driver_link_module_ != kPulseNoModule) ok = UnloadModule(core_->driver_link_module_) && ok;
    if (core_->driver_sink_module_ != kPulseNoModule) ok = UnloadModule(core_->driver_sink_module_) && ok;
    core_->driver_link_module_ = core_->driver_sink_module_ = kPulseNoModule;
    return ok ? kStatusOk : kStatusIllegalOperation;
  }
  if (core_->driver_sink_module_ != kPulseNoModule) return kStatusOk;
  // Written as a negated comparison so that a NaN rate is refused too.
  if (!(spec.sample_rate > 0) || spec.channels == 0) return kStatusBadParameter;
  std::string real_sink;
  {
    std::lock_guard<std::mutex> state(core_->state_mutex_);
    // Read before the sink is loaded, because the reload after loading may bring a new default.
    // The lock ends with the block, since LoadModule waits for that reload.
    real_sink = core_->default_sink_name_;
  }
  const uint32_t sink = LoadModule(
      "module-null-sink", std::string("sink_name=") + kDriverSinkName +
                              " rate=" + std::to_string(static_cast<int64_t>(spec.sample_rate)) +
                              " channels=" + std::to_string(spec.channels) +
                              " sink_properties='device.description=\"" + kLoopbackDriverDeviceName + "\"'");
  if (sink == kPulseNoModule) return kStatusIllegalOperation;
  core_->driver_sink_module_ = sink;
  // The user keeps hearing what goes to the driver: its monitor plays on
  // the real sink that was the default before the driver came.
  if (!real_sink.empty() && real_sink != kDriverSinkName) {
    core_->driver_link_module_ = LoadModule("module-loopback", std::string("source=") + kDriverSinkName +
                                                                   ".monitor sink=" + real_sink +
                                                                   " source_dont_move=true sink_dont_move=true");
  }
  return kStatusOk;
}

std::vector<uint32_t> PulseAudioBackend::ModulesOfDevice(ObjectId id) const {
  std::lock_guard<std::mutex> lock(core_->state_mutex_);
  const PulseDevice* d = core_->map_.Find(id);
  return d ? d->modules : std::vector<uint32_t>();
}

std::vector<ObjectId> PulseAudioBackend::devices() const {
  std::lock_guard<std::mutex> lock(core_->state_mutex_);
  std::vector<ObjectId> ids;
  for (const PulseDevice& d : core_->map_.devices()) ids.push_back(d.id);
  return ids;
}

size_t PulseAudioBackend::running_units() const {
  std::lock_guard<std::mutex> lock(core_->state_mutex_);
  return core_->running_.size();
}

// Name, transport type, rate, liveness and stream configuration exist in each scope, while data
// source, volume and mute need the device to have that direction.
bool PulseAudioBackend::HasProperty(ObjectId object, const PropertyAddress& a) {
  if (object == kSystemObject) {
    return a.selector == kPropertyDevices || a.selector == kPropertyDefaultInputDevice ||
           a.selector == kPropertyDefaultOutputDevice;
  }
  std::lock_guard<std::mutex> lock(core_->state_mutex_);
  const PulseDevice* device = core_->map_.Find(object);
  if (!device) return false;
  const PulseDirection* d = device->Direction(a.scope);
  switch (a.selector) {
    case kPropertyName:
    case kPropertyTransportType:
    case kPropertyNominalSampleRate:
    case kPropertyDeviceIsAlive:
    case kPropertyStreamConfiguration:
      return true;
    case kPropertyDataSource:
      return d && d->data_source != 0;
    case kPropertyVolumeScalar:
      // Allows the main element and one element per channel: a stereo direction accepts up to
      // element 2.
      return d && a.element <= d->channels;
    case kPropertyMute:
      return d && a.element == kElementMain;
    default:
      return false;
  }
}

Status PulseAudioBackend::IsPropertySettable(ObjectId object, const PropertyAddress& a, bool* settable) {
  // The status separates an object that does not exist from an existing one without this property.
  if (!HasProperty(object, a)) return object == kSystemObject || core_->HasDevice(object) ? kStatusUnknownProperty
                                                                                          : kStatusBadObject;
  if (settable) {
    *settable = a.selector == kPropertyDefaultInputDevice || a.selector == kPropertyDefaultOutputDevice ||
                a.selector == kPropertyVolumeScalar || a.selector == kPropertyMute;
  }
  return kStatusOk;
}

Status PulseAudioBackend::GetPropertyDataSize(ObjectId object, const PropertyAddress& a, uint32_t* size) {
  // Checked before the lock below, as both helpers take state_mutex_, which is not recursive.
  if (!HasProperty(object, a)) return object == kSystemObject || core_->HasDevice(object) ? kStatusUnknownProperty
                                                                                          : kStatusBadObject;
  std::lock_guard<std::mutex> lock(core_->state_mutex_);
  if (object == kSystemObject) {
    *size = a.selector == kPropertyDevices ? static_cast<uint32_t>(core_->map_.devices().size() * sizeof(ObjectId))
                                           : sizeof(ObjectId);
    return kStatusOk;
  }
  const PulseDevice* device = core_->map_.Find(object);
  // The device may have vanished between the check above and taking the lock, so it is looked up
  // again.
  if (!device) return kStatusBadObject;
  switch (a.selector) {
    case kPropertyName:
      *size = static_cast<uint32_t>(device->name.size() + 1);
      break;
    case kPropertyNominalSampleRate:
      *size = sizeof(double);
      break;
    case kPropertyVolumeScalar:
      *size = sizeof(float);
      break;
    case kPropertyStreamConfiguration:
      *size = static_cast<uint32_t>(AudioBufferListSize(device->Direction(a.scope) ? 1 : 0));
      break;
    default:
      *size = sizeof(uint32_t);
  }
  return kStatusOk;
}

Status PulseAudioBackend::GetPropertyData(ObjectId object, const PropertyAddress& a, uint32_t* io_size, void* data) {
  uint32_t needed = 0;
  // Also rejects unknown objects and properties, so the code below handles just the selectors that
  // HasProperty accepts.
  const Status size_status = GetPropertyDataSize(object, a, &needed);
  if (size_status != kStatusOk) return size_status;
  std::lock_guard<std::mutex> lock(core_->state_mutex_);
  auto put = [&](const auto& v) { return PutPropertyValue(v, io_size, data); };
  const PulseDeviceMap& map = core_->map_;
  if (object == kSystemObject) {
    if (a.selector == kPropertyDefaultInputDevice) return put(map.default_input());
    if (a.selector == kPropertyDefaultOutputDevice) return put(map.default_output());
    // The device list is the only system property left at this point.
    std::vector<ObjectId> ids;
    for (const PulseDevice& d : map.devices()) ids.push_back(d.id);
    return PutDeviceList(ids, io_size, data);
  }
  const PulseDevice* device = map.Find(object);
  if (!device) return kStatusBadObject;
  const PulseDirection* d = device->Direction(a.scope);
  switch (a.selector) {
    case kPropertyName:
      return PutNameProperty(device->name, io_size, data);
    case kPropertyDataSource:
      return d ? put(d->data_source) : kStatusUnknownProperty;
    case kPropertyTransportType:
      return put(device->transport_type);
    case kPropertyDeviceIsAlive:
      // Constant, because a device that has gone is no longer in the map and was answered with
      // kStatusBadObject above.
      return put(uint32_t{1});
    case kPropertyMute:
      return d ? put(uint32_t{d->muted ? 1u : 0u}) : kStatusUnknownProperty;
    case kPropertyVolumeScalar: {
      // HasProperty compared the element with `channels`; the index below goes into `volumes`, so
      // its own size has to bound it.
      if (!d || a.element > d->volumes.size()) return kStatusUnknownProperty;
      const float v = a.element == kElementMain ? PulseMainVolumeScalar(d->volumes)
                                                : PulseVolumeScalar(d->volumes[a.element - 1]);
      return put(v);
    }
    case kPropertyNominalSampleRate: {
      // The rate can be asked in any scope. When the scope names no direction, the output's rate
      // is preferred and the input's is used for devices without output.
      const PulseDirection* rated = d ? d : (device->output.present ? &device->output : &device->input);
      return put(static_cast<double>(rated->rate));
    }
    case kPropertyStreamConfiguration:
      return PutStreamConfiguration(d != nullptr, d ? d->channels : 0, io_size, data);
    default:
      return kStatusUnknownProperty;
  }
}

Status PulseAudioBackend::SetPropertyData(ObjectId object, const PropertyAddress& a, uint32_t size,
                                          const void* data) {
  bool settable = false;
  const Status status = IsPropertySettable(object, a, &settable);
  if (status != kStatusOk) return status;
  if (!settable) return kStatusIllegalOperation;
  if (a.selector == kPropertyDefaultInputDevice || a.selector == kPropertyDefaultOutputDevice) {
    if (size != sizeof(ObjectId)) return kStatusBadPropertySize;
    ObjectId id;
    std::memcpy(&id, data, sizeof id);
    const bool input = a.selector == kPropertyDefaultInputDevice;
    // The new default must offer the requested direction; an empty endpoint covers both an unknown
    // device and one lacking that direction.
    const std::string endpoint = core_->EndpointOf(id, input);
    if (endpoint.empty()) return kStatusBadDevice;
    return core_->RunOperation([&](pa_context* c, void* userdata) {
      return input ? pa_context_set_default_source(c, endpoint.c_str(), &OnOperationSuccess, userdata)
                   : pa_context_set_default_sink(c, endpoint.c_str(), &OnOperationSuccess, userdata);
    });
  }
  // Copied so that state_mutex_ is free before RunOperation, whose reload takes it on the event
  // thread. The endpoint name used below lives in this copy.
  PulseDirection direction;
  {
    std::lock_guard<std::mutex> lock(core_->state_mutex_);
    const PulseDevice* device = core_->map_.Find(object);
    const PulseDirection* d = device ? device->Direction(a.scope) : nullptr;
    if (!d) return kStatusBadObject;
    direction = *d;
  }
  const std::string& name = direction.endpoint;
  if (a.selector == kPropertyMute) {
    if (size != sizeof(uint32_t)) return kStatusBadPropertySize;
    uint32_t v;
    std::memcpy(&v, data, sizeof v);
    // Any nonzero value mutes, not just 1.
    const int mute = v != 0 ? 1 : 0;
    return core_->RunOperation([&](pa_context* c, void* userdata) {
      return direction.is_sink ? pa_context_set_sink_mute_by_name(c, name.c_str(), mute, &OnOperationSuccess, userdata)
                               : pa_context_set_source_mute_by_name(c, name.c_str(), mute, &OnOperationSuccess,
                                                                    userdata);
    });
  }
  if (size != sizeof(float)) return kStatusBadPropertySize;
  float scalar;
  std::memcpy(&scalar, data, sizeof scalar);
  pa_cvolume volume;
  pa_cvolume_init(&volume);
  volume.channels = static_cast<uint8_t>(std::min<size_t>(direction.volumes.size(), PA_CHANNELS_MAX));
  for (uint8_t c = 0; c < volume.channels; ++c) {
    // The server takes all channels at once, so those not addressed are sent back with their last
    // known volume. Element 2 changes values[1] and leaves values[0]; the main element sets them
    // all alike.
    volume.values[c] = a.element == kElementMain || a.element == c + 1u ? PulseVolumeFromScalar(scalar)
                                                                       : direction.volumes[c];
  }
  // Catches a direction without volume channels and values outside the library's range before
  // anything is sent.
  if (!pa_cvolume_valid(&volume)) return kStatusIllegalOperation;
  return core_->RunOperation([&](pa_context* c, void* userdata) {
    return direction.is_sink ? pa_context_set_sink_volume_by_name(c, name.c_str(), &volume, &OnOperationSuccess,
                                                                  userdata)
                             : pa_context_set_source_volume_by_name(c, name.c_str(), &volume, &OnOperationSuccess,
                                                                    userdata);
  });
}

Status PulseAudioBackend::AddPropertyListener(ObjectId object, const PropertyAddress& address,
                                              std::shared_ptr<DispatchQueue> queue, PropertyListenerBlock block) {
  // Looking up the object and adding the listener under one lock means no snapshot can remove the
  // device in between.
  std::lock_guard<std::mutex> lock(core_->state_mutex_);
  if (object != kSystemObject && !core_->map_.Find(object)) return kStatusBadObject;
  core_->listeners_.Add(object, address, std::move(queue), std::move(block));
  return kStatusOk;
}

Status PulseAudioBackend::RemovePropertyListener(ObjectId object, const PropertyAddress& address,
                                                 const std::shared_ptr<DispatchQueue>& queue,
                                                 const PropertyListenerBlock& block) {
  std::lock_guard<std::mutex> lock(core_->state_mutex_);
  // Tried before the object is looked up, so a listener on a device that has since vanished can
  // still be removed.
  if (core_->listeners_.Remove(object, address, queue, block)) return kStatusOk;
  return core_->map_.Find(object) || object == kSystemObject ? kStatusUnknownProperty : kStatusBadObject;
}

AudioComponent PulseAudioBackend::FindNextComponent(AudioComponent after, const ComponentDescription& d) {
  return FindHalOutputComponent(after, d);
}

// Gives the caller a raw pointer to a new unit. The unit shares the Core and therefore keeps the
// connection running after the backend itself is destroyed.
Status PulseAudioBackend::NewUnitInstance(AudioComponent component, Unit* out) {
  if (!IsHalOutputComponent(component)) return kStatusBadParameter;
  *out = new PulseUnit(core_);
  return kStatusOk;
}

}  // namespace zomirel::platform::audiohw
