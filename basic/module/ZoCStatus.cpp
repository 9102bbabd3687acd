/*
 * Turns a loosely typed value into one of the store's three kinds, integer, double or string, and
 * files it under an id and a combined key. Reads build the same combined key and ask for one kind.
 * Calls without a second key use 0 for it, so they share a slot with an explicit 0.
 */
#include "basic/module/ZoCStatus.h"

#include <string_view>

#include "basic/module/ZoCStatusStore.h"

namespace zomirel {

namespace {

ZoCStatusStore& Store() { return ZoCStatusStore::GetInstance(); }

// Packs both keys into one store key; 2001 with second key 2 gives 2099153.
int32_t CompositeKey(int key, uint16_t key2) {
  return ZoCStatusStore::MakeKey(static_cast<uint32_t>(key), static_cast<uint32_t>(key2 & 0xFFFF));
}

template <typename T>
bool HoldsInteger(const std::any& value, int64_t* out) {
  // The pointer form of any_cast gives null on a mismatch instead of throwing, and it matches the
  // exact type without conversion.
  if (const T* number = std::any_cast<T>(&value)) {
    *out = static_cast<int64_t>(*number);
    return true;
  }
  return false;
}

template <typename... T>
bool AnyInteger(const std::any& value, int64_t* out) {
  // Stops at the first type that matches; `out` stays as it was when none does.
  return (HoldsInteger<T>(value, out) || ...);
}

}  // namespace

void ZoCStatus::startRecord(const std::string& id) { Store().StartRecord(id.c_str()); }

void ZoCStatus::stopRecord(const std::string& id) { Store().StopRecord(id.c_str()); }

bool ZoCStatus::setValue(const std::any& value, const std::string& id, int key) {
  return setValue(value, id, key, 0);
}

bool ZoCStatus::setValue(const std::any& value, const std::string& id, int key, uint16_t key2) {
  if (!value.has_value() || id.empty()) return false;
  const int32_t composite = CompositeKey(key, key2);
  const char* store_id = id.c_str();

  if (const double* number = std::any_cast<double>(&value)) {
    return Store().SetDoubleValue(store_id, composite, *number);
  }
  // Tested apart from double because any_cast does not widen; both end up as doubles in the store.
  if (const float* number = std::any_cast<float>(&value)) {
    return Store().SetDoubleValue(store_id, composite, static_cast<double>(*number));
  }
  int64_t integer = 0;
  // Types of equal width, such as long and long long, are still distinct to std::any, so each is
  // listed. A bool is stored as 0 or 1.
  if (AnyInteger<bool, char, signed char, unsigned char, short, unsigned short, int, unsigned int,
                 long, unsigned long, long long, unsigned long long>(value, &integer)) {
    return Store().SetIntValue(store_id, composite, integer);
  }
  if (const std::string* text = std::any_cast<std::string>(&value)) {
    return Store().SetStringValue(store_id, composite, text->c_str());
  }
  if (const std::string_view* text = std::any_cast<std::string_view>(&value)) {
    // A view need not end in a null character, so it goes through a string that lives until the
    // call returns.
    return Store().SetStringValue(store_id, composite, std::string(*text).c_str());
  }
  // A string literal put into std::any arrives as this type. A null pointer is refused.
  if (const char* const* text = std::any_cast<const char*>(&value)) {
    return *text != nullptr && Store().SetStringValue(store_id, composite, *text);
  }
  // Any other held type, an enum for instance, is refused and nothing is stored.
  return false;
}

long long ZoCStatus::intValueForID(const std::string& id, int key) {
  return intValueForID(id, key, 0);
}

long long ZoCStatus::intValueForID(const std::string& id, int key, uint16_t key2) {
  if (id.empty()) return 0;
  return Store().GetIntValue(id.c_str(), CompositeKey(key, key2));
}

double ZoCStatus::doubleValueForID(const std::string& id, int key) {
  return doubleValueForID(id, key, 0);
}

double ZoCStatus::doubleValueForID(const std::string& id, int key, uint16_t key2) {
  if (id.empty()) return 0.0;
  return Store().GetDoubleValue(id.c_str(), CompositeKey(key, key2));
}

std::optional<std::string> ZoCStatus::stringValueForID(const std::string& id, int key) {
  return stringValueForID(id, key, 0);
}

std::optional<std::string> ZoCStatus::stringValueForID(const std::string& id, int key,
                                                       uint16_t key2) {
  // Tells "no id" apart from an empty text, which the numeric reads cannot do with their 0.
  if (id.empty()) return std::nullopt;
  return Store().GetStringValue(id.c_str(), CompositeKey(key, key2));
}

}  // namespace zomirel
