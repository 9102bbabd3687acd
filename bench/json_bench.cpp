// Parse and write speed of the engine's JSON on megabyte-sized texts, beside
// nlohmann's JSON on the same text in the same run. Goals: parse within 1.2x
// and write within 1.5x of the reference on every document. The texts are
// plain JSON that both parsers read the same way; each side's written text is
// its own (the number formats differ), so only the times are compared.
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "basic/utils/JsonValue.h"
#include "bench/RatioBench.h"

namespace {

using zomirel::JsonValue;

// About `bytes` of "[0,1,2,...]".
std::string IntegerArray(size_t bytes) {
  std::string text = "[";
  for (int i = 0; text.size() < bytes; ++i) {
    if (i > 0) text += ',';
    text += std::to_string(i);
  }
  text += ']';
  return text;
}

// About `bytes` of small objects with a string, a double and a nested array.
std::string ObjectArray(size_t bytes) {
  std::string text = "[";
  for (int i = 0; text.size() < bytes; ++i) {
    if (i > 0) text += ',';
    text += R"({"id":)" + std::to_string(i) + R"(,"name":"user )" + std::to_string(i) +
            R"(","rate":0.125000,"tags":[1,2,{"k":true}]})";
  }
  text += ']';
  return text;
}

// A large array under `depth` levels of objects, so every level's span is
// about the whole text.
std::string DeepObject(size_t bytes, int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += R"({"level":)";
  text += IntegerArray(bytes);
  for (int i = 0; i < depth; ++i) text += '}';
  return text;
}

// About `bytes` of what a room's configuration and commands hold: objects
// with many members, escaped strings, large and negative numbers, bools,
// nulls, string arrays and nested number arrays.
std::string Mixed(size_t bytes) {
  std::string text = R"({"rooms":[)";
  for (int i = 0; text.size() < bytes; ++i) {
    if (i > 0) text += ',';
    const std::string n = std::to_string(i);
    text += R"({"roomId":)" + n + R"(,"owner":"user\/)" + n + R"(","title":"Weekly \"sync\"\tteam )" + n +
            R"(","created":)" + std::to_string(1700000000000ull + static_cast<uint64_t>(i)) +
            R"(,"offset":-)" + n + R"(,"gain":)" + std::to_string(i % 100) +
            R"(.250000,"muted":false,"video":true,"topic":null,"codecs":["opus","h264","vp8"],)" +
            R"("layout":{"rows":2,"cols":3,"cells":[[0,1,2],[3,4,5]]}})";
  }
  text += R"(],"version":3})";
  return text;
}

struct Document {
  const char* name;
  std::string text;
};

int64_t OpsFor(size_t bytes) { return static_cast<int64_t>(std::max<size_t>(1, (4u << 20) / bytes)); }

bool CompareParse(const Document& doc, double goal) {
  char label[96];
  std::snprintf(label, sizeof(label), "parse %s (goal: ratio <= %.1f)", doc.name, goal);
  auto r = zomirel::bench::Compare(
      label, 9, OpsFor(doc.text.size()),
      [&](int64_t ops) {
        for (int64_t i = 0; i < ops; ++i) {
          JsonValue value = JsonValue::Parse(doc.text);
          if (value.type == JsonValue::kNull) std::abort();
        }
      },
      [&](int64_t ops) {
        for (int64_t i = 0; i < ops; ++i) {
          nlohmann::json value = nlohmann::json::parse(doc.text, nullptr, false);
          if (value.is_discarded()) std::abort();
        }
      });
  return r.ratio() <= goal;
}

bool CompareWrite(const Document& doc, double goal) {
  const JsonValue ours = JsonValue::Parse(doc.text);
  const nlohmann::json reference = nlohmann::json::parse(doc.text);
  char label[96];
  std::snprintf(label, sizeof(label), "write %s (goal: ratio <= %.1f)", doc.name, goal);
  auto r = zomirel::bench::Compare(
      label, 9, OpsFor(doc.text.size()),
      [&](int64_t ops) {
        for (int64_t i = 0; i < ops; ++i) {
          std::string text = ours.ToString();
          if (text.empty()) std::abort();
        }
      },
      [&](int64_t ops) {
        for (int64_t i = 0; i < ops; ++i) {
          std::string text = reference.dump();
          if (text.empty()) std::abort();
        }
      });
  return r.ratio() <= goal;
}

}  // namespace

int main() {
  // A smoke run keeps every case on a few kilobytes of text.
  auto size = [](size_t bytes) { return zomirel::bench::SmokeOr<size_t>(bytes, 4 << 10); };
  const Document documents[] = {
      {"integer array 64 KB", IntegerArray(size(64 << 10))},
      {"integer array 1 MB", IntegerArray(size(1 << 20))},
      {"object array 64 KB", ObjectArray(size(64 << 10))},
      {"object array 1 MB", ObjectArray(size(1 << 20))},
      {"deep object 1 MB, depth 1", DeepObject(size(1 << 20), 1)},
      {"deep object 1 MB, depth 16", DeepObject(size(1 << 20), 16)},
      {"deep object 1 MB, depth 127", DeepObject(size(1 << 20), 127)},
      {"mixed 1 MB", Mixed(size(1 << 20))},
  };
  int missed = 0;
  for (const Document& doc : documents) missed += CompareParse(doc, 1.2) ? 0 : 1;
  for (const Document& doc : documents) missed += CompareWrite(doc, 1.5) ? 0 : 1;
  std::printf("goals missed: %d\n", missed);
  // The figures are for a person to read; the exit status says only that
  // every case ran.
  return 0;
}
