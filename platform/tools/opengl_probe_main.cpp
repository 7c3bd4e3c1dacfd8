// The renderer probe of the hardware summary: prints the OpenGL major
// version of the machine's renderer, one line per renderer, from an
// off-screen context. Exits 1 without output when no context can be made.
#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

constexpr unsigned kGlVersion = 0x1F02;  // GL_VERSION
using GetStringFn = const unsigned char* (*)(unsigned);

EGLDisplay OpenDisplay() {
  // Off-screen first: no window system needed.
  const char* extensions = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  if (extensions != nullptr && std::strstr(extensions, "EGL_MESA_platform_surfaceless") != nullptr) {
    auto getPlatformDisplay =
        reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
    if (getPlatformDisplay != nullptr) {
      EGLDisplay display = getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
      if (display != EGL_NO_DISPLAY && eglInitialize(display, nullptr, nullptr)) return display;
    }
  }
  EGLDisplay display = eglGetDisplay(EGL_DEFAULT_DISPLAY);
  if (display != EGL_NO_DISPLAY && eglInitialize(display, nullptr, nullptr)) return display;
  return EGL_NO_DISPLAY;
}

int MajorVersion(EGLDisplay display) {
  if (!eglBindAPI(EGL_OPENGL_API)) return -1;
  // Any surface kind will do: the context is made current without one, or
  // with a one-pixel buffer.
  EGLConfig config;
  EGLint count = 0;
  for (EGLint surfaces : {EGL_PBUFFER_BIT, 0}) {
    const EGLint attributes[] = {EGL_SURFACE_TYPE, surfaces, EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT, EGL_NONE};
    if (eglChooseConfig(display, attributes, &config, 1, &count) && count > 0) break;
  }
  if (count < 1) return -1;
  EGLContext context = eglCreateContext(display, config, EGL_NO_CONTEXT, nullptr);
  if (context == EGL_NO_CONTEXT) return -1;
  int major = -1;
  EGLSurface surface = EGL_NO_SURFACE;
  bool current = eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context);
  if (!current) {
    const EGLint size[] = {EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE};
    surface = eglCreatePbufferSurface(display, config, size);
    current = surface != EGL_NO_SURFACE && eglMakeCurrent(display, surface, surface, context);
  }
  if (current) {
    auto getString = reinterpret_cast<GetStringFn>(eglGetProcAddress("glGetString"));
    const unsigned char* version = getString != nullptr ? getString(kGlVersion) : nullptr;
    if (version != nullptr) major = std::atoi(reinterpret_cast<const char*>(version));
    eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  }
  if (surface != EGL_NO_SURFACE) eglDestroySurface(display, surface);
  eglDestroyContext(display, context);
  return major;
}

}  // namespace

int main() {
  EGLDisplay display = OpenDisplay();
  if (display == EGL_NO_DISPLAY) return 1;
  int major = MajorVersion(display);
  eglTerminate(display);
  if (major < 1) return 1;
  std::printf("%d\n", major);
  return 0;
}
