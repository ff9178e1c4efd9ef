// The cover index: which plaques of other cameras may cover a test point, best
// first, and which plaques have no candidate at all.

#include <algorithm>
#include <array>
#include <bitset>
#include <cmath>
#include <cstddef>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "analysis/MedianSelect.h"
#include "analysis/PlaqueTreeInternal.h"


using namespace PlaqueTreeDetail;

void PlaqueCoverIndex::Build(const PlaqueKDTree& tree, const std::vector<kdpl::Point>& located)
{
    const std::vector<Plaque>& plaques = tree.plaques;
    points_.clear();
    nodes_.clear();
    radius_.clear();
    pointOf_.assign(plaques.size(), -1);
    points_.reserve(located.size());
    radius_.reserve(located.size());
    std::vector<Slot> slots;
    slots.reserve(located.size());
    // The index's order scatters the plaques over memory: fetch ahead.
    constexpr size_t kAhead = 16;
    for (size_t k = 0; k < located.size(); ++k) {
        if (k + kAhead < located.size()) {
            const auto* ahead = reinterpret_cast<const char*>(&plaques[static_cast<size_t>(located[k + kAhead].index)]);
            __builtin_prefetch(ahead);
            __builtin_prefetch(ahead + sizeof(Plaque) - 1);
        }
        const auto i = located[k].index;
        const Plaque& p = plaques[static_cast<size_t>(i)];
        if (std::isnan(p.center.x) || std::isnan(p.center.y) || std::isnan(p.center.z))
            continue; // matches no radius query
        // Barycentric coordinates down to -0.005 reach 1.02 times the
        // farthest corner; a point of a degenerate triangle may lie 0.0002
        // off a corner. The margin covers rounding of the hit off the plane.
        const float farthest = farthestCorner(p);
        const float reach = 1.1f * farthest + 1e-3f;
        slots.push_back({{p.center.x, p.center.y, p.center.z}, reach, static_cast<uint32_t>(points_.size())});
        points_.push_back({p.center, reach, p.normal, p.cosine, p.quality, i, p.cameraIndex});
        radius_.push_back(overlapRadius(farthest, p.depth, tree.context.width));
    }
    if (points_.empty())
        return;
    nodes_.reserve(2 * (points_.size() / (kLeafSize / 2) + 1));
    std::vector<RangeBox> boxes;
    boxes.reserve(nodes_.capacity());
    rangeBoxes(slots, 0, slots.size(), boxes);
    build(slots, 0, points_.size(), -1, true, boxes);
    // Splits by quality move points, a few in a thousand; the spatial ones
    // find them in place. The slots are a permutation, so the moved points
    // are all read before any is written.
    struct Moved {
        uint32_t to;
        Point point;
        float radius;
    };
    std::vector<Moved> moved;
    for (uint32_t k = 0; k < slots.size(); ++k)
        if (const uint32_t from = slots[k].point; from != k)
            moved.push_back({k, points_[from], radius_[from]});
    for (const Moved& m : moved) {
        points_[m.to] = m.point;
        radius_[m.to] = m.radius;
    }
    live_.assign(points_.size(), 1);
    gather();
    liveKey_ = fixedKey_;
}

namespace {

// Box of the centres [lo, hi) and their largest reach. A slot is its centre
// followed by its reach, so one four-wide min and max per slot do it.
template <class Slot>
void slotBounds(const std::vector<Slot>& slots, size_t lo, size_t hi, float* boxLo, float* boxHi, float& reach)
{
#if defined(__SSE2__)
    static_assert(offsetof(Slot, reach) == 3 * sizeof(float));
    __m128 mn = _mm_set1_ps(std::numeric_limits<float>::infinity());
    __m128 mx = _mm_set1_ps(-std::numeric_limits<float>::infinity());
    for (size_t i = lo; i < hi; ++i) {
        const __m128 v = _mm_loadu_ps(slots[i].c);
        mn = _mm_min_ps(mn, v);
        mx = _mm_max_ps(mx, v);
    }
    alignas(16) float a[4], b[4];
    _mm_store_ps(a, mn);
    _mm_store_ps(b, mx);
    std::copy_n(a, 3, boxLo);
    std::copy_n(b, 3, boxHi);
    reach = std::max(0.0f, b[3]);
#else
    for (int a = 0; a < 3; ++a) {
        boxLo[a] = std::numeric_limits<float>::infinity();
        boxHi[a] = -std::numeric_limits<float>::infinity();
    }
    reach = 0.0f;
    for (size_t i = lo; i < hi; ++i) {
        for (int a = 0; a < 3; ++a) {
            boxLo[a] = std::min(boxLo[a], slots[i].c[a]);
            boxHi[a] = std::max(boxHi[a], slots[i].c[a]);
        }
        reach = std::max(reach, slots[i].reach);
    }
#endif
}

} // namespace

