// Glass and opaque surfaces in one render phase (glass mode 3), through the
// programs a user runs: a pane tagged "qvl_glass_IOR" before a green wall,
// with a red wall behind the viewer for the pane to reflect. quorvel_host
// with the plug-in renders both phases, quorvel_merger merges, quorvel_view
// draws the final view file; the wall must show through the pane, dimmed by
// its transmittance, with the pane's reflection over it.

#include <gtest/gtest.h>

#include <lodepng.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "support/Subprocess.h"
#include "support/SystemFixtures.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using QuorvelTest::ProcessResult;
using QuorvelTest::runProcess;
using QuorvelTest::TempDir;

// Emissive walls and no lights, so that every colour is known: the green
// wall 2.5 m ahead, the red one 2.5 m behind, the 0.8 m pane 1.2 m ahead
// (its two triangles' geometric normals are shorter than unit length).
constexpr const char* kScene = R"({
  "plugins": [
    {"type": "SettingsQuorvel", "name": "quorvel", "params": {
      "render_scale": 100, "deep_reflection": true, "render_quorvel_glass_mode": 3}},
    {"type": "SettingsOutput", "name": "output", "params": {
      "img_width": 312, "img_height": 208, "img_file_needFrameNumber": true, "frame_start": 1, "frame_end": 1}},
    {"type": "SettingsImageSampler", "name": "sampler", "params": {"type": 0, "fixed_subdivs": 2}},
    {"type": "SettingsRegionsGenerator", "name": "buckets", "params": {"xc": 32, "yc": 32}},
    {"type": "SettingsSystem", "name": "system", "params": {"num_threads": 2}},
    {"type": "SettingsUnitsInfo", "name": "units", "params": {"scene_upDir": [0, 0, 1]}},
    {"type": "RenderView", "name": "camera", "params": {"transform": [1, 0, 0,  0, 0, 1,  0, -1, 0,  0, 0, 0]}},
    {"type": "BRDFVRayMtl", "name": "green_brdf", "params": {"diffuse": [0, 0, 0], "self_illumination": [0.1, 0.7, 0.1, 1]}},
    {"type": "MtlSingleBRDF", "name": "green", "params": {"brdf": "green_brdf"}},
    {"type": "BRDFVRayMtl", "name": "red_brdf", "params": {"diffuse": [0, 0, 0], "self_illumination": [0.9, 0.05, 0.05, 1]}},
    {"type": "MtlSingleBRDF", "name": "red", "params": {"brdf": "red_brdf"}},
    {"type": "BRDFVRayMtl", "name": "glass_brdf", "params": {
      "diffuse": [0, 0, 0], "reflect": [1, 1, 1], "fresnel": 1, "refract": [0.95, 0.95, 0.95],
      "refract_ior": 1.5, "option_reflect_on_back": 1}},
    {"type": "MtlSingleBRDF", "name": "glass", "params": {"brdf": "glass_brdf", "tags": {"qvl_glass_IOR": "1.5"}}},
    {"type": "GeomPlane", "name": "wall_plane", "params": {"size_x": 3, "size_y": 3}},
    {"type": "GeomPlane", "name": "pane_plane", "params": {"size_x": 0.8, "size_y": 0.8}},
    {"type": "Node", "name": "wall_node", "params": {"geometry": "wall_plane", "material": "green",
      "transform": {"rotate": [90, 0, 0], "translate": [0, 2.5, 0]}}},
    {"type": "Node", "name": "behind_node", "params": {"geometry": "wall_plane", "material": "red",
      "transform": {"rotate": [90, 0, 0], "translate": [0, -2.5, 0]}}},
    {"type": "Node", "name": "pane_node", "params": {"geometry": "pane_plane", "material": "glass",
      "transform": {"rotate": [90, 0, 0], "translate": [0, 1.2, 0]}}}
  ]
})";

