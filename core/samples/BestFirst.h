#pragma once

#include <algorithm>
#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>

#include "camera/CameraSet.h"

// Internal to the core: the detection intake's order of the cameras.
namespace Quorvel::DetectSample::inline v2_0 {

// Hands out camera indices by descending 32-bit rank, the lower index first
// on equal ranks. Most walks stop after a pop or two, so no pop scans all
// the cameras: camera j belongs to block j % 16, each block keeps the best
// rank of its remaining cameras, and a pop reads the block bests, then one
// block. Interleaved blocks make their bests a plain element-wise maximum
// over rows of 16 cameras, which vectorises; signed ranks, because SSE2 only
// compares signed integers.
class BestFirst {
public:
    static constexpr size_t kBlocks = 16;
    static constexpr size_t kRows = Camera::kCameraCount / kBlocks;

    // The caller writes the ranks of cameras 0 .. count - 1 here, then
    // calls start(count).
    int32_t* ranks() { return rank_.data(); }
    int32_t rank(size_t camera) const { return rank_[camera]; }

    void start(size_t count)
    {
        count = std::min(count, Camera::kCameraCount);
        left_ = count;
        const size_t rows = (count + kBlocks - 1) / kBlocks;
        rows_ = rows;
        // The lowest rank raises no block's best, so the last row's tail
        // may take part.
        std::fill(rank_.begin() + static_cast<std::ptrdiff_t>(count),
                  rank_.begin() + static_cast<std::ptrdiff_t>(rows * kBlocks), INT32_MIN);
        std::array<int32_t, kBlocks> best;
        best.fill(INT32_MIN);
        for (size_t r = 0; r < rows; ++r)
            for (size_t b = 0; b < kBlocks; ++b)
                best[b] = std::max(best[b], rank_[r * kBlocks + b]);
        best_ = best;
        for (size_t b = 0; b < kBlocks; ++b) {
            const size_t n = count > b ? (count - b + kBlocks - 1) / kBlocks : 0;
            live_[b] = static_cast<uint16_t>((uint32_t{1} << n) - 1);
        }
    }

    size_t size() const { return left_; }

    // The best remaining camera; size() must be above 0.
    size_t pop()
    {
        // An empty block's best is the lowest rank, so a plain maximum over
        // the bests finds the best remaining rank.
        int32_t best = INT32_MIN;
        for (size_t b = 0; b < kBlocks; ++b)
            best = std::max(best, best_[b]);
        // Several blocks may hold the best rank: the lowest index wins.
        size_t camera = Camera::kCameraCount;
        for (size_t b = 0; b < kBlocks; ++b) {
            if (live_[b] == 0 || best_[b] != best)
                continue;
            const uint32_t live = live_[b];
            size_t r = 0;
            while (!((live >> r) & 1u) || rank_[r * kBlocks + b] != best)
                ++r;
            camera = std::min(camera, r * kBlocks + b);
        }
        const size_t block = camera % kBlocks;
        const uint32_t live = live_[block] & ~(uint32_t{1} << (camera / kBlocks));
        live_[block] = static_cast<uint16_t>(live);
        --left_;
        int32_t rest = INT32_MIN;
        for (size_t r = 0; r < rows_; ++r)
            rest = std::max(rest, ((live >> r) & 1u) ? rank_[r * kBlocks + block] : INT32_MIN);
        best_[block] = rest;
        return camera;
    }

private:
    // Left uninitialised: only the first `count`, rounded up to a row, are
    // ever read.
    std::array<int32_t, Camera::kCameraCount> rank_;
    std::array<int32_t, kBlocks> best_{};
    std::array<uint16_t, kBlocks> live_{};
    size_t left_ = 0;
    size_t rows_ = 0;
};

} // namespace Quorvel::DetectSample::inline v2_0
