/* A small graphics layer of our own in place of the desktop platform's
 * windowing and 2D interfaces, drawn with cairo: data providers over caller
 * memory, colour spaces, images, graphics contexts with their state, and views.
 *
 * Two faces. The backend face is what presentation uses, one function per
 * platform step, in the platform's calling order. The host face is what a host
 * program (tests, the example viewer) uses to register views and to create,
 * select, read back and save contexts. There is one instance of the layer's
 * state per process: the module and the host both link this shared library
 * (the host through ctypes), so they see the same contexts and views.
 *
 * Threads: every function may be called from any thread. Each call is whole
 * (the layer holds a lock of its own for it), so views, contexts and the
 * current context stay consistent; a sequence of calls is not, so one thread
 * at a time should change a context's transform and clip. The current context
 * is the calling thread's, as on the platform: a thread draws into the one it
 * made current, whatever other threads choose, and a thread that made none
 * current draws nothing.
 *
 * Coordinates: a context's device space has its origin at the top-left corner
 * with y pointing down, one unit per device pixel; user space starts at the
 * context's device scale (device pixels per user unit, 1 unless the host or a
 * HiDPI target says otherwise), so a host draws in its own units. Images are drawn with the platform's convention: the image's
 * first row lies along the destination rectangle's edge of greatest y in user
 * space. */
#ifndef IMAGERENDERER_PLATFORM_H
#define IMAGERENDERER_PLATFORM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct PfDataProvider PfDataProvider;
typedef struct PfColorSpace PfColorSpace;
typedef struct PfImage PfImage;
typedef struct PfContext PfContext;
/* cairo's own context record, as cairo.h names it. */
struct _cairo;

typedef struct PfRect {
    double x, y, width, height;
} PfRect;

/* Whole device pixels, for the host face. */
typedef struct PfDeviceRect {
    int x, y, width, height;
} PfDeviceRect;

typedef void (*PfDataReleaseFunc)(void *info, const void *data, size_t size);

/* ---- backend face ----
 * Constructors return null when out of memory; every function accepts null. */

/* A provider that reads `size` bytes at `data` in place. The layer never
 * copies nor frees the memory; `release`, when given, is called at the
 * provider's release. */
PfDataProvider *pf_data_provider_create_with_data(void *info, const void *data, size_t size,
                                                  PfDataReleaseFunc release);
PfColorSpace *pf_color_space_create_generic_rgb(void);
/* Only 8 bits per component, 24 bits per pixel, bitmap info 0 (RGB, no alpha)
 * is supported; anything else gives null. The image reads the provider's
 * memory in place whenever it is drawn. */
PfImage *pf_image_create(size_t width, size_t height, size_t bits_per_component,
                         size_t bits_per_pixel, size_t bytes_per_row, PfColorSpace *space,
                         uint32_t bitmap_info, PfDataProvider *provider, const double *decode,
                         int should_interpolate, int intent);
/* The calling thread's current context, or null when it made none current (or
 * the one it made current was destroyed since). Every context operation
 * below accepts null, or a context already destroyed, and then does nothing.
 * A restore without a matching save is ignored. */
PfContext *pf_current_context(void);
/* A registered view's bounds; all zeros for view 0 or an unknown view. */
PfRect pf_view_bounds(intptr_t view);
void pf_context_save_gstate(PfContext *context);
void pf_context_restore_gstate(PfContext *context);
void pf_context_translate_ctm(PfContext *context, double tx, double ty);
void pf_context_scale_ctm(PfContext *context, double sx, double sy);
void pf_context_clip_to_rect(PfContext *context, PfRect rect);
/* Draws the image unscaled over `rect` when rect's size equals the image's;
 * pixels are copied one to one (no interpolation, no blending). Under a
 * transform that is an integer translation (y flipped or not) the rows go
 * straight into the target's memory; any other transform is drawn by cairo.
 * An image whose device rectangle lies outside the context, or whose
 * coordinates are not finite, is not drawn; no coordinate wraps. */
void pf_context_draw_image(PfContext *context, PfRect rect, PfImage *image);
void pf_data_provider_release(PfDataProvider *provider);
void pf_color_space_release(PfColorSpace *space);
void pf_image_release(PfImage *image);

/* ---- host face ---- */

/* Registers a view with its bounds; returns its handle, which is never 0 (0
 * means out of memory). */
intptr_t pf_view_register(double x, double y, double width, double height);
/* Returns 0 on success, -1 for an unknown view. */
int pf_view_set_bounds(intptr_t view, double x, double y, double width, double height);
int pf_view_unregister(intptr_t view);
/* How many times pf_view_bounds was asked for this view (tests use it); for
 * view 0, how many times it was asked for view 0 or a view it did not know. */
long pf_view_bounds_queries(intptr_t view);

/* An offscreen context of width x height device pixels, cleared to black. */
PfContext *pf_bitmap_context_create(int width, int height);
/* A context that draws straight into an X11 window of the layer's own display
 * connection (DISPLAY); null when there is no display or no such window. */
