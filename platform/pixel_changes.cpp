// Comparing two pictures of one size: the rectangles where they differ, so
// that a host repaints what changed between two animation frames and no more.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform.h"

namespace {


// Bytes from the start of `a` and `b` (n long) up to their first difference;
// n when they are equal.
size_t equal_prefix(const uint8_t *a, const uint8_t *b, size_t n)
{
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t x, y;
        memcpy(&x, a + i, 8);
        memcpy(&y, b + i, 8);
        if (x != y)
            break;
    }
    while (i < n && a[i] == b[i])
        ++i;
    return i;
}

// Bytes at the end of `a` and `b` (n long) after their last difference.
size_t equal_suffix(const uint8_t *a, const uint8_t *b, size_t n)
{
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t x, y;
        memcpy(&x, a + n - i - 8, 8);
        memcpy(&y, b + n - i - 8, 8);
        if (x != y)
            break;
    }
    while (i < n && a[n - i - 1] == b[n - i - 1])
        ++i;
    return i;
}

// The two pictures being compared.
struct Picture {
    const uint8_t *a, *b;
    size_t stride, pixel;
};

// A box of pixels, x0 and y0 inside, x1 and y1 one past the end.
struct ChangeBox {
    int x0, y0, x1, y1;
    static ChangeBox of(const PfDeviceRect &r) { return {r.x, r.y, r.x + r.width, r.y + r.height}; }
    bool overlaps(const ChangeBox &o) const
    {
        return x0 < o.x1 && o.x0 < x1 && y0 < o.y1 && o.y0 < y1;
    }
    void add(const ChangeBox &o)
    {
        x0 = std::min(x0, o.x0), y0 = std::min(y0, o.y0);
        x1 = std::max(x1, o.x1), y1 = std::max(y1, o.y1);
    }
};

// The smallest rectangle within `box` holding every pixel there that
// differs; false when none does.
bool tight_rect(const Picture &p, const ChangeBox &box, PfDeviceRect *rect)
{
    const size_t begin = static_cast<size_t>(box.x0) * p.pixel;
    const size_t bytes = static_cast<size_t>(box.x1 - box.x0) * p.pixel;
    size_t left = bytes, right = 0;  // bytes from `begin`, right one past the end
    int top = -1, bottom = -1;
    for (int y = box.y0; y < box.y1; ++y) {
        const uint8_t *row_a = p.a + static_cast<size_t>(y) * p.stride + begin;
        const uint8_t *row_b = p.b + static_cast<size_t>(y) * p.stride + begin;
        if (memcmp(row_a, row_b, bytes) == 0)
            continue;
        if (top < 0)
            top = y;
        bottom = y;
        // Only the bytes outside the bounds found so far can move them.
        if (left > 0)
            left = std::min(left, equal_prefix(row_a, row_b, left));
        if (right < bytes)
            right = std::max(right, bytes - equal_suffix(row_a + right, row_b + right,
                                                         bytes - right));
    }
    if (top < 0)
        return false;
    const int first = box.x0 + static_cast<int>(left / p.pixel);
    const int last = box.x0 + static_cast<int>((right + p.pixel - 1) / p.pixel);
    *rect = PfDeviceRect{first, top, last - first, bottom + 1 - top};
    return true;
}

// Merges boxes that overlap until none does.
void merge_overlapping(std::vector<ChangeBox> *boxes)
{
    for (bool merged = true; merged;) {
        merged = false;
        for (size_t i = 0; i < boxes->size() && !merged; ++i) {
            for (size_t j = i + 1; j < boxes->size() && !merged; ++j) {
                if ((*boxes)[i].overlaps((*boxes)[j])) {
                    (*boxes)[i].add((*boxes)[j]);
                    boxes->erase(boxes->begin() + static_cast<long>(j));
                    merged = true;
                }
            }
        }
    }
}

constexpr int CHANGE_TILE = 64;  // pixels across and down of the grid changes are found on

