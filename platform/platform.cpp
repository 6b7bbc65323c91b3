// The graphics layer on cairo: providers, colour spaces and images over caller
// memory, bitmap and X11 window contexts, the current context, and views.
#include "platform.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cairo-xlib.h>
#include <cairo.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_map>
#include <unordered_set>

struct PfDataProvider {
    int references;
    void *info;
    const uint8_t *data;
    size_t size;
    PfDataReleaseFunc release;
};

struct PfColorSpace {
    int references;
};

// Holds its provider and colour space, so that they may be released first.
struct PfImage {
    size_t width;
    size_t height;
    size_t bytes_per_row;
    PfColorSpace *space;
    PfDataProvider *provider;
};

enum class PfSurfaceKind { bitmap, window };

// Every kind of context is a cairo_t on a surface; only what reaches the
// pixels from outside (clearing aside) differs: flushing and reading back.
struct PfContext {
    PfSurfaceKind kind;
    cairo_surface_t *surface;
    cairo_t *cr;
    int width;
    int height;
    int saved_states;  // saves not yet restored, so a stray restore cannot break cairo_t
    Window window;     // window contexts only
};

namespace {

constexpr int BYTES_PER_PIXEL = 3;
// cairo's limit on an image surface's side.
constexpr int MAX_SURFACE_SIDE = 32767;

struct View {
    PfRect bounds;
    long queries;
};

PfContext *g_current_context;
intptr_t g_next_view = 1;
long g_viewless_queries;  // bounds asked for view 0 or an unknown view

// Function-local so that no static constructor order matters.
std::unordered_set<PfContext *> &live_contexts()
{
    static std::unordered_set<PfContext *> contexts;
    return contexts;
}

std::unordered_map<intptr_t, View> &views()
{
    static std::unordered_map<intptr_t, View> registered;
    return registered;
}

// Context pointers come from the host; only ones this layer made and has not
// destroyed are acted on.
bool live(PfContext *context)
{
    return context && live_contexts().count(context) != 0;
}

// ---- X11 ----

Display *g_display;
int g_last_x_error;
XErrorHandler g_previous_x_error_handler;

// Xlib's default handler ends the process. Errors on our own connection (a
// window that went away under a context, a bad id from the host) are recorded
// instead; every other connection's go to whoever handled them before.
int on_x_error(Display *display, XErrorEvent *event)
{
    if (display == g_display) {
        g_last_x_error = event->error_code;
        return 0;
    }
    return g_previous_x_error_handler ? g_previous_x_error_handler(display, event) : 0;
}

// Opened at first need and kept for the process; retried while it fails, so a
// DISPLAY that appears later is still found.
Display *layer_display()
{
    if (g_display)
        return g_display;
    g_display = XOpenDisplay(nullptr);
    if (g_display)
        g_previous_x_error_handler = XSetErrorHandler(on_x_error);
    return g_display;
}

// Brackets round trips whose failure must be seen at once. Errors of earlier
// requests (freeing what belonged to a vanished window) are drained first so
// that they are not taken for this one's.
struct XErrorTrap {
    XErrorTrap()
    {
        XSync(g_display, False);
        g_last_x_error = 0;
    }
    bool failed() const
    {
        XSync(g_display, False);
        return g_last_x_error != 0;
    }
};

// ---- contexts ----

PfContext *context_new(PfSurfaceKind kind, cairo_surface_t *surface, int width, int height)
{
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        return nullptr;
    }
    cairo_t *cr = cairo_create(surface);
    if (cairo_status(cr) != CAIRO_STATUS_SUCCESS) {
        cairo_destroy(cr);
        cairo_surface_destroy(surface);
        return nullptr;
    }
    PfContext *context = new (std::nothrow) PfContext{kind, surface, cr, width, height, 0, 0};
    try {
        if (context)
            live_contexts().insert(context);
    } catch (const std::bad_alloc &) {
        delete context;
        context = nullptr;
    }
    if (!context) {
        cairo_destroy(cr);
        cairo_surface_destroy(surface);
    }
    return context;
}

// Window contexts hand each drawing to the server at once, so that a tile
// region shows the moment it is drawn.
void push_to_window_system(PfContext *context)
{
    cairo_surface_flush(context->surface);
    if (context->kind == PfSurfaceKind::window)
        XFlush(g_display);
}

