// Shared by the plaque tree's build, its cover index and the overlap removal:
// small geometry helpers and the cover index that the removal searches.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "analysis/KDPointLocation.h"
#include "analysis/PixelSampleMerging.h"
#include "analysis/PlaqueKDTree.h"
#include "camera/Plaque.h"
#include "foundation/GeometryUtils.h"

namespace PlaqueTreeDetail {

using Quorvel::Utils::dot;

constexpr float kGrazingCosine = 0.05f;
constexpr float kMinAlignment = 0.7f;
constexpr float kTestPointScale = 0.909f;
constexpr size_t kQueryReserve = 1024;

inline VekPoint sub(const VekPoint& a, const VekPoint& b)
{
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}

inline VekPoint add(const VekPoint& a, const VekPoint& b)
{
    return {a.x + b.x, a.y + b.y, a.z + b.z};
}

inline VekPoint scaled(const VekPoint& a, float s)
{
    return {a.x * s, a.y * s, a.z * s};
}

inline VekPoint cross(const VekPoint& a, const VekPoint& b)
{
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

inline bool usableNormal(const VekPoint& n)
{
    if (!std::isfinite(n.x) || !std::isfinite(n.y) || !std::isfinite(n.z))
        return false;
    return n.x * n.x + n.y * n.y + n.z * n.z >= 9.999999e-9f;
}

// Barycentric test with a small tolerance, so that a point on an edge shared
// by two plaques belongs to both.
inline bool inTriangle(const VekPoint& a, const VekPoint& b, const VekPoint& e, const VekPoint& p)
{
    const VekPoint ab = sub(b, a);
    const VekPoint ae = sub(e, a);
    const VekPoint n = cross(ab, ae);
    const double n2 = double(n.x) * n.x + double(n.y) * n.y + double(n.z) * n.z;
    if (n2 < 1e-8)
        return Quorvel::Utils::length(sub(p, a)) < 0.0002f;
    // Drop the axis the triangle's normal is largest on.
    const float ax = std::fabs(n.x), ay = std::fabs(n.y), az = std::fabs(n.z);
    int u = 1, v = 2; // project onto yz
    if (ay >= ax && ay >= az) {
        u = 2;
        v = 0;
    } else if (az >= ax && az >= ay) {
        u = 0;
        v = 1;
    }
    auto c = [](const VekPoint& q, int axis) {
        return double(axis == 0 ? q.x : axis == 1 ? q.y : q.z);
    };
    const VekPoint ap = sub(p, a);
    const double d00 = c(ab, u), d01 = c(ae, u), d10 = c(ab, v), d11 = c(ae, v);
    const double det = d00 * d11 - d01 * d10;
    if (det == 0.0)
        return false;
    const double pu = c(ap, u), pv = c(ap, v);
    const double beta = (pu * d11 - d01 * pv) / det;
    const double gamma = (d00 * pv - d10 * pu) / det;
    const double alpha = 1.0 - beta - gamma;
    return beta >= -0.005 && alpha >= -0.005 && beta + alpha <= 1.005;
}

inline bool indexable(const Plaque& p)
{
    return p.hasNormal && p.quality > 0.0 && p.cosine >= kGrazingCosine;
}

// A plaque carries the pixel of its own level's grid but not the level. The
// level is the one whose pixel-centre ray passes through the plaque centre.
inline RenderingContext plaqueGrid(const RenderingContext& context, const Plaque& p)
{
    const VekPoint camera = context.cameras != nullptr && p.cameraIndex < context.cameras->size()
                                ? (*context.cameras)[p.cameraIndex]
                                : VekPoint{0.0f, 0.0f, 0.0f};
    const VekPoint view = Quorvel::Utils::normalize(sub(p.center, camera));
    uint64_t best = 0;
    float bestDot = -2.0f;
    for (uint64_t level = 0; level < 8; ++level) {
        if ((context.width >> level) <= p.x || (context.height >> level) <= p.y)
            break;
        const float d = dot(view, ContextAtLevel(context, level).GetCenterDirection(p.x, p.y));
        if (d > bestDot) {
            bestDot = d;
            best = level;
        }
    }
    return ContextAtLevel(context, best);
}

// A plaque that may cover one of `camera` with the given normal.
inline bool eligible(const PlaqueKDTree& tree, size_t i, const VekPoint& normal, float minAlignment, int32_t camera)
{
    if (tree.removed[i])
        return false;
    const Plaque& k = tree.plaques[i];
    return static_cast<int32_t>(k.cameraIndex) != camera && k.cosine >= kGrazingCosine &&
           std::fabs(dot(k.normal, normal)) >= minAlignment;
}

// Distance from a plaque's centre to its farthest corner.
inline float farthestCorner(const Plaque& p)
{
    float reach = 0.0f;
    for (const VekPoint& c : p.corners)
        reach = std::max(reach, Quorvel::Utils::length(sub(c, p.center)));
    return reach;
}

inline float overlapRadius(float farthestCorner, float depth, uint64_t width)
{
    constexpr float twoPi = 2.0f * 3.1415927f;
    return std::min(4.0f * farthestCorner, depth * twoPi / static_cast<float>(width) * 10.0f);
}

// Overlap lists order equal qualities by plaque number, so that every test
// point of a plaque reads the same order.
inline bool better(double qa, int32_t a, double qb, int32_t b)
{
    return qa > qb || (qa == qb && a < b);
}

inline float squaredDistanceToBox(const VekPoint& q, const float* lo, const float* hi)
{
    const float c[3] = {q.x, q.y, q.z};
    float d2 = 0.0f;
    for (int a = 0; a < 3; ++a) {
        const float d = c[a] < lo[a] ? lo[a] - c[a] : c[a] > hi[a] ? c[a] - hi[a] : 0.0f;
        d2 += d * d;
    }
    return d2;
}

// Pruning of whole boxes must never drop a point that the exact per-point
// test in single precision would keep.
constexpr float kPruneSlack = 1.0001f;

} // namespace PlaqueTreeDetail

class PlaqueCoverIndex {
public:
    struct Key {
        double quality;
        int32_t plaque;
    };

