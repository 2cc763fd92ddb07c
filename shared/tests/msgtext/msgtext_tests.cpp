// Tests of the message texts: every code's text and caption, the frames
// without a device or card, the rate formats, codes without a text, the silent
// codes, the ANSI form of the texts and the hand-over of a request.
#include "Msgtext.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace Msgtext;

// One row of the expected table. Both strings are UTF-8 literals, so they can only be compared
// with a message whose texts have been converted back from the ANSI form, as Utf8Message does.
struct Expected {
    std::int32_t code;
    std::string caption;
    std::string text;
};

// Every code with a text, shown for the device "Halyx In 1/2" on card 3 whose
// stream asked for 48000 Hz while the card runs at 44100 Hz.
const std::vector<Expected>& ExpectedMessages() {
    // Built on the first call and kept until the program ends. The tests therefore may hold
    // pointers to its rows, as the map of known codes below does. The rows are the full texts
    // written out, not frames put together by a helper, so a change to a shared frame shows up in
    // each row that uses it.
    static const std::vector<Expected> messages = {
        {-63, "Halyx CX 824 Fehler",
         "Das Gerät \"Halyx In 1/2\" kann momentan nicht verwendet werden. \r\nDie notwendige Extenderkarte "
         "ist nicht angeschlossen.\r\nKeine Audiofunktionen auf diesem Gerät verfügbar."},
        {-62, "Halyx CX 824 Fehler",
         "Das Gerät \"Halyx In 1/2\" kann momentan nicht verwendet werden. \r\nDie dafür notwendige "
         "Umschaltung der Clock ist nicht möglich, da andere Geräte der Karte arbeiten.\r\n\r\nKeine "
         "Audiofunktionen auf diesem Gerät verfügbar."},
        {-61, "Halyx CX 824 Fehler",
         "Sorry, Interner Fehler: Diese Fehlermeldung (NoRwP) dürfte nie erscheinen."},
        {-60, "Halyx CX 824 Fehler",
         "Das Gerät \"Halyx In 1/2\" kann momentan nicht verwendet werden. \r\nAdat-Monitoring ist "
         "aktiv.\r\nKeine Audiofunktionen auf diesem Gerät verfügbar."},
        {-59, "Halyx CX 824 Initialisierungsfehler",
         "Das Gerät \"Halyx In 1/2\" kann momentan nicht verwendet werden. \r\nFehler beim Warten auf "
         "Ereignisobjekt.\r\nKeine Audiofunktionen auf diesem Gerät verfügbar."},
        {-58, "Halyx CX 824 Initialisierungsfehler",
         "Das Gerät \"Halyx In 1/2\" kann momentan nicht verwendet werden. \r\nFehler beim Öffnen eines "
         "Kernel Ereignisobjekts.\r\nKeine Audiofunktionen auf diesem Gerät verfügbar."},
        {-57, "Halyx CX 824 Initialisierungsfehler",
         "Das Gerät \"Halyx In 1/2\" kann momentan nicht verwendet werden. \r\nFehler beim Erzeugen eines "
         "Kernel Ereignisobjects.\r\nKeine Audiofunktionen auf diesem Gerät verfügbar.\r\nKeine "
         "Audiofunktionen auf diesem Gerät verfügbar."},
        {-56, "Halyx CX 824 Fehler",
         "Das Gerät \"Halyx In 1/2\" kann momentan nicht verwendet werden. \r\nFehler beim Erzeugen eines "
         "Threads.\r\nKeine Audiofunktionen auf diesem Gerät verfügbar."},
        {-55, "Halyx CX 824 Fehler",
         "Das Gerät \"Halyx In 1/2\" kann momentan nicht verwendet werden. \r\nSorry, Interner Fehler: Diese "
         "Fehlermeldung (NoRwP) dürfte nie erscheinen.\r\nKeine Audiofunktionen auf diesem Gerät verfügbar."},
        {-54, "Halyx CX 824 Warnung",
         "Die für das Gerät \"Halyx In 1/2\" geforderte Samplerate von 48000 Hz kann nicht bereitgestellt "
         "werden.\r\nDer externe Clock entspricht einer Samplerate von 44100 Hz."},
        {-53, "Halyx CX 824 Warnung",
         "Die für das Gerät \"Halyx In 1/2\" geforderte Samplerate von 48000 Hz kann nicht bereitgestellt "
         "werden.\r\nKeine gültige Clock am gewählten Digital- oder Clockeingang (No Lock)."},
        {-52, "Halyx CX 824 Warnung",
         "Die für das Gerät \"Halyx In 1/2\" geforderte Samplerate von 48000 Hz stimmt nicht mit der des "
         "angeschlossenen Clock Generators (44100 Hz) überein."},
        {-51, "Halyx CX 824 Fehler",
         "Das Gerät \"Halyx In 1/2\" kann momentan nicht mit der Samplerate 48000 Hz verwendet "
         "werden.\r\nDie Halyx CX 824 wird bereits durch ein anderes Gerät mit der Samplerate 44100 Hz "
         "betrieben."},
        {-49, "Halyx CX 824 Fehler",
         "Das Gerät \"Halyx In 1/2\" kann momentan nicht verwendet werden. \r\nFehler bei I/O Operation mit "
         "Kernel.\r\nKeine Audiofunktionen auf diesem Gerät verfügbar."},
        {-39, "Halyx CX 824 Initialisierungsfehler",
         "Die Hardware der Halyx CX 824 Karte #3 konnte nicht initialisiert werden. \r\nFehler bei der "
         "WDM-Audio Initialisierung.\r\nKeine Audiofunktionen auf diesem Gerät verfügbar."},
        {-37, "Halyx CX 824 Initialisierungsfehler",
         "Die Hardware der Halyx CX 824 Karte #3 konnte nicht initialisiert werden. \r\nDMA Maschine nicht "
         "bereit.\r\nKeine Audiofunktionen auf diesem Gerät verfügbar."},
        {-36, "Halyx CX 824 Initialisierungsfehler",
         "Die Hardware der Halyx CX 824 Karte #3 konnte nicht initialisiert werden. \r\nDMA Transfer Fehler "
         "erkannt.\r\nKeine Audiofunktionen auf diesem Gerät verfügbar."},
        {-35, "Halyx CX 824 Initialisierungsfehler",
         "Die Hardware der Halyx CX 824 Karte #3 konnte nicht initialisiert werden. \r\nPCI Bus Fehler "
         "erkannt.\r\nKeine Audiofunktionen auf diesem Gerät verfügbar."},
        {-34, "Halyx CX 824 Initialisierungsfehler",
         "Die Hardware der Halyx CX 824 Karte #3 konnte nicht initialisiert werden. \r\nDas GSIF Module "
         "konnte nicht gestartet werden.\r\nKeine Audiofunktionen auf diesem Gerät verfügbar."},
        {-33, "Halyx CX 824 Initialisierungsfehler",
         "Die Hardware der Halyx CX 824 Karte #3 konnte nicht initialisiert werden. \r\nDie Karte wurde "
         "deaktiviert.\r\nKeine Audiofunktionen auf diesem Gerät verfügbar."},
        {-31, "Halyx CX 824 Initialisierungsfehler",
         "Die Hardware der Halyx CX 824 Karte #3 konnte nicht initialisiert werden. \r\nKartenspeicher "
         "fehlerhaft.\r\nKeine Audiofunktionen auf diesem Gerät verfügbar."},
        {-30, "Halyx CX 824 Initialisierungsfehler",
         "Die Hardware der Halyx CX 824 Karte #3 konnte nicht initialisiert werden. \r\nFpga konnte nicht "
         "initialisiert werden.\r\nKeine Audiofunktionen auf diesem Gerät verfügbar."},
        {-29, "Halyx CX 824 Initialisierungsfehler",
         "Die Hardware der Halyx CX 824 Karte #3 konnte nicht initialisiert werden. \r\nMidi Modul konnte "
         "nicht initialisiert werden.\r\nKeine Audiofunktionen auf diesem Gerät verfügbar."},
        {-28, "Halyx CX 824 Initialisierungsfehler",
         "Die Hardware der Halyx CX 824 Karte #3 konnte nicht initialisiert werden. \r\nDirectSound Modul "
         "konnte nicht initialisiert werden.\r\nKeine Audiofunktionen auf diesem Gerät verfügbar."},
        {-27, "Halyx CX 824 Initialisierungsfehler",
         "Der Halyx CX 824 Treiber konnte nicht initialisiert werden. \r\nFalsche Version des Moduls "
         "hcx824.SYS\r\nKeine Audiofunktionen auf diesem Gerät verfügbar."},
        {-26, "Halyx CX 824 Initialisierungsfehler",
         "Die Hardware der Halyx CX 824 Karte #3 konnte nicht initialisiert werden. \r\nDer Interrupt "
         "Request der Hardware bleibt unerkannt.\r\nKeine Audiofunktionen auf diesem Gerät verfügbar."},
        {-25, "Halyx CX 824 Initialisierungsfehler",
         "Die Hardware der Halyx CX 824 Karte #3 konnte nicht initialisiert werden. \r\nIRQ konnte nicht "
         "belegt werden.\r\nKeine Audiofunktionen auf diesem Gerät verfügbar."},
        {-24, "Halyx CX 824 Initialisierungsfehler",
         "Die Hardware der Halyx CX 824 Karte #3 konnte nicht initialisiert werden. \r\nDie Recordcounter "
         "der Halyx CX 824 laufen nicht. \r\nKeine Audiofunktionen auf diesem Gerät verfügbar."},
        {-23, "Halyx CX 824 Initialisierungsfehler",
         "Die Hardware der Halyx CX 824 Karte #3 konnte nicht initialisiert werden. \r\nDie Recordcounter "
         "der Halyx CX 824 ließen sich nicht zurücksetzen. \r\nKeine Audiofunktionen auf diesem Gerät "
         "verfügbar."},
        {-22, "Halyx CX 824 Initialisierungsfehler",
         "Die Hardware der Halyx CX 824 Karte #3 konnte nicht initialisiert werden. \r\nDie Playcounter der "
         "Halyx CX 824 laufen nicht. \r\nKeine Audiofunktionen auf diesem Gerät verfügbar."},
        {-21, "Halyx CX 824 Initialisierungsfehler",
         "Die Hardware der Halyx CX 824 Karte #3 konnte nicht initialisiert werden. \r\nDie Playcounter der "
         "Halyx CX 824 ließen sich nicht zurücksetzen. \r\nKeine Audiofunktionen auf diesem Gerät "
         "verfügbar."},
        {-20, "Halyx CX 824 Initialisierungsfehler",
         "Fehler beim Erzeugen eines Kernel Ereignisobjects.\r\nKeine Audiofunktionen auf diesem Gerät "
         "verfügbar."},
        {-19, "Halyx CX 824 Initialisierungsfehler",
         "Der Halyx CX 824 Treiber konnte nicht initialisiert werden. \r\nKernel Audio Devices konnten nicht "
         "geöffnet werden.\r\nKeine Audiofunktionen auf diesem Gerät verfügbar."},
        {-18, "Halyx CX 824 Initialisierungsfehler",
         "Der Halyx CX 824 Treiber konnte nicht initialisiert werden. \r\nKernel Driver Device konnte nicht "
         "geöffnet werden.\r\nKeine Audiofunktionen auf diesem Gerät verfügbar."},
        {-17, "Halyx CX 824 Initialisierungsfehler",
         "Der Halyx CX 824 Treiber konnte nicht initialisiert werden. \r\nDas Modul hcx824.SYS wurde nicht "
         "geladen.\r\nKeine Audiofunktionen auf diesem Gerät verfügbar."},
        {-8, "Halyx CX 824 Fehler",
         "Der Halyx CX 824 Treiber konnte nicht initialisiert werden. \r\nSorry, interner "
         "Zeigerfehler.\r\nKeine Audiofunktionen auf diesem Gerät verfügbar."},
        {-7, "Halyx CX 824 Fehler",
         "Der Halyx CX 824 Treiber konnte nicht initialisiert werden. \r\nFehler beim Lesen der "
         "Systemregistrierung.\r\nKeine Audiofunktionen auf diesem Gerät verfügbar."},
        {-6, "Halyx CX 824 Fehler",
         "Die Einstellungen des Halyx CX 824 Treibers können derzeit nicht geändert werden.\r\nBeenden Sie "
         "erst alle Anwendungen, welche die Halyx CX 824 verwenden."},
        {-5, "Halyx CX 824 Fehler",
         "Das Gerät \"Halyx In 1/2\" kann momentan nicht verwendet werden. \r\nDas Aktivieren dieses Gerätes "
         "macht eine Reinitialisierung der Hardware notwendig.\r\nDies ist derzeit nicht möglich, da andere "
         "Geräte der Karte arbeiten.\r\nKeine Audiofunktionen auf diesem Gerät verfügbar."},
        {-4, "Halyx CX 824 Fehler",
         "Die Hardware der Halyx CX 824 Karte #3 konnte nicht initialisiert werden. \r\nDer Halyx CX 824 "
         "Treiber konnte nicht initialisiert werden. \r\nFehlende Timerresourcen im Windows System.\r\nKeine "
         "Audiofunktionen auf diesem Gerät verfügbar."},
        {-3, "Halyx CX 824 Fehler",
         "Die Hardware der Halyx CX 824 Karte #3 konnte nicht initialisiert werden. \r\nDie passende .RBT "
         "Datei konnte nicht im Systemverzeichnis von Windows gefunden werden.\r\nKeine Audiofunktionen auf "
         "diesem Gerät verfügbar."},
        {-2, "Halyx CX 824 Fehler",
         "Die Hardware der Halyx CX 824 Karte #3 konnte nicht initialisiert werden. \r\nFehler beim Lesen "
         "der Datei RBT Datei."},
        {-1, "Halyx CX 824 Fehler",
         "Der Halyx CX 824 Treiber konnte nicht initialisiert werden. \r\nNicht genügend Speicher "
         "verfügbar.\r\nKeine Audiofunktionen auf diesem Gerät verfügbar."},
    };
    return messages;
}