// The detection phase writes the detection file where the render phase reads it.
ProcessResult hostPhase(const TempDir& dir, int phase)
{
    fs::create_directories(dir / (phase == 0 ? "detect" : "render"));
    std::vector<std::string> arguments = {QUORVEL_HOST_EXECUTABLE, "--quiet", "--plugin", QUORVEL_PLUGIN_LIBRARY};
    for (const std::string& setting :
         {"quorvel.phase_mode=" + std::to_string(phase), "quorvel.detect_file=\"" + (dir / "detect" / "d_#.qvl").string() + "\"",
          "output.img_dir=\"" + (dir / (phase == 0 ? "detect" : "render")).string() + "\"",
          std::string("output.img_file=\"") + (phase == 0 ? "d" : "r") + "_#.qvl\""}) {
        arguments.push_back("--set");
        arguments.push_back(setting);
    }
    arguments.push_back((dir / "scene.json").string());
    return runProcess(arguments);
}

struct Linear {
    double r, g, b;
};

double linear(unsigned char v)
{
    const double c = v / 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

// The pixels quorvel_view draws of the final view file, in linear light.
std::vector<Linear> view(const fs::path& file, const fs::path& png, const std::vector<std::string>& options)
{
    std::vector<std::string> arguments = {QUORVEL_VIEW_EXECUTABLE, file.string(), "-o", png.string()};
    arguments.insert(arguments.end(), options.begin(), options.end());
    const ProcessResult run = runProcess(arguments);
    EXPECT_EQ(run.exitCode, 0) << run.describe();
    std::vector<unsigned char> rgba;
    unsigned w = 0, h = 0;
    if (lodepng::decode(rgba, w, h, png.string()) != 0)
        return {};
    std::vector<Linear> pixels;
    for (std::size_t i = 0; i + 3 < rgba.size(); i += 4)
        pixels.push_back({linear(rgba[i]), linear(rgba[i + 1]), linear(rgba[i + 2])});
    return pixels;
}

TEST(GlassEndToEnd, WallShowsThroughThePaneWithTheReflectionOverIt)
{
    TempDir dir;
    dir.write("scene.json", kScene);
    for (const int phase : {0, 1}) {
        const ProcessResult host = hostPhase(dir, phase);
        ASSERT_EQ(host.exitCode, 0) << "phase " << phase << "\n" << host.describe();
    }
    const ProcessResult merge =
        runProcess({QUORVEL_MERGER_EXECUTABLE, (dir / "render").string(), "--output", (dir / "f_#.qvl").string()});
    ASSERT_EQ(merge.exitCode, 0) << merge.describe();
    const fs::path final = dir / "f_0001.qvl";
    ASSERT_TRUE(fs::exists(final)) << merge.describe();

    // The bare wall beside the pane, then the pane filling a narrow view
    // straight ahead (its edges are 18 degrees off the axis).
    const std::vector<Linear> wall = view(final, dir / "wall.png", {"--yaw", "25", "--fov", "3", "--size", "4x4"});
    const std::vector<Linear> pane = view(final, dir / "pane.png", {"--fov", "16", "--size", "24x24"});
    ASSERT_EQ(wall.size(), 16u);
    ASSERT_EQ(pane.size(), 24u * 24u);
    const Linear w = wall[5];
    EXPECT_NEAR(w.g, 0.7, 0.03);

    // Glass of index 1.5 near normal incidence, both faces: it lets through
    // (1 - 0.04)^2 of the wall and reflects 0.04 + 0.96^2 * 0.04 of the red
    // wall behind the viewer.
    const double transmittance = 0.96 * 0.96, reflectance = 0.04 + 0.96 * 0.96 * 0.04;
    const Linear expected{transmittance * w.r + reflectance * 0.9, transmittance * w.g + reflectance * 0.05,
                          transmittance * w.b + reflectance * 0.05};
    // Each pixel once: a pane laid over twice where its plaques meet keeps
    // 0.92^2 of the wall, an opaque mirror none of it.
    int wrong = 0;
    for (std::size_t i = 0; i < pane.size(); ++i) {
        const Linear& p = pane[i];
        const bool ok = std::fabs(p.g - expected.g) < 0.025 && std::fabs(p.r - expected.r) < 0.02 &&
                        std::fabs(p.b - expected.b) < 0.02;
        if (!ok && ++wrong <= 5)
            ADD_FAILURE() << "pixel " << i % 24 << "," << i / 24 << ": (" << p.r << ", " << p.g << ", " << p.b
                          << ") where (" << expected.r << ", " << expected.g << ", " << expected.b << ") shows the "
                          << "wall through the pane with its reflection";
    }
    EXPECT_EQ(wrong, 0);
}

} // namespace
