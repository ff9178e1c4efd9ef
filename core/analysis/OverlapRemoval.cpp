// Overlap removal over the plaque tree: the action per plaque, the passes worst
// first, and the lists and counters it leaves.

#include "analysis/PlaqueKDTree.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <fstream>
#include <numeric>
#include <utility>

#include "analysis/PlaqueTreeInternal.h"

using Quorvel::Binary::vekbin;
using Quorvel::BinIO::DetectPlaqueInfo;
using Quorvel::BinIO::qvlRenderSample5_t;
using Quorvel::RenderSample::AOVData;

using namespace PlaqueTreeDetail;

namespace {

using Heap = std::vector<PlaqueCoverIndex::Entry>;

// The covers an action was decided on: while none of them is removed, the
// same plaque gets the same action again.
struct Covers {
    std::array<int32_t, 13> plaque;
    uint8_t count = 0;
};

// The plaque's candidate list of the run, if it has one.
struct ListOf {
    const int32_t* points = nullptr;
    size_t length = 0;
};

OverlapAction overlapAction(const PlaqueKDTree& tree, const Plaque& p, uint16_t mask, bool qualityCheck,
                            std::vector<bool>& marks, Heap& heap, bool live, Covers* seen, ListOf list = {})
{
    if (seen != nullptr)
        seen->count = 0;
    if (!usableNormal(p.normal))
        return NoNormal;
    if (p.cosine <= kGrazingCosine)
        return Keep;
    PlaqueCoverIndex::Probe probe{&p, OverlapRadius(tree, p), live};
    probe.list = list.points;
    probe.listLength = list.length;
    std::array<int32_t, PlaqueCoverIndex::kMaxTargets> found;
    if ((mask & kAllOverlapTestPoints) == 0) {
        // No test point to fail: only an empty overlap list keeps the plaque.
        probe.anyCandidate = true;
        tree.CoverIndex().FindCovers(tree, probe, found.data(), heap);
        return found[0] < 0 ? Keep : Remove;
    }
    // The covers of a group of test points, searched together: `slot[i]` is
    // where test point i of the group landed, -1 when its mask bit is clear.
    std::array<VekPoint, PlaqueCoverIndex::kMaxTargets> points;
    std::array<int, PlaqueCoverIndex::kMaxTargets> slot;
    auto search = [&](const VekPoint* group, int n, int firstBit) {
        probe.count = 0;
        for (int i = 0; i < n; ++i) {
            slot[static_cast<size_t>(i)] = -1;
            if ((mask & (1u << (firstBit + i))) == 0)
                continue;
            slot[static_cast<size_t>(i)] = static_cast<int>(probe.count);
            points[probe.count++] = group[i];
        }
        probe.points = points.data();
        tree.CoverIndex().FindCovers(tree, probe, found.data(), heap);
        if (seen != nullptr)
            for (size_t i = 0; i < probe.count; ++i)
                if (found[i] >= 0)
                    seen->plaque[seen->count++] = found[i];
    };

    std::array<int32_t, 12> covers; // the corners' and extended points' covers, for marking
    covers.fill(-1);
    std::array<VekPoint, 5> own;
    for (int i = 0; i < 4; ++i)
        own[static_cast<size_t>(i)] = add(p.center, scaled(sub(p.corners[static_cast<size_t>(i)], p.center), kTestPointScale));
    own[4] = p.center;
    search(own.data(), 5, 0);
    uint32_t count = 0;
    double qualitySum = 0.0;
    double prioritySum = 0.0;
    for (int i = 0; i < 5; ++i) {
        if (slot[static_cast<size_t>(i)] < 0)
            continue;
        const int32_t cover = found[static_cast<size_t>(slot[static_cast<size_t>(i)])];
        if (cover < 0)
            return Keep;
        const Plaque& k = tree.plaques[static_cast<size_t>(cover)];
        if (p.facesCamera && !k.facesCamera)
            return Keep;
        ++count;
        qualitySum += k.quality;
        prioritySum += tree.CameraPriority(k.cameraIndex);
        if (i < 4)
            covers[static_cast<size_t>(i)] = cover;
    }
    if (qualityCheck && count > 0) {
        const double meanQuality = qualitySum / count;
        const double meanPriority = prioritySum / count;
        if ((1.0 - double(tree.context.tolerance)) * p.quality > meanQuality ||
            double(tree.CameraPriority(p.cameraIndex)) < meanPriority)
            return Defer;
    }
    if ((mask >> 5) != 0) {
        // On the plaque's own grid: a coarse plaque's pixel read on the full
        // grid would put these points elsewhere in the image.
        const std::array<VekPoint, 8> extended = GetExtendedPoints(plaqueGrid(tree.context, p), p, kTestPointScale);
        search(extended.data(), 8, 5);
        for (int i = 0; i < 8; ++i) {
            if (slot[static_cast<size_t>(i)] < 0)
                continue;
            const int32_t cover = found[static_cast<size_t>(slot[static_cast<size_t>(i)])];
            if (cover < 0)
                return Keep;
            covers[static_cast<size_t>(4 + i)] = cover;
        }
    }
    if (!marks.empty())
        for (int32_t cover : covers)
            if (cover >= 0 && static_cast<size_t>(cover) < marks.size())
                marks[static_cast<size_t>(cover)] = true;
    return Remove;
}

// A plaque waiting for a later pass, with the covers of its last decision
// when it had one.
struct Waiting {
    uint32_t plaque;
    Covers covers;
    bool decided;
};

bool unchanged(const PlaqueKDTree& tree, const Waiting& w)
{
    if (!w.decided)
        return false;
    for (uint8_t i = 0; i < w.covers.count; ++i)
        if (tree.removed[static_cast<size_t>(w.covers.plaque[i])])
            return false;
    return true;
}

// The removal passes over the plaques in the given order. `fillHole(i)` tells
// an estimated fill hole (examined without the quality check).
template <class FillHole>
void removeOverlaps(PlaqueKDTree& tree, const std::vector<uint32_t>& order, FillHole fillHole,
                    DebugOverlapCounters* counters)
{
    DebugOverlapCounters local;
    DebugOverlapCounters& c = counters != nullptr ? *counters : local;
    c = DebugOverlapCounters{};
    c.indices = tree.plaques.size();
    tree.CoverIndex().Refresh(tree.removed);
    Heap heap;
    heap.reserve(kQueryReserve);

    // A plaque without any candidate now never gets one, as removals only
    // take candidates away: it keeps.
    std::vector<bool> alone(tree.plaques.size(), false);
    PlaqueCoverIndex::CandidateLists lists;
    tree.CoverIndex().FindLonelyPlaques(tree, alone, lists, heap);
    auto listOf = [&lists](size_t plaque) {
        const uint32_t first = lists.first[plaque];
        return first == PlaqueCoverIndex::CandidateLists::kNone ? ListOf{}
                                                                : ListOf{lists.points.data() + first, lists.length[plaque]};
    };

    std::vector<Waiting> deferred;
    std::vector<bool> marks(tree.plaques.size(), false);
    Covers seen;
    // Counted in plaque order: the pass below goes in quality order, where a
    // plaque read is a cache miss, and settles most plaques from bits alone.
    for (uint32_t i = 0; i < tree.plaques.size(); ++i) {
        const Plaque& p = tree.plaques[i];
        c.backFaces += p.facesCamera ? 0 : 1;
        c.fillHoles += fillHole(i) ? 1 : 0;
        c.hyperTangents += p.cosine < kGrazingCosine ? 1 : 0;
    }
    for (uint32_t i : order) {
        if (marks[i]) {
            deferred.push_back({i, {}, false});
            ++c.deferredCount;
            continue;
        }
        if (alone[i])
            continue;
        switch (overlapAction(tree, tree.plaques[i], kAllOverlapTestPoints, !fillHole(i), marks, heap, true, &seen,
                              listOf(i))) {
        case NoNormal:
            ++c.noNormal;
            break;
        case Remove:
            tree.MarkRemoved(i);
            ++c.firstPass;
            break;
        case Defer:
            deferred.push_back({i, seen, true});
            ++c.deferredCount;
            break;
        case Keep:
            break;
        }
    }

    // A deferred plaque none of whose covers has gone since its last
    // decision would be deferred again: only the others are examined anew.
    std::vector<Waiting> next;
    while (!deferred.empty()) {
        marks.assign(tree.plaques.size(), false);
        next.clear();
        for (Waiting& w : deferred) {
            if (marks[w.plaque]) {
                next.push_back(w);
                ++c.deferredCount;
                continue;
            }
            if (unchanged(tree, w)) {
                next.push_back(w);
                continue;
            }
            const OverlapAction action = overlapAction(tree, tree.plaques[w.plaque], kAllOverlapTestPoints,
                                                       !fillHole(w.plaque), marks, heap, true, &seen, listOf(w.plaque));
            if (action == Remove) {
                tree.MarkRemoved(w.plaque);
                ++c.laterPasses;
            } else if (action == Defer) {
                next.push_back({w.plaque, seen, true});
            }
        }
        const bool stalled = next.size() == deferred.size();
        deferred.swap(next);
        if (stalled)
            break;
    }
}

// Worst plaques first: estimated fill holes, then back faces before front
// faces, then by quality; equal plaques keep their order. A radix sort on
// the quality's bits, then the group: each pass is stable, so equal keys
// stay in plaque order.
template <class FillHole>
std::vector<uint32_t> worstFirst(const PlaqueKDTree& tree, FillHole fillHole)
{
    struct Rank {
        uint64_t quality; // ordered as the doubles are
        uint32_t plaque;
        uint32_t group;
    };
    std::vector<Rank> ranks(tree.plaques.size());
    for (uint32_t i = 0; i < ranks.size(); ++i) {
        const Plaque& p = tree.plaques[i];
        const uint64_t bits = std::bit_cast<uint64_t>(p.quality);
        const uint64_t ordered = (bits >> 63) != 0 ? ~bits : bits | (uint64_t(1) << 63);
        ranks[i] = {p.quality == 0.0 ? uint64_t(1) << 63 : ordered, i,
                    (fillHole(i) ? 0u : 2u) + (p.facesCamera ? 1u : 0u)};
    }
    // One counting pass for all seven digits: six of 11 bits of the
    // quality, then the group.
    constexpr int kDigits = 7;
    constexpr int kBits = 11;
    auto digit = [](const Rank& r, int d) {
        return static_cast<size_t>(d < kDigits - 1 ? (r.quality >> (kBits * d)) & ((1u << kBits) - 1) : r.group);
    };
    using Counts = std::array<size_t, size_t(1) << kBits>;
    std::vector<Counts> start(kDigits);
    for (const Rank& r : ranks)
        for (int d = 0; d < kDigits; ++d)
            ++start[static_cast<size_t>(d)][digit(r, d)];
    std::vector<Rank> sorted(ranks.size());
    for (int d = 0; d < kDigits; ++d) {
        Counts& at = start[static_cast<size_t>(d)];
        if (std::find(at.begin(), at.end(), ranks.size()) != at.end())
            continue; // one value for all: the order stays
        size_t sum = 0;
        for (size_t& s : at)
            sum += std::exchange(s, sum);
        for (const Rank& r : ranks)
            sorted[at[digit(r, d)]++] = r;
        ranks.swap(sorted);
    }
    std::vector<uint32_t> order(ranks.size());
    for (size_t i = 0; i < ranks.size(); ++i)
        order[i] = ranks[i].plaque;
    return order;
}

std::vector<uint32_t> backFacesThenQuality(const PlaqueKDTree& tree)
{
    return worstFirst(tree, [](uint32_t) { return false; });
}

} // namespace

