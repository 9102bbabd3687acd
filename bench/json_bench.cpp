// Parse and write speed of the engine's JSON on megabyte-sized texts; the
// time per byte should stay flat as the text grows, and with the nesting depth.
// On some virtual machines the page faults of freshly mapped element vectors
// dominate; GLIBC_TUNABLES=glibc.malloc.mmap_threshold=2000000000 takes them
// out of the picture.
#include <benchmark/benchmark.h>

#include <string>

#include "basic/utils/JsonValue.h"
#include "bench/BenchSmoke.h"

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

// A smoke run keeps every case on a few kilobytes of text.
size_t TextBytes(int64_t bytes) { return zomirel::bench::SmokeOr<size_t>(static_cast<size_t>(bytes), 4 << 10); }

void Parse(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    JsonValue value = JsonValue::Parse(text);
    benchmark::DoNotOptimize(value.type);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_ParseIntegerArray(benchmark::State& state) {
  Parse(state, IntegerArray(TextBytes(state.range(0))));
}
BENCHMARK(BM_ParseIntegerArray)->Arg(64 << 10)->Arg(256 << 10)->Arg(1 << 20);

void BM_ParseObjectArray(benchmark::State& state) {
  Parse(state, ObjectArray(TextBytes(state.range(0))));
}
BENCHMARK(BM_ParseObjectArray)->Arg(64 << 10)->Arg(256 << 10)->Arg(1 << 20);

void BM_ParseDeepObject(benchmark::State& state) {
  Parse(state, DeepObject(TextBytes(1 << 20), static_cast<int>(state.range(0))));
}
BENCHMARK(BM_ParseDeepObject)->Arg(1)->Arg(16)->Arg(127);

void BM_WriteObjectArray(benchmark::State& state) {
  JsonValue value = JsonValue::Parse(ObjectArray(TextBytes(state.range(0))));
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = value.ToString();
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_WriteObjectArray)->Arg(1 << 20);

}  // namespace
