// Benchmark driver: generates the sources, times the engine from C++ next to
// the reference calls, and measures peak memory, one case per process.
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <X11/Xlib.h>

#include "platform.h"
#include "reference.h"
#include "renderer.h"
#include "scaler.h"
#include "tile.h"

namespace {

constexpr int32_t WINDOW_WIDTH = 1920;
constexpr int32_t WINDOW_HEIGHT = 1080;
constexpr double DEEP_SCALE = 512.0;
// One step of a pan along both axes, in window pixels.
constexpr int32_t PAN_STEP = 16;

// One view to measure: the zoom, the pan that centres the image (or shows
// its middle), and the part of the scaled image that the window shows.
struct Case {
    std::string name;
    int32_t offset_x;
    int32_t offset_y;
    BenchRegion region;
    bool with_references;  // false: only the engine's own figures
};

struct Options {
    std::string command;
    std::string source_path;     // pixels in the engine's format
    std::string reference_path;  // the same picture as the scalers take it
    std::string out_path;
    int32_t format = IMAGE_FORMAT_RGB8;
    int32_t width = 0;
    int32_t height = 0;
    int32_t threads = 1;
    std::vector<Case> cases;
};

struct Source {
    std::vector<uint8_t> pixels;
    std::vector<uint8_t> reference;  // empty when `pixels` serve the scalers
    BenchSource view;                // what the scalers read
};

// --- the generated sources ---

uint32_t hash(uint32_t x, uint32_t y)
{
    uint32_t h = x * 0x9e3779b1u ^ y * 0x85ebca77u;
    h ^= h >> 15;
    h *= 0x2c1b3c6du;
    return h ^ (h >> 12);
}

// Gradients, rings of growing frequency and some noise: every scaler has real
// work at every zoom, and neither flat areas nor repeats hide it.
void picture_pixel(int32_t x, int32_t y, int32_t width, int32_t height, uint8_t rgb[3])
{
    int64_t dx = x - width / 2;
    int64_t dy = y - height / 2;
    uint32_t ring = static_cast<uint32_t>((dx * dx + dy * dy) >> 10);
    uint32_t noise = hash(static_cast<uint32_t>(x), static_cast<uint32_t>(y)) & 0x1f;
    rgb[0] = static_cast<uint8_t>(static_cast<int64_t>(x) * 223 / width + noise);
    rgb[1] = static_cast<uint8_t>(static_cast<int64_t>(y) * 223 / height + noise);
    rgb[2] = static_cast<uint8_t>((ring & 0xff) ^ ((x / 64 + y / 64) & 1 ? 0x80 : 0));
}

// Bands of full transparency, full opacity and a vertical ramp.
uint8_t picture_alpha(int32_t x, int32_t y, int32_t height)
{
    switch ((x / 500) % 3) {
    case 0: return 0;
    case 1: return 255;
    default: return static_cast<uint8_t>(static_cast<int64_t>(y) * 255 / height);
    }
}

bool write_file(const std::string &path, const std::vector<uint8_t> &bytes)
{
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char *>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(file);
}

// The large source: L8 alone, written a row at a time, so that a 300 MP
// picture needs its own size on disk and no more in memory.
int generate_l8(const std::string &directory, int32_t width, int32_t height)
{
    std::ofstream file(directory + "/source-large-l8.raw", std::ios::binary);
    std::vector<uint8_t> row(static_cast<size_t>(width));
    for (int32_t y = 0; y < height && file; y++) {
        for (int32_t x = 0; x < width; x++) {
            uint8_t pixel[3];
            picture_pixel(x, y, width, height, pixel);
            row[x] = static_cast<uint8_t>((pixel[0] * 77 + pixel[1] * 150 + pixel[2] * 29) >> 8);
        }
        file.write(reinterpret_cast<const char *>(row.data()),
                   static_cast<std::streamsize>(row.size()));
    }
    if (!file)
        fprintf(stderr, "bench: cannot write the large source into %s\n", directory.c_str());
    return file ? 0 : 1;
}

int generate(const std::string &directory, int32_t width, int32_t height)
{
    size_t count = static_cast<size_t>(width) * height;
    std::vector<uint8_t> rgb(count * 3), rgba(count * 4), grey(count), grey_rgb(count * 3);
    for (int32_t y = 0; y < height; y++) {
        for (int32_t x = 0; x < width; x++) {
            size_t i = static_cast<size_t>(y) * width + x;
            uint8_t pixel[3];
            picture_pixel(x, y, width, height, pixel);
            uint8_t luma =
                static_cast<uint8_t>((pixel[0] * 77 + pixel[1] * 150 + pixel[2] * 29) >> 8);
            for (int c = 0; c < 3; c++) {
                rgb[i * 3 + c] = pixel[c];
                rgba[i * 4 + c] = pixel[c];
                grey_rgb[i * 3 + c] = luma;
            }
            rgba[i * 4 + 3] = picture_alpha(x, y, height);
            grey[i] = luma;
        }
    }
    bool ok = write_file(directory + "/source-rgb.raw", rgb) &&
              write_file(directory + "/source-rgba.raw", rgba) &&
              write_file(directory + "/source-l8.raw", grey) &&
              write_file(directory + "/source-l8-rgb.raw", grey_rgb);
    if (!ok)
        fprintf(stderr, "bench: cannot write the sources into %s\n", directory.c_str());
    return ok ? 0 : 1;
}

bool read_file(const std::string &path, size_t bytes, std::vector<uint8_t> *out)
{
    out->resize(bytes);
    std::ifstream file(path, std::ios::binary);
    file.read(reinterpret_cast<char *>(out->data()), static_cast<std::streamsize>(bytes));
    return file && file.gcount() == static_cast<std::streamsize>(bytes);
}

bool load_source(const Options &options, Source *source)
{
    int32_t channels = image_format_channels(options.format);
    size_t count = static_cast<size_t>(options.width) * options.height;
    if (!read_file(options.source_path, count * channels, &source->pixels))
        return false;
    source->view = {source->pixels.data(), options.width, options.height, channels};
    if (options.reference_path.empty() || options.reference_path == options.source_path)
        return true;
    if (!read_file(options.reference_path, count * 3, &source->reference))
        return false;
    source->view = {source->reference.data(), options.width, options.height, 3};
    return true;
}

// --- memory figures ---

int64_t status_bytes(const char *field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    size_t length = strlen(field);
    while (std::getline(status, line)) {
        if (line.compare(0, length, field) == 0 && line.size() > length && line[length] == ':')
            return std::atoll(line.c_str() + length + 1) * 1024;
    }
    return -1;
}

// --- the engine, driven as a host drives it ---

struct View {
    PfContext *context;
    intptr_t handle;
};

View open_view()
{
    View view{pf_bitmap_context_create(WINDOW_WIDTH, WINDOW_HEIGHT),
              pf_view_register(0, 0, WINDOW_WIDTH, WINDOW_HEIGHT)};
    pf_context_make_current(view.context);
    // Painted once, so that its pages are resident before anything is
    // measured: the window's memory is the host's, not the engine's. Not
    // black: a fresh surface already is, and cairo would skip the painting.
    pf_context_clear(view.context, 0x202020);
    return view;
}

void close_view(View view)
{
    pf_context_make_current(nullptr);
    pf_context_destroy(view.context);
    pf_view_unregister(view.handle);
}

ViewRenderer *open_renderer(const Options &options, const Source &source, const View &view)
{
    ViewRenderer *renderer = renderer_new();
    renderer->view = view.handle;
    renderer_set_image(renderer, source.pixels.data(), options.format, options.width,
                       options.height, nullptr, nullptr);
    renderer_set_window_size(renderer, WINDOW_WIDTH, WINDOW_HEIGHT);
    return renderer;
}

// CPU time of every thread of the process so far.
double cpu_now()
{
    timespec now;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + now.tv_nsec * 1e-9;
}

// CPU time of the calling thread so far.
double thread_cpu_now()
{
    timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + now.tv_nsec * 1e-9;
}

// The engine's quality filter in one call over the whole region and its
// one-pixel ring, on this thread alone: the work the quality pass shares out
// among its tiles, bands and threads. Wall and CPU seconds.
void kernel_one_call(const Options &options, const Source &source, const BenchRegion &region,
                     double *wall, double *cpu)
{
    SourceImage image = {};
    image.pixels = source.pixels.data();
    image.width = options.width;
    image.height = options.height;
    image.format = options.format;
    image.channels = image_format_channels(options.format);
    image.rowstride = options.width * image.channels;
    image.has_alpha = options.format == IMAGE_FORMAT_RGBA8;
    const int32_t width = region.width + 2, height = region.height + 2;
    std::vector<uint8_t> out(size_t(width) * height * 3, 1);
    ScalerTarget target = {out.data(), width, height, width * 3};
    ScalerCall call = {0, 0, width, height, 1.0 - region.x, 1.0 - region.y,
                       region.scale_x, region.scale_y, GDK_INTERP_HYPER, region.x - 1,
                       region.y - 1};
    scaler_render(&image, &target, &call);  // its tables and scratch, as a running engine has them
    const double start = bench_now(), start_cpu = thread_cpu_now();
    scaler_render(&image, &target, &call);
    *wall = bench_now() - start;
    *cpu = thread_cpu_now() - start_cpu;
}

struct EngineRun {
    double fast = 0;     // refresh request to the last fast step
    double quality = 0;  // the slow steps that follow
    double fast_cpu = 0;  // CPU time of all threads over each pass
    double quality_cpu = 0;
    int64_t pixels = 0;  // of the fast pass, as queued
    std::vector<double> steps;
    std::vector<uint8_t> fast_picture;  // the window after each pass, when captured
    std::vector<uint8_t> quality_picture;
};

// The pixels one pass renders, from the module's own list.
int64_t queued_pixels(const ViewRenderer *renderer)
{
    int64_t pixels = 0;
    for (const RenderListItem *item = renderer->renderlist_fast; item; item = item->next_item)
        pixels += int64_t(item->width) * item->height;
    return pixels;
}

void capture(PfContext *context, std::vector<uint8_t> *picture)
{
    picture->resize(static_cast<size_t>(WINDOW_WIDTH) * WINDOW_HEIGHT * 3);
    pf_context_read_pixels(context, picture->data(), picture->size());
}

// Shows the window at the case's zoom from a freshly laid out grid, as after
// a zoom change: the whole fast pass, then the whole quality pass. With a
// context given, the window is read back after each pass, outside the timing.
EngineRun show_window(ViewRenderer *renderer, const Case &view_case, PfContext *context)
{
    EngineRun run;
    // Whatever an earlier draw left would pass for the engine's picture.
    if (context)
        pf_context_clear(context, 0x202020);
    renderer_set_scale(renderer, view_case.region.scale_x, view_case.region.scale_y);
    renderer_set_offset(renderer, view_case.offset_x, view_case.offset_y);
    double start = bench_now();
    double cpu_start = cpu_now();
    renderer_refresh_rect(renderer, 0, 0, WINDOW_WIDTH, WINDOW_HEIGHT);
    run.pixels = queued_pixels(renderer);
    while (renderer->renderlist_fast) {
        double step = bench_now();
        renderer_on_idle(renderer);
        run.steps.push_back(bench_now() - step);
    }
    run.fast = bench_now() - start;
    run.fast_cpu = cpu_now() - cpu_start;
    if (context)
        capture(context, &run.fast_picture);
    double quality_start = bench_now();
    cpu_start = cpu_now();
    for (int32_t more = 1; more;) {
        double step = bench_now();
        more = renderer_on_idle(renderer);
        run.steps.push_back(bench_now() - step);
    }
    run.quality = bench_now() - quality_start;
    run.quality_cpu = cpu_now() - cpu_start;
    if (context)
        capture(context, &run.quality_picture);
    return run;
}

// Asks for the part of a window rectangle that the image covers, as a host
// asks after clearing the rest to its background.
void refresh_image_part(ViewRenderer *renderer, int32_t x, int32_t y, int32_t width,
                        int32_t height)
{
    int32_t x0 = std::max(x, renderer->offset_x), y0 = std::max(y, renderer->offset_y);
    int32_t x1 = std::min(x + width, renderer->offset_x + renderer->scaled_width);
    int32_t y1 = std::min(y + height, renderer->offset_y + renderer->scaled_height);
    if (x0 < x1 && y0 < y1)
        renderer_refresh_rect(renderer, x0, y0, x1 - x0, y1 - y0);
}

// One pan step as the viewer takes it: the window's pixels scrolled along,
// the new offset, and both passes over what the two uncovered strips show of
// the image. The image moves by `step` right and down (left and up when
// negative).
EngineRun pan_step(ViewRenderer *renderer, PfContext *context, int32_t step)
{
    EngineRun run;
    double start = bench_now();
    pf_context_scroll(context, 0, 0, WINDOW_WIDTH, WINDOW_HEIGHT, step, step, nullptr, 0);
    renderer_set_offset(renderer, renderer->offset_x + step, renderer->offset_y + step);
    int32_t across = std::abs(step);
    int32_t column_x = step > 0 ? 0 : WINDOW_WIDTH - across;
    int32_t row_y = step > 0 ? 0 : WINDOW_HEIGHT - across;
    refresh_image_part(renderer, column_x, 0, across, WINDOW_HEIGHT);
    refresh_image_part(renderer, 0, row_y, WINDOW_WIDTH, across);
    run.pixels = queued_pixels(renderer);
    while (renderer->renderlist_fast)
        renderer_on_idle(renderer);
    run.fast = bench_now() - start;
    double quality_start = bench_now();
    while (renderer_on_idle(renderer)) {
    }
    run.quality = bench_now() - quality_start;
    return run;
}

// A paint driven as a GUI loop drives it: one idle step, then 10 ms for the
// host's own events, until nothing is left. Returns the CPU time of all
// threads over the paint, and in `after` over the second that follows it,
// with nothing queued.
double gap_paint_cpu(ViewRenderer *renderer, const Case &view_case, double *after)
{
    renderer_set_scale(renderer, view_case.region.scale_x, view_case.region.scale_y);
    renderer_set_offset(renderer, view_case.offset_x, view_case.offset_y);
    const timespec gap = {0, 10 * 1000 * 1000};
    double start = cpu_now();
    renderer_refresh_rect(renderer, 0, 0, WINDOW_WIDTH, WINDOW_HEIGHT);
    while (renderer_on_idle(renderer))
        nanosleep(&gap, nullptr);
    double paint = cpu_now() - start;
    double quiet_start = cpu_now();
    const timespec second = {1, 0};
    nanosleep(&second, nullptr);
    *after = cpu_now() - quiet_start;
    return paint;
}

// One draw of a whole region's picture into the window, through the same
// platform calls that presentation makes for each tile region.
double draw_region(PfContext *context, const Case &view_case, const uint8_t *pixels)
{
    const BenchRegion &region = view_case.region;
    double start = bench_now();
    size_t bytes = static_cast<size_t>(region.width) * region.height * 3;
    PfDataProvider *provider = pf_data_provider_create_with_data(nullptr, pixels, bytes, nullptr);
    PfColorSpace *space = pf_color_space_create_generic_rgb();
    PfImage *image = pf_image_create(region.width, region.height, 8, 24, region.width * 3, space, 0,
                                     provider, nullptr, false, 0);
    pf_context_save_gstate(context);
    pf_context_translate_ctm(context, 0.0, WINDOW_HEIGHT);
    pf_context_scale_ctm(context, 1.0, -1.0);
    double x = view_case.offset_x + region.x;
    double y = WINDOW_HEIGHT - (view_case.offset_y + region.y) - region.height;
    pf_context_draw_image(context, PfRect{x, y, double(region.width), double(region.height)},
                          image);
    pf_context_restore_gstate(context);
    pf_image_release(image);
    pf_color_space_release(space);
    pf_data_provider_release(provider);
    return bench_now() - start;
}

// The largest difference of any channel between the shown region of the
// window and a one-shot picture of that region: 0 when the engine and the
// reference did the same work.
int32_t picture_difference(const std::vector<uint8_t> &window, const Case &view_case,
                           const uint8_t *one_shot)
{
    const BenchRegion &region = view_case.region;
    int32_t largest = 0;
    for (int32_t y = 0; y < region.height; y++) {
        size_t window_row = static_cast<size_t>(view_case.offset_y + region.y + y) * WINDOW_WIDTH;
        const uint8_t *shown = &window[(window_row + view_case.offset_x + region.x) * 3];
        const uint8_t *expected = one_shot + static_cast<size_t>(y) * region.width * 3;
        for (int32_t i = 0; i < region.width * 3; i++)
            largest = std::max(largest, std::abs(shown[i] - expected[i]));
    }
    return largest;
}

// --- output: one line per figure, "case<TAB>metric<TAB>values" ---

void emit(FILE *out, const std::string &name, const char *metric, double value)
{
    fprintf(out, "%s\t%s\t%.9g\n", name.c_str(), metric, value);
}

void emit_list(FILE *out, const std::string &name, const char *metric,
               const std::vector<double> &values)
{
    fprintf(out, "%s\t%s\t", name.c_str(), metric);
    for (size_t i = 0; i < values.size(); i++)
        fprintf(out, i ? " %.9g" : "%.9g", values[i]);
    fputc('\n', out);
}

int32_t case_way(const Case &view_case, const Options &options)
{
    int32_t scaled_width = static_cast<int32_t>(options.width * view_case.region.scale_x);
    int32_t scaled_height = static_cast<int32_t>(options.height * view_case.region.scale_y);
    return bench_quality_way(scaled_width, scaled_height, options.width, options.height);
}

// One round of every case: each reference is timed next to the engine run it
// is compared with.
int run_passes(const Options &options, const Source &source, FILE *out)
{
    size_t largest = 0;
    for (const Case &view_case : options.cases) {
        size_t ringed =
            static_cast<size_t>(view_case.region.width + 2) * (view_case.region.height + 2) * 3;
        largest = ringed > largest ? ringed : largest;
    }
    // Touched once here so that no reference pays for first-touch faults.
    std::vector<uint8_t> output(largest, 1), scratch(largest, 1), copy_source(largest, 2);
    View view = open_view();
    ViewRenderer *renderer = open_renderer(options, source, view);
    // Each view is timed as after a zoom change in a viewer that has shown
    // pictures before, with the tile buffers it holds from then on: so, like
    // the references, no timed pass pays for first-touch faults. A fresh
    // renderer's first pass has a figure of its own (`zoom`).
    for (const Case &view_case : options.cases)
        if (view_case.with_references)
            show_window(renderer, view_case, nullptr);
    for (const Case &view_case : options.cases) {
        const BenchRegion &region = view_case.region;
        int32_t way = case_way(view_case, options);
        emit(out, view_case.name, "quality_way", way);
        if (view_case.with_references) {
            // Every reference is run once untimed first, as each view was.
            bench_gdk_region(&source.view, &region, BENCH_WAY_NEAREST, output.data(),
                             scratch.data());
            double scaled = bench_gdk_region(&source.view, &region, BENCH_WAY_NEAREST,
                                             output.data(), scratch.data());
            emit(out, view_case.name, "gdk_nearest", scaled);
            emit(out, view_case.name, "gdk_nearest_drawn",
                 scaled + draw_region(view.context, view_case, output.data()));
        }
        EngineRun run =
            show_window(renderer, view_case, view_case.with_references ? view.context : nullptr);
        emit(out, view_case.name, "cpp_fast", run.fast);
        emit(out, view_case.name, "cpp_quality", run.quality);
        emit(out, view_case.name, "cpp_fast_cpu", run.fast_cpu);
        emit(out, view_case.name, "cpp_quality_cpu", run.quality_cpu);
        emit_list(out, view_case.name, "cpp_steps", run.steps);
        double kernel_wall = 0, kernel_cpu = 0;
        kernel_one_call(options, source, region, &kernel_wall, &kernel_cpu);
        emit(out, view_case.name, "kernel_call", kernel_wall);
        emit(out, view_case.name, "kernel_call_cpu", kernel_cpu);
        if (!view_case.with_references) {
            bench_vips_shrink_region(&source.view, &region, options.threads);
            emit(out, view_case.name, "vips_shrink_n",
                 bench_vips_shrink_region(&source.view, &region, options.threads));
            continue;
        }
        // Away and back: a view that fits the window shows new image only
        // on the way back, where a step from the centred view would uncover
        // the background alone.
        pan_step(renderer, view.context, -PAN_STEP);
        EngineRun pan = pan_step(renderer, view.context, PAN_STEP);
        emit(out, view_case.name, "pan_step", pan.fast + pan.quality);
        emit(out, view_case.name, "full_repaint", run.fast + run.quality);
        emit(out, view_case.name, "pan_pixels", double(pan.pixels));
        emit(out, view_case.name, "full_pixels", double(run.pixels));
        emit(out, view_case.name, "fast_difference",
             picture_difference(run.fast_picture, view_case, output.data()));
        bench_gdk_region(&source.view, &region, way, output.data(), scratch.data());
        emit(out, view_case.name, "gdk_quality",
             bench_gdk_region(&source.view, &region, way, output.data(), scratch.data()));
        emit(out, view_case.name, "quality_difference",
             picture_difference(run.quality_picture, view_case, output.data()));
        // libvips with and without the sequential mark, the faster kept; the
        // mark it ran with is reported (1: marked).
        for (int32_t threads : {1, options.threads}) {
            double best = -1.0, marked = 0;
            for (bool sequential : {true, false}) {
                bench_vips_region(&source.view, &region, threads, sequential);
                double t = bench_vips_region(&source.view, &region, threads, sequential);
                if (t >= 0 && (best < 0 || t < best)) {
                    best = t;
                    marked = sequential;
                }
            }
            emit(out, view_case.name, threads == 1 ? "vips_1" : "vips_n", best);
            emit(out, view_case.name, threads == 1 ? "vips_1_sequential" : "vips_n_sequential",
                 marked);
        }
        size_t output_bytes = static_cast<size_t>(region.width) * region.height * 3;
        bench_memcpy(output.data(), copy_source.data(), output_bytes);
        emit(out, view_case.name, "memcpy",
             bench_memcpy(output.data(), copy_source.data(), output_bytes));
        // The window's surface holds four bytes a pixel, as the engine draws it.
        const size_t window_bytes = size_t(WINDOW_WIDTH) * WINDOW_HEIGHT * 4;
        std::vector<uint8_t> window_bytes_out(window_bytes, 3);
        bench_memory_floor(&source.view, &region, window_bytes_out.data(), window_bytes,
                           options.threads);
        emit(out, view_case.name, "memory_floor",
             bench_memory_floor(&source.view, &region, window_bytes_out.data(), window_bytes,
                                options.threads));
        if (view_case.name == "1x") {
            // The paint at 1:1 beside the same paint with its quality pass
            // rendered anew, as it was before that pass presented the fast
            // pass's pixels left in the tile buffers.
            emit(out, view_case.name, "paint_1x", run.fast + run.quality);
            dispatch_set_keep_fast_pixels(false);
            EngineRun again = show_window(renderer, view_case, nullptr);
            dispatch_set_keep_fast_pixels(true);
            emit(out, view_case.name, "paint_1x_rendered_twice", again.fast + again.quality);
        }
        if (view_case.name == "fit") {
            double after = 0;
            emit(out, view_case.name, "gap_paint_cpu", gap_paint_cpu(renderer, view_case, &after));
            emit(out, view_case.name, "after_paint_cpu", after);
        }
    }
    renderer_free(renderer);
    close_view(view);
    return 0;
}

// Peak resident size of a process that shows the window fully at one zoom.
int run_memory(const Options &options, FILE *out)
{
    if (options.cases.size() != 1) {
        fprintf(stderr, "bench: memory takes exactly one case\n");
        return 2;
    }
    const Case &view_case = options.cases[0];
    View view = open_view();
    int64_t before = status_bytes("VmHWM");
    Source source;
    if (!load_source(options, &source)) {
        fprintf(stderr, "bench: cannot read %s\n", options.source_path.c_str());
        return 1;
    }
    ViewRenderer *renderer = open_renderer(options, source, view);
    show_window(renderer, view_case, nullptr);
    int64_t after = status_bytes("VmHWM");
    emit(out, view_case.name, "hwm_growth", static_cast<double>(after - before));
    emit(out, view_case.name, "hwm", static_cast<double>(after));
    emit(out, view_case.name, "source_bytes", static_cast<double>(source.pixels.size()));
    emit(out, view_case.name, "tile_records", renderer_tile_records(renderer));
    renderer_free(renderer);
    close_view(view);
    return 0;
}

// Forgets the peak resident size so far, so that VmHWM measures what follows.
void reset_peak()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

// Works off both lists as a host's idle calls would.
void drain(ViewRenderer *renderer)
{
    while (renderer_on_idle(renderer))
        ;
}

// The largest zoom on the whole source, against zoom 1: each call's time and
// the growth of the peak resident size it causes, then a repaint of the
// window at that zoom and the release of the renderer.
int run_deep(const Options &options, const Source &source, FILE *out)
{
    const std::string name = "deep";
    constexpr int kRounds = 5;
    View view = open_view();
    std::vector<double> deep, deep_growth, back, back_growth, repaint, repaint_growth, release;
    for (int round = 0; round < kRounds; round++) {
        ViewRenderer *renderer = open_renderer(options, source, view);
        reset_peak();
        int64_t before = status_bytes("VmHWM");
        double start = bench_now();
        renderer_set_scale(renderer, DEEP_SCALE, DEEP_SCALE);
        deep.push_back(bench_now() - start);
        deep_growth.push_back(double(status_bytes("VmHWM") - before));
        // The window at the middle of the scaled image.
        renderer_set_offset(renderer, -(renderer->scaled_width / 2), -(renderer->scaled_height / 2));
        reset_peak();
        before = status_bytes("VmHWM");
        start = bench_now();
        renderer_refresh_rect(renderer, 0, 0, WINDOW_WIDTH, WINDOW_HEIGHT);
        drain(renderer);
        repaint.push_back(bench_now() - start);
        repaint_growth.push_back(double(status_bytes("VmHWM") - before));
        reset_peak();
        before = status_bytes("VmHWM");
        start = bench_now();
        renderer_set_scale(renderer, 1.0, 1.0);
        back.push_back(bench_now() - start);
        back_growth.push_back(double(status_bytes("VmHWM") - before));
        start = bench_now();
        renderer_free(renderer);
        release.push_back(bench_now() - start);
    }
    emit_list(out, name, "set_scale_512", deep);
    emit_list(out, name, "set_scale_512_growth", deep_growth);
    emit_list(out, name, "set_scale_1", back);
    emit_list(out, name, "set_scale_1_growth", back_growth);
    emit_list(out, name, "repaint", repaint);
    emit_list(out, name, "repaint_growth", repaint_growth);
    emit_list(out, name, "free", release);
    close_view(view);
    return 0;
}

// The window's positions along one axis, a window apart, the last at the edge.
std::vector<int32_t> sweep_positions(int32_t scaled, int32_t window)
{
    std::vector<int32_t> out;
    for (int32_t v = 0; v < scaled - window; v += window)
        out.push_back(v);
    out.push_back(std::max(scaled - window, 0));
    return out;
}

// A pan over every window position of the case's zoom, row by row, each
// position repainted and worked off: the peak resident size against the
// source plus the engine's tile-buffer budget.
int run_pan(const Options &options, FILE *out)
{
    if (options.cases.size() != 1) {
        fprintf(stderr, "bench: pan takes exactly one case\n");
        return 2;
    }
    const Case &view_case = options.cases[0];
    View view = open_view();
    int64_t before = status_bytes("VmHWM");
    Source source;
    if (!load_source(options, &source)) {
        fprintf(stderr, "bench: cannot read %s\n", options.source_path.c_str());
        return 1;
    }
    ViewRenderer *renderer = open_renderer(options, source, view);
    renderer_set_scale(renderer, view_case.region.scale_x, view_case.region.scale_y);
    std::vector<int32_t> columns = sweep_positions(renderer->scaled_width, WINDOW_WIDTH);
    int64_t most_held = 0;
    int32_t positions = 0;
    size_t row = 0;
    double start = bench_now();
    for (int32_t y : sweep_positions(renderer->scaled_height, WINDOW_HEIGHT)) {
        for (size_t i = 0; i < columns.size(); i++, positions++) {
            int32_t x = columns[row % 2 ? columns.size() - 1 - i : i];
            renderer_set_offset(renderer, -x, -y);
            renderer_refresh_rect(renderer, 0, 0, WINDOW_WIDTH, WINDOW_HEIGHT);
            drain(renderer);
            most_held = std::max(most_held, renderer_tile_buffers_held(renderer));
        }
        row++;
    }
    emit(out, view_case.name, "pan_seconds", bench_now() - start);
    emit(out, view_case.name, "pan_positions", positions);
    emit(out, view_case.name, "pan_hwm_growth", static_cast<double>(status_bytes("VmHWM") - before));
    emit(out, view_case.name, "pan_source_bytes", static_cast<double>(source.pixels.size()));
    emit(out, view_case.name, "pan_most_buffers", static_cast<double>(most_held));
    emit(out, view_case.name, "pan_budget_buffers",
         static_cast<double>(renderer_tile_buffer_budget(renderer)));
    emit(out, view_case.name, "pan_records", renderer_tile_records(renderer));
    renderer_free(renderer);
    close_view(view);
    return 0;
}

// Queueing: one request over 750 x 500 tiles against one over 75 x 50, at
// the largest zoom, each on an empty queue. Linear queueing makes the ratio
// about 100. In scaled-image pixels, which the window does not cut: a
// host's refresh_rect would be cut to the window's tiles.
int run_refresh(const Options &options, const Source &source, FILE *out)
{
    const std::string name = "refresh";
    constexpr int kRounds = 3;
    View view = open_view();
    ViewRenderer *renderer = open_renderer(options, source, view);
    std::vector<double> small, large;
    for (int round = 0; round < kRounds; round++) {
        for (int32_t across : {75, 750}) {
            renderer_set_scale(renderer, DEEP_SCALE, DEEP_SCALE);
            double start = bench_now();
            renderer_draw_scaled_coord(renderer, 0, 0, across * TILE_SIZE,
                                       across * 2 / 3 * TILE_SIZE);
            (across == 75 ? small : large).push_back(bench_now() - start);
        }
    }
    emit_list(out, name, "tiles_3750", small);
    emit_list(out, name, "tiles_375000", large);
    renderer_free(renderer);
    close_view(view);
    return 0;
}

// Just the fast pass of the whole window, from the request on.
double fast_pass(ViewRenderer *renderer)
{
    double start = bench_now();
    renderer_refresh_rect(renderer, 0, 0, WINDOW_WIDTH, WINDOW_HEIGHT);
    while (renderer->renderlist_fast)
        renderer_on_idle(renderer);
    return bench_now() - start;
}

// The first fast pass after a zoom change (the view of the first case shown
// before it, the second case measured) against the same pass repeated on
// the grid it left, and against the first pass of a fresh renderer.
int run_zoom_change(const Options &options, const Source &source, FILE *out)
{
    if (options.cases.size() != 2) {
        fprintf(stderr, "bench: zoom takes the view before and the view measured\n");
        return 2;
    }
    const Case &before = options.cases[0];
    const Case &after = options.cases[1];
    constexpr int kRounds = 5;
    View view = open_view();
    std::vector<double> fresh, first, repeat;
    for (int round = 0; round < kRounds; round++) {
        ViewRenderer *renderer = open_renderer(options, source, view);
        renderer_set_scale(renderer, after.region.scale_x, after.region.scale_y);
        renderer_set_offset(renderer, after.offset_x, after.offset_y);
        fresh.push_back(fast_pass(renderer));
        drain(renderer);
        show_window(renderer, before, nullptr);
        renderer_set_scale(renderer, after.region.scale_x, after.region.scale_y);
        renderer_set_offset(renderer, after.offset_x, after.offset_y);
        first.push_back(fast_pass(renderer));
        drain(renderer);
        repeat.push_back(fast_pass(renderer));
        drain(renderer);
        renderer_free(renderer);
    }
    emit_list(out, after.name, "fast_fresh", fresh);
    emit_list(out, after.name, "fast_after_zoom", first);
    emit_list(out, after.name, "fast_repeat", repeat);
    close_view(view);
    return 0;
}

// The first fast pass of this process into an X window, against the same
// pass repeated: what a viewer's first picture costs beyond any later one
// (fresh tile buffers, the first draws into the window). DISPLAY names the
// server; the window is the bench's own.
int run_window(const Options &options, const Source &source, FILE *out)
{
    if (options.cases.size() != 1) {
        fprintf(stderr, "bench: window takes one view\n");
        return 2;
    }
    const Case &view_case = options.cases[0];
    Display *display = XOpenDisplay(nullptr);
    if (!display) {
        fprintf(stderr, "bench: window needs an X server (DISPLAY)\n");
        return 1;
    }
    Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, WINDOW_WIDTH,
                                        WINDOW_HEIGHT, 0, 0, 0);
    XMapWindow(display, window);
    XSync(display, False);
    PfContext *context = pf_window_context_create(window);
    if (!context) {
        fprintf(stderr, "bench: no window context\n");
        return 1;
    }
    pf_context_make_current(context);
    intptr_t handle = pf_view_register(0, 0, WINDOW_WIDTH, WINDOW_HEIGHT);
    ViewRenderer *renderer = renderer_new();
    renderer->view = handle;
    renderer_set_image(renderer, source.pixels.data(), options.format, options.width,
                       options.height, nullptr, nullptr);
    renderer_set_window_size(renderer, WINDOW_WIDTH, WINDOW_HEIGHT);
    renderer_set_scale(renderer, view_case.region.scale_x, view_case.region.scale_y);
    renderer_set_offset(renderer, view_case.offset_x, view_case.offset_y);
    double first = fast_pass(renderer);
    drain(renderer);
    std::vector<double> repeat;
    for (int round = 0; round < 5; round++) {
        renderer_set_scale(renderer, view_case.region.scale_x, view_case.region.scale_y);
        repeat.push_back(fast_pass(renderer));
        drain(renderer);
    }
    emit(out, view_case.name, "window_first", first);
    emit_list(out, view_case.name, "window_repeat", repeat);
    renderer_free(renderer);
    pf_view_unregister(handle);
    pf_context_make_current(nullptr);
    pf_context_destroy(context);
    XDestroyWindow(display, window);
    XCloseDisplay(display);
    return 0;
}

