/*
 * Draws video frames with OpenGL: a shader program turns NV12, I420 or BGRA samples into RGB on a
 * four-vertex strip. initWithContext() runs setup(), which builds one program per format and three
 * plane textures. For each frame the caller hands over pixels through setupTextureWithY() or
 * setupRGBATexture(), then calls renderWithViewportSize() with the matching format, because the
 * sampler units are stored in that format's program. Only setup() and destroy() make the context
 * current; the other calls rely on it being current already.
 */
#include "renderer/ZoMirelRenderer/ZoRenderViewGLContext.h"

#include <cstdio>
#include <vector>

#include "basic/utils/zog_logger.h"
#include "platform/gl/GL.h"

namespace zomirel {

namespace {
// Positions pass through unchanged, so the vertices given to renderWithViewportSize() are already
// clip coordinates from -1 to 1. Two floats arrive per vertex and GL fills in z = 0 and w = 1.
constexpr char kViewVertexShader[] = R"(#version 120
attribute vec4 position;
attribute vec4 inputTextureCoordinate;
varying vec2 textureCoordinate;
void main() {
  gl_Position = position;
  textureCoordinate = inputTextureCoordinate.xy;
}
)";

// One text for the three layouts; each program is built with DATA_TYPE
// defined (ShaderSources::ForFormat), so no pixel pays for a choice of
// layout or for samples of planes its layout does not have.
// The BGRA case multiplies by the colour matrix, which is the identity for
// it, rather than copying the sample out: llvmpipe draws a program that only
// copies one texture sample through its linear rasteriser, which returns the
// processing chain's textures with red and blue exchanged.
constexpr char kViewFragmentShader[] = R"(#version 120
varying vec2 textureCoordinate;
uniform sampler2D yTexture;
uniform sampler2D uTexture;
uniform sampler2D vTexture;
uniform mat3 colorConversionMatrix;
#ifndef DATA_TYPE
#define DATA_TYPE 3
#endif
void main() {
#if DATA_TYPE == 1
  vec4 uv = texture2D(uTexture, textureCoordinate);
  vec3 yuv = vec3(texture2D(yTexture, textureCoordinate).r, uv.r - 0.5, uv.a - 0.5);
  gl_FragColor = vec4(colorConversionMatrix * yuv, 1.0);
#elif DATA_TYPE == 2
  vec3 yuv = vec3(texture2D(yTexture, textureCoordinate).r - 16.0 / 255.0,
                  texture2D(uTexture, textureCoordinate).r - 0.5,
                  texture2D(vTexture, textureCoordinate).r - 0.5);
  gl_FragColor = vec4(colorConversionMatrix * yuv, 1.0);
#else
  gl_FragColor = vec4(colorConversionMatrix * texture2D(yTexture, textureCoordinate).rgb, 1.0);
#endif
}
)";

// Full-range BT.601, column by column.
constexpr GLfloat kColorConversion601FullRange[9] = {1.0f, 1.0f, 1.0f, 0.0f, -0.343f, 1.765f, 1.4f, -0.711f, 0.0f};

// The printed texts go to the console (standard error), as the program's
// own diagnostics do; a log copy keeps them with the rest of the run.
std::string InfoLog(GLuint object, bool program) {
  // Stays 0 if the query fails. GL counts the terminating NUL in the length, so 1 also means an
  // empty log.
  GLint length = 0;
  if (program) {
    glGetProgramiv(object, GL_INFO_LOG_LENGTH, &length);
  } else {
    glGetShaderiv(object, GL_INFO_LOG_LENGTH, &length);
  }
  if (length <= 1) return std::string();
  std::vector<GLchar> text(static_cast<size_t>(length));
  if (program) {
    glGetProgramInfoLog(object, length, nullptr, text.data());
  } else {
    glGetShaderInfoLog(object, length, nullptr, text.data());
  }
  return std::string(text.data());
}

GLuint CompileStage(GLenum type, const std::string& source) {
  const char* kind = type == GL_VERTEX_SHADER ? "vertex" : "fragment";
  GLuint shader = glCreateShader(type);
  const GLchar* text = source.c_str();
  // The null length array makes GL read up to the NUL. GL copies the text, so the source need not
  // outlive this call.
  glShaderSource(shader, 1, &text, nullptr);
  glCompileShader(shader);
  const std::string log = InfoLog(shader, false);
  // Printed before the status is known, because drivers may also leave warnings for a shader that
  // compiles.
  if (!log.empty()) std::fprintf(stderr, "%s shader compile log: %s\n", kind, log.c_str());
  GLint status = 0;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &status);
  if (status == 0) {
    std::fprintf(stderr, "failed to compile %s shader: %s\n", kind, source.c_str());
    ZOC_LOGE("failed to compile %s shader: %s", kind, log.c_str());
    glDeleteShader(shader);
    return 0;
  }
  return shader;
}
}  // namespace

