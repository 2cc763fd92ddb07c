// The machine tool's user programs that play WAV files through the cards'
// wave-out devices and record from their wave-in devices into WAV files,
// each in an emulated user process of its own, speaking the wave devices'
// requests directly.
#pragma once

#include "options.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace machine::tool {

class AudioPrograms {
public:
    AudioPrograms();
    ~AudioPrograms(); // stops what still runs
    AudioPrograms(const AudioPrograms&) = delete;
    AudioPrograms& operator=(const AudioPrograms&) = delete;

    // Starts one program for each --play and --record of the options.
    void Start(const ToolOptions& options);
    // Tells every program still running to end its stream and waits for all.
    void Stop();
    // One paragraph per program: what it played or recorded, or why not.
    std::string Report() const;
    bool Empty() const { return programs_.empty(); }

    struct Program; // defined in audio.cpp

private:
    std::atomic<bool> stop_{false};
    std::vector<std::unique_ptr<Program>> programs_;
};

} // namespace machine::tool
