/*
 * Unit tests for the vekbin sample record and its free helpers. They cover default field values
 * and updateDerived, which fills key, transparent, position and distance from a camera list and an
 * image mode. They also cover pixelDirection on cube map and latitude-longitude images, and the
 * two sort orders. The helper sample builds a record on a 9 x 6 cube map, and the order tests tag
 * each record through its width field so that output sequences can be compared.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <type_traits>
#include <vector>

#include "foundation/Vekbin.h"

using Quorvel::Binary::vekbin;
using Quorvel::Binary::pixelDirection;

// A trivially copyable record keeps its value when its bytes are copied, as with memcpy.
static_assert(std::is_trivially_copyable_v<vekbin>);

namespace {

void expectPoint(const VekPoint& actual, float x, float y, float z, float tol = 1e-6f)
{
    EXPECT_NEAR(actual.x, x, tol);
    EXPECT_NEAR(actual.y, y, tol);
    EXPECT_NEAR(actual.z, z, tol);
}

// Builds a record on a 9 x 6 image, the cube map size the derived-value tests assume.
vekbin sample(uint8_t camera, uint16_t x, uint16_t y, double depth)
{
    vekbin v;
    v.camera = camera;
    v.x = x;
    v.y = y;
    v.depth = depth;
    v.width = 9;
    v.height = 6;
    return v;
}

} // namespace

TEST(Vekbin, ConstructedRecordIsOpaqueBlackStaticUnitBox)
{
    const vekbin v;
    EXPECT_EQ(v.colour.r, 0.0f);
    EXPECT_EQ(v.colour.g, 0.0f);
    EXPECT_EQ(v.colour.b, 0.0f);
    EXPECT_EQ(v.colour.a, 1.0f);
    expectPoint({v.rightColour.r, v.rightColour.g, v.rightColour.b}, 0, 0, 0, 0);
    expectPoint(v.normal, 0, 0, 0, 0);
    expectPoint(v.boxScale, 1, 1, 1, 0);
    expectPoint(v.velocity, 0, 0, 0, 0);
    expectPoint(v.position, 0, 0, 0, 0);
    EXPECT_FALSE(v.transpFlag);
    EXPECT_FALSE(v.cockpitFlag);
}

TEST(Vekbin, KeyPacksCameraRowColumn)
{
    vekbin v = sample(3, 7, 10, 1.0);
    // The key depends only on camera, row and column: 3 << 56 plus 10 << 32 plus 7 gives the
    // expected value.
    v.updateDerived({{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}}, 1);
    EXPECT_EQ(v.key, 216172825063456775ull);

    vekbin top = sample(255, 65535, 65535, 1.0);
    // At the top of every range each field fills its own bit slot without spilling; 256 camera
    // entries keep index 255 inside the list.
    top.updateDerived(std::vector<VekPoint>(256, VekPoint{0, 0, 0}), 1);
    EXPECT_EQ(top.key, 0xFF00FFFF0000FFFFull);
}

TEST(Vekbin, Transparency)
{
    struct Case {
        float alpha;
        bool flag;
        bool transparent;
    };
    // Any alpha below 1, even by one step, makes a record transparent, and so does transpFlag;
    // only alpha exactly 1 without the flag stays opaque.
    const Case cases[] = {
        {1.0f, false, false}, {0.99999994f, false, true}, {0.99999988f, false, true},
        {1.0f, true, true},   {0.5f, false, true}};
    for (const Case& c : cases) {
        vekbin v = sample(0, 4, 1, 1.0);
        v.colour.a = c.alpha;
        v.transpFlag = c.flag;
        v.updateDerived({{0, 0, 0}}, 1);
        EXPECT_EQ(v.transparent, c.transparent) << c.alpha << " " << c.flag;
    }
}

// Pixel (4, 1) of a 9 x 6 cube map is the centre of the +z face.
TEST(Vekbin, PositionAndDistanceFromCameraAndDepth)
{
    const std::vector<VekPoint> cameras = {{0, 0, 0}, {3, 4, 0}};
    vekbin v = sample(1, 4, 1, 12.0);
    // Camera 1 sits at (3, 4, 0) and the pixel looks along +z, so depth 12 gives (3, 4, 12); its
    // length 13 is both the returned value and the stored distance.
    EXPECT_FLOAT_EQ(v.updateDerived(cameras, 1), 13.0f);
    expectPoint(v.position, 3, 4, 12);
    EXPECT_EQ(v.distance, 13.0);

    vekbin atCamera = sample(1, 0, 0, 0.0);
    EXPECT_FLOAT_EQ(atCamera.updateDerived(cameras, 1), 5.0f);
    expectPoint(atCamera.position, 3, 4, 0, 0);
}

TEST(Vekbin, CameraBeyondTheListCountsAsCentre)
{
    vekbin v = sample(7, 4, 1, 2.0);
    // Camera 7 is past the one-entry list, so the origin takes its place: depth 2 along +z gives
    // (0, 0, 2) and distance 2, unaffected by the listed (9, 9, 9).
    EXPECT_FLOAT_EQ(v.updateDerived({{9, 9, 9}}, 1), 2.0f);
    expectPoint(v.position, 0, 0, 2);
}

TEST(PixelDirection, CubeMapIsAlwaysValid)
{
    // In cube map mode (last argument 1) every pixel gets a valid direction, and face centres give
    // exact axes.
    const auto centre = pixelDirection(4, 1, 9, 6, 1);
    EXPECT_TRUE(centre.valid);
    expectPoint(centre.direction, 0, 0, 1);
    const auto minusZ = pixelDirection(1, 4, 9, 6, 1); // centre of face 3
    EXPECT_TRUE(minusZ.valid);
    expectPoint(minusZ.direction, 0, 0, -1);
}

// 8 x 4 image: row 0 is the pole, rows 1 and 3 hold floor(sin(pi/4) 8) + 1 = 6
// pixels, row 2 all 8.
TEST(PixelDirection, LatitudeLongitude)
{
    struct Case {
        int32_t x, y;
        bool valid;
        VekPoint direction;
    };
    const float h = 0.70710677f;
    const Case cases[] = {
        {0, 0, false, {0, 1, 0}},  {5, 0, false, {0, 1, 0}},  // pole row
        {6, 1, false, {0, 1, 0}},  {7, 1, false, {0, 1, 0}},  // beyond the row, upper half
        {6, 3, false, {0, -1, 0}}, {7, 3, false, {0, -1, 0}}, // beyond the row, lower half
        {0, 1, true, {0, h, h}},
        {5, 1, true, {0.47132756f, h, 0.52711511f}}, // last pixel of a short row
        {0, 2, true, {0, 0, 1}},   {2, 2, true, {-1, 0, 0}},
        {4, 2, true, {0, 0, -1}},  {6, 2, true, {1, 0, 0}},
        {0, 3, true, {0, -h, h}},
    };
    for (const Case& c : cases) {
        // Mode 0 is latitude-longitude. Row 0 and pixels past a short row's end are invalid, but
        // they still return the pole of their half, +y above the equator and -y below. On row 2
        // longitude advances a quarter turn every 2 pixels, from +z at x = 0 through -x, -z and
        // +x.
        const auto r = pixelDirection(c.x, c.y, 8, 4, 0);
        EXPECT_EQ(r.valid, c.valid) << c.x << "," << c.y;
        expectPoint(r.direction, c.direction.x, c.direction.y, c.direction.z, 2e-6f);
    }
}

TEST(Vekbin, LatitudeLongitudeInvalidPixelStillGetsPosition)
{
    vekbin v = sample(0, 3, 0, 5.0);
    v.width = 8;
    v.height = 4;
    // Pixel (3, 0) lies on the pole row, so it is invalid, yet its direction (0, 1, 0) still
    // places the point: camera (1, 1, 1) plus depth 5 gives (1, 6, 1) and distance sqrt(38).
    EXPECT_FLOAT_EQ(v.updateDerived({{1, 1, 1}}, 0), std::sqrt(1.0f + 36.0f + 1.0f));
    expectPoint(v.position, 1, 6, 1);
}

TEST(Vekbin, Orders)
{
    auto make = [](uint64_t key, double distance, bool transparent, int tag) {
        vekbin v;
        v.key = key;
        v.distance = distance;
        v.transparent = transparent;
        v.width = tag;
        return v;
    };
    std::vector<vekbin> samples = {make(5, 2, false, 0), make(5, 1.5, true, 1), make(1, 9, false, 2),
                                   make(5, 1, false, 3), make(2, 3, true, 4),  make(7, 3, true, 5)};

    std::vector<vekbin> byKey = samples;
    Quorvel::Binary::sortByKey(byKey);
    std::vector<int> tags;
    for (const auto& v : byKey)
        tags.push_back(v.width);
    // Equal keys are ordered by ascending distance: the three key-5 records come out at distances
    // 1, 1.5 and 2, tags 3, 1 and 0.
    EXPECT_EQ(tags, (std::vector<int>{2, 4, 3, 1, 0, 5}));

    std::vector<vekbin> final = samples;
    Quorvel::Binary::sortForFinalFile(final);
    tags.clear();
    for (const auto& v : final)
        tags.push_back(v.width);
    // Opaque by key only (equal keys keep input order), then transparent
    // farthest first (equal distances keep input order).
    EXPECT_EQ(tags, (std::vector<int>{2, 0, 3, 4, 5, 1}));
}

// Many ties and long permutation cycles, against the library's stable sort
// with the documented comparisons.
TEST(Vekbin, OrdersAreStableOnLargeInputs)
{
    // Keys from 300 values, distances from seven values and about one record in three transparent
    // give many ties; width holds the input index, so any unstable swap shows.
    std::mt19937 random(3);
    std::vector<vekbin> samples(20000);
    for (size_t i = 0; i < samples.size(); ++i) {
        vekbin& v = samples[i];
        v.key = random() % 300;
        v.distance = static_cast<double>(random() % 7) * 0.5;
        v.transparent = random() % 3 == 0;
        v.width = static_cast<int32_t>(i);
    }
    auto tags = [](const std::vector<vekbin>& v) {
        std::vector<int32_t> t;
        for (const vekbin& s : v)
            t.push_back(s.width);
        return t;
    };
    std::vector<vekbin> expected = samples, actual = samples;
    std::stable_sort(expected.begin(), expected.end(), Quorvel::Binary::keyOrderLess);
    Quorvel::Binary::sortByKey(actual);
    EXPECT_EQ(tags(actual), tags(expected));

    expected = samples;
    actual = samples;
    std::stable_sort(expected.begin(), expected.end(), Quorvel::Binary::finalFileOrderLess);
    Quorvel::Binary::sortForFinalFile(actual);
    EXPECT_EQ(tags(actual), tags(expected));
}

TEST(Vekbin, NaNDistancesSortLast)
{
    // All three records keep the default key, so only distance decides, and the NaN lands after
    // both numbers.
    std::vector<vekbin> samples(3);
    samples[0].distance = std::nan("");
    samples[1].distance = 2.0;
    samples[2].distance = 1.0;
    Quorvel::Binary::sortByKey(samples);
    EXPECT_EQ(samples[0].distance, 1.0);
    EXPECT_EQ(samples[1].distance, 2.0);
    EXPECT_TRUE(std::isnan(samples[2].distance));
}
