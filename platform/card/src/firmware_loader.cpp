// Firmware loader of the card: programming runs on the firmware port, the verify line and the
// flash whose revision the card shows after the next power cycle.
#include "card/firmware_loader.h"

#include "card/card_registers.h"

#include <utility>

namespace card {

namespace {

// The data bit the verify line echoes.
constexpr uint32_t kFirmwareBit0 = reg::kFirmwareData & 1u;

} // namespace

// The revisions are read from config_ because the parameter has already been moved from, so
// config_ has to be initialised before them.
FirmwareLoader::FirmwareLoader(FirmwareLoaderConfig config)
    : config_(std::move(config)), flash_revision_(config_.initial_revision),
      running_revision_(config_.initial_revision) {}

// Edges come from comparing the new value with port_, the last value written. A write that raises
// program and clock together both starts the run and counts as its first pulse; one that drops
// program ends the run and its clock edge is ignored.
void FirmwareLoader::write_port(uint32_t value, uint64_t time) {
    port_log_.push_back({time, value});
    const bool program_was = (port_ & reg::kFirmwareProgram) != 0;
    const bool program_now = (value & reg::kFirmwareProgram) != 0;
    const bool clock_rises = (value & reg::kFirmwareClock) && !(port_ & reg::kFirmwareClock);
    port_ = value;

    if (!program_was && program_now) {
        start_run(time);
    } else if (program_was && !program_now) {
        // Running here means no forced outcome, which leaves the verdict to judge_run.
        end_run(time, ProgrammingOutcome::Running);
        return;
    }
    if (in_run_ && clock_rises) {
        clock_pulse(value);
    }
}

void FirmwareLoader::start_run(uint64_t time) {
    in_run_ = true;
    pulses_ = 0;
    run_verifies_ = 0;
    latched_bit_ = false;
    verify_fault_fired_ = false;
    flash_write_failed_ = false;
    image_.clear();
    current_run_ = {time, 0, 0, 0, ProgrammingOutcome::Running};
}

void FirmwareLoader::clock_pulse(uint32_t value) {
    ++pulses_;
    // Data starts flowing: the flash is erased by the first pulse of a run.
    flash_blank_ = true;
    image_.push_back(static_cast<uint8_t>(value & reg::kFirmwareData));
    latched_bit_ = (value & kFirmwareBit0) != 0;
    // With a failure set at pulse 3, pulses 1 and 2 echo normally; from the third on the flag
    // stays set until the next run starts.
    if (flash_write_failure_ && pulses_ >= flash_write_failure_pulse_) {
        flash_write_failed_ = true;
    }
    current_run_.pulses = pulses_;
}

bool FirmwareLoader::line_by_rule() const {
    const bool line = latched_bit_;
    return flash_write_failed_ ? !line : line;
}

// A callback takes precedence over the script, and reads past the script's end fall back to the
// echoed bit. Reads outside a run return low and are not counted.
bool FirmwareLoader::read_verify_line(uint64_t /*time*/) {
    if (!in_run_) {
        return false;
    }
    ++run_verifies_;
    current_run_.verifies = run_verifies_;
    bool line = line_by_rule();
    if (verify_callback_) {
        line = verify_callback_({run_verifies_, pulses_, line});
    } else if (run_verifies_ <= verify_script_.size()) {
        line = verify_script_[run_verifies_ - 1];
    }
    // The armed fault inverts whichever answer was chosen above, then disarms as the countdown
    // reaches zero.
    if (verifies_until_fault_ != 0 && --verifies_until_fault_ == 0) {
        verify_fault_fired_ = true;
        line = !line;
    }
    return line;
}

// The order of the checks decides which outcome is reported when several apply: a short run with a
// failed flash write gives FlashWriteFailed, not TooFewPulses.
ProgrammingOutcome FirmwareLoader::judge_run() const {
    if (pulses_ == 0) {
        return ProgrammingOutcome::NoData;
    }
    if (flash_write_failed_) {
        return ProgrammingOutcome::FlashWriteFailed;
    }
    if (verify_fault_fired_) {
        return ProgrammingOutcome::VerifyFault;
    }
    if (pulses_ < config_.min_pulses) {
        return ProgrammingOutcome::TooFewPulses;
    }
    if (config_.required_image && *config_.required_image != image_) {
        return ProgrammingOutcome::ImageMismatch;
    }
    return ProgrammingOutcome::Accepted;
}

// Does nothing without an open run, so the power paths can call it unconditionally.
void FirmwareLoader::end_run(uint64_t time, ProgrammingOutcome forced) {
    if (!in_run_) {
        return;
    }
    in_run_ = false;
    latched_bit_ = false;
    current_run_.end_time = time;
    current_run_.outcome = forced != ProgrammingOutcome::Running ? forced : judge_run();
    // NoData leaves the flash state alone, since no pulse erased it.
    if (current_run_.outcome == ProgrammingOutcome::Accepted) {
        flash_revision_ = config_.programmed_revision;
        flash_blank_ = false;
    } else if (current_run_.outcome != ProgrammingOutcome::NoData) {
        flash_blank_ = true;
    }
    runs_.push_back(current_run_);
}

// The run must be closed first, so that the blank flash it leaves is what the card then starts
// from.
void FirmwareLoader::power_cycle(uint64_t time) {
    end_run(time, ProgrammingOutcome::PowerLost);
    port_ = 0;
    running_blank_ = flash_blank_;
    running_revision_ = flash_revision_;
}

// Unlike power_cycle, this keeps the running revision and blank flag.
void FirmwareLoader::lose_registers(uint64_t time) {
    end_run(time, ProgrammingOutcome::PowerLost);
    port_ = 0;
}

// 1 inverts the next read within a run, 0 disarms. The countdown carries over from one run to the
// next.
void FirmwareLoader::fail_verify_at(uint32_t k) {
    verifies_until_fault_ = k;
}

void FirmwareLoader::set_flash_write_failure(bool on, uint32_t at_pulse) {
    flash_write_failure_ = on;
    flash_write_failure_pulse_ = at_pulse == 0 ? 1 : at_pulse;
}

// Entries are indexed by the read count of the run, so each run replays the script from its start.
void FirmwareLoader::set_verify_script(std::vector<bool> lines) {
    verify_callback_ = nullptr;
    verify_script_ = std::move(lines);
}

void FirmwareLoader::set_verify_callback(std::function<bool(const VerifyQuery&)> callback) {
    verify_script_.clear();
    verify_callback_ = std::move(callback);
}

void FirmwareLoader::clear_verify_hook() {
    verify_script_.clear();
    verify_callback_ = nullptr;
}

// A run still open is kept and joins the emptied log when it ends.
void FirmwareLoader::clear_logs() {
    port_log_.clear();
    runs_.clear();
}

} // namespace card
