// HdGpuRenderer: the GL entry points, the program and textures, the guard that leaves SDL's
// view of the GL state intact, the target texture, the surface texture cache and the
// per-frame draw in bands of rows that share their images.
#include "host/hd_gpu_renderer.h"

#include <SDL.h>
#include <SDL_opengl.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <unordered_map>

#include "host/hd_gpu_internal.h"
#include "host/color_lut.h"

namespace vantle {

namespace {

using Surface = gba::GbaHighResolutionFrame::IndexedSurface;

// The entry points, resolved by name in this order.
struct GlApi {
    // resolve_api fills this struct as if it were an array of pointers, so a new member needs its
    // name at the same position in kGlNames, and nothing but function pointers may be added.
    const GLubyte*(APIENTRY* GetString)(GLenum);
    void(APIENTRY* GetIntegerv)(GLenum, GLint*);
    void(APIENTRY* GetBooleanv)(GLenum, GLboolean*);
    GLboolean(APIENTRY* IsEnabled)(GLenum);
    GLenum(APIENTRY* GetError)();
    void(APIENTRY* Enable)(GLenum);
    void(APIENTRY* Disable)(GLenum);
    void(APIENTRY* Viewport)(GLint, GLint, GLsizei, GLsizei);
    void(APIENTRY* Scissor)(GLint, GLint, GLsizei, GLsizei);
    void(APIENTRY* ColorMask)(GLboolean, GLboolean, GLboolean, GLboolean);
    void(APIENTRY* PixelStorei)(GLenum, GLint);
    void(APIENTRY* ActiveTexture)(GLenum);
    void(APIENTRY* GenTextures)(GLsizei, GLuint*);
    void(APIENTRY* DeleteTextures)(GLsizei, const GLuint*);
    void(APIENTRY* BindTexture)(GLenum, GLuint);
    void(APIENTRY* TexParameteri)(GLenum, GLenum, GLint);
    void(APIENTRY* TexImage2D)(GLenum, GLint, GLint, GLsizei, GLsizei, GLint, GLenum, GLenum, const void*);
    void(APIENTRY* TexSubImage2D)(GLenum, GLint, GLint, GLint, GLsizei, GLsizei, GLenum, GLenum, const void*);
    GLuint(APIENTRY* CreateShader)(GLenum);
    void(APIENTRY* ShaderSource)(GLuint, GLsizei, const GLchar* const*, const GLint*);
    void(APIENTRY* CompileShader)(GLuint);
    void(APIENTRY* GetShaderiv)(GLuint, GLenum, GLint*);
    void(APIENTRY* GetShaderInfoLog)(GLuint, GLsizei, GLsizei*, GLchar*);
    void(APIENTRY* DeleteShader)(GLuint);
    GLuint(APIENTRY* CreateProgram)();
    void(APIENTRY* AttachShader)(GLuint, GLuint);
    void(APIENTRY* LinkProgram)(GLuint);
    void(APIENTRY* BindFragDataLocation)(GLuint, GLuint, const GLchar*);
    void(APIENTRY* GetProgramiv)(GLuint, GLenum, GLint*);
    void(APIENTRY* GetProgramInfoLog)(GLuint, GLsizei, GLsizei*, GLchar*);
    void(APIENTRY* UseProgram)(GLuint);
    void(APIENTRY* DeleteProgram)(GLuint);
    GLint(APIENTRY* GetUniformLocation)(GLuint, const GLchar*);
    void(APIENTRY* Uniform1i)(GLint, GLint);
    void(APIENTRY* Uniform2i)(GLint, GLint, GLint);
    void(APIENTRY* GenVertexArrays)(GLsizei, GLuint*);
    void(APIENTRY* DeleteVertexArrays)(GLsizei, const GLuint*);
    void(APIENTRY* BindVertexArray)(GLuint);
    void(APIENTRY* BindBuffer)(GLenum, GLuint);
    void(APIENTRY* DrawArrays)(GLenum, GLint, GLsizei);
};

constexpr const char* kGlNames[] = {
    "glGetString", "glGetIntegerv", "glGetBooleanv", "glIsEnabled", "glGetError", "glEnable", "glDisable",
    "glViewport", "glScissor", "glColorMask", "glPixelStorei", "glActiveTexture", "glGenTextures",
    "glDeleteTextures", "glBindTexture", "glTexParameteri", "glTexImage2D", "glTexSubImage2D", "glCreateShader",
    "glShaderSource", "glCompileShader", "glGetShaderiv", "glGetShaderInfoLog", "glDeleteShader",
    "glCreateProgram", "glAttachShader", "glLinkProgram", "glBindFragDataLocation", "glGetProgramiv",
    "glGetProgramInfoLog", "glUseProgram", "glDeleteProgram", "glGetUniformLocation", "glUniform1i",
    "glUniform2i", "glGenVertexArrays", "glDeleteVertexArrays", "glBindVertexArray", "glBindBuffer",
    "glDrawArrays",
};
// This compares sizes only: it catches a missing name or member, but two entries in swapped order
// still compile.
static_assert(sizeof(GlApi) == sizeof(kGlNames) / sizeof(kGlNames[0]) * sizeof(void (*)()));

// Needs a current GL context. It stops at the first missing entry point and leaves the table half
// filled, so after false the table must not be used.
bool resolve_api(GlApi& api) {
    void (**slots)() = reinterpret_cast<void (**)()>(&api);
    for (std::size_t i = 0; i < sizeof(kGlNames) / sizeof(kGlNames[0]); ++i) {
        void* entry = SDL_GL_GetProcAddress(kGlNames[i]);
        if (entry == nullptr) return false;
        // Copying the bytes avoids a direct cast from an object pointer to a function pointer.
        std::memcpy(&slots[i], &entry, sizeof entry);
    }
    return true;
}

// Each value serves as texture unit number, index into Impl::textures and index into
// kSamplerNames, so the names must keep this order.
enum Unit : GLuint { kTop, kSecond, kMetadata, kPalette, kSurface0, kSurface1, kGrading, kUnits };
constexpr const char* kSamplerNames[kUnits] = {"top_plane", "second_plane", "metadata", "palette_plane",
                                               "surface0", "surface1", "grading"};

// Each of these could change or drop the pixels of the draw, so the guard switches them all off;
// render turns only the scissor test back on.
constexpr GLenum kCapabilities[] = {GL_BLEND,        GL_SCISSOR_TEST, GL_DEPTH_TEST,         GL_STENCIL_TEST,
                                    GL_CULL_FACE,    GL_DITHER,       GL_FRAMEBUFFER_SRGB,   GL_RASTERIZER_DISCARD};
constexpr GLenum kUnpackStores[] = {GL_UNPACK_ALIGNMENT,   GL_UNPACK_ROW_LENGTH, GL_UNPACK_SKIP_PIXELS,
                                    GL_UNPACK_SKIP_ROWS,   GL_UNPACK_SWAP_BYTES, GL_UNPACK_LSB_FIRST};

// Everything of the GL state this compositor touches, saved on entry and put back on exit,
// so that SDL's cached view of the state stays true.
class StateGuard {
public:
    explicit StateGuard(const GlApi& gl) : gl_(gl) {
        gl.GetIntegerv(GL_CURRENT_PROGRAM, &program_);
        // The active unit has to be read before the loop below starts switching units.
        gl.GetIntegerv(GL_ACTIVE_TEXTURE, &active_);
        gl.GetIntegerv(GL_VERTEX_ARRAY_BINDING, &vertex_array_);
        gl.GetIntegerv(GL_PIXEL_UNPACK_BUFFER_BINDING, &unpack_buffer_);
        gl.GetIntegerv(GL_VIEWPORT, viewport_);
        gl.GetIntegerv(GL_SCISSOR_BOX, scissor_);
        gl.GetBooleanv(GL_COLOR_WRITEMASK, mask_);
        for (std::size_t i = 0; i < std::size(kCapabilities); ++i) enabled_[i] = gl.IsEnabled(kCapabilities[i]);
        for (std::size_t i = 0; i < std::size(kUnpackStores); ++i) gl.GetIntegerv(kUnpackStores[i], &stores_[i]);
        // The 2D binding belongs to the active unit, so each unit is selected before it is
        // queried. Only the units this compositor uses are saved; using another one means
        // extending Unit.
        for (GLuint unit = 0; unit < kUnits; ++unit) {
            gl.ActiveTexture(GL_TEXTURE0 + unit);
            gl.GetIntegerv(GL_TEXTURE_BINDING_2D, &textures_[unit]);
        }
        // With an unpack buffer bound, GL would take the data pointers of the uploads as offsets
        // into that buffer.
        gl.BindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
        // Alignment 1 and zeros elsewhere make GL read the rows as tightly packed, which is how
        // the planes and images are stored.
        for (std::size_t i = 0; i < std::size(kUnpackStores); ++i)
            gl.PixelStorei(kUnpackStores[i], kUnpackStores[i] == GL_UNPACK_ALIGNMENT ? 1 : 0);
        for (const GLenum cap : kCapabilities) gl.Disable(cap);
        gl.ColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    }
    ~StateGuard() {
        // Rebinding changes the active unit, so the saved active unit is restored only after this
        // loop.
        for (GLuint unit = 0; unit < kUnits; ++unit) {
            gl_.ActiveTexture(GL_TEXTURE0 + unit);
            gl_.BindTexture(GL_TEXTURE_2D, static_cast<GLuint>(textures_[unit]));
        }
        gl_.ActiveTexture(static_cast<GLenum>(active_));
        for (std::size_t i = 0; i < std::size(kUnpackStores); ++i) gl_.PixelStorei(kUnpackStores[i], stores_[i]);
        for (std::size_t i = 0; i < std::size(kCapabilities); ++i) {
            if (enabled_[i] != 0) {
                gl_.Enable(kCapabilities[i]);
            } else {
                gl_.Disable(kCapabilities[i]);
            }
        }
        gl_.ColorMask(mask_[0], mask_[1], mask_[2], mask_[3]);
        gl_.Scissor(scissor_[0], scissor_[1], scissor_[2], scissor_[3]);
        gl_.Viewport(viewport_[0], viewport_[1], viewport_[2], viewport_[3]);
        gl_.BindBuffer(GL_PIXEL_UNPACK_BUFFER, static_cast<GLuint>(unpack_buffer_));
        gl_.BindVertexArray(static_cast<GLuint>(vertex_array_));
        gl_.UseProgram(static_cast<GLuint>(program_));
    }
    StateGuard(const StateGuard&) = delete;
    StateGuard& operator=(const StateGuard&) = delete;

private:
    // Held by reference: the table must outlive the guard.
    const GlApi& gl_;
    GLint program_ = 0, active_ = GL_TEXTURE0, vertex_array_ = 0, unpack_buffer_ = 0;
    GLint viewport_[4] = {}, scissor_[4] = {};
    GLboolean mask_[4] = {};
    GLboolean enabled_[std::size(kCapabilities)] = {};
    GLint stores_[std::size(kUnpackStores)] = {};
    GLint textures_[kUnits] = {};
};

}  // namespace

// Halves both sides together until both fit, which roughly keeps the aspect ratio: 3840 x 2560
// under a limit of 2048 becomes 1920 x 1280. Sizes already within the limits stay as they are. The
// limits must be at least 1, because no side shrinks below that.
void hd_gpu_fit_target(unsigned& width, unsigned& height, unsigned max_width, unsigned max_height) {
    // Sides of 2 and 3 go to 1, and 1 stays 1, so a side never becomes zero.
    const auto halve = [](unsigned v) { return v < 4 ? 1u : v / 2; };
    while (width > max_width || height > max_height) {
        width = halve(width);
        height = halve(height);
    }
}

struct HdGpuRenderer::Impl {
    GlApi gl{};
    SDL_Renderer* renderer = nullptr;
    SDL_GLContext context = nullptr;
    // Owned here: make_target replaces it and reset destroys it. Callers of render receive this
    // pointer without ownership.
    SDL_Texture* target = nullptr;
    unsigned target_width = 0;
    unsigned target_height = 0;
    unsigned texture_limit = 0;
    // The size asked for before fitting. Comparing against this rather than the allocated size
    // keeps a shrunken target from being rebuilt on every frame.
    unsigned requested_width = 0;
    unsigned requested_height = 0;
    GLuint program = 0;
    GLuint vertex_array = 0;
    GLuint textures[kUnits] = {};
    GLuint empty_surface[2] = {};  // 1 x 1 zero images standing for no image
    // The size the plane textures were last allocated for; zero makes the first frame allocate
    // them.
    unsigned uploaded_width = 0;
    unsigned uploaded_height = 0;
    // Once set it stays set: render and readback refuse and initialize reports false until reset
    // drops this object.
    bool failed = false;
    bool device_lost = false;
    // Raised once per drawn frame and copied into each cache entry used, which is how evict_unused
    // tells current entries from old ones.
    u64 frame_stamp = 0;
    u64 frames_drawn = 0;
    u64 surface_uploads = 0;
    struct CachedSurface {
        // Weak, so the cache does not keep an image alive, yet it can tell whether the address
        // still means the same image.
        std::weak_ptr<const Surface> image;
        GLuint texture = 0;
        u64 stamp = 0;
    };
    std::unordered_map<const Surface*, CachedSurface> cache;
    // Kept between frames so that the vectors can reuse their storage.
    hd_gpu::Planes planes;

