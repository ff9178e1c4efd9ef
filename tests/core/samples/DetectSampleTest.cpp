/*
 * Tests QvProcessDetectSample, which takes one detection-phase hit and a host ray tracer, picks
 * the camera that records it as a plaque and returns that camera's debug colour; plaqueDebugColor
 * and QvMatchSampleIndex are tested as well. TestHost supplies a real scene, while RecordingHost
 * answers test rays by a fixed rule and logs which camera each ray came from. orderA, facesTheHit
 * and survivorsByPriority rebuild the expected candidate walk from its definition, so the logged
 * rays can be checked against it. Each fixture test opens a phase with beginDetectionPhase and
 * reads results through context() and allRecords(). Looped tests end each round with
 * QvPhaseTerminate(Discard) so the next phase starts clean.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "camera/CubeMap.h"
#include "core/samples/SamplesTestSupport.h"

namespace {

using namespace QuorvelTest;
using Quorvel::BinIO::DetectPlaqueInfo;
using Quorvel::DetectSample::QvDetectSample;
using Quorvel::DetectSample::QvMatchSampleIndex;
using Quorvel::DetectSample::QvProcessDetectSample;
using Quorvel::DetectSample::RayTestInterface;
using namespace Quorvel::Phase;

// Camera whose view the scene-driven and hand-made samples start from.
constexpr uint64_t kCentreCamera = 146;

void expectColor(const VekRGBA& c, float r, float g, float b, float a)
{
    EXPECT_FLOAT_EQ(c.r, r);
    EXPECT_FLOAT_EQ(c.g, g);
    EXPECT_FLOAT_EQ(c.b, b);
    EXPECT_FLOAT_EQ(c.a, a);
}

// The pixel of camera `camera` whose direction points at the world point.
void pixelTowards(uint64_t camera, const VekPoint& target, int32_t& x, int32_t& y)
{
    const VekPoint& e = context().cameraPositions[camera];
    const VekPoint d = Quorvel::Utils::normalize({target.x - e.x, target.y - e.y, target.z - e.z});
    const VekPoint2 uv = Quorvel::Camera::cubeMapPosition(d);
    // cubeMapPosition gives coordinates in [0, 1]; scaling to the 312 x 208 image and clamping
    // keeps a coordinate of exactly 1 on the last column or row instead of one past it.
    x = std::min<int32_t>(311, static_cast<int32_t>(uv.x * 312.0f));
    y = std::min<int32_t>(207, static_cast<int32_t>(uv.y * 208.0f));
}

// A real hit of the centre camera looking at a world point.
QvDetectSample centreSampleTowards(TestHost& host, const VekPoint& target)
{
    int32_t x = 0, y = 0;
    pixelTowards(kCentreCamera, target, x, y);
    // The pixel is found from a direction, so the test asserts the scene really has a surface
    // there before building the sample from the hit.
    const SceneHit hit = host.detectionHit(kCentreCamera, x, y);
    EXPECT_TRUE(hit.hit);
    return host.detectSample(kCentreCamera, x, y, hit);
}

TEST(DetectSampleColorTest, CameraIndexIsTheHueInDegrees)
{
    struct Case {
        uint64_t camera;
        VekRGBA expected;
    };
    // Hue is the camera index in degrees at full saturation and value. For example, 7 gives green
    // 7 / 60 and 90 gives red 0.5. 255 lies in the blue-to-magenta sixth and gives red (255 - 240)
    // / 60 = 0.25, and 360 wraps back to pure red.
    const Case cases[] = {
        {0, {1.0f, 0.0f, 0.0f, 1.0f}},          {7, {1.0f, 0.11666667f, 0.0f, 1.0f}},
        {60, {1.0f, 1.0f, 0.0f, 1.0f}},         {90, {0.5f, 1.0f, 0.0f, 1.0f}},
        {150, {0.0f, 1.0f, 0.5f, 1.0f}},        {210, {0.0f, 0.5f, 1.0f, 1.0f}},
        {255, {0.25f, 0.0f, 1.0f, 1.0f}},       {330, {1.0f, 0.0f, 0.5f, 1.0f}},
        {360, {1.0f, 0.0f, 0.0f, 1.0f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.camera);
        const VekRGBA colour = Quorvel::DetectSample::plaqueDebugColor(c.camera);
        expectColor(colour, c.expected.r, c.expected.g, c.expected.b, c.expected.a);
    }
}

using DetectSampleTest = IntakeTest;

TEST_F(DetectSampleTest, MisuseIsLoggedAndThrownInOrder)
{
    TestHost host;
    QvDetectSample sample;

    // No phase at all: the thread count (0) is checked first.
    EXPECT_THROW(QvProcessDetectSample(host.rayTest(), sample, 0), std::exception);
    EXPECT_TRUE(log.contains("[Quorvel] You are trying to write to thread while only threads are declared with "
                             "QvSetThreadNumber()."));

    log.clear();
    // With settings in place but no initialisation, the second check, initialisation, is the one
    // that fails.
    initWithSettings(Detect, false, 50.0);
    EXPECT_THROW(QvProcessDetectSample(host.rayTest(), sample, 0), std::exception);
    EXPECT_TRUE(log.contains("[Quorvel] Probecasting can only be invoked once Quorvel is initialized."));

    log.clear();
    // Threads and initialisation now pass, but the open phase is the render phase, so the third
    // check fires; it is logged at TRACE level and the host sees no ray.
    configureRender({});
    context().threadCount = 1;
    context().threadRegions.emplace_back(4, 4);
    context().initialised = true;
    EXPECT_THROW(QvProcessDetectSample(host.rayTest(), sample, 0), std::exception);
    EXPECT_TRUE(log.contains("[Quorvel] ProbeCasting is only designed for the detection phase."));
    EXPECT_EQ(log.entries().back().level, Quorvel::Logger::TRACE);
    EXPECT_EQ(host.traceCount(), 0u);
}

TEST_F(DetectSampleTest, ThreadIndexBeyondTheDeclaredThreadsThrows)
{
    beginDetectionPhase(OPAQUE, 0.25, 2);
    TestHost host;
    const QvDetectSample sample = centreSampleTowards(host, {0.0f, 0.0f, 5.0f});
    // Two threads are declared, so the valid indices are 0 and 1; index 2 throws before any plaque
    // is written.
    EXPECT_THROW(QvProcessDetectSample(host.rayTest(), sample, 2), std::exception);
    EXPECT_TRUE(log.contains("[Quorvel] You are trying to write to thread while only threads are declared with "
                             "QvSetThreadNumber()."));
    EXPECT_TRUE(allRecords().empty());
}

TEST_F(DetectSampleTest, DisabledCameraReturnsBlackWithoutTracing)
{
    beginDetectionPhase();
    TestHost host;
    QvDetectSample sample = centreSampleTowards(host, {0.0f, 0.0f, 5.0f});
    sample.cameraIndex = 5;
    // A negative priority disables camera 5, and index 256 lies past the camera list. Both return
    // opaque black and trace nothing, unlike a clipped hit, which returns alpha 0.
    context().cameraPriorities[5] = -1.0f;
    expectColor(QvProcessDetectSample(host.rayTest(), sample, 0), 0, 0, 0, 1);
    sample.cameraIndex = 256; // no such camera
    expectColor(QvProcessDetectSample(host.rayTest(), sample, 0), 0, 0, 0, 1);
    EXPECT_EQ(host.traceCount(), 0u);
    EXPECT_TRUE(allRecords().empty());
}

TEST_F(DetectSampleTest, ClippingSphereDropsHitsBeforeCounting)
{
    beginDetectionPhase();
    TestHost host;
    const QvDetectSample sample = centreSampleTowards(host, {0.0f, 0.0f, 5.0f});
    // Pixels are counted row-major on the 312-wide image.
    const uint64_t pixel = static_cast<uint64_t>(sample.y) * 312 + static_cast<uint64_t>(sample.x);

    struct Case {
        float radius;
        bool inside;
    };
    // Walls are 5 away: a sphere of radius 10 clipping its inside, and one of
    // radius 1 keeping only its inside, both reject the hit.
    for (const Case& c : {Case{10.0f, true}, Case{1.0f, false}}) {
        QvSetClippingSphere(true, VekPoint{0.0f, 0.0f, 0.0f}, c.radius, c.inside);
        expectColor(QvProcessDetectSample(host.rayTest(), sample, 0), 0, 0, 0, 0);
    }
    EXPECT_EQ(context().samplesReceived[pixel], 0);
    EXPECT_EQ(host.traceCount(), 0u);
    EXPECT_TRUE(allRecords().empty());

    // A sphere of radius 10 that keeps its inside contains the wall hit at 5, so the hit passes,
    // is counted once and yields one plaque with an opaque colour.
    QvSetClippingSphere(true, VekPoint{0.0f, 0.0f, 0.0f}, 10.0f, false);
    const VekRGBA kept = QvProcessDetectSample(host.rayTest(), sample, 0);
    EXPECT_EQ(kept.a, 1.0f);
    EXPECT_EQ(context().samplesReceived[pixel], 1);
    EXPECT_EQ(allRecords().size(), 1u);
}

TEST_F(DetectSampleTest, ReceivedSampleCounterSkipsTransparentHits)
{
    struct Case {
        TransparencyRenderingType mode;
        bool transparent;
        uint16_t expected;
    };
    const Case cases[] = {{OPAQUE, false, 1}, {BOTH, false, 1}, {BOTH, true, 0}, {TRANSP, true, 0}};
    // Only opaque hits raise the received-sample counter: in BOTH mode the transparent flag alone
    // decides, and TRANSP mode takes only transparent samples.
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mode) * 10 + c.transparent);
        beginDetectionPhase(c.mode);
        TestHost host;
        QvDetectSample sample = centreSampleTowards(host, {0.0f, 0.0f, 5.0f});
        sample.transparent = c.transparent;
        QvProcessDetectSample(host.rayTest(), sample, 0);
        const uint64_t pixel = static_cast<uint64_t>(sample.y) * 312 + static_cast<uint64_t>(sample.x);
        EXPECT_EQ(context().samplesReceived[pixel], c.expected);
        QvPhaseTerminate(Discard);
    }
}

TEST_F(DetectSampleTest, OpaqueHitBecomesOnePlaqueOfTheChosenCamera)
{
    beginDetectionPhase();
    TestHost host;
    const QvDetectSample sample = centreSampleTowards(host, {1.0f, 0.5f, 5.0f});
    const VekRGBA colour = QvProcessDetectSample(host.rayTest(), sample, 0);

    const std::vector<DetectPlaqueInfo> records = allRecords();
    ASSERT_EQ(records.size(), 1u);
    const DetectPlaqueInfo& r = records[0];
    // The returned colour is the debug hue of the camera that took the plaque, which need not be
    // the centre camera.
    const VekRGBA expected = Quorvel::DetectSample::plaqueDebugColor(r.cameraIndex);
    expectColor(colour, expected.r, expected.g, expected.b, 1.0f);
    // Thread 0's region counts the plaque written through it.
    EXPECT_EQ(context().threadRegions[0].sampleCount, 1u);
    EXPECT_EQ(r.transparent, 0);
    EXPECT_EQ(r.hair, 0);
    EXPECT_EQ(r.level, 0);
    EXPECT_EQ(r.reserved, 0);
    // The back wall faces -z: identity matrices keep it in camera space.
    EXPECT_NEAR(r.normal.z, -1.0f, 1e-6f);

    // The plaque's pixel ray meets the wall at the recorded depth.
    const VekPoint& o = context().cameraWorldPositions[r.cameraIndex];
    // The ray goes through the pixel centre, hence the half-pixel offsets; estimated plaques are
    // allowed 0.05 of error instead of 1e-4.
    const VekPoint d = Quorvel::Camera::cubeMapDirection((r.x + 0.5f) / 312.0f, (r.y + 0.5f) / 208.0f);
    const VekPoint point{o.x + d.x * r.depth, o.y + d.y * r.depth, o.z + d.z * r.depth};
    EXPECT_NEAR(point.z, 5.0f, r.estimated ? 0.05f : 1e-4f);

    // That camera now owns the pixel, so it no longer shoots there.
    EXPECT_FALSE(Quorvel::Camera::QvGetRayDetectPhase(r.cameraIndex, r.x + 0.5, r.y + 0.5).valid);
}

TEST_F(DetectSampleTest, CoveredPixelIsRefusedByHandToo)
{
    beginDetectionPhase();
    TestHost host;
    const QvDetectSample sample = centreSampleTowards(host, {1.0f, 0.5f, 5.0f});
    QvProcessDetectSample(host.rayTest(), sample, 0);
    const DetectPlaqueInfo r = allRecords().at(0);

    // Same camera and pixel as the plaque, reported directly.
    QvDetectSample covered = sample;
    covered.cameraIndex = r.cameraIndex;
    covered.x = r.x;
    covered.y = r.y;
    const uint64_t traces = host.traceCount();
    // Handing in the plaque's own camera and pixel meets the coverage already set, so the call
    // returns opaque black without a single trace and writes nothing.
    expectColor(QvProcessDetectSample(host.rayTest(), covered, 0), 0, 0, 0, 1);
    EXPECT_EQ(host.traceCount(), traces);
    EXPECT_EQ(allRecords().size(), 1u);
}

TEST_F(DetectSampleTest, BucketOfRealHitsKeepsOnePlaquePerCameraAndPixel)
{
    beginDetectionPhase();
    TestHost host;
    // Several probes can land on one camera pixel, so there are at most as many records as hits,
    // and thread 0's sample count matches the records, not the hits.
    const uint64_t hits = host.shootDetection(0, 100, 60, 106, 66);
    const std::vector<DetectPlaqueInfo> records = allRecords();
    EXPECT_GT(hits, 0u);
    ASSERT_FALSE(records.empty());
    EXPECT_LE(records.size(), hits);
    EXPECT_EQ(context().threadRegions[0].sampleCount, records.size());
    expectOneOpaquePlaquePerCameraAndPixel(records);

    for (const DetectPlaqueInfo& r : records) {
        ASSERT_LT(r.cameraIndex, context().cameraWorldPositions.size());
        EXPECT_EQ(r.transparent, 0);
        EXPECT_NEAR(Quorvel::Utils::length(r.normal), 1.0f, 1e-5f);
        // Every plaque lies on the scene within its pixel's footprint.
        const VekPoint& o = context().cameraWorldPositions[r.cameraIndex];
        const VekPoint d = Quorvel::Camera::cubeMapDirection((r.x + 0.5f) / 312.0f, (r.y + 0.5f) / 208.0f);
        const VekPoint point{o.x + d.x * r.depth, o.y + d.y * r.depth, o.z + d.z * r.depth};
        // The reconstructed point may stray from the surface by up to 3 % of its depth, which
        // allows for the pixel's footprint.
        EXPECT_LT(host.scene().distanceToSurface(point), 0.03 * r.depth)
            << "camera " << int(r.cameraIndex) << " pixel " << r.x << "," << r.y;
        if (!r.estimated) {
            // A plaque that went through the bits owns them.
            const uint64_t word = (uint64_t{r.y} * 312 + r.x) * 4 + r.cameraIndex / 64;
            EXPECT_TRUE((context().cameraCoverage[word].load() >> (r.cameraIndex % 64)) & 1u);
        }
    }
}

// A host that records the camera each test ray starts from and answers as
// told: nothing hit, or the target exactly (its distance is maxDistance / 1.2).
struct RecordingHost {
    bool seeEverything = false;
    std::vector<bool> sees; // per camera, in place of seeEverything when not empty
    std::vector<uint64_t> origins;

    // The camera is found by exact comparison with every world position; with no match it stays at
    // the list size, and with several matches the last index wins.
    static bool trace(const VekPoint& o, const VekPoint& d, double maxDistance, void* hitData, void* self)
    {
        auto* host = static_cast<RecordingHost*>(self);
        const auto& cams = context().cameraWorldPositions;
        uint64_t camera = cams.size();
        for (uint64_t j = 0; j < cams.size(); ++j)
            if (sameVector(cams[j], o))
                camera = j;
        host->origins.push_back(camera);
        // A non-empty sees list overrides seeEverything, and cameras beyond its end see nothing.
        if (host->sees.empty() ? !host->seeEverything : camera >= host->sees.size() || !host->sees[camera])
            return false;
        const double t = maxDistance / 1.2;
        const VekPoint p{static_cast<float>(o.x + d.x * t), static_cast<float>(o.y + d.y * t),
                         static_cast<float>(o.z + d.z * t)};
        Quorvel::DetectSample::writeRayHitData(hitData, p, VekPoint{0.0f, 0.0f, -1.0f}, t);
        return true;
    }

    // userData points at this host, so the host must outlive the returned interface.
    RayTestInterface interface()
    {
        RayTestInterface rti;
        rti.userData = this;
        rti.trace = &RecordingHost::trace;
        return rti;
    }
};

// One camera's place in the reference order: its score, whether it lies on the side the normal
// points to, and the low byte of its priority.
struct Scored {
    uint64_t index;
    float score;
    bool front;
    uint8_t priority;
};

// The candidate order worked out from the definitions, independently of the
// core: front-facing first, then by score, for a hit p with unit normal n.
std::vector<Scored> orderA(const VekPoint& p, const VekPoint& n)
{
    std::vector<Scored> out;
    const auto& c = context();
    for (uint64_t j = 0; j < c.cameraPositions.size(); ++j) {
        const VekPoint& e = c.cameraPositions[j];
        const VekPoint v{p.x - e.x, p.y - e.y, p.z - e.z};
        // vn < 0 means the camera is on the side the normal points to. The score |v . n| / |v|^2
        // favours near cameras that see the surface head on: straight along the normal at distance
        // 2 it is 0.5, at distance 4 it is 0.25.
        const float vn = v.x * n.x + v.y * n.y + v.z * n.z;
        const float vv = v.x * v.x + v.y * v.y + v.z * v.z;
        out.push_back({j, std::fabs(vn) / vv, vn < 0.0f,
                       static_cast<uint8_t>(static_cast<int>(c.cameraPriorities[j]) & 0xFF)});
    }
    // The sort is stable, so cameras with equal scores keep index order.
    std::stable_sort(out.begin(), out.end(), [](const Scored& a, const Scored& b) {
        if (a.front != b.front)
            return a.front;
        return a.score > b.score;
    });
    return out;
}

bool facesTheHit(uint64_t j, const VekPoint& p)
{
    const auto& c = context();
    const VekPoint& e = c.cameraPositions[j];
    const VekPoint u{p.x - e.x, p.y - e.y, p.z - e.z};
    const uint32_t m = c.cameraFaceMasks[j];
    // Each set bit of the face mask admits one half-space along an axis, with 1e-4 slack so that
    // points on the plane count. The camera faces the hit if any admitted half-space holds it.
    return ((m & 1) && u.z < 1e-4f) || ((m & 2) && u.x > -1e-4f) || ((m & 4) && u.z > -1e-4f) ||
           ((m & 8) && u.x < 1e-4f) || ((m & 16) && u.y > -1e-4f) || ((m & 32) && u.y < 1e-4f);
}

// The tolerance filter's survivors of reference order[r], in the order they
// are tried: by priority, order A within one.
std::vector<Scored> survivorsByPriority(const std::vector<Scored>& order, size_t r, double tolerance)
{
    std::vector<Scored> kept{order[r]};
    // Scores fall along the order, so the walk stops at the first camera on the other side or
    // below (1 - tolerance) times the reference score. With tolerance 0.25 and reference 8, scores
    // from 6 up are kept.
    for (size_t i = r + 1; i < order.size(); ++i) {
        if (order[i].front != order[r].front ||
            order[i].score < (1.0f - static_cast<float>(tolerance)) * order[r].score)
            break;
        kept.push_back(order[i]);
    }
    // The sort is stable, so cameras of equal priority stay in order A.
    std::stable_sort(kept.begin(), kept.end(), [](const Scored& a, const Scored& b) { return a.priority < b.priority; });
    return kept;
}

QvDetectSample handMadeSample(uint64_t camera)
{
    QvDetectSample s;
    s.x = 150;
    s.y = 40;
    s.cameraIndex = camera;
    // A point on the back wall at z = 5 with its normal facing -z, reported at pixel (150, 40).
    s.position = {0.6f, 0.2f, 5.0f};
    s.normal = {0.0f, 0.0f, -1.0f};
    return s;
}

TEST_F(DetectSampleTest, WithoutToleranceEveryCandidateIsTriedInScoreOrder)
{
    beginDetectionPhase(OPAQUE, 0.0);
    RecordingHost host;
    RayTestInterface rti = host.interface();
    const QvDetectSample sample = handMadeSample(kCentreCamera);
    QvProcessDetectSample(&rti, sample, 0);

    std::vector<uint64_t> expected;
    for (const Scored& s : orderA(sample.position, sample.normal))
        if (facesTheHit(s.index, sample.position))
            expected.push_back(s.index);
    // More than ten facing cameras make the order check meaningful.
    ASSERT_GT(expected.size(), 10u);
    // Tolerance 0 turns the filter off: every facing camera is tried once in order A, and here
    // none of them sees the hit.
    EXPECT_EQ(host.origins, expected);
    // Nothing seen: the sample's own record stands.
    const std::vector<DetectPlaqueInfo> records = allRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].cameraIndex, kCentreCamera);
    EXPECT_EQ(records[0].x, 150);
    EXPECT_EQ(records[0].y, 40);
}

TEST_F(DetectSampleTest, ToleranceWithoutReferenceKeepsOnlyTheLastCandidate)
{
    beginDetectionPhase(OPAQUE, 0.25);
    RecordingHost host;
    RayTestInterface rti = host.interface();
    const QvDetectSample sample = handMadeSample(kCentreCamera);
    QvProcessDetectSample(&rti, sample, 0);

    const std::vector<Scored> order = orderA(sample.position, sample.normal);
    std::vector<uint64_t> expected;
    for (const Scored& s : order)
        if (facesTheHit(s.index, sample.position))
            expected.push_back(s.index);
    // With no camera seeing the hit there is no reference, so the filter keeps only the last
    // camera of order A, which gets one more ray if it faces the hit.
    if (facesTheHit(order.back().index, sample.position))
        expected.push_back(order.back().index);
    EXPECT_EQ(host.origins, expected);
}

TEST_F(DetectSampleTest, ToleranceVisitsNearBestCandidatesByPriority)
{
    for (const double tolerance : {0.25, 0.6}) {
        SCOPED_TRACE(tolerance);
        beginDetectionPhase(OPAQUE, tolerance);
        RecordingHost host;
        host.seeEverything = true;
        RayTestInterface rti = host.interface();
        const QvDetectSample sample = handMadeSample(kCentreCamera);
        const VekRGBA colour = QvProcessDetectSample(&rti, sample, 0);

        const std::vector<Scored> order = orderA(sample.position, sample.normal);
        size_t r = 0;
        // The first facing camera sees the hit and becomes the reference. The second ray goes to
        // the first facing survivor by priority, which also takes the plaque.
        while (!facesTheHit(order[r].index, sample.position))
            ++r;
        const std::vector<Scored> kept = survivorsByPriority(order, r, tolerance);
        uint64_t chosen = 256;
        for (const Scored& s : kept)
            if (facesTheHit(s.index, sample.position)) {
                chosen = s.index;
                break;
            }
        ASSERT_LT(chosen, 256u);
        ASSERT_GE(host.origins.size(), 2u);
        EXPECT_EQ(host.origins[0], order[r].index);
        EXPECT_EQ(host.origins[1], chosen);
        const std::vector<DetectPlaqueInfo> records = allRecords();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].cameraIndex, chosen);
        const VekRGBA expectedColour = Quorvel::DetectSample::plaqueDebugColor(chosen);
        expectColor(colour, expectedColour.r, expectedColour.g, expectedColour.b, 1.0f);
        QvPhaseTerminate(Discard);
    }
}

// The walk against its definition on random hits, normals, tolerances and
// cameras that see: the test rays up to the first camera that sees the hit
// among the filter's survivors come from the cameras in the defined order.
// Hits without a usable normal keep the hit as seen, so there the whole
// sequence and the chosen camera are known.
TEST_F(DetectSampleTest, ToleranceWalkFollowsItsDefinitionOnRandomHits)
{
    std::mt19937 random(5);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    const double tolerances[] = {0.1, 0.25, 0.6, 1.0};
    for (int trial = 0; trial < 120; ++trial) {
        SCOPED_TRACE(trial);
        const double tolerance = tolerances[trial % 4];
        beginDetectionPhase(OPAQUE, tolerance);
        const auto& c = context();
        const bool withNormal = trial % 3 != 0;

        QvDetectSample sample = handMadeSample(kCentreCamera);
        VekPoint lo = c.cameraPositions[0], hi = lo;
        for (const VekPoint& e : c.cameraPositions) {
            lo = {std::min(lo.x, e.x), std::min(lo.y, e.y), std::min(lo.z, e.z)};
            hi = {std::max(hi.x, e.x), std::max(hi.y, e.y), std::max(hi.z, e.z)};
        }
        const VekPoint d = Quorvel::Utils::normalize({unit(random), unit(random), unit(random)});
        // Hits lie in a random direction from the centre of the camera bounding box, at 0.65 to
        // 2.65 times the box's x extent: the factor is (1.3 + 2 (u + 1)) / 2 with u + 1 in [0, 2].
        const float reach = (1.3f + 2.0f * (unit(random) + 1.0f)) * 0.5f * (hi.x - lo.x);
        sample.position = {0.5f * (lo.x + hi.x) + d.x * reach, 0.5f * (lo.y + hi.y) + d.y * reach,
                           0.5f * (lo.z + hi.z) + d.z * reach};
        sample.normal = withNormal ? Quorvel::Utils::normalize({unit(random), unit(random), unit(random)})
                                   : VekPoint{0.0f, 0.0f, 0.0f};

        RecordingHost host;
        // Odd trials let about a tenth of the cameras see the hit, even trials about half.
        const float share = trial % 2 ? 0.1f : 0.5f;
        for (size_t j = 0; j < c.cameraPositions.size(); ++j)
            host.sees.push_back((unit(random) + 1.0f) * 0.5f < share);
        RayTestInterface rti = host.interface();
        QvProcessDetectSample(&rti, sample, 0);

        std::vector<Scored> order = orderA(sample.position, sample.normal);
        if (!withNormal) {
            // Without a normal every camera faces the hit, the nearer first.
            for (Scored& s : order) {
                const VekPoint& e = c.cameraPositions[s.index];
                const VekPoint v{sample.position.x - e.x, sample.position.y - e.y, sample.position.z - e.z};
                s.score = 1.0f / (v.x * v.x + v.y * v.y + v.z * v.z);
                s.front = true;
            }
            std::stable_sort(order.begin(), order.end(),
                             [](const Scored& a, const Scored& b) { return a.score > b.score; });
        }
        std::vector<uint64_t> expected;
        size_t r = 0;
        // First stage: facing cameras are tried in order A until one sees; that one becomes the
        // reference.
        for (; r < order.size(); ++r)
            if (facesTheHit(order[r].index, sample.position)) {
                expected.push_back(order[r].index);
                if (host.sees[order[r].index])
                    break;
            }
        const std::vector<Scored> kept =
            r < order.size() ? survivorsByPriority(order, r, tolerance) : std::vector<Scored>{order.back()};
        uint64_t chosen = 256;
        // Second stage: facing survivors are tried by priority until one sees; it becomes the
        // plaque's camera.
        for (const Scored& s : kept)
            if (facesTheHit(s.index, sample.position)) {
                expected.push_back(s.index);
                if (host.sees[s.index]) {
                    chosen = s.index;
                    break;
                }
            }
        ASSERT_GE(host.origins.size(), expected.size());
        // With a normal, rays after the walk are not predicted here, so only the prefix is
        // compared.
        EXPECT_EQ(std::vector<uint64_t>(host.origins.begin(), host.origins.begin() + expected.size()), expected);
        if (!withNormal) {
            EXPECT_EQ(host.origins.size(), expected.size());
            const std::vector<DetectPlaqueInfo> records = allRecords();
            ASSERT_EQ(records.size(), 1u);
            // Without a normal the hit is kept as seen: the plaque goes to the chosen camera, or
            // stays with the sample's camera when none was found.
            EXPECT_EQ(records[0].cameraIndex, chosen == 256 ? kCentreCamera : chosen);
        }
        QvPhaseTerminate(Discard);
    }
}

TEST_F(DetectSampleTest, EstimatedPlaquesBypassTheCameraBits)
{
    beginDetectionPhase(OPAQUE, 0.25);
    RecordingHost host;
    host.seeEverything = true; // the re-cast lands far beyond the plane: estimated
    RayTestInterface rti = host.interface();
    // A sample of a camera that cannot take the plaque itself.
    uint64_t own = 0;
    // own is the first camera that does not face the hit, so it cannot take the plaque itself.
    while (facesTheHit(own, handMadeSample(0).position))
        ++own;
    const QvDetectSample sample = handMadeSample(own);
    QvProcessDetectSample(&rti, sample, 0);
    QvProcessDetectSample(&rti, sample, 0);
    const std::vector<DetectPlaqueInfo> records = allRecords();
    // The same sample twice yields two byte-identical estimated plaques: estimated plaques set no
    // coverage bits, so nothing refuses the second one.
    ASSERT_EQ(records.size(), 2u);
    for (const DetectPlaqueInfo& r : records) {
        EXPECT_EQ(r.estimated, 1);
        EXPECT_EQ(r.transparent, 0);
        EXPECT_NE(r.cameraIndex, own);
    }
    EXPECT_EQ(std::memcmp(&records[0], &records[1], sizeof(DetectPlaqueInfo)), 0);
}

TEST_F(DetectSampleTest, MatchSampleIndexTakesTheNearestCameraAndTheLowerIndexOnTies)
{
    beginDetectionPhase();
    auto& cams = context().cameraWorldPositions;
    for (auto& p : cams)
        p = {100.0f, 100.0f, 100.0f};
    cams[2] = {-1.0f, 0.0f, 0.0f};
    cams[5] = {1.0f, 0.0f, 0.0f};
    QvDetectSample sample;
    // (0, 3, 0) is equally far from cameras 2 and 5, and the lower index wins. A shift of 0.01
    // toward camera 5 makes it the nearer one. A point near the far cluster ties all the far
    // cameras, so index 0 wins.
    QvMatchSampleIndex(sample, VekPoint{0.0f, 3.0f, 0.0f});
    EXPECT_EQ(sample.cameraIndex, 2u);
    QvMatchSampleIndex(sample, VekPoint{0.01f, 3.0f, 0.0f});
    EXPECT_EQ(sample.cameraIndex, 5u);
    QvMatchSampleIndex(sample, VekPoint{90.0f, 90.0f, 90.0f});
    EXPECT_EQ(sample.cameraIndex, 0u);
}

TEST_F(DetectSampleTest, GlassHitIsKeptOncePerCameraPixelAndDepth)
{
    beginDetectionPhase(BOTH);
    TestHost host;
    host.markGlass(6); // the red sphere at (2.5, 0, -3)
    const QvDetectSample sample = centreSampleTowards(host, {2.5f, 0.0f, -3.0f});
    ASSERT_TRUE(sample.transparent);
    const uint64_t pixel = static_cast<uint64_t>(sample.y) * 312 + static_cast<uint64_t>(sample.x);

    // A glass hit returns transparent black and writes one transparent plaque.
    expectColor(QvProcessDetectSample(host.rayTest(), sample, 0), 0, 0, 0, 0);
    std::vector<DetectPlaqueInfo> records = allRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].transparent, 1);
    EXPECT_EQ(records[0].hair, 0);
    const auto& depths = context().cameraDepthLists[records[0].cameraIndex];
    // Depth lists are keyed per camera by y * 65536 + x; pixel (150, 40), for example, would get
    // key 2621590.
    const uint32_t key = uint32_t{records[0].y} * 65536u + records[0].x;
    ASSERT_EQ(depths.count(key), 1u);
    EXPECT_EQ(depths.at(key), std::vector<float>{records[0].depth});

    // The same hit again finds its depth listed.
    expectColor(QvProcessDetectSample(host.rayTest(), sample, 0), 0, 0, 0, 0);
    EXPECT_EQ(allRecords().size(), 1u);
    // Glass hits never raise the received-sample counter.
    EXPECT_EQ(context().samplesReceived[pixel], 0);
    // Glass never takes the camera bits.
    for (const auto& word : context().cameraCoverage)
        ASSERT_EQ(word.load(), 0u);
}

TEST_F(DetectSampleTest, TransparentPathRefusesAnOpaqueSample)
{
    beginDetectionPhase(TRANSP);
    TestHost host;
    QvDetectSample sample = centreSampleTowards(host, {2.5f, 0.0f, -3.0f});
    sample.transparent = false;
    // In TRANSP mode a sample without the transparent flag is a misuse: the call throws and writes
    // nothing.
    EXPECT_THROW(QvProcessDetectSample(host.rayTest(), sample, 0), std::exception);
    EXPECT_TRUE(log.contains("transparent probe should have transparent flag"));
    EXPECT_TRUE(allRecords().empty());
}

TEST_F(DetectSampleTest, HairHitIsKeptOncePerCameraPixelAndDepth)
{
    beginDetectionPhase();
    TestHost host;
    host.markHair(8); // the blue sphere at (0, 2, 3.5)
    const QvDetectSample sample = centreSampleTowards(host, {0.0f, 2.0f, 3.5f});
    ASSERT_TRUE(sample.hair);
    const VekRGBA colour = QvProcessDetectSample(host.rayTest(), sample, 0);
    std::vector<DetectPlaqueInfo> records = allRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].hair, 1);
    EXPECT_EQ(records[0].transparent, 0);
    // The zero normal is invalid and stored as it is.
    expectZero(records[0].normal);
    const VekRGBA expected = Quorvel::DetectSample::plaqueDebugColor(records[0].cameraIndex);
    expectColor(colour, expected.r, expected.g, expected.b, 1.0f);

    // Repeating the hit finds its depth already listed and adds no record.
    QvProcessDetectSample(host.rayTest(), sample, 0);
    EXPECT_EQ(allRecords().size(), 1u);
}

TEST_F(DetectSampleTest, PassThroughGlassRecordsWhatLiesBehind)
{
    beginDetectionPhase(BOTH);
    TestHost host;
    host.markGlass(6);
    int32_t x = 0, y = 0;
    pixelTowards(0, {2.5f, 0.0f, -3.0f}, x, y);
    host.shootDetection(0, x - 8, y - 8, x + 8, y + 8, 1); // camera 0 only: one probe per pixel
    const std::vector<DetectPlaqueInfo> records = allRecords();
    const auto glass = std::count_if(records.begin(), records.end(), [](const auto& r) { return r.transparent; });
    const auto opaque = std::count_if(records.begin(), records.end(), [](const auto& r) { return !r.transparent; });
    // Probes enter and leave the glass sphere and go on to the wall behind.
    EXPECT_GT(glass, 0);
    EXPECT_GT(opaque, 0);
    // The opaque plaques behind the glass still keep one plaque per camera and pixel.
    expectOneOpaquePlaquePerCameraAndPixel(records);
}

} // namespace
