/*
 * Checks how the camera set is built and used: default positions, priorities and face masks; the
 * scaled, offset, draft, all-direction and no-centre variants; the set a version 9.0 header reader
 * rebuilds; and the transform of camera positions into world space. It also pins three helpers
 * against plain or worked answers: the ray–sphere hit, the depth far-apart test and the eye-shift
 * factor. The fixture tests drive the phase lifecycle. Begin must leave the context's camera
 * vectors, world positions and fetch map filled and point the shared rendering context at them,
 * and init must empty them again. The shared rendering context is global, so tests that change it
 * reset it before they end.
 */
#include <gtest/gtest.h>

#include <bitset>
#include <cmath>
#include <limits>
#include <random>

#include "camera/CameraSet.h"
#include "camera/RenderingContext.h"
#include "camera/Sampling.h"
#include "core/camera/CameraTestSupport.h"
#include "core/io/QvlTestFile.h"
#include "io/QvlRenderHeader.h"

namespace {

using namespace Quorvel::Camera;
using QuorvelTest::context;
using QuorvelTest::expectPoint;

TEST(CameraPriorityTable, SpotValuesAndHighestCamera)
{
    // Spot checks pin a dozen entries; the sum catches a change elsewhere in the table that no
    // spot check covers.
    const auto& table = cameraPriorityTable();
    const std::pair<int, float> spots[] = {{0, 9},    {12, 0},   {31, 18},  {58, 30},  {127, 21}, {128, 6},
                                           {146, 34}, {155, 0},  {170, 34}, {219, 0},  {232, 31}, {255, 6}};
    for (const auto& [index, value] : spots)
        EXPECT_EQ(table[index], value) << index;
    float sum = 0;
    for (float p : table)
        sum += p;
    EXPECT_EQ(sum, 4964.0f);
}

TEST(CameraSet, DefaultPlacement)
{
    const CameraSet set = makeCameraSet({});
    ASSERT_EQ(set.positions.size(), 256u);
    ASSERT_EQ(set.priorities.size(), 256u);
    ASSERT_EQ(set.faceMasks.size(), 256u);

    struct Case {
        int index;
        VekPoint position;
        float priority;
        uint32_t mask;
    };
    // Apart from index 146, each expected priority is the table entry plus one: index 0 has table
    // value 9 and priority 10, and index 128 has 6 and 7. Index 146 is the camera at the origin,
    // with priority 0 and every face bit set.
    const Case cases[] = {
        {0, {-50, 15, -50}, 10, kFaceMinusZ | kFaceMinusX},
        {1, {-37.5f, 15, -50}, 19, kFaceMinusZ},
        {8, {-50, 5, -50}, 8, kFaceMinusZ | kFaceMinusX},
        {16, {-50, -5, -50}, 11, kFaceMinusZ | kFaceMinusX},
        {24, {-50, -15, -50}, 10, kFaceMinusZ | kFaceMinusX},
        {32, {50, 15, -50}, 10, kFaceMinusZ | kFacePlusX},
        {64, {50, 15, 50}, 10, kFacePlusX | kFacePlusZ},
        {96, {-50, 15, 50}, 10, kFacePlusZ | kFaceMinusX},
        {128, {-50, 25, 50}, 7, kFacePlusZ | kFaceMinusX | kFacePlusY},
        {135, {50, 25, 50}, 7, kFacePlusX | kFacePlusZ | kFacePlusY},
        {146, {0, 0, 0}, 0, kAllFaces},
        {192, {-50, -25, -50}, 7, kFaceMinusZ | kFaceMinusX | kFaceMinusY},
        {200, {-50, -25, -35.714287f}, 16, kFaceMinusX | kFaceMinusY},
        {255, {50, -25, 50}, 7, kFacePlusX | kFacePlusZ | kFaceMinusY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        expectPoint(set.positions[c.index], c.position.x, c.position.y, c.position.z);
        EXPECT_EQ(set.priorities[c.index], c.priority);
        EXPECT_EQ(set.faceMasks[c.index], c.mask);
    }
    // Every camera except 146 follows the table-plus-one rule, not only the sampled ones.
    for (int i = 0; i < 256; ++i) {
        if (i != 146) {
            EXPECT_EQ(set.priorities[i], cameraPriorityTable()[i] + 1.0f) << i;
        }
    }
}

TEST(CameraSet, CamerasPerFace)
{
    // 52 cameras on each side face (32 own, 4 from a neighbour ring, 8 from
    // each cap grid), 64 on each cap; the centre camera counts on every face.
    const CameraSet set = makeCameraSet({});
    // A camera counts once for each face bit set in its mask, so cameras on an edge or a corner
    // count on several faces.
    const std::pair<uint32_t, int> expected[] = {{kFaceMinusZ, 53}, {kFacePlusX, 53}, {kFacePlusZ, 53},
                                                 {kFaceMinusX, 53}, {kFacePlusY, 64}, {kFaceMinusY, 65}};
    for (const auto& [bit, count] : expected) {
        int n = 0;
        for (uint32_t mask : set.faceMasks)
            n += (mask & bit) != 0;
        EXPECT_EQ(n, count) << bit;
    }
}

TEST(CameraSet, PlacementInTheZoneOfView)
{
    CameraPlacement placement;
    placement.zovScaling = {2.0f, 1.0f, 0.5f};
    placement.renderScale = 2.0f;
    placement.offsetRight = 1;
    placement.offsetTop = -2;
    placement.offsetBack = 3;
    // The centre camera at index 146 starts at the origin, so its result (100, -100, 75) is the
    // offset part alone. The placement maps position 0 from (-50, 15, -50) to (50, -85, 62.5).
    const CameraSet set = makeCameraSet(placement);
    expectPoint(set.positions[0], 50.0f, -85.0f, 62.5f);
    expectPoint(set.positions[146], 100.0f, -100.0f, 75.0f);
    expectPoint(set.positions[255], 150.0f, -125.0f, 87.5f);
}

TEST(CameraSet, DraftKeepsOneCameraAtTheOrigin)
{
    CameraPlacement placement;
    placement.draft = true;
    placement.offsetRight = 4; // the draft scaling of zero cancels offsets too
    const CameraSet set = makeCameraSet(placement);
    ASSERT_EQ(set.positions.size(), 1u);
    ASSERT_EQ(set.priorities.size(), 1u);
    ASSERT_EQ(set.faceMasks.size(), 1u);
    expectPoint(set.positions[0], 0, 0, 0);
    // In the draft set the single camera gets priority 10, the same value camera 0 has in the
    // default set.
    EXPECT_EQ(set.priorities[0], 10.0f);
    EXPECT_EQ(set.faceMasks[0], kAllFaces);
}

TEST(CameraSet, InsideTheBoxEveryCameraSeesEverything)
{
    CameraPlacement placement;
    // allDirections only widens the masks; positions stay as in the default set, so camera 0 is
    // still at (-50, 15, -50).
    placement.allDirections = true;
    const CameraSet set = makeCameraSet(placement);
    ASSERT_EQ(set.faceMasks.size(), 256u);
    for (uint32_t mask : set.faceMasks)
        EXPECT_EQ(mask, kAllFaces);
    expectPoint(set.positions[0], -50, 15, -50);
}

TEST(CameraSet, WithoutCentreCamera)
{
    // Without the centre camera, index 146 is an ordinary +Y camera. Priorities are the bare table
    // values, with no +1, so index 146 gets 34.
    const CameraSet set = makeCameraSetWithoutCentre({});
    ASSERT_EQ(set.positions.size(), 256u);
    expectPoint(set.positions[146], -21.428572f, 25.0f, 21.428572f);
    EXPECT_EQ(set.faceMasks[146], kFacePlusY);
    for (int i = 0; i < 256; ++i)
        EXPECT_EQ(set.priorities[i], cameraPriorityTable()[i]) << i;
}

TEST(CameraSet, HeaderWithoutCameraTable)
{
    // Version 9.0 files carry no camera table: the reader builds the set.
    QuorvelTest::TempDir dir;
    // Only box scale, global scale and an x offset are given; the reader must fill in the camera
    // set from them.
    const std::string path = dir.write(
        "v90.qvl", QuorvelTest::qvlFileBytes(R"({"boxScaleX":1.0,"boxScaleY":0.5,"boxScaleZ":1.0,)"
                                             R"("globalScale":2.0,"camOffsetX":1})",
                                             9, 0));
    Quorvel::BinIO::header_v09 header;
    // The reader reports success with 0.
    ASSERT_EQ(Quorvel::BinIO::qvlReader_v9(path, header), 0);
    ASSERT_EQ(header.cameraPositions.size(), 256u);
    ASSERT_EQ(header.cameraPriorities.size(), 256u);
    ASSERT_EQ(header.cameraFaceMasks.size(), 256u);
    expectPoint(header.cameraPositions[0], 25.0f, 7.5f, -25.0f);
    // The rebuilt set has no centre camera: index 146 has the bare table value 34 and only +Y, as
    // makeCameraSetWithoutCentre gives.
    EXPECT_EQ(header.cameraPriorities[146], 34.0f);
    EXPECT_EQ(header.cameraFaceMasks[146], kFacePlusY);
}

TEST(CameraSet, WorldPositions)
{
    // Rows act as images of the basis vectors with row 3 as translation. (1, 2, 3) maps to
    // 1·(0,1,0) + 2·(-1,0,0) + 3·(0,0,1) + (10,20,30) = (8, 21, 33), and the origin maps to the
    // translation alone.
    VekMatrix4 m = Quorvel::Utils::identityMatrix();
    m[0][0] = 0.0f; // x' = -y, y' = x, then translated
    m[0][1] = 1.0f;
    m[1][0] = -1.0f;
    m[1][1] = 0.0f;
    m[3] = {10.0f, 20.0f, 30.0f, 1.0f};
    const auto world = cameraWorldPositions({{1, 2, 3}, {0, 0, 0}}, m);
    ASSERT_EQ(world.size(), 2u);
    expectPoint(world[0], 8.0f, 21.0f, 33.0f);
    expectPoint(world[1], 10.0f, 20.0f, 30.0f);
}

TEST(RaySphere, HitsAtOrAheadOfTheOrigin)
{
    struct Case {
        VekPoint origin, direction, centre;
        float radius;
        bool hit;
    };
    // A start inside the sphere or on its surface counts as a hit. A tangent ray, at distance
    // exactly equal to the radius, does not.
    const Case cases[] = {
        {{0, 0, 0}, {0, 0, 1}, {0, 0, 10}, 1, true},   // ahead
        {{0, 0, 0}, {0, 0, 1}, {0, 0, -10}, 1, false}, // behind
        {{0, 0, 0}, {0, 0, 1}, {0, 0, 0}, 1, true},    // origin inside
        {{1, 0, 0}, {1, 0, 0}, {0, 0, 0}, 1, true},    // on the surface, leaving
        {{0, 0, 0}, {0, 0, 1}, {1, 0, 10}, 1, false},  // grazing: no hit
        {{0, 0, 0}, {0, 0, 1}, {3, 0, 10}, 1, false},  // missing
    };
    for (const Case& c : cases)
        EXPECT_EQ(raySphereHit(c.origin, c.direction, c.centre, c.radius), c.hit)
            << c.centre.x << " " << c.centre.z;
}

TEST(DepthsFarApart, RelativeGapThenAngle)
{
    struct Case {
        double p, q, h;
        float W;
        bool farApart;
    };
    // The first test is strict: 10 vs 11 is a gap of exactly 10 % of 11... of the larger depth and
    // does not count. For 10 vs 10.5 at h = 100 the atan difference is about 0.0049 rad, above
    // pi/4000 ≈ 0.00079 but below pi/10 ≈ 0.31. For 0 vs 0 both tests give zero, so the answer is
    // false.
    const Case cases[] = {
        {10, 12, 100, 4000, true},      // more than 10 % apart
        {10, 11, 1e9, 4000, false},     // exactly 10 %, angle negligible
        {10, 10.5, 100, 4000, true},    // close in depth, wide in angle
        {10, 10.5, 100, 10, false},     // same angle on a coarse image
        {10, 10.001, 100, 4000, false}, // same surface
        {0, 0, 100, 4000, false},
        {-10, 10, 100, 4000, true},
        // An angle just above pi / 4000 in double precision but below the
        // bound of the single-precision pi.
        {1, 1.001572031337769, 1, 4000, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(depthsFarApart(c.p, c.q, c.h, c.W), c.farApart) << c.p << " " << c.q << " " << c.W;
}

// The test as defined, atans always taken: depthsFarApart must give its answer
// on every input.
bool plainFarApart(double p, double q, double h, float W)
{
    // The relative gap is measured against the larger magnitude, so {-10, 10} gives 20 > 1 and is
    // far apart.
    if (std::fabs(p - q) > 0.1 * std::fmax(std::fabs(p), std::fabs(q)))
        return true;
    constexpr float kPi = 3.1415927f;
    // The bound is divided in float and then widened, so it matches the single-precision bound and
    // not pi/W in double.
    return std::fabs(std::atan(q / h) - std::atan(p / h)) > static_cast<double>(kPi / W);
}

TEST(DepthsFarApart, AgreesWithTheAtansOnBordersAndOddInputs)
{
    // Fixed seeds keep the walked borders the same on every run.
    std::mt19937_64 random(3);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const float widths[] = {312.0f, 624.0f, 4000.0f, 2.0f, 0.37f, 1e7f};
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    size_t cases = 0, farApart = 0;
    // An ASSERT inside the lambda returns only from the lambda, so a failing case is reported but
    // the loops keep running.
    auto check = [&](double p, double q, double h, float W) {
        ++cases;
        const bool expected = plainFarApart(p, q, h, W);
        farApart += expected;
        ASSERT_EQ(depthsFarApart(p, q, h, W), expected) << std::hexfloat << p << " " << q << " " << h << " " << W;
    };
    // Around each border: the angle at the limit, and the two bounds the
    // shortcuts compare with it, each walked a few ulps either way.
    for (int trial = 0; trial < 20000; ++trial) {
        const float W = widths[trial % 6];
        const double limit = static_cast<double>(3.1415927f / W);
        // h spans 2^-4 to 2^12 and x spans 2^-40 to 2^6, with h negative on every seventh trial
        // and x on every fifth. p = x·h then has the ratio x.
        const double h = (trial % 7 == 0 ? -1.0 : 1.0) * std::exp2(unit(random) * 16.0 - 4.0);
        const double x = (trial % 5 == 0 ? -1.0 : 1.0) * std::exp2(unit(random) * 46.0 - 40.0);
        const double p = x * h;
        const double sign = trial % 2 ? 1.0 : -1.0;
        const double angle = std::atan(x) + sign * limit;
        // Targets are the exact border tan(atan(x) ± limit) (x itself when the angle nears pi/2
        // and tan would blow up), x ± limit, and x ± limit·(1 + x²) and its variant. Since 1/(1 +
        // x²) is atan's slope at x, the last two bound the border from either side.
        const double xs[] = {std::fabs(angle) < 1.5707963 ? std::tan(angle) : x, x + sign * limit,
                             x + sign * limit * (1.0 + x * x), x + sign * limit * (1.0 + (x + limit) * (x + limit))};
        for (double target : xs) {
            double q = target * h;
            // Starting 8 ulps below the target, the inner loop visits target-8 through target+8
            // ulps.
            for (int step = 0; step < 8; ++step)
                q = std::nextafter(q, -inf);
            for (int step = 0; step < 17; ++step, q = std::nextafter(q, inf)) {
                check(p, q, h, W);
                // The same angles with all three scaled by a power of two,
                // down to the subnormals and up near the overflow.
                if (step % 4 == 0)
                    for (int e : {-1066, -1040, -1000, -964, 960})
                        check(std::ldexp(p, e), std::ldexp(q, e), std::ldexp(h, e), W);
            }
        }
    }
    // Zeros of both signs, subnormals, huge values, infinities and NaN are crossed with every odd
    // width: zero, negative, NaN, infinite and tiny.
    const double odd[] = {0.0, -0.0, 1e-310, -1e-310, 1.0, -1.0, 1e300, -1e300, inf, -inf, nan, 3.0, 3.0000001};
    const float oddW[] = {0.0f, -312.0f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                          312.0f, 1e-30f};
    for (double p : odd)
        for (double q : odd)
            for (double h : odd)
                for (float W : oddW)
                    check(p, q, h, W);
    // Both answers must be well represented, or the borders were missed.
    EXPECT_GT(farApart, cases / 5);
    // If either answer took almost all cases, the walks missed the borders they were meant to
    // straddle.
    EXPECT_LT(farApart, cases * 4 / 5);
}

TEST(DepthsFarApart, ProximityUsesTheSharedRenderingContext)
{
    // The test changes the process-wide context, so Reset at the end restores it. The EXPECTs do
    // not abort, so Reset runs even when one fails.
    RenderingContext& shared = GetSharedRenderingContext();
    shared.renderScale = 2.0f;
    shared.width = 4000;
    // 20 vs 20.2 at distance 100: 1 % apart but 2 mrad > pi/4000.
    EXPECT_FALSE(QvIsAtProximity(10.0f, 10.1f, 1.0f));
    EXPECT_TRUE(QvIsAtProximity(10.0f, 10.001f, 1.0f));
    shared.width = 100;
    // A 100-pixel width raises the angle bound to pi/100 ≈ 0.031 rad, far above the 2 mrad gap, so
    // the same depths are now near.
    EXPECT_TRUE(QvIsAtProximity(10.0f, 10.1f, 1.0f));
    shared.Reset();
}

TEST(EyeShiftFactor, SmoothStepBetweenTheThresholds)
{
    struct Case {
        float a, b, expected;
    };
    // 5250 is the midpoint between the 5000 and 5500 thresholds. Dividing by 3.1825 gives an a
    // that scales back to it with b = 1.
    const float middle = 5250.0f / 3.1825f; // q = 0.5
    const Case cases[] = {
        {1000.0f, 1.0f, 1.0f},          // 3182.5: below 5000
        {5000.0f / 3.1825f, 1.0f, 1.0f}, // about q = 0
        {middle, 1.0f, 0.5f},
        {-middle, 1.0f, 0.5f},
        {middle, -1.0f, 0.5f},
        {2000.0f, 1.0f, 0.0f},          // 6365: above 5500
        {0.0f, 0.0f, 1.0f},             // tiny divisor, zero numerator
        {1.0f, 0.0f, 0.0f},             // tiny divisor
    };
    for (const Case& c : cases)
        EXPECT_NEAR(getEyeShiftFactor(c.a, c.b), c.expected, 1e-4f) << c.a << " " << c.b;
    // q = 0.25: 1 - 2.5 * 0.0625.
    EXPECT_NEAR(getEyeShiftFactor(5125.0f / 3.1825f, 1.0f), 0.84375f, 1e-4f);
    // q is squared before the product: ((3 - 2q) * q) * q would end one ulp
    // lower for these depths.
    EXPECT_EQ(getEyeShiftFactor(0x1.9bab1ap+10f, 1.0f), 0x1.0e86cep-1f);
    EXPECT_EQ(getEyeShiftFactor(0x1.a4eb1cp+10f, 1.0f), 0x1.9045d8p-3f);
}

// The phase lifecycle leaves the camera set, its world positions, the fetch
// map and the shared rendering context ready for the render threads.
class PhaseBeginTest : public QuorvelTest::PhaseTest {};

TEST_F(PhaseBeginTest, DetectionBeginBuildsCamerasAndFetchMap)
{
    // The translation (1, 2, 3) moves camera 0 from (-50, 15, -50) to (-49, 17, -47), and the
    // centre camera to the translation itself.
    configureDetection();
    VekMatrix4 toWorld = Quorvel::Utils::identityMatrix();
    toWorld[3] = {1.0f, 2.0f, 3.0f, 1.0f};
    Quorvel::Phase::QvSetCameraToWorldMatrix(toWorld);
    ASSERT_TRUE(Quorvel::Phase::QvPhaseBegin());
    auto& c = context();
    ASSERT_EQ(c.cameraPositions.size(), 256u);
    ASSERT_EQ(c.cameraPriorities.size(), 256u);
    ASSERT_EQ(c.cameraFaceMasks.size(), 256u);
    expectPoint(c.cameraPositions[0], -50, 15, -50);
    expectPoint(c.cameraPositions[146], 0, 0, 0);
    ASSERT_EQ(c.cameraWorldPositions.size(), 256u);
    expectPoint(c.cameraWorldPositions[0], -49, 17, -47);
    expectPoint(c.cameraWorldPositions[146], 1, 2, 3);

    // Detection begins with a 312 × 208 fetch map, equal entry for entry to a freshly generated
    // one.
    ASSERT_EQ(c.fetchMap.size(), 312u * 208u);
    const auto expected = generateFetchMap(312, 208);
    for (size_t i = 0; i < expected.size(); ++i)
        ASSERT_TRUE(QuorvelTest::sameVector(c.fetchMap[i], expected[i])) << i;

    const RenderingContext& shared = GetSharedRenderingContext();
    EXPECT_EQ(shared.width, 312u);
    EXPECT_EQ(shared.height, 208u);
    EXPECT_EQ(shared.renderScale, 1.0f);
    EXPECT_EQ(shared.tolerance, 0.25f);
    // The shared context holds the address of the context's own position vector, not a separate
    // list.
    EXPECT_EQ(shared.cameras, &c.cameraPositions);
}

TEST_F(PhaseBeginTest, DraftAndInsideBoxSets)
{
    // beginDetection(true) gives the draft set; Discard ends that phase before the inside-box
    // begin reuses the context.
    beginDetection(true);
    ASSERT_EQ(context().cameraPositions.size(), 1u);
    EXPECT_EQ(context().cameraFaceMasks[0], kAllFaces);
    ASSERT_EQ(context().cameraWorldPositions.size(), 1u);
    Quorvel::Phase::QvPhaseTerminate(Quorvel::Phase::Discard);

    beginDetection(false, true);
    ASSERT_EQ(context().cameraFaceMasks.size(), 256u);
    EXPECT_EQ(context().cameraFaceMasks[0], kAllFaces);
}

// A render phase whose detection file brought no cameras gets the full set,
// centre camera included, at the end of its begin.
TEST_F(PhaseBeginTest, RenderBeginWithoutCamerasBuildsTheFullSet)
{
    using namespace Quorvel::Phase;
    // No detection data reaches this phase, so begin must warn once and build the full set, centre
    // camera included.
    initWithSettings(Render, false, 2.0, 1);
    auto& c = context();
    c.renderingResolutionX.set(4.0);
    c.renderingResolutionY.set(2.0);
    c.blockCount.set(1);
    c.currentBlock.set(0);
    ASSERT_TRUE(QvPhaseBegin());

    int warnings = 0;
    for (const auto& entry : log.entries())
        if (QuorvelTest::LogCapture::stripHeader(entry.text) == "Cameras were unitialized at this stage.") {
            EXPECT_EQ(entry.level, Quorvel::Logger::WARNING);
            ++warnings;
        }
    EXPECT_EQ(warnings, 1);
    ASSERT_EQ(c.cameraPositions.size(), 256u);
    ASSERT_EQ(c.cameraPriorities.size(), 256u);
    ASSERT_EQ(c.cameraFaceMasks.size(), 256u);
    // The world positions match the local ones here, and position 0 matches what the version 9.0
    // reader built from the same box and offset settings.
    expectPoint(c.cameraPositions[0], 25.0f, 7.5f, -25.0f);
    expectPoint(c.cameraPositions[146], 50.0f, 0.0f, 0.0f);
    EXPECT_EQ(c.cameraPriorities[146], 0.0f);
    EXPECT_EQ(c.cameraFaceMasks[146], kAllFaces);
    ASSERT_EQ(c.cameraWorldPositions.size(), 256u);
    expectPoint(c.cameraWorldPositions[0], 25.0f, 7.5f, -25.0f);
    // The fetch map keeps the 312 × 208 size even though the rendering resolution is 4 × 2.
    EXPECT_EQ(c.fetchMap.size(), 312u * 208u);
}

TEST_F(PhaseBeginTest, InitPhaseClearsTheSet)
{
    beginDetection();
    Quorvel::Phase::QvPhaseTerminate(Quorvel::Phase::Discard);
    // Init empties every camera vector and the fetch map, and puts the shared width back to 4000.
    Quorvel::Phase::QvInitPhase(Quorvel::Phase::Detect, Quorvel::Util::RE_VRay);
    EXPECT_TRUE(context().cameraPositions.empty());
    EXPECT_TRUE(context().cameraPriorities.empty());
    EXPECT_TRUE(context().cameraFaceMasks.empty());
    EXPECT_TRUE(context().cameraWorldPositions.empty());
    EXPECT_TRUE(context().fetchMap.empty());
    EXPECT_EQ(GetSharedRenderingContext().width, 4000u);
}

} // namespace
