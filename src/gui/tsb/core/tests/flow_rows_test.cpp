#include "gui/tsb/core/flow_rows.h"

#include <gtest/gtest.h>

namespace {

struct FlowCase
{
    const char *name;
    std::vector<int> widths;
    int width;
    std::vector<QPoint> places; // worked by hand for gap 4 and lines 10 high
};

const FlowCase kFlowCases[] = {
    {"none", {}, 100, {}},
    {"one_row", {30, 40}, 100, {{0, 0}, {34, 0}}},
    // 30 + 4 + 40 + 4 + 30 = 108 > 100: the third starts a row.
    {"wraps", {30, 40, 30}, 100, {{0, 0}, {34, 0}, {0, 10}}},
    // Exactly as wide as the row.
    {"fills_exactly", {48, 48}, 100, {{0, 0}, {52, 0}}},
    // Wider than the row: a row of its own, whatever follows.
    {"too_wide", {20, 150, 20}, 100, {{0, 0}, {0, 10}, {0, 20}}},
    {"no_width", {20, 20}, 0, {{0, 0}, {0, 10}}},
};

class FlowRows : public ::testing::TestWithParam<FlowCase>
{
};

TEST_P(FlowRows, PlacesItemsLeftToRightInRows)
{
    const FlowCase &c = GetParam();
    EXPECT_EQ(Tsb::flowRows(c.widths, c.width, 4, 10), c.places);
}

INSTANTIATE_TEST_SUITE_P(Widths, FlowRows, ::testing::ValuesIn(kFlowCases),
                         [](const auto &param) { return std::string(param.param.name); });

} // namespace
