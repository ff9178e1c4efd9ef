/*
 * Reduces a list of samples by merging neighbouring, alike samples into larger plaques, level by
 * level. filterSamples splits the input by level (capped at 3), lets each level absorb 2 by 2
 * blocks of small samples from the level below through promoteSmallPlaques, and merges them into
 * key order. It then runs clusterSimilarPlaques on every level and scales coordinates back to the
 * full image before joining the levels again. clusterSimilarPlaques gives camera runs to a thread
 * pool, which sorts each run by direction bucket and passes every bucket slice to one shared
 * filterGetBiggerPart; those calls only mark samples, and compact must follow once all slices are
 * done.
 */
#include "Filtering.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <deque>
#include <functional>
#include <mutex>
#include <limits>
#include <thread>

#include "camera/CameraSet.h"
#include "camera/CubeMap.h"
#include "foundation/Logger.h"

namespace Quorvel::Filtering {

namespace {

using namespace Logger;
constexpr float kPi = 3.1415927f;
// Marks a map cell with no sample in promoteSmallPlaques; no sample index takes this value.
constexpr uint64_t kNone = std::numeric_limits<uint64_t>::max();

// A normal counts as present when any component reaches 0.0001 in magnitude; promoteSmallPlaques
// skips samples without one.
bool hasNormal(const VekPoint& n)
{
    return std::fabs(n.x) >= 0.0001f || std::fabs(n.y) >= 0.0001f || std::fabs(n.z) >= 0.0001f;
}

// Cube face of pixel (x, y) of a level image H rows high.
int64_t pixelFace(uint64_t x, uint64_t y, uint64_t height)
{
    // The faces lie as two rows of three squares of side height / 2; for height 512, pixel (600,
    // 300) gives 1 * 3 + 2 = 5. A height below 2 makes the side zero, so face 0 is returned
    // instead of dividing by it.
    const uint64_t half = height / 2;
    if (half == 0)
        return 0;
    return static_cast<int64_t>((y / half) * 3 + x / half);
}

VekPoint sub(const VekPoint& a, const VekPoint& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
VekPoint scaled(const VekPoint& a, float f) { return {a.x * f, a.y * f, a.z * f}; }
VekPoint cross(const VekPoint& a, const VekPoint& b)
{
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

// Lightness and two colour axes as produced by toLab; only labDistance reads them.
struct Lab {
    float L, a, b;
};

// Converts an RGB triple to Lab in three linear steps and a cube-root curve. The second step is
// sequential: Yp reads the already transformed Xp, and Zp reads Xp and Yp, so these lines must
// stay in this order. Black gives X = Y = Z = 0, every h returns 0.1379..., so L = 116 * 0.1379 -
// 16 = 0 and a = b = 0.
Lab toLab(const VekRGB& c)
{
    const double r = c.r, g = c.g, b = c.b;
    const float Y = static_cast<float>(0.2126 * r + 0.7152 * g + 0.0722 * b);
    const float X = static_cast<float>(0.4124 * r + 0.3576 * g + 0.1805 * b);
    const float Z = static_cast<float>(0.0193 * r + 0.1192 * g + 0.9505 * b);
    const float Xp = static_cast<float>(1.04257389 * X + 0.03089108 * Y - 0.05281257 * Z);
    const float Yp = static_cast<float>(0.02219345 * Xp + 1.00185663 * Y - 0.02107375 * Z);
    const float Zp = static_cast<float>((0.76178908 * Z - (0.00116488 * Xp + 0.00342053 * Yp)) / 1.0890578);
    // Cube root above 0.008856 and a straight line below it; zero and negative inputs take the
    // line, so std::pow never sees a negative base.
    auto h = [](float t) {
        return t > 0.008856f ? std::pow(t, 0.33333334f) : 7.787f * t + 0.13793103448275862f;
    };
    const float fx = h(Xp / 0.9504559f);
    const float fy = h(Yp);
    const float fz = h(Zp);
    // Only L is clamped at zero; a and b keep their sign.
    return {std::max(0.0f, 116.0f * fy - 16.0f), 500.0f * (fx - fy), 200.0f * (fy - fz)};
}

// Declared ahead because colourKey below calls it; the body follows directionBucket in a later
// part of the same unnamed namespace.
float labDistance(const Lab& p, const Lab& q);

// What the similarity test needs of a sample's colours, computed once.
struct ColourKey {
    Lab colour;
    bool stereoAlike; // colour and right colour within the tolerance
};

// Alpha is dropped from the main colour before conversion. The right colour is converted only to
// set stereoAlike, so the similarity test compares main colours alone and merely requires each
// sample's two colours to agree.
ColourKey colourKey(const vekbin& s, float tolerance)
{
    const Lab c = toLab({s.colour.r, s.colour.g, s.colour.b});
    return {c, labDistance(c, toLab(s.rightColour)) <= tolerance};
}

bool similar(const vekbin& i, const ColourKey& ki, const vekbin& j, const ColourKey& kj, const VekPoint& K,
             const FilterParams& params, int32_t projection);

// Sums of the fields a group or a promotion block averages.
struct Mean {
    VekRGBA colour{0, 0, 0, 0};
    VekRGB right{0, 0, 0};
    double depth = 0.0;
    VekPoint normal{0, 0, 0};
    VekPoint velocity{0, 0, 0};
    int count = 0;

    void add(const vekbin& s)
    {
        colour = {colour.r + s.colour.r, colour.g + s.colour.g, colour.b + s.colour.b, colour.a + s.colour.a};
        right = {right.r + s.rightColour.r, right.g + s.rightColour.g, right.b + s.rightColour.b};
        depth += s.depth;
        normal = {normal.x + s.normal.x, normal.y + s.normal.y, normal.z + s.normal.z};
        velocity = {velocity.x + s.velocity.x, velocity.y + s.velocity.y, velocity.z + s.velocity.z};
        ++count;
    }

    // Divides each sum by count and writes the result into s; fields that add does not sum keep
    // their values in s, so the caller picks which sample supplies position and pixel.
    void store(vekbin& s) const
    {
        const float n = static_cast<float>(count);
        s.colour = {colour.r / n, colour.g / n, colour.b / n, colour.a / n};
        s.rightColour = {right.r / n, right.g / n, right.b / n};
        s.depth = depth / count;
        s.normal = {normal.x / n, normal.y / n, normal.z / n};
        s.velocity = {velocity.x / n, velocity.y / n, velocity.z / n};
    }
};

// Contiguous runs of equal camera in a list in key order.
std::vector<CamData> cameraRuns(const std::vector<vekbin>& samples)
{
    std::vector<CamData> runs;
    for (uint64_t i = 0; i < samples.size();) {
        // Each run is {first index, length}; a camera that reappears after another yields a second
        // run, e.g. cameras 0, 0, 1, 0 give {0, 2}, {2, 1}, {3, 1}.
        uint64_t j = i + 1;
        while (j < samples.size() && samples[j].camera == samples[i].camera)
            ++j;
        runs.push_back({i, j - i});
        i = j;
    }
    return runs;
}

// Each level halves width and height: a width of 4096 becomes 1024 at level 2. Only level 3 caps
// plaques at 2 by 2; other levels keep the base limits.
FilterParams levelParams(const FilterParams& base, unsigned level)
{
    FilterParams p = base;
    p.width >>= level;
    p.height >>= level;
    if (level == 3) {
        p.maxPlaqueWidth = 2;
        p.maxPlaqueHeight = 2;
    }
    return p;
}

// Starts threads copies of the same work function and joins them all before returning, so work
// must take its tasks from shared, locked state and stop when none remain.
void runPool(unsigned threads, const std::function<void()>& work)
{
    std::vector<std::thread> pool;
    pool.reserve(threads);
    for (unsigned t = 0; t < threads; ++t)
        pool.emplace_back(work);
    for (auto& t : pool)
        t.join();
}

// Scales pixel coordinates by factor, down (dividing, truncated) or up (multiplying), and
// recomputes derived values for the new image size. Going down resets level to 0; going up sets
// level to log2(factor). Factor 4 up turns x 10 into 40 with level 2; down turns x 41 into 10.
void resize(const std::vector<VekPoint>& cameras, std::vector<vekbin>& samples, uint64_t width, uint64_t height,
            uint32_t factor, int32_t projection, bool down)
{
    const float l = std::log2(static_cast<float>(factor));
    // A factor that is not a power of two only logs a warning; the level is then the rounded log2,
    // and coordinates are still scaled by the factor itself.
    if (std::fabs(l - std::round(l)) > 1.1920929e-7f)
        QvOutputLogString(WARNING, "Resizing is not a power of 2\n");
    const uint8_t level = static_cast<uint8_t>(std::lround(l));
    for (vekbin& s : samples) {
        if (down) {
            s.level = 0;
            s.x = static_cast<uint16_t>(s.x / factor);
            s.y = static_cast<uint16_t>(s.y / factor);
        } else {
            s.level = level;
            s.x = static_cast<uint16_t>(s.x * factor);
            s.y = static_cast<uint16_t>(s.y * factor);
        }
        s.width = static_cast<int32_t>(width);
        s.height = static_cast<int32_t>(height);
        s.updateDerived(cameras, projection);
    }
}

} // namespace

// std::thread::hardware_concurrency may return 0 when the count is unknown; at least one worker is
// used.
unsigned workerCount() { return std::max(1u, std::thread::hardware_concurrency()); }

// Bit k of a mask selects neighbour slot k of filterGetBiggerPart: 0 left, 1 to 3 the row above
// from left to right, 4 right, 5 to 7 the row below from right to left. An anchor of -1 keeps the
// head as the base record; otherwise the neighbour in that slot supplies it. Entries are tried in
// table order, so earlier ones claim samples first.
const std::array<GroupPattern, 15>& groupPatterns()
{
    static const std::array<GroupPattern, 15> patterns = {{{255, 3, 3, -1},
                                                           {241, 3, 2, -1},
                                                           {31, 3, 2, 2},
                                                           {199, 2, 3, 0},
                                                           {124, 2, 3, -1},
                                                           {193, 2, 2, 0},
                                                           {112, 2, 2, -1},
                                                           {28, 2, 2, 2},
                                                           {7, 2, 2, 1},
                                                           {17, 3, 1, -1},
                                                           {68, 1, 3, -1},
                                                           {16, 2, 1, -1},
                                                           {1, 2, 1, 0},
                                                           {64, 1, 2, -1},
                                                           {4, 1, 2, 2}}};
    return patterns;
}

// Builds 124 unit directions on ten rings of polar angle, from theta = pi (the -y pole) down to 0
// in steps of pi / 9. A ring holds max(1, int(22 sin theta)) buckets spaced evenly in azimuth from
// pi / 2; the counts come to 1, 7, 14, 19, 21, 21, 19, 14, 7, 1, which fill the table exactly.
const std::array<VekPoint, 124>& directionBuckets()
{
    static const std::array<VekPoint, 124> table = [] {
        std::array<VekPoint, 124> t{};
        std::size_t n = 0;
        for (int i = 0; i < 10; ++i) {
            const float theta = static_cast<float>(9 - i) / 9.0f * kPi;
            const int count = std::max(1, static_cast<int>(22.0f * std::sin(theta)));
            for (int k = 0; k < count && n < t.size(); ++k) {
                const float phi = (static_cast<float>(k) / static_cast<float>(count) * 2.0f + 0.5f) * kPi;
                t[n++] = Utils::normalize(
                    {std::cos(phi) * std::sin(theta), std::cos(theta), std::sin(phi) * std::sin(theta)});
            }
        }
        return t;
    }();
    return table;
}

namespace {

// The table's rings: the first bucket of each and its count, in table order
// (ring 0 is the pole at -y, ring 9 the pole at +y, 20 degrees apart).
struct Rings {
    // first[10] is one past the last bucket, 124.
    uint32_t first[11];
    uint32_t count[10];
    float x[124], y[124], z[124]; // the table by component
};

const Rings& rings()
{
    // Repeats the table's ring counts with the same float expressions, so first and count line up
    // with directionBuckets bucket for bucket; the min keeps a ring from running past the table.
    static const Rings r = [] {
        Rings r{};
        const auto& table = directionBuckets();
        uint32_t n = 0;
        for (int i = 0; i < 10; ++i) {
            const float theta = static_cast<float>(9 - i) / 9.0f * kPi;
            const uint32_t count = static_cast<uint32_t>(std::max(1, static_cast<int>(22.0f * std::sin(theta))));
            r.first[i] = n;
            r.count[i] = std::min<uint32_t>(count, static_cast<uint32_t>(table.size()) - n);
            n += r.count[i];
        }
        r.first[10] = n;
        for (std::size_t k = 0; k < table.size(); ++k) {
            r.x[k] = table[k].x;
            r.y[k] = table[k].y;
            r.z[k] = table[k].z;
        }
        return r;
    }();
    return r;
}

} // namespace

// The closest direction lies in one of the two rings around the sample's
// polar angle (about 14 degrees away at most, against 20 for any other ring),
// and within a ring next to the bucket nearest in azimuth. Only those few are
// compared, with the same dot products as a scan of the whole table, in table
// order, so the result is the scan's to the bit.
uint32_t directionBucket(const vekbin& s)
{
    // Partly transparent samples without transpFlag, and samples at the origin, get 124, one past
    // the last direction; clusterSimilarPlaques sorts them into a bucket of their own after all
    // directions.
    if (s.colour.a < 1.0f && !s.transpFlag)
        return 124;
    if (s.position.x == 0.0f && s.position.y == 0.0f && s.position.z == 0.0f)
        return 124;
    const Rings& r = rings();
    const VekPoint d = Utils::normalize(s.position);
    const float theta = std::acos(std::clamp(d.y, -1.0f, 1.0f));  // from +y
    const float ring = (kPi - theta) / (kPi / 9.0f);               // ring index, fractional
    // A straight-down direction gives ring 0 and a straight-up one ring 9; clamping keeps rounding
    // inside that range. For d.y = 0, theta is pi / 2, ring is 4.5, and rings 4 and 5 are
    // searched.
    const int lower = std::clamp(static_cast<int>(std::floor(ring)), 0, 9);
    // Same azimuth convention as the table: x follows cos(phi) and z follows sin(phi).
    const float phi = std::atan2(d.z, d.x);
    // Two rings with three candidates each at most.
    uint32_t candidates[6] = {};
    int n = 0;
    for (int i = lower; i <= std::min(lower + 1, 9); ++i) {
        const int count = static_cast<int>(r.count[i]);
        // Only the pole rings, with one bucket each, fall here; their buckets are taken whole.
        if (count <= 3) {
            for (int k = 0; k < count; ++k)
                candidates[n++] = r.first[i] + static_cast<uint32_t>(k);
            continue;
        }
        // Bucket k sits at azimuth (2k / count + 0.5) pi.
        const float step = (phi / kPi - 0.5f) * static_cast<float>(count) / 2.0f;
        // Inverts that formula: for count 7 and phi = pi / 2, step is 0, so buckets 6, 0 and 1 are
        // tried.
        const int nearest = static_cast<int>(std::lround(step));
        int ks[3];
        for (int j = 0; j < 3; ++j)
            ks[j] = ((nearest + j - 1) % count + count) % count;
        // Sorting puts candidates in table order, and the strict > below then keeps the lower
        // index on a tie, as a full scan would.
        std::sort(ks, ks + 3);
        for (int k : ks)
            candidates[n++] = r.first[i] + static_cast<uint32_t>(k);
    }
    uint32_t best = candidates[0];
    float bestDot = r.x[best] * d.x + r.y[best] * d.y + r.z[best] * d.z;
    for (int j = 1; j < n; ++j) {
        const uint32_t k = candidates[j];
        const float dot = r.x[k] * d.x + r.y[k] * d.y + r.z[k] * d.z;
        if (dot > bestDot) {
            best = k;
            bestDot = dot;
        }
    }
    return best;
}

float colourDistance(const VekRGB& c1, const VekRGB& c2) { return labDistance(toLab(c1), toLab(c2)); }

namespace {

float labDistance(const Lab& p, const Lab& q)
{
    const float C1 = std::sqrt(p.a * p.a + p.b * p.b);
    const float C2 = std::sqrt(q.a * q.a + q.b * q.b);
    const float dC = C1 - C2;
    const float dH2 = (p.a - q.a) * (p.a - q.a) + (p.b - q.b) * (p.b - q.b) - dC * dC;
    // Rounding can leave the squared hue difference slightly negative; it is taken as 0 rather
    // than passed to sqrt.
    const float dH = dH2 > 0.0f ? std::sqrt(dH2) : 0.0f;
    const float dL = p.L - q.L;
    const float sC = dC / (1.0f + 0.45f * C1);
    const float sH = dH / (1.0f + 0.15f * C1);
    return std::sqrt(dL * dL + sC * sC + sH * sH);
}

} // namespace

// Gives width and height limits on plaque size from how the surface faces the view. v points from
// P back toward the origin, r is the horizontal direction across it and u completes the frame. F
// keeps the flipped normal's part in the plane of v and r, G its part in the plane of v and u,
// each as a cosine against v. A normal equal to -v gives F = G = 1 and limits {3, 3}; an opaque
// sample with F = 0.2 gets width limit 2.
std::pair<uint32_t, uint32_t> slopeLimits(const VekPoint& P, const VekPoint& n, bool transparencyFlag)
{
    const VekPoint v = scaled(Utils::normalize(P), -1.0f);
    const VekPoint np{-n.x, -n.y, -n.z};
    const VekPoint r = Utils::normalize({v.z, 0.0f, -v.x});
    const VekPoint u = Utils::normalize(cross(v, r));
    const float F = Utils::dot(Utils::normalize(sub(np, scaled(u, Utils::dot(np, u)))), v);
    const float G = Utils::dot(Utils::normalize(sub(np, scaled(r, Utils::dot(np, r)))), v);
    // Transparent samples get 1 or 3, needing a cosine of 0.97 or more for 3; opaque ones step 1,
    // 2, 3 at 0.1 and 0.3.
    auto limit = [transparencyFlag](float s) -> uint32_t {
        if (transparencyFlag)
            return s < 0.97f ? 1 : 3;
        return s < 0.1f ? 1 : (s < 0.3f ? 2 : 3);
    };
    return {limit(F), limit(G)};
}

namespace {

// Tests run in turn and the first failing one returns false. Each comparison is written as a
// negation so that a NaN in any value also rejects the pair.
bool similar(const vekbin& i, const ColourKey& ki, const vekbin& j, const ColourKey& kj, const VekPoint& K,
             const FilterParams& params, int32_t projection)
{
    // The absolute value lets opposite normals count as alike.
    if (!(std::fabs(Utils::dot(i.normal, j.normal)) >= params.normalTolerance))
        return false;
    // With a cube-map projection, pairs on different faces are never merged.
    if (projection != 0 && pixelFace(i.x, i.y, params.height) != pixelFace(j.x, j.y, params.height))
        return false;
    if (!(labDistance(ki.colour, kj.colour) <= params.colorTolerance) ||
        !(std::fabs(i.colour.a - j.colour.a) <= params.alphaTolerance))
        return false;
    // Each sample's own main and right colours must agree.
    if (!ki.stereoAlike || !kj.stereoAlike)
        return false;
    // j must lie near i's tangent plane: the unit offset must be nearly perpendicular to i's
    // normal.
    const VekPoint u = Utils::normalize(sub(j.position, i.position));
    if (!(std::fabs(Utils::dot(u, i.normal)) <= params.planeTolerance))
        return false;

    // Distance bound: tau = f sin r / sin beta, with pixel angle r = 2 pi / width, distance f and
    // tilt alpha, and j may be up to 4 tau away. With width 4096, r is about 0.001534; a face-on
    // sample at f = 10 has sin beta close to 1, tau about 0.0153, and accepts up to about 0.061.
    const VekPoint a = sub(i.position, K);
    const VekPoint b = sub(j.position, K);
    const float f = Utils::length(a);
    // Rounding can push the cosine of a face-on sample past 1.
    const float cosine = std::min(1.0f, std::fabs(Utils::dot(scaled(a, 1.0f / f), Utils::normalize(i.normal))));
    const float alpha = std::acos(cosine);
    const float r = 2.0f * kPi / static_cast<float>(params.width);
    const float beta = 1.5707963705062866f - (alpha + r);
    // A beta of exactly 0 would divide by zero; tau is then 1e8, which lifts the bound.
    const float tau = beta != 0.0f ? std::fabs(std::sin(r) * f / std::sin(beta)) : 1e8f;
    return Utils::length(sub(b, a)) <= 4.0f * tau;
}

} // namespace

// Public form of the test; it builds both colour keys on every call, where filterGetBiggerPart
// computes them once per sample.
bool isSimilar(const vekbin& i, const vekbin& j, const VekPoint& K, const FilterParams& params, int32_t projection)
{
    return similar(i, colourKey(i, params.colorTolerance), j, colourKey(j, params.colorTolerance), K, params,
                   projection);
}

void resizeDown(const std::vector<VekPoint>& cameras, std::vector<vekbin>& samples, uint64_t width, uint64_t height,
                uint32_t factor, int32_t projection)
{
    resize(cameras, samples, width, height, factor, projection, true);
}

void resizeUp(const std::vector<VekPoint>& cameras, std::vector<vekbin>& samples, uint64_t width, uint64_t height,
              uint32_t factor, int32_t projection)
{
    resize(cameras, samples, width, height, factor, projection, false);
}

// Two-way merge of lists that are each in key order. second's sample goes first only when strictly
// less, so on equal keys first's sample comes first and each list keeps its own order. Progress
// advances once per comparison; the leftover tail is appended without comparing.
std::vector<vekbin> mergeKeyOrder(std::vector<vekbin>&& first, std::vector<vekbin>&& second)
{
    std::vector<vekbin> out;
    out.reserve(first.size() + second.size());
    std::size_t i = 0, j = 0;
    while (i < first.size() && j < second.size()) {
        if (Binary::keyOrderLess(second[j], first[i]))
            out.push_back(second[j++]);
        else
            out.push_back(first[i++]);
        QvIncreaseprogress();
    }
    out.insert(out.end(), first.begin() + static_cast<std::ptrdiff_t>(i), first.end());
    out.insert(out.end(), second.begin() + static_cast<std::ptrdiff_t>(j), second.end());
    return out;
}

// Within each camera run, marks in a pixel map the samples whose footprint is below threshold,
// then averages each 2 by 2 block whose right, lower and lower-right cells are marked into its
// even-coordinate top-left sample. Averaged samples leave samples and are appended to promoted
// with coordinates halved; the other three of each block are dropped. samples keeps its order.
void promoteSmallPlaques(const std::vector<VekPoint>& cameras, std::vector<vekbin>& samples,
                         const FilterParams& params, float threshold, std::vector<vekbin>& promoted,
                         int32_t projection)
{
    const uint64_t N = samples.size();
    QvOutputLogString(DEBUG, "Filtering plaques smaller than %f among %d samples\n", static_cast<double>(threshold),
                      static_cast<int>(N));
    const uint64_t W = params.width;
    const uint64_t H = params.height;
    // Sine of one pixel column's angle; a sample's footprint is its depth over the view cosine
    // times this.
    const double s = std::sin(6.2831854820251465 / static_cast<double>(W));

    enum : uint8_t { kKept = 0, kPromoted = 1, kConsumed = 2 };
    // kPromoted and kConsumed samples take part in no further block, so a sample joins one block
    // at most.
    std::vector<uint8_t> state(N, kKept);
    // One map of the level image, cleared after each camera where it was set.
    std::vector<uint64_t> map;
    // With an empty image or no samples the map stays empty and the run loop stops at once.
    if (W != 0 && H != 0 && N != 0)
        map.assign(W * H, kNone);
    std::vector<uint64_t> touched;

    for (const CamData& run : cameraRuns(samples)) {
        if (map.empty())
            break;
        const uint64_t end = run.first + run.count;
        for (uint64_t i = run.first; i < end; ++i) {
            const vekbin& v = samples[i];
            if (!hasNormal(v.normal) || v.x >= W || v.y >= H)
                continue;
            const VekPoint d = Binary::pixelDirection(v.x, v.y, static_cast<int32_t>(W), static_cast<int32_t>(H),
                                                      projection)
                                   .direction;
            const double cosine = std::fabs(static_cast<double>(d.x) * v.normal.x +
                                            static_cast<double>(d.y) * v.normal.y +
                                            static_cast<double>(d.z) * v.normal.z);
            // Depth 2 at cosine 0.5 with W 4096 gives about 2 / 0.5 * 0.001534 = 0.0061. A cosine
            // of 0 makes the size infinite, so such samples are never marked; the depth floor
            // keeps 0 / 0 from arising.
            const double size = std::max(v.depth, 1.1920928955078125e-7) / cosine * s;
            if (size < threshold) {
                // If two samples of the run share a pixel, the later one holds the cell; touched
                // may then list a cell twice, which only clears it twice.
                map[v.y * W + v.x] = i;
                touched.push_back(v.y * W + v.x);
            }
        }
        for (uint64_t i = run.first; i < end; ++i) {
            vekbin& v = samples[i];
            // Only samples at even x and y with a cell to the right and below can head a block.
            if ((v.x & 1) || (v.y & 1) || v.y + 1u >= H || v.x + 1u >= W || state[i] != kKept)
                continue;
            const uint64_t p = v.y * W + v.x;
            const uint64_t r = map[p + 1], b = map[p + W], q = map[p + W + 1];
            if (r == kNone || b == kNone || q == kNone || state[r] != kKept || state[b] != kKept ||
                state[q] != kKept)
                continue;
            // Blocks that straddle cube faces are skipped.
            if (projection != 0) {
                const int64_t face = pixelFace(v.x, v.y, H);
                if (pixelFace(samples[r].x, samples[r].y, H) != face ||
                    pixelFace(samples[b].x, samples[b].y, H) != face ||
                    pixelFace(samples[q].x, samples[q].y, H) != face)
                    continue;
            }
            const float mean =
                static_cast<float>((v.depth + samples[r].depth + samples[b].depth + samples[q].depth) / 4.0);
            bool apart = false;
            // A block whose depths Camera::depthsFarApart judges too spread around their mean is
            // left alone.
            for (uint64_t k : {i, r, b, q})
                apart = apart || Camera::depthsFarApart(mean, samples[k].depth, 100.0, static_cast<float>(W));
            if (apart)
                continue;
            Mean m;
            for (uint64_t k : {i, r, b, q})
                m.add(samples[k]);
            // The top-left sample takes the averages and keeps its own pixel, position and camera.
            m.store(v);
            state[i] = kPromoted;
            state[r] = state[b] = state[q] = kConsumed;
        }
        // Only cells set for this run are reset, so the map is kNone everywhere before the next
        // camera without a full clear.
        for (uint64_t p : touched)
            map[p] = kNone;
        touched.clear();
    }

    uint64_t left = 0;
    const uint64_t before = promoted.size();
    // Stable in-place compaction: kept samples move down in order; promoted ones go to the end of
    // promoted in sample order.
    for (uint64_t i = 0; i < N; ++i) {
        if (state[i] == kPromoted)
            promoted.push_back(samples[i]);
        else if (state[i] == kKept)
            samples[left++] = samples[i];
    }
    samples.resize(left);
    const uint64_t count = promoted.size() - before;
    // Only the samples appended here are resized, through a copy, so entries already in promoted
    // keep their coordinates. Pixel (10, 20) becomes (5, 10) in the W / 2 by H / 2 image, with
    // level 0.
    std::vector<vekbin> fresh(promoted.begin() + static_cast<std::ptrdiff_t>(before), promoted.end());
    resizeDown(cameras, fresh, W / 2, H / 2, 2, projection);
    std::copy(fresh.begin(), fresh.end(), promoted.begin() + static_cast<std::ptrdiff_t>(before));

    // The gain is the share of consumed samples: N = 100 with 5 promoted and 80 left gives 15
    // consumed, 15%.
    if (N == 0)
        QvOutputLogString(DEBUG, "Filtering result: %d isolated, %d remaning, (0%% gained)\n",
                          static_cast<int>(count), static_cast<int>(left));
    else
        QvOutputLogString(DEBUG, "Filtering result: %d isolated, %d remaning, (%f%% gained)\n",
                          static_cast<int>(count), static_cast<int>(left),
                          static_cast<double>(static_cast<float>(N - count - left) / static_cast<float>(N) * 100.0f));
}

// Holds references to the cameras and samples; keep_ starts at 0 for every sample, so any sample
// not covered by some call of operator() is dropped by compact. For projection 0 it precomputes,
// per row, how a column scales to the row below and above, rows being sized sin(y / H * pi) * H,
// at least 1. With H = 1024, row 1 is about 3.14 and row 2 about 6.28, so column 100 of row 1 maps
// to about 200 on row 2.
filterGetBiggerPart::filterGetBiggerPart(const std::vector<VekPoint>& cameras, int32_t projection,
                                         std::vector<vekbin>& samples, const FilterParams& params)
    : cameras_(cameras), projection_(projection), samples_(samples), keep_(samples.size(), 0), params_(params)
{
    if (projection_ == 0) {
        const uint64_t H = params_.height;
        const float h = static_cast<float>(H);
        auto rowSize = [h](float y) { return std::max(1.0f, std::sin(y / h * kPi) * h); };
        ratioBelow_.resize(H);
        ratioAbove_.resize(H);
        for (uint64_t y = 0; y < H; ++y) {
            const float fy = static_cast<float>(y);
            ratioBelow_[y] = rowSize(fy + 1.0f) / rowSize(fy);
            ratioAbove_[y] = rowSize(fy - 1.0f) / rowSize(fy);
        }
    }
}

// Column of x on the next row down or up, or -1 when that row leaves the image. With projection 0
// the column is scaled by the row ratio and clamped to W - 1; otherwise it stays x, but is -1 when
// the two rows fall on different cube faces.
int64_t filterGetBiggerPart::mappedColumn(uint64_t x, uint64_t y, bool down) const
{
    const uint64_t W = params_.width;
    const uint64_t H = params_.height;
    if (down ? y + 1 >= H : y == 0)
        return -1;
    const uint64_t ny = down ? y + 1 : y - 1;
    if (projection_ != 0) {
        const float w = static_cast<float>(W), h = static_cast<float>(H);
        const float s = 2.0f * static_cast<float>(x) / w - 1.0f;
        if (Camera::cubeMapFace(s, 2.0f * static_cast<float>(y) / h - 1.0f) !=
            Camera::cubeMapFace(s, 2.0f * static_cast<float>(ny) / h - 1.0f))
            return -1;
        return static_cast<int64_t>(x);
    }
    const float ratio = down ? ratioBelow_[y] : ratioAbove_[y];
    const int64_t column = std::lround(static_cast<float>(x) * ratio);
    return std::min<int64_t>(static_cast<int64_t>(W) - 1, column);
}

// Groups one range [first, end) of samples_, taken as one camera (from samples_[first]) in
// ascending pixel order. It finds each sample's alike neighbours in eight slots, lets the group
// patterns claim heads and members, then writes each group's average into its head and marks
// members for removal. A call writes only its own range of samples_ and keep_, so disjoint ranges
// can run on separate threads.
void filterGetBiggerPart::operator()(uint64_t first, uint64_t end)
{
    if (first >= end)
        return;
    const uint64_t W = params_.width;
    const uint64_t H = params_.height;
    const vekbin& head = samples_[first];
    // An out-of-range camera index falls back to the origin.
    const VekPoint K = head.camera < cameras_.size() ? cameras_[head.camera] : VekPoint{0, 0, 0};
    const uint64_t count = end - first;
    std::vector<NeighbourInfo> info(count);
    std::vector<ColourKey> keys(count);
    for (uint64_t i = 0; i < count; ++i) {
        const vekbin& s = samples_[first + i];
        keys[i] = colourKey(s, params_.colorTolerance);
        NeighbourInfo& n = info[i];
        // A sample is grazing when the view ray meets its normal at a cosine below
        // grazingThreshold, or when it has no normal; grazing samples look for no neighbours
        // unless mergeHypertangent is set, though others may still find them.
        n.grazing = std::fabs(Utils::dot(Utils::normalize(sub(s.position, K)), s.normal)) < params_.grazingThreshold ||
                    Utils::length(s.normal) == 0.0f;
    }

    auto pixelOf = [W](const vekbin& s) { return static_cast<uint64_t>(s.y) * W + s.x; };
    // One cursor per slot: as i advances in pixel order a slot's target pixels advance too, so
    // each cursor only moves forward across the range, and a target behind its cursor is not
    // found.
    std::array<uint64_t, 8> cursor;
    cursor.fill(first);
    for (uint64_t i = 0; i < count; ++i) {
        if (info[i].grazing && !params_.mergeHypertangent)
            continue;
        const vekbin& s = samples_[first + i];
        if (s.x >= W || s.y >= H)
            continue;
        const int64_t x = s.x, y = s.y;
        const int64_t above = mappedColumn(s.x, s.y, false);
        const int64_t below = mappedColumn(s.x, s.y, true);
        // Target column and row per slot; a negative column has no neighbour.
        const int64_t targets[8][2] = {{x - 1, y},
                                       {above < 0 ? -1 : above - 1, y - 1},
                                       {above, y - 1},
                                       {above < 0 ? -1 : above + 1, y - 1},
                                       {x + 1, y},
                                       {below < 0 ? -1 : below + 1, y + 1},
                                       {below, y + 1},
                                       {below < 0 ? -1 : below - 1, y + 1}};
        for (int k = 0; k < 8; ++k) {
            const int64_t tx = targets[k][0], ty = targets[k][1];
            if (tx < 0 || tx >= static_cast<int64_t>(W) || ty < 0 || ty >= static_cast<int64_t>(H))
                continue;
            const uint64_t target = static_cast<uint64_t>(ty) * W + static_cast<uint64_t>(tx);
            uint64_t& c = cursor[k];
            // The cursor stops on the last sample at most, so samples_[c] stays valid; when
            // several samples share the target pixel, only the first is compared.
            while (c + 1 < end && pixelOf(samples_[c]) < target)
                ++c;
            if (pixelOf(samples_[c]) == target && similar(s, keys[i], samples_[c], keys[c - first], K, params_, projection_)) {
                info[i].found[k] = true;
                info[i].neighbour[k] = c;
                info[i].mask |= static_cast<uint8_t>(1u << k);
            }
        }
    }

    const auto& patterns = groupPatterns();
    // Patterns are the outer loop, so each pattern claims across the whole range before the next
    // one is tried.
    for (int32_t j = 0; j < static_cast<int32_t>(patterns.size()); ++j) {
        const GroupPattern& pattern = patterns[j];
        if (pattern.width > params_.maxPlaqueWidth || pattern.height > params_.maxPlaqueHeight)
            continue;
        for (uint64_t i = 0; i < count; ++i) {
            NeighbourInfo& n = info[i];
            // A head must be free and have every slot of the pattern found.
            if (n.taken || (n.mask & pattern.mask) != pattern.mask)
                continue;
            bool fails = false;
            // Any member already taken by another group rejects the pattern for this head.
            for (int k = 0; k < 8 && !fails; ++k)
                if (pattern.mask & (1u << k))
                    fails = info[n.neighbour[k] - first].taken;
            const vekbin& s = samples_[first + i];
            // The slope limits apply only when mergeHypertangent is off or the sample is
            // transparent.
            if (!fails && (!params_.mergeHypertangent || s.transpFlag)) {
                const auto [w, h] = slopeLimits(s.position, s.normal, s.transpFlag);
                fails = w < pattern.width || h < pattern.height;
            }
            if (fails)
                continue;
            // Marking head and members taken stops them joining any later group.
            n.head = n.taken = true;
            n.pattern = j;
            for (int k = 0; k < 8; ++k)
                if (pattern.mask & (1u << k))
                    info[n.neighbour[k] - first].taken = true;
        }
    }

    for (uint64_t i = 0; i < count; ++i) {
        const NeighbourInfo& n = info[i];
        if (n.head) {
            const GroupPattern& pattern = patterns[n.pattern];
            Mean m;
            m.add(samples_[first + i]);
            for (int k = 0; k < 8; ++k)
                if (pattern.mask & (1u << k))
                    m.add(samples_[n.neighbour[k]]);
            // The anchor picks whose record supplies the fields that Mean does not average.
            vekbin record = pattern.anchor < 0 ? samples_[first + i] : samples_[n.neighbour[pattern.anchor]];
            record.plaqueWidth = pattern.width;
            record.plaqueHeight = pattern.height;
            record.level = 0;
            m.store(record);
            record.updateDerived(cameras_, projection_);
            keep_[first + i] = 1;
            // Members are never heads and are read only through their own
            // head, so writing the group in place is safe.
            samples_[first + i] = record;
        } else {
            // Members are dropped; samples in no group are kept.
            keep_[first + i] = n.taken ? 0 : 1;
        }
    }
}

// Stable in-place removal of samples with keep_ 0. Call it once, after every range has been
// processed and with samples_ still at its constructed size, since keep_ was sized then.
void filterGetBiggerPart::compact()
{
    uint64_t out = 0;
    for (uint64_t i = 0; i < samples_.size(); ++i)
        if (keep_[i])
            samples_[out++] = samples_[i];
    samples_.resize(out);
}

// Two thread-pool passes over the same samples. The first sorts each camera run by direction
// bucket in place and records every non-empty bucket's slice; the second runs the shared
// filterGetBiggerPart on each slice. Workers take tasks from a locked deque, and compact runs only
// after both pools have joined.
void clusterSimilarPlaques(const std::vector<VekPoint>& cameras, std::vector<vekbin>& samples,
                           const FilterParams& params, int32_t projection)
{
    if (samples.empty())
        return;
    filterGetBiggerPart state(cameras, projection, samples, params);
    const std::vector<CamData> cameraList = cameraRuns(samples);
    std::deque<CamData> input(cameraList.begin(), cameraList.end());
    std::vector<CamData> output;
    std::mutex mutex;
    const unsigned T = workerCount();

    runPool(T, [&] {
        // A stable counting sort by direction bucket: the samples move once.
        constexpr std::size_t kBuckets = 125;
        std::vector<vekbin> scratch;
        std::vector<uint8_t> bucketOf;
        for (;;) {
            CamData run;
            {
                std::lock_guard lock(mutex);
                if (input.empty())
                    break;
                run = input.front();
                input.pop_front();
            }
            const auto begin = samples.begin() + static_cast<std::ptrdiff_t>(run.first);
            // The run is copied out because the scatter below overwrites it in samples.
            scratch.assign(begin, begin + static_cast<std::ptrdiff_t>(run.count));
            bucketOf.resize(scratch.size());
            std::array<uint64_t, kBuckets> start{};
            for (uint64_t k = 0; k < scratch.size(); ++k) {
                // directionBucket returns at most 124, so a uint8_t holds it.
                bucketOf[k] = static_cast<uint8_t>(directionBucket(scratch[k]));
                ++start[bucketOf[k]];
            }
            std::vector<CamData> pieces;
            uint64_t offset = run.first;
            // Turns counts into start positions and records non-empty slices: run.first 100 with 3
            // samples in bucket 0 and 2 in bucket 5 gives slices {100, 3} and {103, 2}.
            for (uint64_t& bucket : start) {
                const uint64_t count = bucket;
                if (count)
                    pieces.push_back({offset, count});
                bucket = offset;
                offset += count;
            }
            // Scattering in original order keeps each bucket in the run's order, which
            // filterGetBiggerPart's forward cursors rely on. Each worker writes only its own run,
            // so samples needs no lock.
            for (uint64_t k = 0; k < scratch.size(); ++k)
                samples[start[bucketOf[k]]++] = scratch[k];
            {
                std::lock_guard lock(mutex);
                output.insert(output.end(), pieces.begin(), pieces.end());
            }
            QvIncreaseprogress();
        }
    });

    // Longest slices first, so a long slice does not start last and leave one thread working
    // alone; a stable sort keeps equal sizes in output order.
    std::stable_sort(output.begin(), output.end(),
                     [](const CamData& a, const CamData& b) { return a.count > b.count; });
    // Progress restarts, counting one step per slice.
    QvResetprogress(output.size());
    std::deque<CamData> runs(output.begin(), output.end());
    runPool(T, [&] {
        for (;;) {
            CamData run;
            {
                std::lock_guard lock(mutex);
                if (runs.empty())
                    break;
                run = runs.front();
                runs.pop_front();
            }
            // All workers share state; slices are disjoint, so their writes never overlap.
            state(run.first, run.first + run.count);
            QvIncreaseprogress();
        }
    });
    QvSetDoneProgression();
    // Runs after the pool has joined, once every slice has marked its keep_ entries.
    state.compact();
}

void filterSamples(std::vector<vekbin>& samples, float threshold, const FilterParams& params,
                   const std::vector<VekPoint>& cameras, int32_t projection)
{
    if (samples.empty())
        return;
    // Sized first: growing a level by doubling would copy and fault in its
    // pages several times over. Level 0, most samples, stays in the input's
    // memory, which also has room for the result: fresh pages for a copy of
    // it would cost more than the filtering of some levels.
    std::array<std::size_t, 4> perLevel{};
    // Levels above 3 are handled as level 3.
    for (const vekbin& s : samples)
        ++perLevel[std::min<uint8_t>(s.level, 3)];
    std::array<std::vector<vekbin>, 4> levels;
    for (unsigned k = 1; k < 4; ++k)
        levels[k].reserve(perLevel[k]);
    std::size_t atLevel0 = 0;
    // Level-0 samples are compacted in place in their original order.
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const unsigned k = std::min<uint8_t>(samples[i].level, 3);
        if (k == 0)
            samples[atLevel0++] = samples[i];
        else
            levels[k].push_back(samples[i]);
    }
    samples.resize(atLevel0);
    levels[0] = std::move(samples);

    // p[k] is params with width and height halved k times.
    std::array<FilterParams, 4> p;
    for (unsigned k = 0; k < 4; ++k)
        p[k] = levelParams(params, k);

    std::array<std::vector<vekbin>, 4> merged; // merged[k]: the samples of level k, k >= 1
    // For each level k from 1 up, 2 by 2 blocks of level k - 1 (level 0 for k = 1) are promoted,
    // shrinking that level's set, and joined with level k's own samples scaled down by 2^k, so a
    // level-2 sample at x 800 becomes x 200. mergeKeyOrder takes both lists as being in key order.
    for (unsigned k = 1; k < 4; ++k) {
        std::vector<vekbin> promoted;
        promoteSmallPlaques(cameras, k == 1 ? levels[0] : merged[k - 1], p[k - 1], threshold, promoted, projection);
        resizeDown(cameras, levels[k], p[k].width, p[k].height, 1u << k, projection);
        merged[k] = mergeKeyOrder(std::move(promoted), std::move(levels[k]));
    }
    // Clustering starts only after all promotions, so each level's set has already lost the
    // samples promoted out of it.
    clusterSimilarPlaques(cameras, levels[0], p[0], projection);
    for (unsigned k = 1; k < 4; ++k)
        clusterSimilarPlaques(cameras, merged[k], p[k], projection);
    // Back to full image coordinates with level k: x 200 at level 2 returns to 800, and a sample
    // promoted from level 0 at (10, 20), which reached (5, 10), returns to (10, 20) at level 1.
    for (unsigned k = 1; k < 4; ++k)
        resizeUp(cameras, merged[k], params.width, params.height, 1u << k, projection);

    // Result order: level 0, then levels 1, 2 and 3.
    samples = std::move(levels[0]);
    samples.reserve(samples.size() + merged[1].size() + merged[2].size() + merged[3].size());
    for (unsigned k = 1; k < 4; ++k)
        samples.insert(samples.end(), merged[k].begin(), merged[k].end());
}

} // namespace Quorvel::Filtering