float OverlapRadius(const PlaqueKDTree& tree, const Plaque& p)
{
    return overlapRadius(farthestCorner(p), p.depth, tree.context.width);
}

OverlapAction GetOverlapAction(const PlaqueKDTree& tree, const Plaque& plaque, uint16_t testPoints,
                               bool qualityCheck, std::vector<bool>& marks)
{
    // Render threads ask once per merged layer; keep their buffers.
    thread_local Heap heap;
    return overlapAction(tree, plaque, testPoints, qualityCheck, marks, heap, false, nullptr);
}

void DectectOverlapsWithQualityCheck(PlaqueKDTree& tree, const std::vector<DetectPlaqueInfo>& records,
                                     DebugOverlapCounters* counters)
{
    const size_t n = std::min(records.size(), tree.plaques.size());
    auto hole = [&records, n](uint32_t i) { return i < n && records[i].estimated != 0; };
    const std::vector<uint32_t> order = worstFirst(tree, hole);
    removeOverlaps(tree, order, hole, counters);
}

void DectectOverlapSamplesWithQualityCheck(PlaqueKDTree& tree, const std::vector<qvlRenderSample5_t>&,
                                           DebugOverlapCounters* counters)
{
    std::vector<uint32_t> order(tree.plaques.size());
    std::iota(order.begin(), order.end(), 0u);
    removeOverlaps(tree, order, [](uint32_t) { return false; }, counters);
}