// One context that can fill every kind of text: the device name, the card number and both rates.
// With it -60 quotes "Halyx In 1/2", -33 names card #3 and -54 shows 48000 and 44100.
ErrorContext FullContext() {
    // The order of the two rates matters: first the one the stream asks for, then the one the card
    // runs at. Swapped, -51 would claim that 44100 Hz was requested and that another device holds
    // the card at 48000 Hz.
    ErrorContext context = StreamContext("Halyx In 1/2", 48000, 44100);
    // StreamContext takes no card number, so it is set afterwards. The card texts would otherwise
    // not show the #3 that the table expects.
    context.CardNumber = 3;
    return context;
}

// The message of a code with its texts in UTF-8, or nothing.
std::unique_ptr<MessageBoxRequest> Utf8Message(const ErrorContext& context, std::int32_t code) {
    // The request comes back as an owned object, or as null for a silent code. The null is passed
    // on to the caller, which is how the tests tell a silent code from one with a message.
    std::unique_ptr<MessageBoxRequest> request = BuildMessageBoxRequest(context, code);
    if (request) {
        // The request holds Windows-1252, where "ä" is the single byte E4, while the literals of
        // this file hold it as two UTF-8 bytes. Without the conversion every text with an umlaut
        // would differ from its expectation.
        request->Text = AnsiToUtf8(request->Text);
        request->Caption = AnsiToUtf8(request->Caption);
    }
    return request;
}

