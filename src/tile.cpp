// Tile buffers and the render lists.
#include "tile.h"

#include <algorithm>
#include <cstdlib>

void tile_free_buffers(ImageTile *tile)
{
    free(tile->pixels);
    tile->pixels = nullptr;
    free(tile->spare_pixels);
    tile->spare_pixels = nullptr;
}

RenderListItem *render_list_item_new()
{
    return static_cast<RenderListItem *>(calloc(1, sizeof(RenderListItem)));
}

void render_list_item_free(RenderListItem *item)
{
    free(item);
}

RenderListItem *render_list_append(RenderListItem *list, RenderListItem *item)
{
    if (!list)
        return item;
    RenderListItem *last = list;
    while (last->next_item)
        last = last->next_item;
    last->next_item = item;
    return list;
}

RenderListItem *render_list_merge_or_append_item(RenderListItem *list, RenderListItem *item)
{
    if (!list)
        return item;
    RenderListItem *last = list;
    for (RenderListItem *e = list; e; e = e->next_item) {
        last = e;
        if (e->tile != item->tile)
            continue;
        // Items lie inside one 128-pixel tile, so these sums cannot overflow.
        int32_t left = std::min(e->x, item->x);
        int32_t top = std::min(e->y, item->y);
        int32_t right = std::max(e->x + e->width, item->x + item->width);
        int32_t bottom = std::max(e->y + e->height, item->y + item->height);
        e->x = left;
        e->y = top;
        e->width = right - left;
        e->height = bottom - top;
        render_list_item_free(item);
        return list;
    }
    last->next_item = item;
    return list;
}

RenderListItem *render_list_remove_first(RenderListItem *list)
{
    return list ? list->next_item : nullptr;
}

RenderListItem *render_list_remove_and_free_first(RenderListItem *list)
{
    if (!list)
        return nullptr;
    RenderListItem *next = list->next_item;
    render_list_item_free(list);
    return next;
}

void render_list_free(RenderListItem *list)
{
    while (list)
        list = render_list_remove_and_free_first(list);
}
