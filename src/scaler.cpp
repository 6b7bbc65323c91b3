// gdk-pixbuf's scale and composite over the caller's memory, for every source
// format of the image record.
//
// RGB8 and RGBA8 sources are wrapped in place. gdk-pixbuf takes no
// one-channel images, so an L8 source is shown to it as its RGB8 twin (every
// pixel's byte three times), but only where the scaler looks: each call gets
// a pixbuf of the source's full width and height whose pixel pointer and row
// stride are arranged so that exactly the source rectangle the call reads is
// backed, by a scratch copy expanded to RGB. The pixbuf's size, and so every
// fixed-point source position, edge clamp and filter weight of the scaler, is
// the twin's; the bytes it reads are the twin's; so the bytes it writes are
// the twin's.
//
// The rectangle a call reads follows from the scaler's own index arithmetic,
// which the functions below restate (gdk-pixbuf 2.42 pixops):
// - HYPER reads, for render position d on an axis, the source indices
//   ((d * step - 65536) >> 16) + 0 .. n - 1, each clamped to the image, where
//   step = (int64) (65536 / scale) and n = ceil (1 / scale + 3) taps;
// - NEAREST reads clamp ((d * step + step / 2) >> 16) and copies that pixel
//   (or composites it over its checkerboard square): done here directly with
//   the same arithmetic, for every source. The scaler's own call costs two
//   pixbuf wrappers and its set-up, which over a pass of tile regions weighs
//   as much as the copying; L8 is read without an RGB copy; and sources wider
//   than 32767 pixels, where the scaler's nearest path overflows (it shifts
//   the width into 32 bits and then repeats each row's first pixel), come out
//   as a wide enough scaler would make them;
// - when n_x * n_y exceeds 1000, HYPER first scales the whole source by the
//   square root of the zoom into a temporary image (lrint of the source size
//   times that root) and then scales that image by the rest. Each pixel of
//   the temporary image depends only on its own position, so this unit makes
//   only the part that the second step reads, from only the source rectangle
//   that part needs, with the same sizes and factors: the same bytes, at a
//   cost that follows the region instead of the whole image.
// Scratch areas belong to the thread that renders (several threads share one
// tile's work), grown when a call needs more and kept. Regions whose source
// rectangle would exceed the scratch budget are cut into smaller regions; each
// destination pixel depends only on its own position, so the pieces give the
// bytes of one call. The same cut, against another cost, makes the
// renderer's thread shares and idle-step bands.
#include "scaler.h"

#include "hyper_kernel.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <pthread.h>

#if defined(IMAGERENDERER_SCRATCH_GUARDS)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace {

constexpr int kScaleShift = 16;        // gdk-pixbuf's fixed point
constexpr int64_t kMaxFilters = 1000;  // taps beyond which gdk-pixbuf prescales
constexpr int64_t kScratchPixels = 1 << 19;

struct PixbufUnref {
    void operator()(GdkPixbuf *pixbuf) const { g_object_unref(pixbuf); }
};
using PixbufPtr = std::unique_ptr<GdkPixbuf, PixbufUnref>;

// An image as the scaler addresses it: pixel (x, y) at origin + y * rowstride
// + x * channels. For scratch-backed images only one rectangle is memory.
struct Plane {
    uintptr_t origin;
    int32_t width;
    int32_t height;
    int64_t rowstride;
    int32_t channels;
    bool has_alpha;
    uint64_t generation = 0;  // the source record's filling; 0 for scratch images
};

// Inclusive index range on one axis.
struct Span {
    int64_t first;
    int64_t last;
    int64_t size() const { return last - first + 1; }
};

using Rect = ScalerRect;

struct Scratch {
    uint8_t *bytes;
    size_t capacity;
};

// The L8 expansion, and one temporary image per depth of prescaling (a
// prescale's own first step may prescale again: the scaler recurses). Zooms
// down to 2^-31 need two depths; the renderer's, down to 1/128, one.
constexpr int kMaxDepth = 4;
struct ThreadScratch {
    Scratch expanded;
    Scratch prescaled[kMaxDepth];
    HyperTable tables[kMaxDepth];  // the kernel's filter for each step's zoom
};
// Plain thread-local records: one with a destructor would have the C library
// allocate at a thread's first use, and abort when that is refused. A thread
// key gives the areas back when the thread ends instead.
thread_local ThreadScratch g_scratch = {};
pthread_key_t g_scratch_key;
pthread_once_t g_scratch_key_once = PTHREAD_ONCE_INIT;

void release_scratch(void *scratch)
{
    ThreadScratch *areas = static_cast<ThreadScratch *>(scratch);
    free(areas->expanded.bytes);
    for (Scratch &area : areas->prescaled)
        free(area.bytes);
    for (HyperTable &table : areas->tables)
        hyper_table_release(&table);
    *areas = {};
}

