// Window pixels the server reads directly: one MIT-SHM image for the
// process's draws into windows.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>

#include "layer.h"

namespace pf_layer {
namespace {

// One shared-memory image for the process's draws into windows, grown when a
// draw needs more; `unavailable` once the server has refused it (a remote
// display, no MIT-SHM), after which images go through the connection.
// Draws take rows of it one after another, and the server reads them when it
// serves the puts: rows are written again only after a round trip has made
// sure it has (at the presentation's flush, or when the rows run out), so
// that a run of draws costs one round trip, not one each.
struct SharedImage {
    XImage *image = nullptr;
    XShmSegmentInfo segment = {};
    Visual *visual = nullptr;
    int depth = 0;
    bool unavailable = false;
    int next_row = 0;  // rows above it may still be read by the server
};
// Room for a run of draws: a few dozen tile regions.
constexpr size_t SHARED_IMAGE_MIN_BYTES = size_t{2} << 20;
SharedImage g_shared;
bool g_shared_memory_refused;  // by the host, to try the other way

void shared_image_release()
{
    if (!g_shared.image)
        return;
    XShmDetach(g_display, &g_shared.segment);
    XSync(g_display, False);
    g_shared.next_row = 0;
    shmdt(g_shared.segment.shmaddr);
    g_shared.image->data = nullptr;
    XDestroyImage(g_shared.image);
    g_shared.image = nullptr;
}

}  // namespace

// Waits until the server has read every put of the shared image so far.
void shared_image_settle()
{
    if (g_shared.next_row == 0)
        return;
    XSync(g_display, False);
    g_shared.next_row = 0;
}

// The segment and its image without a word to the server, which is gone or
// is the parent's; with `release_memory`, the image's record and this
// process's mapping go too.
void forget_shared_image(bool release_memory)
{
    if (g_shared.image && release_memory) {
        shmdt(g_shared.segment.shmaddr);
        g_shared.image->data = nullptr;
        XDestroyImage(g_shared.image);
    }
    g_shared = SharedImage{};
}

XImage *shared_image(Visual *visual, int depth, int width, int height, int *first_row)
{
    *first_row = 0;
    XImage *image = g_shared.image;
    bool fits = image && g_shared.visual == visual && g_shared.depth == depth &&
                image->width >= width && image->height >= height;
    if (fits && g_shared.next_row + height > image->height)
        shared_image_settle();
    if (fits) {
        *first_row = g_shared.next_row;
        return image;
    }
    if (g_shared.unavailable || g_shared_memory_refused)
        return nullptr;
    if (image) {
        width = std::max(width, image->width);
        height = std::max(height, image->height);
    }
    height = std::max<int>(height, static_cast<int>(SHARED_IMAGE_MIN_BYTES / (size_t(width) * 4)));
    shared_image_release();
    if (!XShmQueryExtension(g_display)) {
        g_shared.unavailable = true;
        return nullptr;
    }
    // The image keeps a pointer to its segment's record: the record must
    // live as long as the image, hence it is the global one.
    XShmSegmentInfo *segment = &g_shared.segment;
    *segment = XShmSegmentInfo{};
    image = XShmCreateImage(g_display, visual, depth, ZPixmap, nullptr, segment, width, height);
    if (!image)
        return nullptr;
    segment->shmid = shmget(IPC_PRIVATE, static_cast<size_t>(image->bytes_per_line) * height,
                            IPC_CREAT | 0600);
    if (segment->shmid < 0) {
        XDestroyImage(image);
        return nullptr;
    }
    segment->shmaddr = image->data = static_cast<char *>(shmat(segment->shmid, nullptr, 0));
    segment->readOnly = False;
    bool attached = false;
    if (segment->shmaddr != reinterpret_cast<char *>(-1)) {
        XErrorTrap trap;
        attached = XShmAttach(g_display, segment) && !trap.failed();
    }
    // Marked for removal at once: it goes with the last detach, even if the
    // process ends without one.
    shmctl(segment->shmid, IPC_RMID, nullptr);
    if (!attached) {
        if (segment->shmaddr != reinterpret_cast<char *>(-1))
            shmdt(segment->shmaddr);
        image->data = nullptr;
        XDestroyImage(image);
        g_shared.unavailable = true;
        return nullptr;
    }
    g_shared.image = image;
    g_shared.visual = visual;
    g_shared.depth = depth;
    return image;
}

void shared_image_rows_taken(int next_row)
{
    g_shared.next_row = next_row;
}

void shared_image_refuse(bool refused)
{
    g_shared_memory_refused = refused;
}

}  // namespace pf_layer
