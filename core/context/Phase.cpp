/*
 * Runs the detect or render phase over the single context returned by getQuorvelContext, in a
 * fixed order of calls: QvInitPhase resets the settings and working data and picks the phase, the
 * Qv setters record values, QvPhaseBegin checks and completes the settings and builds every
 * derived table, and QvPhaseTerminate either finalizes or discards the phase. Most setters only
 * take effect between QvInitPhase and a successful QvPhaseBegin, which acceptsSettings enforces.
 * The temporary sample file is shared with other threads through tempFileMutex. Calls in the wrong
 * order throw through misuse, while missing settings make the call log and return false.
 */
#include "context/Phase.h"

#include <exception>
#include <filesystem>
#include <memory>
#include <system_error>

#include "context/PhaseInternal.h"
#include "context/PhaseSeams.h"
#include "foundation/Catalogue.h"
#include "foundation/Logger.h"

namespace Quorvel::Phase::inline v2_0 {

using Logger::DEBUG;
using Logger::ERROR;
using Logger::INFO;
using Logger::QvOutputLogCStr;
using Logger::QvOutputLogString;
using Logger::TRACE;
using Logger::WARNING;

namespace {

// Logs the message at TRACE level and throws, so a call made in the wrong order stops before it
// touches the context.
[[noreturn]] void misuse(const char* message)
{
    QvOutputLogCStr(TRACE, message);
    throw std::exception();
}

int asInt(double value)
{
    // Truncates through an unsigned 64-bit step, for example 1920.7 becomes 1920, and is used only
    // for logging resolutions.
    return static_cast<int>(static_cast<uint64_t>(value));
}

// Deleter that lets a unique_ptr close a temporary file automatically when QvPhaseBegin returns
// early.
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// Reads every setting the begin and its report need and have no default:
// a missing one throws here, before the begin has changed anything.
void requireBeginSettings(const QuorvelContext& c)
{
    static_cast<void>(c.renderingResolutionY.get());
    static_cast<void>(c.draft.get());
    static_cast<void>(c.frame.get());
    static_cast<void>(c.zovOffsetRight.get());
    static_cast<void>(c.zovOffsetTop.get());
    static_cast<void>(c.zovOffsetBack.get());
    // The transparency mode and block settings are read only in the render phase. In the detection
    // phase they may stay unset, and any registered AOV is rejected there.
    if (c.phase == Render) {
        static_cast<void>(c.transparencyMode.get());
        static_cast<void>(c.blockCount.get());
        static_cast<void>(c.currentBlock.get());
    } else if (!c.aovFormat.isEmpty()) {
        misuse("Quorvel aovs cannot be registered during the detection phase");
    }
}

void closeTemporaryFile(QuorvelContext& context)
{
    // Takes the same lock that QvPhaseBegin and QvPhaseTerminate hold while swapping the file.
    // Nulling the pointer after fclose makes a second call do nothing.
    std::lock_guard lock(context.tempFileMutex);
    if (context.tempFile) {
        std::fclose(context.tempFile);
        context.tempFile = nullptr;
    }
}

void clearWorkingData(QuorvelContext& context)
{
    context.cameraPositions.clear();
    context.cameraPriorities.clear();
    context.cameraFaceMasks.clear();
    context.cameraWorldPositions.clear();
    context.cameraX.clear();
    context.cameraY.clear();
    context.cameraZ.clear();
    context.cameraPriorityBytes.clear();
    context.camerasByPriority.clear();
    context.fetchMap.clear();
    context.fetchMapWidth = context.fetchMapHeight = 0;
    context.sampleIndexCounters.clear();
    context.raysShot.clear();
    context.samplesReceived.clear();
    // Replaced by an empty vector rather than cleared, which leaves the coverage counters with no
    // storage until QvPhaseBegin sizes them again.
    context.cameraCoverage = std::vector<std::atomic<uint64_t>>();
    // The outer list keeps its size, and only each inner depth list is emptied.
    for (auto& depths : context.cameraDepthLists)
        depths.clear();
    context.plaques.clear();
    context.completionMask.clear();
    context.plaqueTree.reset();
    context.threadRegions.clear();
    context.bucketOrder = BinIO::BucketOrder{};
    context.aovFormat.clear();
    // A file left over from a phase that was never terminated is closed here, and its samples are
    // dropped.
    closeTemporaryFile(context);
    context.tempRecordCount = 0;
    context.samplesIncomplete = false;
}

void resetPixelCounters(QuorvelContext& context, uint64_t pixels)
{
    // Gives one zeroed slot per rendering pixel in each counter. For 1920x1080 that is 2,073,600
    // entries per vector.
    context.sampleIndexCounters.assign(pixels, 0);
    context.raysShot.assign(pixels, 0);
    context.samplesReceived.assign(pixels, 0);
}

// Called only in the render phase, after every user registration, because registering is refused
// once the phase is initialised.
void registerInternalAovs(QuorvelContext& context)
{
    BinIO::AovFormat& aovs = context.aovFormat;
    // The right-eye colour and velocity are skipped when the user already registered those names,
    // but the transparency and cockpit AOVs are registered without that check.
    if (context.eye.get() == RC_LeftAndRight && !aovs.HasAOV(std::string("Cd_Right")))
        aovs.registerAov(BinIO::kAliasRightColor, "Cd_Right", AOV_RGB);
    if (context.transparencyMode.get() != IGNORE)
        aovs.registerAov(BinIO::kAliasTransparency, "qvlTransp", AOV_Int);
    if (context.motionVectors && !aovs.HasAOV(std::string("qvlVelocity")))
        aovs.registerAov(BinIO::kAliasVelocity, "qvlVelocity", AOV_Vector3);
    aovs.registerAov(BinIO::kAliasCockpit, "qvlCockpit", AOV_Int);
}

// Gives one region per declared thread, each the size of one bucket. QvPhaseBegin has already
// raised a thread count of 0 to 1.
void createThreadRegions(QuorvelContext& context)
{
    const uint64_t width = context.bucketSizeX.get();
    const uint64_t height = context.bucketSizeY.get();
    context.threadRegions.clear();
    context.threadRegions.reserve(context.threadCount);
    for (uint64_t i = 0; i < context.threadCount; ++i)
        context.threadRegions.emplace_back(width, height);
}

void logMatrix(const char* format, const VekMatrix4& m)
{
    // Passes all 16 elements row by row, so the format string must contain exactly 16 %f
    // conversions.
    QvOutputLogString(DEBUG, format, m[0][0], m[0][1], m[0][2], m[0][3], m[1][0], m[1][1], m[1][2], m[1][3],
                      m[2][0], m[2][1], m[2][2], m[2][3], m[3][0], m[3][1], m[3][2], m[3][3]);
}

void logConfiguration(const QuorvelContext& c)
{
    using Core = TXT::Core;
    const bool render = c.phase == Render;
    const int outX = asInt(c.outputResolutionX.get());
    const int outY = asInt(c.outputResolutionY.get());
    if (render) {
        QvOutputLogCStr(INFO, "[Quorvel] Render Phase.\n");
        QvOutputLogString(INFO, "[Quorvel] Input detection file path %s.\n", c.detectFilePath.c_str());
        QvOutputLogString(INFO, "[Quorvel] Rendering block %d/%d.\n", static_cast<int>(c.currentBlock.get()),
                          static_cast<int>(c.blockCount.get()));
        QvOutputLogString(INFO, "[Quorvel] Input rendering resolution %dx%d.\n", outX, outY);
        QvOutputLogString(INFO, "[Quorvel] output render image path %s.\n", c.outFilePath.c_str());
    } else {
        QvOutputLogCStr(INFO, "[Quorvel] Detection Phase.\n");
        // In detection the rendering resolution is logged only at DEBUG level, while the render
        // phase reports the output resolution twice at INFO.
        QvOutputLogString(DEBUG, "[Quorvel] Rendering resolution %dx%d.\n", asInt(c.renderingResolutionX.get()),
                          asInt(c.renderingResolutionY.get()));
        QvOutputLogString(INFO, "[Quorvel] Output detection file path %s.\n", c.outFilePath.c_str());
    }
    QvOutputLogString(INFO, "[Quorvel] output resolution %dx%d.\n", outX, outY);
    QvOutputLogString(INFO, Core::info_draft_param, c.draft.get() ? Core::ON : Core::OFF);
    QvOutputLogString(INFO, Core::info_viewScaleZov_param, c.zovScaling.x, c.zovScaling.y, c.zovScaling.z);
    QvOutputLogString(INFO, Core::info_renderScale_param, c.renderScale.get());
    QvOutputLogString(INFO, "[Quorvel] Distance to ground %f\n", c.distanceToGround);
    QvOutputLogString(INFO, "[Quorvel] rendering inside zone of view %s\n",
                      c.renderInsideBox ? "enabled" : "disabled");
    if (render) {
        const double ipd = c.ipd.get();
        switch (c.eye.get()) {
        case RC_Left: QvOutputLogString(INFO, "[Quorvel] Rendering Left eye. IPD %f.\n", ipd); break;
        case RC_Right: QvOutputLogString(INFO, "[Quorvel] Rendering Right eye. IPD %f.\n", ipd); break;
        case RC_LeftAndRight:
            QvOutputLogString(INFO, "[Quorvel] Rendering Left and Right eyes. IPD %f.\n", ipd);
            break;
        default: QvOutputLogCStr(ERROR, "[Quorvel] unknown specular rendering.\n"); break;
        }
        if (!c.motionVectors)
            QvOutputLogCStr(INFO, "[Quorvel] Motion vectors are turned off on demand.\n");
        const VekPoint& o = c.specularPointOffset.get();
        QvOutputLogString(INFO, Core::info_specOffsetBack_param, o.x, o.y, o.z);
    }
    QvOutputLogString(INFO, Core::info_boxOffset_param, c.zovOffsetRight.get(), c.zovOffsetTop.get(),
                      c.zovOffsetBack.get());
    // An unset mode can only reach here in the detection phase, where it is
    // reported like an unknown one rather than aborting a running phase.
    const int mode = c.transparencyMode.isSet() ? static_cast<int>(c.transparencyMode.peek()) : -1;
    // Holds the addresses of the mode format strings, which are dereferenced at each call. Mode 2,
    // for example, logs through info_glassMode2_param with 2 as its argument.
    static const char* const* const glassModes[] = {&Core::info_glassMode0_param, &Core::info_glassMode1_param,
                                                    &Core::info_glassMode2_param, &Core::info_glassMode3_param};
    if (mode >= 0 && mode <= 3)
        QvOutputLogString(INFO, *glassModes[mode], mode);
    else
        QvOutputLogCStr(WARNING, "[Quorvel] Unknown transparency pass\n");

    const VekPoint& up = c.sceneUp.get();
    QvOutputLogString(DEBUG, "[Quorvel] scene vecteur up %f %f %f", up.x, up.y, up.z);
    QvOutputLogString(DEBUG, "[Quorvel] rendering frame %d   padding %d   separator \"%c\".\n", c.frame.get(),
                      c.framePadding, c.frameSeparator);
    const VekPoint& world = c.specularPointWorld.get();
    const VekPoint& local = c.specularPointLocal.get();
    QvOutputLogString(DEBUG, "[Quorvel] specular point world %f %f %f\n", world.x, world.y, world.z);
    QvOutputLogString(DEBUG, "[Quorvel] specular point local %f %f %f\n", local.x, local.y, local.z);
    // The two counts are equal after createThreadRegions, because it makes exactly threadCount
    // regions.
    QvOutputLogString(DEBUG, "[Quorvel] bucket Number %d/%d \n", static_cast<int>(c.threadRegions.size()),
                      static_cast<int>(c.threadCount));
    QvOutputLogString(DEBUG, "[Quorvel] bucket Region size %d/%d\n", static_cast<int>(c.bucketSizeX.get()),
                      static_cast<int>(c.bucketSizeY.get()));
    const BinIO::AovFormat& aovs = c.aovFormat;
    QvOutputLogString(DEBUG, "[Quorvel] registered Aovs %d \n", static_cast<int>(aovs.names.size()));
    for (const auto& [alias, index] : aovs.aliases)
        QvOutputLogString(DEBUG, "[Quorvel] \tAOVAlias(%d)  name(%s) index(%d) type(%d) \n", alias,
                          aovs.names[index].c_str(), static_cast<int>(index), static_cast<int>(aovs.types[index]));
    logMatrix("[Quorvel] worldToCam= { {%f , %f , %f , %f},{%f , %f , %f , %f},{%f , %f , %f , %f},"
              "{%f , %f , %f , %f}}\n ",
              c.worldToCamera);
    logMatrix("[Quorvel] camToWorld= { {%f , %f , %f , %f},{%f , %f , %f , %f},{%f , %f , %f , %f},"
              "{%f , %f , %f , %f}}\n ",
              c.cameraToWorld);
}

} // namespace

bool hasPhase(const QuorvelContext& context)
{
    // QvPhaseTerminate sets the phase to -1, so this stays false until the next QvInitPhase with
    // Detect or Render.
    return context.phase == Detect || context.phase == Render;
}

// Returns true only after a valid QvInitPhase and before QvPhaseBegin succeeds. A setter that gets
// false logs the error and keeps its old value.
bool acceptsSettings(const QuorvelContext& context)
{
    if (!hasPhase(context)) {
        QvOutputLogCStr(ERROR, "[Quorvel] Begin a Phase before setting it.\n");
        return false;
    }
    if (context.initialised) {
        QvOutputLogCStr(ERROR, "[Quorvel] Unable to set the phase after its initialization\n");
        return false;
    }
    return true;
}

void QvInitPhase(const Phase& phase, const Util::RenderingEngineId& engineId)
{
    QuorvelContext& c = getQuorvelContext();
    // Reinitialising while a phase is running would discard its samples, so the phase has to be
    // terminated first.
    if (c.initialised)
        misuse("[Quorvel] begin a phase after it's initialization leads to data lost. Use QvPhaseTerminate() "
               "first\n");

    // Resets only the settings part of the context to its defaults. The working data in the rest
    // of the context is emptied by the next call.
    static_cast<QuorvelSettings&>(c) = QuorvelSettings{};
    clearWorkingData(c);
    resetSharedRenderingContext();

    // Values other than the two phases leave no phase initialised.
    if (phase == Detect || phase == Render)
        c.phase = phase;
    c.renderingEngineId = engineId;
    if (phase == Detect)
        QvOutputLogCStr(DEBUG, "[Quorvel] setting detect phase.\n");
    else if (phase == Render)
        QvOutputLogCStr(DEBUG, "[Quorvel] setting render phase.\n");
}

// Returns false without changes when a required setting is missing, and throws when called out of
// order or when a setting read by requireBeginSettings is unset.
bool QvPhaseBegin()
{
    QuorvelContext& c = getQuorvelContext();
    if (!hasPhase(c))
        misuse("[Quorvel] begin a phase first.\n");
    if (c.initialised)
        misuse("[Quorvel] Terminate the phase first.\n");
    // Only X is checked here. An unset Y is caught by requireBeginSettings, which throws instead
    // of returning false.
    if (!c.renderingResolutionX.isSet()) {
        QvOutputLogCStr(ERROR, "[Quorvel] The rendering resolution is not set \n");
        return false;
    }
    if (!c.outputResolutionX.isSet() || !c.outputResolutionY.isSet()) {
        QvOutputLogCStr(ERROR, "[Quorvel] The output resolution is not set \n");
        return false;
    }
    if (!c.bucketSizeX.isSet() || !c.bucketSizeY.isSet()) {
        QvOutputLogCStr(ERROR, "[Quorvel] The bucket size is not set \n");
        return false;
    }
    requireBeginSettings(c);
    // The file is created before any state changes, so if creation fails the context is left
    // untouched. Any later early return, such as a failed detection read, closes it through
    // FileCloser.
    std::unique_ptr<std::FILE, FileCloser> sampleFile(std::tmpfile());
    if (!sampleFile) {
        QvOutputLogCStr(ERROR, "[Quorvel] The temporary sample file could not be created.\n");
        return false;
    }

    // The defaults go through the public setters. They still pass acceptsSettings because
    // initialised is set true only at the end of this function.
    if (!c.renderScale.isSet()) {
        QvOutputLogCStr(WARNING, "[Quorvel] The render scale is not set, setting the default value (1.0) \n");
        QvSetRenderScale(1.0);
    }
    if (!c.specularPointOffset.isSet()) {
        QvOutputLogCStr(WARNING, "[Quorvel] The specularPoint is not set, default to the center of the Zone of "
                                 "View (0.0, 0.0, 0.0) \n");
        QvSetSpecularPointOffset(VekPoint{0.0f, 0.0f, 0.0f});
    }
    if (!c.sceneUp.isSet()) {
        QvOutputLogCStr(WARNING,
                        "[Quorvel] The scene up vector is not set, default to Y is up (0.0, 1.0, 0.0) \n");
        QvSetSceneUpVector(VekPoint{0.0f, 1.0f, 0.0f});
    }
    if (!c.eye.isSet() || !c.ipd.isSet()) {
        QvOutputLogCStr(WARNING, "[Quorvel] The eye is not set, default to left eye only \n");
        // Together with the left eye, this sets a default interpupillary distance of 63.5
        // millimetres.
        QvSetDeepReflection(RC_Left, 63.5);
    }
    if (c.threadCount == 0) {
        QvOutputLogCStr(WARNING,
                        "[Quorvel] At least one thread should be declared. Setting QvSetThreadNumber to 1.\n");
        QvSetThreadNumber(1);
    }

    // Specular point: offsets are in box units of 100 scene units each.
    const VekPoint& offset = c.specularPointOffset.get();
    // Example: an offset x of 0.5, a zone scaling x of 2 and a render scale of 0.5 give 0.5 * 100
    // * 2 * 2 = 200 local units.
    const float inverseScale = 1.0f / c.renderScale.get();
    const VekPoint local{offset.x * 100.0f * c.zovScaling.x * inverseScale,
                         offset.y * 100.0f * c.zovScaling.y * inverseScale,
                         offset.z * 100.0f * c.zovScaling.z * inverseScale};
    c.specularPointLocal.set(local);
    // Uses the camera-to-world matrix as it stands now. A matrix set after this point does not
    // move the specular point.
    c.specularPointWorld.set(Utils::transformPoint(local, c.cameraToWorld));

    const uint64_t width = static_cast<uint64_t>(c.renderingResolutionX.get());
    const uint64_t height = static_cast<uint64_t>(c.renderingResolutionY.get());
    {
        std::lock_guard lock(c.tempFileMutex);
        // Cleared under the lock because other threads writing samples use the same mutex for this
        // flag.
        c.samplesIncomplete = false;
    }
    if (c.phase == Detect) {
        // Makes four coverage counters per rendering pixel, so 100x50 pixels gives 20,000 atomics.
        // In the render phase, cameras and data come from the detection file instead.
        c.cameraCoverage = std::vector<std::atomic<uint64_t>>(width * height * 4);
        buildCameraSet(c);
    } else if (!readDetectionFile(c)) {
        return false;
    }
    resetPixelCounters(c, width * height);
    BinIO::resetBucketOrder(c);

    {
        std::lock_guard lock(c.tempFileMutex);
        if (c.tempFile)
            std::fclose(c.tempFile);
        // Ownership of the new file passes to the context, and any file still held is closed
        // first. From here on, closeTemporaryFile or the phase finalizer is responsible for it.
        c.tempFile = sampleFile.release();
        c.tempRecordCount = 0;
    }

    // If the detection file left no camera positions, they are rebuilt from the current placement
    // settings.
    if (c.cameraPositions.empty()) {
        QvOutputLogCStr(WARNING, "Cameras were unitialized at this stage.");
        buildCameraSet(c);
    }
    // Order matters here: world positions and the detection walk read the camera positions built
    // above, and the shared rendering context keeps a pointer to the context's camera vector.
    computeCameraWorldPositions(c);
    prepareDetectionWalk(c);
    buildFetchMap(c);
    loadSharedRenderingContext(c);

    if (c.phase == Render)
        registerInternalAovs(c);
    createThreadRegions(c);

    // Set only after every step has succeeded. From here on, setters are rejected and
    // QvPhaseTerminate will accept the phase.
    c.initialised = true;
    logConfiguration(c);
    return true;
}

// Unlike QvPhaseBegin, calling this out of order only logs a warning and returns false.
bool QvPhaseTerminate(const TerminatePhaseOptions& option)
{
    QuorvelContext& c = getQuorvelContext();
    if (!hasPhase(c)) {
        QvOutputLogCStr(WARNING, "[Quorvel] begin a phase before terminating it \n");
        return false;
    }
    if (!c.initialised) {
        QvOutputLogCStr(WARNING, "[Quorvel] initialize the phase before terminating it\n");
        return false;
    }

    if (option == Finalize) {
        // Regions still holding samples are written to the temporary file first, so the finalizer
        // sees every sample.
        for (uint64_t i = 0; i < c.threadRegions.size(); ++i) {
            if (c.threadRegions[i].sampleCount == 0)
                continue;
            QvOutputLogString(WARNING,
                              "Bucket %d still had data when QvPhaseTerminate was invoked. Flushing bucket before "
                              "finalizing.",
                              static_cast<int>(i));
            flushThreadRegion(c, i);
        }
        // The lock is held for the whole finalization, so no other thread can swap the file during
        // it.
        std::lock_guard lock(c.tempFileMutex);
        if (!c.tempFile) {
            QvOutputLogCStr(WARNING, "Processing temporary file samples while samples have already been processed.");
        } else {
            std::FILE* file = c.tempFile;
            // The context no longer holds the file, so a second finalize finds it null and only
            // warns.
            c.tempFile = nullptr;
            if (c.phase == Detect)
                finalizeDetectionPhase(c, file);
            else
                finalizeRenderPhase(c, file);
        }
    } else {
        // Nothing will read the samples of a discarded phase.
        closeTemporaryFile(c);
    }

    // Working data and settings stay in place until the next QvInitPhase clears them, but setters
    // are refused until then.
    c.phase = -1;
    c.initialised = false;
    return true;
}

// Allowed only in the render phase before QvPhaseBegin, and misuse throws otherwise. A null name
// is stored as an empty string.
void QvRenderPhaseRegisterAov(const int32_t& alias, const char* name, const AOVType& type)
{
    QuorvelContext& c = getQuorvelContext();
    if (c.phase != Render)
        misuse("[Quorvel] registering aov is only allowed for the render phase.\n");
    if (c.initialised)
        misuse("[Quorvel] Unable to register aov after the initialization.\n");
    c.aovFormat.registerAov(alias, std::string(name ? name : ""), type);
}

void QvSetDraft(const bool& draft)
{
    QuorvelContext& c = getQuorvelContext();
    if (acceptsSettings(c))
        c.draft.set(draft);
}

void QvSetZovScaling(const float& length, const float& height, const float& depth)
{
    QuorvelContext& c = getQuorvelContext();
    // A plain field with a default value, so QvPhaseBegin never reports it as missing.
    if (acceptsSettings(c))
        c.zovScaling = VekPoint{length, height, depth};
}

void QvSetZovOffset(const int32_t& right, const int32_t& top, const int32_t& back)
{
    QuorvelContext& c = getQuorvelContext();
    if (!acceptsSettings(c))
        return;
    c.zovOffsetRight.set(right);
    c.zovOffsetTop.set(top);
    c.zovOffsetBack.set(back);
}

void QvSetRenderScale(const double& scale)
{
    QuorvelContext& c = getQuorvelContext();
    if (acceptsSettings(c))
        c.renderScale.set(static_cast<float>(scale));
}

void QvSetDistanceToGround(const double& distance)
{
    QuorvelContext& c = getQuorvelContext();
    if (acceptsSettings(c))
        c.distanceToGround = static_cast<float>(distance);
}

void QvSetRenderInsideBox(bool inside)
{
    QuorvelContext& c = getQuorvelContext();
    if (acceptsSettings(c))
        c.renderInsideBox = inside;
}

void QvSetCurrentFrame(const int32_t& frame, const uint64_t& padding)
{
    QuorvelContext& c = getQuorvelContext();
    if (!acceptsSettings(c))
        return;
    c.frame.set(frame);
    // The padding is narrowed to 32 bits when stored.
    c.framePadding = static_cast<int32_t>(padding);
}

void QvSetDeepReflection(const Eye& eye, const double& ipdMillimetres)
{
    QuorvelContext& c = getQuorvelContext();
    if (!acceptsSettings(c))
        return;
    // The eye and IPD are set together. QvPhaseBegin replaces both with defaults when either one
    // is unset.
    c.eye.set(eye);
    c.ipd.set(static_cast<float>(ipdMillimetres));
}

void QvSetSpecularPointOffset(const VekPoint& offset)
{
    QuorvelContext& c = getQuorvelContext();
    if (acceptsSettings(c))
        c.specularPointOffset.set(offset);
}

void QvSetSceneUpVector(const VekPoint& up)
{
    QuorvelContext& c = getQuorvelContext();
    if (acceptsSettings(c))
        c.sceneUp.set(Utils::normalize(up));
}

void QvSetThreadNumber(const uint64_t& threads)
{
    QuorvelContext& c = getQuorvelContext();
    // A value of 0 is accepted here and raised to 1 by QvPhaseBegin.
    if (acceptsSettings(c))
        c.threadCount = threads;
}

void QvSetBucketSize(const uint64_t& x, const uint64_t& y)
{
    QuorvelContext& c = getQuorvelContext();
    if (!acceptsSettings(c))
        return;
    c.bucketSizeX.set(x);
    c.bucketSizeY.set(y);
}

void QvSetTolerance(const double& tolerance)
{
    QuorvelContext& c = getQuorvelContext();
    if (acceptsSettings(c))
        c.tolerance = tolerance;
}

void QvSetMaxDistance(const double& distance)
{
    QuorvelContext& c = getQuorvelContext();
    if (acceptsSettings(c))
        c.maxDistance = distance;
}

void QvSetMotionVector(const bool& enabled)
{
    QuorvelContext& c = getQuorvelContext();
    if (acceptsSettings(c))
        c.motionVectors = enabled;
}

void QvSetRenderTransparencyMode(const TransparencyRenderingType& mode)
{
    QuorvelContext& c = getQuorvelContext();
    if (acceptsSettings(c))
        c.transparencyMode.set(mode);
}

void QvSetOutFilePath(const char* path)
{
    QuorvelContext& c = getQuorvelContext();
    if (acceptsSettings(c))
        c.outFilePath = path ? path : "";
}

void QvSetDetectFilePath(const char* path)
{
    QuorvelContext& c = getQuorvelContext();
    if (!acceptsSettings(c))
        return;
    const std::string value = path ? path : "";
    // In the render phase, the path is stored only when it is non-empty and exists. In detection
    // it is the output path and is stored unchecked.
    if (c.phase == Render) {
        if (value.empty()) {
            QvOutputLogCStr(ERROR, "[Quorvel] the detection file has not been set.\n");
            return;
        }
        std::error_code error;
        // The string bytes are read as UTF-8. The error_code overload does not throw, and a failed
        // check counts as a missing file.
        const std::filesystem::path fsPath(std::u8string(value.begin(), value.end()));
        if (!std::filesystem::exists(fsPath, error)) {
            QvOutputLogString(ERROR, "[Quorvel] the detection file '%s' doesn't exist.\n", value.c_str());
            return;
        }
    }
    c.detectFilePath = value;
}

void QvSetWorldToCamMatrix(const VekMatrix4& worldToCamera)
{
    QuorvelContext& c = getQuorvelContext();
    if (!acceptsSettings(c))
        return;
    c.worldToCamera = worldToCamera;
    // Both directions are stored, so code reading either matrix sees a consistent pair.
    c.cameraToWorld = Utils::inverse(worldToCamera);
}

void QvSetCameraToWorldMatrix(const VekMatrix4& cameraToWorld)
{
    // Unlike the other setters, this skips acceptsSettings and applies at any time. Values
    // QvPhaseBegin has already derived from the matrix are not recomputed.
    QuorvelContext& c = getQuorvelContext();
    c.cameraToWorld = cameraToWorld;
    c.worldToCamera = Utils::inverse(cameraToWorld);
}

void QvSetClippingSphere(bool enable, const VekPoint& centre, float radius, bool inside)
{
    QuorvelContext& c = getQuorvelContext();
    c.clipEnabled = enable;
    c.clipInside = inside;
    c.clipCentreWorld = centre;
    // The camera-space centre uses the world-to-camera matrix current at this call, so the matrix
    // should be set first. Later matrix changes do not update it.
    c.clipCentreCamera = Utils::transformPoint(centre, c.worldToCamera);
    c.clipRadius = radius;
}

} // namespace Quorvel::Phase::inline v2_0
