// Images over caller memory: data providers, colour spaces and images, and
// the staging memory through which an image reaches cairo.
#include <cairo.h>

#include <cstdlib>
#include <new>

#include "layer.h"
#include "rgb_rows.h"

namespace pf_layer {
namespace {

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

}  // namespace

uint8_t *staging_reserve(size_t needed)
{
    if (g_staging.capacity >= needed)
        return g_staging.bytes;
    void *bytes = realloc(g_staging.bytes, needed);
    if (!bytes)
        return nullptr;
    g_staging.bytes = static_cast<uint8_t *>(bytes);
    g_staging.capacity = needed;
    return g_staging.bytes;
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
    uint8_t *staging = staging_reserve(static_cast<size_t>(stride) * static_cast<size_t>(height));
    if (!staging)
        return nullptr;
    for (int y = 0; y < height; y++)
        pf_rows::rgb_row_to_words(image->provider->data + y * image->bytes_per_row, width,
                                  reinterpret_cast<uint32_t *>(staging + y * stride));
    cairo_surface_t *surface = cairo_image_surface_create_for_data(
        staging, CAIRO_FORMAT_RGB24, width, height, stride);
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        return nullptr;
    }
    return surface;
}

}  // namespace pf_layer

using namespace pf_layer;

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