    bool build_program();
    // Leaves the unit active; the texture calls that follow rely on this to reach the texture just
    // bound.
    void set_texture(GLuint unit, GLuint texture) {
        gl.ActiveTexture(GL_TEXTURE0 + unit);
        gl.BindTexture(GL_TEXTURE_2D, texture);
    }
    // Acts on the texture bound to the active unit. Integer textures cannot be filtered linearly,
    // and GL's default minifying filter expects mipmaps that are never supplied here.
    void nearest_clamp() {
        gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    }
    void upload(GLuint unit, GLint internal, unsigned w, unsigned h, GLenum format, GLenum type, const void* data,
                bool fresh) {
        set_texture(unit, textures[unit]);
        // A fresh upload allocates storage and sets the sampling parameters; otherwise only the
        // contents are replaced, which requires the same size and format as the earlier
        // allocation.
        if (fresh) {
            nearest_clamp();
            gl.TexImage2D(GL_TEXTURE_2D, 0, internal, static_cast<GLsizei>(w), static_cast<GLsizei>(h), 0, format,
                          type, data);
        } else {
            gl.TexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(w), static_cast<GLsizei>(h), format, type,
                             data);
        }
    }
    GLuint surface_texture(const std::shared_ptr<const Surface>& image, unsigned layer);
    bool make_target(unsigned width, unsigned height, unsigned scale);
    void evict_unused();
    void release_gl();
};

