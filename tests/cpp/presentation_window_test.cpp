// Tile presentation into a real X11 window on a private Xvfb server, read back
// both through the layer and through a connection of the test's own.
#include "macrenderer.h"

#include <gtest/gtest.h>
// After GoogleTest: Xlib's macros (None, Bool, ...) would clash with its names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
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
        pid = fork();
        if (pid == 0) {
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
    };
    for (const Placement &p : cases) {
        pf_context_clear(context, PLACEMENT_BACKGROUND);
        draw(p);
        std::vector<uint8_t> expected =
            expected_view(WINDOW_WIDTH, WINDOW_HEIGHT, p, DeviceRect{0, 0, 320, 256});
        // The layer's read-back is a round trip on its connection, so the
        // drawing has reached the server before the test's own request.
        EXPECT_TRUE(context_pixels(context) == expected) << p.tile_x << "," << p.tile_y;
        EXPECT_TRUE(server_pixels(WINDOW_WIDTH, WINDOW_HEIGHT) == expected)
            << p.tile_x << "," << p.tile_y;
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
