// What the graphics layer's rooms share behind platform.h: the records the
// opaque handles stand for, and the entry points one room offers another.
// Each section names the file that holds it. Nothing here leaves the library
// (only pf_* is exported).
#pragma once

#include <X11/Xlib.h>
#include <cairo.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <unordered_set>
#include <vector>

#include "platform.h"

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

namespace pf_layer {

// Device pixels x0 <= x < x1, y0 <= y < y1, in doubles: cairo's own
// coordinates are 24.8 fixed point and wrap from 2^23 on, so nothing reaches
// cairo before it is cut to the surface.
struct DeviceBox {
    double x0, y0, x1, y1;
    bool empty() const { return !(x0 < x1 && y0 < y1); }
    bool whole_pixels() const;
};

}  // namespace pf_layer

// A cairo context is one the host handed over (a toolkit's draw handler's).
enum class PfSurfaceKind { bitmap, window, cairo };

// Every kind of context is a cairo_t on a surface; only what reaches the
// pixels from outside (clearing aside) differs: flushing and reading back.
// The layer's device space is the pixel grid of the target; `base` is the
// cairo matrix under which cairo's user space is that grid: the identity for
// the layer's own surfaces, and for a host's context its transform at the
// hand-over undone by the target's device scale.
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
    // Never reused, unlike the record's address: what a thread's current
    // context is known by.
    uint64_t serial;
    cairo_matrix_t base;
    cairo_matrix_t base_inverse;
    // Device pixels per user unit where user space starts.
    double scale_x, scale_y;
    // Cairo contexts only: the host's clip at the hand-over, in device space,
    // which no fill of the layer's may leave.
    std::vector<pf_layer::DeviceBox> handover_clip;
};

namespace pf_layer {

constexpr int BYTES_PER_PIXEL = 3;
// cairo's limit on an image surface's side.
constexpr int MAX_SURFACE_SIDE = 32767;

// ---- lock.cpp: one caller at a time ----

// Held by every entry that reaches the layer's state, for the whole of its
// work; taking it also lets go of a connection Xlib found broken.
class LayerLock {
public:
    LayerLock();
    ~LayerLock();
    LayerLock(const LayerLock &) = delete;
    LayerLock &operator=(const LayerLock &) = delete;
};

// ---- x11.cpp: the connection and its error trap ----

// The layer's own connection, or null before the first need and after a loss.
extern Display *g_display;
// Opens the connection at first need; null when there is no display.
Display *layer_display();
// Lets a connection Xlib found broken go (under the lock).
void settle_connection();
// The window contexts turn dead and the connection is let go, unclosed.
void abandon_display(bool in_child);

// Brackets round trips whose failure must be seen at once.
struct XErrorTrap {
    XErrorTrap();
    bool failed() const;
};

// ---- geometry.cpp: device geometry ----

// Whole device pixels, wide enough that no sum of int coordinates overflows.
struct IntBox {
    int64_t x0, y0, x1, y1;
    bool empty() const { return !(x0 < x1 && y0 < y1); }
};

DeviceBox intersect(const DeviceBox &a, const DeviceBox &b);
IntBox intersect(const IntBox &a, const IntBox &b);
DeviceBox surface_box(const PfContext *context);
bool finite_rect(const PfRect &rect);
// The device box of a user-space rectangle; false when a corner is not finite.
bool user_rect_to_device(const PfContext *context, const PfRect &rect, DeviceBox *box);
// Makes cairo's user space the context's device space.
void use_device_space(PfContext *context);
// A rectangle path in device space, under use_device_space.
void device_box_path(cairo_t *cr, const DeviceBox &box);
// Narrows the clip to a box of device pixels, whatever the transform.
void clip_to_device_box(PfContext *context, const DeviceBox &box);

// ---- context.cpp: what every kind of context shares ----

std::unordered_set<PfContext *> &live_contexts();
// Made by this layer and not destroyed.
bool live(PfContext *context);
// Live, and able to reach its pixels.
bool usable(PfContext *context);
// Takes the surface, and `cr` when given (else makes one on the surface);
// null (both destroyed) when cairo refuses them. User space starts at the
// device scale; `base` is the identity unless the caller sets it before.
PfContext *context_new(PfSurfaceKind kind, cairo_surface_t *surface, cairo_t *cr, int width,
                       int height, const cairo_matrix_t *base = nullptr, double scale_x = 1.0,
                       double scale_y = 1.0);
// Starts user space anew at the context's device scale.
void reset_user_space(PfContext *context);
// The calling thread's current context: each thread selects its own, as on
// the platform, so one thread's selection never moves another's drawing.
PfContext *current_context();
void set_current_context(PfContext *context);
void push_to_window_system(PfContext *context);
void fill_device(PfContext *context, double x, double y, double width, double height,
                 uint32_t rgb);
// The device pixels as an image surface the caller destroys; null on failure.
cairo_surface_t *snapshot(PfContext *context);

// ---- image.cpp: images over caller memory ----

// The layer's staging memory with room for `needed` bytes, kept between
// draws; null when it cannot grow.
uint8_t *staging_reserve(size_t needed);
// The image's pixels as a transient cairo surface over the staging memory.
cairo_surface_t *image_surface(const PfImage *image);

// ---- direct_draw.cpp: drawing an image one to one ----

// Where an image drawn unscaled lands: the device box it covers, and whether
// its first row is the box's top row or, under a transform that keeps y
// pointing down in user space, its bottom row.
struct DirectPlacement {
    DeviceBox box;
    bool rows_up;
};

// Converts the image's pixels under device box `piece` into 32-bit words of
// `target`, whose first word stands for device pixel (origin_x, origin_y).
void convert_piece(const PfImage *image, const DirectPlacement &placement, const DeviceBox &piece,
                   uint8_t *target, size_t target_stride, int origin_x, int origin_y);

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

// Draws the image one to one straight into the target's memory when the
// transform allows it; false to leave it to cairo.
bool draw_image_directly(PfContext *context, const PfRect &rect, const PfImage *image,
                         const DeviceBox &visible);

// ---- bitmap_context.cpp ----

void draw_into_bitmap(PfContext *context, const PfImage *image, const DirectPlacement &placement,
                      const DeviceBox &visible, const cairo_rectangle_list_t *pieces);
void scroll_bitmap(PfContext *context, const IntBox &from, int64_t dx, int64_t dy);

// ---- window_context.cpp ----

bool draw_into_window(PfContext *context, const PfImage *image, const DirectPlacement &placement,
                      const DeviceBox &visible, const cairo_rectangle_list_t *pieces);
cairo_surface_t *window_snapshot(PfContext *context);
int scroll_window(PfContext *context, const IntBox &from, int64_t dx, int64_t dy,
                  PfDeviceRect *exposed, int capacity);

// ---- cairo_context.cpp: a context the host hands over ----

// Gives the host's context back in the state it was handed over in.
void cairo_context_hand_back(PfContext *context);

// ---- shared_image.cpp: window pixels the server reads directly ----

// The shared image with `height` free rows of at least `width` pixels from
// *first_row on, or null when there is none.
XImage *shared_image(Visual *visual, int depth, int width, int height, int *first_row);
// The rows up to `next_row` may be read by the server until the next settle.
void shared_image_rows_taken(int next_row);
// Waits until the server has read every put of the shared image so far.
void shared_image_settle();
// The segment and its image without a word to the server.
void forget_shared_image(bool release_memory);
void shared_image_refuse(bool refused);

}  // namespace pf_layer
