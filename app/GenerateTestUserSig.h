// Test user tokens made on the client, so the demo logs in without a server
// of its own: a JSON record signed with HMAC-SHA256, compressed with zlib
// (level 1) and written in URL-safe Base64 ("+" "/" "=" become "*" "-" "_").
// A production application gets its tokens from its own server instead.
//
// The signing key (64 lower-case hex characters) is built from the account's
// table and mask (QumoDemoServiceConfig), never stored as text.
#pragma once

#include <QByteArray>
#include <QString>
#include <array>
#include <cstdint>
#include <functional>

class GenerateTestUserSig {
 public:
  GenerateTestUserSig() = delete;

  // Builds the key and keeps the application id for the tokens.
  static void initialize(uint32_t sdkAppId, const std::array<uint32_t, 8>& table, uint32_t mask);
  static bool initialized();
  static uint32_t sdkAppId();
  static QString signingKey();

  // The token for `userId`, signed now; empty when not initialised or when
  // compression fails.
  static QString genTestUserSig(const QString& userId);
  // The four signed lines, each ending in a line feed.
  static QString signedContent(const QString& userId, uint32_t sdkAppId, int64_t time, int64_t expire);
  // Standard Base64 (44 characters) of HMAC-SHA256 keyed with the signing key.
  static QString hmac(const QString& content);
  static QString base64URL(const QByteArray& bytes);

  // Seconds since 1970 UTC; tests set their own clock (null: the real one).
  static void setClock(std::function<int64_t()> clock);

  static constexpr int64_t kExpireSeconds = 604800;
};
