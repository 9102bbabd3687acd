// The media side of a loopback access server: it takes each room member's
// media (form 3, decrypted with the member's key), keeps the recent media
// packets of every sender, and passes each packet on in form 2 to the other
// members of the sender's room. It answers the media feedback of the room:
// a retransmission request is served from the sender's store, and what the
// store lacks is asked of the sender with a retransmission push, whose
// resent packets go to the members that asked; key-frame requests and
// reference acknowledgements go to the sender as pushes. As a media server
// repairs its own losses, a gap in a sender's numbers is asked of the sender
// as soon as the relay sees it, before any receiver asks (unless turned off).
//
// Between each member and the relay lies a simulated path, one per
// direction (NetworkSimulator): media and media feedback pass it; the room's
// other signaling does not. Time comes from the engine's clock (a test's
// FakeClock when installed). Datagrams that are due go out at once when no
// delay applies, else on Pump, which a thread of the relay's own calls
// every millisecond while anything is on a path, unless the test drives it
// (or holds the paths and releases what is due itself).
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "service/LoopbackRoomState.h"
#include "service/LoopbackService.h"
#include "service/NetworkSimulator.h"
#include "service/RelayNumbering.h"

namespace zomirel::test {

class LoopbackMediaRelay {
 public:
  // How long the store keeps a sender's packet; the client's resend cache
  // keeps its own for as long.
  static constexpr int64_t kStoreLifetimeMs = 2000;
  static constexpr size_t kStoreLimit = 4096;
  // A packet asked of its sender is asked again only this much later, and
  // not before a round trip to the sender (as measured from its resends)
  // and kRoundTripMarginMs have passed: a resend still on its way is not
  // asked for twice, which would spend the sender's resend budget twice.
  static constexpr int64_t kAskAgainMs = 20;
  static constexpr int64_t kRoundTripMarginMs = 10;
  // A jump in a sender's numbers beyond this is a restart, not a loss.
  static constexpr uint32_t kMaxGap = 256;
  // Status of a retransmission reply entry: 0 resent now; the service has
  // not got the packet (it asks the sender; the receiver asks again).
  static constexpr uint32_t kArqResent = 0;
  static constexpr uint32_t kArqNotHeld = 1;
  static constexpr uint64_t kNumberingSeed = 0x5EEDu;

  struct Stats {
    uint64_t received = 0;    // media datagrams from members
    uint64_t refused = 0;     // from a non-member, another tiny id, a bad type or form
    uint64_t relayed = 0;     // datagrams passed on to members
    uint64_t arq_requests = 0;
    uint64_t resent_from_store = 0;
    uint64_t asked_of_sender = 0;  // numbers put in retransmission pushes
    uint64_t key_frame_pushes = 0;
    uint64_t rps_ack_pushes = 0;
    uint64_t released = 0;  // datagrams that have left a path, either way
  };

  struct Options {
    // A thread that calls Pump every millisecond.
    bool pump_thread = true;
    // A packet resent from the store is reported with status 0: the receiver
    // holds back its next request for it by a round trip and asks again only
    // while the copy stays missing (a few times at most). Without, the
    // receiver keeps asking until the packet arrives.
    bool confirm_resends = true;
    // A gap in a sender's media numbers is asked of the sender as soon as
    // the packet after it arrives, before any receiver asks. Off, the relay
    // asks the sender only for what a receiver asked for and the store lacks.
    bool ask_gaps_at_once = true;
  };

  LoopbackMediaRelay(LoopbackService& service, std::shared_ptr<LoopbackRoomState> rooms,
                     size_t socket_index = 0);
  LoopbackMediaRelay(LoopbackService& service, std::shared_ptr<LoopbackRoomState> rooms,
                     size_t socket_index, Options options);
  ~LoopbackMediaRelay();
  LoopbackMediaRelay(const LoopbackMediaRelay&) = delete;
  LoopbackMediaRelay& operator=(const LoopbackMediaRelay&) = delete;

  // Takes over the service's media; with `frames` also its frames (for a
  // service without an access server, which would otherwise hand them on
  // through TakeFrame).
  void Start(bool frames = false);
  void Stop();

  // The paths of members that send or receive for the first time from now
  // on. Each member's paths get their own seeds from the configured ones and
  // the member's place among the members by tiny id.
  void SetPaths(const NetworkSimulatorConfig& up, const NetworkSimulatorConfig& down);
  // A new bottleneck rate (0: none) on every member's path to the relay, for
  // what is sent from now on, and for the paths of members to come.
  void SetUpRateBps(uint64_t rate_bps);