ZoRenderViewGLContext::ShaderSources ZoRenderViewGLContext::ShaderSources::ViewShader() {
  return ShaderSources{kViewVertexShader, kViewFragmentShader};
}

std::string ZoRenderViewGLContext::ShaderSources::FragmentForFormat(const std::string& fragment, int format) {
  // With format 2, "#version 120\nvarying ..." becomes "#version 120\n#define DATA_TYPE 2\nvarying
  // ...". The shader's own default sits inside #ifndef, so this value wins.
  const std::string define = "#define DATA_TYPE " + std::to_string(format) + "\n";
  // The version line must stay the first.
  if (fragment.rfind("#version", 0) == 0) {
    const size_t end = fragment.find('\n');
    if (end == std::string::npos) return fragment + "\n" + define;
    return fragment.substr(0, end + 1) + define + fragment.substr(end + 1);
  }
  return define + fragment;
}

ZoRenderViewGLContext::ShaderSources ZoRenderViewGLContext::ShaderSources::ForFormat(int format) const {
  return ShaderSources{vertex, FragmentForFormat(fragment, format)};
}

std::shared_ptr<ZoRenderViewGLContext> ZoRenderViewGLContext::initWithContext(
    const std::shared_ptr<platform::gl::GLContext>& context, ShaderSources sources) {
  // The constructor is private, which rules out std::make_shared. The object is returned even when
  // setup() could not build anything; hasProgram() tells the difference.
  std::shared_ptr<ZoRenderViewGLContext> made(new ZoRenderViewGLContext(context, std::move(sources)));
  made->setup();
  return made;
}

void ZoRenderViewGLContext::setup() {
  std::shared_ptr<platform::gl::GLContext> context = context_.lock();
  if (!context || !context->MakeCurrent()) return;
  // The result is not needed here: without programs, programFor() returns null and the upload and
  // draw calls return early.
  compileShader();
  setupTexture();
}

bool ZoRenderViewGLContext::compileShader() {
  for (int format = kZoRenderFormatNV12; format <= kZoRenderFormatBGRA; ++format) {
    Program made;
    if (!CompileProgram(sources_.ForFormat(format), &made)) {
      // Drops the programs built in earlier rounds too. If format 3 fails, those of formats 1 and
      // 2 go with it, which lets hasProgram() look at the first slot alone.
      destroyPrograms();
      return false;
    }
    programs_[format - 1] = made;
  }
  return true;
}

bool ZoRenderViewGLContext::CompileProgram(const ShaderSources& sources, Program* made) {
  GLuint program = glCreateProgram();
  GLuint vertex = CompileStage(GL_VERTEX_SHADER, sources.vertex);
  // Skipped after a vertex failure. CompileStage() has already deleted a stage that failed, so
  // only a vertex shader that did compile is left to delete below.
  GLuint fragment = vertex != 0 ? CompileStage(GL_FRAGMENT_SHADER, sources.fragment) : 0;
  if (vertex == 0 || fragment == 0) {
    if (vertex != 0) glDeleteShader(vertex);
    glDeleteProgram(program);
    return false;
  }
  glAttachShader(program, vertex);
  glAttachShader(program, fragment);
  glLinkProgram(program);
  const std::string link_log = InfoLog(program, true);
  if (!link_log.empty()) std::fprintf(stderr, "program link log: %s\n", link_log.c_str());
  // The linked program keeps its own executable. Detaching first lets the deletes free the shader
  // objects at once instead of when the program dies.
  glDetachShader(program, vertex);
  glDetachShader(program, fragment);
  glDeleteShader(vertex);
  glDeleteShader(fragment);
  GLint status = 0;
  glGetProgramiv(program, GL_LINK_STATUS, &status);
  if (status == 0) {
    std::fprintf(stderr, "failed to link program\n");
    ZOC_LOGE("failed to link program: %s", link_log.c_str());
    glDeleteProgram(program);
    return false;
  }
  // Validation judges the program against the GL state of this moment, so a negative answer is
  // printed but does not fail the build.
  glValidateProgram(program);
  GLint valid = 0;
  glGetProgramiv(program, GL_VALIDATE_STATUS, &valid);
  if (valid == 0) std::fprintf(stderr, "program cannot run with current opengl state\n");
  const std::string validate_log = InfoLog(program, true);
  if (!validate_log.empty()) std::fprintf(stderr, "program validate log: %s\n", validate_log.c_str());
  made->id = program;
  // A uniform the compiled variant does not use has location -1; the BGRA program, for example,
  // has no active uTexture or vTexture. GL ignores glUniform1i() on -1.
  made->textureUniforms[0] = glGetUniformLocation(program, "yTexture");
  made->textureUniforms[1] = glGetUniformLocation(program, "uTexture");
  made->textureUniforms[2] = glGetUniformLocation(program, "vTexture");
  made->matrixUniform = glGetUniformLocation(program, "colorConversionMatrix");
  made->positionAttri = glGetAttribLocation(program, "position");
  made->coordAttri = glGetAttribLocation(program, "inputTextureCoordinate");
  return true;
}

