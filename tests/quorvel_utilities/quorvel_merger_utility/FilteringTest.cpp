/*
 * Checks the merger's sample filter, which groups neighbouring samples of similar colour into
 * larger plaques and promotes 2 x 2 blocks of small plaques to the next level. Its helpers are
 * checked as well: direction buckets, colour distance and slope limits. Every sample comes from
 * planeSample, on a plane in front of one far camera. Each filterSamples call here gets samples
 * sorted by key. A log capture lets tests check the messages the filter writes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "Filtering.h"
#include "support/LogCapture.h"

using namespace Quorvel::Filtering;
using Quorvel::Binary::vekbin;

namespace {

constexpr int32_t kW = 96, kH = 64; // cube faces of 32 pixels
// Far from the zone-of-view centre, so that every sample's position points
// close to one direction bucket, (0, sin 10deg, cos 10deg).
const std::vector<VekPoint> kCameras = {{0.0f, 17364.8f, 98480.8f}};

// A sample of camera 0 on the plane z = camera z + planeZ, normal +z.
vekbin planeSample(uint16_t x, uint16_t y, VekRGBA colour, float planeZ = 1000.0f, uint8_t level = 0)
{
    vekbin s;
    s.camera = 0;
    s.x = x;
    s.y = y;
    s.width = kW;
    s.height = kH;
    s.level = level;
    s.plaqueWidth = 1;
    s.plaqueHeight = 1;
    s.colour = colour;
    s.rightColour = {colour.r, colour.g, colour.b};
    s.normal = {0.0f, 0.0f, 1.0f};
    // Dividing planeZ by the pixel direction's z puts the point on the plane for any pixel.
    // updateDerived then recomputes the sample's derived fields from the camera list.
    const VekPoint d = Quorvel::Binary::pixelDirection(x, y, kW, kH, 1).direction;
    s.depth = planeZ / d.z;
    s.updateDerived(kCameras, 1);
    return s;
}

FilterParams params()
{
    FilterParams p;
    p.width = kW;
    p.height = kH;
    return p;
}

void filter(std::vector<vekbin>& samples, const FilterParams& p = params(), float threshold = 0.05f)
{
    // Sorting by key always comes before filtering.
    Quorvel::Binary::sortByKey(samples);
    filterSamples(samples, threshold, p, kCameras, 1);
}

} // namespace

TEST(Filtering, EmptyListStaysEmptyWithoutMessages)
{
    QuorvelTest::LogCapture log;
    std::vector<vekbin> none;
    filter(none);
    EXPECT_TRUE(none.empty());
    EXPECT_TRUE(log.messages().empty());
}

TEST(Filtering, FourSmallSamplesArePromotedToOneOfTheNextLevel)
{
    QuorvelTest::LogCapture log;
    // A plane only 0.2 away makes the plaques small enough to promote. The 2 x 2 block at even
    // (34, 2) becomes one level-1 sample at that corner with the mean colour: r = (0.1 + 0.3 + 0.5
    // + 0.3) / 4 = 0.3, g 0.3, b 0.2. Four samples becoming one is the logged 75% gain, and a
    // second pass then runs over the single result.
    std::vector<vekbin> samples = {planeSample(34, 2, {0.1f, 0.2f, 0.3f, 1}, 0.2f),
                                   planeSample(35, 2, {0.3f, 0.2f, 0.1f, 1}, 0.2f),
                                   planeSample(34, 3, {0.5f, 0.2f, 0.3f, 1}, 0.2f),
                                   planeSample(35, 3, {0.3f, 0.6f, 0.1f, 1}, 0.2f)};
    filter(samples);
    ASSERT_EQ(samples.size(), 1u);
    const vekbin& s = samples[0];
    EXPECT_EQ(s.x, 34);
    EXPECT_EQ(s.y, 2);
    EXPECT_EQ(s.level, 1);
    EXPECT_EQ(s.width, kW);
    EXPECT_EQ(s.height, kH);
    EXPECT_FLOAT_EQ(s.colour.r, 0.3f);
    EXPECT_FLOAT_EQ(s.colour.g, 0.3f);
    EXPECT_FLOAT_EQ(s.colour.b, 0.2f);
    EXPECT_TRUE(log.contains("Filtering plaques smaller than 0.050000 among 4 samples\n"));
    EXPECT_TRUE(log.contains("Filtering result: 1 isolated, 0 remaning, (75.000000% gained)\n"));
    EXPECT_TRUE(log.contains("Filtering plaques smaller than 0.050000 among 1 samples\n"));
}

TEST(Filtering, BlocksStartOnlyAtEvenPixels)
{
    QuorvelTest::LogCapture log;
    // Colours far apart, so that no grouping hides what promotion did.
    const VekRGBA c[4] = {{1, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 1, 1}, {1, 1, 0, 1}};
    struct Case {
        const char* name;
        uint16_t x, y;
    };
    // Moving the same block to an odd column or an odd row keeps all four samples at level 0. The
    // colours are far apart, so grouping cannot merge them either.
    for (const Case& k : {Case{"odd column", 35, 2}, Case{"odd row", 34, 3}}) {
        SCOPED_TRACE(k.name);
        std::vector<vekbin> samples;
        for (int i = 0; i < 4; ++i)
            samples.push_back(planeSample(static_cast<uint16_t>(k.x + i % 2), static_cast<uint16_t>(k.y + i / 2),
                                          c[i], 0.2f));
        filter(samples);
        EXPECT_EQ(samples.size(), 4u);
        for (const vekbin& s : samples)
            EXPECT_EQ(s.level, 0);
    }
}

TEST(Filtering, NineSimilarNeighboursBecomeOneThreeByThreePlaque)
{
    QuorvelTest::LogCapture log;
    std::vector<vekbin> samples;
    // Nine samples around (48, 18), whose red differs by 0.001 per column, merge into one 3 x 3
    // plaque at the centre with red 0.448, the centre's value.
    for (uint16_t y = 17; y <= 19; ++y)
        for (uint16_t x = 47; x <= 49; ++x)
            samples.push_back(planeSample(x, y, {0.4f + 0.001f * x, 0.4f, 0.4f, 1}));
    std::vector<vekbin> two = samples;
    filter(samples);
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(samples[0].x, 48);
    EXPECT_EQ(samples[0].y, 18);
    EXPECT_EQ(samples[0].plaqueWidth, 3);
    EXPECT_EQ(samples[0].plaqueHeight, 3);
    EXPECT_EQ(samples[0].level, 0);
    EXPECT_FLOAT_EQ(samples[0].colour.r, 0.4f + 0.001f * 48.0f);

    // A dissimilar colour in the middle leaves only groups that avoid it.
    two[4].colour = {0.0f, 0.0f, 1.0f, 1.0f};
    two[4].rightColour = {0.0f, 0.0f, 1.0f};
    // With pure blue in the middle, that sample stays 1 x 1 and the others split into several
    // groups.
    filter(two);
    EXPECT_GT(two.size(), 1u);
    for (const vekbin& s : two)
        if (s.colour.b == 1.0f) {
            EXPECT_EQ(s.plaqueWidth, 1);
            EXPECT_EQ(s.plaqueHeight, 1);
        }
}

TEST(Filtering, LevelThreeGroupsAreAtMostTwoByTwo)
{
    QuorvelTest::LogCapture log;
    std::vector<vekbin> samples;
    // Nine level-3 samples on an 8-pixel grid still group, at least once as 2 x 2, but never
    // beyond 2 x 2, and they stay on the grid at level 3.
    for (uint16_t j = 1; j <= 3; ++j)
        for (uint16_t i = 5; i <= 7; ++i)
            samples.push_back(planeSample(static_cast<uint16_t>(8 * i), static_cast<uint16_t>(8 * j),
                                          {0.5f, 0.5f, 0.5f, 1}, 1000.0f, 3));
    filter(samples);
    ASSERT_LT(samples.size(), 9u);
    bool grouped = false;
    for (const vekbin& s : samples) {
        EXPECT_LE(s.plaqueWidth, 2);
        EXPECT_LE(s.plaqueHeight, 2);
        EXPECT_EQ(s.level, 3);
        EXPECT_EQ(s.x % 8, 0);
        EXPECT_EQ(s.y % 8, 0);
        grouped |= s.plaqueWidth == 2 && s.plaqueHeight == 2;
    }
    EXPECT_TRUE(grouped);
}

TEST(Filtering, OneSamplePerCameraLosesNothing)
{
    QuorvelTest::LogCapture log;
    // Five cameras share one position and each sees one sample. None may merge, and after sorting
    // camera c's sample is at index c.
    std::vector<VekPoint> cams(5, kCameras[0]);
    std::vector<vekbin> samples;
    for (uint8_t c = 0; c < 5; ++c) {
        vekbin s = planeSample(static_cast<uint16_t>(40 + c), 18, {0.5f, 0.5f, 0.5f, 1});
        s.camera = c;
        s.updateDerived(cams, 1);
        samples.push_back(s);
    }
    Quorvel::Binary::sortByKey(samples);
    filterSamples(samples, 0.05f, params(), cams, 1);
    ASSERT_EQ(samples.size(), 5u);
    for (uint8_t c = 0; c < 5; ++c)
        EXPECT_EQ(samples[c].camera, c);
}

TEST(Filtering, TransparentSamplesGroupOnlyWithEqualAlpha)
{
    QuorvelTest::LogCapture log;
    // Transparent samples merge only at exactly equal alpha: all 0.5 gives one sample, while
    // 0.5001 in the middle leaves three.
    for (const float middle : {0.5f, 0.5001f}) {
        std::vector<vekbin> samples;
        for (uint16_t x = 47; x <= 49; ++x) {
            vekbin s = planeSample(x, 18, {0.5f, 0.5f, 0.5f, x == 48 ? middle : 0.5f});
            s.transpFlag = true;
            s.updateDerived(kCameras, 1);
            samples.push_back(s);
        }
        filter(samples);
        EXPECT_EQ(samples.size(), middle == 0.5f ? 1u : 3u) << middle;
    }
}

TEST(Filtering, DirectionBuckets)
{
    const auto& table = directionBuckets();
    // Bucket 0 points along -y and bucket 123 along +y. Bucket 124 takes zero positions and
    // semi-transparent samples without the transparency flag; with the flag they go by direction.
    EXPECT_NEAR(table[0].y, -1.0f, 1e-6f);
    EXPECT_NEAR(table[123].y, 1.0f, 1e-6f);
    vekbin s;
    s.position = {0, 10, 0};
    EXPECT_EQ(directionBucket(s), 123u);
    s.position = {0, -10, 0};
    EXPECT_EQ(directionBucket(s), 0u);
    s.position = {0, 0, 0};
    EXPECT_EQ(directionBucket(s), 124u);
    // Semi-transparent without the flag: bucket 124; with it, by direction.
    s.position = {0, 10, 0};
    s.colour.a = 0.5f;
    EXPECT_EQ(directionBucket(s), 124u);
    s.transpFlag = true;
    EXPECT_EQ(directionBucket(s), 123u);
    EXPECT_GE(workerCount(), 1u);
}

// The bucket is the table's closest direction as a scan of all 124 finds it,
// first index on ties: random directions, and directions on the rings, halfway
// between rings and halfway between the buckets of a ring.
TEST(Filtering, DirectionBucketMatchesAScanOfTheTable)
{
    const auto& table = directionBuckets();
    auto scan = [&](const VekPoint& position) {
        const VekPoint d = Quorvel::Utils::normalize(position);
        uint32_t best = 0;
        float bestDot = table[0].x * d.x + table[0].y * d.y + table[0].z * d.z;
        for (uint32_t k = 1; k < 124; ++k) {
            const float dot = table[k].x * d.x + table[k].y * d.y + table[k].z * d.z;
            if (dot > bestDot) {
                best = k;
                bestDot = dot;
            }
        }
        return best;
    };
    std::vector<VekPoint> directions;
    // The fixed seed 11 makes the directions repeatable. Three independent normal coordinates
    // spread them evenly over the sphere.
    std::mt19937 random(11);
    std::normal_distribution<float> normal;
    for (int i = 0; i < 200000; ++i)
        directions.push_back({normal(random), normal(random), normal(random)});
    for (int i = 0; i <= 180; ++i)
        for (int j = 0; j < 720; ++j) {
            // A grid of 181 polar angles in 1-degree steps by 720 azimuths in half-degree steps,
            // with y as the pole axis.
            const float theta = static_cast<float>(i) * 3.1415927f / 180.0f;
            const float phi = static_cast<float>(j) * 3.1415927f / 360.0f;
            directions.push_back({std::cos(phi) * std::sin(theta), std::cos(theta), std::sin(phi) * std::sin(theta)});
        }
    for (size_t a = 0; a < table.size(); ++a)
        for (size_t b = a + 1; b < table.size(); ++b)
            directions.push_back({table[a].x + table[b].x, table[a].y + table[b].y, table[a].z + table[b].z});
    size_t mismatches = 0;
    vekbin s;
    for (const VekPoint& d : directions) {
        s.position = d;
        // Summing two table entries points halfway between them, where ties are likeliest. A sum
        // of exactly zero has no direction and is skipped.
        if (s.position.x == 0.0f && s.position.y == 0.0f && s.position.z == 0.0f)
            continue;
        // Only the first five mismatches are reported in detail, but the count covers all of them.
        if (directionBucket(s) != scan(d) && ++mismatches <= 5)
            ADD_FAILURE() << "direction (" << d.x << ", " << d.y << ", " << d.z << "): " << directionBucket(s)
                          << " against the scan's " << scan(d);
    }
    EXPECT_EQ(mismatches, 0u);
}

TEST(Filtering, ColourDistance)
{
    EXPECT_EQ(colourDistance({0.3f, 0.4f, 0.5f}, {0.3f, 0.4f, 0.5f}), 0.0f);
    // On this scale white and black are about 100 apart.
    EXPECT_NEAR(colourDistance({1, 1, 1}, {0, 0, 0}), 100.0f, 0.1f);
    EXPECT_GT(colourDistance({1, 0, 0}, {0, 1, 0}), 20.0f);
    // Not symmetric: chroma terms are scaled by the reference's chroma.
    EXPECT_NE(colourDistance({1, 0, 0}, {0.5f, 0.5f, 0}), colourDistance({0.5f, 0.5f, 0}, {1, 0, 0}));
}

TEST(Filtering, SlopeLimits)
{
    struct Case {
        VekPoint normal;
        bool flag;
        uint32_t w, h;
    };
    // Seen from the centre along +z: a normal along the view direction is
    // face-on, one along x or y is edge-on; a tilt about the vertical axis
    // narrows only the width.
    const Case cases[] = {{{0, 0, 1}, false, 3, 3}, {{0, 0, 1}, true, 3, 3},   {{1, 0, 0}, false, 1, 1},
                          {{0, 1, 0}, false, 1, 1}, {{0.2f, 0, 0.98f}, true, 3, 3},
                          {{0.5f, 0, 0.866f}, true, 1, 3}, {{0.25f, 0, 0.968f}, false, 3, 3}};
    for (const Case& c : cases) {
        // Every case sits at (0, 0, 100). Face-on allows 3 x 3 and edge-on 1 x 1. With the flag
        // set, a tilt of 0.2 still allows 3 x 3 but 0.5 narrows the width to 1. Without the flag,
        // a tilt of 0.25 keeps 3 x 3.
        const auto [w, h] = slopeLimits({0, 0, 100}, c.normal, c.flag);
        EXPECT_EQ(w, c.w) << c.normal.x << " " << c.normal.y << " " << c.flag;
        EXPECT_EQ(h, c.h) << c.normal.x << " " << c.normal.y << " " << c.flag;
    }
}
