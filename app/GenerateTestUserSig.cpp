/*
 * Derives a signing key into process-wide state, then makes tokens from it. A token is a record
 * whose signature covers four of its fields, turned into compact JSON, compressed, and written in
 * an altered Base64 alphabet. initialize has to run before genTestUserSig, which otherwise logs a
 * warning and returns an empty string.
 */
#include "GenerateTestUserSig.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageAuthenticationCode>
#include <QtDebug>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct TokenAccount {
  bool initialized = false;
  uint32_t sdkAppId = 0;
  QString key;
  std::function<int64_t()> clock;
};

TokenAccount& Account() {
  static TokenAccount account;
  return account;
}

int64_t NowSeconds() {
  if (Account().clock) return Account().clock();
  return QDateTime::currentSecsSinceEpoch();
}

}  // namespace

void GenerateTestUserSig::initialize(uint32_t sdkAppId, const std::array<uint32_t, 8>& table, uint32_t mask) {
  // Room for 64 digits and the terminator; zero filling makes the first strlen 0.
  char buffer[65] = {};
  // Each step reads back the eight digits written before it, so the key is
  // never in the binary as text.
  while (std::strlen(buffer) < 64) {
    const size_t length = std::strlen(buffer);
    // At length 16 this parses digits 8 to 15, since strtoul stops at the terminator.
    const uint32_t previous = length == 0 ? 0 : static_cast<uint32_t>(std::strtoul(buffer + length - 8, nullptr, 16));
    // The zero padding makes each step add exactly eight digits, so the table index runs from 0 to
    // 7. For example, previous 1, table entry 2 and mask 4 append "00000007".
    std::snprintf(buffer + length, sizeof(buffer) - length, "%08x", previous ^ table[length / 8] ^ mask);
  }
  Account().key = QString::fromLatin1(buffer, 64);
  Account().sdkAppId = sdkAppId;
  Account().initialized = true;
}

bool GenerateTestUserSig::initialized() { return Account().initialized; }
uint32_t GenerateTestUserSig::sdkAppId() { return Account().sdkAppId; }
QString GenerateTestUserSig::signingKey() { return Account().key; }

void GenerateTestUserSig::setClock(std::function<int64_t()> clock) { Account().clock = std::move(clock); }

QString GenerateTestUserSig::signedContent(const QString& userId, uint32_t sdkAppId, int64_t time, int64_t expire) {
  // The order of the lines and the final line feed are part of the signed bytes; changing either
  // changes the signature.
  return QString("Orv.identifier:%1\nOrv.sdkappid:%2\nOrv.time:%3\nOrv.expire:%4\n")
      .arg(userId)
      .arg(sdkAppId)
      .arg(time)
      .arg(expire);
}

QString GenerateTestUserSig::hmac(const QString& content) {
  // The key goes in as its 64 text characters, not as the 32 bytes they spell in hex.
  const QByteArray mac = QMessageAuthenticationCode::hash(content.toUtf8(), Account().key.toUtf8(),
                                                          QCryptographicHash::Sha256);
  return QString::fromLatin1(mac.toBase64());
}

QString GenerateTestUserSig::base64URL(const QByteArray& bytes) {
  QByteArray text = bytes.toBase64();
  // One character replaces one character, so the length stays the same and a decoder can reverse
  // it.
  for (char& c : text) {
    if (c == '+') c = '*';
    else if (c == '/') c = '-';
    else if (c == '=') c = '_';
  }
  return QString::fromLatin1(text);
}

QString GenerateTestUserSig::genTestUserSig(const QString& userId) {
  if (!Account().initialized) {
    qWarning("[Error] test user token asked for before the account is configured");
    return QString();
  }
  // Read once, so the time in the record and the time under the signature cannot differ.
  const int64_t now = NowSeconds();
  const uint32_t appId = Account().sdkAppId;
  QJsonObject record{{"Orv.ver", "2.0"},
                     {"Orv.identifier", userId},
                     {"Orv.sdkappid", static_cast<qint64>(appId)},
                     {"Orv.expire", static_cast<qint64>(kExpireSeconds)},
                     {"Orv.time", static_cast<qint64>(now)}};
  // The signed content and the signature are secrets: only who and when are
  // logged.
  qInfo("test user token for %s at %lld", qUtf8Printable(userId), static_cast<long long>(now));
  // Added after the other fields, with the same user, id, time and lifetime the record holds. The
  // version is left out of the signed text.
  record.insert("Orv.sig", hmac(signedContent(userId, appId, now, kExpireSeconds)));
  const QByteArray json = QJsonDocument(record).toJson(QJsonDocument::Compact);
  if (json.isEmpty()) {
    qWarning("[Error] json serialization failed");
    return QString();
  }
  // qCompress is zlib's compress2 at the given level behind a four-byte
  // length of the input, which the token does not carry.
  const QByteArray compressed = qCompress(json, 1);
  // A result no longer than the length prefix holds no zlib data; qCompress returns an empty array
  // on failure.
  if (compressed.size() <= 4) {
    qWarning("[Error] Compress Error, input %lld bytes", static_cast<long long>(json.size()));
    return QString();
  }
  return base64URL(compressed.mid(4));
}