// Goes through the whole table with the full context, so a wrong frame, a missing line or a
// caption of the wrong kind is found for each code.
TEST(MessageTable, EveryCodeShowsItsTextUnderItsCaption) {
    for (const Expected& e : ExpectedMessages()) {
        // Adds the code to the output of any failure inside the loop, as the texts alone are often
        // too alike to tell which row failed.
        SCOPED_TRACE(e.code);
        std::unique_ptr<MessageBoxRequest> message = Utf8Message(FullContext(), e.code);
        // An assertion rather than an expectation, because the lines after it dereference the
        // message. It ends the whole test at the first code without one.
        ASSERT_NE(message, nullptr);
        EXPECT_EQ(message->Text, e.text);
        EXPECT_EQ(message->Caption, e.caption);
        // The style does not follow the caption: the codes shown as "Warnung", -54 to -52, carry
        // the same value as the errors.
        EXPECT_EQ(message->Style, 0x10u);
    }
}

// Sorts every code from -80 to 10 into one of three groups: listed with a text, silent, or
// undefined. A code that moves from one group to another without a change to the expectations
// fails here.
TEST(MessageTable, CodesOutsideTheTableAreUndefinedAndSilentCodesShowNothing) {
    // Points into the static table, which does not change or move while the test runs.
    std::map<std::int32_t, const Expected*> known;
    for (const Expected& e : ExpectedMessages())
        known[e.code] = &e;
    // The range reaches past both ends of the table, which runs from -63 to -1, and covers the
    // gaps inside it. Of its 91 codes 43 are listed and 4 are silent, which leaves 44 undefined
    // ones, such as -64, -40, -32, -12 and 2.
    for (std::int32_t code = -80; code <= 10; ++code) {
        SCOPED_TRACE(code);
        std::unique_ptr<MessageBoxRequest> message = Utf8Message(FullContext(), code);
        // The silent codes give no request at all, not one with empty texts. -38 and -50 lie in
        // gaps between listed codes, so being absent from the table does not by itself make a code
        // undefined: -40 is absent too and does show a message.
        if (code == 1 || code == 0 || code == -38 || code == -50) {
            EXPECT_EQ(message, nullptr);
            continue;
        }
        // Holds for listed and undefined codes alike. For the listed ones this is all that is
        // checked here, since the test above compares their texts.
        ASSERT_NE(message, nullptr);
        if (known.count(code))
            continue;
        // The undefined message ignores the context: although a device, a card and rates are
        // given, none of them appears in it.
        EXPECT_EQ(message->Text, "Undefined ErrId");
        EXPECT_EQ(message->Caption, "Internal Error");
        EXPECT_EQ(message->Style, 0x10u);
    }
    // The two ends of the integer range lie far from any table entry. INT32_MIN has no positive
    // counterpart, so a lookup that negated the code would overflow on it. Both must come out as
    // ordinary undefined codes, here even without a context.
    for (std::int32_t code : {INT32_MIN, INT32_MAX})
        EXPECT_EQ(Utf8Message(NoContext(), code)->Text, "Undefined ErrId") << code;
}

