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
// would give, at a cost that follows the region, not the image.
void scaler_render(const SourceImage *source, const ScalerTarget *target, const ScalerCall *call);
