#include "qumo/src/Signaling/SignalWire.h"

namespace zomirel::sigwire {

namespace {

uint32_t Remaining(const PbBuffer* in) {
  return in->position < in->size ? in->size - in->position : 0;
}

// Lengths are read at full width so that a huge length cannot wrap into a
// small one.
bool ReadLength(PbBuffer* in, uint64_t* length) { return PbDecoder_ReadUInt64(in, length); }

}  // namespace

bool PutString(PbBuffer* out, uint32_t field, const std::string& text) {
  if (text.size() > UINT32_MAX) return false;
  return PbEncoder_WriteBytesField(out, field, text.data(), static_cast<uint32_t>(text.size()));
}

bool SkipUnlisted(PbBuffer* in, uint32_t wire_type) {
  // Lengths at full width: the wire library's skip reads them as 32 bits.
  if (wire_type == kPbWireLengthDelimited) return SkipMessage(in);
  return PbDecoder_SkipField(in, wire_type);
}

bool GetI32(PbBuffer* in, int32_t* value) {
  uint32_t bits = 0;
  if (!PbDecoder_ReadUInt32(in, &bits)) return false;
  *value = static_cast<int32_t>(bits);
  return true;
}

bool GetString(PbBuffer* in, std::string* text, uint32_t scratch) {
  uint64_t length = 0;
  if (!ReadLength(in, &length)) return false;
  if (length > scratch || length > Remaining(in)) return false;
  if (length == 0) return true;
  text->assign(reinterpret_cast<const char*>(in->data + in->position), length);
  in->position += static_cast<uint32_t>(length);
  return true;
}

bool OpenMessage(PbBuffer* in, PbBuffer* nested) {
  uint64_t length = 0;
  if (!ReadLength(in, &length)) return false;
  if (length > Remaining(in)) return false;
  nested->data = in->data + in->position;
  nested->size = static_cast<uint32_t>(length);
  nested->position = 0;
  in->position += static_cast<uint32_t>(length);
  return true;
}

}  // namespace zomirel::sigwire