bool HdGpuRenderer::Impl::build_program() {
    // Returns 0 after logging the driver's message, with the failed shader already deleted.
    const auto compile = [&](GLenum kind, const char* text) -> GLuint {
        const GLuint shader = gl.CreateShader(kind);
        gl.ShaderSource(shader, 1, &text, nullptr);
        gl.CompileShader(shader);
        GLint ok = 0;
        gl.GetShaderiv(shader, GL_COMPILE_STATUS, &ok);
        if (ok == 0) {
            char log[4096] = {};
            gl.GetShaderInfoLog(shader, sizeof log, nullptr, log);
            std::fprintf(stderr, "hd_gpu: shader unavailable: %s\n", log);
            gl.DeleteShader(shader);
            return 0;
        }
        return shader;
    };
    const GLuint vertex = compile(GL_VERTEX_SHADER, hd_gpu::kVertexShader);
    if (vertex == 0) return false;
    const GLuint fragment = compile(GL_FRAGMENT_SHADER, hd_gpu::kFragmentShader);
    if (fragment == 0) {
        gl.DeleteShader(vertex);
        return false;
    }
    program = gl.CreateProgram();
    gl.AttachShader(program, vertex);
    gl.AttachShader(program, fragment);
    // The output location takes effect only at link time, so it is bound before LinkProgram.
    gl.BindFragDataLocation(program, 0, "result");
    gl.LinkProgram(program);
    // The shaders are still attached, so GL merely marks them and frees them together with the
    // program.
    gl.DeleteShader(vertex);
    gl.DeleteShader(fragment);
    GLint ok = 0;
    gl.GetProgramiv(program, GL_LINK_STATUS, &ok);
    if (ok == 0) {
        char log[4096] = {};
        gl.GetProgramInfoLog(program, sizeof log, nullptr, log);
        std::fprintf(stderr, "hd_gpu: link unavailable: %s\n", log);
        // The program name stays set after a failed link; initialize then calls release_gl, which
        // deletes it.
        return false;
    }
    return true;
}

