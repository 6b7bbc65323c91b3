// The graphics layer on cairo: providers, colour spaces and images over caller
// memory, bitmap and X11 window contexts, the current context, and views.
#include "platform.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <cairo-xlib.h>
#include <cairo.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <pthread.h>

#include <algorithm>
#include <vector>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>
#include <unordered_set>

#include "rgb_rows.h"

struct PfDataProvider {
    std::atomic<int> references;
    void *info;
    const uint8_t *data;
    size_t size;
    PfDataReleaseFunc release;
};

struct PfColorSpace {
    std::atomic<int> references;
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
    GC gc;             // window contexts only: puts and copies, with graphics exposures
    Visual *visual;    // window contexts only
    int depth;         // window contexts only
    bool takes_words;  // window contexts only: the window's pixels are the converter's words
    // Window contexts only: the connection is lost, or is the parent's in a
    // child of fork. Such a context draws nothing and sends nothing.
    bool dead;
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

bool usable(PfContext *context)
{
    return live(context) && !context->dead;
}

// ---- one caller at a time ----
// A host may call the layer from any thread (ctypes gives up the interpreter
// lock for each call, so a second Python thread can read a context back
// while the module paints): every entry that reaches the layer's state holds
// this lock for the whole of its work. It is held across fork too, so that
// the child's only thread finds it free and the state whole.
std::mutex g_layer_mutex;

void hold_for_fork()
{
    g_layer_mutex.lock();
}

void release_in_parent()
{
    g_layer_mutex.unlock();
}

void release_in_child();
void settle_connection();

class LayerLock {
public:
    LayerLock()
    {
        static const int registered =
            pthread_atfork(hold_for_fork, release_in_parent, release_in_child);
        (void)registered;
        g_layer_mutex.lock();
        settle_connection();
    }
    ~LayerLock() { g_layer_mutex.unlock(); }
    LayerLock(const LayerLock &) = delete;
    LayerLock &operator=(const LayerLock &) = delete;
};

// ---- X11 ----

Display *g_display;
int g_last_x_error;
XErrorHandler g_previous_x_error_handler;
XIOErrorHandler g_previous_x_io_error_handler;
bool g_error_handler_installed;
// Set when Xlib finds the connection broken (the server went away); the
// next call of the layer lets the connection go.
bool g_display_lost;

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

#ifdef IMAGERENDERER_HAVE_XSETIOERROREXITHANDLER
// Xlib's handlers of a broken connection end the process: the I/O handler,
// and after it the connection's exit handler. The host may live on without
// its window contexts, so for the layer's own connection both return, and
// Xlib sends nothing more on it; every other connection is handled as before.
int on_x_io_error(Display *display)
{
    if (display == g_display) {
        g_display_lost = true;
        return 0;
    }
    return g_previous_x_io_error_handler ? g_previous_x_io_error_handler(display) : 0;
}

void on_x_connection_lost(Display *display, void *)
{
    if (display == g_display)
        g_display_lost = true;
}
#endif

void forget_shared_image(bool release_memory);

// The window contexts on the layer's connection turn dead and the connection
// is let go, unclosed: closing it would write to it, which after a fork would
// be the parent's stream. A later window context opens a connection anew.
void abandon_display(bool in_child)
{
    for (PfContext *context : live_contexts())
        if (context->kind == PfSurfaceKind::window)
            context->dead = true;
    if (g_display)
        forget_shared_image(!in_child);
    g_display = nullptr;
    g_display_lost = false;
}

void settle_connection()
{
    if (g_display_lost)
        abandon_display(false);
}

// The child of a fork holds a copy of the parent's connection: the same
// socket, the same request numbers. It never writes to it, and makes its own
// at its first need. Nothing is freed here: most children exec at once, and
// an allocator another thread held at the fork may not be usable yet.
void release_in_child()
{
    abandon_display(true);
    g_layer_mutex.unlock();
}

// Opened at first need and kept until it is lost; retried while it fails, so
// a DISPLAY that appears later is still found.
Display *layer_display()
{
    if (g_display)
        return g_display;
    g_display = XOpenDisplay(nullptr);
    if (!g_display)
        return nullptr;
    if (!g_error_handler_installed) {
        g_previous_x_error_handler = XSetErrorHandler(on_x_error);
#ifdef IMAGERENDERER_HAVE_XSETIOERROREXITHANDLER
        g_previous_x_io_error_handler = XSetIOErrorHandler(on_x_io_error);
#endif
        g_error_handler_installed = true;
    }
#ifdef IMAGERENDERER_HAVE_XSETIOERROREXITHANDLER
    XSetIOErrorExitHandler(g_display, on_x_connection_lost, nullptr);
#endif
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

// ---- device geometry ----
// Worked out in doubles: cairo's own coordinates are 24.8 fixed point and
// wrap from 2^23 on, so nothing reaches cairo before it is cut to the surface.

// Device pixels x0 <= x < x1, y0 <= y < y1.
struct DeviceBox {
    double x0, y0, x1, y1;
    bool empty() const { return !(x0 < x1 && y0 < y1); }
    bool whole_pixels() const
    {
        return x0 == std::floor(x0) && y0 == std::floor(y0) && x1 == std::floor(x1) &&
               y1 == std::floor(y1);
    }
};

DeviceBox intersect(const DeviceBox &a, const DeviceBox &b)
{
    return DeviceBox{std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1),
                     std::min(a.y1, b.y1)};
}

DeviceBox surface_box(const PfContext *context)
{
    return DeviceBox{0, 0, double(context->width), double(context->height)};
}

bool finite_rect(const PfRect &rect)
{
    return std::isfinite(rect.x) && std::isfinite(rect.y) && std::isfinite(rect.width) &&
           std::isfinite(rect.height);
}

// The device box of a user-space rectangle. The layer's transforms are
// translations and scales only, so the box is the rectangle's exact image;
// false when a corner is not finite.
bool user_rect_to_device(cairo_t *cr, const PfRect &rect, DeviceBox *box)
{
    double x0 = rect.x, y0 = rect.y, x1 = rect.x + rect.width, y1 = rect.y + rect.height;
    cairo_user_to_device(cr, &x0, &y0);
    cairo_user_to_device(cr, &x1, &y1);
    if (!std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(x1) || !std::isfinite(y1))
        return false;
    *box = DeviceBox{std::min(x0, x1), std::min(y0, y1), std::max(x0, x1), std::max(y0, y1)};
    return true;
}

// A rectangle path in device space, under the identity matrix the caller set.
void device_box_path(cairo_t *cr, const DeviceBox &box)
{
    cairo_new_path(cr);
    cairo_rectangle(cr, box.x0, box.y0, box.x1 - box.x0, box.y1 - box.y0);
}

// Narrows the clip to a box of device pixels, whatever the transform.
void clip_to_device_box(cairo_t *cr, const DeviceBox &box)
{
    cairo_matrix_t matrix;
    cairo_get_matrix(cr, &matrix);
    cairo_identity_matrix(cr);
    device_box_path(cr, box);
    cairo_clip(cr);
    cairo_set_matrix(cr, &matrix);
}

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
    PfContext *context = new (std::nothrow)
        PfContext{kind, surface, cr, width, height, 0, 0, nullptr, nullptr, 0, false, false};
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
    DeviceBox box = intersect(DeviceBox{x, y, x + width, y + height}, surface_box(context));
    if (box.empty())
        return;
    cairo_t *cr = context->cr;
    cairo_save(cr);
    cairo_identity_matrix(cr);
    cairo_reset_clip(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgb(cr, ((rgb >> 16) & 0xff) / 255.0, ((rgb >> 8) & 0xff) / 255.0,
                         (rgb & 0xff) / 255.0);
    device_box_path(cr, box);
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

// Staging memory for the draws, grown when an image needs more and kept, so
// that a draw allocates no pixel memory of its own.
struct Staging {
    uint8_t *bytes = nullptr;
    size_t capacity = 0;
};
Staging g_staging;

bool staging_reserve(size_t needed)
{
    if (g_staging.capacity >= needed)
        return true;
    void *bytes = realloc(g_staging.bytes, needed);
    if (!bytes)
        return false;
    g_staging.bytes = static_cast<uint8_t *>(bytes);
    g_staging.capacity = needed;
    return true;
}

// The image's pixels as a transient cairo surface over the staging memory:
// the provider's memory is read now and not kept past the draw.
cairo_surface_t *image_surface(const PfImage *image)
{
    int width = static_cast<int>(image->width);
    int height = static_cast<int>(image->height);
    int stride = cairo_format_stride_for_width(CAIRO_FORMAT_RGB24, width);
    if (stride < 0)
        return nullptr;
    if (!staging_reserve(static_cast<size_t>(stride) * static_cast<size_t>(height)))
        return nullptr;
    for (int y = 0; y < height; y++)
        pf_rows::rgb_row_to_words(image->provider->data + y * image->bytes_per_row, width,
                                  reinterpret_cast<uint32_t *>(g_staging.bytes + y * stride));
    cairo_surface_t *surface = cairo_image_surface_create_for_data(
        g_staging.bytes, CAIRO_FORMAT_RGB24, width, height, stride);
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        return nullptr;
    }
    return surface;
}

// ---- drawing an image one to one ----

// Where an image drawn unscaled lands: the device box it covers, and whether
// its first row is the box's top row or, under a transform that keeps y
// pointing down in user space, its bottom row.
struct DirectPlacement {
    DeviceBox box;
    bool rows_up;
};

// Only an integer translation, with or without a flip of y, lets rows go
// straight into device memory; any other transform takes cairo's way.
bool direct_placement(cairo_t *cr, const PfRect &rect, const PfImage *image,
                      DirectPlacement *placement)
{
    cairo_matrix_t m;
    cairo_get_matrix(cr, &m);
    if (m.xx != 1.0 || m.xy != 0.0 || m.yx != 0.0 || (m.yy != 1.0 && m.yy != -1.0))
        return false;
    if (rect.width != double(image->width) || rect.height != double(image->height))
        return false;
    if (!user_rect_to_device(cr, rect, &placement->box) || !placement->box.whole_pixels())
        return false;
    // The first row goes along the edge of greatest user y: the device bottom
    // when user y points down as device y does.
    placement->rows_up = m.yy > 0;
    return true;
}

// The device rectangles of the current clip inside `visible`, or false when
// cairo cannot give the clip as whole-pixel rectangles. Clipping once more to
// the surface makes cairo give a rectangle list also when nothing was clipped.
cairo_rectangle_list_t *clip_pieces(cairo_t *cr, const DeviceBox &visible)
{
    cairo_save(cr);
    cairo_identity_matrix(cr);
    device_box_path(cr, visible);
    cairo_clip(cr);
    cairo_rectangle_list_t *list = cairo_copy_clip_rectangle_list(cr);
    cairo_restore(cr);
    if (list->status != CAIRO_STATUS_SUCCESS) {
        cairo_rectangle_list_destroy(list);
        return nullptr;
    }
    for (int i = 0; i < list->num_rectangles; i++) {
        const cairo_rectangle_t &r = list->rectangles[i];
        if (!DeviceBox{r.x, r.y, r.x + r.width, r.y + r.height}.whole_pixels()) {
            cairo_rectangle_list_destroy(list);
            return nullptr;
        }
    }
    return list;
}

// Converts the image's pixels under device box `piece` into 32-bit words of
// `target`, whose first word stands for device pixel (origin_x, origin_y).
void convert_piece(const PfImage *image, const DirectPlacement &placement, const DeviceBox &piece,
                   uint8_t *target, size_t target_stride, int origin_x, int origin_y)
{
    int left = static_cast<int>(placement.box.x0);
    int top = static_cast<int>(placement.box.y0);
    int bottom = static_cast<int>(placement.box.y1) - 1;
    int x0 = static_cast<int>(piece.x0), width = static_cast<int>(piece.x1) - x0;
    for (int y = static_cast<int>(piece.y0); y < static_cast<int>(piece.y1); y++) {
        size_t row = static_cast<size_t>(placement.rows_up ? bottom - y : y - top);
        const uint8_t *in = image->provider->data + row * image->bytes_per_row +
                            static_cast<size_t>(x0 - left) * BYTES_PER_PIXEL;
        uint8_t *out = target + static_cast<size_t>(y - origin_y) * target_stride +
                       static_cast<size_t>(x0 - origin_x) * 4;
        pf_rows::rgb_row_to_words(in, width, reinterpret_cast<uint32_t *>(out));
    }
}

template <typename Each>
void for_each_piece(const cairo_rectangle_list_t *list, const DeviceBox &visible, Each each)
{
    for (int i = 0; i < list->num_rectangles; i++) {
        const cairo_rectangle_t &r = list->rectangles[i];
        DeviceBox piece = intersect(visible, DeviceBox{r.x, r.y, r.x + r.width, r.y + r.height});
        if (!piece.empty())
            each(piece);
    }
}

void draw_into_bitmap(PfContext *context, const PfImage *image, const DirectPlacement &placement,
                      const DeviceBox &visible, const cairo_rectangle_list_t *pieces)
{
    cairo_surface_flush(context->surface);
    uint8_t *data = cairo_image_surface_get_data(context->surface);
    size_t stride = static_cast<size_t>(cairo_image_surface_get_stride(context->surface));
    for_each_piece(pieces, visible, [&](const DeviceBox &piece) {
        convert_piece(image, placement, piece, data, stride, 0, 0);
        cairo_surface_mark_dirty_rectangle(context->surface, int(piece.x0), int(piece.y0),
                                           int(piece.x1 - piece.x0), int(piece.y1 - piece.y0));
    });
}

// ---- window pixels the server reads directly ----

// One shared-memory image for the process's draws into windows, grown when a
// draw needs more; `unavailable` once the server has refused it (a remote
// display, no MIT-SHM), after which images go through the connection.
// Draws take rows of it one after another, and the server reads them when it
// serves the puts: rows are written again only after a round trip has made
// sure it has (at the presentation's flush, or when the rows run out), so
// that a run of draws costs one round trip, not one each.
struct SharedImage {
    XImage *image = nullptr;
    XShmSegmentInfo segment = {};
    Visual *visual = nullptr;
    int depth = 0;
    bool unavailable = false;
    int next_row = 0;  // rows above it may still be read by the server
};
// Room for a run of draws: a few dozen tile regions.
constexpr size_t SHARED_IMAGE_MIN_BYTES = size_t{2} << 20;
SharedImage g_shared;
bool g_shared_memory_refused;  // by the host, to try the other way

void shared_image_release()
{
    if (!g_shared.image)
        return;
    XShmDetach(g_display, &g_shared.segment);
    XSync(g_display, False);
    g_shared.next_row = 0;
    shmdt(g_shared.segment.shmaddr);
    g_shared.image->data = nullptr;
    XDestroyImage(g_shared.image);
    g_shared.image = nullptr;
}

// Waits until the server has read every put of the shared image so far.
void shared_image_settle()
{
    if (g_shared.next_row == 0)
        return;
    XSync(g_display, False);
    g_shared.next_row = 0;
}

// The segment and its image without a word to the server, which is gone or
// is the parent's; with `release_memory`, the image's record and this
// process's mapping go too.
void forget_shared_image(bool release_memory)
{
    if (g_shared.image && release_memory) {
        shmdt(g_shared.segment.shmaddr);
        g_shared.image->data = nullptr;
        XDestroyImage(g_shared.image);
    }
    g_shared = SharedImage{};
}

// The shared image with `height` free rows of at least `width` pixels from
// g_shared.next_row on, or null when there is none.
XImage *shared_image(Visual *visual, int depth, int width, int height)
{
    XImage *image = g_shared.image;
    bool fits = image && g_shared.visual == visual && g_shared.depth == depth &&
                image->width >= width && image->height >= height;
    if (fits && g_shared.next_row + height > image->height)
        shared_image_settle();
    if (fits)
        return image;
    if (g_shared.unavailable || g_shared_memory_refused)
        return nullptr;
    if (image) {
        width = std::max(width, image->width);
        height = std::max(height, image->height);
    }
    height = std::max<int>(height, static_cast<int>(SHARED_IMAGE_MIN_BYTES / (size_t(width) * 4)));
    shared_image_release();
    if (!XShmQueryExtension(g_display)) {
        g_shared.unavailable = true;
        return nullptr;
    }
    // The image keeps a pointer to its segment's record: the record must
    // live as long as the image, hence it is the global one.
    XShmSegmentInfo *segment = &g_shared.segment;
    *segment = XShmSegmentInfo{};
    image = XShmCreateImage(g_display, visual, depth, ZPixmap, nullptr, segment, width, height);
    if (!image)
        return nullptr;
    segment->shmid = shmget(IPC_PRIVATE, static_cast<size_t>(image->bytes_per_line) * height,
                            IPC_CREAT | 0600);
    if (segment->shmid < 0) {
        XDestroyImage(image);
        return nullptr;
    }
    segment->shmaddr = image->data = static_cast<char *>(shmat(segment->shmid, nullptr, 0));
    segment->readOnly = False;
    bool attached = false;
    if (segment->shmaddr != reinterpret_cast<char *>(-1)) {
        XErrorTrap trap;
        attached = XShmAttach(g_display, segment) && !trap.failed();
    }
    // Marked for removal at once: it goes with the last detach, even if the
    // process ends without one.
    shmctl(segment->shmid, IPC_RMID, nullptr);
    if (!attached) {
        if (segment->shmaddr != reinterpret_cast<char *>(-1))
            shmdt(segment->shmaddr);
        image->data = nullptr;
        XDestroyImage(image);
        g_shared.unavailable = true;
        return nullptr;
    }
    g_shared.image = image;
    g_shared.visual = visual;
    g_shared.depth = depth;
    return image;
}

// Whether the window's pixels are the converter's words as they are: a
// 24-bit TrueColor visual in 32-bit pixels of this machine's byte order.
bool window_takes_words(Display *display, Visual *visual, int depth)
{
    if (!visual || visual->c_class != TrueColor || visual->red_mask != 0xff0000 ||
        visual->green_mask != 0xff00 || visual->blue_mask != 0xff || (depth != 24 && depth != 32))
        return false;
    if (ImageByteOrder(display) !=
        (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? LSBFirst : MSBFirst))
        return false;
    int count = 0;
    XPixmapFormatValues *formats = XListPixmapFormats(display, &count);
    bool words = false;
    for (int i = 0; i < count; i++)
        if (formats[i].depth == depth)
            words = formats[i].bits_per_pixel == 32;
    if (formats)
        XFree(formats);
    return words;
}

// The visible part of the image converted into memory the server reads, then
// each piece of the clip put into the window; false when no such memory could
// be had, and then nothing was drawn.
bool draw_into_window(PfContext *context, const PfImage *image, const DirectPlacement &placement,
                      const DeviceBox &visible, const cairo_rectangle_list_t *pieces)
{
    int width = static_cast<int>(visible.x1 - visible.x0);
    int height = static_cast<int>(visible.y1 - visible.y0);
    int origin_x = static_cast<int>(visible.x0), origin_y = static_cast<int>(visible.y0);
    XImage *shared = shared_image(context->visual, context->depth, width, height);
    XImage *image_out = shared;
    if (!shared) {
        size_t stride = static_cast<size_t>(width) * 4;
        if (!staging_reserve(stride * height))
            return false;
        image_out = XCreateImage(g_display, context->visual, context->depth, ZPixmap, 0,
                                 reinterpret_cast<char *>(g_staging.bytes), width, height, 32,
                                 static_cast<int>(stride));
        if (!image_out)
            return false;
    }
    // Whatever cairo still holds for the window goes first, so that the order
    // of drawings on the connection is the order of the calls.
    cairo_surface_flush(context->surface);
    size_t stride = static_cast<size_t>(image_out->bytes_per_line);
    const int first_row = shared ? g_shared.next_row : 0;
    uint8_t *data = reinterpret_cast<uint8_t *>(image_out->data) + size_t(first_row) * stride;
    for_each_piece(pieces, visible, [&](const DeviceBox &piece) {
        convert_piece(image, placement, piece, data, stride, origin_x, origin_y);
        int x = int(piece.x0), y = int(piece.y0);
        int w = int(piece.x1 - piece.x0), h = int(piece.y1 - piece.y0);
        if (shared)
            XShmPutImage(g_display, context->window, context->gc, image_out, x - origin_x,
                         first_row + y - origin_y, x, y, w, h, False);
        else
            XPutImage(g_display, context->window, context->gc, image_out, x - origin_x,
                      y - origin_y, x, y, w, h);
    });
    cairo_surface_mark_dirty_rectangle(context->surface, origin_x, origin_y, width, height);
    if (shared) {
        // The server reads these rows when it serves the puts; later draws
        // take the rows below until a round trip frees them all.
        g_shared.next_row = first_row + height;
    } else {
        image_out->data = nullptr;  // the staging memory stays the layer's
        XDestroyImage(image_out);
    }
    return true;
}

// Draws the image one to one straight into the target's memory when the
// transform allows it; false to leave it to cairo. Nothing of the context's
// state changes either way.
bool draw_image_directly(PfContext *context, const PfRect &rect, const PfImage *image,
                         const DeviceBox &visible)
{
    if (context->kind == PfSurfaceKind::window && !context->takes_words)
        return false;
    DirectPlacement placement;
    if (!direct_placement(context->cr, rect, image, &placement))
        return false;
    cairo_rectangle_list_t *pieces = clip_pieces(context->cr, visible);
    if (!pieces)
        return false;
    bool drawn = true;
    if (context->kind == PfSurfaceKind::bitmap)
        draw_into_bitmap(context, image, placement, visible, pieces);
    else
        drawn = draw_into_window(context, image, placement, visible, pieces);
    cairo_rectangle_list_destroy(pieces);
    return drawn;
}

// ---- scrolling ----

struct IntBox {
    int64_t x0, y0, x1, y1;
    bool empty() const { return !(x0 < x1 && y0 < y1); }
};

IntBox intersect(const IntBox &a, const IntBox &b)
{
    return IntBox{std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1),
                  std::min(a.y1, b.y1)};
}