// Layers of one camera (several depths of a pixel) are no candidates for one
// another and gain nothing from an order by quality.
bool PlaqueCoverIndex::manyCameras(const std::vector<Slot>& slots, size_t lo, size_t hi) const
{
    std::bitset<256> seen;
    size_t count = 0;
    for (size_t i = lo; i < hi && count < kLayerCameras; ++i) {
        const uint32_t camera = std::min<uint32_t>(points_[slots[i].point].camera, 255);
        count += seen[camera] ? 0 : 1;
        seen.set(camera);
    }
    return count >= kLayerCameras;
}

// The ranges of the tree follow from the counts alone, whatever a node
// splits by, so node n of the tree is box n here (both number depth-first).
// Bottom-up, each slot is read once instead of once a level.
size_t PlaqueCoverIndex::rangeBoxes(const std::vector<Slot>& slots, size_t lo, size_t hi,
                                    std::vector<RangeBox>& boxes) const
{
    const size_t id = boxes.size();
    boxes.emplace_back();
    if (hi - lo <= kLeafSize) {
        RangeBox& box = boxes[id];
        slotBounds(slots, lo, hi, box.lo, box.hi, box.reach);
        return id;
    }
    const size_t mid = lo + (hi - lo + 1) / 2;
    const size_t leftId = rangeBoxes(slots, lo, mid, boxes);
    const size_t rightId = rangeBoxes(slots, mid, hi, boxes);
    const RangeBox& left = boxes[leftId];
    const RangeBox& right = boxes[rightId];
    RangeBox& box = boxes[id];
    for (int a = 0; a < 3; ++a) {
        box.lo[a] = std::min(left.lo[a], right.lo[a]);
        box.hi[a] = std::max(left.hi[a], right.hi[a]);
    }
    box.reach = std::max(left.reach, right.reach);
    return id;
}

