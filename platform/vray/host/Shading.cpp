// quorvel_host: the default BRDF, direct light and the secondary rays it traces.

#include "Scene.h"
#include "SceneInternal.h"

#include <algorithm>
#include <cmath>

#include "Texture.h"

namespace QuorvelHost {

using namespace VUtils;

namespace {

// Mirrors d about the plane whose normal is n, which must be unit length: d = (1, -1, 0) and n =
// (0, 1, 0) give (1, 1, 0).
Vector reflectDir(const Vector& d, const Vector& n) { return d - n * (2.0f * dotf(d, n)); }

} // namespace

// ---- Textures -----------------------------------------------------------------

bool Scene::hitUv(const HostRayContext& rc, float uv[2], float& footprint) const
{
    // Without a node, a mesh or per-vertex UVs there are no texture coordinates; the caller then
    // keeps the material unmapped and footprint is left as it was.
    if (!rc.node || !rc.node->mesh || rc.node->mesh->uv.empty())
        return false;
    const Node& n = *rc.node;
    const Mesh& m = *n.mesh;
    // Indices hold three per triangle and UVs two floats per vertex; the Embree barycentrics u and
    // v, with w = 1 - u - v, weight the triangle's three corners.
    const uint32_t* tri = &m.indices[3 * static_cast<size_t>(rc.prim)];
    const float w = 1.0f - rc.u - rc.v;
    const float* t0 = &m.uv[2 * static_cast<size_t>(tri[0])];
    const float* t1 = &m.uv[2 * static_cast<size_t>(tri[1])];
    const float* t2 = &m.uv[2 * static_cast<size_t>(tri[2])];
    uv[0] = t0[0] * w + t1[0] * rc.u + t2[0] * rc.v;
    uv[1] = t0[1] * w + t1[1] * rc.u + t2[1] * rc.v;

    // The pixel's footprint on the triangle's plane, from the direction
    // differentials, written in the triangle's edges and so in its UVs.
    footprint = 0.0f;
    // The edges come from this frame's positions P of the node, so the footprint follows the
    // deformed mesh.
    const Vector e1 = n.P[tri[1]] - n.P[tri[0]], e2 = n.P[tri[2]] - n.P[tri[0]];
    const Vector ng = crossf(e1, e2);
    const Vector d = rc.direction;
    const float dn = dotf(d, ng);
    // The edges' Gram matrix: it turns a point on the plane into edge coordinates, and its
    // determinant is zero for a degenerate triangle.
    const float a11 = dotf(e1, e1), a12 = dotf(e1, e2), a22 = dotf(e2, e2);
    const float det = a11 * a22 - a12 * a12;
    // The host's own hit distance: the plug-in's ray distance value is in
    // the core's units.
    const float dist = rc.hitDistance;
    // For a grazing ray, a degenerate triangle or a non-finite distance the UVs are still good, so
    // the result is true with a zero footprint; the negated comparisons also catch NaN.
    if (!(std::fabs(dn) > 1e-20f) || !(det > 1e-30f) || !std::isfinite(dist))
        return true;
    for (const Vector& dD : {rc.dDdx, rc.dDdy}) {
        // Carries a direction differential to the hit plane: the part along d that would move the
        // point off the plane is removed, and the rest is scaled by the distance.
        const Vector dP = (dD - d * (dotf(dD, ng) / dn)) * dist;
        const float b1 = dotf(dP, e1), b2 = dotf(dP, e2);
        // Solves a * e1 + b * e2 = dP by Cramer's rule on the Gram matrix; the same a and b then
        // step across the UV edges.
        const float a = (a22 * b1 - a12 * b2) / det, b = (a11 * b2 - a12 * b1) / det;
        const float du = a * (t1[0] - t0[0]) + b * (t2[0] - t0[0]);
        const float dv = a * (t1[1] - t0[1]) + b * (t2[1] - t0[1]);
        // The footprint is the longer of the two UV steps, one per screen axis; a non-finite step
        // is ignored.
        const float len = std::sqrt(du * du + dv * dv);
        if (std::isfinite(len))
            footprint = std::max(footprint, len);
    }
    return true;
}

// Returns a copy of m with its maps multiplied in; when there are no maps or no UVs the copy is
// unchanged.
Material Scene::mapped(const HostRayContext& rc, const Material& m) const
{
    Material out = m;
    float uv[2], footprint = 0.0f;
    if (!m.hasMaps() || !hitUv(rc, uv, footprint))
        return out;
    if (m.diffuseMap) {
        // Every map picks its level of detail from the one footprint computed by hitUv.
        const AColor c = m.diffuseMap->sample(uv[0], uv[1], m.diffuseMap->lodFor(footprint));
        out.diffuse = out.diffuse * c.color;
        if (m.diffuseAlpha)
            out.opacity = out.opacity * c.alpha;
    }
    if (m.emissionMap)
        out.selfIllumination =
            out.selfIllumination * m.emissionMap->sample(uv[0], uv[1], m.emissionMap->lodFor(footprint)).color;
    if (m.opacityMap) {
        const AColor c = m.opacityMap->sample(uv[0], uv[1], m.opacityMap->lodFor(footprint));
        // An opacity map without alpha is read from its red channel.
        out.opacity = out.opacity * (m.opacityMap->hasAlpha ? c.alpha : c.color.r);
    }
    return out;
}

Color Scene::mappedDiffuse(const HostRayContext& rc, const Material& m) const
{
    // With a diffuse map this goes through mapped, which samples every map of m, and only the
    // diffuse part is kept.
    return m.diffuseMap ? mapped(rc, m).diffuse : m.diffuse;
}

// ---- Shading ------------------------------------------------------------------

Color Scene::directLight(HostRayContext& rc, const Material& m, const Vector& n, const Vector& view, float exponent)
{
    Color diffuseLight, specular;
    // Shadow rays start 1e-3 out along the shading normal so the surface does not shadow itself.
    const Vector p = rc.position + n * 1e-3f;
    auto contribute = [&](const Vector& l, const Color& radiance) {
        const float ndl = dotf(n, l);
        if (ndl <= 0.0f)
            return;
        diffuseLight += radiance * ndl;
        // An exponent of zero, which defaultShade passes for gloss of 1 or more, turns the
        // highlight off.
        if (exponent > 0.0f) {
            const Vector h = normalize0(l + view);
            specular += radiance * std::pow(std::max(0.0f, dotf(n, h)), exponent);
        }
    };
    for (auto& l : lights_) {
        const Color c = l->color * l->intensity;
        if (l->kind == Light::Point) {
            const Vector d = l->position - p;
            const float d2 = dotf(d, d);
            if (d2 <= 0.0f || (l->shadows && occluded(p, l->position)))
                continue;
            // Inverse-square falloff: a light at distance 2 gives a quarter of its colour.
            contribute(d * (1.0f / std::sqrt(d2)), c * (1.0f / d2));
        } else if (l->kind == Light::Directional) {
            const Vector dir = -l->direction;
            // A directional light's shadow ray is a segment 1e6 units long towards the light.
            if (l->shadows && occluded(p, p + dir * 1e6f))
                continue;
            contribute(dir, c);
        } else {
            const Transform& t = l->transform;
            const Vector emit = -normalize0(crossf(t.m[0], t.m[1])); // emits along its local -z
            // The rectangle's area, from the length of its scaled axes times its sizes; each of
            // the subdivs * subdivs samples carries an equal share of it.
            const float area = lengthf(crossf(t.m[0], t.m[1])) * l->uSize * l->vSize;
            const int n2 = l->subdivs * l->subdivs;
            for (int s = 0; s < n2; ++s) {
                // Stratified grid: sample s sits at column s % subdivs and row s / subdivs,
                // centred in its cell and mapped to plus or minus half the size; with subdivs 2,
                // column 0 lands at -0.25 * uSize.
                const float a = ((static_cast<float>(s % l->subdivs) + 0.5f) / static_cast<float>(l->subdivs) - 0.5f) * l->uSize;
                const float b = ((static_cast<float>(s / l->subdivs) + 0.5f) / static_cast<float>(l->subdivs) - 0.5f) * l->vSize;
                const Vector q = t.offset + t.m[0] * a + t.m[1] * b;
                const Vector d = q - p;
                const float d2 = dotf(d, d);
                if (d2 <= 0.0f)
                    continue;
                const Vector dir = d * (1.0f / std::sqrt(d2));
                const float cosL = dotf(-dir, emit);
                if (cosL <= 0.0f || (l->shadows && occluded(p, q)))
                    continue;
                // Each sample adds radiance times cosL * area / (d2 * n2), its share of the
                // light's solid angle.
                contribute(dir, c * (cosL * area / (d2 * static_cast<float>(n2))));
            }
        }
    }
    (void)m;
    // Diffuse irradiance is handed back through rc.result.color, where defaultShade reads it
    // straight after this call; only the specular sum is returned.
    rc.result.color = diffuseLight;
    return specular;
}

Color Scene::traceColor(HostRayContext& parent, uint64_t rayType, const Vector& origin, const Vector& dir,
                        Color* alphaOut)
{
    HostRayContext child(*this);
    child.rayType = rayType;
    child.rayDepth = parent.rayDepth + 1;
    child.threadIndex = parent.threadIndex;
    child.screenX = parent.screenX;
    child.screenY = parent.screenY;
    child.sampleIndex = parent.sampleIndex;
    // The child's seed mixes in the new depth so that each bounce draws fresh numbers.
    child.seed = mix(parent.seed + static_cast<uint64_t>(child.rayDepth));
    child.dDdx = parent.dDdx;
    child.dDdy = parent.dDdy;
    // The child starts 1e-3 along the ray to skip the surface it leaves, and traceRay composites
    // any transparent layers it meets.
    child.traceRay(origin, dir, 1e-3f, 1e30f);
    if (alphaOut)
        *alphaOut = child.result.alpha;
    return child.result.color;
}

void Scene::shadeWithMaterial(HostRayContext& rc, PluginBase* material)
{
    // A plug-in calling back into the host ends its slice; time from here on counts as host time.
    const Crossing host(false);
    const Material* m = nullptr;
    {
        // The material table is shared by all render threads, so it is read under materialsMutex_.
        std::lock_guard lock(materialsMutex_);
        m = materialOf(material);
    }
    defaultShade(rc, m);
}

void Scene::defaultShade(HostRayContext& rc, const Material* override)
{
    ShadeResult& r = rc.result;
    // A hit on a visible rectangle light shows its emitted colour, fully opaque and unshaded.
    if (rc.light) {
        r.color = rc.light->color * rc.light->intensity;
        r.transp = Color();
        r.alpha = Color(1, 1, 1);
        r.alphaTransp = Color();
        return;
    }
    // An explicit override wins, then the node's or the triangle's material; otherwise a
    // default-constructed static fallback is used.
    const Material* m = override ? override : rc.node ? rc.node->materialAt(rc.prim) : nullptr;
    static const Material fallback;
    if (!m)
        m = &fallback;
    Material withMaps;
    if (m->hasMaps()) {
        withMaps = mapped(rc, *m);
        m = &withMaps;
    }

    const Vector view = normalize0(-rc.direction);
    Vector ng = normalize0(rc.bendNormal), n = rc.surfaceNormal;
    // Seen from behind, both normals are flipped to face the viewer, and the refraction ratio
    // below is inverted.
    const bool back = dotf(ng, view) < 0.0f;
    if (back) {
        ng = -ng;
        n = -n;
    }
    // A shading normal still facing away after the flip is replaced by the geometric one.
    if (dotf(n, view) < 0.0f)
        n = ng;

    const float cosI = std::clamp(dotf(n, view), 0.0f, 1.0f);
    float fr = 1.0f;
    if (m->fresnel) {
        const float eta = back ? m->ior : 1.0f / m->ior;
        const float r0 = (1.0f - eta) / (1.0f + eta);
        // Schlick's approximation: for ior 1.5 seen from the front, eta = 1/1.5, r0 = 0.2, and
        // head-on fr = 0.04.
        fr = r0 * r0 + (1.0f - r0 * r0) * std::pow(1.0f - cosI, 5.0f);
    }
    // Reflection takes its share first; what is left is split into refraction and diffuse by
    // m->refract. With reflect 0.5, fr 1 and refract 0.4, rest is 0.5, kt 0.2 and kd 0.3 times the
    // diffuse colour.
    const Color kr = m->reflect * fr;
    const Color rest(1.0f - kr.r, 1.0f - kr.g, 1.0f - kr.b);
    const Color kt = rest * m->refract;
    const Color kd = rest * Color(1.0f - m->refract.r, 1.0f - m->refract.g, 1.0f - m->refract.b) * m->diffuse;

    const float gloss = m->glossiness;
    // Gloss 0.5 gives exponent 2 / 0.25 = 8, and gloss of 1 or more gives 0, a perfect mirror; the
    // floor of 1e-4 keeps the exponent finite as gloss nears 1.
    const float exponent = gloss < 1.0f ? 2.0f / std::max(1e-4f, (1.0f - gloss) * (1.0f - gloss)) : 0.0f;
    const Color specular = directLight(rc, *m, n, view, exponent);
    // The highlight is added at a tenth of its weight, and only for glossy materials.
    Color color = kd * rc.result.color + kr * specular * (exponent > 0.0f ? 0.1f : 0.0f) + m->selfIllumination;

    constexpr int maxDepth = 5;
    // Recursion stops at depth 5; a back face reflects only when reflectOnBack is set.
    const bool reflects = kr.mean() > 0.0f && rc.rayDepth < maxDepth && (!back || m->reflectOnBack);
    Color tir;
    if (kt.mean() > 0.0f && rc.rayDepth < maxDepth) {
        const float eta = back ? m->ior : 1.0f / m->ior;
        // Snell's law: a negative k means total internal reflection, and the energy that would
        // have refracted joins the reflection ray's weight.
        const float k = 1.0f - eta * eta * (1.0f - cosI * cosI);
        if (k < 0.0f) {
            tir = kt; // total internal reflection
        } else {
            const Vector t = normalize0(rc.direction * eta + n * (eta * cosI - std::sqrt(k)));
            // The refraction ray starts 1e-3 behind the surface, along -ng.
            color += kt * traceColor(rc, RT_REFRACT, rc.position - ng * 1e-3f, t);
        }
    }
    if (reflects || tir.mean() > 0.0f) {
        Vector dir = reflectDir(normalize0(rc.direction), n);
        if (gloss < 1.0f) {
            // The pixel sample index is mixed into the seed so that each sample of a pixel jitters
            // differently.
            uint64_t s = rc.seed ^ (static_cast<uint64_t>(rc.sampleIndex) << 20);
            const float spread = (1.0f - gloss) * 0.5f;
            dir = normalize0(dir + Vector(unitRandom(s) - 0.5f, unitRandom(s) - 0.5f, unitRandom(s) - 0.5f) * spread);
            // A jittered direction that dips below the geometric surface falls back to the exact
            // mirror direction.
            if (dotf(dir, ng) <= 0.0f)
                dir = reflectDir(normalize0(rc.direction), n);
        }
        color += (kr + tir) * traceColor(rc, RT_REFLECT, rc.position + ng * 1e-3f, dir);
    }

    const Color opacity = m->opacity;
    const Color transparency(1.0f - opacity.r, 1.0f - opacity.g, 1.0f - opacity.b);
    // The colour is premultiplied by opacity, and transp tells traceRay how much to take from the
    // layers behind.
    r.color = color * opacity;
    r.transp = transparency;
    r.alpha = opacity;
    r.alphaTransp = transparency;
}

void Scene::shade(HostRayContext& rc)
{
    // The result is reset so that a shader which only partly fills it leaves no stale values.
    rc.result = ShadeResult{};
    bool handled = false;
    // Intersection shaders are tried in order: the first that returns 0 has shaded the hit and
    // ends the loop; if none does, the default shading runs.
    for (VRayIntersectionShader2* shader : intersectionShaders) {
        ++stats().shaderCalls;
        int r = 1;
        {
            // Time spent inside the shader counts as plug-in time.
            const Crossing plugin(true);
            r = shader->shade(rc);
        }
        if (r == 0) {
            handled = true;
            break;
        }
    }
    if (!handled)
        defaultShade(rc);
}

// Lets a plug-in ask for the host's own shading, timed as host work.
void HostRayContext::defShade()
{
    const Crossing host(false);
    scene_.defaultShade(*this);
}


} // namespace QuorvelHost