void fill_device(PfContext *context, double x, double y, double width, double height,
                 uint32_t rgb)
{
    cairo_t *cr = context->cr;
    cairo_save(cr);
    cairo_identity_matrix(cr);
    cairo_reset_clip(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgb(cr, ((rgb >> 16) & 0xff) / 255.0, ((rgb >> 8) & 0xff) / 255.0,
                         (rgb & 0xff) / 255.0);
    cairo_new_path(cr);
    cairo_rectangle(cr, x, y, width, height);
    cairo_fill(cr);
    cairo_restore(cr);
    push_to_window_system(context);
}

int mask_shift(unsigned long mask)
{
    int shift = 0;
    while (mask && !(mask & 1)) {
        mask >>= 1;
        shift++;
    }
    return shift;
}

uint32_t channel_to_8_bits(unsigned long pixel, unsigned long mask)
{
    if (!mask)
        return 0;
    unsigned long full = mask >> mask_shift(mask);
    unsigned long value = (pixel & mask) >> mask_shift(mask);
    return full == 0xff ? value : static_cast<uint32_t>(value * 255 / full);
}

// The window's pixels as they are on the server, into an RGB24 image surface.
cairo_surface_t *window_snapshot(PfContext *context)
{
    XErrorTrap trap;
    XImage *image = XGetImage(g_display, context->window, 0, 0, context->width,
                              context->height, AllPlanes, ZPixmap);
    if (trap.failed() || !image) {
        if (image)
            XDestroyImage(image);
        return nullptr;
    }
    cairo_surface_t *snapshot =
        cairo_image_surface_create(CAIRO_FORMAT_RGB24, context->width, context->height);
    if (cairo_surface_status(snapshot) == CAIRO_STATUS_SUCCESS) {
        uint8_t *data = cairo_image_surface_get_data(snapshot);
        int stride = cairo_image_surface_get_stride(snapshot);
        for (int y = 0; y < context->height; y++) {
            uint32_t *row = reinterpret_cast<uint32_t *>(data + y * stride);
            for (int x = 0; x < context->width; x++) {
                unsigned long pixel = XGetPixel(image, x, y);
                row[x] = 0xff000000u | channel_to_8_bits(pixel, image->red_mask) << 16 |
                         channel_to_8_bits(pixel, image->green_mask) << 8 |
                         channel_to_8_bits(pixel, image->blue_mask);
            }
        }
        cairo_surface_mark_dirty(snapshot);
    }
    XDestroyImage(image);
    return snapshot;
}

// The device pixels as an image surface the caller destroys; null on failure.
cairo_surface_t *snapshot(PfContext *context)
{
    if (context->kind == PfSurfaceKind::window)
        return window_snapshot(context);
    cairo_surface_flush(context->surface);
    return cairo_surface_reference(context->surface);
}

// ---- images ----

bool image_fits_provider(size_t width, size_t height, size_t bytes_per_row,
                         const PfDataProvider *provider)
{
    if (!provider || !provider->data || width == 0 || height == 0)
        return false;
    if (width > static_cast<size_t>(MAX_SURFACE_SIDE) ||
        height > static_cast<size_t>(MAX_SURFACE_SIDE))
        return false;
    size_t row_bytes = width * BYTES_PER_PIXEL;
    if (bytes_per_row < row_bytes || (height - 1) > (SIZE_MAX - row_bytes) / bytes_per_row)
        return false;
    return (height - 1) * bytes_per_row + row_bytes <= provider->size;
}

// One packed RGB row as cairo's 32-bit pixels (native-endian 0xffRRGGBB).
// Each pixel is read as a 4-byte word (its R, G, B and the next pixel's R)
// and byte-swapped into place; the row's last pixel is read bytewise, since
// its fourth byte may lie past the provider's memory.
void rgb_row_to_cairo_words(const uint8_t *in, int first, int width, uint32_t *out)
{
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "pixel words assume little-endian");
    in += first * BYTES_PER_PIXEL;
    for (int x = first; x + 1 < width; x++, in += BYTES_PER_PIXEL) {
        uint32_t word;
        memcpy(&word, in, sizeof word);
        out[x] = 0xff000000u | __builtin_bswap32(word) >> 8;
    }
    out[width - 1] = 0xff000000u | uint32_t(in[0]) << 16 | uint32_t(in[1]) << 8 | in[2];
}