// Splits on the centres alone, in a compact copy of them; the bounds of the
// normals, reaches and cameras are gathered afterwards, bottom-up. While
// `partitioned`, each range already holds its halves in place and its box
// is the one `rangeBoxes` found.
int32_t PlaqueCoverIndex::build(std::vector<Slot>& slots, size_t lo, size_t hi, int32_t parent, bool partitioned,
                                const std::vector<RangeBox>& boxes)
{
    Node node{};
    float reach = 0.0f;
    const auto id = static_cast<int32_t>(nodes_.size());
    if (partitioned) {
        const RangeBox& box = boxes[static_cast<size_t>(id)];
        std::copy_n(box.lo, 3, node.lo);
        std::copy_n(box.hi, 3, node.hi);
        reach = box.reach;
    } else {
        slotBounds(slots, lo, hi, node.lo, node.hi, reach);
    }
    node.parent = parent;
    node.left = node.right = -1;
    node.first = static_cast<int32_t>(lo);
    node.count = static_cast<int32_t>(hi - lo);
    nodes_.push_back(node);
    if (hi - lo <= kLeafSize)
        return id;

    int axis = 0;
    for (int a = 1; a < 3; ++a)
        if (node.hi[a] - node.lo[a] > node.hi[axis] - node.lo[axis])
            axis = a;
    // The left part takes the middle point, as in the location index.
    const size_t mid = lo + (hi - lo + 1) / 2;
    if (node.hi[axis] - node.lo[axis] < kLayerExtent * reach && manyCameras(slots, lo, hi)) {
        partitioned = false;
        // Too many centres for a patch this small: surfaces seen by many
        // cameras. Splitting by quality lets a search open the better layers
        // first and leave the rest shut once every test point has its cover.
        const auto begin = slots.begin() + static_cast<std::ptrdiff_t>(lo);
        std::nth_element(begin, begin + static_cast<std::ptrdiff_t>(mid - lo),
                         begin + static_cast<std::ptrdiff_t>(hi - lo), [this](const Slot& a, const Slot& b) {
            const Point& p = points_[a.point];
            const Point& q = points_[b.point];
            return better(p.quality, p.plaque, q.quality, q.plaque);
        });
    } else if (!partitioned) {
        Slot* p = slots.data();
        if (axis == 0)
            kdpl::detail::selectMedian(p, lo, hi - 1, mid - 1, [](const Slot& q) { return q.c[0]; });
        else if (axis == 1)
            kdpl::detail::selectMedian(p, lo, hi - 1, mid - 1, [](const Slot& q) { return q.c[1]; });
        else
            kdpl::detail::selectMedian(p, lo, hi - 1, mid - 1, [](const Slot& q) { return q.c[2]; });
    }
    const int32_t left = build(slots, lo, mid, id, partitioned, boxes);
    const int32_t right = build(slots, mid, hi, id, partitioned, boxes);
    nodes_[static_cast<size_t>(id)].left = left;
    nodes_[static_cast<size_t>(id)].right = right;
    return id;
}

void PlaqueCoverIndex::gather()
{
    leafOf_.assign(points_.size(), -1);
    fixedKey_.assign(nodes_.size(), kNoKey);
    // Children come after their parent.
    for (size_t n = nodes_.size(); n-- > 0;) {
        Node& node = nodes_[n];
        node.cameraLo = 255;
        node.cameraHi = 0;
        node.maxReach = 0.0f;
        for (int a = 0; a < 3; ++a) {
            node.normalLo[a] = std::numeric_limits<float>::infinity();
            node.normalHi[a] = -std::numeric_limits<float>::infinity();
        }
        auto take = [&node](const float* lo, const float* hi, float reach, uint8_t cameraLo, uint8_t cameraHi) {
            for (int a = 0; a < 3; ++a) {
                node.normalLo[a] = std::min(node.normalLo[a], lo[a]);
                node.normalHi[a] = std::max(node.normalHi[a], hi[a]);
            }
            node.maxReach = std::max(node.maxReach, reach);
            node.cameraLo = std::min(node.cameraLo, cameraLo);
            node.cameraHi = std::max(node.cameraHi, cameraHi);
        };
        if (node.left >= 0) {
            for (int32_t child : {node.left, node.right}) {
                const Node& c = nodes_[static_cast<size_t>(child)];
                take(c.normalLo, c.normalHi, c.maxReach, c.cameraLo, c.cameraHi);
            }
            fixedKey_[n] =
                best(fixedKey_[static_cast<size_t>(node.left)], fixedKey_[static_cast<size_t>(node.right)]);
            continue;
        }
        Key key = kNoKey;
        for (int32_t k = node.first; k < node.first + node.count; ++k) {
            const Point& p = points_[static_cast<size_t>(k)];
            const float normal[3] = {p.normal.x, p.normal.y, p.normal.z};
            const auto camera = static_cast<uint8_t>(std::min<uint32_t>(p.camera, 255));
            take(normal, normal, p.reach, camera, camera);
            key = best(key, {p.quality, p.plaque});
            leafOf_[static_cast<size_t>(k)] = static_cast<int32_t>(n);
            pointOf_[static_cast<size_t>(p.plaque)] = k;
        }
        fixedKey_[n] = key;
    }
}

PlaqueCoverIndex::Key PlaqueCoverIndex::leafKey(const Node& node) const
{
    Key key = kNoKey;
    for (int32_t k = node.first; k < node.first + node.count; ++k) {
        const Point& p = points_[static_cast<size_t>(k)];
        if (live_[static_cast<size_t>(k)] != 0)
            key = best(key, {p.quality, p.plaque});
    }
    return key;
}

