// The source image record: refilled per image, never copies pixels.
#include "image.h"

#include "host.h"
#include "trace.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

// Each field is nulled once its holding is given up, so a second call finds nothing to release.
void release_holdings(SourceImage *image)
{
    if (image->owner) {
        void *owner = image->owner;
        // Cleared before the call: giving an owner back can run host code, which must not find the
        // reference still here and drop it twice.
        image->owner = nullptr;
        host_release_owner(owner);
    }
    if (image->owned_pixels) {
        free(image->owned_pixels);
        image->owned_pixels = nullptr;
    }
}

// Shared by all records. Pre-increment makes the first number 1, so 0 stays free to mean never
// filled.
std::atomic<uint64_t> g_generations{0};

// Leaves owner and owned_pixels alone; release_holdings() deals with those.
void clear_layout(SourceImage *image)
{
    image->generation = 0;
    image->pixels = nullptr;
    image->width = 0;
    image->height = 0;
    image->format = 0;
    image->rowstride = 0;
    image->channels = 0;
    image->has_alpha = 0;
}

}  // namespace

int32_t image_format_channels(int32_t format)
{
    switch (format) {
    case IMAGE_FORMAT_RGB8: return 3;
    case IMAGE_FORMAT_RGBA8: return 4;
    case IMAGE_FORMAT_L8: return 1;
    default: return 0;
    }
}

SourceImage *image_new()
{
    // Zeroed memory is already the empty state, so the first image_set() finds nothing to release.
    // Null when allocation fails.
    return static_cast<SourceImage *>(calloc(1, sizeof(SourceImage)));
}

void image_set(SourceImage *image, const uint8_t *pixels, int32_t format, int32_t width,
               int32_t height, void *owner, void *owned_pixels)
{
    trace_printf("image_set, format = %d\n", format);
    // Frees the old block before the new one is stored, so owned_pixels must not be the block the
    // record already holds.
    release_holdings(image);
    clear_layout(image);
    image->owner = owner;
    image->owned_pixels = owned_pixels;

    const char *name;
    switch (format) {
    case IMAGE_FORMAT_L8: name = "L8"; break;
    case IMAGE_FORMAT_RGBA8: name = "RGBA8"; break;
    case IMAGE_FORMAT_RGB8: name = "RGB8"; break;
    default:
        // The record stays empty but keeps the holdings until the next refill.
        trace_puts("UNKNOWN IMAGE DATA");
        return;
    }
    trace_printf("* set image data %s %dx%d at %p\n", name, width, height, (const void *)pixels);
    image->pixels = pixels;
    image->generation = ++g_generations;
    image->format = format;
    image->width = width;
    image->height = height;
    // For example, RGB8 at width 640 gives 3 channels and a rowstride of 1920.
    image->channels = image_format_channels(format);
    image->has_alpha = format == IMAGE_FORMAT_RGBA8;
    // Unsigned multiply: a width the binding has not vetted wraps instead of
    // being undefined; the binding refuses strides that do not fit.
    image->rowstride =
        static_cast<int32_t>(static_cast<uint32_t>(width) * static_cast<uint32_t>(image->channels));
}

// The record itself survives, empty, and can be filled again.
void image_free_data(SourceImage *image)
{
    release_holdings(image);
    clear_layout(image);
}

void image_free(SourceImage *image)
{
    if (!image)
        return;
    release_holdings(image);
    free(image);
}