#if defined(__x86_64__) || defined(__i386__)
// The same, four pixels per byte shuffle where the processor has one. A
// 16-byte load covers four pixels and stays inside the row while six pixels
// remain.
__attribute__((target("ssse3"))) void rgb_row_to_cairo_ssse3(const uint8_t *in, int width,
                                                            uint32_t *out)
{
    const __m128i order = _mm_setr_epi8(2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9, -1);
    const __m128i opaque = _mm_set1_epi32(static_cast<int>(0xff000000u));
    int x = 0;
    for (; x + 6 <= width; x += 4) {
        __m128i pixels = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + x * 3));
        __m128i words = _mm_or_si128(_mm_shuffle_epi8(pixels, order), opaque);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + x), words);
    }
    rgb_row_to_cairo_words(in, x, width, out);
}

void rgb_row_to_cairo(const uint8_t *in, int width, uint32_t *out)
{
    static const bool has_ssse3 = __builtin_cpu_supports("ssse3");
    if (has_ssse3)
        rgb_row_to_cairo_ssse3(in, width, out);
    else
        rgb_row_to_cairo_words(in, 0, width, out);
}
#else
void rgb_row_to_cairo(const uint8_t *in, int width, uint32_t *out)
{
    rgb_row_to_cairo_words(in, 0, width, out);
}
#endif

// Staging memory for the draws, grown when an image needs more and kept, so
// that a draw allocates no pixel memory of its own.
struct Staging {
    uint8_t *bytes = nullptr;
    size_t capacity = 0;
};
Staging g_staging;

// The image's pixels as a transient cairo surface over the staging memory:
// the provider's memory is read now and not kept past the draw.
cairo_surface_t *image_surface(const PfImage *image)
{
    int width = static_cast<int>(image->width);
    int height = static_cast<int>(image->height);
    int stride = cairo_format_stride_for_width(CAIRO_FORMAT_RGB24, width);
    if (stride < 0)
        return nullptr;
    size_t needed = static_cast<size_t>(stride) * static_cast<size_t>(height);
    if (g_staging.capacity < needed) {
        void *bytes = realloc(g_staging.bytes, needed);
        if (!bytes)
            return nullptr;
        g_staging.bytes = static_cast<uint8_t *>(bytes);
        g_staging.capacity = needed;
    }
    for (int y = 0; y < height; y++)
        rgb_row_to_cairo(image->provider->data + y * image->bytes_per_row, width,
                         reinterpret_cast<uint32_t *>(g_staging.bytes + y * stride));
    cairo_surface_t *surface = cairo_image_surface_create_for_data(
        g_staging.bytes, CAIRO_FORMAT_RGB24, width, height, stride);
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        return nullptr;
    }
    return surface;
}

}  // namespace

// ---- backend face ----

PfDataProvider *pf_data_provider_create_with_data(void *info, const void *data, size_t size,
                                                  PfDataReleaseFunc release)
{
    return new (std::nothrow) PfDataProvider{1, info, static_cast<const uint8_t *>(data), size, release};
}

PfColorSpace *pf_color_space_create_generic_rgb(void)
{
    return new (std::nothrow) PfColorSpace{1};
}

PfImage *pf_image_create(size_t width, size_t height, size_t bits_per_component,
                         size_t bits_per_pixel, size_t bytes_per_row, PfColorSpace *space,
                         uint32_t bitmap_info, PfDataProvider *provider, const double *decode,
                         int should_interpolate, int intent)
{
    (void)should_interpolate;  // pixels are always copied one to one
    (void)intent;
    if (bits_per_component != 8 || bits_per_pixel != 24 || bitmap_info != 0 || decode || !space)
        return nullptr;
    if (!image_fits_provider(width, height, bytes_per_row, provider))
        return nullptr;
    PfImage *image = new (std::nothrow) PfImage{width, height, bytes_per_row, space, provider};
    if (!image)
        return nullptr;
    space->references++;
    provider->references++;
    return image;
}

PfContext *pf_current_context(void)
{
    return g_current_context;
}

PfRect pf_view_bounds(intptr_t view)
{
    auto found = views().find(view);
    if (view == 0 || found == views().end()) {
        g_viewless_queries++;
        return PfRect{0, 0, 0, 0};
    }
    found->second.queries++;
    return found->second.bounds;
}

void pf_context_save_gstate(PfContext *context)
{
    if (!live(context))
        return;
    cairo_save(context->cr);
    context->saved_states++;
}