// Finds or creates the texture of one image. The pixels are uploaded once per cached image, so
// changing them behind the same pointer would not reach the GPU. On a miss the size and pixel
// count are those pack has already verified.
GLuint HdGpuRenderer::Impl::surface_texture(const std::shared_ptr<const Surface>& image, unsigned layer) {
    if (!image) return empty_surface[layer];
    auto found = cache.find(image.get());
    if (found != cache.end()) {
        // An expired image locks to null and so never matches, even when a new image sits at the
        // old address.
        if (found->second.image.lock() == image) {
            found->second.stamp = frame_stamp;
            return found->second.texture;
        }
        // The address now belongs to another image.
        gl.DeleteTextures(1, &found->second.texture);
        cache.erase(found);
    }
    CachedSurface entry;
    entry.image = image;
    entry.stamp = frame_stamp;
    gl.GenTextures(1, &entry.texture);
    // Every miss goes through this unit, whichever layer asked, and replaces what was bound there.
    set_texture(kSurface0, entry.texture);
    nearest_clamp();
    gl.TexImage2D(GL_TEXTURE_2D, 0, GL_R8UI, image->size, image->size, 0, GL_RED_INTEGER, GL_UNSIGNED_BYTE,
                  image->pixels.data());
    ++surface_uploads;
    cache.emplace(image.get(), entry);
    return entry.texture;
}