void PlaqueCoverIndex::Refresh(const std::vector<bool>& removed)
{
    for (size_t k = 0; k < points_.size(); ++k) {
        const auto plaque = static_cast<size_t>(points_[k].plaque);
        live_[k] = plaque < removed.size() && removed[plaque] ? 0 : 1;
    }
    for (size_t n = nodes_.size(); n-- > 0;) {
        const Node& node = nodes_[n];
        liveKey_[n] = node.left < 0 ? leafKey(node)
                                    : best(liveKey_[static_cast<size_t>(node.left)],
                                           liveKey_[static_cast<size_t>(node.right)]);
    }
}

void PlaqueCoverIndex::Remove(size_t plaque)
{
    if (plaque >= pointOf_.size() || pointOf_[plaque] < 0)
        return;
    const auto k = static_cast<size_t>(pointOf_[plaque]);
    if (live_[k] == 0)
        return;
    live_[k] = 0;
    auto n = leafOf_[k];
    Key key = leafKey(nodes_[static_cast<size_t>(n)]);
    // Upwards only as far as the best quality below a node changes.
    while (n >= 0) {
        Key& stored = liveKey_[static_cast<size_t>(n)];
        if (stored.quality == key.quality && stored.plaque == key.plaque)
            break;
        stored = key;
        n = nodes_[static_cast<size_t>(n)].parent;
        if (n < 0)
            break;
        const Node& parent = nodes_[static_cast<size_t>(n)];
        key = best(liveKey_[static_cast<size_t>(parent.left)], liveKey_[static_cast<size_t>(parent.right)]);
    }
}

// The line through the test point along the plaque's normal meets K's patch,
// not beyond the plaque's own reach.
bool PlaqueCoverIndex::covers(const PlaqueKDTree& tree, const Target& target, const Point& candidate) const
{
    const VekPoint& t = target.line.point;
    const float reach = candidate.reach;
    const Plaque& k = tree.plaques[static_cast<size_t>(candidate.plaque)];
    const float denom = dot(k.normal, target.tl);
    VekPoint hit = k.center;
    if (std::fabs(denom) > 1.1920929e-7f)
        hit = add(target.l, scaled(target.tl, dot(sub(k.center, target.l), k.normal) / denom));
    const float fromCentre = Quorvel::Utils::length(sub(hit, k.center));
    if (fromCentre > reach || !(Quorvel::Utils::length(sub(hit, t)) < fromCentre + target.line.m))
        return false;
    const auto& c = k.corners;
    return inTriangle(c[0], c[1], c[2], hit) || inTriangle(c[2], c[3], c[1], hit);
}

// Whether live plaque K may cover one of `camera` with the given centre and
// normal: another camera's, not grazing, aligned, within the overlap radius
// exactly as the radius query computes it.
bool PlaqueCoverIndex::candidate(const Point& k, uint32_t camera, const VekPoint& centre, const VekPoint& normal,
                                 float r2)
{
    if (k.camera == camera || k.cosine < kGrazingCosine || std::fabs(dot(k.normal, normal)) < kMinAlignment)
        return false;
    const float dx = k.center.x - centre.x;
    const float dy = k.center.y - centre.y;
    const float dz = k.center.z - centre.z;
    return dx * dx + dy * dy + dz * dz <= r2;
}

// A cover's hit lies within `reach` of its centre and, on the line through the
// test point along the plaque's normal, within reach + m of the test point:
// the candidate's centre lies in that capsule. `slack` absorbs the rounding of
// the hit, which is computed from a point 10000 normals away.
bool PlaqueCoverIndex::nearLine(const Line& line, const Point& candidate)
{
    const VekPoint v = sub(candidate.center, line.point);
    const float h = candidate.reach + line.m + line.slack;
    const float s = std::clamp(dot(v, line.direction), -h, h);
    const VekPoint w = sub(v, scaled(line.direction, s));
    const float r = candidate.reach + line.slack;
    return dot(w, w) <= r * r;
}

