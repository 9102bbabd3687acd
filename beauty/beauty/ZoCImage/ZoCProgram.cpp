/*
 * Builds an OpenGL program from a vertex and a fragment stage, each given as source text, a
 * resource name or a shader key. The creation functions meet in build, which compiles and attaches
 * the stages and returns the object even when one fails; link is where the failure shows.
 * Attributes have to be added before link, because their locations take effect only there.
 * Uniforms can be looked up once link has succeeded. Compile and validation logs are stored on the
 * object.
 */
#include "beauty/beauty/ZoCImage/ZoCProgram.h"

#include "basic/utils/zog_logger.h"
#include "beauty/beauty/ZoCImage/ZoCContext.h"
#include "beauty/beauty/ZoCImage/ZoCShaderManager.h"
#include "platform/MainBundle.h"
#include "platform/gl/GL.h"

namespace zomirel {

namespace {
std::string ProgramInfoLog(GLuint object, bool program) {
  GLint length = 0;
  if (program) {
    glGetProgramiv(object, GL_INFO_LOG_LENGTH, &length);
  } else {
    glGetShaderiv(object, GL_INFO_LOG_LENGTH, &length);
  }
  if (length <= 0) return std::string();
  // The length reported by OpenGL counts the terminating zero, so the text is cut at the first
  // zero further down.
  std::string text(static_cast<size_t>(length), '\0');
  if (program) {
    glGetProgramInfoLog(object, length, nullptr, text.data());
  } else {
    glGetShaderInfoLog(object, length, nullptr, text.data());
  }
  text.resize(text.find('\0') == std::string::npos ? text.size() : text.find('\0'));
  return text;
}

// Searching backwards from position 0 can match only at the start, so this is a starts-with test.
bool IsShaderKey(const std::string& text) { return text.rfind(kZoCShaderKeyPrefix, 0) == 0; }

// Nothing when the resource cannot be read: that stage then has no text.
std::optional<std::string> ShaderResourceText(const std::string& name, const char* type) {
  std::string text;
  if (platform::ReadResourceText(name, type, &text)) return text;
  ZOC_LOGE("Shader resource %s.%s cannot be read", name.c_str(), type);
  return std::nullopt;
}
}  // namespace

std::shared_ptr<ZoCProgram> ZoCProgram::initWithVertexShaderString(const std::string& vertex,
                                                                   const std::string& fragment) {
  return build(vertex, fragment);
}

std::shared_ptr<ZoCProgram> ZoCProgram::initWithVertexShaderStringFragmentShaderFilename(
    const std::string& vertex, const std::string& fragmentFilename) {
  return build(vertex, ShaderResourceText(fragmentFilename, kZoCFragmentShaderResourceType));
}

std::shared_ptr<ZoCProgram> ZoCProgram::initWithVertexShaderFilename(const std::string& vertexFilename,
                                                                     const std::string& fragmentFilename) {
  // Both resources are read before anything is compiled, so one missing file does not hide a
  // problem with the other.
  return build(ShaderResourceText(vertexFilename, kZoCVertexShaderResourceType),
               ShaderResourceText(fragmentFilename, kZoCFragmentShaderResourceType));
}

std::shared_ptr<ZoCProgram> ZoCProgram::build(const std::optional<std::string>& vertex,
                                              const std::optional<std::string>& fragment) {
  std::shared_ptr<ZoCProgram> made(new ZoCProgram());
  // The context is not made current here, so the caller must have done that before creating a
  // program.
  made->program_ = glCreateProgram();
  // A missing text is sent to compileShader, which logs it and fails. Only a present text that
  // begins with the key prefix goes to the shader manager.
  const bool vertex_ok = vertex && IsShaderKey(*vertex)
                             ? made->compileShaderWithKey(&made->vertShader_, GL_VERTEX_SHADER, *vertex)
                             : made->compileShader(&made->vertShader_, GL_VERTEX_SHADER, vertex);
  if (!vertex_ok) ZOC_LOGE("Failed to compile vertex shader");
  const bool fragment_ok = fragment && IsShaderKey(*fragment)
                               ? made->compileShaderWithKey(&made->fragShader_, GL_FRAGMENT_SHADER, *fragment)
                               : made->compileShader(&made->fragShader_, GL_FRAGMENT_SHADER, fragment);
  if (!fragment_ok) ZOC_LOGE("Failed to compile fragment shader");
  // Attached even after a failure: the link then fails and says so.
  if (made->vertShader_ != 0) glAttachShader(made->program_, made->vertShader_);
  // A stage that never got a shader object is still 0 and is left out; one that merely failed to
  // compile has a name and is attached.
  if (made->fragShader_ != 0) glAttachShader(made->program_, made->fragShader_);
  return made;
}

ZoCProgram::~ZoCProgram() {
  const GLuint vertex = vertShader_;
  const GLuint fragment = fragShader_;
  const GLuint program = program_;
  // With nothing to delete, the trip to the queue is skipped.
  if (vertex == 0 && fragment == 0 && program == 0) return;
  run_sync_on_video_processing_queue([=] {
    ZoCContext::useImageProcessingContext();
    // OpenGL delays deleting a shader that is still attached until its program is deleted, so this
    // order also works for a program that was never linked.
    if (vertex != 0) glDeleteShader(vertex);
    if (fragment != 0) glDeleteShader(fragment);
    if (program != 0) glDeleteProgram(program);
  });
}

bool ZoCProgram::compileShader(uint32_t* shader, uint32_t type, const std::optional<std::string>& text) {
  if (!text) {
    ZOC_LOGE("No text for a %s shader", type == GL_VERTEX_SHADER ? "vertex" : "fragment");
    return false;
  }
  *shader = glCreateShader(type);
  const GLchar* source = text->c_str();
  glShaderSource(*shader, 1, &source, nullptr);
  glCompileShader(*shader);
  GLint status = 0;
  glGetShaderiv(*shader, GL_COMPILE_STATUS, &status);
  if (status == 1) return true;
  std::string log = ProgramInfoLog(*shader, false);
  if (!log.empty()) {
    // The log is filed by address: `shader` points at one of the two members, which tells the
    // stages apart.
    if (shader == &vertShader_) {
      vertexShaderLog_ = std::move(log);
    } else {
      fragmentShaderLog_ = std::move(log);
    }
  }
  return false;
}

bool ZoCProgram::compileShaderWithKey(uint32_t* shader, uint32_t type, const std::string& key) {
  return ZoCShaderManager::compileShader(shader, type, key);
}

void ZoCProgram::addAttribute(const std::string& name) {
  for (const std::string& listed : attributes_) {
    // A repeated name keeps the location it was first given.
    if (listed == name) return;
  }
  attributes_.push_back(name);
  // The position in attributes_ is the attribute's location: the first name added gets 0, the
  // second 1. A binding counts only from the next link, so calling this after link has succeeded
  // does not move an attribute.
  glBindAttribLocation(program_, static_cast<GLuint>(attributes_.size() - 1), name.c_str());
}

uint32_t ZoCProgram::attributeIndex(const std::string& name) const {
  for (size_t i = 0; i < attributes_.size(); ++i) {
    if (attributes_[i] == name) return static_cast<uint32_t>(i);
  }
  // An unknown name gives 4294967295, the unsigned form of -1, and not 0, which is a valid
  // location.
  return static_cast<uint32_t>(-1);
}

uint32_t ZoCProgram::uniformIndex(const std::string& name) const {
  // OpenGL answers -1 for a name that is not an active uniform, which arrives here as 4294967295,
  // the same marker attributeIndex uses.
  return static_cast<uint32_t>(glGetUniformLocation(program_, name.c_str()));
}

bool ZoCProgram::link() {
  // Linked again after its stages were detached, the compatibility profile
  // would make a fixed-function program of it and drop every uniform.
  if (initialized_) return true;
  // It would also link a lone stage with fixed-function parts; a program
  // whose stage is missing is a failed program here.
  if (vertShader_ == 0 || fragShader_ == 0) return false;
  glLinkProgram(program_);
  GLint status = 0;
  glGetProgramiv(program_, GL_LINK_STATUS, &status);
  // The shaders stay in place after a failed link, and the destructor frees them.
  if (status == 0) return false;
  // A linked program keeps its own executable, so the stages can go. Setting the names to 0 keeps
  // the destructor from deleting them a second time.
  if (vertShader_ != 0) {
    glDetachShader(program_, vertShader_);
    glDeleteShader(vertShader_);
    vertShader_ = 0;
  }
  if (fragShader_ != 0) {
    glDetachShader(program_, fragShader_);
    glDeleteShader(fragShader_);
    fragShader_ = 0;
  }
  initialized_ = true;
  return true;
}

void ZoCProgram::use() { glUseProgram(program_); }

void ZoCProgram::validate() {
  // OpenGL validates against the state current at this moment, so the result holds for that state
  // only. Only the log is kept, and an empty one leaves the earlier programLog_ as it was.
  glValidateProgram(program_);
  std::string log = ProgramInfoLog(program_, true);
  if (!log.empty()) programLog_ = std::move(log);
}

}  // namespace zomirel
