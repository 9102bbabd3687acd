/*
 * Checks the token builder against independent tools: Decode reverses a token with zlib, and
 * OpenSslHmac recomputes the signature with OpenSSL. The fixture configures a fake account and a
 * clock that reads now_, so tokens are repeatable and a test moves time by changing that field.
 * The tests cover the key chain, the whole token, its dependence on time, and the altered Base64
 * alphabet.
 */
#include "app/GenerateTestUserSig.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <zlib.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include "app/testing/AppTestKit.h"

namespace generate_test_user_sig_test {

using app_testkit::kFakeAppId;
using app_testkit::kFakeKeyMask;
using app_testkit::kFakeKeyTable;

// The compressed bytes are kept beside the parsed record so a test can look at the zlib header.
struct Decoded {
  QByteArray compressed;
  QJsonObject record;
};

// Undoes the token with zlib and the standard Base64, apart from the builder.
Decoded Decode(const QString& token) {
  QByteArray text = token.toLatin1();
  for (char& c : text) {
    if (c == '*') c = '+';
    else if (c == '-') c = '/';
    else if (c == '_') c = '=';
  }
  Decoded decoded;
  // Without this option fromBase64 skips characters it does not know, which would hide a wrong
  // alphabet.
  decoded.compressed = QByteArray::fromBase64(text, QByteArray::AbortOnBase64DecodingErrors);
  std::vector<unsigned char> json(4096);
  // Holds the buffer size going in and the real JSON size coming out. A record over 4096 bytes
  // would make uncompress fail.
  uLongf length = json.size();
  // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has to
  // return one.
  EXPECT_EQ(uncompress(json.data(), &length, reinterpret_cast<const Bytef*>(decoded.compressed.data()),
                       static_cast<uLong>(decoded.compressed.size())),
            Z_OK);
  decoded.record = QJsonDocument::fromJson(QByteArray(reinterpret_cast<const char*>(json.data()),
                                                      static_cast<qsizetype>(length)))
                       .object();
  return decoded;
}

// Signs with the key's text, as the builder does. SHA-256 sets length to 32, and only that part of
// the larger buffer is encoded.
QString OpenSslHmac(const QString& key, const std::string& content) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  const QByteArray keyBytes = key.toUtf8();
  HMAC(EVP_sha256(), keyBytes.data(), keyBytes.size(), reinterpret_cast<const unsigned char*>(content.data()),
       content.size(), mac, &length);
  return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(mac), static_cast<qsizetype>(length)).toBase64());
}

// The clock captures the fixture and lives in static state, so TearDown must remove it before the
// fixture is destroyed.
class GenerateTestUserSigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GenerateTestUserSig::initialize(kFakeAppId, kFakeKeyTable, kFakeKeyMask);
    GenerateTestUserSig::setClock([this] { return now_; });
  }
  void TearDown() override { GenerateTestUserSig::setClock(nullptr); }
  int64_t now_ = 1765700000;
};

// Checks the key's shape and its first two links; the second link is recomputed from the first
// eight digits.
TEST_F(GenerateTestUserSigTest, KeyIsSixtyFourLowerCaseHexCharactersChainedFromTheTable) {
  const QString key = GenerateTestUserSig::signingKey();
  EXPECT_TRUE(QRegularExpression("^[0-9a-f]{64}$").match(key).hasMatch()) << key.toStdString();
  // The first step has nothing to read back.
  EXPECT_EQ(key.left(8), QString::asprintf("%08x", kFakeKeyTable[0] ^ kFakeKeyMask));
  // Each later step reads the eight digits before it.
  EXPECT_EQ(key.mid(8, 8), QString::asprintf("%08x", key.left(8).toUInt(nullptr, 16) ^ kFakeKeyTable[1] ^ kFakeKeyMask));
}

TEST_F(GenerateTestUserSigTest, TokenDecodesToTheSignedRecordCheckedWithOpenSslAndZlib) {
  // The second name is not ASCII and holds a space, so it also shows that the name is signed as
  // UTF-8 and survives the JSON.
  for (const QString& user : {QString("alice"), QString::fromUtf8("张三 李四")}) {
    const QString token = GenerateTestUserSig::genTestUserSig(user);
    ASSERT_FALSE(token.isEmpty());
    EXPECT_FALSE(token.contains('+') || token.contains('/') || token.contains('='));
    const Decoded decoded = Decode(token);
    // zlib's header of a level-1 stream.
    ASSERT_GE(decoded.compressed.size(), 2);
    // 0x78 names deflate with a 32 KB window. 0x01 marks the lowest level and makes the pair,
    // 30721, a multiple of 31 as zlib requires.
    EXPECT_EQ(static_cast<unsigned char>(decoded.compressed[0]), 0x78);
    EXPECT_EQ(static_cast<unsigned char>(decoded.compressed[1]), 0x01);
    const QJsonObject& record = decoded.record;
    EXPECT_EQ(record.size(), 6);
    EXPECT_EQ(record["Orv.ver"].toString(), "2.0");
    EXPECT_EQ(record["Orv.identifier"].toString(), user);
    EXPECT_EQ(record["Orv.sdkappid"].toInteger(), kFakeAppId);
    EXPECT_EQ(record["Orv.expire"].toInteger(), 604800);
    EXPECT_EQ(record["Orv.time"].toInteger(), now_);
    const QString sig = record["Orv.sig"].toString();
    // 32 bytes of HMAC make 11 Base64 groups of four characters, the last one padded.
    EXPECT_EQ(sig.size(), 44);
    // Four lines, the last with its line feed; the version is not signed.
    const std::string content = "Orv.identifier:" + user.toStdString() + "\nOrv.sdkappid:1400000001\nOrv.time:" +
                                std::to_string(now_) + "\nOrv.expire:604800\n";
    // The expected text is written out by hand instead of calling signedContent, so a change in
    // the field order or line ends shows up here.
    EXPECT_EQ(sig, OpenSslHmac(GenerateTestUserSig::signingKey(), content));
  }
}

// Nothing random goes into a token, so the same user and second must give identical text.
TEST_F(GenerateTestUserSigTest, SameSecondGivesTheSameTokenAndTheNextSecondANewSignature) {
  const QString first = GenerateTestUserSig::genTestUserSig("bob");
  EXPECT_EQ(GenerateTestUserSig::genTestUserSig("bob"), first);
  // The clock reads this field at each call, so the next token is one second later.
  ++now_;
  const Decoded later = Decode(GenerateTestUserSig::genTestUserSig("bob"));
  const Decoded earlier = Decode(first);
  EXPECT_EQ(later.record["Orv.time"].toInteger(), earlier.record["Orv.time"].toInteger() + 1);
  EXPECT_NE(later.record["Orv.sig"].toString(), earlier.record["Orv.sig"].toString());
}

TEST_F(GenerateTestUserSigTest, UrlSafeAlphabetReplacesOnlyThePlusSlashAndPad) {
  // 0xfb 0xff 0xbf is "+/+/" in standard Base64; one byte more needs padding.
  EXPECT_EQ(GenerateTestUserSig::base64URL(QByteArray("\xfb\xff\xbf\xfb\xff\xbf", 6)), "*-*-*-*-");
  // Two bytes fill three characters and leave one pad, so "YWI=" becomes "YWI_".
  EXPECT_EQ(GenerateTestUserSig::base64URL(QByteArray("ab")), "YWI_");
  EXPECT_EQ(GenerateTestUserSig::base64URL(QByteArray()), "");
}

}  // namespace generate_test_user_sig_test
