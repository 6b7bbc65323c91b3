// Queued or drawn tile regions as the tests compare them: the tile's index in
// its grid and the rectangle in tile-local pixels.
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

// A tile's index in a grid of `tiles_across` columns, from its position.
inline int tile_index(const ImageTile *tile, int32_t tiles_across)
{
    return tile->y / TILE_SIZE * tiles_across + tile->x / TILE_SIZE;
}

// The items of a list, in order.
inline std::vector<Piece> list_pieces(const RenderListItem *list, int32_t tiles_across)
{
    std::vector<Piece> out;
    for (; list; list = list->next_item)
        out.push_back(
            {tile_index(list->tile, tiles_across), list->x, list->y, list->width, list->height});
    return out;
}