// Compares the table behind the messages with the expectations above, so an entry added to one of
// them alone is noticed.
TEST(MessageTable, LookupAgreesWithTheListedTexts) {
    // The expected table has 43 rows. Whoever adds a code to the message table has to add its row
    // here too, or the sizes differ.
    EXPECT_EQ(StatusTexts().size(), ExpectedMessages().size());
    // Compares addresses, not contents. Each entry must be the very one found for its code, so a
    // code listed twice fails: the lookup can return only one of the two entries.
    for (const StatusText& entry : StatusTexts())
        EXPECT_EQ(FindStatusText(entry.Code), &entry) << entry.Code;
    // The lookup gives null for both kinds of code without a text: -12 is undefined and 1 is
    // silent. The difference between them appears only in BuildMessageBoxRequest, which returns a
    // message for the first and null for the second.
    EXPECT_EQ(FindStatusText(-12), nullptr);
    EXPECT_EQ(FindStatusText(1), nullptr);
}

// ------------------------------------------------------------ frames without a context

TEST(DeviceText, WithoutADeviceTheNameAndItsQuotesAreLeftOut) {
    // The device frame is used although no device is known. The message must still appear, since
    // the cause in its second line is useful without the name.
    std::unique_ptr<MessageBoxRequest> message = Utf8Message(NoContext(), -49);
    ASSERT_NE(message, nullptr);
    // The two blanks after "Gerät" are intended: one stood before the quoted name and one after
    // it, and only the name with its quotes is dropped.
    EXPECT_EQ(message->Text, "Das Gerät  kann momentan nicht verwendet werden. \r\n"
                             "Fehler bei I/O Operation mit Kernel.\r\n"
                             "Keine Audiofunktionen auf diesem Gerät verfügbar.");
    EXPECT_EQ(message->Caption, "Halyx CX 824 Fehler");
}