  // A frame a member sent to the access server: true when it is media
  // feedback that the relay answers (retransmission or key-frame request);
  // false leaves it to the caller.
  bool TakeFrame(const LoopbackService::Datagram& datagram);

  // A request the service has answered already, carried over the up path of
  // the member at `from` first; once it arrives, `answer_frame` crosses the
  // member's down path back. So the link's queue and loss act on that round
  // trip as on the media beside it. False (nothing carried) when `from` is
  // not a member.
  bool CarryAnswered(const sockaddr_storage& from, const std::string& request_plain,
                     std::string answer_frame);

  // Moves every datagram that is due on (the pump thread's work); nothing
  // while the paths are held.
  void Pump();
  // Held, the paths let nothing out until the owner calls ReleaseDue: on a
  // fake clock the owner first lets the members run what the clock's step
  // made due, then hands them what the network delivers at that time, so
  // that a timer and a datagram due at the same time always meet in the
  // same order.
  void HoldPaths(bool held);
  // Moves every datagram due now on, held or not; how many moved.
  size_t ReleaseDue();
  // Datagrams still on a simulated path.
  size_t InFlight() const;
  Stats stats() const;
  // A member's media as it reached the relay, since it first sent: media
  // packets that came under their own number (each once, resends not
  // counted), the packets its numbers say it sent, and the bytes of all its
  // media datagrams (parity and resends included). What a media server tells
  // the sender about its up path.
  struct UpCount {
    uint64_t received = 0;
    uint64_t expected = 0;
    uint64_t bytes = 0;
  };
  UpCount UpCountOf(uint64_t tiny_id) const;
  // The stream types (1 audio, 2 big, 3 small, 7 sub video) a member has
  // sent media of since it joined.
  std::vector<uint32_t> StreamTypesOf(uint64_t tiny_id) const;
  // The frames whose media a member's path from the relay lost a packet of
  // (parity not counted), by the control head's timestamp (the time the
  // receiver's frames carry), since it joined.
  // A lost packet may still be made good by a resend or parity.
  std::set<uint32_t> LostOnWayTo(uint64_t tiny_id) const;
  // What the up path of the member at `address` has taken so far, and how
  // long its bottleneck's queue is now (zero before its first datagram).
  NetworkSimulator::Stats UpPathStats(const sockaddr_storage& address) const;
  int64_t UpQueuedMs(const sockaddr_storage& address) const;
  // Datagrams sent to the member at `address` so far.
  uint64_t SentTo(const sockaddr_storage& address) const;
  // Sees the media on its way, with the clock's time, for a bench's trace
  // of where a frame's time goes: each datagram a member puts on its up path
  // (kSent, form 3, signaling too) and each media datagram that reaches the
  // relay (kArrived, form 3), each number the relay asks of its sender
  // (kAsked, no datagram), each number a member asks for that the store
  // lacks (kRequested, no datagram), each number a member asks for that the
  // store resends (kServed, no datagram) and each media datagram that leaves
  // a member's down path (kDelivered, form 2). Called under the relay's
  // lock: it must not call the relay.
  struct MediaTapEvent {
    enum Point { kSent, kArrived, kAsked, kDelivered, kRequested, kServed };
    Point point = kSent;
    const std::string* datagram = nullptr;
    uint32_t stream_type = 0;
    uint32_t number = 0;
    int64_t now = 0;
  };
  using MediaTap = std::function<void(const MediaTapEvent&)>;
  void SetMediaTap(MediaTap tap);

 private:
  struct Path {
    std::unique_ptr<NetworkSimulator> up;
    std::unique_ptr<NetworkSimulator> down;
    sockaddr_storage address = {};
    uint64_t sent = 0;
  };
  struct Stored {
    int64_t stored_ms = 0;
    std::string v3;
    // The key the sender sealed it with.
    std::string sender_key;
  };
  struct SenderStore {
    std::map<uint32_t, Stored> packets;
    // (stored ms, packet number) in arrival order, for pruning.
    std::deque<std::pair<int64_t, uint32_t>> order;
    // The newest media number seen, for finding gaps.
    bool has_newest = false;
    uint32_t newest = 0;
  };
  using StreamId = std::pair<uint64_t, uint32_t>;  // tiny id, stream type
  using PacketId = std::tuple<uint64_t, uint32_t, uint32_t>;  // and packet number
  // A packet asked of its sender and not come yet.
  struct Asked {
    int64_t first_ms = 0;
    int64_t last_ms = 0;
  };

