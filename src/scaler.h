// One scaler call of tile rendering: gdk-pixbuf's scale or composite over
// the caller's memory, for every source format the image record holds.
#pragma once

#include <cstdint>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "image.h"

// Checkerboard behind sources with alpha.
constexpr int32_t SCALER_CHECK_SIZE = 16;
constexpr uint32_t SCALER_CHECK_COLOR1 = 0x999999;
constexpr uint32_t SCALER_CHECK_COLOR2 = 0x666666;
constexpr int32_t SCALER_OVERALL_ALPHA = 255;

// An opaque RGB destination image over caller memory.
struct ScalerTarget {
    uint8_t *pixels;
    int32_t width;
    int32_t height;
    int32_t rowstride;
};

// What gdk_pixbuf_scale, or gdk_pixbuf_composite_color when the source has
// alpha, is given besides the two images.
struct ScalerCall {
    int32_t x, y, width, height;  // destination region
    double offset_x, offset_y;
    double scale_x, scale_y;
    GdkInterpType interp;      // GDK_INTERP_NEAREST or GDK_INTERP_HYPER
    int32_t check_x, check_y;  // composite only: checkerboard phase at the region's origin
};

// Overwrites exactly the region of `target` with the bytes the gdk-pixbuf
// call would give. An L8 source gives the bytes its RGB8 twin (R = G = B)
// would give, at a cost that follows the region, not the image. False when
// scratch memory could not be had: the region then holds anything, and the
// next call starts afresh. Calls on different threads may overlap as long as
// their regions do not.
bool scaler_render(const SourceImage *source, const ScalerTarget *target, const ScalerCall *call);

// Who renders HYPER: "gdk-pixbuf" under IMAGERENDERER_KERNEL=gdk-pixbuf (read
// once per process), otherwise the engine's own kernel at its instruction set
// level ("own, avx2").
const char *scaler_kernel_name();

// A rectangle of a call's destination region, and a place in it.
struct ScalerRect {
    int32_t x, y, width, height;
};
struct ScalerPosition {
    int64_t x, y;
};

// The call for one rectangle of `call`'s region, the checkerboard kept in place.
ScalerCall scaler_call_for(const ScalerCall *call, const ScalerRect *region);

// What a call costs, as a count of pixels: those it makes plus, for HYPER,
// the source pixels each of its steps reads. It follows the work, not the
// clock, and is the same on every machine.
int64_t scaler_cost(const SourceImage *source, const ScalerCall *call);

// Visits pieces that cover the call's region, each costing at most `budget`
// unless it is a single pixel, from the top row down. A piece of more than
// one row spans the region's whole width; the pieces visited so far always
// cover a row-major prefix of the region. Pieces whose last pixel (row, then
// column) lies before `from` are skipped, so that work resumed from the
// position after the last piece done covers the rest, whatever budget cut the
// earlier pieces. The scaler's own scratch pieces are cut the same way.
// Returns false as soon as `visit` does.
using ScalerVisit = bool (*)(void *context, const ScalerRect *piece, int64_t cost);
bool scaler_cut(const SourceImage *source, const ScalerCall *call, int64_t budget,
                ScalerPosition from, ScalerVisit visit, void *context);