void scroll_bitmap(PfContext *context, const IntBox &from, int64_t dx, int64_t dy)
{
    cairo_surface_flush(context->surface);
    uint8_t *data = cairo_image_surface_get_data(context->surface);
    size_t stride = static_cast<size_t>(cairo_image_surface_get_stride(context->surface));
    size_t bytes = static_cast<size_t>(from.x1 - from.x0) * 4;
    int64_t rows = from.y1 - from.y0;
    // Rows moving down are copied from the bottom up, so that none is
    // overwritten before it is read.
    for (int64_t i = 0; i < rows; i++) {
        int64_t y = dy > 0 ? from.y1 - 1 - i : from.y0 + i;
        memmove(data + static_cast<size_t>(y + dy) * stride + static_cast<size_t>(from.x0 + dx) * 4,
                data + static_cast<size_t>(y) * stride + static_cast<size_t>(from.x0) * 4, bytes);
    }
    cairo_surface_mark_dirty_rectangle(context->surface, int(from.x0 + dx), int(from.y0 + dy),
                                       int(from.x1 - from.x0), int(rows));
}

struct CopyEvents {
    Window window;
};

Bool is_copy_event_of(Display *, XEvent *event, XPointer arg)
{
    Window window = reinterpret_cast<CopyEvents *>(arg)->window;
    if (event->type == GraphicsExpose)
        return event->xgraphicsexpose.drawable == window;
    if (event->type == NoExpose)
        return event->xnoexpose.drawable == window;
    return False;
}

