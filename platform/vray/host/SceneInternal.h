#pragma once

// What the scene's loading, tracing and shading share: the node record, the
// render-thread clock and the small random and timing helpers.

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

#include "Scene.h"

namespace QuorvelHost {

inline uint64_t nowNs()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// The render threads read a clock at every crossing between host and
// plug-in, millions of times a second: the time-stamp counter costs a few
// cycles where the system clock costs tens of nanoseconds. Ticks become
// nanoseconds once per thread, against the system clock over the thread's
// whole life.
inline uint64_t nowTicks()
{
#if defined(__x86_64__) || defined(__i386__)
    return __rdtsc();
#else
    return nowNs();
#endif
}

// Reading the clock around every Embree call would cost more than the
// statistics are worth, so the time in Embree is measured on one call in 16,
// drawn at random per thread so that no pattern of calls is favoured, and
// counted 16 times.
inline constexpr uint64_t kTimedOneIn = 16;

inline uint64_t mix(uint64_t x)
{
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Render-thread statistics, kept per thread and added to the host's totals
// when the thread ends: counters shared between threads would make every
// ray wait for a cache line held by the other core. Time is split between
// the host's own work and the plug-ins' (with the core they call): every
// crossing of that boundary closes a slice.

struct ThreadClock {
    RenderStats* stats = nullptr; // where the thread's counts go; null outside render threads
    bool inPlugin = false;
    uint64_t since = 0;           // ticks
    uint32_t draw = 0x9E3779B9u;  // timedCall's state
    ThreadCounts counts;
    uint64_t traceTicks = 0, hostTicks = 0, pluginTicks = 0;
    uint64_t startNs = 0, startTicks = 0;
};
inline thread_local ThreadClock threadClock;

inline ThreadCounts& Scene::stats()
{
    return threadClock.counts;
}

inline bool timedCall()
{
    uint32_t& state = threadClock.draw;
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state % kTimedOneIn == 0;
}

inline void closeSlice()
{
    ThreadClock& c = threadClock;
    const uint64_t now = nowTicks();
    (c.inPlugin ? c.pluginTicks : c.hostTicks) += now - c.since;
    c.since = now;
}

class Crossing {
public:
    explicit Crossing(bool toPlugin) : previous_(threadClock.inPlugin)
    {
        active_ = threadClock.stats && previous_ != toPlugin;
        if (active_) {
            closeSlice();
            threadClock.inPlugin = toPlugin;
        }
    }
    ~Crossing()
    {
        if (active_) {
            closeSlice();
            threadClock.inPlugin = previous_;
        }
    }
    Crossing(const Crossing&) = delete;
    Crossing& operator=(const Crossing&) = delete;

private:
    bool previous_;
    bool active_ = false;
};

// Makes the calling thread a render thread for its lifetime: its counts
// start from zero and reach `stats` when it ends.
class ClockedThread {
public:
    explicit ClockedThread(RenderStats& stats)
    {
        const uint32_t draw = threadClock.draw;
        threadClock = ThreadClock{};
        threadClock.draw = draw;
        threadClock.stats = &stats;
        threadClock.startNs = nowNs();
        threadClock.startTicks = threadClock.since = nowTicks();
    }
    ~ClockedThread()
    {
        ThreadClock& c = threadClock;
        closeSlice();
        const uint64_t ns = nowNs() - c.startNs, ticks = c.since - c.startTicks;
        const double nsPerTick = ticks > 0 ? static_cast<double>(ns) / static_cast<double>(ticks) : 0.0;
        auto toNs = [&](uint64_t t) { return static_cast<uint64_t>(static_cast<double>(t) * nsPerTick); };
        RenderStats& s = *c.stats;
        s.rays.fetch_add(c.counts.rays, std::memory_order_relaxed);
        s.shaderCalls.fetch_add(c.counts.shaderCalls, std::memory_order_relaxed);
        s.traceNs.fetch_add(toNs(c.traceTicks), std::memory_order_relaxed);
        s.hostNs.fetch_add(toNs(c.hostTicks), std::memory_order_relaxed);
        s.pluginNs.fetch_add(toNs(c.pluginTicks), std::memory_order_relaxed);
        c.stats = nullptr;
    }
    ClockedThread(const ClockedThread&) = delete;
    ClockedThread& operator=(const ClockedThread&) = delete;
};

inline float unitRandom(uint64_t& state)
{
    state = mix(state);
    return static_cast<float>(state >> 40) * (1.0f / 16777216.0f);
}

// ---- Nodes --------------------------------------------------------------------

struct Node : VUtils::PluginBase, VUtils::VelocityInterface {
    HostPlugin* plugin = nullptr;
    std::shared_ptr<Mesh> mesh;
    Material* material = nullptr;
    bool visible = true;
    // This frame, in V-Ray space.
    std::vector<VUtils::Vector> P, N, velocity;
    unsigned geomID = RTC_INVALID_GEOMETRY_ID;

    // The node's material, else the mesh file's of that triangle.
    const Material* materialAt(uint32_t triangle) const { return material ? material : mesh->materialOf(triangle); }

    VUtils::PluginInterface* newInterface(VUtils::InterfaceID id) override
    {
        return id == VUtils::EXT_VELOCITY ? static_cast<VUtils::VelocityInterface*>(this) : nullptr;
    }

    VUtils::Vector getVelocity(const VUtils::VRayContext& rc) const override
    {
        const auto& hrc = static_cast<const HostRayContext&>(rc);
        const uint32_t* tri = &mesh->indices[3 * hrc.prim];
        const float w = 1.0f - hrc.u - hrc.v;
        return velocity[tri[0]] * w + velocity[tri[1]] * hrc.u + velocity[tri[2]] * hrc.v;
    }
};


} // namespace QuorvelHost
