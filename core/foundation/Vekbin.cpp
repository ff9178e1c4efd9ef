#include "foundation/Vekbin.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "camera/CubeMap.h"

namespace Quorvel::Binary::inline v2_0 {

namespace {

constexpr float kPi = 3.1415927f;

PixelDirection latitudeLongitude(int32_t x, int32_t y, int32_t width, int32_t height)
{
    const double w = width;
    const double h = height;
    const double u = (x + 0.5) / w;
    const double v = (y + 0.5) / h;

    const double e = std::clamp(v, -1.0, 1.0);
    // Rows shrink towards the poles: row r holds floor(sin(r pi / H) W) + 1 pixels.
    const float rowFraction = static_cast<float>(std::floor(e * h)) / static_cast<float>(h);
    const float s = std::sin(rowFraction * kPi);
    const float rowLength = std::floor(s * static_cast<float>(w)) + 1.0f;
    const bool valid = s > 1.1920929e-7f && static_cast<float>(u) * static_cast<float>(w) <= rowLength;
    if (!valid) {
        const bool upperHalf = static_cast<double>(y) / h <= 0.5;
        return {{0.0f, upperHalf ? 1.0f : -1.0f, 0.0f}, false};
    }

    const double sd = s;
    const float a = u > std::floor(u * w) / w ? static_cast<float>((u - sd - 0.5 / w) / sd)
                                              : static_cast<float>((u - 0.5 / w) / sd);
    const float b = static_cast<float>(e - 0.5 / h);
    const float theta = b * kPi;
    const float phi = (2.0f * a + 0.5f) * kPi;
    const float sinTheta = std::sin(theta);
    const VekPoint d{std::cos(phi) * sinTheta, std::cos(theta), std::sin(phi) * sinTheta};
    return {Utils::normalize(d), true};
}

} // namespace

PixelDirection pixelDirection(int32_t x, int32_t y, int32_t width, int32_t height, int32_t projection)
{
    if (projection == 0)
        return latitudeLongitude(x, y, width, height);
    const double u = (x + 0.5) / static_cast<double>(width);
    const double v = (y + 0.5) / static_cast<double>(height);
    return {Camera::cubeMapDirection(static_cast<float>(u), static_cast<float>(v)), true};
}

float vekbin::updateDerived(const std::vector<VekPoint>& cameras, int32_t projection)
{
    const VekPoint d = pixelDirection(x, y, width, height, projection).direction;
    const VekPoint origin = camera < cameras.size() ? cameras[camera] : VekPoint{0.0f, 0.0f, 0.0f};
    const float depthF = static_cast<float>(depth);
    position = {d.x * depthF + origin.x, d.y * depthF + origin.y, d.z * depthF + origin.z};

    key = (((static_cast<uint64_t>(camera) << 24) + y) << 32) + x;
    // The 0.9999999 threshold is meant to catch every alpha short of one,
    // the last float below 1 (0.99999994) included.
    transparent = transpFlag || colour.a < 1.0f;
    const float length = std::sqrt(position.x * position.x + position.y * position.y + position.z * position.z);
    distance = length;
    return length;
}

bool keyOrderLess(const vekbin& a, const vekbin& b)
{
    if (a.key != b.key)
        return a.key < b.key;
    return a.distance < b.distance;
}

namespace {

// A sample's place in an order: sorting these small entries and then moving
// each record once is several times faster than sorting the records, which
// would move each of them log n times.
struct Rank {
    uint64_t first;
    uint64_t second;
    uint32_t index;
};

// Orders doubles as `<` does (-0 and +0 aside, which distances never are);
// NaN, which `<` cannot order, goes last instead of upsetting the sort.
uint64_t orderedBits(double d)
{
    const uint64_t bits = std::bit_cast<uint64_t>(d);
    return (bits >> 63) != 0 ? ~bits : bits | (uint64_t{1} << 63);
}

// Sorts by (first, second), equal entries in input order, and moves every
// sample to its place by following the permutation's cycles.
template <class RankOf>
void sortByRank(std::vector<vekbin>& samples, RankOf rankOf)
{
    if (samples.size() < 2)
        return;
    std::vector<Rank> ranks(samples.size());
    for (size_t i = 0; i < samples.size(); ++i) {
        ranks[i] = rankOf(samples[i]);
        ranks[i].index = static_cast<uint32_t>(i);
    }
    std::sort(ranks.begin(), ranks.end(), [](const Rank& a, const Rank& b) {
        if (a.first != b.first)
            return a.first < b.first;
        if (a.second != b.second)
            return a.second < b.second;
        return a.index < b.index;
    });
    constexpr uint32_t kPlaced = std::numeric_limits<uint32_t>::max();
    for (size_t start = 0; start < ranks.size(); ++start) {
        if (ranks[start].index == kPlaced || ranks[start].index == start)
            continue;
        vekbin held = std::move(samples[start]);
        size_t to = start;
        for (;;) {
            const size_t from = ranks[to].index;
            ranks[to].index = kPlaced;
            if (from == start) {
                samples[to] = std::move(held);
                break;
            }
            samples[to] = std::move(samples[from]);
            to = from;
        }
    }
}

} // namespace

void sortByKey(std::vector<vekbin>& samples)
{
    sortByRank(samples, [](const vekbin& s) { return Rank{s.key, orderedBits(s.distance), 0}; });
}

bool finalFileOrderLess(const vekbin& a, const vekbin& b)
{
    if (a.transparent != b.transparent)
        return !a.transparent;
    if (!a.transparent)
        return a.key < b.key;
    return a.distance > b.distance;
}

void sortForFinalFile(std::vector<vekbin>& samples)
{
    sortByRank(samples, [](const vekbin& s) {
        return s.transparent ? Rank{1, ~orderedBits(s.distance), 0} : Rank{0, s.key, 0};
    });
}

} // namespace Quorvel::Binary::inline v2_0