// The limit applies to the name alone. The closing quote and the rest of the text must follow it,
// unlike in the rate texts, where a long name pushes the end of the sentence out.
TEST(DeviceText, QuotesAtMost64CharactersOfTheName) {
    // Six characters over the limit, so the last six must be missing: 70 go in and 64 are quoted.
    const std::string name(70, 'n');
    std::unique_ptr<MessageBoxRequest> message = Utf8Message(DeviceContext(name), -60);
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->Text, "Das Gerät \"" + std::string(64, 'n') +
                                 "\" kann momentan nicht verwendet werden. \r\n"
                                 "Adat-Monitoring ist aktiv.\r\n"
                                 "Keine Audiofunktionen auf diesem Gerät verfügbar.");
}

TEST(DeviceText, ANameEndsAtItsFirstNul) {
    // The length 10 is given explicitly: five characters of "Out 3", the NUL and the four of
    // "junk". Built from the literal alone, the string would already end at the NUL and the test
    // would prove nothing.
    std::unique_ptr<MessageBoxRequest> message =
        BuildMessageBoxRequest(DeviceContext(std::string("Out 3\0junk", 10)), -56);
    ASSERT_NE(message, nullptr);
    // A std::string can carry a NUL in its middle, but a message box takes its text up to the
    // first one. A NUL left in would hide the rest of the message from the user.
    EXPECT_EQ(message->Text.find('\0'), std::string::npos);
    // The closing quote must follow the 3 directly, which shows that the name was cut there and
    // the frame went on after it.
    EXPECT_NE(message->Text.find("\"Out 3\" kann"), std::string::npos);
    EXPECT_EQ(message->Text.find("junk"), std::string::npos);
}

