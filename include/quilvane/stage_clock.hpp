// The time of each stage of a call, measured inside the call as it runs, for the benchmark:
// the call's stages say when they begin, and each is charged the time until the next one does.
// Calls made without a clock measure nothing.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>

namespace quilvane {

enum class Stage {
    grid,        // the polar grid made, every cell no data
    decompress,  // the record loop outside the message walk: stream search, record buffers, bzip2
    walk,        // the message walk of each record, writing the grid
    render,      // the plan view's rows, band by band
    encode,      // filtering, compressing and the PNG container
    file,        // the file written
    release,     // the grid freed
};
inline constexpr std::size_t kStages = 7;

class StageClock {
public:
    using Clock = std::chrono::steady_clock;

    // Ends the stage running, if any, and starts this one.
    void enter(Stage stage) noexcept {
        const Clock::time_point now = Clock::now();
        stop_at(now);
        running_ = static_cast<std::size_t>(stage);
    }

    // Ends the stage running.
    void stop() noexcept { stop_at(Clock::now()); }

    std::chrono::duration<double> spent(Stage stage) const noexcept { return spent_[static_cast<std::size_t>(stage)]; }

private:
    void stop_at(Clock::time_point now) noexcept {
        if (running_ < kStages) spent_[running_] += now - since_;
        running_ = kStages;
        since_ = now;
    }

    std::array<std::chrono::duration<double>, kStages> spent_{};
    std::size_t running_ = kStages;  // none
    Clock::time_point since_{};
};

// For the stages' own code, which runs with or without a clock.
inline void enter_stage(StageClock* clock, Stage stage) noexcept {
    if (clock != nullptr) clock->enter(stage);
}

}  // namespace quilvane
