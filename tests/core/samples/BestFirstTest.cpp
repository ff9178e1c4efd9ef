#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include "samples/BestFirst.h"

namespace {

using Quorvel::DetectSample::BestFirst;

// The plain form: all cameras sorted by descending rank, the lower index first.
std::vector<size_t> sortedOrder(const std::vector<int32_t>& ranks)
{
    std::vector<size_t> order(ranks.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return ranks[a] > ranks[b]; });
    return order;
}

// Ranks drawn from few values, so that ties within and across blocks are
// common; the lowest rank among them, since it also stands for a taken
// camera inside a block.
std::vector<int32_t> randomRanks(std::mt19937& random, size_t count)
{
    const int32_t special[] = {INT32_MIN, INT32_MIN + 1, 0, -1, INT32_MAX, 0x3F800000};
    std::uniform_int_distribution<int> kind(0, 3);
    std::uniform_int_distribution<int32_t> few(0, 5);
    std::uniform_int_distribution<int32_t> any(INT32_MIN, INT32_MAX);
    std::vector<int32_t> ranks(count);
    for (int32_t& r : ranks) {
        switch (kind(random)) {
        case 0: r = special[few(random)]; break;
        case 1: r = few(random); break;
        case 2: r = INT32_MIN + few(random); break;
        default: r = any(random); break;
        }
    }
    return ranks;
}

TEST(BestFirstTest, PopsInTheOrderOfTheSortOnRandomRanks)
{
    std::mt19937 random(11);
    std::uniform_int_distribution<size_t> counts(1, Quorvel::Camera::kCameraCount);
    for (int trial = 0; trial < 3000; ++trial) {
        SCOPED_TRACE(trial);
        const size_t count = trial < 16 ? Quorvel::Camera::kCameraCount - static_cast<size_t>(trial) : counts(random);
        const std::vector<int32_t> ranks = randomRanks(random, count);
        BestFirst order;
        // Whatever a previous hit left above count must not matter.
        std::fill(order.ranks(), order.ranks() + Quorvel::Camera::kCameraCount, INT32_MAX);
        std::copy(ranks.begin(), ranks.end(), order.ranks());
        order.start(count);

        const std::vector<size_t> expected = sortedOrder(ranks);
        std::vector<size_t> popped;
        while (order.size() > 0)
            popped.push_back(order.pop());
        ASSERT_EQ(popped, expected);
    }
}

TEST(BestFirstTest, EqualRanksComeOutByIndex)
{
    BestFirst order;
    std::fill(order.ranks(), order.ranks() + Quorvel::Camera::kCameraCount, 7);
    order.start(Quorvel::Camera::kCameraCount);
    for (size_t j = 0; j < Quorvel::Camera::kCameraCount; ++j)
        ASSERT_EQ(order.pop(), j);
    EXPECT_EQ(order.size(), 0u);
}

} // namespace
