// The card's faces: the bus interface the PC maps, the knobs and the observation API of the test
// side, and the machine-level buses. Every entry takes the machine's lock and brings the cards
// up to the machine time first.
#include "card/card.h"

#include "card_core.h"
#include "machine.h"

#include <random>
#include <stdexcept>

namespace card {

// ---------------------------------------------------------------------------------------------
// Card

namespace {

// Shared by both constructors. knobs_ and observer_ are built from *core_, so core_ has to be
// initialised before them, and by then the core is already attached to its machine.
std::shared_ptr<CardCore> make_core(CardHost& host, std::shared_ptr<Machine> machine,
                                    const CardConfig& config) {
    auto core = std::make_shared<CardCore>(host, machine, config.identity, config.conditions);
    // The core can be given its own shared_ptr only once make_shared has returned, so its
    // constructor cannot do this.
    core->set_self(core);
    // One lock spans attaching and refreshing the clocks, so another thread that takes this mutex
    // never finds the new card on the machine with the clocks not yet refreshed.
    std::lock_guard lock(machine->mutex);
    machine->attach(core.get(), config.slot);
    machine->refresh_clocks(host.now());
    return core;
}

} // namespace

// A card built without buses gets a Machine of its own, so it shares neither a mutex nor the sync
// and TDM buses with another card.
Card::Card(CardHost& host, CardConfig config)
    : core_(make_core(host, std::make_shared<Machine>(), config)), knobs_(*core_), observer_(*core_) {}

Card::Card(CardHost& host, CardBuses& buses, CardConfig config)
    : core_(make_core(host, buses.machine(), config)), knobs_(*core_), observer_(*core_) {}

// Tears down in the reverse sense of make_core. Pending events are cancelled first, then the core
// leaves the machine, and the clocks are refreshed last so that they are worked out without this
// card.
Card::~Card() {
    Machine& machine = core_->machine();
    {
        std::lock_guard lock(machine.mutex);
        core_->cancel_events();
        core_->cancel_step_events();
        machine.detach(core_.get());
        machine.refresh_clocks(core_->host().now());
    }
    // The line is lowered only if this card still holds it asserted. This is done after the lock's
    // scope has ended, so the host is called without the machine's mutex held by this function.
    if (core_->line_level())
        core_->host().set_interrupt_line(false);
}

// The read runs as a callback inside Machine::access, which supplies the time and passes the value
// back. quiet_access is evaluated before access is entered, from the offset and the direction
// alone (false for a read, true for a write).
std::uint32_t Card::read_register(std::uint32_t offset) {
    return core_->machine().access(
        *core_, [&](Ticks now) { return core_->read_register(offset, now); }, CardCore::quiet_access(offset, false),
        true);
}

void Card::write_register(std::uint32_t offset, std::uint32_t value) {
    core_->machine().access(
        *core_, [&](Ticks now) { core_->write_register(offset, value, now); }, CardCore::quiet_access(offset, true));
}

// Returns a copy taken under the lock alone. No access is made, so asking for the identity does
// not advance the card.
PciIdentity Card::pci_identity() const {
    std::lock_guard lock(core_->machine().mutex);
    PciIdentity identity = core_->identity_;
    // Unless the override is on, the stored revision is replaced by that of the firmware loader.
    // An identity set with revision 0x05 and no override therefore reports whatever
    // firmware().revision() gives, not 0x05.
    if (!core_->revision_overridden_)
        identity.revision = core_->firmware().revision();
    return identity;
}

PciResources Card::pci_resources() const {
    std::lock_guard lock(core_->machine().mutex);
    return core_->resources_;
}

// The resources are only stored for the next pci_resources() call; nothing in the running card is
// changed here.
void Card::set_pci_resources(const PciResources& resources) {
    std::lock_guard lock(core_->machine().mutex);
    core_->resources_ = resources;
}

void Card::power_cycle() {
    core_->machine().access(*core_, [&](Ticks now) { core_->power_cycle(now); });
}

int Card::slot() const {
    return core_->slot();
}

// ---------------------------------------------------------------------------------------------
// Knobs

CardConditions CardKnobs::conditions() const {
    std::lock_guard lock(core_.machine().mutex);
    return core_.conditions_;
}

void CardKnobs::configure(const std::function<void(CardConditions&)>& change) {
    core_.machine().access(core_, [&](Ticks now) {
        // The copy has to be taken before the callback edits conditions_ in place, because
        // apply_conditions is given both the old and the new state.
        const CardConditions previous = core_.conditions_;
        change(core_.conditions_);
        // The block interval is kept at 1 or more whatever the callback stored: 0 becomes 1, 5
        // stays 5.
        core_.conditions_.deliver_every_nth_block = std::max(1u, core_.conditions_.deliver_every_nth_block);
        core_.apply_conditions(now, previous);
    });
}

void CardKnobs::set_word_clock(double hz) {
    core_.machine().access(core_, [&](Ticks) { core_.set_word_clock(hz); });
}

void CardKnobs::set_aes_input_rate(double hz) {
    core_.machine().access(core_, [&](Ticks) { core_.set_aes_rate(hz); });
}

// The flag given to schedule_frequency_steps picks the clock: true for the word clock, false for
// the AES input rate.
void CardKnobs::schedule_word_clock(std::vector<FrequencyStep> steps) {
    core_.machine().access(core_, [&](Ticks) { core_.schedule_frequency_steps(true, std::move(steps)); });
}

void CardKnobs::schedule_aes_input_rate(std::vector<FrequencyStep> steps) {
    core_.machine().access(core_, [&](Ticks) { core_.schedule_frequency_steps(false, std::move(steps)); });
}

void CardKnobs::connect_input(PhysicalInput input, std::shared_ptr<SignalSource> source) {
    core_.machine().access(core_, [&](Ticks) {
        (input == PhysicalInput::Analog ? core_.ports().analog_in : core_.ports().aes_in) = std::move(source);
    });
}

// The enumerator's value is used directly as the index, so the order of PhysicalOutput and that of
// the outputs array have to stay in step.
void CardKnobs::connect_output(PhysicalOutput output, std::shared_ptr<SignalSink> sink) {
    core_.machine().access(core_,
                           [&](Ticks) { core_.ports().outputs[std::size_t(output)] = std::move(sink); });
}

void CardKnobs::set_dat_marker_source(DatMarkerSource source) {
    core_.machine().access(core_, [&](Ticks) { core_.ports().marker = std::move(source); });
}

void CardKnobs::inject_status_events(std::uint32_t bits, bool assert_line) {
    core_.machine().access(core_, [&](Ticks) { core_.inject_status_events(bits, assert_line); });
}

void CardKnobs::drop_next_interrupts(std::uint32_t count) {
    core_.machine().access(core_, [&](Ticks) { core_.drop_next_interrupts(count); });
}

void CardKnobs::inject_spurious_interrupt() {
    core_.machine().access(core_, [&](Ticks) { core_.inject_spurious_interrupt(); });
}

void CardKnobs::set_input_overload(bool on) {
    core_.machine().access(core_, [&](Ticks) { core_.set_input_overload(on); });
}

void CardKnobs::lose_registers(bool full_power_loss) {
    core_.machine().access(core_, [&](Ticks now) { core_.lose_registers(now, full_power_loss); });
}

// With override_revision false the revision is still stored, but pci_identity() does not report
// it. A later call with true is needed to make a chosen revision visible.
void CardKnobs::set_pci_identity(const PciIdentity& identity, bool override_revision) {
    std::lock_guard lock(core_.machine().mutex);
    core_.identity_ = identity;
    core_.revision_overridden_ = override_revision;
}

void CardKnobs::set_peak_word(unsigned word, std::uint16_t value) {
    core_.machine().access(core_, [&](Ticks) { core_.peaks().set_word(word, value); });
}

void CardKnobs::pin_peak_word(unsigned word, std::uint16_t value) {
    core_.machine().access(core_, [&](Ticks) { core_.peaks().pin_word(word, value); });
}

void CardKnobs::unpin_peak_word(unsigned word) {
    core_.machine().access(core_, [&](Ticks) { core_.peaks().unpin_word(word); });
}

void CardKnobs::with_firmware_loader(const std::function<void(FirmwareLoader&)>& change) {
    core_.machine().access(core_, [&](Ticks) {
        change(core_.firmware());
        // The callback changed the loader itself, so its configuration is copied back. Otherwise
        // conditions() would report the old firmware settings, and a later configure() would start
        // from them.
        core_.conditions_.firmware = core_.firmware().config();
    });
}

// Gives steps + 1 entries, both ends included. From 0 over 100 ticks, 44100 to 48000 Hz in 2 steps
// gives 44100 at 0, 46050 at 50 and 48000 at 100. A step count of 0 is taken as 1, which leaves
// just the two ends.
std::vector<FrequencyStep> frequency_ramp(Ticks from, Ticks duration, double start_hz, double end_hz,
                                          unsigned steps) {
    std::vector<FrequencyStep> profile;
    steps = std::max(1u, steps);
    for (unsigned i = 0; i <= steps; ++i)
        profile.push_back(
            {from + duration * Ticks(i) / Ticks(steps), start_hz + (end_hz - start_hz) * i / steps});
    return profile;
}

// Each entry is drawn around the nominal hz, not around the previous entry, so the error does not
// build up: 48000 Hz with 100 ppm stays within 4.8 Hz either way. The same seed repeats the same
// profile on a given standard library. ppm must not be negative, since the distribution needs its
// lower bound at or below its upper one.
std::vector<FrequencyStep> frequency_jitter(Ticks from, Ticks duration, double hz, double ppm, unsigned steps,
                                            std::uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> offset(-ppm, ppm);
    std::vector<FrequencyStep> profile;
    steps = std::max(1u, steps);
    // Stops one short of steps, unlike the ramp, because the entry at from + duration is the one
    // added below that returns to the nominal rate.
    for (unsigned i = 0; i < steps; ++i)
        profile.push_back({from + duration * Ticks(i) / Ticks(steps), hz * (1.0 + offset(random) * 1e-6)});
    profile.push_back({from + duration, hz});
    return profile;
}

// Two entries: 0 Hz at the start, then hz again once the duration is over.
std::vector<FrequencyStep> frequency_dropout(Ticks at, Ticks duration, double hz) {
    return {{at, 0.0}, {at + duration, hz}};
}

// ---------------------------------------------------------------------------------------------
// Observation (each view first brings the card up to the machine time)

namespace {

// The plain auto return type drops references, so a view's result reaches the caller as a value
// that later accesses to the card cannot change.
template <class View> auto observe(CardCore& core, View&& view) {
    return core.machine().access(core, std::forward<View>(view));
}

} // namespace

std::vector<RegisterAccess> CardObserver::register_log() const {
    return observe(core_, [&](Ticks) { return core_.log().in_order(); });
}

std::vector<RegisterAccess> CardObserver::register_writes(std::uint32_t offset) const {
    return observe(core_, [&](Ticks) {
        std::vector<RegisterAccess> writes;
        for (const RegisterAccess& access : core_.log().in_order())
            if (access.write && access.offset == offset)
                writes.push_back(access);
        return writes;
    });
}

std::optional<RegisterAccess> CardObserver::last_write(std::uint32_t offset) const {
    return observe(core_, [&](Ticks) -> std::optional<RegisterAccess> {
        // The log keeps one last write per 32-bit register, so 0xB8 is slot 46. An offset outside
        // the window or between registers gives no value instead of a wrong slot.
        if (offset >= reg::kWindowSize || offset % 4 != 0)
            return std::nullopt;
        return core_.log().last_write[offset / 4];
    });
}

void CardObserver::clear_register_log() const {
    observe(core_, [&](Ticks) { core_.log().clear(); });
}

void CardObserver::set_register_log_capacity(std::size_t entries) const {
    // Changing the capacity also drops the entries logged so far, so the log afterwards holds only
    // accesses made under the new limit.
    observe(core_, [&](Ticks) {
        core_.log().clear();
        core_.log().capacity = entries;
    });
}

std::uint32_t CardObserver::register_value(std::uint32_t offset) const {
    return observe(core_, [&](Ticks) { return core_.register_value(offset); });
}

std::uint32_t CardObserver::latched_status_events() const {
    return observe(core_, [&](Ticks) { return core_.latched_status(); });
}

bool CardObserver::interrupt_line() const {
    return observe(core_, [&](Ticks) { return core_.line_level(); });
}

DmaSnapshot CardObserver::dma() const {
    return observe(core_, [&](Ticks) { return core_.dma_snapshot(); });
}

ClockSnapshot CardObserver::clock() const {
    return observe(core_, [&](Ticks) { return core_.clock_snapshot(); });
}

CounterSnapshot CardObserver::counters() const {
    return observe(core_, [&](Ticks now) { return core_.counter_snapshot(now); });
}

RateWordChecks CardObserver::rate_word_checks() const {
    return observe(core_, [&](Ticks) { return core_.rate_word_checks(); });
}

std::uint64_t CardObserver::unsynchronised_aes_frames() const {
    return observe(core_, [&](Ticks) { return core_.unsynchronised_aes_frames(); });
}

bool CardObserver::src_path_active() const {
    return observe(core_, [&](Ticks) { return core_.src_path_active(); });
}

std::vector<Diagnostic> CardObserver::diagnostics() const {
    return observe(core_, [&](Ticks) { return core_.diagnostics(); });
}

std::uint64_t CardObserver::diagnostic_count(DiagnosticKind kind) const {
    return observe(core_, [&](Ticks) { return core_.diagnostic_count(kind); });
}

// The callback is empty: the access is made only for its effect of bringing the card up to the
// machine time.
void CardObserver::catch_up() const {
    observe(core_, [](Ticks) {});
}

// Returns a reference to the live object, not a copy as the observe() views do. It is current as
// of this call; later accesses can change what it shows, and it must not be used after the card is
// gone.
const ConverterBus& CardObserver::converter_bus() const {
    catch_up();
    return core_.converter_bus();
}

const MixerDsp& CardObserver::dsp() const {
    catch_up();
    return core_.dsp();
}

const PeakMeters& CardObserver::peak_meters() const {
    catch_up();
    // core_ is not const even in this const method, so the cast limits the call to what a const
    // core offers, while the knobs use peaks() to change words.
    return static_cast<const CardCore&>(core_).peaks();
}

const FirmwareLoader& CardObserver::firmware_loader() const {
    catch_up();
    return static_cast<const CardCore&>(core_).firmware();
}

// ---------------------------------------------------------------------------------------------
// Buses

CardBuses::CardBuses() : machine_(std::make_shared<Machine>()) {}

CardBuses::~CardBuses() = default;

// Takes the lock without advancing the machine, so the state is that of the last access and may
// lie behind the host's clock.
SyncBusState CardBuses::sync_bus() const {
    std::lock_guard lock(machine_->mutex);
    return machine_->sync_state();
}

TdmBusState CardBuses::tdm_bus() const {
    std::lock_guard lock(machine_->mutex);
    return machine_->tdm_state();
}

void CardBuses::set_quiet_access_shortcut(bool on) {
    std::lock_guard lock(machine_->mutex);
    machine_->quiet_shortcut = on;
}

// This counter and the two after it are read under the lock alone, not through access(), so
// reading them does not disturb what they count.
std::uint64_t CardBuses::quiet_accesses() const {
    std::lock_guard lock(machine_->mutex);
    return machine_->quiet_accesses;
}

std::uint64_t CardBuses::settled_accesses() const {
    std::lock_guard lock(machine_->mutex);
    return machine_->settled_accesses;
}

std::uint64_t CardBuses::caught_up_reads() const {
    std::lock_guard lock(machine_->mutex);
    return machine_->caught_up_reads;
}

// The range is checked before the lock is taken, so a refused value changes nothing. The message
// spells out the limit and has to follow kMaxTdmLatency.
void CardBuses::set_tdm_latency(std::uint32_t frames) {
    if (frames < 1 || frames > kMaxTdmLatency)
        throw std::invalid_argument("TDM latency must be 1-256 frames");
    std::unique_lock lock(machine_->mutex);
    // Time up to now is run with the old latency before the new one is stored. The time comes from
    // the first card's host, so cards sharing these buses need hosts that agree on it. With no
    // cards there is no clock to ask and the step is skipped.
    if (!machine_->cards().empty())
        machine_->advance(machine_->cards().front()->host().now(), false);
    machine_->tdm_latency = frames;
}

void CardBuses::connect_tdm_source(unsigned channel, std::shared_ptr<SignalSource> source) {
    if (channel >= kTdmChannels)
        throw std::invalid_argument("TDM bus channel out of range");
    // As with the latency, the machine is first advanced with the old source, so the new one takes
    // effect from the present moment.
    std::unique_lock lock(machine_->mutex);
    if (!machine_->cards().empty())
        machine_->advance(machine_->cards().front()->host().now(), false);
    machine_->tdm[channel].external = std::move(source);
    // The lowest possible value lies before every frame, so the progress of the previous source is
    // not carried over to the new one.
    machine_->tdm[channel].external_rendered = INT64_MIN;
    // Counted after the assignment, so that the count sees the channel's new source.
    machine_->count_tdm_devices();
}

} // namespace card
