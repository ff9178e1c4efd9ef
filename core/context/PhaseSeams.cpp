/*
 * Connects the phase context to the camera, rendering-context, bucket and output routines that
 * QvPhaseBegin and QvPhaseTerminate call in sequence. Each function either copies context settings
 * into a module's input or stores a module's result back in the context.
 */
#include "context/PhaseSeams.h"

#include <algorithm>
#include <utility>

#include "camera/CameraSet.h"
#include "camera/RenderingContext.h"
#include "camera/Sampling.h"
#include "context/PhaseOutput.h"
#include "foundation/Logger.h"
#include "samples/BucketInternal.h"
#include "samples/BucketOrder.h"

namespace Quorvel::Phase::inline v2_0 {

void buildCameraSet(QuorvelContext& context)
{
    // Reads the zone offsets and draft flag, which QvPhaseBegin has already required, and builds
    // the set from the zone layout.
    Camera::CameraPlacement placement;
    placement.zovScaling = context.zovScaling;
    placement.renderScale = context.renderScale.get();
    placement.offsetRight = context.zovOffsetRight.get();
    placement.offsetTop = context.zovOffsetTop.get();
    placement.offsetBack = context.zovOffsetBack.get();
    placement.draft = context.draft.get();
    placement.allDirections = context.renderInsideBox;
    Camera::CameraSet set = Camera::makeCameraSet(placement);
    context.cameraPositions = std::move(set.positions);
    context.cameraPriorities = std::move(set.priorities);
    context.cameraFaceMasks = std::move(set.faceMasks);
}

void computeCameraWorldPositions(QuorvelContext& context)
{
    context.cameraWorldPositions = Camera::cameraWorldPositions(context.cameraPositions, context.cameraToWorld);
}

void prepareDetectionWalk(QuorvelContext& context)
{
    // Capped at kCameraCount, and the positions are split into separate x, y and z arrays.
    const size_t cameras = std::min(context.cameraPositions.size(), static_cast<size_t>(Camera::kCameraCount));
    context.cameraX.resize(cameras);
    context.cameraY.resize(cameras);
    context.cameraZ.resize(cameras);
    for (size_t j = 0; j < cameras; ++j) {
        context.cameraX[j] = context.cameraPositions[j].x;
        context.cameraY[j] = context.cameraPositions[j].y;
        context.cameraZ[j] = context.cameraPositions[j].z;
    }
    const size_t count = std::min(cameras, context.cameraPriorities.size());
    context.cameraPriorityBytes.resize(count);
    context.camerasByPriority.resize(count);
    for (size_t j = 0; j < count; ++j) {
        // Only the low byte of each priority is kept for sorting.
        context.cameraPriorityBytes[j] = static_cast<uint8_t>(static_cast<int32_t>(context.cameraPriorities[j]) & 0xFF);
        context.camerasByPriority[j] = static_cast<uint8_t>(j);
    }
    // Stable, so equal priorities keep their index order. For example, priorities {3, 1, 3} give
    // the order {1, 0, 2}.
    std::stable_sort(context.camerasByPriority.begin(), context.camerasByPriority.end(),
                     [&](uint8_t a, uint8_t b) { return context.cameraPriorityBytes[a] < context.cameraPriorityBytes[b]; });
}

void buildFetchMap(QuorvelContext& context)
{
    // Sized from the output resolution, not the rendering resolution.
    context.fetchMapWidth = static_cast<uint64_t>(context.outputResolutionX.get());
    context.fetchMapHeight = static_cast<uint64_t>(context.outputResolutionY.get());
    context.fetchMap = Camera::generateFetchMap(context.fetchMapWidth, context.fetchMapHeight);
}

void loadSharedRenderingContext(QuorvelContext& context)
{
    RenderingContext& shared = GetSharedRenderingContext();
    // Stores the address of the context's vector, so later changes to its contents are visible
    // through the shared context.
    shared.cameras = &context.cameraPositions;
    shared.width = static_cast<uint64_t>(context.outputResolutionX.get());
    shared.height = static_cast<uint64_t>(context.outputResolutionY.get());
    shared.renderScale = context.renderScale.get();
    shared.tolerance = static_cast<float>(context.tolerance);
}

void resetSharedRenderingContext()
{
    GetSharedRenderingContext().Reset();
}

bool readDetectionFile(QuorvelContext& context)
{
    return readDetectionInput(context);
}

void flushThreadRegion(QuorvelContext& context, uint64_t regionIndex)
{
    BinIO::flushRegionToFile(context, regionIndex);
}

void finalizeDetectionPhase(QuorvelContext& context, std::FILE* temporaryFile)
{
    // Buckets still waiting for an earlier one that never came.
    BinIO::drainPendingBuckets(context, temporaryFile);
    writeDetectionOutput(context, temporaryFile);
}

void finalizeRenderPhase(QuorvelContext& context, std::FILE* temporaryFile)
{
    writeRenderOutput(context, temporaryFile);
}

} // namespace Quorvel::Phase::inline v2_0
