// Parsing the machine tool's command line into its options; every bad
// argument is an error that names it.
#include "options.h"

#include <card/signals.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace machine::tool {

namespace {

// Accepts the text only when the number spans it whole, so "2x" fails because parsing stops before
// the end. An exponent such as "1e3" is taken, and a leading minus is too, which leaves the sign
// to the callers' range checks.
std::optional<double> Number(const std::string& text) {
    if (text.empty())
        return std::nullopt;
    double value = 0;
    const char* end = text.data() + text.size();
    auto [at, error] = std::from_chars(text.data(), end, value);
    // from_chars also reads "inf" and "nan". Dropping them here matters because NaN makes
    // comparisons false, so a caller's test such as "< 0.01 or > 1000" would let it through.
    if (error != std::errc() || at != end || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// Digits only: from_chars takes no sign for an unsigned type, no leading space and, in base 16, no
// "0x", and a number too large for unsigned is reported as an error. Empty text gives nullopt as
// well.
std::optional<unsigned> Whole(const std::string& text, int base = 10) {
    unsigned value = 0;
    const char* end = text.data() + text.size();
    auto [at, error] = std::from_chars(text.data(), end, value, base);
    if (text.empty() || error != std::errc() || at != end)
        return std::nullopt;
    return value;
}

// "2s", "2.5s", "500ms" or "2": emulated time in 100 ns units.
std::optional<ULONGLONG> Time(std::string text) {
    double scale = 1.0;
    // "ms" has to be tested before "s", since "500ms" ends in both and cutting only the "s" would
    // leave "500m", which is no number. The size tests keep at least one character in front of the
    // unit.
    if (text.size() > 2 && text.ends_with("ms")) {
        scale = 1e-3;
        text.resize(text.size() - 2);
    } else if (text.size() > 1 && text.ends_with("s")) {
        text.resize(text.size() - 1);
    }
    const auto value = Number(text);
    // The limit applies to seconds after scaling, so "1000000s" and "1000000000ms" are both the
    // largest accepted. That caps the result at 1e13 units, far inside 64 bits.
    if (!value || *value < 0 || *value * scale > 1e6)
        return std::nullopt;
    // Seconds times 1e7 gives 100 ns units, rounded to the nearest: "500ms" is 500 * 0.001 * 1e7 =
    // 5,000,000 and "2.5s" is 25,000,000. A positive time below half a unit becomes 0.
    return static_cast<ULONGLONG>(std::llround(*value * scale * 1e7));
}

// A source: "sine:FREQ[:DBFS]", "wav:PATH[:loop]" or "silence".
std::shared_ptr<card::SignalSource> Source(const std::string& text, std::string* error) {
    if (text == "silence")
        return card::make_silence();
    if (text.rfind("sine:", 0) == 0) {
        const std::string rest = text.substr(5);
        const std::size_t colon = rest.find(':');
        // Without a second colon, substr(0, npos) is the whole rest, so "sine:1000" gives 1000 Hz
        // at the default of -6 dBFS, while "sine:1000:-20" gives -20. A colon with nothing after
        // it fails, because Number refuses empty text.
        const auto frequency = Number(rest.substr(0, colon));
        const auto dbfs =
            colon == std::string::npos ? std::optional<double>(-6.0) : Number(rest.substr(colon + 1));
        if (!frequency || *frequency <= 0 || !dbfs || *dbfs > 0) {
            *error =
                "a sine is sine:FREQUENCY[:DBFS] with a positive frequency and a level of 0 dBFS or less";
            return nullptr;
        }
        return card::make_sine_dbfs(*frequency, *dbfs);
    }
    if (text.rfind("wav:", 0) == 0) {
        std::string path = text.substr(4);
        // Only a trailing ":loop" is cut, so the path may hold other colons. The size test keeps a
        // path that is nothing but ":loop" as a file name instead of cutting it to nothing.
        const bool loop = path.size() > 5 && path.ends_with(":loop");
        if (loop)
            path.resize(path.size() - 5);
        // An exception from opening or reading the file is turned into an error text here, so a
        // bad path ends as a message about the option and does not escape the parser.
        try {
            return card::make_wav_source(path, loop);
        } catch (const std::exception& failure) {
            *error = std::string("cannot read the WAV file ") + failure.what(); // names the file
            return nullptr;
        }
    }
    *error = "a signal is sine:FREQUENCY[:DBFS], wav:FILE[:loop] or silence";
    return nullptr;
}

std::optional<card::PhysicalOutput> Output(const std::string& name) {
    static const std::pair<const char*, card::PhysicalOutput> outputs[] = {
        {"analog", card::PhysicalOutput::Analog}, {"aes", card::PhysicalOutput::Aes},
        {"tdm0", card::PhysicalOutput::Tdm0},     {"tdm1", card::PhysicalOutput::Tdm1},
        {"tdm2", card::PhysicalOutput::Tdm2},     {"tdm3", card::PhysicalOutput::Tdm3}};
    // The comparison is exact and case-sensitive: "AES" finds nothing and gives nullopt.
    for (const auto& [text, output] : outputs)
        if (name == text)
            return output;
    return std::nullopt;
}

// Whether the file can be created or written, found out by opening it for
// writing; a file that did not exist is removed again.
bool CanWriteFile(const std::string& path, std::string* error) {
    struct stat existing {};
    // Looked up before the open below, because once O_CREAT has run there is no telling whether
    // the file was there already, and that decides whether it is removed at the end.
    const bool existed = ::stat(path.c_str(), &existing) == 0;
    if (existed && S_ISDIR(existing.st_mode)) {
        *error = "it is a folder";
        return false;
    }
    // There is no O_TRUNC on purpose of the check: an existing recording keeps its contents even
    // if a later argument is refused and the machine does not start.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        *error = std::strerror(errno);
        return false;
    }
    ::close(fd);
    // Removes just what the probe itself created. Without the test a user's existing file would be
    // deleted by a mere check.
    if (!existed)
        ::unlink(path.c_str());
    return true;
}

// The Windows versions the driver is made for, each at its last service pack.
std::optional<WindowsVersion> WindowsVersionNamed(const std::string& name) {
    // Names match exactly and in lower case. The first three numbers are the major version, minor
    // version and build that Windows reports, so "xp" is 5.1.2600.
    if (name == "2000")
        return WindowsVersion{5, 0, 2195, u"Service Pack 4"};
    if (name == "xp")
        return WindowsVersion{5, 1, 2600, u"Service Pack 3"};
    if (name == "2003")
        return WindowsVersion{5, 2, 3790, u"Service Pack 2"};
    if (name == "vista")
        return WindowsVersion{6, 0, 6002, u"Service Pack 2"};
    return std::nullopt;
}

// The paced clock's longest quantum: the machine trails host time by up to a second.
constexpr ULONGLONG kMaxPacingQuantum100ns = 10'000'000;

// More host processors than any host has; more than the host allows are
// clamped at boot.
constexpr unsigned kMaxHostProcessors = 1024;

// The options that take a value.
constexpr std::string_view kValueOptions[] = {"--cards",     "--seconds",   "--speed",  "--processors",
                                              "--state-dir", "--driver",    "--import", "--pull",
                                              "--insert",    "--rev",       "--src",    "--word-clock",
                                              "--aes-rate",  "--analog-in", "--aes-in", "--capture",
                                              "--play",      "--record",   "--wave-play", "--wave-record",
                                              "--windows",   "--ks-play",  "--ks-record", "--pacing-quantum",
                                              "--host-processors"};

// Walks the arguments once, left to right. One splits off an option and its value, WithValue picks
// the handler, and each handler returns an empty string for success or the error text. A repeated
// option either replaces the earlier value or adds to a list, depending on its field.
class Parser {
public:
    // Keeps a reference, not a copy, so the vector must outlive the parser; do not pass a
    // temporary to a Parser that is kept in a variable.
    explicit Parser(const std::vector<std::string>& arguments) : arguments_(arguments) {}

    // Stops at the first error, leaving the options filled only up to that argument, so callers
    // must look at the error before using them. --help does not stop the loop: a bad argument
    // after it is still reported.
    ParseResult Run() {
        ParseResult result;
        while (index_ < arguments_.size() && result.error.empty())
            result.error = One(result.options);
        // Puts pulls and inserts in time order whatever order they were typed in. The sort is
        // stable, so two actions at the same instant keep their command-line order, and "--pull
        // 0@2s --insert 0@2s" pulls first.
        std::stable_sort(result.options.actions.begin(), result.options.actions.end(),
                         [](const TimedAction& a, const TimedAction& b) { return a.at100ns < b.at100ns; });
        return result;
    }

private:
    // "--name value" or "--name=value"; flags take no value.
    std::string One(ToolOptions& options) {
        // Needs index_ to be inside the vector, which Run's loop condition ensures. One call moves
        // the index by one argument, or by two when the value stands in the next one.
        std::string option = arguments_[index_++];
        std::optional<std::string> value;
        if (option.rfind("--", 0) == 0) {
            // Splits at the first "=" only, so "--word-clock=1=48000" becomes the option
            // "--word-clock" with the value "1=48000", whose own "=" is left for PerCard.
            const std::size_t equals = option.find('=');
            if (equals != std::string::npos) {
                value = option.substr(equals + 1);
                option.resize(equals);
            }
        }
        // Flags are handled before the table lookup and must not consume the next argument. Of the
        // two clock flags, the later one wins.
        if (option == "--help" || option == "-h" || option == "--virtual-clock" || option == "--real-clock" ||
            option == "--reinstall" || option == "--wave-list") {
            if (value)
                return option + " takes no value";
            if (option == "--virtual-clock")
                options.clock = ntemu::ClockMode::Virtual;
            else if (option == "--real-clock")
                options.clock = ntemu::ClockMode::Real;
            else if (option == "--reinstall")
                options.reinstall = true;
            else if (option == "--wave-list")
                options.waveRuns.push_back({{"list"}});
            else
                options.help = true;
            return {};
        }
        // Checked before a value is fetched, so a mistyped last argument is called unknown and not
        // said to lack a value. A new option with a value needs both an entry in this table and a
        // branch in WithValue.
        if (std::find(std::begin(kValueOptions), std::end(kValueOptions), option) == std::end(kValueOptions))
            return "unknown option " + option;
        // "--name=" counts as having a value, an empty one, and does not reach for the next
        // argument. In the other form the next argument is taken as it is, even if it begins with
        // "--".
        if (!value) {
            if (index_ >= arguments_.size())
                return option + " needs a value";
            value = arguments_[index_++];
        }
        return WithValue(option, *value, options);
    }

    // Gives a value to the branch for its option. Each branch checks first and stores after, so a
    // refused single value leaves its field as it was.
    std::string WithValue(const std::string& option, const std::string& value, ToolOptions& options) {
        if (option == "--cards") {
            const auto count = Whole(value);
            // 0 is accepted: the machine may boot without cards and have them inserted later.
            if (!count || *count > kMaxCards)
                return "--cards takes 0 to 4";
            options.cards = *count;
            return {};
        }
        if (option == "--seconds") {
            const auto time = Time(value);
            if (!time)
                return "--seconds takes a time from power-on up to 1000000s, such as 10, 2.5s or 500ms";
            // Goes through Time to share its units and limits, then back to seconds, so the stored
            // value is a multiple of 100 ns: "500ms" becomes 5,000,000 units and then 0.5.
            options.seconds = static_cast<double>(*time) / 1e7;
            return {};
        }
        if (option == "--speed") {
            const auto speed = Number(value);
            if (!speed || *speed < 0.01 || *speed > 1000)
                return "--speed takes a factor from 0.01 to 1000";
            options.speed = *speed;
            return {};
        }
        if (option == "--pacing-quantum") {
            const auto quantum = Time(value);
            if (!quantum || *quantum > kMaxPacingQuantum100ns)
                return "--pacing-quantum takes a time from 0 to 1s, such as 20ms";
            // Ten units of 100 ns make a microsecond, so "20ms" is 200,000 units and is stored as
            // 20,000. The one-second limit checked above keeps the result at 1,000,000 or less,
            // which fits a ULONG.
            options.pacingQuantumMicroseconds = static_cast<ULONG>(*quantum / 10);
            return {};
        }
        if (option == "--processors") {
            const auto count = Whole(value);
            if (!count || *count < 1 || *count > 32)
                return "--processors takes 1 to 32";
            options.processors = *count;
            return {};
        }
        if (option == "--host-processors") {
            const auto count = Whole(value);
            // Unlike --processors, 0 passes here, since it stands for every host processor.
            if (!count || *count > kMaxHostProcessors)
                return "--host-processors takes 0 (every one) to " + std::to_string(kMaxHostProcessors);
            options.hostProcessors = static_cast<ULONG>(*count);
            return {};
        }
        if (option == "--windows") {
            const std::optional<WindowsVersion> version = WindowsVersionNamed(value);
            if (!version)
                return "--windows takes 2000, xp, 2003 or vista";
            options.windows = *version;
            return {};
        }
        if (option == "--state-dir" || option == "--driver" || option == "--import") {
            // Reached with "--state-dir=" or an empty quoted argument, which would otherwise name
            // no place at all.
            if (value.empty())
                return option + " needs a path";
            // Relative to the current folder, as the user typed it.
            std::error_code error;
            // The error_code overload reports a failure through the variable and not by throwing a
            // filesystem error. The path need not exist; it is only made absolute, so a later
            // change of the current folder does not alter its meaning.
            const std::filesystem::path path = std::filesystem::absolute(value, error);
            if (error)
                return option + ": " + value + ": " + error.message();
            if (option == "--state-dir")
                options.stateDirectory = path;
            else if (option == "--driver")
                options.driverImage = path;
            else
                options.registryImports.push_back(path);
            return {};
        }
        if (option == "--pull" || option == "--insert")
            return Action(option, value, options);
        if (option == "--play" || option == "--ks-play")
            return Play(option, value, options);
        if (option == "--record" || option == "--ks-record")
            return Record(option, value, options);
        if (option == "--rev")
            return PerCard(option, value, options, [](CardSettings& card, const std::string& text) {
                // Base 16 without a prefix: "06" is 6 and "1f" is 31, while "0x06" is refused
                // because parsing stops at the "x". The bound of 0xFF is what makes the narrowing
                // to eight bits below lossless.
                const auto revision = Whole(text, 16);
                if (!revision || *revision > 0xFF)
                    return std::string("--rev takes a revision in hex, such as 06");
                card.revision = static_cast<std::uint8_t>(*revision);
                // The lambda's return type is deduced, so each of its returns has to be a
                // std::string; a bare literal in one of them would not compile.
                return std::string{};
            });
        if (option == "--src")
            return PerCard(option, value, options, [](CardSettings& card, const std::string& text) {
                // Here "1" alone is the setting for every card, and a card is named only with "=":
                // "1=0" means card 1 has no converter.
                if (text != "0" && text != "1")
                    return std::string("--src takes 1 (a sample-rate converter fitted) or 0");
                card.srcFitted = text == "1";
                return std::string{};
            });
        if (option == "--word-clock" || option == "--aes-rate")
            return PerCard(option, value, options, [&](CardSettings& card, const std::string& text) {
                const auto hz = Number(text);
                // 0 is valid and means no signal, so only negative values and those above 1 MHz
                // are refused.
                if (!hz || *hz < 0 || *hz > 1e6)
                    return option + " takes a frequency in Hz (0: no signal)";
                (option == "--word-clock" ? card.wordClockHz : card.aesInputHz) = *hz;
                return std::string{};
            });
        if (option == "--analog-in" || option == "--aes-in")
            return PerCard(option, value, options, [&](CardSettings& card, const std::string& text) {
                std::string error;
                // Runs once per card inside PerCard, so a signal given for every card is built
                // anew for each of them and no source object is shared between cards.
                auto source = Source(text, &error);
                if (!source)
                    return option + ": " + error;
                (option == "--analog-in" ? card.analogInput : card.aesInput) = std::move(source);
                return std::string{};
            });
        if (option == "--capture")
            return PerCard(option, value, options, [&](CardSettings& card, const std::string& text) {
                const std::size_t colon = text.find(':');
                const auto output = Output(text.substr(0, colon));
                // The missing colon has to be caught here, because colon + 1 would wrap to 0 below
                // and the whole text would be taken as the file name. Splitting at the first colon
                // lets the path contain more of them.
                if (!output || colon == std::string::npos || colon + 1 == text.size())
                    return std::string(
                        "--capture takes OUTPUT:FILE.wav, OUTPUT one of analog, aes, tdm0-tdm3");
                // Given for every card, each card captures into a file of its own: card 0
                // into the name given, card K into the name with "-cardK" before the extension.
                const auto index = static_cast<unsigned>(&card - options.card);
                // PerCard cuts off "K=", so text equal to value means no card was named.
                // "aes:out.wav" gives card 2 the file out-card2.wav, whereas "2=aes:out.wav" gives
                // it out.wav as typed.
                const std::string file = text == value && index > 0 ? card::path_with_suffix(text.substr(colon + 1), "-card" + std::to_string(index))
                                                                    : text.substr(colon + 1);
                std::string error;
                if (!CanWriteFile(file, &error))
                    return "--capture: cannot write " + file + ": " + error;
                // Appends, so several --capture options can record different outputs of one card.
                card.outputs.emplace_back(*output, std::make_shared<card::WavFileCapture>(file));
                return std::string{};
            });
        if (option == "--wave-play" || option == "--wave-record")
            return WaveRunOf(option, value, options);
        return "unknown option " + option;
    }

    // "DEV:FILE" to play, "DEV:FILE:SECONDS" to record (DEV an id or a name).
    std::string WaveRunOf(const std::string& option, const std::string& value, ToolOptions& options) {
        const bool play = option == "--wave-play";
        const std::size_t first = value.find(':');
        const std::size_t last = value.rfind(':');
        const std::string device = value.substr(0, first);
        if (play) {
            // Playing splits at the first colon only, so the file name may hold colons.
            const std::string file = first == std::string::npos ? "" : value.substr(first + 1);
            if (device.empty() || file.empty())
                return "--wave-play takes DEVICE:FILE.wav (DEVICE a wave-out id or name)";
            // Tests just that the file can be read. Its format is not looked at here, unlike
            // --play, which loads the WAV data while parsing.
            if (::access(file.c_str(), R_OK) != 0)
                return "--wave-play: cannot read " + file + ": " + std::strerror(errno);
            options.waveRuns.push_back({{"play", device, file}});
            return {};
        }
        // The file lies between the first and the last colon. In "0:take.wav:5" these are at 1 and
        // 10, so substr(2, 8) is "take.wav". With one colon or none, last is not greater than
        // first and the empty file leads to the usage message.
        const std::string file = last > first ? value.substr(first + 1, last - first - 1) : "";
        // A plain number of seconds without a unit: "5s" is no number, becomes 0.0 and is refused
        // below.
        const double seconds = last > first ? Number(value.substr(last + 1)).value_or(0.0) : 0.0;
        if (device.empty() || file.empty() || !(seconds > 0) || seconds > 3600)
            return "--wave-record takes DEVICE:FILE.wav:SECONDS (DEVICE a wave-in id or name, up to 3600 s)";
        std::string error;
        if (!CanWriteFile(file, &error))
            return "--wave-record: cannot write " + file + ": " + error;
        // Hands over the seconds as typed, not the parsed double, which served only for the range
        // check.
        options.waveRuns.push_back({{"record", device, file, value.substr(last + 1)}});
        return {};
    }

    // "K=VALUE" for card K (0-3), or VALUE for every card.
    template <typename Apply>
    std::string PerCard(const std::string& option, const std::string& value, ToolOptions& options,
                        Apply apply) {
        // Runs apply on the chosen cards' settings with the "K=" removed. The card is not compared
        // with --cards, which may come later on the line, and a slot empty at boot may still get a
        // card from --insert.
        std::string text = value;
        unsigned first = 0, last = kMaxCards - 1;
        const std::size_t equals = value.find('=');
        // Only a whole number before the "=" names a card. "wav:a=b.wav" has "wav:a" there, so the
        // text stays complete and goes to every card.
        if (equals != std::string::npos && Whole(value.substr(0, equals))) {
            const unsigned card = *Whole(value.substr(0, equals));
            // A number that is too large is an error and not part of the value, so "4=48000" is
            // refused instead of being applied to every card as odd text. The check also keeps the
            // index inside options.card.
            if (card >= kMaxCards)
                return option + ": cards are numbered 0 to 3";
            first = last = card;
            text = value.substr(equals + 1);
        }
        for (unsigned card = first; card <= last; ++card) {
            // The first failure ends the loop. Cards before it keep the new setting, which does no
            // harm as long as callers discard the options on error.
            std::string error = apply(options.card[card], text);
            if (!error.empty())
                return error;
        }
        return {};
    }

    // "K@TIME".
    std::string Action(const std::string& option, const std::string& value, ToolOptions& options) {
        // For "0@2s" the sign is at 1, giving card 0 and 20,000,000 units. Without an "@" both
        // parts become nullopt and share the one error message.
        const std::size_t at = value.find('@');
        const auto card = at == std::string::npos ? std::nullopt : Whole(value.substr(0, at));
        const auto time = at == std::string::npos ? std::nullopt : Time(value.substr(at + 1));
        if (!card || *card >= kMaxCards || !time)
            return option + " takes CARD@TIME, such as 0@2s (cards 0 to 3)";
        // Appended in command-line order; Run sorts the list once parsing has ended.
        options.actions.push_back(
            {option == "--pull" ? TimedAction::Kind::Pull : TimedAction::Kind::Insert, *card, *time});
        return {};
    }

    // "K:DEV:FILE": the card, its wave device and the rest of the text; false
    // when the two numbers are not there.
    static bool CardDeviceAndRest(const std::string& value, unsigned* card, unsigned* device, std::string* rest) {
        const std::size_t first = value.find(':');
        // The second search runs only if the first colon was found, because npos + 1 wraps to 0
        // and would restart at the beginning of the text.
        const std::size_t second = first == std::string::npos ? first : value.find(':', first + 1);
        if (second == std::string::npos)
            return false;
        // Checks only that both are numbers; their ranges and an empty rest are left to the
        // callers. "0:1:a:b.wav" gives 0, 1 and "a:b.wav". The outputs are written only when the
        // result is true.
        const auto k = Whole(value.substr(0, first));
        const auto d = Whole(value.substr(first + 1, second - first - 1));
        if (!k || !d)
            return false;
        *card = *k;
        *device = *d;
        *rest = value.substr(second + 1);
        return true;
    }

    // "K:DEV:FILE": wave-out device DEV of card K plays the WAV file
    // (--ks-play: the card's kernel-streaming filter DEV).
    std::string Play(const std::string& option, const std::string& value, ToolOptions& options) {
        PlayRequest play;
        std::string file;
        const bool ks = option == "--ks-play";
        if (!CardDeviceAndRest(value, &play.card, &play.device, &file) || file.empty())
            return ks ? "--ks-play takes CARD:FILTER:FILE.wav, such as 0:0:music.wav"
                      : "--play takes CARD:DEVICE:FILE.wav, such as 0:0:music.wav";
        // Ranges are checked before the filter name is made and the file read, so a wrong number
        // is reported without touching the file.
        if (play.card >= kMaxCards)
            return option + ": cards are numbered 0 to 3";
        if (ks && play.device >= kKsFilters)
            return "--ks-play: a card's filters are numbered 0 to 7";
        if (!ks && play.device >= kWaveOutDevices)
            return "--play: a card's wave-out devices are numbered 0 to 7";
        if (ks)
            play.ksFilter = KsFilterName(play.card, play.device);
        try {
            // Loads the whole file during parsing, so an unreadable one is an error before the
            // machine boots. The data is const and shared, so copying the request does not copy
            // the samples.
            play.wav = std::make_shared<const card::WavData>(card::read_wav_file(file));
        } catch (const std::exception& failure) {
            return option + ": cannot play " + file + ": " + failure.what();
        }
        // Tested after loading because the channel count is known only from the file; an empty
        // recording is refused for the same reason below.
        if (play.wav->channels > 2)
            return option + ": cannot play " + file + ": it has " + std::to_string(play.wav->channels) +
                   (ks ? " channels, and a filter's render pin takes one or two"
                       : " channels, and a wave-out device takes one or two");
        if (play.wav->samples.empty())
            return option + ": cannot play " + file + ": it holds no audio";
        play.file = file;
        options.plays.push_back(std::move(play));
        return {};
    }

    // "K:DEV:FILE:LENGTH[@RATE]": wave-in device DEV of card K records LENGTH
    // of audio into the WAV file, at RATE (default 48000 Hz).
    // (--ks-record: the card's kernel-streaming filter DEV).
    std::string Record(const std::string& option, const std::string& value, ToolOptions& options) {
        RecordRequest record;
        std::string rest;
        // The length follows the last colon, so the file name between it and the device number may
        // itself contain colons.
        const std::size_t last = value.rfind(':');
        const bool ks = option == "--ks-record";
        const char* form = ks ? "--ks-record takes CARD:FILTER:FILE.wav:SECONDS[@RATE], such as 0:0:take.wav:2s"
                              : "--record takes CARD:DEVICE:FILE.wav:SECONDS[@RATE], such as 0:0:take.wav:2s@48000";
        if (!CardDeviceAndRest(value, &record.card, &record.device, &rest) || last == std::string::npos)
            return form;
        // Takes the length and its colon off the end of rest. For "0:1:take.wav:2s@48000" rest has
        // 17 characters and the tail 21 - 12 = 9, leaving 8 for "take.wav".
        const std::size_t fileLength = rest.size() - (value.size() - last);
        // If the length is missing, the last colon is the one before the file, the tail is longer
        // than rest and the unsigned subtraction above has wrapped. This test comes before the
        // result is used: "0:1:take.wav" compares 8 with 9.
        if (rest.size() < value.size() - last || fileLength == 0)
            return form;
        const std::string file = rest.substr(0, fileLength);
        std::string length = value.substr(last + 1);
        // Looks for "@" in the length part only, so the file name may contain one. Without a rate,
        // RecordRequest's default of 48000 stays.
        const std::size_t at = length.find('@');
        if (at != std::string::npos) {
            const auto rate = Whole(length.substr(at + 1));
            if (!rate || *rate < 8000 || *rate > 192000)
                return option + ": the rate is a whole number of Hz from 8000 to 192000";
            record.rate = *rate;
            length.resize(at);
        }
        const auto time = Time(length);
        // Also refuses a positive length so small that Time rounded it to 0.
        if (!time || *time == 0)
            return option + ": the length is a time of more than 0, such as 2, 2.5s or 500ms";
        if (record.card >= kMaxCards)
            return option + ": cards are numbered 0 to 3";
        if (ks && record.device >= kKsFilters)
            return "--ks-record: a card's filters are numbered 0 to 7";
        if (!ks && record.device >= kWaveInDevices)
            return "--record: a card's wave-in devices are numbered 0 to 5";
        if (ks)
            record.ksFilter = KsFilterName(record.card, record.device);
        std::string error;
        // Comes after the other checks because it touches the disk: a request with a wrong card,
        // rate or length does not get as far as opening the file.
        if (!CanWriteFile(file, &error))
            return option + ": cannot write " + file + ": " + error;
        record.file = file;
        record.length100ns = *time;
        options.records.push_back(std::move(record));
        return {};
    }

    const std::vector<std::string>& arguments_;
    // The next argument not yet read; One alone moves it.
    std::size_t index_ = 0;
};

} // namespace

// Appends the card, bank and channel digits to the prefix. Filter 5 of card 2 is bank 3, channel
// 1, hence "hcx824231".
std::string KsFilterName(unsigned card, unsigned filter) {
    // This table and the next are read at the same index and must stay in step: banks 0 and 1 have
    // one filter each, bank 2 has two and bank 3 has four.
    static const unsigned kBank[kKsFilters] = {0, 1, 2, 2, 3, 3, 3, 3};
    static const unsigned kChannel[kKsFilters] = {0, 0, 0, 1, 0, 1, 2, 3};
    const char digits[] = "0123456789abcdef";
    // The mask and the remainders keep the indexes inside the arrays, but larger numbers wrap:
    // filter 8 gets the name of filter 0. Callers therefore check the range first, as Play and
    // Record do.
    return std::string("hcx824") + digits[card & 15] + digits[kBank[filter % kKsFilters]] +
           digits[kChannel[filter % kKsFilters]];
}

ParseResult ParseOptions(const std::vector<std::string>& arguments) {
    // The parser lives only for this expression, so its reference to the arguments cannot outlast
    // them.
    return Parser(arguments).Run();
}

// Returns the text and leaves printing to the caller. Defaults and ranges in it are written by
// hand, so a change to ToolOptions or to the checks in the parser needs the same change here.
std::string Usage() {
    // A raw string, so spaces and line breaks appear exactly as typed; the text starts right after
    // the parenthesis to avoid a blank first line.
    return R"(Usage: hcx824-machine [options]

Boots the emulated PC with simulated cards, loads the driver through
plug-and-play and reports the device tree, the cards' states and the
published device names; runs until --seconds after power-on (or until
Ctrl-C) and shuts down, saving the machine's registry. Options take
--name VALUE or --name=VALUE.

  --cards N              cards in the machine at boot, 0 to 4 (default 1), in slots 0 to N-1
  --seconds T            stop at time T after power-on (10, 2.5s, 500ms; at most 1000000s);
                         without it the machine runs until Ctrl-C
  --speed F              emulated seconds per real second, 0.01 to 1000 (default 1)
  --virtual-clock        run on the virtual clock, as fast as the host can (needs --seconds)
  --real-clock           run on the plain real clock: host time itself, late when the host is
                         (default: the paced clock, which keeps every event at its instant)
  --pacing-quantum T     paced clock: host time between the clock's wakes, 0 to 1s (default
                         20ms); the machine trails host time by up to this, and 0 wakes for
                         every event
  --pull K@T             pull card K (0-3) at time T after power-on (2s, 500ms)
  --insert K@T           insert card K at time T, with its settings
  --state-dir DIR        where the machine keeps its registry and its system drive C:
                         (default $XDG_DATA_HOME/hcx824-machine or ~/.local/share/hcx824-machine)
  --import FILE.reg      apply a regedit export to the registry before boot, as regedit /s does
  --driver FILE          the library to run as the driver (default libhcx824.so of this build)
  --reinstall            install the driver anew (service key and driver file)
  --processors N         emulated processors, 1 to 32 (default 2)
  --host-processors N    run every thread of the machine on N host processors, the one the
                         tool starts on and the next ones it may use (default 1; 0: wherever
                         the host places them); fewer cross-processor wakes on a busy machine
  --windows VERSION      the Windows version the PC reports to the driver and to programs:
                         2000, xp, 2003 or vista, each at its last service pack (default xp)

The classic wave API, each run a program of its own inside the emulated PC (repeatable;
without --seconds the machine runs until they end):
  --wave-list            list the wave devices with their capabilities
  --wave-play DEV:FILE   play a WAV file to wave-out device DEV (an id or a name)
  --wave-record DEV:FILE:SECONDS
                         record wave-in device DEV (48 kHz stereo) into a WAV file

Per card, as K=VALUE for card K (0-3) or VALUE for every card:
  --rev [K=]HEX          PCI revision the card's firmware shows (default 06)
  --src [K=]0|1          a sample-rate converter fitted on the AES input (default 1)
  --word-clock [K=]HZ    signal on the word-clock input
  --aes-rate [K=]HZ      signal rate on the AES input
  --analog-in [K=]SIG    analog input signal: sine:FREQ[:DBFS], wav:FILE[:loop] or silence
  --aes-in [K=]SIG       AES input signal, as above
  --capture [K=]OUT:FILE capture output OUT (analog, aes, tdm0-tdm3) into a WAV file at the
                         rate its sound was played at; sound at another rate goes on in
                         a file beside it with -2, -3 ... before the extension (out-2.wav)

Audio through the driver, each by a user program that starts once the machine has booted:
  --play K:DEV:FILE      wave-out device DEV (0-7) of card K plays the WAV file
  --record K:DEV:FILE:T[@RATE]
                         wave-in device DEV (0-5) of card K records T (2s, 500ms) into a
                         24-bit stereo WAV file, at RATE Hz (default 48000)

Cards are numbered 0 to 3 as the driver numbers them (Card0, Crd000).
Exit status: see the README.
)";
}

} // namespace machine::tool
