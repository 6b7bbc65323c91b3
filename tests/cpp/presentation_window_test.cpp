// Tile presentation into a real X11 window on a private Xvfb server, read back
// both through the layer and through a connection of the test's own.
#include "macrenderer.h"

#include <gtest/gtest.h>
// After GoogleTest: Xlib's macros (None, Bool, ...) would clash with its names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform.h"
#include "tile_placement.h"

namespace {

// An Xvfb of our own on whatever display number is free, so the machine's
// own display (if any) is never touched.
class PrivateXServer {
public:
    bool start()
    {
        int ready[2];
        if (pipe(ready) != 0)
            return false;
        const pid_t parent = getpid();
        pid = fork();
        if (pid == 0) {
            // The server ends with the test, however the test ends: a crash
            // or a kill leaves no server behind. SIGTERM lets it remove its
            // lock file.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent)
                _exit(127);
            close(ready[0]);
            freopen("/dev/null", "w", stdout);
            freopen("/dev/null", "w", stderr);
            std::string fd = std::to_string(ready[1]);
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "640x480x24",
                   "-nolisten", "tcp", static_cast<char *>(nullptr));
            _exit(127);
        }
        close(ready[1]);
        // Xvfb writes its display number once it accepts connections; EOF
        // means it could not start.
        std::string number;
        char c;
        while (pid > 0 && read(ready[0], &c, 1) == 1 && c != '\n')
            number += c;
        close(ready[0]);
        if (number.empty()) {
            stop();
            return false;
        }
        display = ":" + number;
        return true;
    }
    void stop()
    {
        if (pid <= 0)
            return;
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
    std::string display;

private:
    pid_t pid = -1;
};

constexpr unsigned WINDOW_WIDTH = 320;
constexpr unsigned WINDOW_HEIGHT = 256;

class WindowPresentation : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        server = new PrivateXServer;
        if (!server->start())
            return;
        // The layer opens its own connection from DISPLAY at first need.
        setenv("DISPLAY", server->display.c_str(), 1);
        display = XOpenDisplay(server->display.c_str());
    }
    static void TearDownTestSuite()
    {
        if (display)
            XCloseDisplay(display);
        display = nullptr;
        server->stop();
        delete server;
    }

    void SetUp() override
    {
        if (!display)
            GTEST_SKIP() << "Xvfb is not available: no private X server to draw into";
        pixels = patterned_tile_buffer();
        renderer = quiet_renderer_new();
        window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, WINDOW_WIDTH,
                                     WINDOW_HEIGHT, 0, 0, PLACEMENT_BACKGROUND);
        XSelectInput(display, window, ExposureMask | StructureNotifyMask);
        XMapWindow(display, window);
        wait_for_expose();
    }
    void TearDown() override
    {
        if (!display)
            return;
        pf_context_destroy(context);
        XDestroyWindow(display, window);
        XSync(display, False);
        quiet_renderer_free(renderer);
    }

    // The server paints the background before it reports the exposure;
    // drawing earlier would be painted over.
    void wait_for_expose()
    {
        XEvent event;
        XWindowEvent(display, window, ExposureMask, &event);
    }

    void draw(const Placement &p)
    {
        renderer->offset_x = p.offset_x;
        renderer->offset_y = p.offset_y;
        renderer->view = pf_view_register(p.bounds.x, p.bounds.y, p.bounds.width,
                                          p.bounds.height);
        ImageTile tile = {pixels.data(), nullptr, p.tile_x, p.tile_y, TILE_SIZE, TILE_SIZE, {}};
        renderer_tile_to_window(renderer, &tile, p.x, p.y, p.width, p.height);
        pf_view_unregister(renderer->view);
    }

    // What the server holds, fetched on the test's own connection.
    std::vector<uint8_t> server_pixels(unsigned width, unsigned height)
    {
        XImage *image = XGetImage(display, window, 0, 0, width, height, AllPlanes, ZPixmap);
        EXPECT_NE(image, nullptr);
        std::vector<uint8_t> rgb;
        if (!image)
            return rgb;
        for (unsigned y = 0; y < height; y++)
            for (unsigned x = 0; x < width; x++) {
                unsigned long pixel = XGetPixel(image, x, y);
                rgb.push_back((pixel >> 16) & 0xff);
                rgb.push_back((pixel >> 8) & 0xff);
                rgb.push_back(pixel & 0xff);
            }
        XDestroyImage(image);
        return rgb;
    }

    static PrivateXServer *server;
    static Display *display;
    std::vector<uint8_t> pixels;
    ViewRenderer *renderer = nullptr;
    Window window = 0;
    PfContext *context = nullptr;
};

