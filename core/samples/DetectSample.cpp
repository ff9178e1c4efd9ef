/*
 * Handles each hit of the detection phase: it picks the camera and pixel that should own the
 * plaque the hit makes and stores that record in the calling thread's region.
 * QvProcessDetectSample checks the call, applies the clipping sphere, counts the sample and
 * chooses the opaque, transparent or hair path. It then either claims at once or, for a
 * speculative bucket, keeps a candidate that replayDetectCandidates decides later. Each path walks
 * the cameras through CandidateWalk, tests direction and visibility, and re-projects the hit
 * through camera k's pixel onto its tangent plane. Threads share the cameraCoverage bits, the
 * per-camera depth lists under their locks, and the samplesReceived and raysShot counters.
 */
#include "samples/DetectSample.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cfloat>
#include <cmath>
#include <mutex>

#include "camera/CameraRays.h"
#include "camera/CameraSet.h"
#include "camera/DetectRayInternal.h"
#include "camera/RenderingContext.h"
#include "camera/Sampling.h"
#include "context/QuorvelContext.h"
#include "samples/BestFirst.h"
#include "samples/DetectReplay.h"
#include "samples/SampleInternal.h"

namespace Quorvel::DetectSample::inline v2_0 {

namespace {

using BinIO::DetectPlaqueInfo;
using Phase::QuorvelContext;
using SampleIntake::misuse;

// Alpha 0: returned for clipped and transparent hits. kBlack is returned for hits that make no
// plaque.
constexpr VekRGBA kNothing{0.0f, 0.0f, 0.0f, 0.0f};
constexpr VekRGBA kBlack{0.0f, 0.0f, 0.0f, 1.0f};
// A tolerance below this float epsilon turns the tolerance filter off, so the walk visits all of
// order A.
constexpr float kFilterOff = 1.1920929e-7f;
// Lets a point lying within 1e-4 of a face's plane still count as in front of that face.
constexpr float kDirectionDeadZone = 1e-4f;
// A cosine of 0.05 is about 87 degrees: view directions closer than that to the tangent plane are
// treated as grazing.
constexpr float kGrazingCosine = 0.05f;
constexpr float kFarAway = 1e12f;
// 256 camera bits per pixel, held as four 64-bit words.
constexpr uint64_t kCoverageWordsPerPixel = 4;

enum class Path { Opaque, Transparent, Hair };

// Non-finite normals, and normals shorter than about 1e-4 (squared length under about 1e-8), count
// as absent: the walk then ranks by distance alone and nothing is re-projected.
bool validNormal(const VekPoint& n)
{
    if (!std::isfinite(n.x) || !std::isfinite(n.y) || !std::isfinite(n.z))
        return false;
    return n.x * n.x + n.y * n.y + n.z * n.z >= 9.999999e-9f;
}

VekPoint sub(const VekPoint& a, const VekPoint& b)
{
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}

float distance(const VekPoint& a, const VekPoint& b)
{
    return Utils::length(sub(a, b));
}

// A camera's place in order A as one integer, larger first: front-facing
// first, then the larger score (a non-negative float, so its bits order like
// its value), then the lower index.
using OrderKey = uint64_t;
// Key layout: the facing word (front bit, then the score's float bits) sits above the low byte,
// which holds 255 - index. On equal facing the lower index therefore gives the larger key; camera
// 3 stores 252 there.
constexpr uint32_t kFrontBit = 0x80000000u;
constexpr int kIndexBits = 8;

// Undoes the 255 - index of keyOf: a low byte of 252 gives camera 3.
uint8_t keyIndex(OrderKey key)
{
    return static_cast<uint8_t>(255 - (key & 0xFF));
}

uint32_t keyFacing(OrderKey key)
{
    return static_cast<uint32_t>(key >> kIndexBits);
}

bool keyFront(OrderKey key)
{
    return (keyFacing(key) & kFrontBit) != 0;
}

// Clearing the front bit leaves the bits of the non-negative score, which bit_cast turns back into
// the float.
float keyScore(OrderKey key)
{
    return std::bit_cast<float>(keyFacing(key) & ~kFrontBit);
}

// Everything one sample needs while its candidates are walked.
struct Probe {
    const QuorvelContext& c;
    const RayTestInterface* rayTest;
    const QvDetectSample& sample;
    VekPoint p;        // hit point in zone-of-view coordinates
    VekPoint n;        // camera-space normal, meaningful when normalValid
    bool normalValid;
};

// An invalid normal comes back as given, still in world space, and records carry it that way.
VekPoint cameraSpaceNormal(const QuorvelContext& c, const VekPoint& worldNormal)
{
    if (!validNormal(worldNormal))
        return worldNormal;
    return Utils::transformDirection(Utils::normalize(worldNormal), c.worldToCamera);
}

// x and y are camera k's pixel, but depth is a world-space distance from that camera's world
// position. The camera index is narrowed to one byte.
DetectPlaqueInfo makeRecord(const QuorvelContext& c, uint64_t camera, int32_t x, int32_t y,
                            const VekPoint& worldPoint, const VekPoint& worldNormal)
{
    DetectPlaqueInfo record;
    record.cameraIndex = static_cast<uint8_t>(camera);
    record.x = static_cast<uint16_t>(x);
    record.y = static_cast<uint16_t>(y);
    record.depth = distance(worldPoint, c.cameraWorldPositions[camera]);
    record.normal = cameraSpaceNormal(c, worldNormal);
    return record;
}

// hit is reset first so that no earlier point survives a miss. Without an interface every trace
// reads as a miss, which visible() refuses and unoccluded() accepts.
bool trace(const Probe& probe, const VekPoint& origin, const VekPoint& direction, double maxDistance, RayHit& hit)
{
    hit = RayHit{};
    if (probe.rayTest == nullptr || probe.rayTest->trace == nullptr)
        return false;
    hit.hit = probe.rayTest->trace(origin, direction, maxDistance, &hit.point, probe.rayTest->userData);
    return hit.hit;
}

// QvIsAtProximity without its two calls per test: the shared context is one
// object for the life of the process.
bool atProximity(float a, float b, float h)
{
    // The function-local static is bound once, on the first call, and later calls reuse the
    // reference.
    static const RenderingContext& shared = GetSharedRenderingContext();
    return shared.isAtProximity(a, b, h);
}

// Traces from camera j towards the world target; `travelled` is the target's
// distance and hitDistance that of the hit, when there is one.
struct TestRay {
    RayHit hit;
    float travelled = 0.0f;
    float hitDistance = 0.0f;
};

// The ray reaches 1.2 times the target's distance, so a hit just beyond the target (up to 12 for a
// target at 10) is still found and can be judged by proximity.
TestRay castTowards(const Probe& probe, uint64_t camera, const VekPoint& target)
{
    TestRay ray;
    const VekPoint& o = probe.c.cameraWorldPositions[camera];
    const VekPoint toTarget = sub(target, o);
    ray.travelled = Utils::length(toTarget);
    trace(probe, o, Utils::normalize(toTarget), 1.2 * ray.travelled, ray.hit);
    if (ray.hit.hit)
        ray.hitDistance = distance(ray.hit.point, o);
    return ray;
}

// Opaque and hair targets must be hit themselves: the ray's hit has to lie at the target's
// distance.
bool visible(const TestRay& ray)
{
    return ray.hit.hit && atProximity(ray.hitDistance, ray.travelled, 1.0f);
}

// A transparent target need not be hit. It passes when nothing is hit, when the hit lies at or
// beyond it, or when the hit is at its distance.
bool unoccluded(const TestRay& ray)
{
    return !ray.hit.hit || ray.hitDistance >= ray.travelled || atProximity(ray.hitDistance, ray.travelled, 1.0f);
}

// u runs from the camera to the hit in zone-of-view space. The test passes when any face enabled
// in the camera's mask points towards u's side, with the dead zone allowing points on the
// boundary.
bool passesDirectionTest(const Probe& probe, uint64_t camera)
{
    const VekPoint u = sub(probe.p, probe.c.cameraPositions[camera]);
    const uint32_t faces = probe.c.cameraFaceMasks[camera];
    constexpr float e = kDirectionDeadZone;
    return ((faces & Camera::kFaceMinusZ) && u.z < e) || ((faces & Camera::kFacePlusX) && u.x > -e) ||
           ((faces & Camera::kFacePlusZ) && u.z > -e) || ((faces & Camera::kFaceMinusX) && u.x < e) ||
           ((faces & Camera::kFacePlusY) && u.y > -e) || ((faces & Camera::kFaceMinusY) && u.y < e);
}

// Hands out keys largest first. The survivors of one priority byte are few,
// so those come from a linear scan; a longer walk pays for a heap once.
class LargestFirst {
public:
    // Takes the first `size` keys as written through data().
    void assign(size_t size)
    {
        // Resets the scan count and heap state, so each priority byte starts again with linear
        // scans.
        size_ = size;
        scans_ = 0;
        heap_ = false;
    }
    OrderKey* data() { return keys_.data(); }
    size_t size() const { return size_; }
    OrderKey operator[](size_t i) const { return keys_[i]; }