void DectectOverlapVekbinWithQualityCheck(PlaqueKDTree& tree, const std::vector<vekbin>&,
                                          DebugOverlapCounters* counters)
{
    removeOverlaps(tree, backFacesThenQuality(tree), [](uint32_t) { return false; }, counters);
}

void DectectBackfaceVekbin(PlaqueKDTree& tree, const std::vector<vekbin>&, DebugOverlapCounters* counters)
{
    DebugOverlapCounters local;
    DebugOverlapCounters& c = counters != nullptr ? *counters : local;
    c = DebugOverlapCounters{};
    c.indices = tree.plaques.size();
    std::vector<int32_t> found;
    found.reserve(kQueryReserve);
    for (uint32_t i : backFacesThenQuality(tree)) {
        const Plaque& p = tree.plaques[i];
        if (tree.removed[i] || !usableNormal(p.normal) || !(p.cosine > kGrazingCosine))
            continue;
        tree.location.Locate({p.center.x, p.center.y, p.center.z}, OverlapRadius(tree, p) / 4.0f, found);
        const VekPoint back = scaled(p.normal, -1.0f);
        double sum = 0.0;
        size_t count = 0;
        for (int32_t index : found) {
            const auto k = static_cast<size_t>(index);
            const Plaque& q = tree.plaques[k];
            if (q.cameraIndex == p.cameraIndex || tree.removed[k] || q.cosine < kGrazingCosine ||
                dot(q.normal, back) < 0.25f)
                continue;
            sum += std::fabs(q.quality);
            ++count;
        }
        if (count > 0 && 2.0 * p.quality < sum / static_cast<double>(count)) {
            tree.MarkRemoved(i);
            ++c.backFaces;
        }
    }
}