  static int64_t NowMs();
  Path& PathOf(const sockaddr_storage& address);
  void CountUp(uint64_t tiny_id, uint32_t stream_type, uint32_t number, bool first_copy);
  void OnMedia(const LoopbackService::Datagram& datagram);
  // Hands a datagram from a member to its up path, or a datagram for a
  // member to its down path. Under mutex_.
  void Upload(const sockaddr_storage& from, std::string plain, int64_t now);
  // False when the path lost it.
  bool Download(const LoopbackRoomState::Member& to, std::string plain, int64_t now);
  // A form-2 media datagram for a member, numbered for the member's key
  // (RelayNumbering) first; not sent when that key has no numbers left. A
  // media packet (not `parity`) the path loses is noted by its frame.
  void DownloadMedia(const LoopbackRoomState::Member& to, std::string v2,
                     const std::string& sender_key, bool parity, int64_t now);
  // The key bytes the service holds for an address, empty for none.
  std::string KeyAt(const sockaddr_storage& address) const;
  // How many datagrams moved.
  size_t PumpLocked(int64_t now);
  // Puts what members sent while held on their paths, in the order of
  // HeldDatagramClass.
  void SubmitHeldLocked();
  // What arrived over a member's up path.
  void Arrived(const sockaddr_storage& from, const std::string& plain, int64_t now);
  void RelayMedia(const LoopbackRoomState::Member& sender, const std::string& v3, int64_t now);
  void AnswerFeedback(const LoopbackRoomState::Member& member, const std::string& frame,
                      int64_t now);
  // `sent_before_in_frame`: the packet's index in its frame part, read only
  // for a stream's first packet, whose part's earlier packets are a gap too.
  void AskGaps(const LoopbackRoomState::Member& sender, uint32_t stream_type, SenderStore& store,
               uint32_t number, uint32_t sent_before_in_frame, int64_t now);
  // Notes that a packet is asked of its sender now: false when it was asked
  // less than AskAgainAfterMs ago and need not be asked again.
  bool MarkAsked(const PacketId& id, int64_t now);
  // How long after an ask of this sender the same packet may be asked again.
  int64_t AskAgainAfterMs(uint64_t tiny_id) const;
  // One retransmission push to the sender for these numbers of a stream.
  void AskSender(const LoopbackRoomState::Member& sender, uint32_t stream_type,
                 const std::vector<uint32_t>& numbers, int64_t now);
  void Push(const LoopbackRoomState::Member& to, uint32_t command, const std::string& body,
            int64_t now);
  void PruneStore(int64_t now);
  void PumpLoop();

  LoopbackService& service_;
  std::shared_ptr<LoopbackRoomState> rooms_;
  const size_t socket_index_;
  const Options options_;

  mutable std::mutex mutex_;
  NetworkSimulatorConfig up_config_;
  NetworkSimulatorConfig down_config_;
  uint32_t paths_made_ = 0;
  std::map<std::string, Path> paths_;
  // The same paths, oldest first: what is due at one time reaches the relay
  // in an order that does not hang on the members' port numbers.
  std::vector<Path*> by_age_;
  std::map<StreamId, SenderStore> store_;
  // Members (by address text) waiting for a packet asked of its sender.
  std::map<PacketId, std::set<std::string>> waiting_;
  // The packets asked of their senders that have not come yet.
  std::map<PacketId, Asked> asked_;
  // Round trip from an ask to the resend's arrival, smoothed, by sender.
  std::map<uint64_t, int64_t> sender_rtt_ms_;
  uint32_t push_seq_ = 0;
  // The numbers of the media passed on, per member key.
  RelayNumbering numbering_{kNumberingSeed};
  Stats stats_;
  std::map<uint64_t, UpCount> up_counts_;
  std::map<uint64_t, std::set<uint32_t>> lost_on_way_to_;
  // Answers waiting for their carried request to arrive, by the member's
  // address and the request's bytes; with the time carried, so that the
  // answers of lost requests go.
  std::map<std::pair<std::string, std::string>, std::deque<std::pair<int64_t, std::string>>>
      carried_;
  // The newest media number counted per stream.
  std::map<StreamId, uint32_t> counted_newest_;

  std::mutex pump_mutex_;
  std::condition_variable pump_cv_;
  bool stop_ = false;
  std::atomic<bool> in_flight_{false};
  std::atomic<bool> held_{false};
  // What members sent while the paths are held, not yet on their paths.
  struct HeldUpload {
    sockaddr_storage from = {};
    std::string plain;
    int64_t now = 0;
  };
  std::vector<HeldUpload> held_uploads_;
  // Per member and command: signaling datagrams placed among held media.
  std::map<std::pair<std::string, uint32_t>, uint64_t> held_signals_;
  MediaTap tap_;
  std::thread pump_;
};

}  // namespace zomirel::test