TEST(CardText, NamesTheCardNumberItIsGiven) {
    struct Case {
        ErrorContext context;
        std::string number;
    };
    // Without a context the number is shown as 0. The card frame thus keeps its "#" and a number
    // in every case, while the device frame leaves out a name it does not have.
    for (const Case& c : {Case{CardContext(2), "2"}, Case{CardContext(4), "4"}, Case{NoContext(), "0"}}) {
        std::unique_ptr<MessageBoxRequest> message = Utf8Message(c.context, -33);
        ASSERT_NE(message, nullptr);
        // Only the number differs between the cases; the cause and the closing line must stay the
        // same whatever context is given.
        EXPECT_EQ(message->Text, "Die Hardware der Halyx CX 824 Karte #" + c.number +
                                     " konnte nicht initialisiert werden. \r\n"
                                     "Die Karte wurde deaktiviert.\r\n"
                                     "Keine Audiofunktionen auf diesem Gerät verfügbar.");
        EXPECT_EQ(message->Caption, "Halyx CX 824 Initialisierungsfehler");
    }
}

// ------------------------------------------------------------ rate texts

TEST(RateText, WithoutADeviceThePlaceholdersStay) {
    // None of the three contexts is given rates. The last one does have a name, yet the name is
    // not filled in either: the rate texts are filled as a whole or not at all.
    for (const ErrorContext& context : {NoContext(), CardContext(1), DeviceContext("In 1")}) {
        std::unique_ptr<MessageBoxRequest> message = Utf8Message(context, -52);
        ASSERT_NE(message, nullptr);
        // The "%s" and "%d" here are the expected characters themselves. Nothing formats this
        // literal.
        EXPECT_EQ(message->Text,
                  "Die für das Gerät \"%s\" geforderte Samplerate von %d Hz stimmt nicht mit der "
                  "des angeschlossenen Clock Generators (%d Hz) überein.");
        EXPECT_EQ(message->Caption, "Halyx CX 824 Warnung");
    }
}