// --- command line ---

// "name:scale_x:scale_y:offset_x:offset_y:x:y:width:height"
bool parse_case(const std::string &text, Case *view_case)
{
    std::vector<std::string> fields;
    std::stringstream stream(text);
    for (std::string field; std::getline(stream, field, ':');)
        fields.push_back(field);
    if (fields.size() != 9)
        return false;
    view_case->name = fields[0];
    BenchRegion &region = view_case->region;
    region.scale_x = std::atof(fields[1].c_str());
    region.scale_y = std::atof(fields[2].c_str());
    view_case->offset_x = std::atoi(fields[3].c_str());
    view_case->offset_y = std::atoi(fields[4].c_str());
    region.x = std::atoi(fields[5].c_str());
    region.y = std::atoi(fields[6].c_str());
    region.width = std::atoi(fields[7].c_str());
    region.height = std::atoi(fields[8].c_str());
    return region.scale_x > 0 && region.scale_y > 0;
}

bool parse_options(int argc, char **argv, Options *options)
{
    if (argc < 2)
        return false;
    options->command = argv[1];
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string flag = argv[i];
        std::string value = argv[i + 1];
        if (flag == "--source") {
            options->source_path = value;
        } else if (flag == "--reference") {
            options->reference_path = value;
        } else if (flag == "--out") {
            options->out_path = value;
        } else if (flag == "--format") {
            options->format = std::atoi(value.c_str());
        } else if (flag == "--size") {
            if (sscanf(value.c_str(), "%dx%d", &options->width, &options->height) != 2)
                return false;
        } else if (flag == "--threads") {
            options->threads = std::atoi(value.c_str());
        } else if (flag == "--case" || flag == "--steps-case") {
            Case view_case;
            if (!parse_case(value, &view_case))
                return false;
            view_case.with_references = flag == "--case";
            options->cases.push_back(view_case);
        } else {
            return false;
        }
    }
    return options->width > 0 && options->height > 0 && image_format_channels(options->format) > 0;
}