    struct Entry {
        Key key;
        int32_t id;         // node number, or -1 - point number
        uint16_t open = 0;  // the test points still open when a node was found worth opening
    };

    static constexpr size_t kMaxTargets = 8;

    // Test points of one plaque, searched together.
    struct Probe {
        const Plaque* plaque;
        float overlapRadius;
        bool live;                 // removal run: read the index's own removal flags
        bool anyCandidate = false; // the first candidate at all, not covers
        const VekPoint* points = nullptr;
        size_t count = 0; // at most kMaxTargets
        // The plaque's candidates at the start of the run, best first, when
        // the run listed them: read instead of the index.
        const int32_t* list = nullptr;
        size_t listLength = 0;
    };

    // Every candidate of a plaque at the start of a removal run, by point
    // number, best first; kept for plaques with a few only. Removals only
    // take candidates away, so a list stays complete through the run.
    struct CandidateLists {
        static constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
        std::vector<uint32_t> first; // per plaque, kNone without a list
        std::vector<uint8_t> length;
        std::vector<int32_t> points;
    };

    // Over the centres as the tree's location index left them, in the order
    // of its leaves: this index splits at the same medians and so finds them
    // partitioned already (were they not, it would only be slower).
    void Build(const PlaqueKDTree& tree, const std::vector<kdpl::Point>& located);
    // Takes the removal flags of a run from `removed`.
    void Refresh(const std::vector<bool>& removed);
    void Remove(size_t plaque);

    // For every test point, the first candidate in overlap-list order whose
    // patch covers it, -1 when none does (from a list, the points after the
    // first without a cover are left at -1 unsearched); with `anyCandidate`,
    // the first candidate into found[0].
    void FindCovers(const PlaqueKDTree& tree, const Probe& probe, int32_t* found, std::vector<Entry>& heap) const;