// Copies on the server. What it could not copy, because the source lay
// under another window, comes back as GraphicsExpose events of the
// destination; they are all in once the round trip is done.
int scroll_window(PfContext *context, const IntBox &from, int64_t dx, int64_t dy,
                  PfDeviceRect *exposed, int capacity)
{
    cairo_surface_flush(context->surface);
    XCopyArea(g_display, context->window, context->window, context->gc, int(from.x0),
              int(from.y0), unsigned(from.x1 - from.x0), unsigned(from.y1 - from.y0),
              int(from.x0 + dx), int(from.y0 + dy));
    XSync(g_display, False);
    int stored = 0;
    CopyEvents of = {context->window};
    XEvent event;
    while (XCheckIfEvent(g_display, &event, is_copy_event_of, reinterpret_cast<XPointer>(&of))) {
        if (event.type != GraphicsExpose)
            continue;
        const XGraphicsExposeEvent &e = event.xgraphicsexpose;
        PfDeviceRect rect = {e.x, e.y, e.width, e.height};
        if (stored < capacity) {
            exposed[stored++] = rect;
            continue;
        }
        if (capacity == 0)
            continue;
        // Out of room: the last one grows to hold the rest.
        PfDeviceRect &last = exposed[capacity - 1];
        int x1 = std::max(last.x + last.width, rect.x + rect.width);
        int y1 = std::max(last.y + last.height, rect.y + rect.height);
        last.x = std::min(last.x, rect.x);
        last.y = std::min(last.y, rect.y);
        last.width = x1 - last.x;
        last.height = y1 - last.y;
    }
    return stored;
}