PrivateXServer *WindowPresentation::server;
Display *WindowPresentation::display;

TEST_F(WindowPresentation, TileRegionsLandInTheWindowExactly)
{
    context = pf_window_context_create(window);
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(pf_context_width(context), int(WINDOW_WIDTH));
    EXPECT_EQ(pf_context_height(context), int(WINDOW_HEIGHT));
    pf_context_make_current(context);
    const Placement cases[] = {
        {10, 20, {5, 7, 320, 256}, 0, 0, 0, 0, 128, 128},
        {0, 0, {0, 0, 320, 900}, 256, 128, 32, 64, 16, 8},
        {-40, -30, {0, 0, 320, 256}, 128, 128, 0, 0, 128, 128},
        // Far beyond any coordinate range the drawing library holds.
        {(1 << 24) + 50, 0, {0, 0, 320, 256}, 0, 0, 0, 0, 128, 128},
        {1 << 30, 1 << 23, {0, 0, 320, 256}, 0, 0, 0, 0, 128, 128},
        {INT32_MIN, INT32_MIN, {0, 0, 320, 256}, 0, 0, 0, 0, 128, 128},
    };
    // Through shared memory and through the connection, as a remote display
    // without shared memory takes them.
    for (int shared : {1, 0}) {
        pf_window_use_shared_memory(shared);
        for (const Placement &p : cases) {
            pf_context_clear(context, PLACEMENT_BACKGROUND);
            draw(p);
            std::vector<uint8_t> expected =
                expected_view(WINDOW_WIDTH, WINDOW_HEIGHT, p, DeviceRect{0, 0, 320, 256});
            // The layer's read-back is a round trip on its connection, so the
            // drawing has reached the server before the test's own request.
            EXPECT_TRUE(context_pixels(context) == expected)
                << p.offset_x << "," << p.tile_x << "," << p.tile_y << " shared " << shared;
            EXPECT_TRUE(server_pixels(WINDOW_WIDTH, WINDOW_HEIGHT) == expected)
                << p.offset_x << "," << p.tile_x << "," << p.tile_y << " shared " << shared;
        }
    }
    pf_window_use_shared_memory(1);
}

