// An access server of the loopback service: one UDP socket on a loopback
// address, announced to clients in the information server's list reply. It
// finds each client's key from the token in the enter-room head (then from
// the client's address), decrypts and records every request with its
// arrival time on the engine's clock, and answers every request with result
// 0 unless told to fail it or drop it. The enter-room reply carries the room
// the test sets (room kDefaultRoomNum unless set) and echoes the request's
// client tick; the heartbeat reply
// carries the counts the test sets and echoes the request's send time, so
// that the client's round-trip time is the time the reply took. A request
// that came in clear (a client told not to encrypt) is answered in clear.
// A granted entry makes the client a member of the reply's room and a quit
// takes it out; the server's media relay passes each member's media to the
// other members of its room and answers their media feedback; its custom-
// message relay passes the members' messages on to each other.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qumo/src/Signaling/ACCHead.h"
#include "qumo/src/Signaling/ACC_C2S_Req.h"
#include "qumo/src/Signaling/ACC_C2S_Rsp.h"
#include "qumo/src/Signaling/Wn_Server.h"
#include "service/LoopbackCustomMessageRelay.h"
#include "service/LoopbackMediaRelay.h"
#include "service/LoopbackRoomState.h"
#include "service/LoopbackService.h"

namespace zomirel::test {

class LoopbackAccessServer {
 public:
  // A service numbers its rooms from 1: a client takes room 0 for none and
  // ignores the pushes of its room while it has that.
  static constexpr uint32_t kDefaultRoomNum = 1;

  // The key a token stands for, or nothing.
  using KeyLookup = std::function<std::optional<SessionKey>(const std::string& token)>;

  struct Request {
    ACCHead head;
    ACC_C2S_Req body;
    bool head_read = false;
    bool body_read = false;
    bool decrypted = false;
    std::string wire;
    std::string plain;
    sockaddr_storage from = {};
    int64_t arrival_ms = 0;

    // Of a request head (type 1); 0 otherwise.
    uint32_t command() const { return head.uint32_type == 1 ? head.req_head.uint32_cmd : 0; }
    uint32_t seq() const { return head.uint32_type == 1 ? head.req_head.uint32_seq : 0; }
  };

  // Binds `host` on a port the system picks. Without `keep_records`,
  // Requests() stays empty (see LoopbackService).
  explicit LoopbackAccessServer(std::string host, bool keep_records = true);
  ~LoopbackAccessServer();
  LoopbackAccessServer(const LoopbackAccessServer&) = delete;
  LoopbackAccessServer& operator=(const LoopbackAccessServer&) = delete;

  bool Start();
  void Stop();

  // This server as the list reply announces it: IPv4 as stored, its port,
  // type 0.
  Wn_Server Announced() const;
  sockaddr_storage Address() const;
  LoopbackService& service() { return *service_; }
  LoopbackRoomState& rooms() { return *rooms_; }
  LoopbackMediaRelay& relay() { return *relay_; }
  LoopbackCustomMessageRelay& messages() { return *messages_; }

  void SetKeyLookup(KeyLookup lookup);
  // Called on the server's thread with every request it has answered, after
  // the answer went out and the room state took it in. Setting another (or
  // none) waits for a call in progress, so that an observer may end right
  // after it was taken away; an observer must not set one itself.
  using Answered = std::function<void(const Request& request)>;
  void SetAnsweredObserver(Answered observer);
  // Room number, location, members of every enter-room reply.
  void SetEnterRoomReply(const ACC_C2S_Rsp_EnterRoom& reply);
  // Packet counts and statistics of every heartbeat reply; its time sync is
  // always the server's own.
  void SetHeartBeatReply(const ACC_C2S_Rsp_HeartBeat& reply);
  // Heartbeat replies measured as a media server measures them: the packets
  // the member's media numbers say it sent since its previous heartbeat and
  // those of them that reached the relay, and as the receive estimate (value
  // 9) the rate its media arrived at over that time. The rest of the reply
  // stays as set.
  void SetMeasuredHeartBeat(bool measured);
  // Heartbeats of room members cross the member's simulated paths, the
  // request up and the reply down, as the media does (the relay's
  // CarryAnswered), instead of coming and going at once.
  void SetHeartBeatOnPaths(bool on_paths);
  // The next `count` requests of `command` get this result and no body.
  void FailNext(uint32_t command, int32_t code, const std::string& msg, int count = 1);
  // The next `count` requests of `command` get no reply; kForever drops all.
  static constexpr int kForever = -1;
  void DropNext(uint32_t command, int count);

  std::vector<Request> Requests() const;
  std::vector<Request> RequestsOf(uint32_t command) const;
  bool WaitForRequests(size_t count,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  bool WaitForRequestsOf(uint32_t command, size_t count,
                         std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  struct Failure {
    int32_t code = 0;
    std::string msg;
    int count = 0;
  };

  void OnFrame(const LoopbackService::Datagram& datagram, LoopbackService::Reply& reply);
  void Answer(const Request& request, LoopbackService::Reply& reply);
  // True when the request is dropped or failed here (answered as such).
  bool Injected(const Request& request, LoopbackService::Reply& reply);

  std::string host_;
  const bool keep_records_;
  std::unique_ptr<LoopbackService> service_;
  std::shared_ptr<LoopbackRoomState> rooms_;
  std::unique_ptr<LoopbackMediaRelay> relay_;
  std::unique_ptr<LoopbackCustomMessageRelay> messages_;

  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<Request> requests_;
  KeyLookup key_lookup_;
  // Held across each call of the observer.
  std::mutex answered_mutex_;
  Answered answered_;
  ACC_C2S_Rsp_EnterRoom enter_reply_;
  ACC_C2S_Rsp_HeartBeat heartbeat_reply_;
  bool measured_heartbeat_ = false;
  bool heartbeat_on_paths_ = false;
  // Per member: the relay's counts at its previous heartbeat, and when.
  std::map<uint64_t, std::pair<LoopbackMediaRelay::UpCount, int64_t>> heartbeat_marks_;
  std::map<uint32_t, Failure> failures_;
  std::map<uint32_t, int> drops_;
};

}  // namespace zomirel::test