bool g_scratch_key_made = false;  // without a key the areas stay until exit

void make_scratch_key()
{
    g_scratch_key_made = pthread_key_create(&g_scratch_key, release_scratch) == 0;
}

// Called whenever this thread's areas grow.
void release_scratch_at_thread_end()
{
    pthread_once(&g_scratch_key_once, make_scratch_key);
    if (g_scratch_key_made && pthread_getspecific(g_scratch_key) != &g_scratch)
        pthread_setspecific(g_scratch_key, &g_scratch);
}

int64_t fixed_step(double scale)
{
    return static_cast<int64_t>((1 << kScaleShift) / scale);
}

int64_t hyper_taps(double scale)
{
    return static_cast<int64_t>(std::ceil(1 / scale + 3.0));
}

// Render position of destination index 0: gdk-pixbuf rounds the offset first.
int64_t render_origin(double offset)
{
    return static_cast<int64_t>(std::floor(offset + 0.5));
}

// Source indices HYPER reads for render positions [r0, r1) on one axis; its
// filter starts one source pixel before the position.
Span hyper_reads(int64_t r0, int64_t r1, double scale, int32_t extent)
{
    const int64_t step = fixed_step(scale);
    const int64_t start = static_cast<int64_t>(std::floor(-1.0 * (1 << kScaleShift)));
    // Arithmetic shifts, as in the scaler: positions left of 0 floor.
    int64_t first = (r0 * step + start) >> kScaleShift;
    int64_t last = (((r1 - 1) * step + start) >> kScaleShift) + hyper_taps(scale) - 1;
    return {std::clamp<int64_t>(first, 0, extent - 1), std::clamp<int64_t>(last, 0, extent - 1)};
}

struct Reads {
    Span columns;
    Span rows;
    int64_t pixels() const { return columns.size() * rows.size(); }
};

Reads hyper_reads_for(const ScalerCall &call, const Rect &region, int32_t width, int32_t height)
{
    int64_t x0 = region.x - render_origin(call.offset_x);
    int64_t y0 = region.y - render_origin(call.offset_y);
    return {hyper_reads(x0, x0 + region.width, call.scale_x, width),
            hyper_reads(y0, y0 + region.height, call.scale_y, height)};
}

ScalerCall call_for_region(const ScalerCall &call, const Rect &region)
{
    ScalerCall part = call;
    part.x = region.x;
    part.y = region.y;
    part.width = region.width;
    part.height = region.height;
    // The checkerboard stays fixed to the scaled image.
    part.check_x = call.check_x + (region.x - call.x);
    part.check_y = call.check_y + (region.y - call.y);
    return part;
}

// True when the last pixel of `r`, in row-major order, lies before `from`.
bool ends_before(const Rect &r, const ScalerPosition &from)
{
    const int64_t last_y = int64_t{r.y} + r.height - 1;
    const int64_t last_x = int64_t{r.x} + r.width - 1;
    return last_y < from.y || (last_y == from.y && last_x < from.x);
}

// The one way work is cut: halve across rows while a piece has more than one,
// then across columns, until a piece costs at most `budget` or is one pixel.
// A piece of several rows therefore spans the region's whole width, and the
// pieces, in the order visited, grow the covered part as a row-major prefix;
// pieces that end before `from` are skipped, whatever budget cut them.
// Stops, returning false, as soon as `visit` does.
template <typename CostOf, typename Visit>
bool cut_region(const Rect &region, const CostOf &cost_of, int64_t budget,
                const ScalerPosition &from, const Visit &visit)
{
    if (ends_before(region, from))
        return true;
    int64_t cost = cost_of(region);
    if (cost <= budget || (region.width == 1 && region.height == 1))
        return visit(region, cost);
    Rect first = region;
    Rect second = region;
    if (region.height > 1) {
        first.height = region.height / 2;
        second.y = region.y + first.height;
        second.height = region.height - first.height;
    } else {
        first.width = region.width / 2;
        second.x = region.x + first.width;
        second.width = region.width - first.width;
    }
    return cut_region(first, cost_of, budget, from, visit) &&
           cut_region(second, cost_of, budget, from, visit);
}

constexpr ScalerPosition kFromStart = {INT32_MIN, INT32_MIN};

// Cuts the region until the source rectangle of each piece fits the scratch
// budget. `leaf` returns false when it could not render its piece, which
// ends the call.
template <typename ReadsOf, typename Leaf>
bool for_each_piece(const Rect &region, const ReadsOf &reads_of, const Leaf &leaf)
{
    auto pixels_of = [&](const Rect &r) { return reads_of(r).pixels(); };
    return cut_region(region, pixels_of, kScratchPixels, kFromStart,
                      [&](const Rect &piece, int64_t) { return leaf(piece, reads_of(piece)); });
}

