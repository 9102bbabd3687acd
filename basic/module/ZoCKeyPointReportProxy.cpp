/*
 * Forwards key-point and quality reports to the one ZoCKeyPointReportModule instance, fetched anew
 * through getInstance() on each call. No state is kept here, and the two calls that take an id
 * text drop the report when that text is null.
 */
#include "basic/module/ZoCKeyPointReportProxy.h"

#include "basic/module/ZoCKeyPointReportModule.h"

namespace zomirel {

void ZoCKeyPointReportProxy::tagKeyPointStart(int key) {
  ZoCKeyPointReportModule::getInstance()->tagKeyPointStart(key);
}

void ZoCKeyPointReportProxy::tagKeyPointEnd(int key, int err_code) {
  ZoCKeyPointReportModule::getInstance()->tagKeyPointEnd(key, err_code);
}

void ZoCKeyPointReportProxy::tagKeyPointVideo(const char* tiny_id, int key_point) {
  // Returns before getInstance() is reached, so a null id never touches the module.
  if (tiny_id == nullptr) return;
  ZoCKeyPointReportModule::getInstance()->tagKeyPointVideo(tiny_id,
                                                           static_cast<uint32_t>(key_point));
}

void ZoCKeyPointReportProxy::setRemoteQuality(const char* tiny_id, int type, uint64_t value,
                                              unsigned stream_type) {
  // Same null rule as in tagKeyPointVideo.
  if (tiny_id == nullptr) return;
  ZoCKeyPointReportModule::getInstance()->setRemoteQuality(tiny_id, type, value, stream_type);
}

void ZoCKeyPointReportProxy::setErrorCode(int code) {
  ZoCKeyPointReportModule::getInstance()->setErrorCode(code);
}

void ZoCKeyPointReportProxy::setLocalQuality(int type, unsigned value, unsigned stream_type) {
  ZoCKeyPointReportModule::getInstance()->setLocalQuality(type, value, stream_type);
}

}  // namespace zomirel