// Drops every texture the current frame did not use. An image absent for one drawn frame is
// therefore uploaded again when it returns.
void HdGpuRenderer::Impl::evict_unused() {
    for (auto it = cache.begin(); it != cache.end();) {
        if (it->second.stamp == frame_stamp) {
            ++it;
            continue;
        }
        gl.DeleteTextures(1, &it->second.texture);
        it = cache.erase(it);
    }
}

bool HdGpuRenderer::Impl::make_target(unsigned width, unsigned height, unsigned scale) {
    // The usual path: an unchanged requested size keeps the existing target.
    if (target != nullptr && width == requested_width && height == requested_height) return true;
    SDL_RendererInfo info{};
    SDL_GetRendererInfo(renderer, &info);
    // A reported size below 1 gives no usable bound, and one above GL's own limit is too generous;
    // in both cases GL's limit is used.
    const auto limit = [&](int v) { return v < 1 || static_cast<unsigned>(v) > texture_limit ? texture_limit : static_cast<unsigned>(v); };
    unsigned w = width;
    unsigned h = height;
    hd_gpu_fit_target(w, h, limit(info.max_texture_width), limit(info.max_texture_height));
    // The old target goes before the new one is created, so the two never occupy memory together.
    if (target != nullptr) SDL_DestroyTexture(target);
    target = nullptr;
    // Creation can fail within the reported limits, for instance for want of memory, so a failure
    // is retried at half the size: 1920 x 1280, then 960 x 640.
    for (;;) {
        target = SDL_CreateTexture(renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_TARGET, static_cast<int>(w),
                                   static_cast<int>(h));
        if (target != nullptr) break;
        if (w == 1 && h == 1) {
            failed = true;
            return false;
        }
        hd_gpu_fit_target(w, h, w / 2, h / 2);
    }
    // Without blending, copying the target replaces the destination and ignores the alpha the
    // shader wrote.
    SDL_SetTextureBlendMode(target, SDL_BLENDMODE_NONE);
    target_width = w;
    target_height = h;
    requested_width = width;
    requested_height = height;
    std::fprintf(stderr, "hd_gpu: target requested=%ux%u allocated=%ux%u scale=%u\n", width, height, w, h, scale);
    return true;
}

// The context that created these objects must be current. Texture names still zero are ignored by
// GL, so this also works after a setup that failed early. The SDL target is left to reset.
void HdGpuRenderer::Impl::release_gl() {
    for (auto& [address, entry] : cache) gl.DeleteTextures(1, &entry.texture);
    cache.clear();
    gl.DeleteTextures(kUnits, textures);
    gl.DeleteTextures(2, empty_surface);
    if (vertex_array != 0) gl.DeleteVertexArrays(1, &vertex_array);
    if (program != 0) gl.DeleteProgram(program);
    program = 0;
    vertex_array = 0;
}

HdGpuRenderer::HdGpuRenderer() = default;

HdGpuRenderer::~HdGpuRenderer() {
    // SDL calls are made here if a target exists, so the SDL renderer must still exist when this
    // object is destroyed.
    reset(false);
}

