// The zoom table that tile rendering is held to: every row of the quality
// policy and its boundaries, and the zooms where gdk-pixbuf changes method.
#pragma once

#include <cstdint>

#include "image.h"
#include "pool.h"
#include "renderer.h"
#include "tile_oracle.h"

namespace zoom_cases {

using oracle::Way;

// Zoom that makes `source` pixels into `scaled` ones under truncation.
inline double zoom_to(int32_t source, int32_t scaled)
{
    return (scaled + 0.5) / source;
}

struct ZoomCase {
    const char *name;
    int32_t width, height;  // source
    double scale_x, scale_y;
    Way quality;  // the way the quality pass must take
};

// Every row of the quality policy and its boundaries, uneven zooms on a
// non-square source, the largest zoom, and tiny zooms: gdk-pixbuf's HYPER
// scales in two steps once its filter has more than 1000 taps (1/29 and
// below on both axes, 1/128 against 1/5, but not 1/28 or 1/128 against 0.3);
// (1/128, 0.3) is also wide enough that an L8 region is read in pieces. A
// source wider than 32767 pixels takes source positions past 31 bits.
inline const ZoomCase kZoomCases[] = {
    {"same size", 100, 100, 1.0, 1.0, Way::nearest},
    {"to 200", 100, 100, zoom_to(100, 200), zoom_to(100, 200), Way::sharpened},
    {"to 201", 100, 100, zoom_to(100, 201), zoom_to(100, 201), Way::hyper},
    {"to 400", 100, 100, zoom_to(100, 400), zoom_to(100, 400), Way::hyper},
    {"to 401", 100, 100, zoom_to(100, 401), zoom_to(100, 401), Way::nearest},
    {"to 401x150", 100, 100, zoom_to(100, 401), zoom_to(100, 150), Way::sharpened},
    {"to 50", 100, 100, zoom_to(100, 50), zoom_to(100, 50), Way::sharpened},
    {"to 31x400", 100, 100, zoom_to(100, 31), zoom_to(100, 400), Way::nearest},
    {"to 400x31", 100, 100, zoom_to(100, 400), zoom_to(100, 31), Way::nearest},
    {"0.3", 230, 170, 0.3, 0.3, Way::sharpened},
    {"1.7x0.6", 230, 170, 1.7, 0.6, Way::sharpened},
    {"512x3", 10, 100, 512.0, 3.0, Way::hyper},
    {"1/28", 1000, 1000, 1 / 28.0, 1 / 28.0, Way::sharpened},
    {"1/29", 1000, 1000, 1 / 29.0, 1 / 29.0, Way::sharpened},
    {"1/40", 1500, 1400, 1 / 40.0, 1 / 40.0, Way::sharpened},
    {"1/128x1/5", 4200, 200, 1 / 128.0, 1 / 5.0, Way::sharpened},
    {"1/128", 4200, 4150, 1 / 128.0, 1 / 128.0, Way::sharpened},
    {"1/128x0.3", 8400, 300, 1 / 128.0, 0.3, Way::sharpened},
    {"wide", 40000, 64, zoom_to(40000, 20000), zoom_to(64, 32), Way::sharpened},
};

// How the work of a render is cut: by the calling thread alone, whole items
// in batches of two threads, a lone region shared among threads down to the
// smallest pieces, and with idle steps so small that quality items are drawn
// in many bands (each a few rows or, at the tiny zooms, single pixels), a
// batch of them at a time.
struct WorkCase {
    const char *name;
    int32_t threads;
    int64_t share_minimum;  // 0: the default
    int64_t step_budget;    // 0: the default
};

inline const WorkCase kWorkCases[] = {
    {"1 thread", 1, 0, 0},
    {"2 threads", 2, 0, 0},
    {"4 threads", 4, 1, 0},
    {"4 threads, bands", 4, 1, 20000},
};

// Sets the limits for as long as it lives.
struct WorkLimits {
    explicit WorkLimits(const WorkCase &c)
    {
        pool_set_thread_count(c.threads);
        renderer_set_work_limits(c.step_budget, c.share_minimum);
    }
    ~WorkLimits()
    {
        pool_set_thread_count(0);
        renderer_set_work_limits(0, 0);
    }
};

inline const int32_t kFormats[] = {IMAGE_FORMAT_RGB8, IMAGE_FORMAT_RGBA8, IMAGE_FORMAT_L8};

inline const char *format_name(int32_t format)
{
    return format == IMAGE_FORMAT_RGB8 ? "RGB8" : format == IMAGE_FORMAT_RGBA8 ? "RGBA8" : "L8";
}

}  // namespace zoom_cases
