#include "QumoConferenceTitle.h"

namespace {
QString WindowDescription(const zomirel::api::QumoScreenCaptureSourceInfo& source, const char* key) {
  if (!source.extInfo) return QString();
  const auto found = source.extInfo->find(key);
  return found == source.extInfo->end() ? QString() : QString::fromStdString(found->second);
}
}  // namespace

QString QumoConferenceTitle(uint32_t roomId, const QString& presentingUserId,
                            const std::optional<zomirel::api::QumoScreenCaptureSourceInfo>& sharing) {
  QString title = QString("房间%1").arg(roomId);
  if (!presentingUserId.isEmpty()) return title + QString(" %1 正在分享屏幕").arg(presentingUserId);
  if (!sharing) return title;
  using zomirel::api::QumoScreenCaptureSourceTypeScreen;
  using zomirel::api::QumoScreenCaptureSourceTypeWindow;
  const QString kind = sharing->type == QumoScreenCaptureSourceTypeScreen ? "屏幕" : "窗口";
  const QString name = sharing->type == QumoScreenCaptureSourceTypeWindow
                           ? QString("%1 - %2").arg(WindowDescription(*sharing, kQumoWindowOwnerNameKey),
                                                    WindowDescription(*sharing, kQumoWindowNameKey))
                           : QString::fromStdString(sharing->sourceName.value_or(std::string()));
  return title + QString(" 您正在分享%1 (%2)").arg(kind, name);
}