    OrderKey pop()
    {
        // The first four pops scan linearly. The fifth turns the remaining keys into a heap once,
        // and every later pop uses it.
        if (!heap_ && ++scans_ > kScansBeforeHeap) {
            std::make_heap(keys_.begin(), keys_.begin() + static_cast<std::ptrdiff_t>(size_));
            heap_ = true;
        }
        if (heap_) {
            std::pop_heap(keys_.begin(), keys_.begin() + static_cast<std::ptrdiff_t>(size_));
            return keys_[--size_];
        }
        size_t best = 0;
        OrderKey key = keys_[0];
        for (size_t i = 1; i < size_; ++i)
            if (keys_[i] > key) {
                key = keys_[i];
                best = i;
            }
        // Swap-remove: it breaks the array's order, which linear scans never rely on and make_heap
        // rebuilds.
        keys_[best] = keys_[--size_];
        return key;
    }

private:
    static constexpr int kScansBeforeHeap = 4;
    // Left uninitialised: only the first size_ are ever read, and clearing
    // them would cost as much as a scan on every hit.
    std::array<OrderKey, Camera::kCameraCount> keys_;
    size_t size_ = 0;
    int scans_ = 0;
    bool heap_ = false;
};

// The cameras in the order the path visits them: order A, or the tolerance
// filter's survivors by ascending priority byte, order A within one.
class CandidateWalk {
public:
    // Plain loops over all cameras, split so that the compiler can vectorise them.
    explicit CandidateWalk(const Probe& probe) : context_(probe.c)
    {
        const QuorvelContext& c = probe.c;
        // Cameras past kCameraCount get no rank and are never handed out.
        const size_t count = std::min<size_t>(c.cameraX.size(), Camera::kCameraCount);
        const float* cx = c.cameraX.data();
        const float* cy = c.cameraY.data();
        const float* cz = c.cameraZ.data();
        int32_t* ranks = order_.ranks();
        const VekPoint p = probe.p;
        // With a normal, the score is |v·n| / |v|^2, the cosine over the distance. A camera is
        // front-facing when v·n < 0, that is, when it stands on the normal's side. Example: a
        // camera 2 units away straight along the normal scores 1 / 2 = 0.5.
        if (probe.normalValid) {
            const VekPoint n = probe.n;
            for (size_t j = 0; j < count; ++j) {
                const float vx = p.x - cx[j], vy = p.y - cy[j], vz = p.z - cz[j];
                const float vn = vx * n.x + vy * n.y + vz * n.z;
                const float vv = vx * vx + vy * vy + vz * vz;
                ranks[j] = rankOf(std::bit_cast<uint32_t>(std::fabs(vn) / vv) | (vn < 0.0f ? kFrontBit : 0u));
            }
        } else {
            // Without a normal every camera counts as front-facing and scores 1 / |v|^2, so order
            // A runs from nearest to farthest.
            for (size_t j = 0; j < count; ++j) {
                const float vx = p.x - cx[j], vy = p.y - cy[j], vz = p.z - cz[j];
                ranks[j] = rankOf(std::bit_cast<uint32_t>(1.0f / (vx * vx + vy * vy + vz * vz)) | kFrontBit);
            }
        }
        order_.start(count);
        count_ = count;
    }

