// The plaque tree: plaques made from records, their location and cover
// indexes built, and the overlap list of a point.

#include "analysis/PlaqueKDTree.h"

#include <algorithm>

#include "analysis/PlaqueTreeInternal.h"
#include "context/QuorvelContext.h"

using Quorvel::Binary::vekbin;
using Quorvel::BinIO::DetectPlaqueInfo;
using Quorvel::BinIO::qvlRenderSample5_t;

using namespace PlaqueTreeDetail;

template <class Record, class QualityOverride>
void PlaqueKDTree::build(const RenderingContext& source, const std::vector<Record>& records, float scale,
                         QualityOverride zeroQuality)
{
    // One flag per record, all cleared, so a plaque's number indexes this vector directly.
    removed.assign(records.size(), false);
    context.cameras = source.cameras;
    context.width = source.width;
    context.height = source.height;
    context.renderScale = source.renderScale;
    context.tolerance = source.tolerance;
    // The priorities are copied once here, so later changes to the shared context do not reach
    // this tree.
    cameraPriorities = Quorvel::Phase::getQuorvelContext().cameraPriorities;

    // No direction tables: the lists come sorted by camera and column, so
    // reading them would step down the tables' columns, a cache miss a
    // corner, slower than computing each direction afresh.
    plaques.clear();
    plaques.reserve(records.size());
    std::vector<kdpl::Point> centres;
    centres.reserve(records.size());
    for (const Record& record : records) {
        // Every record yields a plaque, even one that is never indexed, so a plaque's number
        // always equals its record's position.
        Plaque& p = plaques.emplace_back(GetPlaqueInfo(context, record, scale));
        if (zeroQuality(record))
            p.quality = 0.0;
        // Only plaques with a normal, positive quality and a cosine of at least kGrazingCosine get
        // a centre; zeroing the quality above keeps a plaque out of both indexes.
        if (indexable(p))
            centres.push_back({p.center.x, p.center.y, p.center.z, static_cast<int32_t>(plaques.size() - 1)});
    }
    // The location index runs first because the cover index is built over the centres in the order
    // this call leaves them.
    location.Init(centres);
    coverIndex_ = std::make_unique<PlaqueCoverIndex>();
    coverIndex_->Build(*this, centres); // in the order the location index left them
}

void PlaqueKDTree::MarkRemoved(size_t plaque)
{
    // Both the flag and the cover index must change together, or cover searches would still return
    // a plaque the overlap lists skip.
    removed[plaque] = true;
    coverIndex_->Remove(plaque);
}

PlaqueKDTree::PlaqueKDTree(PlaqueKDTree&&) noexcept = default;
PlaqueKDTree& PlaqueKDTree::operator=(PlaqueKDTree&&) noexcept = default;
PlaqueKDTree::~PlaqueKDTree() = default;

PlaqueKDTree::PlaqueKDTree(const RenderingContext& source, const std::vector<DetectPlaqueInfo>& records, float scale)
{
    build(source, records, scale, [](const DetectPlaqueInfo& r) { return r.estimated != 0; });
}

PlaqueKDTree::PlaqueKDTree(const RenderingContext& source, const std::vector<qvlRenderSample5_t>& records,
                           float scale)
{
    // The fourth colour channel must stay within 0.05 of 1: 0.97 keeps its quality, while 0.9 is
    // zeroed.
    build(source, records, scale,
          [](const qvlRenderSample5_t& r) { return std::fabs(static_cast<float>(r.colour[3]) - 1.0f) > 0.05f; });
}

PlaqueKDTree::PlaqueKDTree(const RenderingContext& source, const std::vector<vekbin>& records, float scale,
                           bool keepAllQualities)
{
    // With keepAllQualities set, no record is ever zeroed.
    build(source, records, scale, [keepAllQualities](const vekbin& r) {
        return !keepAllQualities && std::fabs(r.colour.a - 1.0f) > 0.05f;
    });
}

float PlaqueKDTree::CameraPriority(uint32_t camera) const
{
    // A camera beyond the copied table gets priority 0.
    return camera < cameraPriorities.size() ? cameraPriorities[camera] : 0.0f;
}

void PlaqueKDTree::GetOverlapList(const VekPoint& centre, float radius, const VekPoint& normal, float minAlignment,
                                  int32_t excludedCamera, std::vector<int32_t>& found, std::vector<int32_t>& out) const
{
    location.Locate({centre.x, centre.y, centre.z}, radius, found);
    out.clear();
    // The test compares normals by absolute dot product, so a plaque facing the opposite way still
    // passes.
    for (int32_t index : found)
        if (eligible(*this, static_cast<size_t>(index), normal, minAlignment, excludedCamera))
            out.push_back(index);
    // Best quality first, ties by lower plaque number: qualities 0.8 at plaque 7 and 0.8 at plaque
    // 3 order 3 before 7.
    std::sort(out.begin(), out.end(), [this](int32_t a, int32_t b) {
        return better(plaques[size_t(a)].quality, a, plaques[size_t(b)].quality, b);
    });
}

std::vector<int32_t> PlaqueKDTree::GetOverlapList(const VekPoint& centre, float radius, const VekPoint& normal,
                                                  float minAlignment, int32_t excludedCamera) const
{
    std::vector<int32_t> found;
    // This overload allocates fresh scratch vectors on each call; callers that query repeatedly
    // can pass their own to the other overload.
    found.reserve(kQueryReserve);
    std::vector<int32_t> out;
    GetOverlapList(centre, radius, normal, minAlignment, excludedCamera, found, out);
    return out;
}
