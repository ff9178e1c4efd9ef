// quorvel_host: rays through Embree, and the frame loop over buckets and render threads.

#include "Scene.h"
#include "SceneInternal.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>

#include "FileNames.h"
#include "foundation/Logger.h"

namespace QuorvelHost {

using namespace VUtils;
namespace QL = Quorvel::Logger;

// ---- Rays ---------------------------------------------------------------------

int Scene::pinholeRay(double x, double y, ScreenRay& ray) const
{
    // The camera looks down its local -z, with x along m[0] and y along m[1]. tanHalfFov_ sets the
    // half-width, and height is scaled by h / w so that pixels stay square; x = 100 on a 200-wide
    // image gives sx = 0, the centre.
    const Transform& c = fdata_.camToWorld;
    const float tanHalf = tanHalfFov_;
    const float w = static_cast<float>(width_), h = static_cast<float>(height_);
    const float sx = (2.0f * static_cast<float>(x) / w - 1.0f) * tanHalf;
    // y is flipped because image rows count downwards.
    const float sy = (1.0f - 2.0f * static_cast<float>(y) / h) * tanHalf * h / w;
    ray.origin = c.offset;
    ray.direction = normalize0(c.m[0] * sx + c.m[1] * sy - c.m[2]);
    ray.dOrigin[0] = ray.dOrigin[1] = Vector{};
    // One pixel's step in direction is 2 * tanHalf / w along each camera axis, negative for y
    // since rows go down; the steps are not renormalised.
    ray.dDirection[0] = c.m[0] * (2.0f * tanHalf / w);
    ray.dDirection[1] = c.m[1] * (-2.0f * tanHalf / w);
    ray.flags = 0;
    ray.maxDistance = 1e18;
    ray.weight = AColor(1, 1, 1, 1);
    return 1;
}

bool Scene::intersect(HostRayContext& rc, const Vector& origin, const Vector& dir, float tmin, float tmax)
{
    // Only about one call in kTimedOneIn is timed, and its ticks are multiplied by that number to
    // stand for the rest.
    const bool timed = timedCall();
    const uint64_t t0 = timed ? nowTicks() : 0;
    RTCIntersectContext ctx;
    rtcInitIntersectContext(&ctx);
    RTCRayHit rh;
    rh.ray.org_x = origin.x;
    rh.ray.org_y = origin.y;
    rh.ray.org_z = origin.z;
    rh.ray.dir_x = dir.x;
    rh.ray.dir_y = dir.y;
    rh.ray.dir_z = dir.z;
    rh.ray.tnear = tmin;
    rh.ray.tfar = tmax;
    rh.ray.mask = 0xFFFFFFFFu;
    rh.ray.flags = 0;
    rh.ray.time = 0.0f;
    rh.ray.id = 0;
    // The geometry ID is preset to invalid so a miss can be told apart after rtcIntersect1.
    rh.hit.geomID = RTC_INVALID_GEOMETRY_ID;
    rh.hit.instID[0] = RTC_INVALID_GEOMETRY_ID;
    rtcIntersect1(rtc_, &ctx, &rh);
    // Rays are counted in the thread's own counts and reach the shared totals when the thread
    // ends.
    ++threadClock.counts.rays;

    // Rectangle lights are not in Embree but are tested analytically here; a light wins only if it
    // is closer than the Embree hit, or than tmax on a miss.
    float best = rh.hit.geomID != RTC_INVALID_GEOMETRY_ID ? rh.ray.tfar : tmax;
    Light* hitLight = nullptr;
    Vector lightNormal;
    for (auto& l : lights_) {
        if (l->kind != Light::Rectangle || l->invisible)
            continue;
        const Vector n = l->normal;
        const float denom = dotf(dir, n);
        if (denom == 0.0f)
            continue;
        // Ray-plane test: t is where origin + dir * t lies on the light's plane; a ray parallel to
        // the plane is skipped.
        const float t = dotf(l->transform.offset - origin, n) / denom;
        if (!(t > tmin && t < best))
            continue;
        const Vector q = origin + dir * t - l->transform.offset;
        const Vector ux = l->transform.m[0], vy = l->transform.m[1];
        // The hit point in the light's own axes, which need not be unit length; it is inside when
        // within half the size on both axes.
        const float a = dotf(q, ux) / dotf(ux, ux), b = dotf(q, vy) / dotf(vy, vy);
        if (std::fabs(a) <= l->uSize * 0.5f && std::fabs(b) <= l->vSize * 0.5f) {
            best = t;
            hitLight = l.get();
            lightNormal = n;
        }
    }
    if (timed)
        threadClock.traceTicks += (nowTicks() - t0) * kTimedOneIn;

    rc.origin = origin;
    rc.direction = dir;
    rc.minDistance = tmin;
    rc.maxDistance = tmax;
    rc.node = nullptr;
    rc.light = hitLight;
    // Channels are cleared on every call, so a miss or a light hit leaves them empty.
    rc.channels.clear();
    if (!hitLight && rh.hit.geomID == RTC_INVALID_GEOMETRY_ID) {
        rc.hit = false;
        return false;
    }
    rc.hit = true;
    rc.hitDistance = best;
    rc.rayDistance = best;
    rc.position = origin + dir * best;
    rc.surfaceKind = 0;
    if (hitLight) {
        rc.object = hitLight;
        rc.material = nullptr;
        rc.brdf = nullptr;
        rc.bendNormal = rc.surfaceNormal = lightNormal;
        return true;
    }
    // The Embree geometry ID maps back to its node through nodeOfGeometry_.
    Node* node = rh.hit.geomID < nodeOfGeometry_.size() ? nodeOfGeometry_[rh.hit.geomID] : nullptr;
    rc.node = node;
    rc.prim = rh.hit.primID;
    rc.u = rh.hit.u;
    rc.v = rh.hit.v;
    rc.object = node;
    const Material* material = node ? node->materialAt(rc.prim) : nullptr;
    // rc.material and rc.brdf expose the material's plug-ins to the shaders, and are null without
    // a material.
    rc.material = material ? static_cast<PluginBase*>(material->material) : nullptr;
    rc.brdf = material ? static_cast<PluginBase*>(material->brdf) : nullptr;
    // bendNormal is Embree's unnormalised geometric normal; surfaceNormal is interpolated from
    // this frame's vertex normals.
    rc.bendNormal = Vector(rh.hit.Ng_x, rh.hit.Ng_y, rh.hit.Ng_z);
    const uint32_t* tri = &node->mesh->indices[3 * rc.prim];
    const float w = 1.0f - rc.u - rc.v;
    rc.surfaceNormal = normalize0(node->N[tri[0]] * w + node->N[tri[1]] * rc.u + node->N[tri[2]] * rc.v);

    // Filled in place: a value built aside and copied in is read back
    // wider than it was written, which stalls the copy.
    rc.channels.resize(channels_.size());
    ChannelValue* out = rc.channels.data();
    // There is one value per channel, in the order of channels_: ZDepth takes the hit distance,
    // Velocity the interpolated vertex velocity, and every other channel the mapped diffuse
    // colour, left as resized when there is no material.
    for (const auto& c : channels_) {
        ChannelValue& value = *out++;
        value.alias = c->alias;
        value.dataType = c->dataType;
        if (c->source == Channel::ZDepth) {
            value.d[0] = best;
        } else if (c->source == Channel::Velocity) {
            const Vector vel = node->getVelocity(rc);
            value.v[0] = vel.x;
            value.v[1] = vel.y;
            value.v[2] = vel.z;
        } else if (material) {
            const Color diffuse = mappedDiffuse(rc, *material);
            value.v[0] = diffuse.r;
            value.v[1] = diffuse.g;
            value.v[2] = diffuse.b;
        }
    }
    return true;
}

bool Scene::occluded(const Vector& from, const Vector& to)
{
    // A segment of zero length is never occluded.
    const Vector d = to - from;
    const float dist = lengthf(d);
    if (dist <= 0.0f)
        return false;
    const bool timed = timedCall();
    const uint64_t t0 = timed ? nowTicks() : 0;
    RTCIntersectContext ctx;
    rtcInitIntersectContext(&ctx);
    RTCRay ray;
    ray.org_x = from.x;
    ray.org_y = from.y;
    ray.org_z = from.z;
    ray.dir_x = d.x / dist;
    ray.dir_y = d.y / dist;
    ray.dir_z = d.z / dist;
    ray.tnear = 0.0f;
    // The shadow ray stops just short of its target, so a surface at the target point does not
    // block it.
    ray.tfar = dist * 0.999f;
    ray.mask = 0xFFFFFFFFu;
    ray.flags = 0;
    ray.time = 0.0f;
    ray.id = 0;
    rtcOccluded1(rtc_, &ctx, &ray);
    ++threadClock.counts.rays;
    if (timed)
        threadClock.traceTicks += (nowTicks() - t0) * kTimedOneIn;
    // Embree sets tfar to negative infinity when something blocks the ray.
    return ray.tfar < 0.0f;
}

VRayContext* HostRayContext::newSpawnContext()
{
    // The child is heap-allocated for the plug-in and freed by releaseContext. It copies the ray's
    // identity and seed unchanged, but not the direction differentials.
    auto* child = new HostRayContext(scene_);
    child->rayType = rayType;
    child->rayDepth = rayDepth + 1;
    child->threadIndex = threadIndex;
    child->screenX = screenX;
    child->screenY = screenY;
    child->sampleIndex = sampleIndex;
    child->seed = seed;
    return child;
}

void HostRayContext::releaseContext(VRayContext* child)
{
    delete static_cast<HostRayContext*>(child);
}


bool HostRayContext::traceRay(const Vector& o, const Vector& dir, float mint, float maxt)
{
    // Plug-ins call traceRay, so the time inside it counts as host work.
    const Crossing host(false);
    // Surfaces that let the ray through are composited front to back.
    Color color, alpha, weight(1, 1, 1), alphaWeight(1, 1, 1);
    float tmin = mint;
    bool anyHit = false;
    // At most 32 layers; a miss adds the background, weighted by what still passes through, and
    // ends the loop.
    for (int layer = 0; layer < 32; ++layer) {
        if (!scene_.intersect(*this, o, dir, tmin, maxt)) {
            color += weight * scene_.background();
            break;
        }
        anyHit = true;
        const float at = hitDistance;
        scene_.shade(*this);
        color += weight * result.color;
        alpha += alphaWeight * result.alpha;
        // The weight is the product of the transparencies so far: two layers each passing 0.5
        // leave 0.25 for the third.
        weight = weight * result.transp;
        alphaWeight = alphaWeight * result.alphaTransp;
        // The loop stops once both the colour and the alpha weights are nearly zero.
        if (weight.mean() <= 1e-4f && alphaWeight.mean() <= 1e-4f)
            break;
        // The next search starts just past this hit from the same origin, so distances stay
        // measured from o.
        tmin = at + 1e-3f;
    }
    // The composite replaces the last layer's result, and transp holds what still passes through
    // all the layers.
    result.color = color;
    result.alpha = alpha;
    result.transp = weight;
    result.alphaTransp = alphaWeight;
    return anyHit;
}

bool HostRayContext::findNextIntersection(const Vector& o, const Vector& dir, float mint, float maxt)
{
    const Crossing host(false);
    return scene_.intersect(*this, o, dir, mint, maxt);
}

// ---- Frame rendering ----------------------------------------------------------

bool Scene::renderImage(int threads)
{
    // n is the samples per side of a pixel, giving n * n per pixel; progressive takes
    // ceil(sqrt(min samples)), so 10 gives 4, that is 16 samples.
    int n = 1;
    switch (imageSamplerParams_.type) {
    case SAMPLER_FIXED: n = imageSamplerParams_.fixedSubdivs; break;
    case SAMPLER_ADAPTIVE: n = imageSamplerParams_.adaptiveMinRate; break;
    case SAMPLER_PROGRESSIVE:
        n = static_cast<int>(std::ceil(std::sqrt(static_cast<double>(progressiveParams_.minSamplesPerPixel))));
        break;
    default: n = 1; break;
    }
    n = std::clamp(n, 1, 64);
    const int bw = regionParams_.xc, bh = regionParams_.yc;
    // Bucket counts round up: a width of 1000 with 64-wide buckets gives 16 columns, and
    // bucketRect trims the last one to 40.
    const int bx = (width_ + bw - 1) / bw, by = (height_ + bh - 1) / bh;
    const int buckets = bx * by;
    // With render servers, process k of `count` renders every count-th bucket.
    const HostOptions& opt = host_.options();
    // The client and its servers split the row-major bucket list by stride: the client, at index
    // 0, takes 0, count, 2 * count and so on, and server k takes k, k + count, and so on.
    const int count = host_.isServer() ? opt.serverCount : opt.renderServers + 1;
    const int self = host_.isServer() ? opt.serverIndex : 0;
    auto bucketRect = [&](int b, int rect[4]) {
        rect[0] = (b % bx) * bw;
        rect[1] = (b / bx) * bh;
        rect[2] = std::min(width_, (b % bx + 1) * bw);
        rect[3] = std::min(height_, (b / bx + 1) * bh);
    };
    std::vector<int> mine;
    for (int b = self; b < buckets; b += std::max(count, 1))
        mine.push_back(b);
    // next hands indices into mine to the threads one bucket at a time, so faster threads take
    // more buckets.
    std::atomic<int> next{0};
    std::mutex progressMutex;
    QL::QvResetprogress(static_cast<uint64_t>(buckets));
    // Calls to the host's own camera and sampler stay host time; plug-in replacements are timed as
    // plug-in work.
    const bool ownCamera = camera == pinhole_.get();
    const bool ownSampler = pathSampler == pathSampler0_.get();

    auto worker = [&](int threadIndex) {
        // Each worker, including the calling thread as worker 0, keeps its own clock and counts
        // until it returns.
        const ClockedThread clock(host_.stats_);
        HostRayContext rc(*this);
        for (;;) {
            const int k = next.fetch_add(1);
            // An abort is checked only between buckets.
            if (k >= static_cast<int>(mine.size()) || host_.aborted())
                return;
            int rect[4];
            bucketRect(mine[static_cast<size_t>(k)], rect);
            OutputRegion* region = nullptr;
            {
                const Crossing plugin(true);
                // With no region the bucket's pixels are still traced, but none are stored.
                region = regionDoneCallback->newOutputRegion(rect);
                if (region)
                    regionDoneCallback->regionBegin(region, threadIndex, 0);
            }
            for (int y = rect[1]; y < rect[3]; ++y)
                for (int x = rect[0]; x < rect[2]; ++x) {
                    PixelSamplingState state;
                    {
                        const Crossing plugin(!ownSampler);
                        pathSampler->initPixel(state, x, y);
                    }
                    Color sum, alphaSum;
                    for (int s = 0; s < n * n; ++s) {
                        // Each sample sits at the centre of its cell in an n by n grid over the
                        // pixel.
                        const double sx = x + (s % n + 0.5) / n, sy = y + (s / n + 0.5) / n;
                        ScreenRay ray;
                        {
                            const Crossing plugin(!ownCamera);
                            // A sample with no camera ray is skipped, while the average below
                            // still divides by n * n.
                            if (!camera->getScreenRay(sx, sy, threadIndex, ray))
                                continue;
                        }
                        rc.rayType = RT_CAMERA;
                        rc.rayDepth = 0;
                        rc.rayMode = 0;
                        rc.visibility = 1;
                        rc.threadIndex = threadIndex;
                        rc.screenX = sx;
                        rc.screenY = sy;
                        rc.sampleIndex = static_cast<uint32_t>(s);
                        // Each sample's seed is offset from the seed the sampler chose for the
                        // pixel.
                        rc.seed = state.seed + static_cast<uint64_t>(s);
                        rc.dDdx = ray.dDirection[0];
                        rc.dDdy = ray.dDirection[1];
                        rc.traceRay(ray.origin, ray.direction, 0.0f, static_cast<float>(ray.maxDistance));
                        // Colour goes through mapColor sample by sample before averaging; alpha is
                        // averaged over its channels' mean.
                        sum += mapColor(rc.result.color);
                        alphaSum += rc.result.alpha;
                    }
                    const float k = 1.0f / static_cast<float>(n * n);
                    if (region)
                        region->setPixel(x, y, AColor(sum.r * k, sum.g * k, sum.b * k, alphaSum.mean() * k));
                }
            {
                const Crossing plugin(true);
                // A server serialises the region before region done consumes it.
                if (region && host_.isServer() && !host_.sendRegion(*region)) {
                    host_.log().error("render server: cannot send a region to the client");
                    host_.abortRender();
                }
                if (region) {
                    regionDoneCallback->regionDone(region);
                    regionDoneCallback->releaseOutputRegion(region);
                }
            }
            // Progress updates are serialised by progressMutex.
            std::lock_guard lock(progressMutex);
            QL::QvIncreaseprogress();
        }
    };
    threads = std::max(1, threads);
    std::vector<std::thread> pool;
    // The calling thread works as worker 0 and joins the others once its own work is done.
    for (int t = 1; t < threads; ++t)
        pool.emplace_back(worker, t);
    worker(0);
    for (auto& t : pool)
        t.join();
    // After local rendering the client reads each server's regions in turn, rebuilding the
    // expected list with the same stride the server used.
    for (int server = 1; server < count && !host_.isServer() && !host_.aborted(); ++server)
        receiveRegions(server, [&] {
            std::vector<std::array<int, 4>> rects;
            for (int b = server; b < buckets; b += count) {
                int rect[4];
                bucketRect(b, rect);
                rects.push_back({rect[0], rect[1], rect[2], rect[3]});
            }
            return rects;
        }());
    QL::QvSetDoneProgression();
    return !host_.aborted();
}

namespace {

bool readFull(int fd, void* data, size_t size)
{
    // Loops until every byte has arrived; a read returning zero at end of file, or an error, fails
    // the whole read.
    auto* p = static_cast<uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = ::read(fd, p, size);
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace

// Reads buffers from one server's socket until every expected rectangle has arrived; each failure
// logs the cause and aborts the render.
void Scene::receiveRegions(int server, std::vector<std::array<int, 4>> expected)
{
    // The server is another process: every field is checked before use.
    constexpr int64_t maxBuffer = int64_t(1) << 30;
    const int fd = host_.serverFd(server - 1);
    auto fail = [&](const char* what) {
        host_.log().error((std::string("render server ") + std::to_string(server) + ": " + what).c_str());
        host_.abortRender();
    };
    while (!expected.empty()) {
        // The 28-byte header: 4 magic bytes, then four little-endian 32-bit rectangle values at
        // bytes 4 to 19, then a little-endian 64-bit size at bytes 20 to 27.
        uint8_t head[28];
        if (!readFull(fd, head, sizeof head))
            return fail("the connection closed before all regions arrived");
        if (std::memcmp(head, "QVRB", 4) != 0)
            return fail("not a region buffer");
        std::array<int, 4> rect;
        for (int i = 0; i < 4; ++i) {
            uint32_t v = 0;
            for (int b = 0; b < 4; ++b)
                v |= static_cast<uint32_t>(head[4 + 4 * i + b]) << (8 * b);
            rect[static_cast<size_t>(i)] = static_cast<int>(v);
        }
        uint64_t size = 0;
        for (int b = 0; b < 8; ++b)
            size |= static_cast<uint64_t>(head[20 + b]) << (8 * b);
        // The rectangle must match one still expected, and erasing it makes a repeated rectangle
        // fail.
        const auto it = std::find(expected.begin(), expected.end(), rect);
        if (it == expected.end())
            return fail("a region that was not the server's");
        // The size is capped at 1 GiB before anything is allocated.
        if (size == 0 || size > static_cast<uint64_t>(maxBuffer))
            return fail("a region buffer of an impossible size");
        expected.erase(it);
        std::vector<uint8_t> buffer(static_cast<size_t>(size));
        if (!readFull(fd, buffer.data(), buffer.size()))
            return fail("the connection closed inside a region buffer");
        // Without an output region the buffer is read and dropped, and reading goes on.
        OutputRegion* region = regionDoneCallback->newOutputRegion(rect.data());
        if (!region)
            continue;
        // putBuffer returning 0 means the frame buffer refused the data; the region is released
        // before the failure is reported.
        const int taken = region->putBuffer(buffer.data(), static_cast<int64_t>(buffer.size()));
        if (taken)
            regionDoneCallback->regionDone(region);
        regionDoneCallback->releaseOutputRegion(region);
        if (!taken)
            return fail("a region buffer the frame buffer refused");
    }
}

uint64_t Scene::traceRaysOnly(int threads)
{
    // Rows are handed to threads as they ask for them; only hits are counted, with no shading.
    std::atomic<int> nextRow{0};
    std::atomic<uint64_t> hits{0};
    auto worker = [&] {
        const ClockedThread clock(host_.stats_);
        HostRayContext rc(*this);
        uint64_t local = 0;
        // Each turn of the loop takes the next free row from the shared counter.
        for (int y; (y = nextRow.fetch_add(1)) < height_;)
            for (int x = 0; x < width_; ++x) {
                ScreenRay ray;
                // Every thread passes thread index 0 to the camera.
                if (!camera->getScreenRay(x + 0.5, y + 0.5, 0, ray))
                    continue;
                local += intersect(rc, ray.origin, ray.direction, 0.0f, 1e30f) ? 1 : 0;
            }
        hits.fetch_add(local);
    };
    std::vector<std::thread> pool;
    for (int t = 1; t < threads; ++t)
        pool.emplace_back(worker);
    worker();
    for (auto& t : pool)
        t.join();
    return hits.load();
}

bool Scene::writeOutput(std::string& written)
{
    // An empty image file name writes nothing, reports success and leaves written empty.
    written.clear();
    if (output_.imgFile.empty())
        return true;
    // The frame number is inserted according to the frame-number flag, its padding and the dot
    // option; the name is then joined to imgDir and resolved before the PNG is written.
    const std::string name = expandFrameNumber(output_.imgFile, (output_.flags & OUTPUT_FRAME_NUMBERS) != 0,
                                               fdata_.frameNumber, output_.framePadding,
                                               settings2_.dotBeforeFrameNumber != 0);
    written = file_.resolvePath(joinPath(output_.imgDir, name));
    return writePng(written, image_, width_, height_);
}


} // namespace QuorvelHost