// Checks that SDL draws through desktop OpenGL with the needed features and builds the fixed GL
// objects. Failures leave impl empty, so a later call starts afresh.
bool HdGpuRenderer::initialize(SDL_Renderer* renderer, SDL_Texture* texture) {
    // A second call does no work and ignores its arguments; changing the renderer takes a reset
    // first.
    if (impl) return !impl->failed;
    SDL_RendererInfo info{};
    if (renderer == nullptr || texture == nullptr || SDL_GetRendererInfo(renderer, &info) != 0 ||
        info.name == nullptr || std::strcmp(info.name, "opengl") != 0 || (info.flags & SDL_RENDERER_TARGETTEXTURE) == 0)
        return false;
    // Binding makes the renderer's context current, which the symbol lookup and the GL queries
    // below depend on.
    if (SDL_GL_BindTexture(texture, nullptr, nullptr) != 0) return false;
    SDL_GL_UnbindTexture(texture);
    auto made = std::make_unique<Impl>();
    Impl& r = *made;
    r.renderer = renderer;
    if (!resolve_api(r.gl)) return false;
    r.context = SDL_GL_GetCurrentContext();
    const char* version = reinterpret_cast<const char*>(r.gl.GetString(GL_VERSION));
    int major = 0;
    GLint units = 0;
    GLint limit = 0;
    r.gl.GetIntegerv(GL_MAX_TEXTURE_IMAGE_UNITS, &units);
    r.gl.GetIntegerv(GL_MAX_TEXTURE_SIZE, &limit);
    // The version text must begin with a number, so "4.6" gives 4, while a string that opens with
    // "OpenGL ES" fails to parse and is refused.
    if (r.context == nullptr || version == nullptr || std::sscanf(version, "%d", &major) != 1 || major < 3 ||
        units < static_cast<GLint>(kUnits) || limit < 1024)
        return false;
    r.texture_limit = static_cast<unsigned>(limit);
    if (!r.build_program()) {
        r.release_gl();
        return false;
    }
    // This only reserves names; no binding changes, so it may happen outside the guard.
    r.gl.GenTextures(kUnits, r.textures);
    r.gl.GenTextures(2, r.empty_surface);
    r.gl.GenVertexArrays(1, &r.vertex_array);
    {
        // The block ends the guard before the error check, so errors raised while restoring the
        // state are noticed too.
        const StateGuard guard(r.gl);
        const u8 zero = 0;
        for (GLuint i = 0; i < 2; ++i) {
            r.set_texture(kSurface0, r.empty_surface[i]);
            r.nearest_clamp();
            r.gl.TexImage2D(GL_TEXTURE_2D, 0, GL_R8UI, 1, 1, 0, GL_RED_INTEGER, GL_UNSIGNED_BYTE, &zero);
        }
        // Allocates the grading table without contents. Since the storage exists from here on,
        // render replaces only its data.
        r.upload(kGrading, GL_RGB8, 256, 128, GL_RGB, GL_UNSIGNED_BYTE, nullptr, true);
    }
    if (const GLenum error = r.gl.GetError(); error != GL_NO_ERROR) {
        std::fprintf(stderr, "hd_gpu: initialization GL error=0x%x\n", error);
        r.release_gl();
        return false;
    }
    std::fprintf(stderr, "hd_gpu: available GL=%s renderer=%s limit=%u\n", version,
                 reinterpret_cast<const char*>(r.gl.GetString(GL_RENDERER)), r.texture_limit);
    // Published last, so impl is never set for a setup that failed partway.
    impl = std::move(made);
    return true;
}

bool HdGpuRenderer::available() const {
    return impl && !impl->failed;
}

// Reports the allocated size, which can be smaller than the frame times its scale, and 0 until the
// first target is made.
unsigned HdGpuRenderer::width() const {
    return impl ? impl->target_width : 0;
}

unsigned HdGpuRenderer::height() const {
    return impl ? impl->target_height : 0;
}