// A device name is data and may hold percent signs. It has to be inserted as an argument and never
// become part of a format string: there "%d" would read an argument that was not passed and "%n"
// would write to memory.
TEST(RateText, NameAndRatesAreNotReadAsFormats) {
    // The rate -1 shows that the numbers are printed as signed values and not as a large unsigned
    // one.
    std::unique_ptr<MessageBoxRequest> message = Utf8Message(StreamContext("%s %d %n 100%", 96000, -1), -51);
    ASSERT_NE(message, nullptr);
    // The name must come back character for character, including the single "%" at its end, which
    // would be an incomplete format.
    EXPECT_EQ(message->Text, "Das Gerät \"%s %d %n 100%\" kann momentan nicht mit der Samplerate 96000 Hz "
                             "verwendet werden.\r\n"
                             "Die Halyx CX 824 wird bereits durch ein anderes Gerät mit der Samplerate -1 Hz "
                             "betrieben.");
}

// The rate texts do not shorten the name to 64 characters. Instead the finished text ends at 512,
// so with this name the closing quote, the rates and the second line are all lost.
TEST(RateText, ALongNameIsCutWithTheTextAt512Characters) {
    const std::string name(600, 'x');
    std::unique_ptr<MessageBoxRequest> message =
        BuildMessageBoxRequest(StreamContext(name, 48000, 44100), -54);
    ASSERT_NE(message, nullptr);
    // Converted first because the limit counts ANSI characters. The prefix has 19 of them but 21
    // bytes in UTF-8, so 512 - 19 = 493 "x" must follow. With the UTF-8 length the test would
    // expect two too few.
    const std::string prefix = Utf8ToAnsi("Die für das Gerät \"");
    EXPECT_EQ(message->Text, prefix + std::string(512 - prefix.size(), 'x'));
}

// ------------------------------------------------------------ names and code pages

TEST(DeviceName, TheLengthByteIsKeptWithinTheField) {
    // A length byte as a driver might deliver it and the name that must be read for it.
    struct Case {
        std::uint8_t length;
        std::string name;
    };
    // 63 characters, the most that a field of 64 bytes can hold behind its length byte.
    const std::string whole = "Out 1" + std::string(58, 'a');
    // 0, 5 and 63 are lengths that fit the field. 64 and 255 claim more than it holds and must be
    // treated like 63; 64 is the smallest value that would read one byte too far.
    for (const Case& c :
         {Case{0, ""}, Case{5, "Out 1"}, Case{63, whole}, Case{64, whole}, Case{255, whole}}) {
        // On the heap, so that a read past the field is caught.
        auto field = std::make_unique<std::uint8_t[]>(64);
        field[0] = c.length;
        // The bytes behind the name are filled with "a" and not with zeros. With length 5 the name
        // must therefore end because of the length byte and not because a NUL happens to follow.
        for (std::size_t i = 1; i < 64; ++i)
            field[i] = i <= 5 ? static_cast<std::uint8_t>("Out 1"[i - 1]) : 'a';
        // The field is passed together with its size of 64, which is what the length byte is
        // limited by. The cast makes a failure print the length as a number, as a std::uint8_t
        // would be written as a character.
        EXPECT_EQ(DeviceNameFromField({field.get(), 64}), c.name) << int(c.length);
    }
    // An empty field does not even have a length byte, so nothing may be read from it.
    EXPECT_EQ(DeviceNameFromField({}), "");
}