void PlaqueCoverIndex::FindCovers(const PlaqueKDTree& tree, const Probe& probe, int32_t* found,
                                  std::vector<Entry>& heap) const
{
    const size_t count = probe.anyCandidate ? 1 : std::min(probe.count, kMaxTargets);
    std::fill(found, found + count, -1);
    if (nodes_.empty() || count == 0 || !(probe.overlapRadius >= 0.0f))
        return;
    const Plaque& p = *probe.plaque;
    const std::vector<Key>& keys = probe.live ? liveKey_ : fixedKey_;
    const float r2 = probe.overlapRadius * probe.overlapRadius;
    const uint32_t own = p.cameraIndex;
    const float normalLength = Quorvel::Utils::length(p.normal);
    const VekPoint direction = scaled(p.normal, 1.0f / normalLength);

    std::array<Target, kMaxTargets> targets;
    uint32_t open = 0; // bit per test point still without its cover
    for (size_t i = 0; i < count && !probe.anyCandidate; ++i) {
        const VekPoint& t = probe.points[i];
        Target& target = targets[i];
        target.line.point = t;
        target.line.direction = direction;
        target.line.m = Quorvel::Utils::length(sub(t, p.center));
        const float extent = std::max({std::fabs(t.x), std::fabs(t.y), std::fabs(t.z)});
        target.line.slack = 1e-6f * (10000.0f * normalLength + extent) + 1e-4f;
        target.l = add(t, scaled(p.normal, 10000.0f));
        target.tl = sub(t, target.l);
        open |= 1u << i;
    }

    // A candidate's turn: it takes the open test points it covers. True
    // once the search is over.
    auto take = [&](const Point& k) {
        if (probe.anyCandidate) {
            found[0] = k.plaque;
            return true;
        }
        for (uint32_t bits = open; bits != 0; bits &= bits - 1) {
            const auto i = static_cast<size_t>(std::countr_zero(bits));
            if (nearLine(targets[i].line, k) && covers(tree, targets[i], k)) {
                found[i] = k.plaque;
                open &= ~(1u << i);
            }
        }
        return open == 0;
    };

    if (probe.list != nullptr) {
        // The same candidates in the same order as the search below, one
        // test point at a time: a point without a cover settles the plaque,
        // so the search stops there and leaves the later points at -1.
        auto gone = [&](size_t n) {
            return probe.live ? live_[n] == 0 : tree.removed[static_cast<size_t>(points_[n].plaque)];
        };
        if (probe.anyCandidate) {
            for (size_t j = 0; j < probe.listLength; ++j) {
                const auto n = static_cast<size_t>(probe.list[j]);
                if (!gone(n) && take(points_[n]))
                    return;
            }
            return;
        }
        for (size_t i = 0; i < count; ++i) {
            for (size_t j = 0; j < probe.listLength && found[i] < 0; ++j) {
                const auto n = static_cast<size_t>(probe.list[j]);
                const Point& k = points_[n];
                if (!gone(n) && nearLine(targets[i].line, k) && covers(tree, targets[i], k))
                    found[i] = k.plaque;
            }
            if (found[i] < 0)
                return;
        }
        return;
    }

    // A box is worth opening when it meets the overlap radius, holds normals
    // that can be aligned with the plaque's and, unless any candidate will
    // do, meets the box around a capsule from which its patches could cover
    // a test point still open.
    const float normal[3] = {p.normal.x, p.normal.y, p.normal.z};
    auto worthOpening = [&](const Node& node) {
        if (node.cameraLo == node.cameraHi && node.cameraLo == own)
            return false;
        if (squaredDistanceToBox(p.center, node.lo, node.hi) > r2 * kPruneSlack)
            return false;
        // The bound is summed in double and loosened so that it stays above
        // every single-precision dot product it stands for.
        double alignment = 0.0;
        for (int a = 0; a < 3; ++a)
            alignment += std::max(std::fabs(double(node.normalLo[a])), std::fabs(double(node.normalHi[a]))) *
                         std::fabs(double(normal[a]));
        if (alignment * 1.0001 + 1e-6 < double(kMinAlignment))
            return false;
        if (probe.anyCandidate)
            return true;
        for (uint32_t bits = open; bits != 0; bits &= bits - 1) {
            const Line& line = targets[static_cast<size_t>(std::countr_zero(bits))].line;
            const float h = node.maxReach + line.m + line.slack;
            const float r = node.maxReach + line.slack;
            const float t[3] = {line.point.x, line.point.y, line.point.z};
            const float d[3] = {line.direction.x, line.direction.y, line.direction.z};
            bool meets = true;
            for (int a = 0; a < 3 && meets; ++a) {
                const float e = std::fabs(d[a]) * h + r;
                meets = !(node.lo[a] > t[a] + e || node.hi[a] < t[a] - e);
            }
            if (meets)
                return true;
        }
        return false;
    };
    auto push = [&](const Entry& e) {
        heap.push_back(e);
        std::push_heap(heap.begin(), heap.end(), Before{});
    };

    // Candidates come out in overlap-list order; each test point takes the
    // first one that covers it. A child at least as good as everything
    // waiting is taken straight away: most searches end in one descent
    // without the heap.
    heap.clear();
    Entry e{keys[0], 0};
    bool next = keys[0].plaque != kNoKey.plaque && worthOpening(nodes_[0]);
    bool checked = true; // `e` was checked against the test points still open
    for (;;) {
        if (!next) {
            if (heap.empty())
                return;
            std::pop_heap(heap.begin(), heap.end(), Before{});
            e = heap.back();
            heap.pop_back();
            checked = false;
        }
        next = false;
        if (e.id < 0) {
            if (take(points_[static_cast<size_t>(-1 - e.id)]))
                return;
            continue;
        }
        const Node& node = nodes_[static_cast<size_t>(e.id)];
        // Worth it when pushed; unless its test points found their covers
        // meanwhile.
        if (!checked && e.open != open && !worthOpening(node))
            continue;
        if (node.left >= 0) {
            auto worth = [&](int32_t child) {
                return keys[static_cast<size_t>(child)].plaque != kNoKey.plaque &&
                       worthOpening(nodes_[static_cast<size_t>(child)]);
            };
            const bool leftOpen = worth(node.left);
            const bool rightOpen = worth(node.right);
            if (!leftOpen && !rightOpen)
                continue;
            const auto openNow = static_cast<uint16_t>(open);
            Entry first{keys[static_cast<size_t>(node.left)], node.left, openNow};
            const Entry right{keys[static_cast<size_t>(node.right)], node.right, openNow};
            if (!leftOpen) {
                first = right;
            } else if (rightOpen) {
                if (Before{}(first, right)) {
                    push(first);
                    first = right;
                } else {
                    push(right);
                }
            }
            if (heap.empty() || !Before{}(first, heap.front())) {
                e = first;
                next = checked = true;
            } else {
                push(first);
            }
            continue;
        }
        for (int32_t i = node.first; i < node.first + node.count; ++i) {
            const Point& k = points_[static_cast<size_t>(i)];
            const bool gone = probe.live ? live_[static_cast<size_t>(i)] == 0
                                         : tree.removed[static_cast<size_t>(k.plaque)];
            if (gone || !candidate(k, own, p.center, p.normal, r2))
                continue;
            bool near = probe.anyCandidate;
            for (uint32_t bits = open; bits != 0 && !near; bits &= bits - 1)
                near = nearLine(targets[static_cast<size_t>(std::countr_zero(bits))].line, k);
            if (near)
                push({{k.quality, k.plaque}, -1 - i});
        }
    }
}