// Draws one frame and returns the internal target, valid until the requested size changes or reset
// runs. Null means the frame was not drawn and the caller has to present it another way.
SDL_Texture* HdGpuRenderer::render(const DrawFrame& frame, const ColorLut* table) {
    if (!impl || impl->failed) return nullptr;
    Impl& r = *impl;
    // A frame the shader cannot draw is refused without setting failed, so the next frame is tried
    // again.
    if (!hd_gpu::pack(frame, r.texture_limit, r.planes)) return nullptr;
    // At most 1280 x 128 = 163840 after the checks in pack, so the product fits.
    const unsigned source_width = frame.width * frame.scale;
    const unsigned source_height = frame.height * frame.scale;
    if (!r.make_target(source_width, source_height, frame.scale)) return nullptr;
    SDL_Texture* previous = SDL_GetRenderTarget(r.renderer);
    if (SDL_SetRenderTarget(r.renderer, r.target) != 0) return nullptr;
    // SDL may still hold queued draw commands; they are sent now so that they do not run in the
    // middle of the direct GL calls.
    if (SDL_RenderFlush(r.renderer) != 0) {
        SDL_SetRenderTarget(r.renderer, previous);
        return nullptr;
    }
    // Object names mean nothing in another context, so a changed context ends the use of this
    // renderer until reset.
    if (SDL_GL_GetCurrentContext() != r.context) {
        SDL_SetRenderTarget(r.renderer, previous);
        r.failed = true;
        return nullptr;
    }
    GLenum error = GL_NO_ERROR;
    {
        // The guard's block closes before SDL switches the target back, so SDL finds its own state
        // when it resumes.
        const StateGuard guard(r.gl);
        ++r.frame_stamp;
        // All four planes depend on the frame size and are reallocated together; a change of scale
        // alone leaves them as they are.
        const bool fresh = frame.width != r.uploaded_width || frame.height != r.uploaded_height;
        r.upload(kTop, GL_RGBA32I, frame.width, frame.height, GL_RGBA_INTEGER, GL_INT, r.planes.top.data(), fresh);
        r.upload(kSecond, GL_RGBA32I, frame.width, frame.height, GL_RGBA_INTEGER, GL_INT, r.planes.second.data(),
                 fresh);
        r.upload(kMetadata, GL_RGBA32I, hd_gpu::kMetadataTexels, frame.height, GL_RGBA_INTEGER, GL_INT,
                 r.planes.metadata.data(), fresh);
        r.upload(kPalette, GL_R16UI, 256, frame.height, GL_RED_INTEGER, GL_UNSIGNED_SHORT, r.planes.palette.data(),
                 fresh);
        r.uploaded_width = frame.width;
        r.uploaded_height = frame.height;
        // Without a table the old contents stay in the texture, and the graded uniform tells the
        // shader so.
        const bool graded = table != nullptr && table->rgb() != nullptr;
        if (graded) r.upload(kGrading, GL_RGB8, 256, 128, GL_RGB, GL_UNSIGNED_BYTE, table->rgb(), false);

        // Uniform calls affect the program in use, so it is selected before any of them.
        r.gl.UseProgram(r.program);
        // Core profiles refuse to draw without a vertex array, even though no vertex attributes
        // are set up.
        r.gl.BindVertexArray(r.vertex_array);
        for (GLuint unit = 0; unit < kUnits; ++unit)
            r.gl.Uniform1i(r.gl.GetUniformLocation(r.program, kSamplerNames[unit]), static_cast<GLint>(unit));
        r.gl.Uniform2i(r.gl.GetUniformLocation(r.program, "source_size"), static_cast<GLint>(source_width),
                       static_cast<GLint>(source_height));
        // Differs from source_size when the target had to be shrunk.
        r.gl.Uniform2i(r.gl.GetUniformLocation(r.program, "output_size"), static_cast<GLint>(r.target_width),
                       static_cast<GLint>(r.target_height));
        r.gl.Uniform1i(r.gl.GetUniformLocation(r.program, "scale"), static_cast<GLint>(frame.scale));
        r.gl.Uniform1i(r.gl.GetUniformLocation(r.program, "graded"), graded ? 1 : 0);
        r.gl.Viewport(0, 0, static_cast<GLsizei>(r.target_width), static_cast<GLsizei>(r.target_height));
        r.gl.Enable(GL_SCISSOR_TEST);

        // The shader sees one image per layer: rows that use the same pair are one band.
        const auto image_of = [&](unsigned row, unsigned layer) -> const Surface* {
            // Native rows and inactive layers both count as having no image, so they can share a
            // band with each other.
            const auto& drawn = frame.rows[row];
            return drawn.kind == 1 && drawn.layers[layer].active != 0 ? drawn.surfaces[layer].get() : nullptr;
        };
        // Widened to 64 bits so that target_row multiplies without overflow.
        const u64 rows_out = r.target_height;
        for (unsigned first = 0; first < frame.height;) {
            unsigned end = first + 1;
            while (end < frame.height && image_of(end, 0) == image_of(first, 0) &&
                   image_of(end, 1) == image_of(first, 1))
                ++end;
            // The first row speaks for the whole band, as all its rows have the same image pair.
            const auto& row = frame.rows[first];
            const bool job = row.kind == 1;
            // A cache miss uploads through unit 4, so both are looked up before either is bound.
            const GLuint image0 = r.surface_texture(job && row.layers[0].active != 0 ? row.surfaces[0] : nullptr, 0);
            const GLuint image1 = r.surface_texture(job && row.layers[1].active != 0 ? row.surfaces[1] : nullptr, 1);
            r.set_texture(kSurface0, image0);
            r.set_texture(kSurface1, image1);
            const auto target_row = [&](unsigned native) {
                // Rounds up, so each band starts where the previous one ended, without gaps or
                // overlap. With 160 native rows on 640 target rows, row 10 starts at 40; the end
                // of the last band is exactly the target height.
                return static_cast<GLint>((rows_out * native + frame.height - 1) / frame.height);
            };
            const GLint top = target_row(first);
            const GLint bottom = target_row(end);
            // A shrunken target can leave a band without rows: with 160 native rows on 100 target
            // rows, row 2 runs from 2 to 2.
            if (bottom > top) {
                r.gl.Scissor(0, top, static_cast<GLsizei>(r.target_width), bottom - top);
                // The three vertices come without vertex data, and the scissor rectangle confines
                // the draw to this band.
                r.gl.DrawArrays(GL_TRIANGLES, 0, 3);
            }
            first = end;
        }
        error = r.gl.GetError();
        if (error != GL_NO_ERROR) std::fprintf(stderr, "hd_gpu: render GL error=0x%x; portable fallback\n", error);
        // Runs after the last band, when every image of the frame carries the current stamp.
        r.evict_unused();
    }
    const bool restored = SDL_SetRenderTarget(r.renderer, previous) == 0;
    // Failing to restore the previous target counts as failure even if the drawing succeeded,
    // since later SDL drawing would land in the wrong place.
    if (error != GL_NO_ERROR || !restored) {
        r.failed = true;
        return nullptr;
    }
    ++r.frames_drawn;
    return r.target;
}

