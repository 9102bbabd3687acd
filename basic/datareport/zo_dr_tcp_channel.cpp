#include "basic/datareport/zo_dr_tcp_channel.h"

#include <utility>

#include "basic/datareport/zo_dr_base.h"

namespace zomirel {

CZoDataReportNetThread& CZoDataReportNetThread::GetInstance() {
  static CZoDataReportNetThread* instance = [] {
    auto* front = new CZoDataReportNetThread();
    CZoDataReportBase::GetInstance().SetChannel(front->mImpl);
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
