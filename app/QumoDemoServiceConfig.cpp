/*
 * Turns the "demo" object of the service file into optional settings. An unopenable file, invalid
 * JSON or a missing object all end the same way, as unset fields rather than an error, so callers
 * test the optionals or ask missingForToken().
 */
#include "QumoDemoServiceConfig.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>

namespace {

// JSON numbers arrive as doubles, which hold all 32-bit integers exactly. The range tests come
// first because casting a negative or huge double to an integer is undefined; 1.5 then fails since
// its cast gives 1.
std::optional<uint32_t> ReadUint32(const QJsonObject& object, const char* key) {
  const QJsonValue value = object.value(QLatin1String(key));
  if (!value.isDouble()) return std::nullopt;
  const double number = value.toDouble();
  if (number < 0 || number > 4294967295.0 || number != static_cast<double>(static_cast<uint64_t>(number))) {
    return std::nullopt;
  }
  return static_cast<uint32_t>(number);
}

}  // namespace

QString QumoDemoServiceConfig::ConfigDir() {
  QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
  if (config.isEmpty()) config = QStandardPaths::writableLocation(QStandardPaths::HomeLocation) + "/.config";
  return config + "/qumo";
}

QString QumoDemoServiceConfig::FilePath() { return ConfigDir() + "/service.json"; }

QumoDemoServiceConfig QumoDemoServiceConfig::Load() {
  QumoDemoServiceConfig config;
  QFile file(FilePath());
  if (!file.open(QIODevice::ReadOnly)) return config;
  const QJsonObject demo = QJsonDocument::fromJson(file.readAll()).object().value("demo").toObject();
  config.sdkAppId = ReadUint32(demo, "sdkAppId");
  config.keyMask = ReadUint32(demo, "userSigKeyMask");
  const QJsonArray table = demo.value("userSigKeyTable").toArray();
  // The table is all or nothing: another length, or one bad element, leaves keyTable unset.
  if (table.size() == 8) {
    std::array<uint32_t, 8> words{};
    bool all = true;
    for (int i = 0; i < 8 && all; ++i) {
      // ReadUint32 looks values up by key, so the element is wrapped in a one-entry object.
      const QJsonObject holder{{"v", table.at(i)}};
      const auto word = ReadUint32(holder, "v");
      all = word.has_value();
      if (all) words[static_cast<size_t>(i)] = *word;
    }
    if (all) config.keyTable = words;
  }
  const QString host = demo.value("livePlayHost").toString();
  if (!host.isEmpty()) config.livePlayHost = host;
  return config;
}

QString QumoDemoServiceConfig::missingForToken() const {
  if (!sdkAppId) return "demo.sdkAppId";
  if (!keyTable) return "demo.userSigKeyTable";
  if (!keyMask) return "demo.userSigKeyMask";
  return QString();
}