#if defined(IMAGERENDERER_SCRATCH_GUARDS)
// Checking builds back every rectangle with rows of their own, each next to
// an inaccessible page on one side (IMAGERENDERER_GUARD_SIDE=left for the
// left, otherwise the right), and inaccessible pages above and below: any
// access outside the rectangle, by gdk-pixbuf or by this unit, faults.
struct Guarded {
    void *map;
    size_t size;
};
thread_local Guarded g_guarded[kMaxDepth + 1] = {};

bool scratch_plane(Scratch *scratch, const Reads &reads, int32_t width, int32_t height,
                   int32_t channels, bool has_alpha, Plane *plane)
{
    const int64_t page = sysconf(_SC_PAGESIZE);
    const int64_t row_bytes = reads.columns.size() * channels;
    const int64_t row_pages = (row_bytes + page - 1) / page;
    const int64_t rowstride = (row_pages + 1) * page;
    const char *side = getenv("IMAGERENDERER_GUARD_SIDE");
    const bool left = side && side[0] == 'l';
    Guarded *guarded =
        &g_guarded[scratch == &g_scratch.expanded ? kMaxDepth : scratch - g_scratch.prescaled];
    guarded->size = static_cast<size_t>(page + reads.rows.size() * rowstride);
    guarded->map = mmap(nullptr, guarded->size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (guarded->map == MAP_FAILED) {
        guarded->map = nullptr;
        return false;
    }
    uint8_t *rows = static_cast<uint8_t *>(guarded->map) + page;
    for (int64_t r = 0; r < reads.rows.size(); r++)
        mprotect(rows + r * rowstride, static_cast<size_t>(row_pages * page),
                 PROT_READ | PROT_WRITE);
    uint8_t *first_row = rows + (left ? 0 : row_pages * page - row_bytes);
    uintptr_t origin = reinterpret_cast<uintptr_t>(first_row) -
                       static_cast<uintptr_t>(reads.rows.first * rowstride) -
                       static_cast<uintptr_t>(reads.columns.first * channels);
    *plane = {origin, width, height, rowstride, channels, has_alpha};
    return true;
}

void scratch_done(Scratch *scratch)
{
    Guarded *guarded =
        &g_guarded[scratch == &g_scratch.expanded ? kMaxDepth : scratch - g_scratch.prescaled];
    munmap(guarded->map, guarded->size);
    guarded->map = nullptr;
}
#else
// A plane of the given full size whose rectangle `reads` is backed by the
// scratch area; the rest of the plane is no memory at all. False when the
// area cannot grow to it: it is then empty, and usable by the next call.
bool scratch_plane(Scratch *scratch, const Reads &reads, int32_t width, int32_t height,
                   int32_t channels, bool has_alpha, Plane *plane)
{
    const int64_t rowstride = reads.columns.size() * channels;
    size_t needed = static_cast<size_t>(reads.rows.size() * rowstride);
    if (scratch->capacity < needed) {
        // Released first: too small anyway, and the peak stays at the new size.
        free(scratch->bytes);
        scratch->bytes = static_cast<uint8_t *>(malloc(needed));
        scratch->capacity = scratch->bytes ? needed : 0;
        if (!scratch->bytes)
            return false;
        release_scratch_at_thread_end();
    }
    uintptr_t origin = reinterpret_cast<uintptr_t>(scratch->bytes) -
                       static_cast<uintptr_t>(reads.rows.first * rowstride) -
                       static_cast<uintptr_t>(reads.columns.first * channels);
    *plane = {origin, width, height, rowstride, channels, has_alpha};
    return true;
}

void scratch_done(Scratch *) {}
#endif

const uint8_t *plane_row(const Plane &plane, int64_t y)
{
    return reinterpret_cast<const uint8_t *>(plane.origin +
                                             static_cast<uintptr_t>(y * plane.rowstride));
}

uint8_t *plane_row_mut(const Plane &plane, int64_t y)
{
    return reinterpret_cast<uint8_t *>(plane.origin + static_cast<uintptr_t>(y * plane.rowstride));
}

GdkPixbuf *plane_pixbuf(const Plane &plane)
{
    return gdk_pixbuf_new_from_data(
        reinterpret_cast<const guchar *>(plane.origin), GDK_COLORSPACE_RGB, plane.has_alpha, 8,
        plane.width, plane.height, static_cast<int>(plane.rowstride), nullptr, nullptr);
}

void gdk_call(const Plane &source, const Plane &dest, const ScalerCall &call, bool composite)
{
    PixbufPtr src(plane_pixbuf(source));
    PixbufPtr dst(plane_pixbuf(dest));
    if (composite) {
        gdk_pixbuf_composite_color(src.get(), dst.get(), call.x, call.y, call.width, call.height,
                                   call.offset_x, call.offset_y, call.scale_x, call.scale_y,
                                   call.interp, SCALER_OVERALL_ALPHA, call.check_x, call.check_y,
                                   SCALER_CHECK_SIZE, SCALER_CHECK_COLOR1, SCALER_CHECK_COLOR2);
        return;
    }
    gdk_pixbuf_scale(src.get(), dst.get(), call.x, call.y, call.width, call.height, call.offset_x,
                     call.offset_y, call.scale_x, call.scale_y, call.interp);
}

// IMAGERENDERER_KERNEL=gdk-pixbuf renders HYPER with gdk-pixbuf's own calls,
// for a machine whose gdk-pixbuf computes other bytes than the 2.42 series
// the kernel reproduces. Read once: the switch holds for the process.
bool use_gdk_pixbuf()
{
    static const bool gdk = [] {
        const char *kernel = getenv("IMAGERENDERER_KERNEL");
        return kernel && strcmp(kernel, "gdk-pixbuf") == 0;
    }();
    return gdk;
}

HyperPlane kernel_plane(const Plane &plane)
{
    return {plane.origin, plane.width, plane.height, plane.rowstride, plane.channels};
}

// One HYPER step by the kernel, with the filter table of this thread's depth.
bool kernel_call(const Plane &source, const Plane &dest, const ScalerCall &call, bool composite,
                 int depth)
{
    const HyperPlane from = kernel_plane(source);
    const HyperPlane to = kernel_plane(dest);
    const HyperCall hyper = {call.x,
                             call.y,
                             call.width,
                             call.height,
                             call.offset_x,
                             call.offset_y,
                             call.scale_x,
                             call.scale_y,
                             call.check_x,
                             call.check_y,
                             SCALER_CHECK_SIZE,
                             SCALER_CHECK_COLOR1,
                             SCALER_CHECK_COLOR2};
    HyperTable *table = &g_scratch.tables[depth];
    const bool had_table = table->weights != nullptr;
    if (!hyper_render(table, &from, &to, &hyper, composite))
        return false;
    if (!had_table)
        release_scratch_at_thread_end();
    return true;
}

// Composites one pixel over its square's colour as the scaler's nearest
// compositor does, unsigned wrap-around included.
void composite_nearest_pixel(const uint8_t *p, const uint8_t *check, uint8_t *out)
{
    const uint32_t a0 = (p[3] * uint32_t{SCALER_OVERALL_ALPHA} + 0xff) >> 8;
    if (a0 == 0) {
        memcpy(out, check, 3);
        return;
    }
    if (a0 == 255) {
        memcpy(out, p, 3);
        return;
    }
    for (int c = 0; c < 3; c++) {
        uint32_t t = static_cast<uint32_t>(int32_t{p[c]} - int32_t{check[c]}) * a0;
        out[c] = static_cast<uint8_t>(check[c] + ((t + (t >> 8) + 0x80) >> 8));
    }
}

// NEAREST with the scaler's own index arithmetic (gdk-pixbuf 2.42's nearest
// scale and nearest composite over the checkerboard). Columns are looked up
// once per run of the region and reused on every row.
void nearest_direct(const Plane &source, const Plane &dest, const ScalerCall &call, bool composite)
{
    constexpr int32_t kRun = 128;
    constexpr int kCheckShift = 4;  // log2 of SCALER_CHECK_SIZE
    static_assert(SCALER_CHECK_SIZE == 1 << kCheckShift, "check size is a power of two");
    const uint8_t colors[2][3] = {
        {SCALER_CHECK_COLOR1 >> 16, (SCALER_CHECK_COLOR1 >> 8) & 0xff, SCALER_CHECK_COLOR1 & 0xff},
        {SCALER_CHECK_COLOR2 >> 16, (SCALER_CHECK_COLOR2 >> 8) & 0xff, SCALER_CHECK_COLOR2 & 0xff}};
    const int64_t x_step = fixed_step(call.scale_x);
    const int64_t y_step = fixed_step(call.scale_y);
    const int64_t x0 = call.x - render_origin(call.offset_x);
    const int64_t y0 = call.y - render_origin(call.offset_y);
    const int64_t last_column = source.width - 1;
    const int32_t channels = source.channels;
    int64_t offsets[kRun];
    for (int32_t j0 = 0; j0 < call.width; j0 += kRun) {
        const int32_t run = std::min(kRun, call.width - j0);
        int64_t x = (x0 + j0) * x_step + x_step / 2;
        for (int32_t j = 0; j < run; j++, x += x_step)
            offsets[j] = std::clamp<int64_t>(x >> kScaleShift, 0, last_column) * channels;
        const bool contiguous = offsets[run - 1] - offsets[0] == int64_t{run - 1} * channels;
        // Pixels before `wide` move four bytes at a time, the fourth written
        // over by the next pixel: neither the read nor the write leaves the
        // source row or the run.
        int32_t wide = run - 1;
        while (wide > 0 && offsets[wide - 1] >= last_column * channels)
            wide--;
        // The run's span of a source row; at small zooms its reads are too
        // sparse for the hardware to see a stream, so the next row's span
        // is asked for while this one is copied.
        const int64_t span_end = offsets[run - 1] + channels;
        for (int64_t i = 0; i < call.height; i++) {
            int64_t row = ((y0 + i) * y_step + y_step / 2) >> kScaleShift;
            const uint8_t *in = plane_row(source, std::clamp<int64_t>(row, 0, source.height - 1));
            if (i + 1 < call.height) {
                const int64_t next = ((y0 + i + 1) * y_step + y_step / 2) >> kScaleShift;
                const uint8_t *ahead =
                    plane_row(source, std::clamp<int64_t>(next, 0, source.height - 1));
                for (int64_t at = offsets[0]; at < span_end; at += 64)
                    __builtin_prefetch(ahead + at);
            }
            uint8_t *out = plane_row_mut(dest, call.y + i) + (int64_t{call.x} + j0) * 3;
            if (channels == 1) {
                int32_t j = 0;
                for (; j < wide; j++, out += 3) {
                    uint32_t v = in[offsets[j]] * 0x01010101u;
                    memcpy(out, &v, 4);
                }
                for (; j < run; j++, out += 3)
                    out[0] = out[1] = out[2] = in[offsets[j]];
            } else if (!composite && contiguous) {
                memcpy(out, in + offsets[0], size_t(run) * 3);
            } else if (!composite) {
                int32_t j = 0;
                for (; j < wide; j++, out += 3) {
                    uint32_t v;
                    memcpy(&v, in + offsets[j], 4);
                    memcpy(out, &v, 4);
                }
                for (; j < run; j++, out += 3)
                    memcpy(out, in + offsets[j], 3);
            } else {
                const int64_t row_odd = ((i + call.check_y) >> kCheckShift) & 1;
                for (int32_t j = 0; j < run; j++, out += 3) {
                    int64_t column_odd = ((j0 + j + call.check_x) >> kCheckShift) & 1;
                    composite_nearest_pixel(in + offsets[j], colors[row_odd ^ column_odd], out);
                }
            }
        }
    }
}

// One L8 row as RGB. Each pixel is stored as four bytes, the fourth
// overwritten by the next pixel; the last pixel stays inside the row.
void expand_row(const uint8_t *in, int64_t count, uint8_t *out)
{
    for (int64_t i = 0; i + 1 < count; i++, out += 3) {
        uint32_t v = in[i] * 0x01010101u;
        memcpy(out, &v, 4);
    }
    out[0] = out[1] = out[2] = in[count - 1];
}

// HYPER from L8 in one step: each piece expands the rectangle it reads.
bool hyper_from_l8(const Plane &source, const Plane &dest, const ScalerCall &call)
{
    Rect region = {call.x, call.y, call.width, call.height};
    auto reads_of = [&](const Rect &r) {
        return hyper_reads_for(call, r, source.width, source.height);
    };
    return for_each_piece(region, reads_of, [&](const Rect &piece, const Reads &reads) {
        Plane rgb;
        if (!scratch_plane(&g_scratch.expanded, reads, source.width, source.height, 3, false, &rgb))
            return false;
        for (int64_t y = reads.rows.first; y <= reads.rows.last; y++)
            expand_row(plane_row(source, y) + reads.columns.first, reads.columns.size(),
                       plane_row_mut(rgb, y) + reads.columns.first * 3);
        gdk_call(rgb, dest, call_for_region(call, piece), false);
        scratch_done(&g_scratch.expanded);
        return true;
    });
}

// The scaler's split of a tiny HYPER zoom into two steps, when it makes one.
struct Prescale {
    double scale_x, scale_y;  // first step
    int32_t width, height;    // the temporary image
    double rest_x, rest_y;    // second step
};

// gdk-pixbuf's test suite switch: with it set the scaler makes one step. It
// reads it at every call, and so does rendering here; estimates read it once.
bool two_steps_disabled()
{
    return g_getenv("GDK_PIXBUF_DISABLE_TWO_STEP_SCALER") != nullptr;
}

bool gdk_prescales(const ScalerCall &call, const Plane &source, bool disabled, Prescale *prescale)
{
    if (call.interp != GDK_INTERP_HYPER || disabled)
        return false;
    if (hyper_taps(call.scale_x) * hyper_taps(call.scale_y) <= kMaxFilters)
        return false;
    prescale->scale_x = std::sqrt(call.scale_x);
    prescale->scale_y = std::sqrt(call.scale_y);
    prescale->width = static_cast<int32_t>(std::lrint(source.width * prescale->scale_x));
    prescale->height = static_cast<int32_t>(std::lrint(source.height * prescale->scale_y));
    prescale->rest_x = call.scale_x / prescale->scale_x;
    prescale->rest_y = call.scale_y / prescale->scale_y;
    // An empty temporary image is an allocation the scaler does not get; it
    // then scales in one step.
    return prescale->width > 0 && prescale->height > 0;
}

bool render_plane(const Plane &source, const Plane &dest, const ScalerCall &call, bool composite,
                  int depth);

// One HYPER step without a prescale.
bool hyper_step(const Plane &source, const Plane &dest, const ScalerCall &call, bool composite,
                int depth)
{
    if (!use_gdk_pixbuf())
        return kernel_call(source, dest, call, composite, depth);
    if (source.channels == 1)
        return hyper_from_l8(source, dest, call);
    gdk_call(source, dest, call, composite);
    return true;
}

ScalerCall rest_call(const ScalerCall &call, const Prescale &prescale)
{
    ScalerCall rest = call;
    rest.scale_x = prescale.rest_x;
    rest.scale_y = prescale.rest_y;
    return rest;
}

// The first step makes exactly the rectangle of the temporary image that the
// second step reads.
ScalerCall first_step_call(const Reads &reads, const Prescale &prescale)
{
    return {static_cast<int32_t>(reads.columns.first),
            static_cast<int32_t>(reads.rows.first),
            static_cast<int32_t>(reads.columns.size()),
            static_cast<int32_t>(reads.rows.size()),
            0.0,
            0.0,
            prescale.scale_x,
            prescale.scale_y,
            GDK_INTERP_HYPER,
            0,
            0};
}

// Far zoom-outs: the temporary image of a source record's filling and zoom,
// made block by block as calls need it and kept for every later call on any
// thread. The bands and threads of one pass then make each prescaled pixel
// once, instead of each band making the rows it reads, which at 1/128 are
// most of its work. A block is claimed by the first call that needs it;
// calls that need a block another is making make the free ones meanwhile,
// then sleep until it is done. The image is the temporary image's full size,
// its pages backed only where blocks are made.
constexpr int32_t kBlockColumns = 64;
constexpr int32_t kBlockRows = 8;
constexpr int kSharedImages = 2;
enum BlockState : uint8_t { kBlockEmpty = 0, kBlockMaking = 1, kBlockMade = 2 };

struct SharedPrescale {
    uint64_t generation;  // 0: unused
    double scale_x, scale_y;
    Plane plane;
    int32_t blocks_x, blocks_y;
    uint8_t *states;
    int32_t users;
    uint64_t last_use;
};

pthread_mutex_t g_shared_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_shared_made = PTHREAD_COND_INITIALIZER;
SharedPrescale g_shared[kSharedImages] = {};
uint64_t g_shared_clock = 0;
pthread_once_t g_shared_fork_once = PTHREAD_ONCE_INIT;

void shared_lock()
{
    pthread_mutex_lock(&g_shared_lock);
}

void shared_unlock()
{
    pthread_mutex_unlock(&g_shared_lock);
}

// A child has none of the parent's other threads: the lock is made anew, and
// blocks they were making are free to claim again.
void shared_after_fork_in_child()
{
    pthread_mutex_init(&g_shared_lock, nullptr);
    pthread_cond_init(&g_shared_made, nullptr);
    for (SharedPrescale &shared : g_shared) {
        shared.users = 0;
        if (!shared.states)
            continue;
        for (int64_t i = 0; i < int64_t{shared.blocks_x} * shared.blocks_y; i++)
            if (shared.states[i] == kBlockMaking)
                shared.states[i] = kBlockEmpty;
    }
}

void shared_register_fork()
{
    pthread_atfork(shared_lock, shared_unlock, shared_after_fork_in_child);
}

void shared_free(SharedPrescale *shared)
{
    free(reinterpret_cast<void *>(shared->plane.origin));
    free(shared->states);
    *shared = {};
}

// The image for this source filling and first step, made empty if there is
// none; null when every image is in use, or, with `*refused` set, when its
// memory was refused.
SharedPrescale *shared_acquire(const Plane &source, const Prescale &prescale, bool *refused)
{
    *refused = false;
    pthread_once(&g_shared_fork_once, shared_register_fork);
    shared_lock();
    SharedPrescale *found = nullptr, *oldest = nullptr;
    for (SharedPrescale &shared : g_shared) {
        if (shared.generation == source.generation && shared.scale_x == prescale.scale_x &&
            shared.scale_y == prescale.scale_y)
            found = &shared;
        else if (shared.users == 0 && (!oldest || shared.last_use < oldest->last_use))
            oldest = &shared;
    }
    if (!found && oldest) {
        shared_free(oldest);
        const int64_t rowstride = int64_t{prescale.width} * source.channels;
        const int32_t blocks_x = (prescale.width + kBlockColumns - 1) / kBlockColumns;
        const int32_t blocks_y = (prescale.height + kBlockRows - 1) / kBlockRows;
        void *pixels = malloc(static_cast<size_t>(rowstride * prescale.height));
        uint8_t *states = static_cast<uint8_t *>(calloc(size_t(blocks_x) * blocks_y, 1));
        if (pixels && states) {
            oldest->generation = source.generation;
            oldest->scale_x = prescale.scale_x;
            oldest->scale_y = prescale.scale_y;
            oldest->plane = {reinterpret_cast<uintptr_t>(pixels), prescale.width,
                             prescale.height, rowstride, source.channels, source.has_alpha};
            oldest->blocks_x = blocks_x;
            oldest->blocks_y = blocks_y;
            oldest->states = states;
            found = oldest;
        } else {
            free(pixels);
            free(states);
            *refused = true;
        }
    }
    if (found) {
        found->users++;
        found->last_use = ++g_shared_clock;
    }
    shared_unlock();
    return found;
}

void shared_release(SharedPrescale *shared)
{
    shared_lock();
    shared->users--;
    shared_unlock();
}

// Makes sure every block that `reads` touches is made.
bool shared_ensure(SharedPrescale *shared, const Reads &reads, const Plane &source,
                   const Prescale &prescale, int depth)
{
    const int32_t bx0 = static_cast<int32_t>(reads.columns.first / kBlockColumns);
    const int32_t bx1 = static_cast<int32_t>(reads.columns.last / kBlockColumns);
    const int32_t by0 = static_cast<int32_t>(reads.rows.first / kBlockRows);
    const int32_t by1 = static_cast<int32_t>(reads.rows.last / kBlockRows);
    shared_lock();
    for (;;) {
        int64_t claimed = -1;
        bool waiting = false;
        for (int32_t by = by0; by <= by1 && claimed < 0; by++)
            for (int32_t bx = bx0; bx <= bx1; bx++) {
                uint8_t &state = shared->states[int64_t{by} * shared->blocks_x + bx];
                if (state == kBlockEmpty) {
                    state = kBlockMaking;
                    claimed = int64_t{by} * shared->blocks_x + bx;
                    break;
                }
                waiting = waiting || state == kBlockMaking;
            }
        if (claimed < 0 && !waiting)
            break;
        if (claimed < 0) {
            pthread_cond_wait(&g_shared_made, &g_shared_lock);
            continue;
        }
        shared_unlock();
        const int64_t bx = claimed % shared->blocks_x, by = claimed / shared->blocks_x;
        const Reads block = {
            {bx * kBlockColumns, std::min<int64_t>((bx + 1) * kBlockColumns, prescale.width) - 1},
            {by * kBlockRows, std::min<int64_t>((by + 1) * kBlockRows, prescale.height) - 1}};
        const bool made =
            render_plane(source, shared->plane, first_step_call(block, prescale), false, depth + 1);
        shared_lock();
        shared->states[claimed] = made ? kBlockMade : kBlockEmpty;
        pthread_cond_broadcast(&g_shared_made);
        if (!made) {
            shared_unlock();
            return false;
        }
    }
    shared_unlock();
    return true;
}

// Whether render_two_steps takes its temporary image from the shared ones.
bool shares_prescale(const Plane &source)
{
    return source.generation != 0 && !use_gdk_pixbuf();
}

// A call's part of a shared first step: the source under its own region,
// each band's apart from the others' (so a pass counts the source once, not
// once per band that reads a row), weighed by what a source byte costs the
// kernel there against a pixel of a one-step call: measured on one core, a
// byte read by the first step of 1/128 costs about an eighth of a read at fit.
// A quarter is counted: the first band over fresh rows makes whole blocks,
// more than its own share, and its step must stay within the budget too.
int64_t shared_first_step_cost(const Plane &source, const ScalerCall &call)
{
    const double area = double(call.width) * call.height / (call.scale_x * call.scale_y);
    return static_cast<int64_t>(area * source.channels / 4);
}

// Second step per piece of the region, from the part of the temporary image
// it reads, made by a first step from the source. The rest of the zoom is
// at least the square root of the smallest zoom, where the scaler never
// splits again, as it does not after its own first step.
bool render_two_steps(const Plane &source, const Plane &dest, const ScalerCall &call,
                      bool composite, const Prescale &prescale, int depth)
{
    ScalerCall rest = rest_call(call, prescale);
    if (shares_prescale(source)) {
        bool refused = false;
        if (SharedPrescale *shared = shared_acquire(source, prescale, &refused)) {
            const Rect whole = {call.x, call.y, call.width, call.height};
            const Reads reads = hyper_reads_for(rest, whole, prescale.width, prescale.height);
            bool made = shared_ensure(shared, reads, source, prescale, depth) &&
                        hyper_step(shared->plane, dest, rest, composite, depth);
            shared_release(shared);
            return made;
        }
        if (refused)
            return false;
    }
    // The kernel keeps L8 in one plane; gdk-pixbuf's temporary is the RGB twin.
    const int32_t channels = source.channels == 1 && use_gdk_pixbuf() ? 3 : source.channels;
    Rect region = {call.x, call.y, call.width, call.height};
    auto reads_of = [&](const Rect &r) {
        return hyper_reads_for(rest, r, prescale.width, prescale.height);
    };
    return for_each_piece(region, reads_of, [&](const Rect &piece, const Reads &reads) {
        Plane temporary;
        if (!scratch_plane(&g_scratch.prescaled[depth], reads, prescale.width, prescale.height,
                           channels, source.has_alpha, &temporary))
            return false;
        bool made =
            render_plane(source, temporary, first_step_call(reads, prescale), false, depth + 1);
        if (made)
            made = hyper_step(temporary, dest, call_for_region(rest, piece), composite, depth);
        scratch_done(&g_scratch.prescaled[depth]);
        return made;
    });
}

bool render_plane(const Plane &source, const Plane &dest, const ScalerCall &call, bool composite,
                  int depth)
{
    if (call.interp == GDK_INTERP_NEAREST) {
        nearest_direct(source, dest, call, composite);
        return true;
    }
    Prescale prescale;
    if (depth + 1 < kMaxDepth && gdk_prescales(call, source, two_steps_disabled(), &prescale))
        return render_two_steps(source, dest, call, composite, prescale, depth);
    return hyper_step(source, dest, call, composite, depth);
}

// What render_plane reads, walked the same way: the pixels it makes, and for
// HYPER the source rectangle of each step.
int64_t plane_cost(const Plane &source, const ScalerCall &call, bool two_steps_off, int depth)
{
    const int64_t made = int64_t{call.width} * call.height;
    if (call.interp == GDK_INTERP_NEAREST)
        return made;
    const Rect region = {call.x, call.y, call.width, call.height};
    Prescale prescale;
    if (depth + 1 < kMaxDepth && gdk_prescales(call, source, two_steps_off, &prescale)) {
        Reads reads =
            hyper_reads_for(rest_call(call, prescale), region, prescale.width, prescale.height);
        if (shares_prescale(source))
            return made + reads.pixels() + shared_first_step_cost(source, call);
        return made +
               plane_cost(source, first_step_call(reads, prescale), two_steps_off, depth + 1);
    }
    return made + hyper_reads_for(call, region, source.width, source.height).pixels();
}

Plane source_plane(const SourceImage *source)
{
    return {reinterpret_cast<uintptr_t>(source->pixels),
            source->width,
            source->height,
            source->rowstride,
            source->channels,
            source->has_alpha != 0,
            source->generation};
}

bool usable(const SourceImage *source, const ScalerCall *call)
{
    bool known = source->channels == 1 || source->channels == 3 || source->channels == 4;
    return source->pixels && known && source->width >= 1 && source->height >= 1 &&
           call->width >= 1 && call->height >= 1;
}

}  // namespace

