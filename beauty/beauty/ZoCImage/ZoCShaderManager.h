// The shader registry: fixed keys (each beginning with "zoc_") that stand
// for the framework's own shader texts.
#pragma once

#include <cstdint>
#include <string>

namespace zomirel {

class ZoCShaderManager {
 public:
  // The text of the key (exact, case-sensitive), null for any other string.
  static const char* getStringByKey(const std::string& key);
  // False, creating no shader, for an unknown key; otherwise creates and
  // compiles the shader, stores its name and answers whether it compiled.
  // A failed compile's log is read and dropped.
  static bool compileShader(uint32_t* shader, uint32_t type, const std::string& key);
  // Every key, in lookup order.
  static const char* const* keys(size_t* count);
};

}  // namespace zomirel