    // Keeps the first candidate (in order A) that passes `reference`, and
    // after it those facing the same way whose score is within the tolerance.
    template <typename Test>
    void applyTolerance(float tolerance, Test reference)
    {
        // With no cameras the mode stays Done and next() yields nothing.
        mode_ = Mode::Done;
        while (order_.size() > 0) {
            reference_ = keyOf(order_.pop());
            mode_ = Mode::Single;
            // When no camera passes, the mode stays Single, so next() yields only the last camera
            // popped, which the caller then tests again.
            if (reference(keyIndex(reference_))) {
                front_ = keyFront(reference_);
                // Example: a tolerance of 0.25 and a reference score of 0.8 give a threshold of
                // 0.6, and survivors need a score of at least 0.6.
                threshold_ = (1.0f - tolerance) * keyScore(reference_);
                mode_ = Mode::Survivors;
                return;
            }
        }
    }

    bool next(uint64_t& camera)
    {
        // OrderA pops the whole order; Single yields one camera; Survivors drains the kept keys
        // one priority byte at a time.
        switch (mode_) {
        case Mode::OrderA:
            if (order_.size() == 0)
                return false;
            camera = order_.pop();
            return true;
        case Mode::Single:
            mode_ = Mode::Done;
            camera = keyIndex(reference_);
            return true;
        case Mode::Survivors:
            // Skips priority bytes whose survivor set is empty and stops once the bytes run out.
            while (level_.size() == 0)
                if (!takeNextPriority())
                    return false;
            camera = keyIndex(level_.pop());
            return true;
        case Mode::Done: break;
        }
        return false;
    }

private:
    enum class Mode { OrderA, Single, Survivors, Done };

    // The survivors of the next priority byte, which all come before those
    // of a higher byte. The walk nearly always ends at the first survivor,
    // so the survivors are found a priority at a time, not all up front.
    // The rest of order A after the reference are the cameras whose keys are
    // below its key; both conditions only ever turn false along order A.
    bool takeNextPriority()
    {
        const std::vector<uint8_t>& byPriority = context_.camerasByPriority;
        const std::vector<uint8_t>& bytes = context_.cameraPriorityBytes;
        if (nextByPriority_ >= byPriority.size())
            return false;
        const uint8_t byte = bytes[byPriority[nextByPriority_]];
        OrderKey* out = level_.data();
        size_t kept = 0;
        // camerasByPriority is sorted by byte, so cameras sharing a byte are contiguous and form
        // one group.
        for (; nextByPriority_ < byPriority.size() && bytes[byPriority[nextByPriority_]] == byte; ++nextByPriority_) {
            const size_t j = byPriority[nextByPriority_];
            if (j >= count_)
                continue;
            const OrderKey key = keyOf(j);
            // Each key is written, but kept advances only when the key survives, so a rejected key
            // is overwritten by the next one.
            out[kept] = key;
            // The reference itself is kept too, so it is visited in its own byte's turn.
            kept += key == reference_ ||
                    (key < reference_ && keyFront(key) == front_ && !(keyScore(key) < threshold_));
        }
        level_.assign(kept);
        return true;
    }