bool scaler_render(const SourceImage *source, const ScalerTarget *target, const ScalerCall *call)
{
    if (!usable(source, call))
        return true;
    Plane dest = {reinterpret_cast<uintptr_t>(target->pixels),
                  target->width,
                  target->height,
                  target->rowstride,
                  3,
                  false};
    return render_plane(source_plane(source), dest, *call, source->has_alpha != 0, 0);
}

const char *scaler_kernel_name()
{
    if (use_gdk_pixbuf())
        return "gdk-pixbuf";
    switch (hyper_level()) {
    case HYPER_SSE2:
        return "own, sse2";
    case HYPER_AVX2:
        return "own, avx2";
    case HYPER_NEON:
        return "own, neon";
    default:
        return "own, portable";
    }
}

ScalerCall scaler_call_for(const ScalerCall *call, const ScalerRect *region)
{
    return call_for_region(*call, *region);
}

int64_t scaler_cost(const SourceImage *source, const ScalerCall *call)
{
    if (!usable(source, call))
        return 0;
    static const bool two_steps_off = two_steps_disabled();
    return plane_cost(source_plane(source), *call, two_steps_off, 0);
}

bool scaler_cut(const SourceImage *source, const ScalerCall *call, int64_t budget,
                ScalerPosition from, ScalerVisit visit, void *context)
{
    if (call->width < 1 || call->height < 1)
        return true;
    const Rect region = {call->x, call->y, call->width, call->height};
    auto cost_of = [&](const Rect &r) {
        ScalerCall part = call_for_region(*call, r);
        return scaler_cost(source, &part);
    };
    return cut_region(region, cost_of, budget, from, [&](const Rect &piece, int64_t cost) {
        return visit(context, &piece, cost);
    });
}