    // Sets the bit of every indexed plaque that has no candidate at all:
    // no plaque of another camera, still live and not grazing, within its
    // overlap radius; and lists the candidates of those with a few.
    void FindLonelyPlaques(const PlaqueKDTree& tree, std::vector<bool>& alone, CandidateLists& lists,
                           std::vector<Entry>& heap) const;

private:
    struct Point {
        VekPoint center;
        float reach;
        VekPoint normal;
        float cosine;
        double quality;
        int32_t plaque;
        uint32_t camera;
    };

    // Points side by side, for tests four at a time; padded to a multiple
    // of four with points that pass no test (NaN centres).
    struct NearLanes {
        std::vector<float> x, y, z, nx, ny, nz;
        std::vector<int32_t> camera;
        void Fill(const std::vector<Point>& points, const std::vector<int32_t>& near);
    };

    struct Node {
        float lo[3];
        float hi[3];
        float maxReach;
        float normalLo[3]; // bounds of the normals below, to skip unaligned surfaces
        float normalHi[3];
        int32_t first;
        int32_t count;
        int32_t left; // -1 for a leaf
        int32_t right;
        int32_t parent;
        // Cameras below: a search skips the plaque's own camera's stretch of
        // surface without opening it.
        uint8_t cameraLo;
        uint8_t cameraHi;
    };

    static constexpr size_t kLeafSize = 16;
    static constexpr size_t kNearLimit = 1024;
    static constexpr size_t kListLimit = 128;
    static_assert(kListLimit <= std::numeric_limits<uint8_t>::max(), "a list's length is a byte");
    // A node whose centres span less than this many reaches holds layers of
    // one patch rather than a stretch of surface.
    static constexpr float kLayerExtent = 2.0f;
    static constexpr size_t kLayerCameras = 3;

    struct Slot {
        float c[3];
        float reach;
        uint32_t point;
    };
    // Bounds of a range of slots: centres, then the largest reach.
    struct RangeBox {
        float lo[3];
        float hi[3];
        float reach;
    };
    size_t rangeBoxes(const std::vector<Slot>& slots, size_t lo, size_t hi, std::vector<RangeBox>& boxes) const;
    int32_t build(std::vector<Slot>& slots, size_t lo, size_t hi, int32_t parent, bool partitioned,
                  const std::vector<RangeBox>& boxes);
    bool manyCameras(const std::vector<Slot>& slots, size_t lo, size_t hi) const;
    // Bottom-up: the bounds of normals, reaches and cameras, each point's
    // leaf, and the best key below every node, in one pass over the points.
    void gather();
    Key leafKey(const Node& node) const;
    static const Key& best(const Key& a, const Key& b)
    {
        return PlaqueTreeDetail::better(a.quality, a.plaque, b.quality, b.plaque) ? a : b;
    }
    struct Before { // heap order: worse below
        bool operator()(const Entry& a, const Entry& b) const
        {
            return PlaqueTreeDetail::better(b.key.quality, b.key.plaque, a.key.quality, a.key.plaque);
        }
    };
    struct Line {
        VekPoint point;     // the test point
        VekPoint direction; // the plaque's normal, unit length
        float m;            // distance of the test point from the plaque's centre
        float slack;
    };
    struct Target {
        Line line;
        VekPoint l;  // the far end of the line
        VekPoint tl; // test point - l
    };
    bool covers(const PlaqueKDTree& tree, const Target& target, const Point& candidate) const;
    static bool candidate(const Point& k, uint32_t camera, const VekPoint& centre, const VekPoint& normal, float r2);
    static bool nearLine(const Line& line, const Point& candidate);

    std::vector<Point> points_;
    std::vector<Node> nodes_;
    std::vector<Key> fixedKey_; // best over every point below: right whatever `removed` holds
    std::vector<Key> liveKey_;  // best over the points a removal run still has
    std::vector<uint8_t> live_;
    std::vector<int32_t> leafOf_;  // point -> its leaf
    std::vector<int32_t> pointOf_; // plaque -> point, -1 when not indexed
    std::vector<float> radius_;    // point -> its plaque's overlap radius
};

inline constexpr PlaqueCoverIndex::Key kNoKey{-std::numeric_limits<double>::infinity(),
                                             std::numeric_limits<int32_t>::max()};