// The fixed texts are converted to the ANSI code page, but a device name already is in it.
// Converting the name as well would damage it: the byte DC followed by "b" is not valid UTF-8.
TEST(CodePage, RequestsCarryWindows1252AndDeviceNamesPassUnchanged) {
    // "Ü" and "ß" of a device name as the ANSI code page holds them.
    std::unique_ptr<MessageBoxRequest> message = BuildMessageBoxRequest(DeviceContext("\xDC"
                                                                                      "ber\xDF"),
                                                                        -49);
    ASSERT_NE(message, nullptr);
    // The literal is split after DC because a hex escape takes every hex digit that follows, and
    // the "be" of "ber" would be read as two more of them.
    EXPECT_TRUE(message->Text.starts_with("Das Ger\xE4t \"\xDC"
                                          "ber\xDF\" kann"));
    EXPECT_NE(message->Text.find("verf\xFCgbar."), std::string::npos);
    // Text and name must share one code page, or a single conversion could not turn both into
    // readable UTF-8.
    EXPECT_TRUE(AnsiToUtf8(message->Text).starts_with("Das Gerät \"Überß\" kann"));
}

TEST(CodePage, ConversionsRoundTripAndMarkWhatTheCodePageCannotShow) {
    // The euro sign tells Windows-1252 from Latin-1, where the byte 80 is a control character. The
    // sharp s and the umlaut would be the same in both.
    EXPECT_EQ(Utf8ToAnsi("ließen Öffnen €"), "lie\xDF"
                                             "en \xD6"
                                             "ffnen \x80");
    EXPECT_EQ(AnsiToUtf8("lie\xDF"
                         "en \xD6"
                         "ffnen \x80"),
              "ließen Öffnen €");
    // One question mark for one character, although the omega takes two bytes in UTF-8. A
    // conversion byte by byte would give two marks.
    EXPECT_EQ(Utf8ToAnsi("Ω"), "?");
    EXPECT_EQ(Utf8ToAnsi(""), "");
    EXPECT_EQ(AnsiToUtf8(""), "");
}

// ------------------------------------------------------------ hand-over

TEST(ShowDriverError, HandsTheBuiltRequestOverAndReportsWhetherItWasTaken) {
    // Receives the ownership from the show, so that the request can still be examined after
    // ShowDriverError has returned.
    std::unique_ptr<MessageBoxRequest> taken;
    // Captures by reference and moves the request out of its parameter. Its return value is what
    // ShowDriverError has to report.
    const MessageBoxShow keep = [&](std::unique_ptr<MessageBoxRequest> request) {
        taken = std::move(request);
        return true;
    };
    EXPECT_TRUE(ShowDriverError(CardContext(1), -35, keep));
    ASSERT_NE(taken, nullptr);
    // Compared with a second request built from the same context and code: the hand-over must not
    // change the text, which stays in the ANSI form.
    EXPECT_EQ(taken->Text, BuildMessageBoxRequest(CardContext(1), -35)->Text);
    EXPECT_EQ(taken->Caption, Utf8ToAnsi("Halyx CX 824 Initialisierungsfehler"));
    EXPECT_EQ(taken->Style, 0x10u);

    // Takes the request, lets it be destroyed and reports failure. The code -12 is undefined but
    // not silent, so there is a request to hand over and the false result really comes from the
    // show.
    const MessageBoxShow refuse = [](std::unique_ptr<MessageBoxRequest>) { return false; };
    EXPECT_FALSE(ShowDriverError(NoContext(), -12, refuse));
    // An empty show cannot be called. This must be noticed beforehand and end in the same false
    // result as a refusal.
    EXPECT_FALSE(ShowDriverError(NoContext(), -12, MessageBoxShow{}));
}

TEST(ShowDriverError, SilentCodesNeverReachTheShow) {
    int calls = 0;
    // Returns true, so a false result from ShowDriverError can only mean that it did not ask the
    // show at all.
    const MessageBoxShow count = [&](std::unique_ptr<MessageBoxRequest>) {
        ++calls;
        return true;
    };
    // Uses the full context, so that a missing device or card cannot be the reason for the
    // silence.
    for (std::int32_t code : {1, 0, -38, -50})
        EXPECT_FALSE(ShowDriverError(FullContext(), code, count)) << code;
    // The counter is needed besides the results: a show that was called and whose answer was then
    // dropped would give false as well.
    EXPECT_EQ(calls, 0);
}

} // namespace
