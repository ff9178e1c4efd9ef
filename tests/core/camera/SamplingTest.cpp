/*
 * Tests the sampling helpers. Halton points come from a 64-bit index sum. Per-pixel seeds are
 * checked against a hand-written Mersenne Twister reference, and in the render phase the seed is
 * looked up through the current block's plaques. The closest-direction search over a cube-map
 * fetch map is checked too: the generated map, the mapped and computed searches, and a plain
 * reference (plainClosest) run over real and deliberately damaged maps, with both the
 * free-standing search and the context-bound one, which needs a phase begun first.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <set>

#include "camera/CubeMap.h"
#include "camera/Sampling.h"
#include "core/camera/CameraTestSupport.h"

namespace {

using namespace Quorvel::Camera;
using QuorvelTest::context;
using QuorvelTest::plaque;

TEST(SamplingPos, HaltonPairOfTheSum)
{
    struct Case {
        uint64_t a, b;
        float x, y;
    };
    // x is the base-3 radical inverse and y the base-5 one. For 13, 111 in base 3 gives 1/3 + 1/9
    // + 1/27 = 0.48148, and 23 in base 5 gives 3/5 + 2/25 = 0.68. For 2 + 3 = 5 the results are
    // 0.7778 and 0.04.
    const Case cases[] = {
        {0, 0, 0.0f, 0.0f},
        {1, 0, 0.33333334f, 0.2f},
        {2, 3, 0.7777778f, 0.04f},
        {0, 3, 0.11111112f, 0.6f},
        {13, 0, 0.4814815f, 0.68f}, // 13 = 111 in base 3, 23 in base 5
    };
    for (const Case& c : cases) {
        const VekPoint2 p = QvGetSamplingPos(c.a, c.b);
        EXPECT_FLOAT_EQ(p.x, c.x) << c.a << "+" << c.b;
        EXPECT_FLOAT_EQ(p.y, c.y) << c.a << "+" << c.b;
    }
    // The sum wraps like any unsigned 64-bit sum.
    const VekPoint2 wrapped = QvGetSamplingPos(std::numeric_limits<uint64_t>::max(), 2);
    // max + 2 wraps to 1, so the point equals the one for index 1.
    EXPECT_FLOAT_EQ(wrapped.x, 0.33333334f);
    EXPECT_FLOAT_EQ(wrapped.y, 0.2f);
}

// Written step by step from the generator's definition, without the
// library's arithmetic.
uint64_t referenceSeed(uint32_t camera, uint32_t x, uint32_t y)
{
    // The seed mixes pixel and camera in 64 bits and then keeps the low 32. With camera 0xFFFFFFFF
    // the camera term is 654·2^32 and drops out entirely.
    const uint32_t s = static_cast<uint32_t>((uint64_t{y} + 1) * (uint64_t{x} + 1) + 654 * (uint64_t{camera} + 1));
    std::mt19937 generator;
    generator.seed(s);
    // The skip is always between 20 and 54 (0–16 + 0–6 + 0–12 + 20).
    const unsigned skip = y % 17 + camera % 7 + x % 13 + 20;
    for (unsigned i = 0; i < skip; ++i)
        generator();
    const uint64_t d = generator(), e = generator(), f = generator();
    // Output f fills the low bits, e is shifted by 16 and d by 32. The parts overlap and are
    // combined by XOR, not concatenated.
    return f ^ (e * 65536) ^ (d * 4294967296ull);
}

TEST(Seed, MatchesAnIndependentMersenneTwister)
{
    const uint32_t cases[][3] = {
        {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {146, 3000, 1500}, {255, 5999, 3999},
        {6, 12, 16}, {7, 13, 17}, {0, 0xFFFFFFFFu, 0xFFFFFFFFu}, {0xFFFFFFFFu, 7, 9},
    };
    for (const auto& c : cases)
        EXPECT_EQ(GetSeed(c[0], c[1], c[2]), referenceSeed(c[0], c[1], c[2])) << c[0] << " " << c[1] << " " << c[2];

    // Camera 0 at pixel (0, 0): generator seeded with 655, 20 outputs skipped.
    std::mt19937 g(655);
    g.discard(20);
    const uint64_t d = g(), e = g(), f = g();
    // Shifts replace the multiplications of the reference; both give the same 64-bit value.
    EXPECT_EQ(GetSeed(0, 0, 0), f ^ (e << 16) ^ (d << 32));
    EXPECT_NE(GetSeed(0, 0, 0), GetSeed(0, 1, 0));
}

TEST(Seed, EveryDiscardCountOverManySeeds)
{
    // Cameras 0-6, x 0-12 and y 0-16 reach every discard count from 20 to 54;
    // the offsets move them to far-apart seeds.
    std::set<unsigned> skips;
    // The offsets push camera, x and y far from small values. The set of skips collected here must
    // still cover every count from 20 to 54.
    for (uint32_t offset : {0u, 1000u * 13 * 17 * 7, 0xFFFF0000u})
        for (uint32_t c = 0; c < 7; ++c)
            for (uint32_t x = 0; x < 13; ++x)
                for (uint32_t y = 0; y < 17; ++y) {
                    const uint32_t camera = c + 7 * (offset % 37), px = x + 13 * offset, py = y + 17 * (offset / 3);
                    skips.insert(py % 17 + camera % 7 + px % 13 + 20);
                    ASSERT_EQ(GetSeed(camera, px, py), referenceSeed(camera, px, py)) << camera << " " << px << " " << py;
                }
    EXPECT_EQ(skips.size(), 35u);
    EXPECT_EQ(*skips.begin(), 20u);
    EXPECT_EQ(*skips.rbegin(), 54u);

    std::mt19937_64 random(5);
    for (int i = 0; i < 20000; ++i) {
        // The camera takes the low 8 bits, x a 13-bit range and y the top 24 bits of one random
        // word.
        const uint64_t r = random();
        const uint32_t camera = static_cast<uint32_t>(r & 0xFF), x = static_cast<uint32_t>(r >> 8) % 8192,
                       y = static_cast<uint32_t>(r >> 40);
        ASSERT_EQ(GetSeed(camera, x, y), referenceSeed(camera, x, y)) << camera << " " << x << " " << y;
    }
}

TEST(Seed, OfADetectionPlaque)
{
    // The plaque's seed comes from its camera, x and y; its fourth field has no effect.
    EXPECT_EQ(GetSeed(plaque(17, 1234, 567, 2)), GetSeed(17, 1234, 567));
}

class SeedPhaseTest : public QuorvelTest::PhaseTest {};

TEST_F(SeedPhaseTest, OutsideTheRenderPhaseCameraZeroAtThePixel)
{
    // Outside a render phase the coordinates are truncated to a pixel and camera 0 is used: (3.7,
    // 5.2) gives pixel (3, 5).
    EXPECT_EQ(QvGetSeed(3.7, 5.2), GetSeed(0, 3, 5)); // no phase
    beginDetection();
    EXPECT_EQ(QvGetSeed(3.7, 5.2), GetSeed(0, 3, 5));
    EXPECT_EQ(QvGetSeed(311.99, 0.0), GetSeed(0, 311, 0));
}

TEST_F(SeedPhaseTest, RenderPhaseSeedOfThePlaque)
{
    std::vector<Quorvel::BinIO::DetectPlaqueInfo> plaques(8, plaque(0, 0, 0));
    plaques[7] = plaque(5, 6, 7);
    plaques.push_back(plaque(9, 100, 200));
    plaques.push_back(plaque(10, 101, 201));
    plaques.push_back(plaque(11, 102, 202));
    // Plaque index = 8 + 4·row + column. (0.5, 0.5) gives plaque 8, (1.5, 0.9) plaque 9 and (2, 0)
    // plaque 10; (3, 1) gives 15, past the 11 entries, so the seed falls back to camera 0 at the
    // pixel.
    configureRender(plaques); // block 1 of a 4 x 2 image: plaques 8 to 15
    EXPECT_EQ(QvGetSeed(0.5, 0.5), GetSeed(9, 100, 200));
    EXPECT_EQ(QvGetSeed(1.5, 0.9), GetSeed(10, 101, 201));
    EXPECT_EQ(QvGetSeed(2.0, 0.0), GetSeed(11, 102, 202));
    // Beyond the list, and coordinates that reach no plaque.
    EXPECT_EQ(QvGetSeed(3.0, 1.0), GetSeed(0, 3, 1));
    // 1e12 truncates to its low 32 bits and reaches no plaque. NaN is read as x = 0; row 1 then
    // gives index 12, still past the list.
    EXPECT_EQ(QvGetSeed(1e12, 0.0), GetSeed(0, static_cast<uint32_t>(uint64_t{1000000000000} & 0xFFFFFFFFu), 0));
    EXPECT_EQ(QvGetSeed(std::numeric_limits<double>::quiet_NaN(), 1.0), GetSeed(0, 0, 1));
    // Only the plaque number is checked: x = -5 on row 1 reaches plaque 7.
    EXPECT_EQ(QvGetSeed(-5.0, 1.0), GetSeed(5, 6, 7));
    // -9 on row 0 gives index -1, which reaches no plaque, so x is taken as the unsigned
    // 0xFFFFFFF7.
    EXPECT_EQ(QvGetSeed(-9.0, 0.0), GetSeed(0, 0xFFFFFFF7u, 0));

    context().currentBlock = {};
    log.clear();
    // With the block unset, the lookup throws and logs the unset-value message once.
    EXPECT_THROW(QvGetSeed(0.5, 0.5), std::exception);
    EXPECT_EQ(log.messages(), std::vector<std::string>{"[Quorvel] Accessing value that has not been set"});
}

TEST(FetchMap, PixelCentreDirectionsRowMajor)
{
    const auto map = generateFetchMap(9, 6);
    ASSERT_EQ(map.size(), 54u);
    // In a 9 × 6 image each face is 3 × 3 pixels in a 3 × 2 layout, so pixel (4, 1) is the middle
    // of the top-centre face.
    QuorvelTest::expectPoint(map[1 * 9 + 4], 0, 0, 1); // centre of +z
    EXPECT_LT(map[4 * 9 + 1].z, -0.999999f);           // centre of -z
    EXPECT_LT(map[1 * 9 + 7].x, -0.999999f);           // centre of -x
    EXPECT_GT(map[4 * 9 + 4].y, 0.999999f);            // centre of +y
    for (size_t i = 0; i < map.size(); ++i) {
        const VekPoint& d = map[i];
        EXPECT_NEAR(d.x * d.x + d.y * d.y + d.z * d.z, 1.0f, 1e-6f) << i;
        // Every entry is the unit direction at the pixel centre ((x + 0.5)/W, (y + 0.5)/H), stored
        // row-major.
        EXPECT_TRUE(QuorvelTest::sameVector(d, cubeMapDirection((i % 9 + 0.5f) / 9, (i / 9 + 0.5f) / 6))) << i;
    }
    EXPECT_TRUE(generateFetchMap(0, 6).empty());
}

TEST(ClosestDirection, EveryPixelFindsItself)
{
    constexpr uint64_t W = 24, H = 16;
    const auto map = generateFetchMap(W, H);
    for (uint64_t y = 0; y < H; ++y)
        for (uint64_t x = 0; x < W; ++x) {
            const VekPoint d = map[y * W + x];
            VekPoint out{};
            int32_t ox = -1, oy = -1;
            // With radius 2 each pixel's own direction wins, and the computed search lands on the
            // same pixel.
            ASSERT_TRUE(getClosestCamDirXYWithFetchMap(d, W, H, map, out, ox, oy, 2));
            ASSERT_EQ(ox, static_cast<int32_t>(x));
            ASSERT_EQ(oy, static_cast<int32_t>(y));
            ASSERT_TRUE(QuorvelTest::sameVector(out, d));
            ASSERT_TRUE(getClosestCamDirXY(d, W, H, out, ox, oy));
            ASSERT_EQ(ox, static_cast<int32_t>(x));
            ASSERT_EQ(oy, static_cast<int32_t>(y));
        }
}

TEST(ClosestDirection, ComputedAndMappedSearchesAgree)
{
    constexpr uint64_t W = 312, H = 208;
    const auto map = generateFetchMap(W, H);
    std::mt19937 random(7);
    std::uniform_real_distribution<float> coordinate(-1.0f, 1.0f);
    for (int i = 0; i < 500; ++i) {
        const VekPoint d = Quorvel::Utils::normalize({coordinate(random), coordinate(random), coordinate(random)});
        VekPoint a{}, b{};
        int32_t ax = 0, ay = 0, bx = 0, by = 0;
        ASSERT_TRUE(getClosestCamDirXYWithFetchMap(d, W, H, map, a, ax, ay, 2));
        ASSERT_TRUE(getClosestCamDirXY(d, W, H, b, bx, by));
        ASSERT_EQ(ax, bx) << i;
        ASSERT_EQ(ay, by) << i;
        ASSERT_TRUE(QuorvelTest::sameVector(a, b)) << i;
        // Nothing in the neighbourhood is closer.
        const double best = double(d.x) * a.x + double(d.y) * a.y + double(d.z) * a.z;
        for (int dy = -2; dy <= 2; ++dy)
            for (int dx = -2; dx <= 2; ++dx) {
                // Columns are clamped and rows outside the image are skipped, the same
                // neighbourhood the search scans.
                const int64_t x = std::clamp<int64_t>(ax + dx, 0, W - 1), y = ay + dy;
                if (y < 0 || y >= static_cast<int64_t>(H))
                    continue;
                const VekPoint& c = map[y * W + x];
                ASSERT_LE(double(d.x) * c.x + double(d.y) * c.y + double(d.z) * c.z, best);
            }
    }
}

TEST(ClosestDirection, CornerDirectionStaysInsideTheImage)
{
    constexpr uint64_t W = 312, H = 208;
    const auto map = generateFetchMap(W, H);
    // Cube corners lie on face borders; the result must still be a pixel inside the image with a
    // direction within about 8° of the input.
    for (const VekPoint corner : {VekPoint{1, 1, 1}, VekPoint{-1, -1, -1}, VekPoint{1, -1, -1}, VekPoint{-1, 1, 1}}) {
        const VekPoint d = Quorvel::Utils::normalize(corner);
        VekPoint out{};
        int32_t x = -1, y = -1;
        EXPECT_TRUE(getClosestCamDirXYWithFetchMap(d, W, H, map, out, x, y, 2));
        EXPECT_GE(x, 0);
        EXPECT_LT(x, static_cast<int32_t>(W));
        EXPECT_GE(y, 0);
        EXPECT_LT(y, static_cast<int32_t>(H));
        EXPECT_GT(Quorvel::Utils::dot(out, d), 0.99f);
    }
}

// Direction +x on a 2 x 2 map lands on pixel (0, 1): with radius 1 the
// search reads row 0 and row 1, columns 0, 0 (clamped) and 1.
TEST(ClosestDirection, BorderClampingTiesAndSkippedCandidates)
{
    const VekPoint d{1, 0, 0};
    const VekPoint zero{0, 0, 0};
    struct Case {
        const char* name;
        std::vector<VekPoint> map; // row-major 2 x 2
        bool found;
        int32_t x, y;
    };
    // Candidates are scanned row by row from -r to +r with a strict greater-than, so the first of
    // equal scores stays. The best score starts at -1, so an exactly opposite direction never
    // counts and nothing is found.
    const Case cases[] = {
        {"ties keep the first", {{1, 0, 0}, {1, 0, 0}, {1, 0, 0}, {1, 0, 0}}, true, 0, 0},
        {"best wins", {{0, 0, 1}, {0.6f, 0.8f, 0}, {0.8f, 0.6f, 0}, {0, 1, 0}}, true, 0, 1},
        {"near-zero skipped", {zero, {0.00009f, 0, 0}, {0, 1, 0}, {1, 0, 0}}, true, 1, 1},
        {"opposite never beats the start", {{-1, 0, 0}, {-1, 0, 0}, {-1, 0, 0}, {-1, 0, 0}}, false, 0, 1},
        {"nothing usable", {zero, zero, zero, zero}, false, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VekPoint out{9, 9, 9};
        int32_t x = -1, y = -1;
        EXPECT_EQ(getClosestCamDirXYWithFetchMap(d, 2, 2, c.map, out, x, y, 1), c.found);
        EXPECT_EQ(x, c.x);
        EXPECT_EQ(y, c.y);
        // Even when nothing is found, the outputs hold the start pixel and its map entry.
        EXPECT_TRUE(QuorvelTest::sameVector(out, c.map[y * 2 + x]));
    }
}

TEST(ClosestDirection, RadiusZeroAndMapsThatDoNotFit)
{
    const std::vector<VekPoint> map = {{0, 0, 1}, {0, 0, 1}, {0.5f, 0, 0}, {1, 0, 0}};
    VekPoint out{};
    int32_t x = -1, y = -1;
    // Radius 0 reads only the start pixel (0, 1), whose 0.5 score beats the initial -1.
    EXPECT_TRUE(getClosestCamDirXYWithFetchMap({1, 0, 0}, 2, 2, map, out, x, y, 0));
    EXPECT_EQ(x, 0);
    EXPECT_EQ(y, 1);

    // Too small a map, or an empty image, is refused before any read.
    x = y = -1;
    // 4 entries over a width of 2 make 2 rows, fewer than the 3 asked for. The outputs stay at -1
    // in all three refused calls.
    EXPECT_FALSE(getClosestCamDirXYWithFetchMap({1, 0, 0}, 2, 3, map, out, x, y, 2));
    EXPECT_FALSE(getClosestCamDirXYWithFetchMap({1, 0, 0}, 0, 2, map, out, x, y, 2));
    EXPECT_FALSE(getClosestCamDirXY({1, 0, 0}, 2, 0, out, x, y));
    EXPECT_EQ(x, -1);
    EXPECT_EQ(y, -1);
    // A huge radius only repeats clamped candidates.
    EXPECT_TRUE(getClosestCamDirXYWithFetchMap({1, 0, 0}, 2, 2, map, out, x, y, ~uint64_t{0}));
    EXPECT_EQ(x, 1);
    EXPECT_EQ(y, 1);
}

// The search as defined, written plainly: every output written as soon as a
// candidate beats the best so far.
bool plainClosest(const VekPoint& d, uint64_t W, uint64_t H, const std::vector<VekPoint>& map, VekPoint& outDir,
                  int32_t& outX, int32_t& outY, uint64_t radius)
{
    // Dividing the map size by W avoids overflowing W·H.
    if (W == 0 || H == 0 || map.size() / W < H)
        return false;
    const VekPoint2 uv = cubeMapPosition(d);
    // The coordinate is rounded to the nearest pixel, clamped to [0, size-1] (NaN goes to 0
    // through the negated test), and returned as that pixel's centre.
    auto snap = [](float coordinate, uint64_t size) {
        float p = std::round(coordinate * static_cast<float>(size));
        if (!(p >= 0.0f))
            p = 0.0f;
        if (p > static_cast<float>(size - 1))
            p = static_cast<float>(size - 1);
        return (p + 0.5f) / static_cast<float>(size);
    };
    auto index = [](float value, uint64_t size) -> int64_t {
        if (!(value >= 0.0f))
            return 0;
        return std::min<int64_t>(static_cast<int64_t>(value), static_cast<int64_t>(size) - 1);
    };
    // The factor is the largest float below 1. It trims the product, which is truncated to an
    // index and clamped again.
    const int64_t cx = index(snap(uv.x, W) * static_cast<float>(W) * 0.99999988f, W);
    const int64_t cy = index(snap(uv.y, H) * static_cast<float>(H) * 0.99999988f, H);
    outX = static_cast<int32_t>(cx);
    outY = static_cast<int32_t>(cy);
    // The start pixel is written before the scan, so the outputs are defined even when no
    // candidate is found.
    outDir = map[cy * W + cx];
    // At most 64 pixels either way, so a huge radius cannot overflow the loop bounds.
    const int64_t r = static_cast<int64_t>(std::min<uint64_t>(radius, 64));
    bool found = false;
    double best = -1.0;
    for (int64_t i = -r; i <= r; ++i) {
        const int64_t row = cy + i;
        if (row < 0 || row >= static_cast<int64_t>(H))
            continue;
        for (int64_t j = -r; j <= r; ++j) {
            const int64_t column = std::min<int64_t>(std::max<int64_t>(0, cx + j), W - 1);
            const VekPoint c = map[row * W + column];
            // Entries with all three components under 0.0001 are skipped, so zero and near-zero
            // map entries never win.
            if (std::fabs(c.x) < 0.0001f && std::fabs(c.y) < 0.0001f && std::fabs(c.z) < 0.0001f)
                continue;
            const double score = double(d.x) * c.x + double(d.y) * c.y + double(d.z) * c.z;
            if (score > best) {
                best = score;
                outX = static_cast<int32_t>(column);
                outY = static_cast<int32_t>(row);
                outDir = c;
                found = true;
            }
        }
    }
    return found;
}

// Directions at and around pixel borders, face edges and corners, random
// ones, degenerate ones; real fetch maps and maps with ties and near-zero
// entries.
TEST(ClosestDirection, AgreesWithThePlainSearchEverywhere)
{
    std::mt19937 random(17);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    std::uniform_int_distribution<int> pick(0, 7);
    const std::pair<uint64_t, uint64_t> sizes[] = {{312, 208}, {9, 6}, {3, 2}, {2, 2}, {1, 1}, {31, 7}};
    size_t compared = 0;
    for (const auto& [W, H] : sizes) {
        std::vector<std::vector<VekPoint>> maps{generateFetchMap(W, H)};
        std::vector<VekPoint> odd = maps[0];
        // About half the entries are damaged: zeroed, made near-zero, copied from entry 0 to make
        // ties, or replaced by random non-unit vectors.
        for (VekPoint& c : odd) {
            switch (pick(random)) {
            case 0: c = {0.0f, 0.0f, 0.0f}; break;
            case 1: c = {0.00009f, -0.00009f, 0.0f}; break;
            case 2: c = odd[0]; break; // ties
            case 3: c = {unit(random), unit(random), unit(random)}; break;
            default: break;
            }
        }
        maps.push_back(odd);

        std::vector<VekPoint> directions;
        // The grid runs to W and H inclusive, so directions at pixel borders and at the image
        // edges are covered, each also nudged one ulp both ways.
        for (uint64_t y = 0; y <= H; ++y)
            for (uint64_t x = 0; x <= W; ++x) {
                const VekPoint d = cubeMapDirection(static_cast<float>(x) / W, static_cast<float>(y) / H);
                directions.push_back(d);
                for (int k = 0; k < 2; ++k)
                    directions.push_back({std::nextafter(d.x, k ? 2.0f : -2.0f), std::nextafter(d.y, k ? -2.0f : 2.0f),
                                          std::nextafter(d.z, k ? 2.0f : -2.0f)});
            }
        for (int i = 0; i < 3000; ++i)
            directions.push_back(Quorvel::Utils::normalize({unit(random), unit(random), unit(random)}));
        // The 27 lattice points include the zero vector and face, edge and corner directions.
        for (float a : {-1.0f, 0.0f, 1.0f})
            for (float b : {-1.0f, 0.0f, 1.0f})
                for (float c : {-1.0f, 0.0f, 1.0f})
                    directions.push_back({a, b, c});
        directions.push_back({std::numeric_limits<float>::quiet_NaN(), 0.0f, 1.0f});
        directions.push_back({std::numeric_limits<float>::infinity(), 0.0f, 1.0f});

        for (const auto& map : maps)
            for (const VekPoint& d : directions)
                for (uint64_t radius : {uint64_t{0}, uint64_t{1}, uint64_t{2}, uint64_t{3}}) {
                    VekPoint a{7, 7, 7}, b{7, 7, 7};
                    int32_t ax = -5, ay = -5, bx = -5, by = -5;
                    const bool fa = getClosestCamDirXYWithFetchMap(d, W, H, map, a, ax, ay, radius);
                    const bool fb = plainClosest(d, W, H, map, b, bx, by, radius);
                    ASSERT_EQ(fa, fb) << W << "x" << H << " " << d.x << " " << d.y << " " << d.z;
                    ASSERT_EQ(ax, bx);
                    ASSERT_EQ(ay, by);
                    // NaN directions can copy NaN into the output, which sameVector cannot match,
                    // so both NaN counts as agreement.
                    ASSERT_TRUE(QuorvelTest::sameVector(a, b) || (std::isnan(a.x) && std::isnan(b.x)));
                    ++compared;
                }
    }
    // Guards against the loops silently shrinking.
    EXPECT_GT(compared, 100000u);
}

class ContextSearchTest : public QuorvelTest::PhaseTest {};

// The context's search skips the near-zero test, its map being all unit
// directions: the same answers as the plain search over that map, at pixel
// borders (in the image and on its edges) and elsewhere.
TEST_F(ContextSearchTest, AgreesWithThePlainSearchOverTheContextMap)
{
    // Begin gives the context a 312 × 208 map, which the test rebuilds for the reference; the
    // context search behaves as radius 2.
    beginDetection();
    constexpr uint64_t W = 312, H = 208;
    const auto map = generateFetchMap(W, H);
    std::vector<VekPoint> directions;
    for (uint64_t y = 0; y <= H; ++y)
        for (uint64_t x = 0; x <= W; ++x) {
            const VekPoint d = cubeMapDirection(static_cast<float>(x) / W, static_cast<float>(y) / H);
            directions.push_back(d);
            directions.push_back({std::nextafter(d.x, 2.0f), std::nextafter(d.y, -2.0f), d.z});
        }
    std::mt19937 random(29);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    for (int i = 0; i < 20000; ++i)
        directions.push_back(Quorvel::Utils::normalize({unit(random), unit(random), unit(random)}));
    for (const VekPoint& d : directions) {
        VekPoint a{7, 7, 7}, b{7, 7, 7};
        int32_t ax = -5, ay = -5, bx = -5, by = -5;
        ASSERT_EQ(getClosestCamDirXY(d, a, ax, ay), plainClosest(d, W, H, map, b, bx, by, 2));
        ASSERT_EQ(ax, bx) << d.x << " " << d.y << " " << d.z;
        ASSERT_EQ(ay, by);
        ASSERT_TRUE(QuorvelTest::sameVector(a, b));
    }
}

TEST_F(ContextSearchTest, UsesTheContextFetchMap)
{
    Quorvel::Phase::QvInitPhase(Quorvel::Phase::Detect, Quorvel::Util::RE_VRay);
    VekPoint out{};
    int32_t x = 0, y = 0;
    // Init leaves the context map empty, so the context search throws instead of reading it.
    EXPECT_THROW(getClosestCamDirXY({0, 0, 1}, out, x, y), std::exception);

    beginDetection();
    const auto map = generateFetchMap(312, 208);
    const VekPoint d = Quorvel::Utils::normalize({0.3f, -0.2f, 0.9f});
    VekPoint expected{};
    int32_t ex = 0, ey = 0;
    ASSERT_TRUE(getClosestCamDirXYWithFetchMap(d, 312, 208, map, expected, ex, ey, 2));
    ASSERT_TRUE(getClosestCamDirXY(d, out, x, y));
    EXPECT_EQ(x, ex);
    EXPECT_EQ(y, ey);
    EXPECT_TRUE(QuorvelTest::sameVector(out, expected));
}

} // namespace
