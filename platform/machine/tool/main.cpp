// hcx824-machine: boots the emulated PC with simulated cards, lets
// plug-and-play load the driver, reports what it found, runs for a while
// (pulling and inserting cards, playing and recording audio through the
// wave devices on request) and shuts down cleanly.
#include "audio.h"
#include "message_boxes.h"
#include "options.h"
#include "report.h"

#include <machine/machine.h>
#include <ntemu/objects.h>
#include <wave_tool.h>
#include <winmmemu/wave_drivers.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <iostream>

namespace {

using namespace machine;
using namespace machine::tool;

// A type that a signal handler may write; volatile makes the run loop read it anew on each pass.
volatile std::sig_atomic_t interrupted = 0;

// Only the flag is set, as printing or stopping the machine is not allowed inside a signal
// handler. Run() does the rest when it next looks.
void OnInterrupt(int) {
    interrupted = 1;
}

constexpr ULONGLONG kTicksPerSecond = 10'000'000;
// The real clock is watched for Ctrl-C in slices of this much emulated time.
constexpr ULONGLONG kRealClockSlice = kTicksPerSecond / 10;

std::string Seconds(ULONGLONG ticks) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3fs", static_cast<double>(ticks) / kTicksPerSecond);
    return text;
}

// The tool's exit statuses, each failure its own (listed in the README).
enum ExitStatus : int {
    kExitClean = 0,
    kExitNoBoot = 1,
    kExitBadOption = 2,
    kExitDriverLeftovers = 3,
    kExitDriverNotLoaded = 4,
    kExitStateFolderInUse = 5,
    kExitStateFolderUnusable = 6,
    kExitRegistryUnreadable = 7,
    kExitRegistryDamaged = 8,
    kExitImportRefused = 9,
    kExitRegistryNotSaved = 10,
    kExitWaveRunFailed = 11,
};

int ExitStatusOf(BootFailure failure) {
    switch (failure) {
    case BootFailure::StateFolderInUse:
        return kExitStateFolderInUse;
    case BootFailure::StateFolderUnusable:
        return kExitStateFolderUnusable;
    case BootFailure::RegistryUnreadable:
        return kExitRegistryUnreadable;
    case BootFailure::RegistryDamaged:
        return kExitRegistryDamaged;
    case BootFailure::ImportRefused:
        return kExitImportRefused;
    // A boot failure without a status of its own ends as 1.
    default:
        return kExitNoBoot;
    }
}

constexpr char kService[] = "hcx824";

// The driver's DriverEntry step of the plug-and-play log: loaded, or the
// reason it was not.
struct DriverLoad {
    // Stays false when the log has no DriverEntry step for the service, which main() treats as a
    // clean run in which no card needed the driver.
    bool attempted = false;
    bool loaded = false;
    std::string failure; // the last failed attempt: its reason and status name
};

DriverLoad DriverLoadOf(Machine& machine) {
    DriverLoad load;
    const std::string step = std::string("DriverEntry ") + kService;
    for (const auto& event : machine.PnpLog()) {
        // Searching backwards from position 0 matches only at the start of the step, so this is a
        // prefix test.
        if (event.step.rfind(step, 0) != 0)
            continue;
        load.attempted = true;
        // A success does not clear an earlier failure. Both can be set when the driver failed on
        // one attempt and loaded on another, and main() reports that case separately.
        if (NT_SUCCESS(event.status)) {
            load.loaded = true;
            continue;
        }
        // The prefix has 18 characters and two more separate it from the reason, so the reason
        // starts at index 20. A step too short to hold one is used whole.
        load.failure = event.step.size() > step.size() + 2 ? event.step.substr(step.size() + 2) : event.step;
        load.failure += std::string(" (") + NtStatusName(event.status) + ")";
    }
    return load;
}

MachineConfig ConfigFrom(const ToolOptions& options) {
    MachineConfig config;
    config.stateDirectory = options.stateDirectory;
    config.registryImports = options.registryImports;
    config.clock = options.clock;
    config.speed = options.speed;
    config.pacingQuantumMicroseconds = options.pacingQuantumMicroseconds;
    config.processors = options.processors;
    config.hostProcessors = options.hostProcessors;
    config.windows = options.windows;
    config.recordBugChecks = true;
    config.reinstallDrivers = options.reinstall;
    config.drivers[0].image = options.driverImage;
    // The slots do not depend on how many cards are fitted at boot, so a card left out then still
    // has a slot for a later insert.
    config.pciSlots = kMaxCards;
    // Only the first options.cards entries are fitted; Perform() takes a card inserted later from
    // the same array.
    config.cards.assign(options.card, options.card + options.cards);
    return config;
}

