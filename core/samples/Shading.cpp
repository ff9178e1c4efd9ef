/*
 * Shading queries for the render phase of the Quorvel context. A screen position in the current
 * block is mapped to a plaque record, which decides transparency and whether a hit is shaded. Bent
 * and transparent rays start from an eye position: the specular point shifted sideways by a scaled
 * inter-pupillary distance that fades out near the up axis. Each ray gets world-space
 * differentials from the cube map at the output resolution. A two-interface Fresnel model gives a
 * pane's reflectance and transmittance.
 */
#include "samples/Shading.h"

#include <algorithm>
#include <cmath>

#include "camera/CameraSet.h"
#include "camera/CubeMap.h"
#include "context/QuorvelContext.h"
#include "samples/SampleInternal.h"

namespace Quorvel::Shading::inline v2_0 {

using Phase::QuorvelContext;
using SampleIntake::misuse;

namespace {

// Component-wise vector helpers used by the eye offset and Fresnel code below.
VekPoint add(const VekPoint& a, const VekPoint& b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
VekPoint sub(const VekPoint& a, const VekPoint& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
VekPoint scale(const VekPoint& a, float s) { return {a.x * s, a.y * s, a.z * s}; }
VekPoint cross(const VekPoint& a, const VekPoint& b)
{
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

// Reports misuse unless the shared context is both initialised and in the render phase, then
// returns it.
QuorvelContext& runningRenderPhase()
{
    QuorvelContext& c = Phase::getQuorvelContext();
    if (c.phase != Phase::Render || !c.initialised)
        misuse("[Quorvel] shading function is only available with initialized render phase\n");
    return c;
}

// Index of the plaque that screen position (x, y) of the current block
// stands for; negative or past the list when there is none.
int64_t plaqueIndex(const QuorvelContext& c, double x, double y)
{
    const double w = c.renderingResolutionX.get();
    const double h = c.renderingResolutionY.get();
    const uint64_t block = c.currentBlock.get();
    // Row-major pixel index within a block, offset by whole blocks; e.g. w=4, h=2, (2.7, 1.2) in
    // block 3 gives 1*4+2 + 3*8 = 30.
    const double pixel = std::floor(y) * w + std::floor(x);
    // Rejects NaN and magnitudes too large to convert to int64_t, returning the "no plaque" value.
    if (!(std::fabs(pixel) < 9.0e18))
        return -1;
    return static_cast<int64_t>(pixel) + static_cast<int64_t>(block) * static_cast<int64_t>(w) * static_cast<int64_t>(h);
}

const BinIO::DetectPlaqueInfo* plaqueAt(const QuorvelContext& c, double x, double y)
{
    const int64_t i = plaqueIndex(c, x, y);
    // Out-of-range indices, including negative ones, yield nullptr rather than a plaque.
    if (i < 0 || static_cast<uint64_t>(i) >= c.plaques.size())
        return nullptr;
    return &c.plaques[static_cast<uint64_t>(i)];
}

struct EyePosition {
    VekPoint position;
    bool shifted = false;
};

EyePosition eyePosition(const QuorvelContext& c, Phase::Eye eye, const VekPoint& hit, double depth)
{
    if (eye == Phase::RC_LeftAndRight)
        misuse("[Quorvel] cannot compute input leftAndRight.\n");
    const VekPoint& s = c.specularPointWorld.get();
    const float ipd = c.ipd.get();
    const float renderScale = c.renderScale.get();
    const VekPoint& up = c.sceneUp.get();

    // Eye offset is ipd/20/renderScale, e.g. ipd 6.4 at scale 1 gives 0.32; the left eye takes the
    // negative side.
    float d = static_cast<float>(static_cast<double>(ipd) / 20.0 / static_cast<double>(renderScale));
    if (eye == Phase::RC_Left)
        d = -d;
    d *= Camera::getEyeShiftFactor(static_cast<float>(depth), d);

    const VekPoint v = Utils::normalize(sub(hit, s));
    // h is the absolute cosine between the view direction from the specular point and the scene's
    // up vector.
    const float h = std::fabs(Utils::dot(v, up));
    const auto& [poleAngle, poleCosine, fadeExponent] = c.shadingConstants;
    // Fade only inside the pole cone: at alpha = poleAngle, w = cos(0) = 1 and the offset is kept;
    // looking straight along up, alpha = 0 gives w = cos(pi/2) = 0 and no offset.
    if (h > poleCosine) {
        // Looking up or down, the eyes' separation fades out near the up axis.
        const float alpha = std::acos(h);
        const float w = std::cos((1.0f - alpha / poleAngle) * 1.5707964f);
        d *= std::pow(std::clamp(w, 0.0f, 1.0f), fadeExponent);
    }
    EyePosition e;
    // An unshifted eye is flagged so callers can tell the ray starts at the specular point itself.
    e.shifted = !(d == 0.0f || ipd == 0.0f);
    e.position = add(s, scale(Utils::normalize(cross(v, up)), d));
    return e;
}

// Ray differentials of one output pixel at the hit, in world space.
void differentials(const QuorvelContext& c, const VekPoint& hit, QvBendRay& ray)
{
    const double outX = c.outputResolutionX.get();
    const double outY = c.outputResolutionY.get();
    const VekPoint local = Utils::transformPoint(hit, c.worldToCamera);
    const VekPoint2 uv = Camera::cubeMapPosition(local);
    // Snaps a cube-map coordinate to its pixel centre; with n=4, t=0.6 rounds to 2 and gives
    // 0.625, while t=1.0 clamps to index 3 and gives 0.875.
    auto snap = [](float t, double n) {
        const double k = std::clamp(std::round(static_cast<double>(t) * n), 0.0, n - 1.0);
        return static_cast<float>((k + 0.5) / n);
    };
    const Camera::CubeMapDirection d = Camera::cubeMapSample(snap(uv.x, outX), snap(uv.y, outY));
    // Derivatives are scaled by one output pixel's width before being moved from camera to world
    // space.
    ray.dDirectionDx = Utils::transformDirection(scale(d.dDirectionDs, 1.0f / static_cast<float>(outX)), c.cameraToWorld);
    ray.dDirectionDy = Utils::transformDirection(scale(d.dDirectionDt, 1.0f / static_cast<float>(outY)), c.cameraToWorld);
}

} // namespace

bool QvIsTransparent(const double& x, const double& y)
{
    const QuorvelContext& c = runningRenderPhase();
    // In full transparency mode every position counts as transparent, with no plaque lookup.
    if (c.transparencyMode.peek() == Phase::TRANSP)
        return true;
    const BinIO::DetectPlaqueInfo* plaque = plaqueAt(c, x, y);
    return plaque && plaque->transparent != 0;
}

bool QvShouldShade(const VekPoint& hit, const VekPoint& origin, const double& x, const double& y, bool& inFront)
{
    const QuorvelContext& c = runningRenderPhase();
    const Phase::TransparencyRenderingType mode = c.transparencyMode.get();
    // Outside the transparency modes, every hit is shaded and nothing is reported as in front.
    if (mode != Phase::TRANSP && mode != Phase::BOTH) {
        inFront = false;
        return true;
    }
    const BinIO::DetectPlaqueInfo* plaque = plaqueAt(c, x, y);
    if (!plaque) {
        inFront = false;
        return false;
    }
    const float m = Utils::length(sub(hit, origin));
    // A hit at the plaque's depth, within the proximity tolerance, is the surface to shade.
    if (Camera::QvIsAtProximity(m, plaque->depth, 1.0f)) {
        inFront = false;
        return true;
    }
    // Otherwise the hit is not shaded; inFront tells whether it lies nearer than the plaque.
    inFront = m < plaque->depth;
    return false;
}

QvBendRay QvGetBendRayRenderPhase(const Phase::Eye& eye, const VekPoint& normal, const VekPoint& incoming,
                                  const VekPoint& hit, const double& depth)
{
    const QuorvelContext& c = Phase::getQuorvelContext();
    const VekPoint& s = c.specularPointWorld.get();
    VekPoint n = normal;
    // Turns the normal to face against the incoming ray, so the reflection test below sees the
    // visible side.
    if (Utils::dot(n, incoming) > 0.0f)
        n = scale(n, -1.0f);
    n = Utils::normalize(n);

    const EyePosition e = eyePosition(c, eye, hit, depth);
    VekPoint w = Utils::normalize(sub(hit, e.position));
    const float nw = Utils::dot(n, w);
    // If the eye-to-hit direction leaves along the normal, it is mirrored about the surface plane
    // (w - 2(n·w)n).
    if (nw > 0.0f)
        w = sub(w, scale(n, 2.0f * nw));

    QvBendRay ray;
    ray.direction = w;
    ray.eyeShifted = e.shifted;
    // Distance is measured from the unshifted specular point, not from the eye.
    ray.distance = Utils::length(sub(hit, s));
    differentials(c, hit, ray);
    return ray;
}

QvBendRayEx QvGetTranspRayRenderPhase(Phase::Eye eye, const VekPoint&, const VekPoint&, const VekPoint& hit,
                                      const double& depth)
{
    if (eye == Phase::RC_LeftAndRight)
        misuse("[Quorvel] can only return one direction either  the left eye or the right eye.\n");
    const QuorvelContext& c = Phase::getQuorvelContext();
    const VekPoint& s = c.specularPointWorld.get();
    const EyePosition e = eyePosition(c, eye, hit, depth);

    QvBendRayEx ray;
    ray.direction = Utils::normalize(sub(hit, e.position));
    ray.eyePosition = e.position;
    ray.eyeShifted = e.shifted;
    ray.distance = Utils::length(sub(hit, s));
    differentials(c, hit, ray);
    return ray;
}

FresnelStep fresnelStep(const VekPoint& normal, const VekPoint& direction, float eta1, float eta2)
{
    FresnelStep step;
    const float ci = -Utils::dot(direction, normal);
    const float eta = eta1 / eta2;
    // k is the squared sine of the refracted angle; above 1 there is total internal reflection and
    // the default-constructed step is returned.
    const float k = (1.0f - ci * ci) * eta * eta;
    if (k > 1.0f)
        return step;
    const float ct = std::sqrt(1.0f - k);
    step.refracted = add(scale(direction, eta), scale(normal, eta * ci - ct));
    const float rp = (eta2 * ci - eta1 * ct) / (eta1 * ct + eta2 * ci);
    const float rs = (eta1 * ci - eta2 * ct) / (eta2 * ct + eta1 * ci);
    // Unpolarised reflectance is the mean of both squared amplitude ratios; at normal incidence
    // from 1 into 1.5, rp = 0.2 and rs = -0.2, giving 0.04.
    step.reflectance = std::clamp((rp * rp + rs * rs) / 2.0f, 0.0f, 1.0f);
    return step;
}

bool QvGetDoubleReflectanceTransmitance(double& reflectance, double& transmittance, const double& attenuation,
                                        const double& ior, const VekPoint& incoming, const VekPoint& normal)
{
    const VekPoint i = Utils::normalize(incoming);
    // The Fresnel steps take cosines from the normal: a host's geometric
    // normal scaled by its triangle's area would turn a small pane into total
    // internal reflection, an opaque mirror.
    const VekPoint n = Utils::normalize(normal);
    // Incoming light must travel against the normal; otherwise both outputs are zero and false is
    // returned.
    if (!(Utils::dot(i, n) < 0.0f)) {
        reflectance = 0.0;
        transmittance = 0.0;
        return false;
    }
    const float eta = static_cast<float>(ior);
    const FresnelStep entry = fresnelStep(n, i, 1.0f, eta);
    const VekPoint t1 = Utils::normalize(entry.refracted);
    // The exit step reuses n: the refracted ray heads against it, so its cosine stays positive.
    const FresnelStep exit = fresnelStep(n, t1, eta, 1.0f);
    const VekPoint mirrored = Utils::normalize(sub(t1, scale(n, 2.0f * Utils::dot(t1, n))));
    // The ray mirrored off the back face meets the front face from inside, hence the flipped
    // normal.
    const FresnelStep back = fresnelStep(scale(n, -1.0f), mirrored, eta, 1.0f);

    const double r1 = entry.reflectance, r2 = exit.reflectance, r3 = back.reflectance;
    const double a = attenuation;
    // Front reflection plus light that enters, is attenuated, reflects off the back, is attenuated
    // again and exits; e.g. all r = 0.04 and a = 1 give about 0.0769.
    reflectance = r1 + (1.0 - r3) * (1.0 - r1) * a * r2 * a;
    // One pass through both faces; with r1 = r2 = 0.04 and a = 1 this is 0.9216.
    transmittance = (1.0 - r2) * (1.0 - r1) * a;
    return true;
}

} // namespace Quorvel::Shading::inline v2_0
