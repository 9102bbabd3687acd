// One GL program of the filter graph: two shaders, each given as GLSL text
// or as a key of the shader registry (a string beginning with "zoc_"),
// compiled and attached at construction and linked by the first filter that
// uses it. Attribute locations are positions in the attribute list. Used
// only on the video-processing queue.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zomirel {

inline constexpr char kZoCShaderKeyPrefix[] = "zoc_";
// Resource types of shader texts kept as files.
inline constexpr char kZoCVertexShaderResourceType[] = "vsh";
inline constexpr char kZoCFragmentShaderResourceType[] = "fsh";

class ZoCProgram {
 public:
  // A stage that cannot be compiled is logged; the program then fails to
  // link.
  static std::shared_ptr<ZoCProgram> initWithVertexShaderString(const std::string& vertex,
                                                                const std::string& fragment);
  // Texts read from the application's resources: `fragmentFilename` of type
  // "fsh", `vertexFilename` of type "vsh". A resource that cannot be read
  // is a stage that does not compile.
  static std::shared_ptr<ZoCProgram> initWithVertexShaderStringFragmentShaderFilename(
      const std::string& vertex, const std::string& fragmentFilename);
  static std::shared_ptr<ZoCProgram> initWithVertexShaderFilename(const std::string& vertexFilename,
                                                                  const std::string& fragmentFilename);
  ~ZoCProgram();
  ZoCProgram(const ZoCProgram&) = delete;
  ZoCProgram& operator=(const ZoCProgram&) = delete;

  // False, with the compiler's log kept, when the text does not compile;
  // false (logged, no shader made) without a text.
  bool compileShader(uint32_t* shader, uint32_t type, const std::optional<std::string>& text);
  bool compileShaderWithKey(uint32_t* shader, uint32_t type, const std::string& key);
  // Binds the name to its list position; before link.
  void addAttribute(const std::string& name);
  uint32_t attributeIndex(const std::string& name) const;
  // Asked of GL on every call.
  uint32_t uniformIndex(const std::string& name) const;
  // Once: a program already linked answers true and stays as it is, since
  // its stages are gone and every filter sharing it keeps its locations.
  bool link();
  void use();
  void validate();

  bool initialized() const { return initialized_; }
  uint32_t program() const { return program_; }
  const std::string& vertexShaderLog() const { return vertexShaderLog_; }
  const std::string& fragmentShaderLog() const { return fragmentShaderLog_; }
  const std::string& programLog() const { return programLog_; }

 private:
  ZoCProgram() = default;
  // Either stage a source text, a registry key or nothing (no text).
  static std::shared_ptr<ZoCProgram> build(const std::optional<std::string>& vertex,
                                           const std::optional<std::string>& fragment);

  std::vector<std::string> attributes_;
  uint32_t program_ = 0;
  uint32_t vertShader_ = 0;
  uint32_t fragShader_ = 0;
  bool initialized_ = false;
  std::string vertexShaderLog_;
  std::string fragmentShaderLog_;
  std::string programLog_;
};

}  // namespace zomirel
