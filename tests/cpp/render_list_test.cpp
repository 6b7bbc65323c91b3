#include "tile.h"

#include <gtest/gtest.h>

#include <vector>

#include "pieces.h"

namespace {

class RenderListTest : public testing::Test {
protected:
    ImageTile tiles[3] = {};
    RenderListItem *list = nullptr;

    void TearDown() override { render_list_free(list); }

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
    std::vector<Piece> pieces() const { return list_pieces(list, tiles); }
};

TEST_F(RenderListTest, MergeWidensInPlaceAndAppendsNewTiles)
{
    merge(0, 10, 10, 20, 20);
    merge(1, 0, 0, 5, 5);
    merge(0, 0, 50, 5, 5);    // bounding box, in the first item's place
    merge(1, 0, 0, 5, 5);     // the same rectangle again changes nothing
    merge(2, 1, 2, 3, 4);
    EXPECT_EQ(pieces(), (std::vector<Piece>{
                            {0, 0, 10, 30, 45}, {1, 0, 0, 5, 5}, {2, 1, 2, 3, 4}}));
}

TEST_F(RenderListTest, AppendAndRemove)
{
    list = render_list_append(list, item(2, 0, 0, 1, 1));
    list = render_list_append(list, item(2, 5, 5, 1, 1));  // no merging here
    ASSERT_EQ(pieces().size(), 2u);

    RenderListItem *first = list;
    list = render_list_remove_first(list);
    EXPECT_EQ(first->next_item, list);  // the caller keeps the item, still linked
    render_list_item_free(first);
    EXPECT_EQ(pieces(), (std::vector<Piece>{{2, 5, 5, 1, 1}}));

    list = render_list_remove_and_free_first(list);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(render_list_remove_and_free_first(nullptr), nullptr);
    EXPECT_EQ(render_list_remove_first(nullptr), nullptr);
    render_list_free(nullptr);
}

}  // namespace