const ZoRenderViewGLContext::Program* ZoRenderViewGLContext::programFor(int format) const {
  // The range check must precede the index: format 3 reads programs_[2], while 0 or 4 would fall
  // outside the array.
  if (format < kZoRenderFormatNV12 || format > kZoRenderFormatBGRA) return nullptr;
  const Program& program = programs_[format - 1];
  return program.id != 0 ? &program : nullptr;
}

void ZoRenderViewGLContext::destroyPrograms() {
  for (Program& program : programs_) {
    if (program.id != 0) glDeleteProgram(program.id);
    // Clearing the id makes programFor() return null afterwards and keeps a second call from
    // deleting the same name again.
    program = Program{};
  }
}

void ZoRenderViewGLContext::setupTexture() {
  // A repeated setup() would otherwise leak the previous three textures.
  if (textures_[0] != 0) glDeleteTextures(3, textures_);
  glGenTextures(3, textures_);
  for (int unit = 0; unit < 3; ++unit) {
    // A new texture name has no storage yet. Forgetting the old shape forces the next Upload()
    // through glTexImage2D(); glTexSubImage2D() on it would be an error.
    shapes_[unit] = TextureShape{};
    glActiveTexture(GL_TEXTURE0 + unit);
    glEnable(GL_TEXTURE_2D);
    glBindTexture(GL_TEXTURE_2D, textures_[unit]);
    // The default minifying filter expects mipmaps. None are uploaded, so without this the texture
    // would be incomplete and not sample properly.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  }
  if (textures_[0] == 0 || textures_[1] == 0 || textures_[2] == 0) ZOC_LOGE("gen textures failed");
}

void ZoRenderViewGLContext::Upload(int unit, uint32_t internal_format, uint32_t data_format, int width, int height,
                                   int row_length, const uint8_t* data) {
  glActiveTexture(GL_TEXTURE0 + unit);
  glBindTexture(GL_TEXTURE_2D, textures_[unit]);
  // Lets GL step over padding at the row ends: with width 638 and row length 640, two pixels are
  // skipped after each row.
  glPixelStorei(GL_UNPACK_ROW_LENGTH, row_length);
  TextureShape& shape = shapes_[unit];
  // data_format needs no comparison, since the callers pair each internal format with one data
  // format. A switch from NV12 to BGRA changes unit 0 from GL_LUMINANCE to GL_RGBA8 and so
  // allocates anew.
  if (shape.internal_format == internal_format && shape.width == width && shape.height == height) {
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, data_format, GL_UNSIGNED_BYTE, data);
    return;
  }
  glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(internal_format), width, height, 0, data_format, GL_UNSIGNED_BYTE,
               data);
  shape = TextureShape{internal_format, width, height};
}