void Report(Machine& machine, const std::string& heading) {
    std::cout << "== " << heading << " (t=" << Seconds(machine.Now()) << ")\n"
              << machine.DeviceTree() << CardStatesReport(machine, u"hcx824")
              << PublishedNamesReport(u"hcx824") << CardsReport(machine) << std::flush;
}

// Prints the plug-and-play steps logged from `first` on.
void PrintSteps(Machine& machine, std::size_t first) {
    // The loop walks its own copy of the log.
    const std::vector<PnpEvent> log = machine.PnpLog();
    for (std::size_t index = first; index < log.size(); ++index)
        std::cout << "    " << log[index].step << " " << NtStatusName(log[index].status) << "\n";
}

void Perform(Machine& machine, const ToolOptions& options, const TimedAction& action) {
    const int slot = static_cast<int>(action.card); // card K sits in slot K
    // The length of the log before the action marks where its own steps begin, so PrintSteps() at
    // the end leaves out the older ones.
    const std::size_t first = machine.PnpLog().size();
    std::cout << "t=" << Seconds(machine.Now()) << ": ";
    if (action.kind == TimedAction::Kind::Pull) {
        // An action that does not fit the state of the slot is reported and skipped; the run goes
        // on.
        if (!machine.CardIn(slot)) {
            std::cout << "card " << action.card << " is not in its slot\n";
            return;
        }
        machine.PullCard(slot);
        std::cout << "card " << action.card << " pulled\n";
    } else {
        // A negative result means that the slot is occupied. The card goes in with the
        // configuration the options gave it, also after a pull.
        if (machine.InsertCard(options.card[slot], slot) < 0) {
            std::cout << "the slot of card " << action.card << " is taken\n";
            return;
        }
        std::cout << "card " << action.card << " inserted, " << DeviceStateName(machine.Status(slot).state)
                  << "\n";
    }
    PrintSteps(machine, first);
}

// The runs of wavetool, each a program in a user process of its own,
// started together after the boot.
class WaveRuns {
public:
    // Each slot is allocated on its own because its thread keeps a plain pointer to it, which must
    // survive the growth of the vector. The arguments are copied into the thread's function, so it
    // does not depend on the caller's list.
    void Start(const std::vector<WaveRun>& runs) {
        for (const WaveRun& run : runs) {
            auto slot = std::make_unique<Slot>();
            ntemu::ProcessOptions process;
            process.imageName = "wavetool.exe";
            slot->process = ntemu::CreateUserProcess(process);
            std::string line = "== wavetool";
            for (const std::string& argument : run.arguments)
                line += " " + argument;
            std::cout << line << "\n" << std::flush;
            Slot* running = slot.get();
            slot->thread = ntemu::EmulatedThread(
                slot->process,
                [this, running, arguments = run.arguments] {
                    running->status = wavetool::Run(arguments, stdout, &stop_);
                    std::fflush(stdout);
                    // The program's exit, as far as the multimedia layer is concerned.
                    winmmemu::DetachProcess();
                    // Set last, after the status and the detach, so that a run seen as done has
                    // nothing left to do.
                    running->done = true;
                },
                "wavetool");
            slots_.push_back(std::move(slot));
        }
    }
    bool Active() const { return !slots_.empty(); }
    // True also for an empty list, which is why Run() asks Active() first; otherwise a run without
    // wave programs and without an end would stop at once.
    bool AllDone() const {
        return std::all_of(slots_.begin(), slots_.end(), [](const auto& slot) { return slot->done.load(); });
    }
    // Asks the runs still going to stop, waits for them and ends their
    // processes; the number that failed.
    int Finish() {
        // Raised before the first join so that all runs stop together.
        stop_ = true;
        int failed = 0;
        for (auto& slot : slots_) {
            // The status is a plain int written by the thread, so it may be read only after this
            // join.
            slot->thread.join();
            // Aliases the multimedia layer did not load, with the reason.
            for (const auto& event : winmmemu::WaveDriverEvents())
                if (event.processId == ntemu::ProcessIdOf(slot->process) && !event.loaded)
                    std::cout << "wavetool: the wave driver \"" << event.alias << "\" = \"" << event.value
                              << "\" was " << event.outcome << "\n";
            // Ended after the loop above, which needs the process to find its driver events by
            // process ID.
            ntemu::EndProcess(slot->process, STATUS_SUCCESS);
            // The comparison adds 1 for a run with a nonzero status and 0 otherwise.
            failed += slot->status != 0;
        }
        slots_.clear();
        return failed;
    }

private:
    struct Slot {
        PEPROCESS process = nullptr;
        ntemu::EmulatedThread thread;
        // Atomic because AllDone() polls it from the main thread while the run is still going.
        std::atomic<bool> done{false};
        int status = 0;
    };
    std::vector<std::unique_ptr<Slot>> slots_;
    std::atomic<bool> stop_{false};
};

