// Queued or drawn tile regions as the tests compare them: the tile's index in
// its array and the rectangle in tile-local pixels.
#pragma once

#include <cstdint>
#include <ostream>
#include <vector>

#include "tile.h"

struct Piece {
    int tile;
    int32_t x, y, width, height;
    bool operator==(const Piece &o) const
    {
        return tile == o.tile && x == o.x && y == o.y && width == o.width && height == o.height;
    }
};

inline std::ostream &operator<<(std::ostream &os, const Piece &p)
{
    return os << "{" << p.tile << ", " << p.x << ", " << p.y << ", " << p.width << ", "
              << p.height << "}";
}

// The items of a list, in order; `tiles` is the array its items point into.
inline std::vector<Piece> list_pieces(const RenderListItem *list, const ImageTile *tiles)
{
    std::vector<Piece> out;
    for (; list; list = list->next_item)
        out.push_back({static_cast<int>(list->tile - tiles), list->x, list->y, list->width,
                       list->height});
    return out;
}