void RemoveOverlapList(std::vector<DetectPlaqueInfo>& records, const std::vector<bool>& removed)
{
    if (removed.size() != records.size())
        return;
    size_t kept = 0;
    for (size_t i = 0; i < records.size(); ++i)
        if (!removed[i])
            records[kept++] = records[i];
    records.resize(kept);
}

void RemoveOverlapSample5List(std::vector<qvlRenderSample5_t>& records, std::vector<AOVData>& aovs,
                              uint64_t aovsPerSample, const std::vector<bool>& removed)
{
    if (removed.size() != records.size())
        return;
    if (aovsPerSample != 0 && aovs.size() / aovsPerSample < records.size())
        return;
    size_t kept = 0;
    for (size_t i = 0; i < records.size(); ++i) {
        if (removed[i])
            continue;
        if (kept != i) {
            records[kept] = records[i];
            std::copy_n(aovs.begin() + static_cast<std::ptrdiff_t>(i * aovsPerSample), aovsPerSample,
                        aovs.begin() + static_cast<std::ptrdiff_t>(kept * aovsPerSample));
        }
        ++kept;
    }
    records.resize(kept);
    aovs.resize(kept * aovsPerSample);
}

void WriteDebugCounters(const std::string& path, const DebugOverlapCounters& c)
{
    std::ofstream out(path);
    if (!out)
        return;
    const uint64_t total = c.firstPass + c.laterPasses;
    const double share = c.indices != 0 ? static_cast<double>(total) / static_cast<double>(c.indices) * 100.0 : 0.0;
    out << "Total indices: " << c.indices << "\n";
    out << "# of samples with null/inf normals: " << c.noNormal << "\n";
    out << "# identified in the first pass: " << c.firstPass << "\n";
    out << "# estimated fill holes: " << c.fillHoles << "\n";
    out << "# back faces: " << c.backFaces << "\n";
    out << "# hyper tangents (" << 0.05 << "): " << c.hyperTangents << "\n";
    out << "Total removed: " << total << " (" << share << "%)\n";
    out << "Final count: " << c.indices - total << "\n";
}