// Runs until the end (or Ctrl-C, or the end of the wave runs when no end
// was given), performing the timed actions on the way.
void Run(Machine& machine, const ToolOptions& options, const WaveRuns& waves) {
    // 2.5 seconds become 25,000,000 ticks. Without an end the largest value is used, so that the
    // next action is always the smaller target.
    const ULONGLONG end = options.seconds ? static_cast<ULONGLONG>(*options.seconds * kTicksPerSecond)
                                          : ~0ULL; // ~0: until Ctrl-C
    // The actions are taken from front to back, so they must be in order of time; one listed
    // behind a later action would wait for it.
    std::size_t next = 0;
    while (!interrupted) {
        if (!options.seconds && waves.Active() && waves.AllDone())
            break;
        ULONGLONG target = end;
        if (next < options.actions.size())
            target = std::min(target, options.actions[next].at100ns);
        const ULONGLONG now = machine.Now();
        if (now >= target) {
            // A due action goes before the end, so one timed exactly at the end is still
            // performed. Only one is done per pass and the clock is read again, which lets several
            // actions at the same time follow each other.
            if (next < options.actions.size() && options.actions[next].at100ns <= now) {
                Perform(machine, options, options.actions[next++]);
                continue;
            }
            break; // the end
        }
        ULONGLONG step = target - now;
        // A virtual clock without wave runs can go to the target in one call. In the other cases
        // the step is at most 0.1 s, so that an interrupt or the end of the last wave run is
        // noticed soon.
        if (options.clock != ntemu::ClockMode::Virtual || waves.Active())
            step = std::min(step, kRealClockSlice);
        machine.RunFor(step);
    }
    if (interrupted)
        std::cout << "\ninterrupted at t=" << Seconds(machine.Now()) << "\n";
}

} // namespace

int BadOption(const std::string& error) {
    std::cerr << "hcx824-machine: " << error << "\nTry 'hcx824-machine --help' for the options.\n";
    return kExitBadOption;
}

// Pulls and inserts timed after the end of the run are not done.
void WarnOfActionsAfterTheEnd(const ToolOptions& options) {
    if (!options.seconds)
        return;
    // Converted just as in Run(), so that both agree on the last tick. An action exactly at the
    // end gets no warning, since it is performed.
    const auto end = static_cast<ULONGLONG>(*options.seconds * kTicksPerSecond);
    for (const auto& action : options.actions)
        if (action.at100ns > end)
            std::cerr << "hcx824-machine: warning: "
                      << (action.kind == TimedAction::Kind::Pull ? "--pull " : "--insert ") << action.card
                      << "@" << Seconds(action.at100ns) << " comes after the end of the run (--seconds "
                      << Seconds(end) << " from power-on) and is not done\n";
}