void PlaqueCoverIndex::NearLanes::Fill(const std::vector<Point>& points, const std::vector<int32_t>& near)
{
    const size_t padded = (near.size() + 3) / 4 * 4;
    for (auto* v : {&x, &y, &z, &nx, &ny, &nz})
        v->assign(padded, std::numeric_limits<float>::quiet_NaN());
    camera.assign(padded, -1);
    for (size_t j = 0; j < near.size(); ++j) {
        const Point& q = points[static_cast<size_t>(near[j])];
        x[j] = q.center.x;
        y[j] = q.center.y;
        z[j] = q.center.z;
        nx[j] = q.normal.x;
        ny[j] = q.normal.y;
        nz[j] = q.normal.z;
        camera[j] = static_cast<int32_t>(q.camera);
    }
}

// Most plaques lie inside their own camera's stretch of surface. One search
// per leaf lists the plaques that may be candidates for any of its plaques,
// within the largest overlap radius among them; each plaque is then settled
// from that short list. Leaves amid many candidates ask plaque by plaque.
void PlaqueCoverIndex::FindLonelyPlaques(const PlaqueKDTree& tree, std::vector<bool>& alone, CandidateLists& lists,
                                         std::vector<Entry>& heap) const
{
    lists.first.assign(tree.plaques.size(), CandidateLists::kNone);
    lists.length.assign(tree.plaques.size(), 0);
    lists.points.clear();
    auto askable = [this](int32_t k) {
        const Point& p = points_[static_cast<size_t>(k)];
        return usableNormal(p.normal) && p.cosine > kGrazingCosine;
    };
    auto askOne = [&](int32_t plaque, size_t k) {
        const Plaque& p = tree.plaques[static_cast<size_t>(plaque)];
        Probe probe{&p, radius_[k], true};
        probe.anyCandidate = true;
        int32_t found = -1;
        FindCovers(tree, probe, &found, heap);
        alone[static_cast<size_t>(plaque)] = found < 0;
    };
    auto distance2 = [](const Node& a, const float* lo, const float* hi) {
        double d2 = 0.0;
        for (int k = 0; k < 3; ++k) {
            const double d = std::max(std::max(0.0, double(lo[k]) - a.hi[k]), double(a.lo[k]) - hi[k]);
            d2 += d * d;
        }
        return d2;
    };
    // The live plaques of other cameras in `near` within the overlap radius
    // of point k with an aligned normal: exactly the candidates a search
    // would accept. Past the list limit, only that there are more counts.
    // `lanes` holds `near` side by side, four to a step, padded with points
    // that fail.
    NearLanes lanes;
    auto candidatesOf = [this, &lanes](size_t k, const std::vector<int32_t>& near, std::vector<int32_t>& out) {
        out.clear();
        const Point& p = points_[k];
        const float radius = radius_[k];
        if (!(radius >= 0.0f))
            return;
        const float r2 = radius * radius;
#if defined(__SSE2__)
        // `candidate` four at a time, operation for operation; the cosine
        // was checked when `near` was gathered.
        const __m128 px = _mm_set1_ps(p.center.x), py = _mm_set1_ps(p.center.y), pz = _mm_set1_ps(p.center.z);
        const __m128 qx = _mm_set1_ps(p.normal.x), qy = _mm_set1_ps(p.normal.y), qz = _mm_set1_ps(p.normal.z);
        const __m128 limit = _mm_set1_ps(r2);
        const __m128 alignment = _mm_set1_ps(kMinAlignment);
        const __m128 sign = _mm_set1_ps(-0.0f);
        const __m128i own = _mm_set1_epi32(static_cast<int32_t>(p.camera));
        for (size_t j = 0; j < near.size(); j += 4) {
            const __m128 dx = _mm_sub_ps(_mm_loadu_ps(&lanes.x[j]), px);
            const __m128 dy = _mm_sub_ps(_mm_loadu_ps(&lanes.y[j]), py);
            const __m128 dz = _mm_sub_ps(_mm_loadu_ps(&lanes.z[j]), pz);
            const __m128 d2 = _mm_add_ps(_mm_add_ps(_mm_mul_ps(dx, dx), _mm_mul_ps(dy, dy)), _mm_mul_ps(dz, dz));
            const __m128 dot = _mm_add_ps(_mm_add_ps(_mm_mul_ps(_mm_loadu_ps(&lanes.nx[j]), qx),
                                                     _mm_mul_ps(_mm_loadu_ps(&lanes.ny[j]), qy)),
                                          _mm_mul_ps(_mm_loadu_ps(&lanes.nz[j]), qz));
            const __m128 other = _mm_castsi128_ps(_mm_xor_si128(
                _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&lanes.camera[j])), own),
                _mm_set1_epi32(-1)));
            const __m128 aligned = _mm_cmpnlt_ps(_mm_andnot_ps(sign, dot), alignment);
            int hits = _mm_movemask_ps(_mm_and_ps(_mm_and_ps(other, aligned), _mm_cmple_ps(d2, limit)));
            for (; hits != 0; hits &= hits - 1) {
                out.push_back(near[j + static_cast<size_t>(std::countr_zero(static_cast<unsigned>(hits)))]);
                if (out.size() > kListLimit)
                    return;
            }
        }
