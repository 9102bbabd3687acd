/*
 * Picks the processing stage by the form in which the hook wants its frames; the two YUV formats
 * share one class, which is told which layout to use.
 */
#include "beauty/beauty/Custom/ZoCCustomProcessFactory.h"

#include "beauty/beauty/Custom/ZoCCustomProcessRgbaFilter.h"
#include "beauty/beauty/Custom/ZoCCustomProcessTextureFilter.h"
#include "beauty/beauty/Custom/ZoCCustomProcessYuvFilter.h"

namespace zomirel {

std::shared_ptr<ZoCCustomProcessable> ZoCCustomProcessFactory::createFilterWithFormat(
    int64_t format, std::weak_ptr<ZoIVideoPreprocessorDelegateEx> delegate,
    std::shared_ptr<platform::DispatchQueue> delegateQueue) {
  switch (format) {
    case kZoCDataTypeNV12:
    case kZoCDataTypeI420:
      return ZoCCustomProcessYuvFilter::initWithFormat(format, std::move(delegate), std::move(delegateQueue));
    case kZoCDataTypeBGRA:
      return ZoCCustomProcessRgbaFilter::initWithFormat(format, std::move(delegate), std::move(delegateQueue));
    case kZoCCustomFormatTexture:
      return ZoCCustomProcessTextureFilter::initWithFormat(format, std::move(delegate), std::move(delegateQueue));
    // Callers must check for null before wiring the result into a chain; an unsupported format is
    // reported in no other way.
    default:
      return nullptr;
  }
}

}  // namespace zomirel