int main(int argc, char** argv) {
    const ParseResult parsed = ParseOptions(std::vector<std::string>(argv + 1, argv + argc));
    if (!parsed.error.empty())
        return BadOption(parsed.error);
    const ToolOptions& options = parsed.options;
    if (options.help) {
        std::cout << Usage();
        return kExitClean;
    }
    const bool virtualClock = options.clock == ntemu::ClockMode::Virtual;
    // With neither an end nor a wave run to finish, nothing but an interrupt would stop the loop.
    if (virtualClock && !options.seconds && options.waveRuns.empty())
        return BadOption("--virtual-clock needs --seconds or a wave run (the virtual clock runs as fast as it can)");
    WarnOfActionsAfterTheEnd(options);

    // Declared before the audio programs and the wave runs, so it is destroyed after them.
    Machine machine(ConfigFrom(options));
    const BootResult boot = machine.Boot();
    if (!boot.ok) {
        std::cerr << "hcx824-machine: the machine did not boot: " << boot.error << "\n";
        return ExitStatusOf(boot.failure);
    }
    // Installed after the boot, so an interrupt during the boot still ends the tool in the default
    // way.
    std::signal(SIGINT, OnInterrupt);
    std::signal(SIGTERM, OnInterrupt);
    char clock[48];
    // The virtual clock's format has no %g, and the speed passed with it is ignored.
    std::snprintf(clock, sizeof clock,
                  virtualClock ? "virtual clock"
                  : options.clock == ntemu::ClockMode::Real ? "real clock at %g x"
                                                            : "paced clock at %g x",
                  options.speed);
    std::cout << "Booted the emulated PC with " << options.cards << " card(s), " << clock << ", state in "
              << (options.stateDirectory.empty() ? DefaultStateDirectory() : options.stateDirectory).string()
              << "\n";
    if (const std::vector<int> host = ntemu::MachineHostProcessors(); !host.empty()) {
        std::cout << "Its threads run on host processor" << (host.size() > 1 ? "s " : " ");
        for (size_t i = 0; i < host.size(); ++i)
            std::cout << (i ? ", " : "") << host[i];
        std::cout << "\n";
    }
    for (const auto& file : options.registryImports)
        std::cout << "Imported " << file.string() << " into the registry\n";
    PrintSteps(machine, 0);
    Report(machine, "after boot");

    AudioPrograms audio;
    audio.Start(options);
    WaveRuns waves;
    waves.Start(options.waveRuns);
    Run(machine, options, waves);
    // The audio programs are joined before their report is read, and the wave runs are finished
    // before the second machine report, which thus shows the cards with the tool's streams ended.
    audio.Stop();
    if (!audio.Empty())
        std::cout << audio.Report();
    const int wavesFailed = waves.Finish();
    Report(machine, "before shutdown");
    std::cout << MessageBoxesReport(win32emu::MessageBoxCalls()) << std::flush;
    // Read before the shutdown, so steps logged by the shutdown itself do not count.
    const DriverLoad load = DriverLoadOf(machine);

    const ShutdownReport report = machine.Shutdown();
    std::cout << "== shutdown\n";
    for (const std::string& fault : report.userFaults)
        std::cout << "a user program ended: " << fault << "\n";
    std::cout << report.Describe();
    // The first failure in this order decides the exit status. The registry comes first because
    // the closing messages further down say that it is saved.
    if (!NT_SUCCESS(report.registrySave))
        return kExitRegistryNotSaved;
    if (wavesFailed) {
        std::cout << wavesFailed << " wave run(s) failed\n";
        // Repeated on the error stream, so it is still seen when the normal output goes to a file.
        std::cerr << "hcx824-machine: " << wavesFailed << " wave run(s) failed\n";
        return kExitWaveRunFailed;
    }
    if (!report.Clean())
        return kExitDriverLeftovers;
    if (!load.loaded) {
        const std::string reason = load.attempted ? load.failure : "no card needed it";
        std::cout << "the driver was not loaded: " << reason << "; the registry is saved\n";
        if (load.attempted) {
            std::cerr << "hcx824-machine: the driver " << kService << " did not load: " << reason << "\n";
            return kExitDriverNotLoaded;
        }
        return kExitClean;
    }
    // Reached only with a driver that did load, but an earlier or later failed attempt still makes
    // the run fail.
    if (!load.failure.empty()) {
        std::cout << "clean; the registry is saved; but the driver failed to load once: " << load.failure
                  << "\n";
        std::cerr << "hcx824-machine: the driver " << kService << " failed to load: " << load.failure << "\n";
        return kExitDriverNotLoaded;
    }
    std::cout << "clean: the driver left nothing behind; the registry is saved\n";
    return kExitClean;
}
