// The key-point module as the API layer and the media modules reach it: class
// calls only, each forwarding to the single instance.
#pragma once

#include <cstdint>

namespace zomirel {

class ZoCKeyPointReportProxy {
 public:
  ZoCKeyPointReportProxy() = delete;

  static void tagKeyPointStart(int key);
  static void tagKeyPointEnd(int key, int err_code);
  // A null id text does nothing.
  static void tagKeyPointVideo(const char* tiny_id, int key_point);
  static void setRemoteQuality(const char* tiny_id, int type, uint64_t value, unsigned stream_type);
  static void setErrorCode(int code);
  static void setLocalQuality(int type, unsigned value, unsigned stream_type);
};

}  // namespace zomirel
