#include "qumo/src/Basic/ZoCAesImpl.h"

#include <vector>

#include "basic/utils/zog_logger.h"
#include "platform/AesGcm.h"

namespace zomirel {
namespace {

constexpr uint32_t kMaxKeySize = 32;
// Scratch beyond the input that the output may take (GCM writes no padding).
constexpr uint32_t kOutputSlack = 50;

}  // namespace

ZoCAesImpl::ZoCAesImpl(const ZoCopyOnWriteBuffer& key, uint32_t mode, uint32_t key_size,
                       uint32_t tag_length) {
  if (mode != kModeGcm) {
    ZOC_LOGE("input optMode err:%d", mode);
    return;
  }
  if (key_size < 1 || key_size > kMaxKeySize) {
    ZOC_LOGE("input bitLength err:%d", key_size);
    return;
  }
  if ((key_size == 16 || key_size == 24 || key_size == 32) && key.size() < key_size) {
    ZOC_LOGE("input key length err:%d %d", key_size, static_cast<int>(key.size()));
    return;
  }
  auto encrypt = platform::AesGcmContext::Create(platform::AesGcmContext::Direction::kEncrypt);
  if (!encrypt) return;
  if (!encrypt->SelectCipher(key_size)) {
    ZOC_LOGE("EVP_EncryptInit_ex ctx_Enc err");
    return;
  }
  auto decrypt = platform::AesGcmContext::Create(platform::AesGcmContext::Direction::kDecrypt);
  if (!decrypt) return;
  if (!decrypt->SelectCipher(key_size)) {
    ZOC_LOGE("EVP_EncryptInit_ex ctx_Dec err");
    return;
  }
  encrypt_ = std::move(encrypt);
  decrypt_ = std::move(decrypt);
  key_ = key;
  tag_length_ = tag_length;
}

ZoCAesImpl::~ZoCAesImpl() = default;

uint32_t ZoCAesImpl::EncryptByAES(const uint8_t* plaintext, uint32_t length, const uint8_t* iv,
                                  uint32_t iv_length, ZoCopyOnWriteBuffer* ciphertext,
                                  ZoCopyOnWriteBuffer* tag) {
  if (plaintext == nullptr || length == 0 || iv == nullptr || iv_length == 0 ||
      ciphertext == nullptr || tag == nullptr) {
    return kAesBadArgument;
  }
  if (!encrypt_) {
    ZOC_LOGE("ctx_ == nullptr, check optMode & bitLength & key");
    return kAesNoContextOrAuthFailed;
  }
  if (!encrypt_->SetIvLength(iv_length)) return kAesSetIvLengthFailed;
  if (!encrypt_->SetKeyAndIv(key_.cdata(), iv)) return kAesInitFailed;

  std::vector<uint8_t> out(static_cast<size_t>(length) + kOutputSlack, 0);
  size_t written = 0;
  if (!encrypt_->Update(plaintext, length, out.data(), &written)) return kAesUpdateFailed;
  size_t final_written = 0;
  if (!encrypt_->Final(out.data() + written, &final_written)) return kAesEncryptFinalFailed;
  written += final_written;

  std::vector<uint8_t> tag_bytes(tag_length_, 0);
  if (!encrypt_->GetTag(tag_bytes.data(), tag_bytes.size())) return kAesGetTagFailed;
  if (written != length) return kAesLengthMismatch;
  ciphertext->SetData(out.data(), written);
  tag->SetData(tag_bytes.data(), tag_bytes.size());
  return kAesOk;
}

uint32_t ZoCAesImpl::DecryptByAES(const uint8_t* ciphertext, uint32_t length, const uint8_t* iv,
                                  uint32_t iv_length, const uint8_t* tag, uint32_t tag_length,
                                  ZoCopyOnWriteBuffer* plaintext) {
  if (ciphertext == nullptr || length == 0 || iv == nullptr || iv_length == 0 || tag == nullptr ||
      tag_length == 0 || tag_length != tag_length_ || plaintext == nullptr) {
    return kAesBadArgument;
  }
  if (!decrypt_) {
    ZOC_LOGE("ctx_ == nullptr, check optMode & bitLength & key");
    return kAesNoContextOrAuthFailed;
  }
  if (!decrypt_->SetIvLength(iv_length)) return kAesSetIvLengthFailed;
  if (!decrypt_->SetKeyAndIv(key_.cdata(), iv)) return kAesInitFailed;

  std::vector<uint8_t> out(static_cast<size_t>(length) + tag_length, 0);
  size_t written = 0;
  if (!decrypt_->Update(ciphertext, length, out.data(), &written)) return kAesUpdateFailed;
  if (!decrypt_->SetTag(tag, tag_length)) return kAesSetTagFailed;
  size_t final_written = 0;
  if (!decrypt_->Final(out.data() + written, &final_written)) return kAesNoContextOrAuthFailed;
  written += final_written;
  if (written != length) return kAesLengthMismatch;
  plaintext->SetData(out.data(), written);
  return kAesOk;
}

}  // namespace zomirel
