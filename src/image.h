// The source image record: where one renderer's pixels live and who keeps them alive.
#pragma once

#include <cstdint>

// Format codes as the host passes them. Rows are always packed without gaps.
enum : int32_t {
    IMAGE_FORMAT_RGB8 = 1,
    IMAGE_FORMAT_RGBA8 = 2,
    IMAGE_FORMAT_L8 = 3,
};

struct SourceImage {
    const uint8_t *pixels;  // first byte of the top row; null while empty
    int32_t width;
    int32_t height;
    int32_t format;  // 1, 2 or 3; 0 while empty
    int32_t rowstride;
    int32_t channels;
    int32_t has_alpha;
    void *owner;         // one reference held, given back through host_release_owner
    void *owned_pixels;  // heap block released with free()
    // Different for every filling of any record (0: never filled), so that
    // what is derived from the pixels can be kept and told apart from what
    // another filling at the same address would give.
    uint64_t generation;
};

// Bytes per pixel of a format code, or 0 for a code the record does not know.
int32_t image_format_channels(int32_t format);

// The caller owns the record and releases it with image_free().
SourceImage *image_new();
// Takes over `owner` (one reference the caller took) and `owned_pixels`.
void image_set(SourceImage *image, const uint8_t *pixels, int32_t format, int32_t width,
               int32_t height, void *owner, void *owned_pixels);
void image_free_data(SourceImage *image);
void image_free(SourceImage *image);