PfContext *pf_window_context_create(unsigned long window_id);
/* A context that draws into a cairo context the host hands over (a toolkit's
 * draw handler's, say), through that context's own target whatever its kind:
 * no window id and no copy. `width` x `height` is the area to draw in, in the
 * host's user units (a widget's allocation), from the host's user origin at
 * the hand-over. Device pixels are the target's: the host's units times the
 * target's device scale, which is the context's device scale, so user space
 * starts as the host's. Nothing drawn leaves the host's clip at the hand-over,
 * fills included. The layer holds a reference to `cr` until destroy, which
 * gives it back in the state it was handed over in (transform, clip and the
 * rest); destroy it before the host's context goes out of use (the draw
 * handler returns). Reading back, PNG output and scrolling are not offered
 * (they return -1: the host owns its pixels). Null for a null or failed `cr`,
 * an empty area, or one beyond the layer's limits. */
PfContext *pf_cairo_context_create(struct _cairo *cr, int width, int height);
/* Device pixels per user unit where user space starts; 0 for no context. */
double pf_context_device_scale(PfContext *context);
/* Sets the device scale (a HiDPI window's, say: 2 makes each user unit 2 x 2
 * pixels) and starts the transform anew at it; the clip stays. A context
 * handed over on a HiDPI target set to 1 draws one user unit per pixel.
 * Returns 0, or -1 for no context or a scale that is not finite and > 0. */
int pf_context_set_device_scale(PfContext *context, double scale);
/* What the layer's connection sees of an X11 window, to say why
 * pf_window_context_create refused it. A toolkit sends a window it has made
 * to the server only when it next flushes its own connection (Tk: when it
 * maps the window), so until then the server answers PF_WINDOW_UNKNOWN. */
enum {
    PF_WINDOW_NO_DISPLAY = 0, /* no connection to DISPLAY */
    PF_WINDOW_UNKNOWN = 1,    /* the server has no such window (yet) */
    PF_WINDOW_UNMAPPED = 2,   /* the window exists but is not shown */
    PF_WINDOW_VIEWABLE = 3
};
int pf_window_state(unsigned long window_id);
/* With 0, draws into windows send their pixels through the connection, as
 * they do where the server offers no shared memory; 1 (the default) lets them
 * use shared memory where it can. For tests of both ways. */
void pf_window_use_shared_memory(int use);
/* Follows a window's new size. Returns -1 for a context that is not a window's. */
int pf_window_context_set_size(PfContext *context, int width, int height);
/* Destroys the context; a thread that had it current has none afterwards. */
void pf_context_destroy(PfContext *context);
/* Makes `context` current for the calling thread only (null for none). */
void pf_context_make_current(PfContext *context);
int pf_context_width(PfContext *context);
int pf_context_height(PfContext *context);
/* Fills device pixels with 0xRRGGBB, whatever the transform and clip. */
void pf_context_clear(PfContext *context, uint32_t rgb);
void pf_context_fill_device_rect(PfContext *context, int x, int y, int width, int height,
                                 uint32_t rgb);
/* Copies the device pixels as packed RGB, top row first, into `out` of
 * `size` >= width * height * 3 bytes. Returns 0, or -1 when it does not fit
 * or the context is a host's cairo context. */
int pf_context_read_pixels(PfContext *context, uint8_t *out, size_t size);
/* Writes the device pixels as PNG. Returns 0, or -1 on failure. */
int pf_context_write_png(PfContext *context, const char *path);
/* The current transform (user to device) as xx, yx, xy, yy, x0, y0, and the
 * clip's extents in device space as x, y, width, height. */
void pf_context_get_ctm(PfContext *context, double matrix[6]);
void pf_context_get_clip_extents(PfContext *context, double extents[4]);
/* Moves the device pixels of the rectangle (x, y, width, height), cut to the
 * context, by (dx, dy): each of its pixels whose source (x - dx, y - dy) lies
 * in the rectangle too then shows what that source showed; the rest of the
 * rectangle keeps its pixels, for the host to repaint, and nothing outside it
 * changes. Transform and clip play no part. A window context copies on the X
 * server; the parts it could not copy because their source was covered by
 * another window are stored in `exposed` as device rectangles for the host to
 * repaint too, at most `capacity` of them (further ones are merged into the
 * last). Returns how many were stored (always 0 for a bitmap), or -1 for no
 * context. */
int pf_context_scroll(PfContext *context, int x, int y, int width, int height, int dx, int dy,
                      PfDeviceRect *exposed, int capacity);
/* Where the images at `a` and `b` differ: `height` rows of `width` pixels of
 * `bytes_per_pixel` bytes, each image's rows `stride` bytes apart (at least
 * width * bytes_per_pixel). For a host that shows one picture after another
 * (an animation's frames) and paints again only what changed. Stores at most
 * `capacity` rectangles in `changed` that do not overlap, together hold
 * every pixel that differs, and each fit their own differing pixels tightly
 * (each edge row and column holds one); parts of the picture that change
 * apart from each other get rectangles of their own, so that what lies
 * between them is not painted again. With capacity 1, the one rectangle is
 * the smallest that holds every differing pixel. Returns how many were
 * stored (0 when the images are equal), or -1 for a null pointer, a
 * capacity below 1 or sizes that do not fit. */
int pf_pixels_changed_rects(const uint8_t *a, const uint8_t *b, int width, int height,
                            size_t stride, int bytes_per_pixel, PfDeviceRect *changed,
                            int capacity);
/* Pushes what was drawn to the window system and, for a window, waits until
 * the server has taken it (a no-op offscreen). Draws into windows need no
 * round trip of their own: presentation flushes once after a run of them. */
void pf_context_flush(PfContext *context);

#ifdef __cplusplus
}
#endif

#endif