// ---- comparing pictures ----

// Bytes from the start of `a` and `b` (n long) up to their first difference;
// n when they are equal.
size_t equal_prefix(const uint8_t *a, const uint8_t *b, size_t n)
{
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t x, y;
        memcpy(&x, a + i, 8);
        memcpy(&y, b + i, 8);
        if (x != y)
            break;
    }
    while (i < n && a[i] == b[i])
        ++i;
    return i;
}

// Bytes at the end of `a` and `b` (n long) after their last difference.
size_t equal_suffix(const uint8_t *a, const uint8_t *b, size_t n)
{
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t x, y;
        memcpy(&x, a + n - i - 8, 8);
        memcpy(&y, b + n - i - 8, 8);
        if (x != y)
            break;
    }
    while (i < n && a[n - i - 1] == b[n - i - 1])
        ++i;
    return i;
}

// The two pictures being compared.
struct Picture {
    const uint8_t *a, *b;
    size_t stride, pixel;
};

// A box of pixels, x0 and y0 inside, x1 and y1 one past the end.
struct ChangeBox {
    int x0, y0, x1, y1;
    static ChangeBox of(const PfDeviceRect &r) { return {r.x, r.y, r.x + r.width, r.y + r.height}; }
    bool overlaps(const ChangeBox &o) const
    {
        return x0 < o.x1 && o.x0 < x1 && y0 < o.y1 && o.y0 < y1;
    }
    void add(const ChangeBox &o)
    {
        x0 = std::min(x0, o.x0), y0 = std::min(y0, o.y0);
        x1 = std::max(x1, o.x1), y1 = std::max(y1, o.y1);
    }
};

