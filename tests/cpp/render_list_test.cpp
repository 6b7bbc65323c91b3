/*
 * Runs the list functions on bare tiles and items, without a renderer. Requests for one tile must
 * join into one bounding box that keeps its place in the list, whether the tile's item is found by
 * a walk from the head or through the tile's own queued pointer. The functions return the new
 * head, which the caller has to store, and items handed in belong to the list until they are
 * removed or the list is freed.
 */
#include "tile.h"

#include <gtest/gtest.h>

#include <vector>

#include "pieces.h"

namespace {

class RenderListTest : public testing::Test {
protected:
    // One row of three tiles.
    ImageTile tiles[3] = {
        {}, {nullptr, nullptr, 128, 0, 128, 128, {}}, {nullptr, nullptr, 256, 0, 44, 128, {}}};
    RenderListItem *list = nullptr;

    // Runs before the fixture's members are destroyed, which matters because releasing an item can
    // clear the pointer held by its tile, so the tiles must still exist.
    void TearDown() override { render_list_free(list); }

    // Allocates through the list's own function, since the list functions will free the item, then
    // overwrites each field so that it starts out unlinked.
    RenderListItem *item(int tile, int32_t x, int32_t y, int32_t w, int32_t h)
    {
        RenderListItem *i = render_list_item_new();
        EXPECT_EQ(i->next_item, nullptr);
        *i = RenderListItem{&tiles[tile], x, y, w, h, nullptr, 0, 0};
        return i;
    }
    void merge(int tile, int32_t x, int32_t y, int32_t w, int32_t h)
    {
        list = render_list_merge_or_append_item(list, item(tile, x, y, w, h));
    }
    std::vector<Piece> pieces() const { return list_pieces(list, 3); }
};

TEST_F(RenderListTest, MergeWidensInPlaceAndAppendsNewTiles)
{
    // Tile 0 gets 10..30 on both axes, then x 0..5 and y 50..55; the box is x 0..30, y 10..55,
    // hence 30 x 45 at (0, 10).
    merge(0, 10, 10, 20, 20);
    merge(1, 0, 0, 5, 5);
    merge(0, 0, 50, 5, 5);    // bounding box, in the first item's place
    merge(1, 0, 0, 5, 5);     // the same rectangle again changes nothing
    merge(2, 1, 2, 3, 4);
    EXPECT_EQ(pieces(), (std::vector<Piece>{
                            {0, 0, 10, 30, 45}, {1, 0, 0, 5, 5}, {2, 1, 2, 3, 4}}));
}

// Finding the tile's item through the tile gives the list of the search from
// the head, step by step; the tile forgets an item when it is released.
TEST_F(RenderListTest, QueuedMergeEqualsTheSearchingOne)
{
    const Piece steps[] = {{0, 10, 10, 20, 20}, {1, 0, 0, 5, 5}, {0, 0, 50, 5, 5},
                           {1, 0, 0, 5, 5},     {2, 1, 2, 3, 4}, {2, 0, 0, 1, 1},
                           {0, 127, 127, 1, 1}};
    RenderListItem *queued = nullptr;
    RenderListItem *last = nullptr;
    for (const Piece &p : steps) {
        merge(p.tile, p.x, p.y, p.width, p.height);
        // Each list takes ownership of its item, so every step makes a second one instead of
        // sharing the first.
        queued = render_list_merge_or_append_queued(queued, &last, RENDER_LIST_SLOW,
                                                    item(p.tile, p.x, p.y, p.width, p.height));
        EXPECT_EQ(list_pieces(queued, 3), pieces()) << p;
        EXPECT_EQ(last->next_item, nullptr);
        EXPECT_EQ(tiles[p.tile].queued[RENDER_LIST_SLOW]->tile, &tiles[p.tile]);
        EXPECT_EQ(tiles[p.tile].queued[RENDER_LIST_FAST], nullptr);
    }
    queued = render_list_remove_and_free_first(queued);  // tile 0's item
    EXPECT_EQ(tiles[0].queued[RENDER_LIST_SLOW], nullptr);
    EXPECT_EQ(tiles[1].queued[RENDER_LIST_SLOW], queued);
    // The removal left `last` untouched; it still points at tile 2's item because the removed head
    // was not also the tail.
    queued = render_list_merge_or_append_queued(queued, &last, RENDER_LIST_SLOW,
                                                item(0, 1, 1, 1, 1));  // at the tail again
    EXPECT_EQ(list_pieces(queued, 3),
              (std::vector<Piece>{{1, 0, 0, 5, 5}, {2, 0, 0, 4, 6}, {0, 1, 1, 1, 1}}));
    render_list_free(queued);
    for (const ImageTile &t : tiles)
        EXPECT_EQ(t.queued[RENDER_LIST_SLOW], nullptr);
}

TEST_F(RenderListTest, AppendAndRemove)
{
    list = render_list_append(list, item(2, 0, 0, 1, 1));
    list = render_list_append(list, item(2, 5, 5, 1, 1));  // no merging here
    ASSERT_EQ(pieces().size(), 2u);

    // Kept before the call, because the return value is the rest of the list and the removed item
    // would otherwise be lost.
    RenderListItem *first = list;
    list = render_list_remove_first(list);
    EXPECT_EQ(first->next_item, list);  // the caller keeps the item, still linked
    render_list_item_free(first);
    EXPECT_EQ(pieces(), (std::vector<Piece>{{2, 5, 5, 1, 1}}));

    list = render_list_remove_and_free_first(list);
    EXPECT_EQ(list, nullptr);
    // An empty list is a null head, which both removals and the free accept; TearDown frees such a
    // null list here.
    EXPECT_EQ(render_list_remove_and_free_first(nullptr), nullptr);
    EXPECT_EQ(render_list_remove_first(nullptr), nullptr);
    render_list_free(nullptr);
}

}  // namespace
