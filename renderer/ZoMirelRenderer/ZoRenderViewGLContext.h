// The GL objects one render view draws with: the view shader's program, the
// Y, U and V plane textures and the shader's uniform and attribute
// locations. Every call runs on the GL queue with the view's context.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/gl/GLContext.h"

namespace zomirel {

// Drawing formats of the view shader ("dataType").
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
    // The view shader, legacy GLSL.
    static ShaderSources ViewShader();
  };

  // Stores the context weakly, then setup(). A program that does not compile
  // or link is printed and leaves the object without one: it draws nothing.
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
  bool hasProgram() const { return program_ != 0; }

 private:
  ZoRenderViewGLContext(std::weak_ptr<platform::gl::GLContext> context, ShaderSources sources)
      : context_(std::move(context)), sources_(std::move(sources)) {}
  bool compileShader();
  void setupTexture();
  void Upload(int unit, uint32_t internal_format, uint32_t data_format, int width, int height, int row_length,
              const uint8_t* data);

  std::weak_ptr<platform::gl::GLContext> context_;
  const ShaderSources sources_;
  uint32_t program_ = 0;
  uint32_t textures_[3] = {0, 0, 0};
  int32_t textureUniforms_[3] = {-1, -1, -1};
  int32_t positionAttri_ = -1;
  int32_t coordAttri_ = -1;
  int32_t matrixUniform_ = -1;
  int32_t formatUniform_ = -1;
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