// The smallest rectangle within `box` holding every pixel there that
// differs; false when none does.
bool tight_rect(const Picture &p, const ChangeBox &box, PfDeviceRect *rect)
{
    const size_t begin = static_cast<size_t>(box.x0) * p.pixel;
    const size_t bytes = static_cast<size_t>(box.x1 - box.x0) * p.pixel;
    size_t left = bytes, right = 0;  // bytes from `begin`, right one past the end
    int top = -1, bottom = -1;
    for (int y = box.y0; y < box.y1; ++y) {
        const uint8_t *row_a = p.a + static_cast<size_t>(y) * p.stride + begin;
        const uint8_t *row_b = p.b + static_cast<size_t>(y) * p.stride + begin;
        if (memcmp(row_a, row_b, bytes) == 0)
            continue;
        if (top < 0)
            top = y;
        bottom = y;
        // Only the bytes outside the bounds found so far can move them.
        if (left > 0)
            left = std::min(left, equal_prefix(row_a, row_b, left));
        if (right < bytes)
            right = std::max(right, bytes - equal_suffix(row_a + right, row_b + right,
                                                         bytes - right));
    }
    if (top < 0)
        return false;
    const int first = box.x0 + static_cast<int>(left / p.pixel);
    const int last = box.x0 + static_cast<int>((right + p.pixel - 1) / p.pixel);
    *rect = PfDeviceRect{first, top, last - first, bottom + 1 - top};
    return true;
}

