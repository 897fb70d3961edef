/*
 * Checks that a newly made grid has its 3600 rows before anything is written.
 */
#include <gtest/gtest.h>
#include "quilvane/polar_grid.hpp"
TEST(Grid, StartsEmpty) { quilvane::PolarGrid g; EXPECT_EQ(g.rows.size(), 3600u); }