    // Facing bits ordered as unsigned, ranks as signed: the top bit flipped.
    static int32_t rankOf(uint32_t facing) { return std::bit_cast<int32_t>(facing ^ kFrontBit); }

    OrderKey keyOf(size_t camera) const
    {
        // Undoes rankOf's top-bit flip to rebuild the camera's unsigned facing word.
        const uint32_t facing = std::bit_cast<uint32_t>(order_.rank(camera)) ^ kFrontBit;
        return (OrderKey{facing} << kIndexBits) | (255 - camera);
    }

    const QuorvelContext& context_;
    // Ranked by each camera's facing bits: its order A.
    BestFirst order_;
    LargestFirst level_;
    size_t count_ = 0;
    Mode mode_ = Mode::OrderA;
    OrderKey reference_ = 0;
    bool front_ = false;
    float threshold_ = 0.0f;
    size_t nextByPriority_ = 0;
};

// Camera k's pixel for the hit and the exact direction through it.
struct PixelOfCamera {
    VekPoint viewDirection; // from camera k towards the hit, zone-of-view space
    VekPoint pixelDirection;
    int32_t x = 0;
    int32_t y = 0;
};

// Fails when the cube map yields no pixel for the direction, and the walk then moves on to the
// next camera.
bool findPixel(const Probe& probe, uint64_t camera, PixelOfCamera& pixel)
{
    pixel.viewDirection = Utils::normalize(sub(probe.p, probe.c.cameraPositions[camera]));
    return Camera::getClosestCamDirXY(pixel.viewDirection, pixel.pixelDirection, pixel.x, pixel.y);
}

// Step 5 of the re-projection: no reliable tangent plane to project onto.
bool keepsHitAsIs(const Probe& probe, const PixelOfCamera& pixel, float hitDistance)
{
    // Far hits (over 1e12) are also kept as they are, so the re-projection never has to handle
    // them.
    return !probe.normalValid || hitDistance > kFarAway ||
           std::fabs(Utils::dot(pixel.viewDirection, probe.n)) < kGrazingCosine;
}

// Where camera k's pixel ray meets the tangent plane of the hit, in world
// space; the hit itself when the ray runs nearly along the plane.
VekPoint tangentPlanePoint(const Probe& probe, uint64_t camera, const PixelOfCamera& pixel)
{
    const VekPoint& e = probe.c.cameraPositions[camera];
    const float denominator = Utils::dot(pixel.pixelDirection, probe.n);
    VekPoint q = probe.p;
    // Ray-plane intersection: t = ((p - e)·n) / (d·n) and q = e + d t. A grazing pixel ray leaves
    // q at the hit.
    if (std::fabs(denominator) >= kGrazingCosine && std::fabs(denominator) >= 2.220446049250313e-16f) {
        const float t = Utils::dot(sub(probe.p, e), probe.n) / denominator;
        q = {e.x + pixel.pixelDirection.x * t, e.y + pixel.pixelDirection.y * t, e.z + pixel.pixelDirection.z * t};
    }
    // The pixel ray was built in zone-of-view space, and records need a world point.
    return Utils::transformPoint(q, probe.c.cameraToWorld);
}

VekPoint worldDirection(const Probe& probe, const VekPoint& direction)
{
    return Utils::normalize(Utils::transformDirection(direction, probe.c.cameraToWorld));
}

DetectPlaqueInfo initialRecord(const Probe& probe)
{
    const QvDetectSample& s = probe.sample;
    return makeRecord(probe.c, s.cameraIndex, s.x, s.y, s.position, s.normal);
}

// Returns the first camera that passes, re-projected when needed. Otherwise the sample's own
// camera, pixel and position.
DetectPlaqueInfo opaqueResult(const Probe& probe)
{
    CandidateWalk walk(probe);
    const QvDetectSample& s = probe.sample;
    if (probe.c.tolerance >= kFilterOff)
        walk.applyTolerance(static_cast<float>(probe.c.tolerance), [&](uint64_t j) {
            return passesDirectionTest(probe, j) && visible(castTowards(probe, j, s.position));
        });

    // Cameras already tested during the tolerance filter are tested again here, so the filter's
    // lambda and this loop have to stay in step.
    uint64_t k = 0;
    while (walk.next(k)) {
        if (!passesDirectionTest(probe, k))
            continue;
        const TestRay seen = castTowards(probe, k, s.position);
        if (!visible(seen))
            continue;
        // When the sample's own camera sees the hit, the record it arrived with is kept unchanged.
        if (k == s.cameraIndex)
            return initialRecord(probe);
        PixelOfCamera pixel;
        if (!findPixel(probe, k, pixel))
            continue;
        const float X = seen.travelled;
        if (keepsHitAsIs(probe, pixel, X))
            return makeRecord(probe.c, k, pixel.x, pixel.y, seen.hit.point, s.normal);
        const VekPoint q = tangentPlanePoint(probe, k, pixel);
        const VekPoint& o = probe.c.cameraWorldPositions[k];
        const float G = distance(q, o);
        // The tangent-plane point must lie about as far from camera k as the hit does; otherwise
        // this camera is skipped.
        if (!atProximity(G, X, 0.5f))
            continue;
        RayHit recast;
        // The recast along the exact pixel direction has no distance limit.
        if (!trace(probe, o, worldDirection(probe, pixel.pixelDirection), DBL_MAX, recast))
            continue;
        // The surface found at q's distance is taken with its own point and normal.
        if (atProximity(distance(recast.point, o), G, 0.5f))
            return makeRecord(probe.c, k, pixel.x, pixel.y, recast.point, recast.normal);
        // Nothing found at that distance: q is stored and marked estimated, and the claim step
        // later takes estimated records without a coverage claim.
        DetectPlaqueInfo estimated = makeRecord(probe.c, k, pixel.x, pixel.y, q, s.normal);
        estimated.estimated = 1;
        return estimated;
    }
    return initialRecord(probe);
}

// Same walk as the opaque path, but it uses unoccluded() and stores the sample's own position
// whenever no better point is found.
DetectPlaqueInfo transparentResult(const Probe& probe)
{
    CandidateWalk walk(probe);
    const QvDetectSample& s = probe.sample;
    if (probe.c.tolerance >= kFilterOff)
        walk.applyTolerance(static_cast<float>(probe.c.tolerance), [&](uint64_t j) {
            return passesDirectionTest(probe, j) && unoccluded(castTowards(probe, j, s.position));
        });

    uint64_t k = 0;
    while (walk.next(k)) {
        if (!passesDirectionTest(probe, k))
            continue;
        const TestRay seen = castTowards(probe, k, s.position);
        if (!unoccluded(seen))
            continue;
        if (k == s.cameraIndex)
            return initialRecord(probe);
        PixelOfCamera pixel;
        if (!findPixel(probe, k, pixel))
            continue;
        const float X = seen.travelled;
        if (keepsHitAsIs(probe, pixel, X))
            return makeRecord(probe.c, k, pixel.x, pixel.y, s.position, s.normal);
        const VekPoint q = tangentPlanePoint(probe, k, pixel);
        const VekPoint& o = probe.c.cameraWorldPositions[k];
        const float G = distance(q, o);
        if (!atProximity(G, X, 0.5f))
            continue;
        TestRay recast;
        recast.travelled = G;
        // The recast stops at 1.2 times G; with no hit, the sample's position stands for the
        // pixel.
        if (trace(probe, o, worldDirection(probe, pixel.pixelDirection), 1.2 * G, recast.hit))
            recast.hitDistance = distance(recast.hit.point, o);
        if (!recast.hit.hit)
            return makeRecord(probe.c, k, pixel.x, pixel.y, s.position, s.normal);
        if (unoccluded(recast))
            return makeRecord(probe.c, k, pixel.x, pixel.y, recast.hit.point, recast.hit.normal);
        // When the recast hits near G with factor 0.5 but still fails unoccluded(), the loop moves
        // on to the next camera.
        if (!atProximity(recast.hitDistance, G, 0.5f)) {
            DetectPlaqueInfo estimated = makeRecord(probe.c, k, pixel.x, pixel.y, q, s.normal);
            estimated.estimated = 1;
            return estimated;
        }
    }
    return initialRecord(probe);
}

// Hair skips the tolerance filter and the re-projection: it takes the first visible,
// direction-passing camera at the pixel that points at the hit.
DetectPlaqueInfo hairResult(const Probe& probe)
{
    CandidateWalk walk(probe);
    const QvDetectSample& s = probe.sample;
    uint64_t k = 0;
    while (walk.next(k)) {
        if (!passesDirectionTest(probe, k))
            continue;
        const TestRay seen = castTowards(probe, k, s.position);
        if (!visible(seen))
            continue;
        if (k == s.cameraIndex)
            return initialRecord(probe);
        PixelOfCamera pixel;
        if (!findPixel(probe, k, pixel))
            continue;
        return makeRecord(probe.c, k, pixel.x, pixel.y, seen.hit.point, s.normal);
    }
    return initialRecord(probe);
}

// Index of a pixel of the rendering image, or false outside it.
bool pixelIndex(const QuorvelContext& c, int64_t x, int64_t y, uint64_t pixelCount, uint64_t& index)
{
    // Row-major index. Only the range is checked, so an x past the row's end maps into the next
    // row.
    const auto width = static_cast<int64_t>(c.renderingResolutionX.get());
    const int64_t i = y * width + x;
    if (i < 0 || static_cast<uint64_t>(i) >= pixelCount)
        return false;
    index = static_cast<uint64_t>(i);
    return true;
}

std::atomic<uint64_t>* coverageWord(QuorvelContext& c, int64_t x, int64_t y, uint64_t camera, uint64_t& bit)
{
    uint64_t pixel = 0;
    // x is checked against the width here, so a hit past the right edge does not land in the next
    // row.
    if (x < 0 || x >= static_cast<int64_t>(c.renderingResolutionX.get()) ||
        !pixelIndex(c, x, y, c.cameraCoverage.size() / kCoverageWordsPerPixel, pixel))
        return nullptr;
    // Example: camera 130 is word 2, bit 2 of its pixel's four words.
    bit = uint64_t{1} << (camera % 64);
    return &c.cameraCoverage[pixel * kCoverageWordsPerPixel + camera / 64];
}

bool hasCoverage(QuorvelContext& c, int64_t x, int64_t y, uint64_t camera)
{
    uint64_t bit = 0;
    const std::atomic<uint64_t>* word = coverageWord(c, x, y, camera, bit);
    return word != nullptr && (word->load(std::memory_order_relaxed) & bit) != 0;
}

// Sets the bit and tells whether this call set it: the one test-and-set that
// keeps one opaque plaque per camera and pixel across threads.
bool claimCoverage(QuorvelContext& c, int64_t x, int64_t y, uint64_t camera)
{
    uint64_t bit = 0;
    std::atomic<uint64_t>* word = coverageWord(c, x, y, camera, bit);
    if (word == nullptr)
        return true; // off the grid: nothing to guard
    // fetch_or returns the earlier word, so exactly one thread sees the bit clear and wins the
    // claim.
    return (word->fetch_or(bit, std::memory_order_relaxed) & bit) == 0;
}

void append(BinIO::ThreadRegion& region, const DetectPlaqueInfo& record)
{
    region.detectRecords.push_back(record);
    ++region.sampleCount;
}

// Hair and transparent plaques: one per camera, pixel and distinct depth.
bool claimDepth(QuorvelContext& c, const DetectPlaqueInfo& record)
{
    // x and y are 16-bit, so this key is unique for each pixel.
    const uint32_t key = static_cast<uint32_t>(record.y) * 65536u + record.x;
    std::lock_guard lock(c.cameraDepthLocks[record.cameraIndex]);
    // operator[] creates an empty list on a pixel's first visit.
    std::vector<float>& depths = c.cameraDepthLists[record.cameraIndex][key];
    // A depth within proximity of one already listed counts as the same plaque and is refused.
    for (float listed : depths)
        if (atProximity(listed, record.depth, 1.0f))
            return false;
    depths.push_back(record.depth);
    return true;
}

using BinIO::DetectCandidate;

void keep(BinIO::ThreadRegion& region, const DetectCandidate& candidate)
{
    region.candidates.push_back(candidate);
    ++region.sampleCount;
}

// A hit of a speculative bucket: everything that does not depend on the
// claims of the earlier buckets is done now, the claims themselves at the
// flush (replayDetectCandidates). Claims already written are final, so a hit
// they refuse is refused here as it would be there.
VekRGBA speculativeSample(QuorvelContext& c, const Probe& probe, Path path, bool counted, BinIO::ThreadRegion& region)
{
    // The candidate records where the hit arrived and through which camera, so the replay can redo
    // the arrival checks.
    const QvDetectSample& sample = probe.sample;
    DetectCandidate candidate;
    candidate.x = sample.x;
    candidate.y = sample.y;
    candidate.camera = static_cast<uint16_t>(sample.cameraIndex);
    candidate.counted = counted ? 1 : 0;

    if (path == Path::Opaque) {
        // The pixel was already claimed before the flush, so the only thing left to replay is the
        // count.
        if (hasCoverage(c, sample.x, sample.y, sample.cameraIndex)) {
            if (counted)
                keep(region, candidate);
            return kBlack;
        }
        DetectPlaqueInfo result = opaqueResult(probe);
        if (result.transparent || sample.transparent)
            misuse("opaque probe should not have transparent flag");
        // A claim that is already written would refuse this record at replay too, so only the
        // count is kept.
        if (!result.estimated && hasCoverage(c, result.x, result.y, result.cameraIndex)) {
            if (counted)
                keep(region, candidate);
        } else {
            candidate.path = DetectCandidate::Opaque;
            candidate.record = result;
            keep(region, candidate);
        }
        // The debug colour is returned whether or not a record was kept.
        return plaqueDebugColor(result.cameraIndex);
    }

    if (path == Path::Transparent) {
        if (!sample.transparent)
            misuse("transparent probe should have transparent flag");
        // Transparent candidates are kept even when not counted, since their depth claim still has
        // to be replayed.
        candidate.record = transparentResult(probe);
        candidate.record.transparent = 1;
        candidate.path = DetectCandidate::Transparent;
        keep(region, candidate);
        return kNothing;
    }

    if (!sample.hair)
        misuse("processing a sample that is not from hair");
    candidate.record = hairResult(probe);
    candidate.record.hair = 1;
    candidate.path = DetectCandidate::Hair;
    keep(region, candidate);
    return plaqueDebugColor(candidate.record.cameraIndex);
}

// The decision QvProcessDetectSample makes on arrival, for a kept hit.
void decide(QuorvelContext& c, const DetectCandidate& k, std::vector<DetectPlaqueInfo>& out)
{
    // Applies the count that the arrival step skipped for speculative regions.
    if (k.counted) {
        uint64_t pixel = 0;
        if (pixelIndex(c, k.x, k.y, c.samplesReceived.size(), pixel))
            ++c.samplesReceived[pixel];
    }
    DetectPlaqueInfo record = k.record;
    switch (k.path) {
    case DetectCandidate::Opaque:
        // Repeats the arrival check against the claims made so far in the replay.
        if (hasCoverage(c, k.x, k.y, k.camera))
            return;
        // Estimated records bypass the coverage claim, matching the immediate path.
        if (record.estimated) {
            record.transparent = 0;
            out.push_back(record);
        } else if (claimCoverage(c, record.x, record.y, record.cameraIndex)) {
            out.push_back(record);
        }
        return;
    case DetectCandidate::Transparent:
    case DetectCandidate::Hair:
        if (claimDepth(c, record))
            out.push_back(record);
        return;
    // Candidates kept only for their count, such as those of an unknown camera, end here.
    default: return;
    }
}

} // namespace

// Decides the candidates in a fixed order: row-major pixel, then camera, then arrival. Pixels
// outside the image go after all others.
void replayDetectCandidates(QuorvelContext& c, uint64_t x0, uint64_t y0, uint64_t x1, uint64_t y1,
                            std::vector<DetectCandidate>& candidates, std::vector<DetectPlaqueInfo>& out)
{
    const auto W = static_cast<int64_t>(c.renderingResolutionX.get());
    const auto H = static_cast<int64_t>(c.renderingResolutionY.get());
    // Hits outside the image go last, in arrival order.
    auto rank = [&](const DetectCandidate& k) {
        if (k.x < 0 || k.y < 0 || k.x >= W || k.y >= H)
            return INT64_MAX;
        return static_cast<int64_t>(k.y) * W + k.x;
    };
    // stable_sort keeps the arrival order among hits of the same pixel and camera.
    std::stable_sort(candidates.begin(), candidates.end(), [&](const DetectCandidate& a, const DetectCandidate& b) {
        const int64_t ra = rank(a), rb = rank(b);
        return ra != rb ? ra < rb : a.camera < b.camera;
    });
    const Phase::TransparencyRenderingType mode = c.transparencyMode.get();
    // Outside TRANSP and BOTH, a ray whose camera pixel is already covered is treated as never
    // shot.
    const bool raysStop = mode != Phase::TRANSP && mode != Phase::BOTH;
    const size_t n = candidates.size();
    size_t i = 0;
    for (auto y = static_cast<int64_t>(y0); y < static_cast<int64_t>(y1) && y < H; ++y)
        for (auto x = static_cast<int64_t>(x0); x < static_cast<int64_t>(x1) && x < W; ++x) {
            const int64_t p = y * W + x;
            // Hits of pixels before this one that lie outside the bucket's rectangle are decided
            // in rank order.
            while (i < n && rank(candidates[i]) < p)
                decide(c, candidates[i++], out);
            const auto pixel = static_cast<uint64_t>(p);
            // The pixel's request count: ray k of the pixel belongs to camera k.
            const uint64_t requests = pixel < c.sampleIndexCounters.size() ? c.sampleIndexCounters[pixel] : 0;
            // The bound is inclusive so that the candidates of unknown cameras, stored with camera
            // kCameraCount, are reached.
            for (uint64_t camera = 0; camera <= Camera::kCameraCount; ++camera) {
                const bool more = i < n && rank(candidates[i]) == p;
                // Past the requested rays and with no candidates left for the pixel, the pixel is
                // done.
                if (camera >= requests && !more)
                    break;
                // The k-th ray of the pixel is camera k's; on arrival it was
                // not shot when its camera pixel was already taken.
                bool stopped = false;
                // Coverage here reflects only the claims decided before this ray in replay order.
                if (camera < requests && camera < Camera::kCameraCount && raysStop && hasCoverage(c, x, y, camera)) {
                    stopped = true;
                    if (Camera::detectRayCounts(c, camera, static_cast<uint64_t>(x), static_cast<uint64_t>(y)) &&
                        pixel < c.raysShot.size() && c.raysShot[pixel] > 0)
                        --c.raysShot[pixel];
                }
                // A stopped ray's candidates are skipped without being decided, so they are not
                // counted either.
                for (; i < n && rank(candidates[i]) == p && candidates[i].camera == camera; ++i)
                    if (!stopped)
                        decide(c, candidates[i], out);
            }
        }
    // What remains are hits outside the rectangle with higher ranks, and hits off the image.
    for (; i < n; ++i)
        decide(c, candidates[i], out);
    candidates.clear();
}

VekRGBA plaqueDebugColor(uint64_t cameraIndex)
{
    // The camera index is used as a hue in degrees and converted with full saturation and value.
    // Camera 90 lies in sector 1 with f = 0.5, giving (0.5, 1, 0).
    float h = static_cast<float>(cameraIndex);
    if (h >= 360.0f)
        h = 0.0f;
    const float sector = std::floor(h / 60.0f);
    const float f = h / 60.0f - sector;
    switch (static_cast<int>(sector)) {
    case 0: return {1.0f, f, 0.0f, 1.0f};
    case 1: return {1.0f - f, 1.0f, 0.0f, 1.0f};
    case 2: return {0.0f, 1.0f, f, 1.0f};
    case 3: return {0.0f, 1.0f - f, 1.0f, 1.0f};
    case 4: return {f, 0.0f, 1.0f, 1.0f};
    default: return {1.0f, 0.0f, 1.0f - f, 1.0f};
    }
}

VekRGBA QvProcessDetectSample(RayTestInterface* rayTest, const QvDetectSample& sample, const uint64_t& threadIndex)
{
    QuorvelContext& c = Phase::getQuorvelContext();
    // The thread index is checked against threadCount here and against the region count below.
    if (threadIndex >= c.threadCount)
        misuse("[Quorvel] You are trying to write to thread while only threads are declared with "
               "QvSetThreadNumber().");
    if (!c.initialised)
        misuse("[Quorvel] Probecasting can only be invoked once Quorvel is initialized.");
    if (c.phase != Phase::Detect)
        misuse("[Quorvel] ProbeCasting is only designed for the detection phase.");
    if (threadIndex >= c.threadRegions.size())
        misuse("[Quorvel] You are trying to write to thread while only threads are declared with "
               "QvSetThreadNumber().");

    // Clipped hits leave no trace: they are neither counted nor kept.
    if (c.clipEnabled &&
        !SampleIntake::passesClippingSphere(sample.position, c.clipCentreWorld, c.clipRadius, c.clipInside))
        return kNothing;

    BinIO::ThreadRegion& region = c.threadRegions[threadIndex];
    const bool speculative = region.mode == BinIO::BucketMode::Speculative;
    bool counted = false;
    // Transparent samples, and every sample in TRANSP mode, are not counted. A speculative
    // region's count is replayed later.
    if (!sample.transparent && c.transparencyMode.get() != Phase::TRANSP) {
        uint64_t pixel = 0;
        if (pixelIndex(c, sample.x, sample.y, c.samplesReceived.size(), pixel)) {
            counted = true;
            if (!speculative)
                ++c.samplesReceived[pixel];
        }
    }

    // An unknown camera or one with negative priority makes no plaque. A speculative region still
    // keeps the count, under camera kCameraCount.
    if (sample.cameraIndex >= c.cameraPositions.size() || sample.cameraIndex >= c.cameraWorldPositions.size() ||
        c.cameraPriorities[sample.cameraIndex] < 0.0f) {
        if (speculative && counted) {
            BinIO::DetectCandidate candidate;
            candidate.x = sample.x;
            candidate.y = sample.y;
            candidate.camera = Camera::kCameraCount;
            candidate.counted = 1;
            keep(region, candidate);
        }
        return kBlack;
    }

    // Hair takes precedence over transparency. TRANSP mode sends non-hair hits down the
    // transparent path.
    Path path = Path::Opaque;
    if (sample.hair)
        path = Path::Hair;
    else if (sample.transparent || c.transparencyMode.get() == Phase::TRANSP)
        path = Path::Transparent;

    // The walk works in zone-of-view space, where the camera positions and face tests live.
    const VekPoint p = Utils::transformPoint(sample.position, c.worldToCamera);
    const bool normalValid = validNormal(sample.normal);
    const Probe probe{c, rayTest, sample, p, cameraSpaceNormal(c, sample.normal), normalValid};
    if (speculative)
        return speculativeSample(c, probe, path, counted, region);

    if (path == Path::Opaque) {
        // The camera pixel the hit arrived through already has its opaque plaque.
        if (hasCoverage(c, sample.x, sample.y, sample.cameraIndex))
            return kBlack;
        DetectPlaqueInfo result = opaqueResult(probe);
        if (result.transparent || sample.transparent)
            misuse("opaque probe should not have transparent flag");
        // Estimated records are appended without a claim, so several can share a camera pixel.
        if (result.estimated) {
            result.transparent = 0;
            append(region, result);
        } else if (claimCoverage(c, result.x, result.y, result.cameraIndex)) {
            append(region, result);
        }
        return plaqueDebugColor(result.cameraIndex);
    }

    if (path == Path::Transparent) {
        if (!sample.transparent)
            misuse("transparent probe should have transparent flag");
        DetectPlaqueInfo result = transparentResult(probe);
        result.transparent = 1;
        if (claimDepth(c, result))
            append(region, result);
        return kNothing;
    }

    if (!sample.hair)
        misuse("processing a sample that is not from hair");
    DetectPlaqueInfo result = hairResult(probe);
    result.hair = 1;
    if (claimDepth(c, result))
        append(region, result);
    return plaqueDebugColor(result.cameraIndex);
}

// Sets cameraIndex to the camera whose world position is nearest to worldPoint by squared
// distance, the lower index on ties. With no cameras the index is left unchanged.
void QvMatchSampleIndex(QvDetectSample& sample, const VekPoint& worldPoint)
{
    const QuorvelContext& c = Phase::getQuorvelContext();
    float best = 0.0f;
    for (size_t j = 0; j < c.cameraWorldPositions.size(); ++j) {
        const VekPoint v = sub(worldPoint, c.cameraWorldPositions[j]);
        const float d2 = Utils::dot(v, v);
        if (j == 0 || d2 < best) {
            best = d2;
            sample.cameraIndex = j;
        }
    }
}

} // namespace Quorvel::DetectSample::inline v2_0
