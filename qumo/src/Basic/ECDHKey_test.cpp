/*
 * Checks that the client's key agreement ends in the same bytes as a separate calculation of the
 * server's side. A test gives the client a fresh server point, either through SetServerPublicKey
 * or through service.json, then calls GetECDHShareKey and passes the public key it returns to
 * ExpectedChannelKey. The two sides exchange only public points, so equal results show that point
 * encoding, shared X and digest all agree. The last test needs no key pair and covers just the
 * hexadecimal reader.
 */
#include "qumo/src/Basic/ECDHKey.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/LogCapture.h"
#include "tests/support/TestHome.h"

namespace zomirel {
namespace ecdh_key_test {

// The server's side, written straight against the crypto library so that the
// expected key does not come from the code under test.
class ServerKeyPair {
 public:
  ServerKeyPair() : key_(EVP_EC_gen("P-256"), EVP_PKEY_free) {}

  std::string CompressedHex() const {
    // An uncompressed P-256 point takes 1 + 32 + 32 bytes: the form byte, X at 1 to 32 and Y at 33
    // to 64, most significant byte first. So point[64] holds the lowest bit of Y, which decides
    // the compressed prefix.
    unsigned char point[65];
    size_t size = 0;
    EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point,
                                    sizeof(point), &size);
    if (size != 65) return "";
    // 0x02/0x03 by the parity of Y, then X.
    point[0] = static_cast<unsigned char>(0x02 | (point[64] & 1));
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    // The 33 bytes of prefix and X become 66 digits, the length the tests assert before using the
    // text.
    for (size_t i = 0; i < 33; ++i) {
      hex += kDigits[point[i] >> 4];
      hex += kDigits[point[i] & 15];
    }
    return hex;
  }