// Merges boxes that overlap until none does.
void merge_overlapping(std::vector<ChangeBox> *boxes)
{
    for (bool merged = true; merged;) {
        merged = false;
        for (size_t i = 0; i < boxes->size() && !merged; ++i) {
            for (size_t j = i + 1; j < boxes->size() && !merged; ++j) {
                if ((*boxes)[i].overlaps((*boxes)[j])) {
                    (*boxes)[i].add((*boxes)[j]);
                    boxes->erase(boxes->begin() + static_cast<long>(j));
                    merged = true;
                }
            }
        }
    }
}

constexpr int CHANGE_TILE = 64;  // pixels across and down of the grid changes are found on

// Boxes of whole grid tiles that together hold every changed tile, apart
// from each other: a band's runs of changed tiles grow the boxes above them
// that they touch, or start their own; boxes that come to touch merge.
std::vector<ChangeBox> changed_tiles(const Picture &p, int width, int height)
{
    const int columns = (width + CHANGE_TILE - 1) / CHANGE_TILE;
    std::vector<ChangeBox> done, open;
    std::vector<char> flags(static_cast<size_t>(columns));
    const size_t row_bytes = static_cast<size_t>(width) * p.pixel;
    for (int band = 0; band < height; band += CHANGE_TILE) {
        const int band_end = std::min(height, band + CHANGE_TILE);
        std::fill(flags.begin(), flags.end(), 0);
        for (int y = band; y < band_end; ++y) {
            const uint8_t *row_a = p.a + static_cast<size_t>(y) * p.stride;
            const uint8_t *row_b = p.b + static_cast<size_t>(y) * p.stride;
            if (memcmp(row_a, row_b, row_bytes) == 0)
                continue;
            for (int c = 0; c < columns; ++c) {
                if (flags[c])
                    continue;
                const size_t at = static_cast<size_t>(c) * CHANGE_TILE * p.pixel;
                const size_t n = std::min(row_bytes - at, CHANGE_TILE * p.pixel);
                flags[c] = memcmp(row_a + at, row_b + at, n) != 0;
            }
        }
        std::vector<ChangeBox> next;
        for (int c = 0; c < columns;) {
            if (!flags[c]) {
                ++c;
                continue;
            }
            int end = c;
            while (end < columns && flags[end])
                ++end;
            ChangeBox run{c * CHANGE_TILE, band, std::min(width, end * CHANGE_TILE), band_end};
            // Touching (sharing an edge or a corner) a box of the band above
            // or one of this band's: one box.
            ChangeBox reach{run.x0 - 1, run.y0 - 1, run.x1 + 1, run.y1};
            for (std::vector<ChangeBox> *boxes : {&open, &next}) {
                for (size_t i = 0; i < boxes->size();) {
                    if (reach.overlaps((*boxes)[i])) {
                        run.add((*boxes)[i]);
                        reach.add((*boxes)[i]);
                        boxes->erase(boxes->begin() + static_cast<long>(i));
                    } else {
                        ++i;
                    }
                }
            }
            next.push_back(run);
            c = end;
        }
        // The boxes of the band above that no run reached are finished.
        done.insert(done.end(), open.begin(), open.end());
        open.swap(next);
    }
    done.insert(done.end(), open.begin(), open.end());
    // A box grown round another (a U shape) may have come to overlap it.
    merge_overlapping(&done);
    return done;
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
    LayerLock lock;
    return g_current_context;
}

PfRect pf_view_bounds(intptr_t view)
{
    LayerLock lock;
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
    LayerLock lock;
    if (!usable(context))
        return;
    cairo_save(context->cr);
    context->saved_states++;
}