void ZoRenderViewGLContext::setupTextureWithY(const uint8_t* y, const uint8_t* u, const uint8_t* v, int format,
                                              const int line_sizes[3], double width, double height) {
  const Program* program = programFor(format);
  if (program == nullptr) return;
  const int w = static_cast<int>(width);
  const int h = static_cast<int>(height);
  glUseProgram(program->id);
  // Rows are described by their length; no plane row is padded to 4 bytes.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  switch (format) {
    case kZoRenderFormatNV12:
      Upload(0, GL_LUMINANCE, GL_LUMINANCE, w, h, line_sizes[0], y);
      // One texel holds an interleaved U and V byte, so a 640-byte row is 320 texels. Sizes round
      // up: a 5x3 frame has 3x2 chroma texels. U lands in the colour channels and V in alpha,
      // hence uv.r and uv.a in the shader.
      Upload(1, GL_LUMINANCE_ALPHA, GL_LUMINANCE_ALPHA, (w + 1) / 2, (h + 1) / 2, line_sizes[1] / 2, u);
      glUniform1i(program->textureUniforms[0], 0);
      glUniform1i(program->textureUniforms[1], 1);
      break;
    case kZoRenderFormatI420:
      Upload(0, GL_LUMINANCE, GL_LUMINANCE, w, h, line_sizes[0], y);
      Upload(1, GL_LUMINANCE, GL_LUMINANCE, static_cast<int>(w * 0.5), static_cast<int>(h * 0.5), line_sizes[1], u);
      Upload(2, GL_LUMINANCE, GL_LUMINANCE, static_cast<int>(w * 0.5), static_cast<int>(h * 0.5), line_sizes[2], v);
      glUniform1i(program->textureUniforms[0], 0);
      glUniform1i(program->textureUniforms[1], 1);
      glUniform1i(program->textureUniforms[2], 2);
      break;
    case kZoRenderFormatBGRA:
      // GL_BGRA describes the byte order in memory; GL reorders on upload, so the shader reads
      // plain rgb.
      Upload(0, GL_RGBA8, GL_BGRA, w, h, line_sizes[0], y);
      glUniform1i(program->textureUniforms[0], 0);
      break;
    default:
      break;
  }
  // Unpack state belongs to the context, so a row length left behind would skew later uploads by
  // other code.
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
}

void ZoRenderViewGLContext::setupRGBATexture(uint32_t texture) {
  const Program* program = programFor(kZoRenderFormatBGRA);
  if (program == nullptr) return;
  glUseProgram(program->id);
  // Unit 5 leaves the plane textures on units 0 to 2 bound. The sampler keeps pointing here until
  // a BGRA upload sets it back to 0.
  glActiveTexture(GL_TEXTURE5);
  glBindTexture(GL_TEXTURE_2D, texture);
  glUniform1i(program->textureUniforms[0], 5);
}

void ZoRenderViewGLContext::renderWithViewportSize(double width, double height, int format, const float vertices[8],
                                                   const float texture_coords[8]) {
  const Program* program = programFor(format);
  if (program == nullptr) return;
  glUseProgram(program->id);
  // The vertex arrays are in client memory. With a buffer bound, GL would take the pointers below
  // as offsets into it.
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  glEnableVertexAttribArray(static_cast<GLuint>(program->positionAttri));
  glEnableVertexAttribArray(static_cast<GLuint>(program->coordAttri));
  glViewport(0, 0, static_cast<GLsizei>(width), static_cast<GLsizei>(height));
  glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  static const GLfloat kIdentity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  if (program->matrixUniform >= 0) {
    // GL_FALSE means the matrix is given by columns, as the table is. For Y 0.5, U 0 and V 0.1
    // after centring, red is 0.5 + 1.4 * 0.1 = 0.64, green about 0.43 and blue 0.5.
    glUniformMatrix3fv(program->matrixUniform, 1, GL_FALSE,
                       format == kZoRenderFormatBGRA ? kIdentity : kColorConversion601FullRange);
  }
  // Stride 0 means tightly packed pairs. GL reads both arrays during glDrawArrays(), so they must
  // stay valid until then.
  glVertexAttribPointer(static_cast<GLuint>(program->positionAttri), 2, GL_FLOAT, GL_FALSE, 0, vertices);
  glVertexAttribPointer(static_cast<GLuint>(program->coordAttri), 2, GL_FLOAT, GL_FALSE, 0, texture_coords);
  glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
}

void ZoRenderViewGLContext::destroy() {
  std::shared_ptr<platform::gl::GLContext> context = context_.lock();
  // The destructor deletes nothing, so the owner has to call destroy() while the context is alive
  // for the names to be released here.
  if (!context || !context->MakeCurrent()) return;
  if (textures_[0] != 0) glDeleteTextures(3, textures_);
  textures_[0] = textures_[1] = textures_[2] = 0;
  destroyPrograms();
}

}  // namespace zomirel
