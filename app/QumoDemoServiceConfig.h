// The service account the demo works for, read from the "demo" object of
// $XDG_CONFIG_HOME/qumo/service.json: the application id, the table and mask
// the test user token's signing key is built from, and the live-play host of
// the cloud-mix play URL. None of these is built into the program.
//
//   {"demo": {"sdkAppId": 1400000000, "userSigKeyTable": [8 numbers],
//             "userSigKeyMask": 305419896, "livePlayHost": "play.example.test"}}
#pragma once

#include <QString>
#include <array>
#include <cstdint>
#include <optional>

class QumoDemoServiceConfig {
 public:
  // Reads the file now; what is missing or malformed stays unset.
  static QumoDemoServiceConfig Load();
  static QString FilePath();
  // $XDG_CONFIG_HOME/qumo (~/.config/qumo without it): the demo's files.
  static QString ConfigDir();

  std::optional<uint32_t> sdkAppId;
  std::optional<std::array<uint32_t, 8>> keyTable;
  std::optional<uint32_t> keyMask;
  std::optional<QString> livePlayHost;

  // The name of the first setting the token needs that is missing, empty
  // when it has all of them.
  QString missingForToken() const;
};