void pf_context_restore_gstate(PfContext *context)
{
    LayerLock lock;
    if (!usable(context) || context->saved_states == 0)
        return;
    cairo_restore(context->cr);
    context->saved_states--;
}

// A singular or non-finite transform would put cairo_t into an error state
// for good, so such steps are dropped.
void pf_context_translate_ctm(PfContext *context, double tx, double ty)
{
    LayerLock lock;
    if (usable(context) && std::isfinite(tx) && std::isfinite(ty))
        cairo_translate(context->cr, tx, ty);
}

void pf_context_scale_ctm(PfContext *context, double sx, double sy)
{
    LayerLock lock;
    if (usable(context) && std::isfinite(sx) && std::isfinite(sy) && sx != 0.0 && sy != 0.0)
        cairo_scale(context->cr, sx, sy);
}

// Clipped in device space, cut to the surface first: the same pixels, and
// coordinates that cairo's fixed point holds however far off the rectangle is.
void pf_context_clip_to_rect(PfContext *context, PfRect rect)
{
    LayerLock lock;
    DeviceBox box;
    if (!usable(context) || !finite_rect(rect) || !user_rect_to_device(context->cr, rect, &box))
        return;
    box = intersect(box, surface_box(context));
    if (box.empty())
        box = DeviceBox{0, 0, 0, 0};
    clip_to_device_box(context->cr, box);
}

