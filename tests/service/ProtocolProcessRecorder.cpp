/*
 * Appends each reported result to the public vector for its kind, without any locking, and passes
 * send tasks on to the shared pending list.
 */
#include "tests/service/ProtocolProcessRecorder.h"

namespace zomirel::test {

void ProtocolProcessRecorder::onRequestACCIP(int32_t code, const std::string& msg,
                                             const AccIpRsp* reply, const Wn_Server& from) {
  // A null reply is kept as nullopt; otherwise the reply is copied, so the record does not depend
  // on the pointer afterwards.
  acc_ip.push_back({code, msg, reply ? std::optional<AccIpRsp>(*reply) : std::nullopt, from});
}

void ProtocolProcessRecorder::onRequestToken(int32_t code, const std::string& msg,
                                             std::shared_ptr<TokenRecord> record) {
  tokens.push_back({code, msg, std::move(record)});
}

void ProtocolProcessRecorder::onRequestQueryConfig(int32_t code, const std::string& msg,
                                                   const QueryConfigRsp* reply,
                                                   const Wn_Server& from) {
  configs.push_back(
      {code, msg, reply ? std::optional<QueryConfigRsp>(*reply) : std::nullopt, from});
}

void ProtocolProcessRecorder::onSendInfoTask(std::shared_ptr<QumoSignalSendTask> task) {
  tasks.push_back(task);
  // The move empties `task`, so the recorder's own copy has to be taken first.
  if (pending_) pending_->push_back(std::move(task));
}

}  // namespace zomirel::test
