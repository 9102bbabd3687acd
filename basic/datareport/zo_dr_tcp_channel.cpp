#include "basic/datareport/zo_dr_tcp_channel.h"

#include <cstdlib>
#include <utility>

#include "basic/datareport/zo_dr_base.h"
#include "basic/utils/zog_logger.h"
#include "platform/ThreadIdentity.h"

namespace zomirel {

namespace {

// Never destroyed, so reports from late callers still find it; but its
// looper thread must end before the process's statics are destroyed, or
// it reads them (the configuration, folder paths) after they are gone.
CZoDataReportNetThread* g_net_thread = nullptr;
// A child forked from the process has the channel but not its thread.
int64_t g_net_thread_process = 0;

void ShutdownDataReportAtExit() {
  if (g_net_thread != nullptr && g_net_thread_process == platform::CurrentProcessId()) {
    g_net_thread->channel()->Shutdown();
  }
}

}  // namespace

CZoDataReportNetThread& CZoDataReportNetThread::GetInstance() {
  static CZoDataReportNetThread* instance = [] {
    auto* front = new CZoDataReportNetThread();
    CZoDataReportBase::GetInstance().SetChannel(front->mImpl);
    g_net_thread = front;
    g_net_thread_process = platform::CurrentProcessId();
    // Queued reports stay in the channel's send-cache file for the next run.
    if (std::atexit(&ShutdownDataReportAtExit) != 0) ZOC_LOGE("【DR】no shutdown at exit");
    return front;
  }();
  return *instance;
}

CZoDataReportNetThread::CZoDataReportNetThread()
    : mImpl(DataReportTCPChannelImpl::Create(DataReportTCPChannelImpl::Dependencies::Default())) {}

bool CZoDataReportNetThread::SendPacket(std::unique_ptr<uint8_t[]> data, uint32_t length,
                                        bool reliable) {
  return mImpl->SendPacket(std::move(data), length, reliable);
}

uint32_t CZoDataReportNetThread::RecvData(uint8_t* buffer, uint32_t n) {
  return mImpl->RecvData(buffer, n);
}

void CZoDataReportNetThread::RequestClose() { mImpl->RequestClose(); }

void CZoDataReportNetThread::SetSendInterval(uint32_t milliseconds) {
  mImpl->SetSendInterval(milliseconds);
}

void CZoDataReportNetThread::SetMaxResendTimes(uint32_t count) { mImpl->SetMaxResendTimes(count); }

void CZoDataReportNetThread::SetFileCache(const char* path) { mImpl->SetFileCache(path); }

}  // namespace zomirel