// An image whose device box misses the surface, or is not finite, is not
// drawn at all. Otherwise it goes straight into the target's memory when the
// transform is an integer translation, else through cairo, painted under a
// clip to the visible part of its box so that no coordinate cairo sees is
// far off the surface.
void pf_context_draw_image(PfContext *context, PfRect rect, PfImage *image)
{
    LayerLock lock;
    if (!usable(context) || !image || !finite_rect(rect) || !(rect.width > 0.0) ||
        !(rect.height > 0.0))
        return;
    cairo_t *cr = context->cr;
    DeviceBox box;
    if (!user_rect_to_device(cr, rect, &box))
        return;
    DeviceBox visible = intersect(box, surface_box(context));
    if (visible.empty())
        return;
    if (draw_image_directly(context, rect, image, visible)) {
        push_to_window_system(context);
        return;
    }
    cairo_surface_t *pixels = image_surface(image);
    if (!pixels)
        return;
    cairo_save(cr);
    clip_to_device_box(cr, visible);
    // The image's first row goes along the rectangle's edge of greatest y.
    cairo_translate(cr, rect.x, rect.y + rect.height);
    cairo_scale(cr, rect.width / image->width, -rect.height / image->height);
    cairo_set_source_surface(cr, pixels, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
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
    LayerLock lock;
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
    LayerLock lock;
    auto found = views().find(view);
    if (found == views().end())
        return -1;
    found->second.bounds = PfRect{x, y, width, height};
    return 0;
}

int pf_view_unregister(intptr_t view)
{
    LayerLock lock;
    return views().erase(view) ? 0 : -1;
}

long pf_view_bounds_queries(intptr_t view)
{
    LayerLock lock;
    if (view == 0)
        return g_viewless_queries;
    auto found = views().find(view);
    return found == views().end() ? 0 : found->second.queries;
}

PfContext *pf_bitmap_context_create(int width, int height)
{
    LayerLock lock;
    if (width < 1 || height < 1 || width > MAX_SURFACE_SIDE || height > MAX_SURFACE_SIDE)
        return nullptr;
    // cairo clears a new image surface to zero: black for RGB24.
    cairo_surface_t *surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    return context_new(PfSurfaceKind::bitmap, surface, width, height);
}

namespace {

// What the server knows of the window; false when it has no such window.
bool window_attributes(Display *display, unsigned long window_id, XWindowAttributes *attributes)
{
    XErrorTrap trap;
    Status got = XGetWindowAttributes(display, window_id, attributes);
    return !trap.failed() && got;
}

}  // namespace

PfContext *pf_window_context_create(unsigned long window_id)
{
    LayerLock lock;
    Display *display = layer_display();
    if (!display || window_id == 0)
        return nullptr;
    XWindowAttributes attributes;
    if (!window_attributes(display, window_id, &attributes))
        return nullptr;
    cairo_surface_t *surface = cairo_xlib_surface_create(display, window_id, attributes.visual,
                                                         attributes.width, attributes.height);
    PfContext *context = context_new(PfSurfaceKind::window, surface, attributes.width,
                                     attributes.height);
    if (!context)
        return nullptr;
    context->window = window_id;
    context->visual = attributes.visual;
    context->depth = attributes.depth;
    context->takes_words = window_takes_words(display, attributes.visual, attributes.depth);
    // Graphics exposures tell what a scroll could not copy.
    XGCValues values = {};
    values.graphics_exposures = True;
    context->gc = XCreateGC(display, window_id, GCGraphicsExposures, &values);
    return context;
}

int pf_window_state(unsigned long window_id)
{
    LayerLock lock;
    Display *display = layer_display();
    if (!display)
        return PF_WINDOW_NO_DISPLAY;
    if (window_id == 0)
        return PF_WINDOW_UNKNOWN;
    XWindowAttributes attributes;
    if (!window_attributes(display, window_id, &attributes))
        return PF_WINDOW_UNKNOWN;
    return attributes.map_state == IsViewable ? PF_WINDOW_VIEWABLE : PF_WINDOW_UNMAPPED;
}

int pf_window_context_set_size(PfContext *context, int width, int height)
{
    LayerLock lock;
    if (!live(context) || context->kind != PfSurfaceKind::window || width < 1 || height < 1)
        return -1;
    if (!context->dead)
        cairo_xlib_surface_set_size(context->surface, width, height);
    context->width = width;
    context->height = height;
    return 0;
}

void pf_context_destroy(PfContext *context)
{
    LayerLock lock;
    if (!live(context))
        return;
    if (g_current_context == context)
        g_current_context = nullptr;
    live_contexts().erase(context);
    if (context->dead) {
        // Its cairo objects would speak to a connection that is gone or not
        // this process's: they are left as they are.
        delete context;
        return;
    }
    push_to_window_system(context);
    if (context->gc)
        XFreeGC(g_display, context->gc);
    cairo_destroy(context->cr);
    cairo_surface_destroy(context->surface);
    delete context;
}

void pf_context_make_current(PfContext *context)
{
    LayerLock lock;
    g_current_context = live(context) ? context : nullptr;
}

int pf_context_width(PfContext *context)
{
    LayerLock lock;
    return live(context) ? context->width : 0;
}

int pf_context_height(PfContext *context)
{
    LayerLock lock;
    return live(context) ? context->height : 0;
}

void pf_context_clear(PfContext *context, uint32_t rgb)
{
    LayerLock lock;
    if (usable(context))
        fill_device(context, 0, 0, context->width, context->height, rgb);
}

void pf_context_fill_device_rect(PfContext *context, int x, int y, int width, int height,
                                 uint32_t rgb)
{
    LayerLock lock;
    if (usable(context) && width > 0 && height > 0)
        fill_device(context, x, y, width, height, rgb);
}

int pf_context_read_pixels(PfContext *context, uint8_t *out, size_t size)
{
    LayerLock lock;
    if (!usable(context) || !out)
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
    LayerLock lock;
    if (!usable(context) || !path)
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
    LayerLock lock;
    if (!matrix)
        return;
    cairo_matrix_t m = {0, 0, 0, 0, 0, 0};
    if (usable(context))
        cairo_get_matrix(context->cr, &m);
    const double values[6] = {m.xx, m.yx, m.xy, m.yy, m.x0, m.y0};
    memcpy(matrix, values, sizeof values);
}

void pf_context_get_clip_extents(PfContext *context, double extents[4])
{
    LayerLock lock;
    if (!extents)
        return;
    double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    if (usable(context)) {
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
    LayerLock lock;
    if (!usable(context))
        return;
    push_to_window_system(context);
    if (context->kind == PfSurfaceKind::window)
        shared_image_settle();
}

int pf_context_scroll(PfContext *context, int x, int y, int width, int height, int dx, int dy,
                      PfDeviceRect *exposed, int capacity)
{
    LayerLock lock;
    if (!live(context))
        return -1;
    if (!exposed)
        capacity = 0;
    IntBox area = intersect(IntBox{x, y, int64_t(x) + width, int64_t(y) + height},
                            IntBox{0, 0, context->width, context->height});
    // The pixels that stay inside the area once moved.
    IntBox from = intersect(area, IntBox{area.x0 - dx, area.y0 - dy, area.x1 - dx, area.y1 - dy});
    if (area.empty() || from.empty() || (dx == 0 && dy == 0) || context->dead)
        return 0;
    if (context->kind == PfSurfaceKind::bitmap) {
        scroll_bitmap(context, from, dx, dy);
        return 0;
    }
    if (!context->gc)
        return 0;
    return scroll_window(context, from, dx, dy, exposed, capacity > 0 ? capacity : 0);
}

void pf_window_use_shared_memory(int use)
{
    LayerLock lock;
    g_shared_memory_refused = !use;
}

int pf_pixels_changed_rects(const uint8_t *a, const uint8_t *b, int width, int height,
                            size_t stride, int bytes_per_pixel, PfDeviceRect *changed,
                            int capacity)
{
    if (!a || !b || !changed || capacity < 1 || width < 0 || height < 0 || bytes_per_pixel < 1)
        return -1;
    const size_t pixel = static_cast<size_t>(bytes_per_pixel);
    const size_t row_bytes = static_cast<size_t>(width) * pixel;
    if (row_bytes / pixel != static_cast<size_t>(width) || stride < row_bytes)
        return -1;
    const Picture pictures{a, b, stride, pixel};
    std::vector<ChangeBox> boxes;
    for (const ChangeBox &box : changed_tiles(pictures, width, height)) {
        PfDeviceRect rect;
        if (tight_rect(pictures, box, &rect))
            boxes.push_back(ChangeBox::of(rect));
    }
    // The union of tight boxes is tight: each of its edges is one of theirs.
    while (boxes.size() > static_cast<size_t>(capacity)) {
        boxes[boxes.size() - 2].add(boxes.back());
        boxes.pop_back();
        merge_overlapping(&boxes);
    }
    std::vector<PfDeviceRect> rects;
    for (const ChangeBox &box : boxes)
        rects.push_back(PfDeviceRect{box.x0, box.y0, box.x1 - box.x0, box.y1 - box.y0});
    std::copy(rects.begin(), rects.end(), changed);
    return static_cast<int>(rects.size());
}
