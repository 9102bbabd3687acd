// A protocol-process listener that keeps what the information-server half of
// the process reports, and plays the send queue's part: every task handed
// on is put on the shared pending list, where its reply finds it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qumo/src/Signaling/InfoServerMessages.h"
#include "qumo/src/Signaling/QumoProtocolProcess.h"
#include "qumo/src/Signaling/QumoProtocolProcessListener.h"
#include "qumo/src/Signaling/TokenRecord.h"

namespace zomirel::test {

class ProtocolProcessRecorder : public QumoProtocolProcessListener {
 public:
  using QumoProtocolProcessListener::onRequestQueryConfig;
  using QumoProtocolProcessListener::onRequestToken;

  struct AccIp {
    int32_t code = 0;
    std::string msg;
    std::optional<AccIpRsp> reply;
    Wn_Server from;
  };
  struct Config {
    int32_t code = 0;
    std::string msg;
    std::optional<QueryConfigRsp> reply;
    Wn_Server from;
  };
  struct Token {
    int32_t code = 0;
    std::string msg;
    std::shared_ptr<TokenRecord> record;
  };

  // Tasks go onto `pending` (may be null: then they are only kept here).
  explicit ProtocolProcessRecorder(std::shared_ptr<QumoSignalTaskList> pending)
      : pending_(std::move(pending)) {}

  void onRequestACCIP(int32_t code, const std::string& msg, const AccIpRsp* reply,
                      const Wn_Server& from) override;
  void onRequestToken(int32_t code, const std::string& msg,
                      std::shared_ptr<TokenRecord> record) override;
  void onRequestQueryConfig(int32_t code, const std::string& msg, const QueryConfigRsp* reply,
                            const Wn_Server& from) override;
  void onSendInfoTask(std::shared_ptr<QumoSignalSendTask> task) override;

  // Single-threaded, as the process is: read on the thread that drives it.
  std::vector<AccIp> acc_ip;
  std::vector<Config> configs;
  std::vector<Token> tokens;
  std::vector<std::shared_ptr<QumoSignalSendTask>> tasks;

 private:
  std::shared_ptr<QumoSignalTaskList> pending_;
};

}  // namespace zomirel::test