// Copies the target as tightly packed RGB rows. The output sizes are written only on success; a
// failed read clears pixels, while the earlier refusals leave it untouched.
bool HdGpuRenderer::readback(std::vector<u8>& pixels, unsigned& out_width, unsigned& out_height) {
    if (!impl || impl->failed || impl->target == nullptr) return false;
    Impl& r = *impl;
    SDL_Texture* previous = SDL_GetRenderTarget(r.renderer);
    if (SDL_SetRenderTarget(r.renderer, r.target) != 0) return false;
    std::vector<u8> bytes(std::size_t{r.target_width} * r.target_height * 3);
    const bool read = SDL_RenderReadPixels(r.renderer, nullptr, SDL_PIXELFORMAT_RGB24, bytes.data(),
                                           static_cast<int>(r.target_width * 3)) == 0;
    const bool restored = SDL_SetRenderTarget(r.renderer, previous) == 0;
    if (!read || !restored) {
        pixels.clear();
        return false;
    }
    pixels = std::move(bytes);
    out_width = r.target_width;
    out_height = r.target_height;
    return true;
}

// Tears everything down and leaves the object ready for another initialize. With device_lost set,
// the GL objects are not deleted, as they went with the device.
void HdGpuRenderer::reset(bool device_lost) {
    // Taking impl out first makes available report false from here on.
    std::unique_ptr<Impl> r = std::move(impl);
    if (!r) return;
    r->device_lost = r->device_lost || device_lost;
    if (!r->device_lost && r->target != nullptr) {
        // Binding the target makes the renderer's context current.
        SDL_GL_BindTexture(r->target, nullptr, nullptr);
        SDL_GL_UnbindTexture(r->target);
    }
    // If another context is current, the names are left alone, because deleting them there could
    // hit unrelated objects.
    if (!r->device_lost && SDL_GL_GetCurrentContext() == r->context) r->release_gl();
    // SDL's own texture is destroyed even after a device loss, so reset must run before the SDL
    // renderer is destroyed.
    if (r->target != nullptr) SDL_DestroyTexture(r->target);
    if (r->frames_drawn > 0)
        std::fprintf(stderr, "hd_gpu: frames=%llu surface_uploads=%llu\n",
                     static_cast<unsigned long long>(r->frames_drawn),
                     static_cast<unsigned long long>(r->surface_uploads));
}

}  // namespace vantle
