// The GL objects one render view draws with: the view shader's programs, one
// per drawing format, the Y, U and V plane textures and each program's
// uniform and attribute locations. Every call runs on the GL queue with the
// view's context.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/gl/GLContext.h"

namespace zomirel {

// Drawing formats of the view shader (DATA_TYPE of its programs).
enum ZoRenderFormat : int {
  kZoRenderFormatNV12 = 1,
  kZoRenderFormatI420 = 2,
  kZoRenderFormatBGRA = 3,
};

class ZoRenderViewGLContext {
 public:
  struct ShaderSources {
    std::string vertex;
    std::string fragment;
    // The view shader, legacy GLSL; its fragment text serves every format.
    static ShaderSources ViewShader();
    // `fragment` for one drawing format: DATA_TYPE defined as `format`
    // after the version line.
    static std::string FragmentForFormat(const std::string& fragment, int format);
    ShaderSources ForFormat(int format) const;
  };

  // Stores the context weakly, then setup(), which builds the program of
  // each format. A program that does not compile or link is printed and
  // leaves the object without any: it draws nothing.
  static std::shared_ptr<ZoRenderViewGLContext> initWithContext(const std::shared_ptr<platform::gl::GLContext>& context,
                                                                ShaderSources sources = ShaderSources::ViewShader());
  ~ZoRenderViewGLContext() = default;
  ZoRenderViewGLContext(const ZoRenderViewGLContext&) = delete;
  ZoRenderViewGLContext& operator=(const ZoRenderViewGLContext&) = delete;

  void setup();
  // Uploads the planes of a frame of `format` (row lengths in pixels of each
  // plane), reusing the textures' storage while the size stays.
  void setupTextureWithY(const uint8_t* y, const uint8_t* u, const uint8_t* v, int format, const int line_sizes[3],
                         double width, double height);
  // Samples an RGBA texture of a sharing context, on texture unit 5.
  void setupRGBATexture(uint32_t texture);
  // Four-vertex triangle strip over (0, 0, width, height), cleared to black.
  void renderWithViewportSize(double width, double height, int format, const float vertices[8],
                              const float texture_coords[8]);
  // Deletes the textures and the program while the context still exists.
  void destroy();
  std::shared_ptr<platform::gl::GLContext> glContext() const { return context_.lock(); }
  // compileShader builds every format's program or none.
  bool hasProgram() const { return programs_[0].id != 0; }
  // The program that draws `format`; 0 without one.
  uint32_t programForFormat(int format) const {
    const Program* program = programFor(format);
    return program != nullptr ? program->id : 0;
  }

 private:
  ZoRenderViewGLContext(std::weak_ptr<platform::gl::GLContext> context, ShaderSources sources)
      : context_(std::move(context)), sources_(std::move(sources)) {}
  struct Program {
    uint32_t id = 0;
    int32_t textureUniforms[3] = {-1, -1, -1};
    int32_t positionAttri = -1;
    int32_t coordAttri = -1;
    int32_t matrixUniform = -1;
  };
  bool compileShader();
  static bool CompileProgram(const ShaderSources& sources, Program* made);
  const Program* programFor(int format) const;
  void destroyPrograms();
  void setupTexture();
  void Upload(int unit, uint32_t internal_format, uint32_t data_format, int width, int height, int row_length,
              const uint8_t* data);

  std::weak_ptr<platform::gl::GLContext> context_;
  const ShaderSources sources_;
  // By format: NV12, I420, BGRA.
  Program programs_[3];
  uint32_t textures_[3] = {0, 0, 0};
  // What each plane texture holds, so a frame of the same shape only
  // replaces the contents.
  struct TextureShape {
    uint32_t internal_format = 0;
    int width = 0;
    int height = 0;
  };
  TextureShape shapes_[3];
};

}  // namespace zomirel
