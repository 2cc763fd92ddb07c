// The status code table with its German texts, the text builders and the
// conversions between the table's UTF-8 and the ANSI code page.
#include "Msgtext.h"

#include <windows.h>

#include <algorithm>
#include <new>

namespace Msgtext {
namespace {

// Turns a driver status code, plus what the caller knows of the device, card or rates, into a
// finished message box and hands it to a callback. ShowDriverError drops the silent codes, then
// BuildMessageBoxRequest looks the code up in the constant table, and the row's builder kind picks
// the function that joins the detail with name, number or rates. Joining is done in the ANSI code
// page, so table texts are converted from UTF-8 first, while device names arrive in ANSI already.
// No changing state is shared between calls.
constexpr std::string_view kLineBreak = "\r\n";

// The table, ordered from -63 up. Texts are the system's own and stay as they
// are, including the -57 detail whose last line the device frame repeats.
constexpr StatusText kStatusTexts[] = {
    {-63, TextBuilder::Device, CaptionError, "Die notwendige Extenderkarte ist nicht angeschlossen."},
    {-62, TextBuilder::Device, CaptionError,
     "Die dafür notwendige Umschaltung der Clock ist nicht möglich, da andere Geräte der Karte "
     "arbeiten.\r\n"},
    {-61, TextBuilder::Format, CaptionError,
     "Sorry, Interner Fehler: Diese Fehlermeldung (NoRwP) dürfte nie erscheinen."},
    {-60, TextBuilder::Device, CaptionError, "Adat-Monitoring ist aktiv."},
    {-59, TextBuilder::Device, CaptionInit, "Fehler beim Warten auf Ereignisobjekt."},
    {-58, TextBuilder::Device, CaptionInit, "Fehler beim Öffnen eines Kernel Ereignisobjekts."},
    {-57, TextBuilder::Device, CaptionInit,
     "Fehler beim Erzeugen eines Kernel Ereignisobjects.\r\nKeine Audiofunktionen auf diesem Gerät "
     "verfügbar."},
    {-56, TextBuilder::Device, CaptionError, "Fehler beim Erzeugen eines Threads."},
    {-55, TextBuilder::Device, CaptionError,
     "Sorry, Interner Fehler: Diese Fehlermeldung (NoRwP) dürfte nie erscheinen."},
    {-54, TextBuilder::Format, CaptionWarning,
     "Die für das Gerät \"%s\" geforderte Samplerate von %d Hz kann nicht bereitgestellt werden.\r\nDer "
     "externe Clock entspricht einer Samplerate von %d Hz."},
    {-53, TextBuilder::Format, CaptionWarning,
     "Die für das Gerät \"%s\" geforderte Samplerate von %d Hz kann nicht bereitgestellt werden.\r\nKeine "
     "gültige Clock am gewählten Digital- oder Clockeingang (No Lock)."},
    {-52, TextBuilder::Format, CaptionWarning,
     "Die für das Gerät \"%s\" geforderte Samplerate von %d Hz stimmt nicht mit der des angeschlossenen "
     "Clock Generators (%d Hz) überein."},
    {-51, TextBuilder::Format, CaptionError,
     "Das Gerät \"%s\" kann momentan nicht mit der Samplerate %d Hz verwendet werden.\r\nDie Halyx CX 824 "
     "wird bereits durch ein anderes Gerät mit der Samplerate %d Hz betrieben."},
    {-49, TextBuilder::Device, CaptionError, "Fehler bei I/O Operation mit Kernel."},
    {-39, TextBuilder::Card, CaptionInit,
     "Fehler bei der WDM-Audio Initialisierung.\r\nKeine Audiofunktionen auf diesem Gerät verfügbar."},
    {-37, TextBuilder::Card, CaptionInit,
     "DMA Maschine nicht bereit.\r\nKeine Audiofunktionen auf diesem Gerät verfügbar."},
    {-36, TextBuilder::Card, CaptionInit,
     "DMA Transfer Fehler erkannt.\r\nKeine Audiofunktionen auf diesem Gerät verfügbar."},
    {-35, TextBuilder::Card, CaptionInit,
     "PCI Bus Fehler erkannt.\r\nKeine Audiofunktionen auf diesem Gerät verfügbar."},
    {-34, TextBuilder::Card, CaptionInit,
     "Das GSIF Module konnte nicht gestartet werden.\r\nKeine Audiofunktionen auf diesem Gerät verfügbar."},
    {-33, TextBuilder::Card, CaptionInit,
     "Die Karte wurde deaktiviert.\r\nKeine Audiofunktionen auf diesem Gerät verfügbar."},
    {-31, TextBuilder::Card, CaptionInit,
     "Kartenspeicher fehlerhaft.\r\nKeine Audiofunktionen auf diesem Gerät verfügbar."},
    {-30, TextBuilder::Card, CaptionInit,
     "Fpga konnte nicht initialisiert werden.\r\nKeine Audiofunktionen auf diesem Gerät verfügbar."},
    {-29, TextBuilder::Card, CaptionInit,
     "Midi Modul konnte nicht initialisiert werden.\r\nKeine Audiofunktionen auf diesem Gerät verfügbar."},
    {-28, TextBuilder::Card, CaptionInit,
     "DirectSound Modul konnte nicht initialisiert werden.\r\nKeine Audiofunktionen auf diesem Gerät "
     "verfügbar."},
    {-27, TextBuilder::Fixed, CaptionInit,
     "Der Halyx CX 824 Treiber konnte nicht initialisiert werden. \r\nFalsche Version des Moduls "
     "hcx824.SYS\r\nKeine Audiofunktionen auf diesem Gerät verfügbar."},
    {-26, TextBuilder::Card, CaptionInit,
     "Der Interrupt Request der Hardware bleibt unerkannt.\r\nKeine Audiofunktionen auf diesem Gerät "
     "verfügbar."},
    {-25, TextBuilder::Card, CaptionInit,
     "IRQ konnte nicht belegt werden.\r\nKeine Audiofunktionen auf diesem Gerät verfügbar."},
    {-24, TextBuilder::Card, CaptionInit,
     "Die Recordcounter der Halyx CX 824 laufen nicht. \r\nKeine Audiofunktionen auf diesem Gerät "
     "verfügbar."},
    {-23, TextBuilder::Card, CaptionInit,
     "Die Recordcounter der Halyx CX 824 ließen sich nicht zurücksetzen. \r\nKeine Audiofunktionen auf "
     "diesem Gerät verfügbar."},
    {-22, TextBuilder::Card, CaptionInit,
     "Die Playcounter der Halyx CX 824 laufen nicht. \r\nKeine Audiofunktionen auf diesem Gerät verfügbar."},
    {-21, TextBuilder::Card, CaptionInit,
     "Die Playcounter der Halyx CX 824 ließen sich nicht zurücksetzen. \r\nKeine Audiofunktionen auf diesem "
     "Gerät verfügbar."},
    {-20, TextBuilder::Fixed, CaptionInit,
     "Fehler beim Erzeugen eines Kernel Ereignisobjects.\r\nKeine Audiofunktionen auf diesem Gerät "
     "verfügbar."},
    {-19, TextBuilder::Fixed, CaptionInit,
     "Der Halyx CX 824 Treiber konnte nicht initialisiert werden. \r\nKernel Audio Devices konnten nicht "
     "geöffnet werden.\r\nKeine Audiofunktionen auf diesem Gerät verfügbar."},
    {-18, TextBuilder::Fixed, CaptionInit,
     "Der Halyx CX 824 Treiber konnte nicht initialisiert werden. \r\nKernel Driver Device konnte nicht "
     "geöffnet werden.\r\nKeine Audiofunktionen auf diesem Gerät verfügbar."},
    {-17, TextBuilder::Fixed, CaptionInit,
     "Der Halyx CX 824 Treiber konnte nicht initialisiert werden. \r\nDas Modul hcx824.SYS wurde nicht "
     "geladen.\r\nKeine Audiofunktionen auf diesem Gerät verfügbar."},
    {-8, TextBuilder::Fixed, CaptionError,
     "Der Halyx CX 824 Treiber konnte nicht initialisiert werden. \r\nSorry, interner Zeigerfehler.\r\nKeine "
     "Audiofunktionen auf diesem Gerät verfügbar."},
    {-7, TextBuilder::Fixed, CaptionError,
     "Der Halyx CX 824 Treiber konnte nicht initialisiert werden. \r\nFehler beim Lesen der "
     "Systemregistrierung.\r\nKeine Audiofunktionen auf diesem Gerät verfügbar."},
    {-6, TextBuilder::Fixed, CaptionError,
     "Die Einstellungen des Halyx CX 824 Treibers können derzeit nicht geändert werden.\r\nBeenden Sie erst "
     "alle Anwendungen, welche die Halyx CX 824 verwenden."},
    {-5, TextBuilder::Device, CaptionError,
     "Das Aktivieren dieses Gerätes macht eine Reinitialisierung der Hardware notwendig.\r\nDies ist derzeit "
     "nicht möglich, da andere Geräte der Karte arbeiten."},
    {-4, TextBuilder::Card, CaptionError,
     "Der Halyx CX 824 Treiber konnte nicht initialisiert werden. \r\nFehlende Timerresourcen im Windows "
     "System.\r\nKeine Audiofunktionen auf diesem Gerät verfügbar."},
    {-3, TextBuilder::Card, CaptionError,
     "Die passende .RBT Datei konnte nicht im Systemverzeichnis von Windows gefunden werden.\r\nKeine "
     "Audiofunktionen auf diesem Gerät verfügbar."},
    {-2, TextBuilder::Card, CaptionError, "Fehler beim Lesen der Datei RBT Datei."},
    {-1, TextBuilder::Fixed, CaptionError,
     "Der Halyx CX 824 Treiber konnte nicht initialisiert werden. \r\nNicht genügend Speicher "
     "verfügbar.\r\nKeine Audiofunktionen auf diesem Gerät verfügbar."},
};

// Pieces of the device and card frames around a detail text.
constexpr std::string_view kDevicePrefix = "Das Gerät ";
// The blanks at both ends belong to the pieces: the builders join them without adding separators
// of their own.
constexpr std::string_view kDeviceUnavailable = " kann momentan nicht verwendet werden. ";
// Only DeviceText appends this sentence. Card and Fixed rows that need it carry it in their own
// detail, so a change of wording has to be made there too.
constexpr std::string_view kNoAudioFunctions = "Keine Audiofunktionen auf diesem Gerät verfügbar.";
constexpr std::string_view kCardPrefix = "Die Hardware der Halyx CX 824 Karte #";
constexpr std::string_view kCardNotInitialised = " konnte nicht initialisiert werden. ";

// A name ends at its first NUL: MessageBoxA would stop there and lose the rest
// of the message with it.
std::string_view NameUpToNul(std::string_view name) {
    // Without a NUL, find gives npos and substr keeps the whole name.
    return name.substr(0, name.find('\0'));
}

// The detail must already be in ANSI; the frame pieces are converted here.
std::string DeviceText(const ErrorContext& context, std::string_view detail) {
    std::string text = Utf8ToAnsi(kDevicePrefix);
    if (context.DeviceName) {
        text += '"';
        // The name is limited before it is quoted, so a name of 100 bytes adds 66: 64 of its own
        // and two quotes. That keeps a long name from pushing the detail out of the 512 characters
        // the request holds.
        text += NameUpToNul(*context.DeviceName).substr(0, MaxQuotedNameLength);
        text += '"';
    }
    text += Utf8ToAnsi(kDeviceUnavailable);
    text += kLineBreak;
    text += detail;
    text += kLineBreak;
    text += Utf8ToAnsi(kNoAudioFunctions);
    return text;
}

// For card 2 the first line ends in "Karte #2 konnte nicht initialisiert werden. " and the detail
// follows on the next. Unlike DeviceText it adds no closing line.
std::string CardText(const ErrorContext& context, std::string_view detail) {
    std::string text = Utf8ToAnsi(kCardPrefix);
    text += std::to_string(context.CardNumber);
    text += Utf8ToAnsi(kCardNotInitialised);
    text += kLineBreak;
    text += detail;
    return text;
}

// printf's %s, %d and %% over the detail: the name for %s, the requested rate
// for the first %d and the card's rate for the second. Anything else stays as
// written, so a name or rate can never be read as a format.
std::string FormatText(const ErrorContext& context, std::string_view detail) {
    // Both name and rates are needed, otherwise the detail comes back with its placeholders
    // unfilled. Code -61 has none, so it reads the same either way.
    if (!context.DeviceName || !context.Rates)
        return std::string(detail);
    // The order must match the order of the %d in the table texts. For -52 with 48000 requested
    // and 44100 on the card, the first %d becomes 48000 and the second 44100; -53 has a single %d
    // and uses only the requested rate.
    const std::int32_t rates[] = {context.Rates->RequestedRate, context.Rates->CardRate};
    // Counts the rates used so far. A %d beyond the second would add nothing to the text, as the
    // bound check below stops the array from being overrun.
    std::size_t nextRate = 0;
    std::string text;
    for (std::size_t i = 0; i < detail.size(); ++i) {
        // At the last character there is no next one; the NUL makes a closing '%' count as
        // ordinary text instead of reading past the end.
        const char next = i + 1 < detail.size() ? detail[i + 1] : '\0';
        if (detail[i] != '%' || (next != 's' && next != 'd' && next != '%')) {
            text += detail[i];
            continue;
        }
        // Steps over the conversion letter, and the loop's own increment then moves past the pair.
        // Only the detail is scanned, so a '%' inside the inserted name is never examined.
        ++i;
        if (next == 's')
            text += NameUpToNul(*context.DeviceName);
        else if (next == '%')
            text += '%';
        else if (nextRate < std::size(rates))
            text += std::to_string(rates[nextRate++]);
    }
    return text;
}

std::string BuildText(const StatusText& entry, const ErrorContext& context) {
    // Converted before any joining: 'ä' is two bytes in UTF-8 but one in Windows-1252, and a text
    // mixing the two with an ANSI name could not be converted correctly afterwards.
    const std::string detail = Utf8ToAnsi(entry.Detail);
    switch (entry.Builder) {
    case TextBuilder::Device:
        return DeviceText(context, detail);
    case TextBuilder::Card:
        return CardText(context, detail);
    case TextBuilder::Format:
        return FormatText(context, detail);
    // Fixed rows ignore the context and leave the switch to return the plain detail.
    case TextBuilder::Fixed:
        break;
    }
    return detail;
}

std::u16string ToWide(UINT codePage, std::string_view text) {
    // MultiByteToWideChar treats a length of 0 as an error, so empty text is answered here.
    if (text.empty())
        return {};
    const int size = static_cast<int>(text.size());
    // The first call only measures, the second fills a buffer of exactly that size. As the length
    // is passed explicitly, no terminating NUL is counted or written. A failed measurement gives 0
    // and so an empty result.
    const int needed = MultiByteToWideChar(codePage, 0, text.data(), size, nullptr, 0);
    std::u16string wide(static_cast<std::size_t>(std::max(needed, 0)), u'\0');
    if (needed > 0)
        MultiByteToWideChar(codePage, 0, text.data(), size, wide.data(), needed);
    return wide;
}

std::string FromWide(UINT codePage, const std::u16string& wide) {
    if (wide.empty())
        return {};
    const int size = static_cast<int>(wide.size());
    // Measured separately because byte and unit counts differ: one UTF-16 unit can take up to
    // three bytes in UTF-8. The last two arguments have to stay null, since the call fails for
    // CP_UTF8 when either is set.
    const int needed = WideCharToMultiByte(codePage, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<std::size_t>(std::max(needed, 0)), '\0');
    if (needed > 0)
        WideCharToMultiByte(codePage, 0, wide.data(), size, narrow.data(), needed, nullptr, nullptr);
    return narrow;
}

} // namespace

// The span refers to the static table, so it stays valid for the whole run of the program.
std::span<const StatusText> StatusTexts() {
    return kStatusTexts;
}

// Searches linearly, so the order of the rows does not matter to it. Gaps in the numbering, such
// as -32, give nullptr and end up as the undefined text.
const StatusText* FindStatusText(std::int32_t code) {
    for (const StatusText& entry : kStatusTexts)
        if (entry.Code == code)
            return &entry;
    return nullptr;
}

// These codes have no table row. Without this test, success would be reported as "Undefined
// ErrId".
bool IsSilentCode(std::int32_t code) {
    return code == 1 || code == 0 || code == -38 || code == -50;
}

ErrorContext NoContext() {
    return {};
}

ErrorContext CardContext(std::int32_t cardNumber) {
    ErrorContext context;
    // CardText prints the number unchanged, so a card index counted from 0 has to be raised by one
    // before it gets here.
    context.CardNumber = cardNumber;
    return context;
}

ErrorContext DeviceContext(std::string_view ansiName) {
    ErrorContext context;
    // Copies the name, so the context does not depend on the caller's buffer.
    context.DeviceName = std::string(ansiName);
    return context;
}

ErrorContext StreamContext(std::string_view ansiName, std::int32_t requestedRate, std::int32_t cardRate) {
    ErrorContext context = DeviceContext(ansiName);
    // Adds the rates to a device context, which gives FormatText both parts it insists on.
    context.Rates = StreamRates{requestedRate, cardRate};
    return context;
}

std::string DeviceNameFromField(std::span<const std::uint8_t> field) {
    if (field.empty())
        return {};
    // The first byte is the length and takes one place itself. In a field of 32 bytes a length of
    // 5 gives 5 characters, while a length of 200 is cut to 31. The template argument is needed
    // because the two operands have different types.
    const std::size_t length = std::min<std::size_t>(field[0], field.size() - 1);
    return std::string(reinterpret_cast<const char*>(field.data() + 1), length);
}

std::unique_ptr<MessageBoxRequest> BuildMessageBoxRequest(const ErrorContext& context, std::int32_t code) {
    if (IsSilentCode(code))
        return nullptr;
    auto request = std::make_unique<MessageBoxRequest>();
    if (const StatusText* entry = FindStatusText(code)) {
        request->Text = BuildText(*entry, context);
        request->Caption = Utf8ToAnsi(entry->Caption);
    } else {
        // Reached for a code that is neither silent nor in the table; the context is not used.
        request->Text = Utf8ToAnsi(UndefinedText);
        request->Caption = Utf8ToAnsi(UndefinedCaption);
    }
    // One ANSI byte is one character.
    if (request->Text.size() > MaxTextLength)
        request->Text.resize(MaxTextLength);
    request->Style = DriverErrorStyle;
    return request;
}

bool ShowDriverError(const ErrorContext& context, std::int32_t code, const MessageBoxShow& show) {
    // Calling an empty std::function would throw, so a missing show counts as a refusal. Testing
    // the silent codes here also ensures that show never receives a null request.
    if (IsSilentCode(code) || !show)
        return false;
    // Declared outside the try block so that only building is covered by the catch; whatever show
    // throws goes on to the caller.
    std::unique_ptr<MessageBoxRequest> request;
    try {
        request = BuildMessageBoxRequest(context, code);
    } catch (const std::bad_alloc&) {
        // No memory for the message: it is dropped.
        return false;
    }
    // The request is given away by the call, so it cannot be offered again after a refusal.
    return show(std::move(request));
}

std::string AnsiToUtf8(std::string_view ansi) {
    return FromWide(CP_UTF8, ToWide(CP_ACP, ansi));
}

// Both directions go through UTF-16, as Windows converts between code pages only by way of it.
std::string Utf8ToAnsi(std::string_view utf8) {
    return FromWide(CP_ACP, ToWide(CP_UTF8, utf8));
}

} // namespace Msgtext