  // MD5 of the X coordinate shared with the client's public point.
  std::vector<uint8_t> ExpectedChannelKey(const uint8_t* client_point, size_t size) const {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> build(
        EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY_fromdata_init(build.get());
    // A writable array because the parameter constructor takes a non-const char pointer; the size
    // 0 passed with it makes the library measure the string itself.
    char group[] = "P-256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
                           OSSL_PARAM_construct_octet_string(
                               OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(client_point), size),
                           OSSL_PARAM_construct_end()};
    EVP_PKEY* peer = nullptr;
    if (EVP_PKEY_fromdata(build.get(), &peer, EVP_PKEY_PUBLIC_KEY, params) != 1) return {};
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> peer_owned(peer, EVP_PKEY_free);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> derive(
        EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY_derive_init(derive.get());
    EVP_PKEY_derive_set_peer(derive.get(), peer);
    unsigned char x[64];
    // Goes in as the room in x and comes back as the bytes written, which is 32 for a P-256 X
    // coordinate.
    size_t x_size = sizeof(x);
    if (EVP_PKEY_derive(derive.get(), x, &x_size) != 1 || x_size != 32) return {};
    unsigned char digest[16];
    unsigned int digest_size = 0;
    EVP_Digest(x, x_size, digest, &digest_size, EVP_md5(), nullptr);
    return std::vector<uint8_t>(digest, digest + digest_size);
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

class ECDHKeyTest : public test::TestWithHome {
 protected:
  // The configured key is static and outlives the fixture, so it is replaced here to keep one
  // test's server key from reaching the next.
  ~ECDHKeyTest() override { ECDHKey::SetServerPublicKey(""); }
};

TEST_F(ECDHKeyTest, AgreesOnMd5OfTheSharedXWithTheServer) {
  ServerKeyPair server;
  const std::string server_hex = server.CompressedHex();
  ASSERT_EQ(server_hex.size(), 66u);
  ECDHKey::SetServerPublicKey(server_hex);

  test::LogCapture log;
  ZoCopyOnWriteBuffer key;
  ZoCopyOnWriteBuffer public_key;
  ASSERT_EQ(GetECDHShareKey(&key, &public_key), 0);
  EXPECT_TRUE(log.Has(2, "ECDH:Generate public and share key success"));

  ASSERT_EQ(public_key.size(), 33u);
  EXPECT_TRUE(public_key[0] == 0x02 || public_key[0] == 0x03);
  // The server's calculation gets only the 33 public bytes the client hands out, so a wrongly
  // encoded public key would show up here as a different digest.
  const std::vector<uint8_t> expected =
      server.ExpectedChannelKey(public_key.cdata(), public_key.size());
  ASSERT_EQ(expected.size(), 16u);
  ASSERT_EQ(key.size(), 16u);
  EXPECT_EQ(std::vector<uint8_t>(key.cdata(), key.cdata() + 16), expected);

  // Each agreement makes a new key pair, so a second one gives another key.
  ZoCopyOnWriteBuffer second_key;
  ZoCopyOnWriteBuffer second_public;
  ASSERT_EQ(GetECDHShareKey(&second_key, &second_public), 0);
  EXPECT_NE(second_public, public_key);
  EXPECT_NE(second_key, key);
}

// SetServerPublicKey is not called in this test, so agreement depends on the key being read from
// the file written below.
TEST_F(ECDHKeyTest, ReadsTheServerKeyFromTheServiceConfiguration) {
  ServerKeyPair server;
  ASSERT_TRUE(test::WriteFile(
      home_.config() + "/qumo/service.json",
      "{\"signaling\":{\"server_public_key\":\"" + server.CompressedHex() + "\"}}"));
  ZoCopyOnWriteBuffer key;
  ZoCopyOnWriteBuffer public_key;
  ASSERT_EQ(GetECDHShareKey(&key, &public_key), 0);
  EXPECT_EQ(std::vector<uint8_t>(key.cdata(), key.cdata() + key.size()),
            server.ExpectedChannelKey(public_key.cdata(), public_key.size()));
}

TEST_F(ECDHKeyTest, MalformedServerKeyFailsWithMinusSevenAndLeavesTheKeyEmpty) {
  ServerKeyPair server;
  const std::string good = server.CompressedHex();
  std::string not_on_curve = good;
  not_on_curve[0] = '0';
  not_on_curve[1] = '5';  // no such point form
  // The cases break different steps: 40 characters give only 20 bytes, the added "00" makes 34
  // bytes instead of 33, and the prefix 05 has the right length but names no point form. They must
  // all end in the same code and log line.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"no key configured", ""},         {"not hexadecimal", std::string(66, 'z')},
      {"cut short", good.substr(0, 40)}, {"one byte too many", good + "00"},
      {"bad prefix", not_on_curve},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    ECDHKey::SetServerPublicKey(text);
    test::LogCapture log;
    // Constructed with 4 rather than empty, so the later empty() check shows that a failure clears
    // what the caller passed in.
    ZoCopyOnWriteBuffer key(4);
    ZoCopyOnWriteBuffer public_key;
    EXPECT_EQ(GetECDHShareKey(&key, &public_key), ECDHKey::kDecodeServerKeyFailed);
    EXPECT_TRUE(log.Has(4, "ECDH:EC_POINT_oct2point failed, return NULL."));
    EXPECT_TRUE(key.empty());
    // The own public key was made before the failure and stays appended.
    EXPECT_EQ(public_key.size(), 33u);
  }
}

TEST(ECDHKeyHexTest, HexStringToBytesReadsPairsWithinBounds) {
  // The 0xEE filling and the count of 99 cannot be mistaken for results, so the zero expected at
  // out[2] must really have been written.
  uint8_t out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  size_t count = 99;
  ECDHKey::HexStringToBytes("0aFFzz7", 7, out, sizeof(out), &count);
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(out[0], 0x0A);
  EXPECT_EQ(out[1], 0xFF);
  EXPECT_EQ(out[2], 0x00);  // a pair that does not parse
  EXPECT_EQ(out[3], 0x07);  // an odd last character on its own

  uint8_t small[2] = {};
  // Six digits would make three bytes, but the output has room for two, so the conversion stops
  // there and counts 2.
  ECDHKey::HexStringToBytes("010203", 6, small, sizeof(small), &count);
  EXPECT_EQ(count, 2u);

  // Null text must leave the count as it was, hence a value that no earlier call produced.
  count = 5;
  ECDHKey::HexStringToBytes(nullptr, 6, small, sizeof(small), &count);
  EXPECT_EQ(count, 5u);
}

}  // namespace
}  // namespace zomirel
