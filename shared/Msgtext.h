// Status codes and their German message texts: the code table, the builders
// that put a message box text together, and the request handed to whoever shows it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace Msgtext {

// Texts come in two forms. The code table and its captions are UTF-8, as they
// are written here. A message box request carries Windows-1252 (the ANSI code
// page), the form MessageBoxA takes and the form device names arrive in.
// AnsiToUtf8 and Utf8ToAnsi convert between them.

// How a code's detail text is put into the message.
enum class TextBuilder {
    Fixed,  // the detail alone
    Device, // framed by "Das Gerät ..." and the line that no audio is available
    Card,   // after the line naming the card that could not be initialised
    Format, // a format with the device name and two rates
};

struct StatusText {
    std::int32_t Code;
    TextBuilder Builder;
    std::string_view Caption; // UTF-8
    std::string_view Detail;  // UTF-8, lines joined by CR LF
};

inline constexpr std::string_view CaptionError = "Halyx CX 824 Fehler";
inline constexpr std::string_view CaptionInit = "Halyx CX 824 Initialisierungsfehler";
inline constexpr std::string_view CaptionWarning = "Halyx CX 824 Warnung";

// What a code outside the table shows.
inline constexpr std::string_view UndefinedText = "Undefined ErrId";
inline constexpr std::string_view UndefinedCaption = "Internal Error";

// MB_ICONHAND; the one style of every driver error message.
inline constexpr std::uint32_t DriverErrorStyle = 0x10;

// A message text never grows beyond this many characters.
inline constexpr std::size_t MaxTextLength = 512;
// The device text quotes at most this many characters of the device name.
inline constexpr std::size_t MaxQuotedNameLength = 64;

// Every code that has a text, in table order (-63 first).
std::span<const StatusText> StatusTexts();
// The table row of a code, or nullptr for a code without a text.
const StatusText* FindStatusText(std::int32_t code);
// Success (1) and the codes that are never shown (0, -38 firmware mismatch,
// -50 channel held by another card): no message at all.
bool IsSilentCode(std::int32_t code);

// The two rates of a refused stream open.
struct StreamRates {
    std::int32_t RequestedRate; // the rate the stream asked for
    std::int32_t CardRate;      // the rate the card runs at, as the driver answered the open
};

// What the caller passes beside the code. The device texts use the name, the
// card texts the card number shown to the user (1-4, 0 when unknown), the rate
// texts the name and the rates together.
struct ErrorContext {
    std::optional<std::string> DeviceName; // Windows-1252, as the wave device reports it
    std::int32_t CardNumber = 0;
    std::optional<StreamRates> Rates;
};

ErrorContext NoContext();
ErrorContext CardContext(std::int32_t cardNumber);
ErrorContext DeviceContext(std::string_view ansiName);
ErrorContext StreamContext(std::string_view ansiName, std::int32_t requestedRate, std::int32_t cardRate);

// The name held in a device record's length-prefixed name field (length byte,
// then the characters). A length beyond the field is cut to what the field
// holds; an empty field gives an empty name.
std::string DeviceNameFromField(std::span<const std::uint8_t> field);

// One message box: text, caption and style, the texts in Windows-1252 for
// MessageBoxA. Each request owns its texts, so a request handed to another
// thread stays intact whatever messages follow it.
struct MessageBoxRequest {
    std::string Text;
    std::string Caption;
    std::uint32_t Style = 0;
};

// The message of a code, or nullptr for success and the silent codes. A code
// without a text gives UndefinedText under UndefinedCaption.
std::unique_ptr<MessageBoxRequest> BuildMessageBoxRequest(const ErrorContext& context, std::int32_t code);

// Shows a request or hands it on (to a message-box thread); true when the
// request was taken. It owns the request from then on.
using MessageBoxShow = std::function<bool(std::unique_ptr<MessageBoxRequest>)>;

// Builds the message of a code and gives it to show. True when show took it;
// false for success and the silent codes (show is not called), when show
// refuses, or when there is no memory for the request.
bool ShowDriverError(const ErrorContext& context, std::int32_t code, const MessageBoxShow& show);

// Windows-1252 to UTF-8 and back; a character that Windows-1252 cannot show
// becomes '?'.
std::string AnsiToUtf8(std::string_view ansi);
std::string Utf8ToAnsi(std::string_view utf8);

} // namespace Msgtext
