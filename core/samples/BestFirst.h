#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "camera/CameraSet.h"

// Internal to the core: the detection intake's order of the cameras.
namespace Quorvel::DetectSample::inline v2_0 {

// Hands out camera indices by descending 32-bit rank, the lower index first
// on equal ranks. Most walks stop after a pop or two, so no pop scans all
// the cameras: each block of 16 keeps the best rank of its remaining cameras,
// and a pop reads the block bests, then one block.
class BestFirst {
public:
    static constexpr size_t kBlock = 16;
    static constexpr size_t kBlocks = Camera::kCameraCount / kBlock;

    // The caller writes the ranks of cameras 0 .. count - 1 here, then
    // calls start(count).
    uint32_t* ranks() { return rank_.data(); }
    uint32_t rank(size_t camera) const { return rank_[camera]; }

    void start(size_t count)
    {
        count = std::min(count, Camera::kCameraCount);
        left_ = count;
        const size_t full = count / kBlock;
        const size_t tail = count % kBlock;
        for (size_t b = 0; b < full; ++b) {
            live_[b] = 0xFFFF;
            best_[b] = bestOfBlock(&rank_[b * kBlock]);
        }
        if (tail > 0) {
            // The tail is read, though never taken, when a pop refreshes
            // the block's best.
            std::fill(rank_.begin() + static_cast<std::ptrdiff_t>(count),
                      rank_.begin() + static_cast<std::ptrdiff_t>((full + 1) * kBlock), 0u);
            live_[full] = static_cast<uint16_t>((uint32_t{1} << tail) - 1);
            best_[full] = bestOfBlock(&rank_[full * kBlock]);
        }
        for (size_t b = full + (tail > 0 ? 1 : 0); b < kBlocks; ++b) {
            live_[b] = 0;
            best_[b] = 0;
        }
    }

    size_t size() const { return left_; }

    // The best remaining camera; size() must be above 0.
    size_t pop()
    {
        // A block's bests plus one, 0 when it is empty, so that the first
        // of equal blocks wins without a branch per block.
        size_t block = 0;
        uint64_t top = 0;
        for (size_t b = 0; b < kBlocks; ++b) {
            const uint64_t value = live_[b] != 0 ? uint64_t{best_[b]} + 1 : 0;
            if (value > top) {
                top = value;
                block = b;
            }
        }
        const size_t begin = block * kBlock;
        const uint32_t best = best_[block];
        uint32_t live = live_[block];
        size_t i = 0;
        while (!((live >> i) & 1u) || rank_[begin + i] != best)
            ++i;
        live &= ~(uint32_t{1} << i);
        live_[block] = static_cast<uint16_t>(live);
        --left_;
        // 0 stands for a taken camera: it never exceeds a remaining one.
        uint32_t rest = 0;
        for (size_t k = 0; k < kBlock; ++k)
            rest = std::max(rest, ((live >> k) & 1u) ? rank_[begin + k] : 0u);
        best_[block] = rest;
        return begin + i;
    }

private:
    // A plain loop of fixed length, so that it vectorises.
    static uint32_t bestOfBlock(const uint32_t* ranks)
    {
        uint32_t best = 0;
        for (size_t i = 0; i < kBlock; ++i)
            best = std::max(best, ranks[i]);
        return best;
    }

    // Left uninitialised: only the first `count` are ever read.
    std::array<uint32_t, Camera::kCameraCount> rank_;
    std::array<uint32_t, kBlocks> best_{};
    std::array<uint16_t, kBlocks> live_{};
    size_t left_ = 0;
};

} // namespace Quorvel::DetectSample::inline v2_0
