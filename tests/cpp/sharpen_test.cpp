// The sharpening filter and the tile buffer operations.
#include "tile.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <random>
#include <vector>

#include "tile_oracle.h"

namespace {

struct TileWithBuffer {
    ImageTile tile = {};
    TileWithBuffer() { tile_prepare(&tile); }
    ~TileWithBuffer() { tile_free_buffers(&tile); }
    uint8_t *pixel(int32_t x, int32_t y) { return tile.pixels + y * TILE_ROWSTRIDE + x * 3; }
};

void fill(uint8_t *bytes, size_t size, uint32_t seed)
{
    std::mt19937 rng(seed);
    for (size_t i = 0; i < size; i++)
        bytes[i] = static_cast<uint8_t>(rng());
}

// The render buffer's pixel for tile-local (x, y).
uint8_t *buffer_pixel(std::vector<uint8_t> &buffer, int32_t x, int32_t y)
{
    return &buffer[(y + 1) * RENDER_BUFFER_ROWSTRIDE + (x + 1) * 3];
}

// One pixel among eight equal neighbours, each channel its own case, so a
// mix of channels would show.
TEST(Sharpen, ArithmeticAndClamps)
{
    struct Case {
        int32_t centre, neighbours, expected;
    } cases[] = {{0, 0, 0},     {1, 1, 1},       {77, 77, 77}, {128, 128, 128},
                 {254, 254, 254}, {255, 255, 255}, {100, 110, 95}, {255, 0, 255},
                 {0, 255, 0},   {110, 100, 115}};
    const int n = sizeof cases / sizeof cases[0];
    for (int i = 0; i < n; i++) {
        std::vector<uint8_t> buffer(RENDER_BUFFER_BYTES);
        const Case *c[3] = {&cases[i], &cases[(i + 3) % n], &cases[(i + 7) % n]};
        for (int32_t y = 4; y <= 6; y++)
            for (int32_t x = 9; x <= 11; x++)
                for (int ch = 0; ch < 3; ch++)
                    buffer_pixel(buffer, x, y)[ch] =
                        static_cast<uint8_t>(x == 10 && y == 5 ? c[ch]->centre : c[ch]->neighbours);
        TileWithBuffer t;
        tile_from_buffer_and_sharpen(&t.tile, buffer.data(), 10, 5, 1, 1, SHARPEN_STRENGTH);
        for (int ch = 0; ch < 3; ch++)
            EXPECT_EQ(t.pixel(10, 5)[ch], c[ch]->expected)
                << "centre " << c[ch]->centre << " among " << c[ch]->neighbours;
    }
}

// Random buffers and rectangles against the plain filter: the rectangle gets
// the filter's bytes whatever the tile held before, and nothing else changes.
TEST(Sharpen, RectangleMatchesThePlainFilterAndNothingElseChanges)
{
    std::mt19937 rng(21);
    struct Rect {
        int32_t x, y, width, height;
    } rects[] = {{0, 0, 128, 128}, {0, 0, 1, 1}, {127, 127, 1, 1}, {5, 60, 40, 3}, {64, 0, 64, 128}};
    for (const Rect &r : rects) {
        std::vector<uint8_t> buffer(RENDER_BUFFER_BYTES);
        fill(buffer.data(), buffer.size(), rng());
        oracle::Picture ringed(RENDER_BUFFER_SIZE, RENDER_BUFFER_SIZE);
        memcpy(ringed.rgb.data(), buffer.data(), buffer.size());
        oracle::Picture want = oracle::sharpen(ringed);
        for (uint32_t prior : {1u, 2u}) {
            TileWithBuffer t;
            fill(t.tile.pixels, TILE_BUFFER_BYTES, prior);
            std::vector<uint8_t> before(t.tile.pixels, t.tile.pixels + TILE_BUFFER_BYTES);
            tile_from_buffer_and_sharpen(&t.tile, buffer.data(), r.x, r.y, r.width, r.height,
                                         SHARPEN_STRENGTH);
            for (int32_t y = 0; y < TILE_SIZE; y++) {
                for (int32_t x = 0; x < TILE_SIZE; x++) {
                    bool inside = x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height;
                    const uint8_t *expected =
                        inside ? want.at(x, y) : &before[y * TILE_ROWSTRIDE + x * 3];
                    ASSERT_EQ(memcmp(t.pixel(x, y), expected, 3), 0)
                        << (inside ? "inside" : "outside") << " (" << x << ", " << y << ")";
                }
            }
        }
    }
}

// Every centre with every sum of eight neighbours the filter can meet (0 to
// 2040), each pixel of a 3 x 3 block of its own so the sums are free, through
// the whole rectangle at once: the lanes' division and clamps against the
// plain filter at every dividend.
TEST(Sharpen, EveryCentreAndNeighbourSumMatchesThePlainFilter)
{
    constexpr int32_t kBlocks = RENDER_BUFFER_SIZE / 3;  // 43 x 43 blocks a buffer
    int32_t centre = 0, sum = 0;
    bool done = false;
    while (!done) {
        std::vector<uint8_t> buffer(RENDER_BUFFER_BYTES);
        for (int32_t block = 0; block < kBlocks * kBlocks; block++) {
            const int32_t bx = (block % kBlocks) * 3, by = (block / kBlocks) * 3;
            for (int ch = 0; ch < 3; ch++) {
                for (int32_t i = 0; i < 9; i++) {
                    // Eight neighbours share the sum out, the first ones one more.
                    const int32_t neighbour = i < 4 ? i : i - 1;
                    const int32_t value = i == 4 ? centre : sum / 8 + (neighbour < sum % 8);
                    buffer[(by + i / 3) * RENDER_BUFFER_ROWSTRIDE + (bx + i % 3) * 3 + ch] =
                        static_cast<uint8_t>(value);
                }
                if (++sum > 8 * 255) {
                    sum = 0;
                    done = ++centre > 255;
                }
            }
        }
        oracle::Picture ringed(RENDER_BUFFER_SIZE, RENDER_BUFFER_SIZE);
        memcpy(ringed.rgb.data(), buffer.data(), buffer.size());
        oracle::Picture want = oracle::sharpen(ringed);
        TileWithBuffer t;
        tile_from_buffer_and_sharpen(&t.tile, buffer.data(), 0, 0, TILE_SIZE, TILE_SIZE,
                                     SHARPEN_STRENGTH);
        for (int32_t y = 0; y < TILE_SIZE; y++)
            ASSERT_EQ(memcmp(t.pixel(0, y), want.at(0, y), TILE_ROWSTRIDE), 0)
                << "row " << y << " up to centre " << centre;
    }
}

// Other strengths follow the same formula.
TEST(Sharpen, StrengthEntersTheFormula)
{
    std::vector<uint8_t> buffer(RENDER_BUFFER_BYTES);
    fill(buffer.data(), buffer.size(), 4);
    oracle::Picture ringed(RENDER_BUFFER_SIZE, RENDER_BUFFER_SIZE);
    memcpy(ringed.rgb.data(), buffer.data(), buffer.size());
    for (int32_t strength : {9, 12, 40}) {
        oracle::Picture want = oracle::sharpen(ringed, strength);
        TileWithBuffer t;
        tile_from_buffer_and_sharpen(&t.tile, buffer.data(), 0, 0, 128, 128, strength);
        for (int32_t y = 0; y < TILE_SIZE; y++)
            ASSERT_EQ(memcmp(t.pixel(0, y), want.at(0, y), TILE_ROWSTRIDE), 0)
                << strength << " row " << y;
    }
}

// Empty rectangles, also those whose 32-bit end wraps, write nothing; a
// tile without a buffer gets one all the same.
TEST(Sharpen, EmptyRectanglesWriteNothing)
{
    std::vector<uint8_t> buffer(RENDER_BUFFER_BYTES, 200);
    struct Rect {
        int32_t x, y, width, height;
    } rects[] = {{0, 0, 0, 5}, {3, 3, 5, 0}, {3, 3, -2, 4}, {10, 0, INT_MAX, 4}, {0, 10, 4, INT_MAX}};
    for (const Rect &r : rects) {
        ImageTile tile = {};
        tile_from_buffer_and_sharpen(&tile, buffer.data(), r.x, r.y, r.width, r.height,
                                     SHARPEN_STRENGTH);
        ASSERT_NE(tile.pixels, nullptr);
        memset(tile.pixels, 7, TILE_BUFFER_BYTES);
        tile_from_buffer_and_sharpen(&tile, buffer.data(), r.x, r.y, r.width, r.height,
                                     SHARPEN_STRENGTH);
        for (int32_t i = 0; i < TILE_BUFFER_BYTES; i++)
            ASSERT_EQ(tile.pixels[i], 7) << r.x << "," << r.y << " " << r.width << "x" << r.height;
        tile_free_buffers(&tile);
    }
}

TEST(TileBuffers, PrepareAllocatesOnceAndPostprocessChangesNothing)
{
    ImageTile tile = {};
    tile_prepare(&tile);
    uint8_t *pixels = tile.pixels;
    ASSERT_NE(pixels, nullptr);
    memset(pixels, 9, TILE_BUFFER_BYTES);
    tile_prepare(&tile);
    EXPECT_EQ(tile.pixels, pixels);
    tile_postprocess(&tile, 0, 0, 128, 128);
    for (int32_t i = 0; i < TILE_BUFFER_BYTES; i++)
        ASSERT_EQ(pixels[i], 9);
    tile_free_buffers(&tile);
}

}  // namespace