void pf_context_restore_gstate(PfContext *context)
{
    if (!live(context) || context->saved_states == 0)
        return;
    cairo_restore(context->cr);
    context->saved_states--;
}

// A singular or non-finite transform would put cairo_t into an error state
// for good, so such steps are dropped.
void pf_context_translate_ctm(PfContext *context, double tx, double ty)
{
    if (live(context) && std::isfinite(tx) && std::isfinite(ty))
        cairo_translate(context->cr, tx, ty);
}

void pf_context_scale_ctm(PfContext *context, double sx, double sy)
{
    if (live(context) && std::isfinite(sx) && std::isfinite(sy) && sx != 0.0 && sy != 0.0)
        cairo_scale(context->cr, sx, sy);
}

void pf_context_clip_to_rect(PfContext *context, PfRect rect)
{
    if (!live(context) || !std::isfinite(rect.x) || !std::isfinite(rect.y) || !std::isfinite(rect.width) ||
        !std::isfinite(rect.height))
        return;
    cairo_new_path(context->cr);
    cairo_rectangle(context->cr, rect.x, rect.y, rect.width, rect.height);
    cairo_clip(context->cr);
}

void pf_context_draw_image(PfContext *context, PfRect rect, PfImage *image)
{
    if (!live(context) || !image || !(rect.width > 0.0) || !(rect.height > 0.0))
        return;
    cairo_surface_t *pixels = image_surface(image);
    if (!pixels)
        return;
    cairo_t *cr = context->cr;
    cairo_save(cr);
    // The image's first row goes along the rectangle's edge of greatest y.
    cairo_translate(cr, rect.x, rect.y + rect.height);
    cairo_scale(cr, rect.width / image->width, -rect.height / image->height);
    cairo_set_source_surface(cr, pixels, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_new_path(cr);
    cairo_rectangle(cr, 0, 0, image->width, image->height);
    cairo_fill(cr);
    cairo_restore(cr);
    cairo_surface_destroy(pixels);
    push_to_window_system(context);
}

void pf_data_provider_release(PfDataProvider *provider)
{
    if (!provider || --provider->references > 0)
        return;
    if (provider->release)
        provider->release(provider->info, provider->data, provider->size);
    delete provider;
}

void pf_color_space_release(PfColorSpace *space)
{
    if (space && --space->references == 0)
        delete space;
}

void pf_image_release(PfImage *image)
{
    if (!image)
        return;
    pf_data_provider_release(image->provider);
    pf_color_space_release(image->space);
    delete image;
}

// ---- host face ----

intptr_t pf_view_register(double x, double y, double width, double height)
{
    intptr_t view = g_next_view++;
    try {
        views()[view] = View{PfRect{x, y, width, height}, 0};
    } catch (const std::bad_alloc &) {
        return 0;
    }
    return view;
}

int pf_view_set_bounds(intptr_t view, double x, double y, double width, double height)
{
    auto found = views().find(view);
    if (found == views().end())
        return -1;
    found->second.bounds = PfRect{x, y, width, height};
    return 0;
}

int pf_view_unregister(intptr_t view)
{
    return views().erase(view) ? 0 : -1;
}

long pf_view_bounds_queries(intptr_t view)
{
    if (view == 0)
        return g_viewless_queries;
    auto found = views().find(view);
    return found == views().end() ? 0 : found->second.queries;
}

PfContext *pf_bitmap_context_create(int width, int height)
{
    if (width < 1 || height < 1 || width > MAX_SURFACE_SIDE || height > MAX_SURFACE_SIDE)
        return nullptr;
    // cairo clears a new image surface to zero: black for RGB24.
    cairo_surface_t *surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    return context_new(PfSurfaceKind::bitmap, surface, width, height);
}

PfContext *pf_window_context_create(unsigned long window_id)
{
    Display *display = layer_display();
    if (!display || window_id == 0)
        return nullptr;
    XWindowAttributes attributes;
    XErrorTrap trap;
    Status got = XGetWindowAttributes(display, window_id, &attributes);
    if (trap.failed() || !got)
        return nullptr;
    cairo_surface_t *surface = cairo_xlib_surface_create(display, window_id, attributes.visual,
                                                         attributes.width, attributes.height);
    PfContext *context = context_new(PfSurfaceKind::window, surface, attributes.width,
                                     attributes.height);
    if (context)
        context->window = window_id;
    return context;
}

int pf_window_state(unsigned long window_id)
{
    Display *display = layer_display();
    if (!display)
        return PF_WINDOW_NO_DISPLAY;
    if (window_id == 0)
        return PF_WINDOW_UNKNOWN;
    XWindowAttributes attributes;
    XErrorTrap trap;
    Status got = XGetWindowAttributes(display, window_id, &attributes);
    if (trap.failed() || !got)
        return PF_WINDOW_UNKNOWN;
    return attributes.map_state == IsViewable ? PF_WINDOW_VIEWABLE : PF_WINDOW_UNMAPPED;
}

int pf_window_context_set_size(PfContext *context, int width, int height)
{
    if (!live(context) || context->kind != PfSurfaceKind::window || width < 1 || height < 1)
        return -1;
    cairo_xlib_surface_set_size(context->surface, width, height);
    context->width = width;
    context->height = height;
    return 0;
}

void pf_context_destroy(PfContext *context)
{
    if (!live(context))
        return;
    if (g_current_context == context)
        g_current_context = nullptr;
    live_contexts().erase(context);
    push_to_window_system(context);
    cairo_destroy(context->cr);
    cairo_surface_destroy(context->surface);
    delete context;
}

void pf_context_make_current(PfContext *context)
{
    g_current_context = live(context) ? context : nullptr;
}

int pf_context_width(PfContext *context)
{
    return live(context) ? context->width : 0;
}

int pf_context_height(PfContext *context)
{
    return live(context) ? context->height : 0;
}

void pf_context_clear(PfContext *context, uint32_t rgb)
{
    if (live(context))
        fill_device(context, 0, 0, context->width, context->height, rgb);
}

void pf_context_fill_device_rect(PfContext *context, int x, int y, int width, int height,
                                 uint32_t rgb)
{
    if (live(context) && width > 0 && height > 0)
        fill_device(context, x, y, width, height, rgb);
}

int pf_context_read_pixels(PfContext *context, uint8_t *out, size_t size)
{
    if (!live(context) || !out)
        return -1;
    size_t width = static_cast<size_t>(context->width);
    size_t height = static_cast<size_t>(context->height);
    if (size < width * height * BYTES_PER_PIXEL)
        return -1;
    cairo_surface_t *pixels = snapshot(context);
    if (!pixels)
        return -1;
    const uint8_t *data = cairo_image_surface_get_data(pixels);
    int stride = cairo_image_surface_get_stride(pixels);
    for (size_t y = 0; y < height; y++) {
        const uint32_t *row = reinterpret_cast<const uint32_t *>(data + y * stride);
        for (size_t x = 0; x < width; x++, out += BYTES_PER_PIXEL) {
            out[0] = (row[x] >> 16) & 0xff;
            out[1] = (row[x] >> 8) & 0xff;
            out[2] = row[x] & 0xff;
        }
    }
    cairo_surface_destroy(pixels);
    return 0;
}

int pf_context_write_png(PfContext *context, const char *path)
{
    if (!live(context) || !path)
        return -1;
    cairo_surface_t *pixels = snapshot(context);
    if (!pixels)
        return -1;
    cairo_status_t status = cairo_surface_write_to_png(pixels, path);
    cairo_surface_destroy(pixels);
    return status == CAIRO_STATUS_SUCCESS ? 0 : -1;
}

void pf_context_get_ctm(PfContext *context, double matrix[6])
{
    if (!matrix)
        return;
    cairo_matrix_t m = {0, 0, 0, 0, 0, 0};
    if (live(context))
        cairo_get_matrix(context->cr, &m);
    const double values[6] = {m.xx, m.yx, m.xy, m.yy, m.x0, m.y0};
    memcpy(matrix, values, sizeof values);
}

void pf_context_get_clip_extents(PfContext *context, double extents[4])
{
    if (!extents)
        return;
    double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    if (live(context)) {
        cairo_save(context->cr);
        cairo_identity_matrix(context->cr);
        cairo_clip_extents(context->cr, &x1, &y1, &x2, &y2);
        cairo_restore(context->cr);
    }
    const double values[4] = {x1, y1, x2 - x1, y2 - y1};
    memcpy(extents, values, sizeof values);
}

void pf_context_flush(PfContext *context)
{
    if (live(context))
        push_to_window_system(context);
}