// Boxes of whole grid tiles that together hold every changed tile, apart
// from each other: a band's runs of changed tiles grow the boxes above them
// that they touch, or start their own; boxes that come to touch merge.
std::vector<ChangeBox> changed_tiles(const Picture &p, int width, int height)
{
    const int columns = (width + CHANGE_TILE - 1) / CHANGE_TILE;
    std::vector<ChangeBox> done, open;
    std::vector<char> flags(static_cast<size_t>(columns));
    const size_t row_bytes = static_cast<size_t>(width) * p.pixel;
    for (int band = 0; band < height; band += CHANGE_TILE) {
        const int band_end = std::min(height, band + CHANGE_TILE);
        std::fill(flags.begin(), flags.end(), 0);
        for (int y = band; y < band_end; ++y) {
            const uint8_t *row_a = p.a + static_cast<size_t>(y) * p.stride;
            const uint8_t *row_b = p.b + static_cast<size_t>(y) * p.stride;
            if (memcmp(row_a, row_b, row_bytes) == 0)
                continue;
            for (int c = 0; c < columns; ++c) {
                if (flags[c])
                    continue;
                const size_t at = static_cast<size_t>(c) * CHANGE_TILE * p.pixel;
                const size_t n = std::min(row_bytes - at, CHANGE_TILE * p.pixel);
                flags[c] = memcmp(row_a + at, row_b + at, n) != 0;
            }
        }
        std::vector<ChangeBox> next;
        for (int c = 0; c < columns;) {
            if (!flags[c]) {
                ++c;
                continue;
            }
            int end = c;
            while (end < columns && flags[end])
                ++end;
            ChangeBox run{c * CHANGE_TILE, band, std::min(width, end * CHANGE_TILE), band_end};
            // Touching (sharing an edge or a corner) a box of the band above
            // or one of this band's: one box.
            ChangeBox reach{run.x0 - 1, run.y0 - 1, run.x1 + 1, run.y1};
            for (std::vector<ChangeBox> *boxes : {&open, &next}) {
                for (size_t i = 0; i < boxes->size();) {
                    if (reach.overlaps((*boxes)[i])) {
                        run.add((*boxes)[i]);
                        reach.add((*boxes)[i]);
                        boxes->erase(boxes->begin() + static_cast<long>(i));
                    } else {
                        ++i;
                    }
                }
            }
            next.push_back(run);
            c = end;
        }
        // The boxes of the band above that no run reached are finished.
        done.insert(done.end(), open.begin(), open.end());
        open.swap(next);
    }
    done.insert(done.end(), open.begin(), open.end());
    // A box grown round another (a U shape) may have come to overlap it.
    merge_overlapping(&done);
    return done;
}

}  // namespace

int pf_pixels_changed_rects(const uint8_t *a, const uint8_t *b, int width, int height,
                            size_t stride, int bytes_per_pixel, PfDeviceRect *changed,
                            int capacity)
{
    if (!a || !b || !changed || capacity < 1 || width < 0 || height < 0 || bytes_per_pixel < 1)
        return -1;
    const size_t pixel = static_cast<size_t>(bytes_per_pixel);
    const size_t row_bytes = static_cast<size_t>(width) * pixel;
    if (row_bytes / pixel != static_cast<size_t>(width) || stride < row_bytes)
        return -1;
    const Picture pictures{a, b, stride, pixel};
    std::vector<ChangeBox> boxes;
    for (const ChangeBox &box : changed_tiles(pictures, width, height)) {
        PfDeviceRect rect;
        if (tight_rect(pictures, box, &rect))
            boxes.push_back(ChangeBox::of(rect));
    }
    // The union of tight boxes is tight: each of its edges is one of theirs.
    while (boxes.size() > static_cast<size_t>(capacity)) {
        boxes[boxes.size() - 2].add(boxes.back());
        boxes.pop_back();
        merge_overlapping(&boxes);
    }
    std::vector<PfDeviceRect> rects;
    for (const ChangeBox &box : boxes)
        rects.push_back(PfDeviceRect{box.x0, box.y0, box.x1 - box.x0, box.y1 - box.y0});
    std::copy(rects.begin(), rects.end(), changed);
    return static_cast<int>(rects.size());
}
