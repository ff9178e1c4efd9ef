// The detection phase's test rays as the core sees them through the plug-in:
// excluded surfaces passed over, hits written back, and one spawned context
// per hit whatever the number of rays.

#include <gtest/gtest.h>

#include <exception>
#include <map>
#include <string>
#include <vector>

#include "CoreCalls.h"
#include "QuorvelPlugin.h"
#include "support/LogCapture.h"

namespace PluginTest {
namespace {

using namespace VUtils;
using QuorvelPlugin::QuorvelIntersectionShader;
using QuorvelPlugin::QuorvelSettings;
namespace QD = Quorvel::DetectSample;

struct TaggedMaterial : VRayPlugin, MaterialTagsInterface {
    std::map<std::string, std::string> tags;
    PluginInterface* newInterface(InterfaceID id) override
    {
        return id == EXT_MATERIAL_TAGS ? static_cast<MaterialTagsInterface*>(this) : nullptr;
    }
    const char* getTag(const VRayContext&, const char* name) const override
    {
        const auto it = tags.find(name);
        return it == tags.end() ? nullptr : it->second.c_str();
    }
    int setParameter(VRayPluginParameter*) override { return 1; }
    VRayPluginParameter* getParameter(const char*) override { return nullptr; }
};

TaggedMaterial glass, wall;

// A scene along +x: a glass pane at 2 and a wall at 5, whatever the origin.
struct Scene {
    int spawned = 0, released = 0, live = 0;
    std::vector<float> starts; // mint of every intersection asked for
};
Scene scene;

struct FakeContext : VRayContext {
    explicit FakeContext(bool primary)
    {
        if (primary) {
            rayType = RT_CAMERA;
            direction = Vector(1, 0, 0);
            bendNormal = surfaceNormal = Vector(-1, 0, 0);
            position = Vector(5, 0, 0);
            rayDistance = hitDistance = 5.0f;
            material = &wall;
        }
    }
    VRayContext* newSpawnContext() override
    {
        ++scene.spawned;
        ++scene.live;
        return new FakeContext(false);
    }
    void releaseContext(VRayContext* child) override
    {
        ++scene.released;
        --scene.live;
        delete child;
    }
    bool traceRay(const Vector&, const Vector&, float, float) override { return false; }
    bool findNextIntersection(const Vector& o, const Vector& d, float mint, float maxt) override
    {
        scene.starts.push_back(mint);
        for (const auto& [at, m] : {std::pair{2.0f, &glass}, std::pair{5.0f, &wall}}) {
            const float t = at - o.x;
            if (d.x > 0.5f && t > mint && t < maxt) {
                hitDistance = t;
                position = Vector(at, o.y, o.z);
                surfaceNormal = Vector(-2, 0, 0); // not unit: the plug-in normalises
                material = m;
                return true;
            }
        }
        return false;
    }
    void defShade() override {}
};

struct Traced {
    bool hit;
    QD::RayHit data;
};
std::vector<Traced> traced;
bool throwAfterTracing = false;

// The core's part: three test rays, the last one short of everything.
VekRGBA scriptedDetect(QD::RayTestInterface* rti, const QD::QvDetectSample&, const uint64_t&)
{
    const VekPoint along{1, 0, 0};
    for (const auto& [x, reach] : {std::pair{0.0f, 10.0}, std::pair{3.0f, 10.0}, std::pair{0.0f, 1.0}}) {
        Traced t{};
        t.hit = rti->trace({x, 0, 0}, along, reach, &t.data.point, rti->userData);
        traced.push_back(t);
        if (scene.live != 1)
            ADD_FAILURE() << "test rays of one hit share one context";
    }
    if (throwAfterTracing)
        throw std::exception();
    return {1, 0, 0, 1};
}

class TestRays : public ::testing::Test {
protected:
    void SetUp() override
    {
        static const QuorvelPlugin::CoreCalls calls = [] {
            QuorvelPlugin::CoreCalls c;
            c.QvProcessDetectSample = &scriptedDetect;
            return c;
        }();
        QuorvelPlugin::setCoreCalls(&calls);
        glass.tags = {{"qvl_glass_IOR", "1.5"}};
        scene = Scene{};
        traced.clear();
        throwAfterTracing = false;
        settings.frame = &frame;
        settings.phaseMode = QuorvelPlugin::PHASE_MODE_DETECT;
        settings.glassMode = 1; // glass excluded from test rays
        shader.prepareFrame();
    }
    void TearDown() override { QuorvelPlugin::setCoreCalls(nullptr); }

    QuorvelTest::LogCapture log;
    VRayFrameData frame;
    QuorvelSettings settings;
    QuorvelIntersectionShader shader{settings};
};

TEST_F(TestRays, PassOverExcludedSurfacesAndShareOneContextPerHit)
{
    for (int hit = 1; hit <= 2; ++hit) {
        FakeContext primary(true);
        EXPECT_EQ(shader.shade(primary), 0);
        EXPECT_EQ(scene.spawned, hit);
        EXPECT_EQ(scene.released, hit);
        EXPECT_EQ(scene.live, 0);
    }
    ASSERT_EQ(traced.size(), 6u);
    for (size_t i = 0; i < traced.size(); i += 3) {
        // From 0 through the glass at 2 to the wall at 5.
        EXPECT_TRUE(traced[i].hit);
        EXPECT_EQ(traced[i].data.point.x, 5.0f);
        EXPECT_EQ(traced[i].data.normal.x, -1.0f);
        EXPECT_EQ(traced[i].data.distance, 5.0);
        // From 3, past the glass: the wall at distance 2.
        EXPECT_TRUE(traced[i + 1].hit);
        EXPECT_EQ(traced[i + 1].data.distance, 2.0);
        // Short of the glass.
        EXPECT_FALSE(traced[i + 2].hit);
    }
    // Every ray starts from its own origin, not where the last one stopped.
    const std::vector<float> perHit = {0.0f, 2.0f + 0.0001f, 0.0f, 0.0f};
    ASSERT_EQ(scene.starts.size(), 8u);
    for (size_t i = 0; i < scene.starts.size(); ++i)
        EXPECT_EQ(scene.starts[i], perHit[i % 4]) << i;
}

TEST_F(TestRays, ContextIsReleasedWhenTheCoreThrows)
{
    throwAfterTracing = true;
    FakeContext primary(true);
    EXPECT_THROW(shader.shade(primary), std::exception);
    EXPECT_EQ(scene.spawned, 1);
    EXPECT_EQ(scene.released, 1);
}

} // namespace
} // namespace PluginTest