// The server copies what it shows; what lay under another window cannot be
// copied and comes back as rectangles to repaint, exactly the destination of
// the covered source that is itself in view.
TEST_F(WindowPresentation, ScrollCopiesOnTheServerAndReportsWhatWasCovered)
{
    context = pf_window_context_create(window);
    ASSERT_NE(context, nullptr);
    pf_context_make_current(context);
    pf_context_clear(context, PLACEMENT_BACKGROUND);
    Placement p = {0, 0, {0, 0, 320, 256}, 0, 0, 0, 0, 128, 128};
    for (int x = 0; x < 320; x += 128)
        for (int y = 0; y < 256; y += 128) {
            p.offset_x = x;
            p.offset_y = y;
            draw(p);
        }
    std::vector<uint8_t> before = server_pixels(WINDOW_WIDTH, WINDOW_HEIGHT);
    struct Case {
        const char *name;
        int cover_width;  // a window over columns 0 to cover_width - 1, 0 for none
        int dx, dy;
        DeviceRect exposed;  // bounding box of what comes back, all of it in view
        long exposed_area;
    } cases[] = {
        {"uncovered, to the right and down", 0, 40, 16, {0, 0, 0, 0}, 0},
        {"left half covered, to the right", 160, 40, 0, {160, 0, 40, 256}, 40 * 256},
        {"left half covered, to the left", 160, -40, 0, {0, 0, 0, 0}, 0},
        {"left half covered, right and up", 160, 24, -10, {160, 0, 24, 246}, 24 * 246},
    };
    for (const Case &c : cases) {
        // Each case starts from the same pixels.
        XImage *image = XCreateImage(display, DefaultVisual(display, DefaultScreen(display)), 24,
                                     ZPixmap, 0, nullptr, WINDOW_WIDTH, WINDOW_HEIGHT, 32, 0);
        ASSERT_NE(image, nullptr);
        std::vector<char> data(static_cast<size_t>(image->bytes_per_line) * WINDOW_HEIGHT);
        image->data = data.data();
        for (unsigned y = 0; y < WINDOW_HEIGHT; y++)
            for (unsigned x = 0; x < WINDOW_WIDTH; x++) {
                const uint8_t *rgb = &before[(y * WINDOW_WIDTH + x) * 3];
                XPutPixel(image, x, y, uint32_t(rgb[0]) << 16 | uint32_t(rgb[1]) << 8 | rgb[2]);
            }
        XPutImage(display, window, DefaultGC(display, DefaultScreen(display)), image, 0, 0, 0, 0,
                  WINDOW_WIDTH, WINDOW_HEIGHT);
        image->data = nullptr;
        XDestroyImage(image);
        Window cover = 0;
        if (c.cover_width) {
            cover = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, c.cover_width,
                                        WINDOW_HEIGHT, 0, 0, 0xff0000);
            XSelectInput(display, cover, ExposureMask);
            XMapRaised(display, cover);
            XEvent event;
            XWindowEvent(display, cover, ExposureMask, &event);
        }
        XSync(display, False);
        PfDeviceRect exposed[8];
        int count =
            pf_context_scroll(context, 0, 0, WINDOW_WIDTH, WINDOW_HEIGHT, c.dx, c.dy, exposed, 8);
        ASSERT_GE(count, 0) << c.name;
        long area = 0;
        int x1 = INT32_MAX, y1 = INT32_MAX, x2 = INT32_MIN, y2 = INT32_MIN;
        for (int i = 0; i < count; i++) {
            area += long(exposed[i].width) * exposed[i].height;
            x1 = std::min(x1, exposed[i].x);
            y1 = std::min(y1, exposed[i].y);
            x2 = std::max(x2, exposed[i].x + exposed[i].width);
            y2 = std::max(y2, exposed[i].y + exposed[i].height);
        }
        EXPECT_EQ(area, c.exposed_area) << c.name;
        if (count) {
            EXPECT_EQ((DeviceRect{x1, y1, x2 - x1, y2 - y1}), c.exposed) << c.name;
        }
        // In view and copied: each pixel shows its source's old pixel.
        std::vector<uint8_t> after = server_pixels(WINDOW_WIDTH, WINDOW_HEIGHT);
        long wrong = 0;
        for (int y = 0; y < int(WINDOW_HEIGHT); y++)
            for (int x = c.cover_width; x < int(WINDOW_WIDTH); x++) {
                int sx = x - c.dx, sy = y - c.dy;
                bool from_view = sx >= c.cover_width && sx < int(WINDOW_WIDTH) && sy >= 0 &&
                                 sy < int(WINDOW_HEIGHT);
                if (!from_view)
                    continue;
                wrong += memcmp(&after[(y * WINDOW_WIDTH + x) * 3],
                                &before[(sy * WINDOW_WIDTH + sx) * 3], 3) != 0;
            }
        EXPECT_EQ(wrong, 0) << c.name;
        if (cover)
            XDestroyWindow(display, cover);
        XSync(display, False);
    }
}

TEST_F(WindowPresentation, ContextFollowsTheWindowsNewSize)
{
    context = pf_window_context_create(window);
    ASSERT_NE(context, nullptr);
    pf_context_make_current(context);
    XResizeWindow(display, window, 400, 300);
    wait_for_expose();
    EXPECT_EQ(pf_window_context_set_size(context, 400, 300), 0);
    EXPECT_EQ(pf_context_width(context), 400);
    EXPECT_EQ(pf_context_height(context), 300);
    Placement p = {300, 200, {0, 0, 400, 300}, 0, 0, 0, 0, 128, 128};
    draw(p);
    std::vector<uint8_t> expected = expected_view(400, 300, p, DeviceRect{0, 0, 400, 300});
    EXPECT_TRUE(context_pixels(context) == expected);
    EXPECT_TRUE(server_pixels(400, 300) == expected);
}

// X errors on the layer's connection must not end the host process.
TEST_F(WindowPresentation, UnknownAndVanishedWindowsFailQuietly)
{
    EXPECT_EQ(pf_window_context_create(0), nullptr);
    EXPECT_EQ(pf_window_context_create(window + 0x100000), nullptr);
    context = pf_window_context_create(window);
    ASSERT_NE(context, nullptr);
    pf_context_make_current(context);
    XDestroyWindow(display, window);
    XSync(display, False);
    draw(Placement{0, 0, {0, 0, 320, 256}, 0, 0, 0, 0, 128, 128});
    pf_context_flush(context);
    std::vector<uint8_t> out(WINDOW_WIDTH * WINDOW_HEIGHT * 3);
    EXPECT_EQ(pf_context_read_pixels(context, out.data(), out.size()), -1);
    window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);  // for TearDown
}

}  // namespace