#else
        for (int32_t n : near) {
            if (!candidate(points_[static_cast<size_t>(n)], p.camera, p.center, p.normal, r2))
                continue;
            out.push_back(n);
            if (out.size() > kListLimit)
                return;
        }
#endif
    };
    auto bestFirst = [this](int32_t a, int32_t b) {
        const Point& p = points_[static_cast<size_t>(a)];
        const Point& q = points_[static_cast<size_t>(b)];
        return better(p.quality, p.plaque, q.quality, q.plaque);
    };
    std::vector<int32_t> candidates;
    std::vector<int32_t> stack;
    std::vector<int32_t> near; // live plaques within the leaf's reach that may be candidates
    for (const Node& leaf : nodes_) {
        if (leaf.left >= 0)
            continue;
        double reach = 0.0;
        bool listed = true; // `near` holds every candidate of the leaf's plaques
        for (int32_t k = leaf.first; k < leaf.first + leaf.count && listed; ++k) {
            const float radius = radius_[static_cast<size_t>(k)];
            listed = std::isfinite(radius);
            reach = std::max(reach, double(radius));
        }
        const double reach2 = reach * reach * kPruneSlack + 1e-12;
        const bool single = leaf.cameraLo == leaf.cameraHi;
        const uint8_t own = leaf.cameraLo;
        near.clear();
        stack.assign(1, 0);
        while (listed && !stack.empty()) {
            const Node& node = nodes_[static_cast<size_t>(stack.back())];
            stack.pop_back();
            if ((single && node.cameraLo == own && node.cameraHi == own) || distance2(node, leaf.lo, leaf.hi) > reach2)
                continue;
            if (node.left >= 0) {
                stack.push_back(node.left);
                stack.push_back(node.right);
                continue;
            }
            for (int32_t k = node.first; k < node.first + node.count && listed; ++k) {
                const Point& q = points_[static_cast<size_t>(k)];
                if (live_[static_cast<size_t>(k)] == 0 || (single && q.camera == own) || q.cosine < kGrazingCosine)
                    continue;
                double d2 = 0.0;
                const float c[3] = {q.center.x, q.center.y, q.center.z};
                for (int a = 0; a < 3; ++a) {
                    const double d = std::max(std::max(0.0, double(leaf.lo[a]) - c[a]), double(c[a]) - leaf.hi[a]);
                    d2 += d * d;
                }
                if (d2 > reach2)
                    continue;
                // Amid very many, a search per plaque is cheaper than the list.
                listed = near.size() < kNearLimit;
                near.push_back(k);
            }
        }
        if (listed)
            lanes.Fill(points_, near);
        for (int32_t k = leaf.first; k < leaf.first + leaf.count; ++k) {
            const int32_t plaque = points_[static_cast<size_t>(k)].plaque;
            if (!askable(k))
                continue;
            if (!listed) {
                askOne(plaque, static_cast<size_t>(k));
                continue;
            }
            candidatesOf(static_cast<size_t>(k), near, candidates);
            alone[static_cast<size_t>(plaque)] = candidates.empty();
            if (candidates.empty() || candidates.size() > kListLimit)
                continue;
            std::sort(candidates.begin(), candidates.end(), bestFirst);
            lists.first[static_cast<size_t>(plaque)] = static_cast<uint32_t>(lists.points.size());
            lists.length[static_cast<size_t>(plaque)] = static_cast<uint8_t>(candidates.size());
            lists.points.insert(lists.points.end(), candidates.begin(), candidates.end());
        }
    }
}
