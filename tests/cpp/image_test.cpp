/*
 * Checks the image record's life cycle: creation, filling in each format, refusal of unknown
 * format codes, refilling and release. The fixture swaps in a host callback table whose release
 * entry logs each owner pointer in a shared vector, so a test can tell when an owner was given
 * back and how often. Trace output is captured from standard output and compared as exact text.
 */
#include "image.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "capture.h"
#include "fake_util.h"

namespace {

std::vector<void *> g_released;

void record_release(void *owner)
{
    g_released.push_back(owner);
}

const HostCallbacks g_recording_host = {nullptr, record_release};

class ImageTest : public testing::Test {
protected:
    void SetUp() override
    {
        g_released.clear();
        host_install(&g_recording_host);
    }
    void TearDown() override { host_install(&g_fake_host); }
};

TEST_F(ImageTest, NewRecordIsEmptyAndFreeIgnoresNull)
{
    SourceImage *image = image_new();
    EXPECT_EQ(image->pixels, nullptr);
    // The OR is zero only if every one of these fields is zero.
    EXPECT_EQ(image->width | image->height | image->format | image->rowstride |
                  image->channels | image->has_alpha,
              0);
    EXPECT_EQ(image->owner, nullptr);
    EXPECT_EQ(image->owned_pixels, nullptr);
    image_free(image);
    image_free(nullptr);
    EXPECT_TRUE(g_released.empty());
}

TEST_F(ImageTest, FormatsDeriveLayoutAndTrace)
{
    struct Case {
        int32_t format;
        int32_t rowstride, channels, has_alpha;
        const char *name;
    } cases[] = {
        {1, 300, 3, 0, "RGB8"},
        {2, 400, 4, 1, "RGBA8"},
        {3, 100, 1, 0, "L8"},
    };
    // One byte stands in for a 100x50 image, so image_set must store the pointer without reading
    // pixels through it.
    static const uint8_t pixels[1] = {0};
    for (const Case &c : cases) {
        SourceImage *image = image_new();
        std::string out = captured_stdout(
            [&] { image_set(image, pixels, c.format, 100, 50, nullptr, nullptr); });
        EXPECT_EQ(out, "image_set, format = " + std::to_string(c.format) + "\n* set image data " +
                           c.name + " 100x50 at " + pointer_text(pixels) + "\n");
        EXPECT_EQ(image->pixels, pixels);
        EXPECT_EQ(image->format, c.format);
        EXPECT_EQ(image->width, 100);
        EXPECT_EQ(image->height, 50);
        EXPECT_EQ(image->rowstride, c.rowstride) << c.name;
        EXPECT_EQ(image->channels, c.channels) << c.name;
        EXPECT_EQ(image->has_alpha, c.has_alpha) << c.name;
        image_free(image);
    }
}

TEST_F(ImageTest, UnknownCodeLeavesEmptyRecordHoldingOwner)
{
    // Only the address matters; the value is never read.
    int owner;
    static const uint8_t pixels[4] = {0};
    // 0 and 4 lie just outside the valid codes 1 to 3.
    for (int32_t code : {0, 4, 9, -1}) {
        SourceImage *image = image_new();
        std::string out =
            captured_stdout([&] { image_set(image, pixels, code, 10, 10, &owner, nullptr); });
        EXPECT_EQ(out, "image_set, format = " + std::to_string(code) + "\nUNKNOWN IMAGE DATA\n");
        EXPECT_EQ(image->pixels, nullptr);
        EXPECT_EQ(image->width | image->height | image->format | image->rowstride |
                      image->channels | image->has_alpha,
                  0);
        // A refused format still takes the owner, which goes back only when the record is freed.
        EXPECT_EQ(image->owner, &owner);
        EXPECT_TRUE(g_released.empty());
        image_free(image);
        ASSERT_EQ(g_released.size(), 1u);
        // Emptied so that the next code's count starts from zero.
        g_released.clear();
    }
}

TEST_F(ImageTest, RefillReleasesPreviousHoldingsOnce)
{
    int first, second;
    // The test never frees these blocks itself: passed as the last argument, they become the
    // record's to release.
    void *block1 = malloc(16);
    void *block2 = malloc(16);
    SourceImage *image = image_new();
    captured_stdout([&] {
        image_set(image, static_cast<uint8_t *>(block1), 1, 1, 1, &first, block1);
        image_set(image, static_cast<uint8_t *>(block2), 1, 1, 1, &second, block2);
    });
    // The first owner went back at the refill; the second block is held.
    ASSERT_EQ(g_released, std::vector<void *>{&first});
    EXPECT_EQ(image->owned_pixels, block2);
    // Empties the record but leaves it allocated, so its fields can still be read below.
    image_free_data(image);
    EXPECT_EQ(g_released, (std::vector<void *>{&first, &second}));
    EXPECT_EQ(image->owned_pixels, nullptr);
    EXPECT_EQ(image->owner, nullptr);
    EXPECT_EQ(image->format, 0);
    image_free(image);  // holds nothing more: nothing released twice
    EXPECT_EQ(g_released.size(), 2u);
}

}  // namespace