int usage()
{
    fprintf(stderr,
            "usage: imagerenderer_bench generate|generate-l8|passes|memory|deep|pan|refresh|zoom|window\n"
            "       --size WxH\n"
            "       [--source PATH --format N] [--reference PATH] [--out PATH]\n"
            "       [--threads N] [--case name:sx:sy:ox:oy:x:y:w:h ...]\n"
            "       [--steps-case name:sx:sy:ox:oy:x:y:w:h ...]\n"
            "generate writes the sources into the directory given as --out;\n"
            "generate-l8 only the L8 one, as source-large-l8.raw.\n");
    return 2;
}

}  // namespace

// The engine asks the host for idle time through the callback table; this
// driver installs none: it is its own host and calls the idle step itself.

int main(int argc, char **argv)
{
    Options options;
    if (!parse_options(argc, argv, &options))
        return usage();
    if (options.command == "generate")
        return generate(options.out_path, options.width, options.height);
    if (options.command == "generate-l8")
        return generate_l8(options.out_path, options.width, options.height);
    FILE *out = options.out_path.empty() ? stderr : fopen(options.out_path.c_str(), "w");
    if (!out) {
        fprintf(stderr, "bench: cannot write %s\n", options.out_path.c_str());
        return 1;
    }
    int status = 2;
    if (options.command == "passes") {
        Source source;
        if (!load_source(options, &source)) {
            fprintf(stderr, "bench: cannot read %s\n", options.source_path.c_str());
            return 1;
        }
        status = run_passes(options, source, out);
    } else if (options.command == "memory") {
        status = run_memory(options, out);
    } else if (options.command == "pan") {
        status = run_pan(options, out);
    } else if (options.command == "deep" || options.command == "refresh" ||
               options.command == "zoom" || options.command == "window") {
        Source source;
        if (!load_source(options, &source)) {
            fprintf(stderr, "bench: cannot read %s\n", options.source_path.c_str());
            return 1;
        }
        status = options.command == "deep"      ? run_deep(options, source, out)
                 : options.command == "refresh" ? run_refresh(options, source, out)
                 : options.command == "window"  ? run_window(options, source, out)
                                                : run_zoom_change(options, source, out);
    } else {
        status = usage();
    }
    if (out != stderr)
        fclose(out);
    return status;
}
