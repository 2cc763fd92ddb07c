// The card's firmware loader: the programming port, the verify line and the flash that holds
// the firmware generation the card shows as its PCI revision.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace card {

struct FirmwareLoaderConfig {
    // Revision held by the flash when the card is built (the PCI revision at first power-up).
    uint8_t initial_revision = 0x06;
    // Revision an accepted upload writes into the flash.
    uint8_t programmed_revision = 0x06;
    // An upload is accepted only with at least this many clock pulses.
    uint32_t min_pulses = 1;
    // When set, an upload is accepted only when its bitstream (one 2-bit symbol per pulse,
    // data bit 1 then bit 0) equals this image.
    std::optional<std::vector<uint8_t>> required_image;
};

enum class ProgrammingOutcome : uint8_t {
    Running,          // the run has not ended yet
    Accepted,         // the flash holds the programmed revision
    NoData,           // no pulse came: the flash was not touched
    TooFewPulses,     // fewer than min_pulses: the flash is blank
    ImageMismatch,    // the bitstream differs from the required image: the flash is blank
    VerifyFault,      // an injected verify mismatch fired in this run: the flash is blank
    FlashWriteFailed, // injected: the flash stopped taking data: the flash is blank
    PowerLost,        // power cycle or register loss during the run: the flash is blank
};

// One programming run, from the write that set the program bit to the write that cleared it.
struct ProgrammingRun {
    uint64_t start_time = 0;
    uint64_t end_time = 0;
    uint32_t pulses = 0;
    uint32_t verifies = 0;
    ProgrammingOutcome outcome = ProgrammingOutcome::Running;
};

struct FirmwarePortWrite {
    uint64_t time = 0; // the caller's virtual time stamp
    uint32_t value = 0;
};

// What a scripted verify line is asked: the verify's number in the run (1-based) and the pulses
// seen so far in the run.
struct VerifyQuery {
    uint32_t verify_number = 0;
    uint32_t pulses = 0;
    bool line_by_rule = false; // what the echo rule would give
};

class FirmwareLoader {
public:
    explicit FirmwareLoader(FirmwareLoaderConfig config = {});

    // ---- bus side ----
    // Every write of the firmware port (R11).
    void write_port(uint32_t value, uint64_t time = 0);
    // Every read of the register that carries the verify line (R26 bit 4). A read during a
    // programming run counts as one verify.
    bool read_verify_line(uint64_t time = 0);

    // ---- power ----
    // Simulated power cycle (re-enumeration): the card comes up with what the flash holds.
    // A run still going is lost and leaves the flash blank.
    void power_cycle(uint64_t time = 0);
    // Register-loss fault: the port register drops to 0; a run still going is lost as in a
    // power cycle, but the running card keeps its firmware until the next power cycle.
    void lose_registers(uint64_t time = 0);

    // PCI revision of the running card; 0x00 when it came up from a blank flash.
    uint8_t revision() const { return running_blank_ ? 0x00 : running_revision_; }
    // The running card came up from a blank flash (its DMA status error bits stay set).
    bool blank() const { return running_blank_; }

    // ---- knobs ----
    FirmwareLoaderConfig& config() { return config_; }
    // One-shot: the k-th verify read from now on (k >= 1) gives the inverse of the line; the run
    // in which it fires is not accepted. 0 disarms.
    void fail_verify_at(uint32_t k);
    // While on, the flash stops taking data from the given pulse of each run (1-based): from
    // then the verify line gives the inverse of the latched bit and the run is not accepted.
    void set_flash_write_failure(bool on, uint32_t at_pulse = 1);
    // Replace the echo rule of the verify line.
    void set_verify_script(std::vector<bool> lines); // one value per verify of a run, then the rule
    void set_verify_callback(std::function<bool(const VerifyQuery&)> callback);
    void clear_verify_hook();

    // ---- observation ----
    bool in_programming_run() const { return in_run_; }
    uint32_t pulses() const { return pulses_; }                  // pulses of the current or last run
    const std::vector<uint8_t>& image() const { return image_; } // bitstream of that run
    const std::vector<FirmwarePortWrite>& port_log() const { return port_log_; }
    // Finished runs, oldest first; the run going on is current_run().
    const std::vector<ProgrammingRun>& runs() const { return runs_; }
    const ProgrammingRun& current_run() const { return current_run_; }
    bool flash_blank() const { return flash_blank_; }
    uint8_t flash_revision() const { return flash_blank_ ? 0x00 : flash_revision_; }
    void clear_logs();

private:
    void start_run(uint64_t time);
    void clock_pulse(uint32_t value);
    void end_run(uint64_t time, ProgrammingOutcome forced);
    ProgrammingOutcome judge_run() const;
    bool line_by_rule() const;

    FirmwareLoaderConfig config_;
    // Flash and running card.
    uint8_t flash_revision_;
    bool flash_blank_ = false;
    uint8_t running_revision_;
    bool running_blank_ = false;
    // Port and current run.
    uint32_t port_ = 0;
    bool in_run_ = false;
    uint32_t pulses_ = 0;
    uint32_t run_verifies_ = 0;
    bool latched_bit_ = false;
    bool verify_fault_fired_ = false;
    bool flash_write_failed_ = false;
    std::vector<uint8_t> image_;
    ProgrammingRun current_run_;
    // Knobs.
    uint32_t verifies_until_fault_ = 0;
    bool flash_write_failure_ = false;
    uint32_t flash_write_failure_pulse_ = 1;
    std::vector<bool> verify_script_;
    std::function<bool(const VerifyQuery&)> verify_callback_;
    // Logs.
    std::vector<FirmwarePortWrite> port_log_;
    std::vector<ProgrammingRun> runs_;
};

} // namespace card
