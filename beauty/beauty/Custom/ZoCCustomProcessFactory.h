// Makes the custom-processing stage of a hook format: 1 (NV12) and 2 (I420)
// the YUV stage, 3 the BGRA stage, 4 the texture stage; null for any other.
#pragma once

#include <cstdint>
#include <memory>

#include "beauty/beauty/Custom/ZoCCustomProcessable.h"

namespace zomirel {

class ZoCCustomProcessFactory {
 public:
  static std::shared_ptr<ZoCCustomProcessable> createFilterWithFormat(
      int64_t format, std::weak_ptr<ZoIVideoPreprocessorDelegateEx> delegate,
      std::shared_ptr<platform::DispatchQueue> delegateQueue);
};

}  // namespace zomirel
