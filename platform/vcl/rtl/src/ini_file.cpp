// TCustomIniFile's typed values over strings, and the INI files on disk:
// TMemIniFile (written on UpdateFile) and TIniFile (written through at once).
#include <IniFiles.hpp>

#include "ini_document.h"
#include "text_convert.h"

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>

// Gives typed access to INI values by converting them to and from strings, and keeps the text of
// the file in an IniDocument. Operations on a stored file follow one path: Refresh, then the
// document, then Changed if something was written. In TMemIniFile those two hooks do nothing, so
// edits stay in memory until UpdateFile is called. TIniFile fills them in: Refresh reloads when
// the file's time or size differs from the remembered stamp, and Changed writes the file at once.
// File contents are converted between ANSI on disk and UTF-8 in memory.
EIniFileException::~EIniFileException() = default;

// ---- TCustomIniFile

TCustomIniFile::~TCustomIniFile() = default;

// A section counts as existing only if it has at least one value; a bare header is reported as
// absent.
bool TCustomIniFile::SectionExists(const String& Section) {
    TStringList names;
    ReadSection(Section, &names);
    return names.Count() > 0;
}

bool TCustomIniFile::ValueExists(const String& Section, const String& Ident) {
    TStringList names;
    ReadSection(Section, &names);
    return names.IndexOf(Ident) >= 0;
}

Integer TCustomIniFile::ReadInteger(const String& Section, const String& Ident, Integer Default) {
    // The empty default makes a missing value and unreadable text end the same way, with
    // StrToIntDef returning Default.
    return StrToIntDef(ReadString(Section, Ident, String()), Default);
}

void TCustomIniFile::WriteInteger(const String& Section, const String& Ident, Integer Value) {
    WriteString(Section, Ident, IntToStr(Value));
}

bool TCustomIniFile::ReadBool(const String& Section, const String& Ident, bool Default) {
    // Any non-zero number is true, while text that is no number, such as "yes", gives Default.
    return ReadInteger(Section, Ident, Default ? 1 : 0) != 0;
}

void TCustomIniFile::WriteBool(const String& Section, const String& Ident, bool Value) {
    WriteString(Section, Ident, Value ? "1" : "0");
}

double TCustomIniFile::ReadFloat(const String& Section, const String& Ident, double Default) {
    String text = ReadString(Section, Ident, String());
    Extended value;
    return !text.empty() && TryStrToFloat(text, value) ? value : Default;
}

void TCustomIniFile::WriteFloat(const String& Section, const String& Ident, double Value) {
    WriteString(Section, Ident, FloatToStr(Value));
}

// ---- TMemIniFile

namespace {

void CheckLine(const String& text, const String& what) {
    // The explicit length 3 puts the NUL in the searched set; as a plain C string the literal
    // would end before it. A line break let through would split the entry into two lines at the
    // next load.
    if (text.find_first_of(String("\r\n\0", 3)) != String::npos)
        throw EIniFileException("The " + what + " \"" + text + "\" holds a line break");
}

void CheckNames(const String& section, const String& ident) {
    CheckLine(section, "section name");
    CheckLine(ident, "value name");
    // Written as "a=b=c", a name "a=b" would be read back as the name "a" with the value "b=c".
    if (ident.find('=') != String::npos)
        throw EIniFileException("The value name \"" + ident + "\" holds a '='");
}

void Fill(TStrings* strings, const std::vector<String>& items) {
    strings->BeginUpdate();
    try {
        strings->Clear();
        for (const String& item : items)
            strings->Add(item);
    } catch (...) {
        // EndUpdate must match BeginUpdate on the failing path too, or the list would stay in its
        // updating state.
        strings->EndUpdate();
        throw;
    }
    strings->EndUpdate();
}

} // namespace

TMemIniFile::TMemIniFile(const String& FileName)
    : TCustomIniFile(FileName), document_(std::make_unique<vclrtl::IniDocument>()) {
    ReloadFile();
}

TMemIniFile::~TMemIniFile() = default;

void TMemIniFile::ReloadFile() {
    // Binary mode leaves the line ends as they are for SetText to split. A missing file is no
    // error and starts as an empty document.
    std::ifstream file(FileName(), std::ios::binary);
    if (!file) {
        document_->SetText(String());
        return;
    }
    std::ostringstream contents;
    contents << file.rdbuf();
    document_->SetText(vclrtl::AnsiToUtf8(contents.str()));
}

void TMemIniFile::UpdateFile() {
    // Written beside the file and renamed over it, so a failed write leaves the old file.
    const String temporary = FileName() + ".tmp";
    const String bytes = vclrtl::Utf8ToAnsi(document_->Text());
    {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // Closing flushes the buffered bytes, so a late failure such as a full disk shows in the
        // test below. Left to the destructor, it would go unnoticed and the rename would go ahead.
        file.close();
        if (!file) {
            std::remove(temporary.c_str());
            throw EIniFileException("Unable to write to " + FileName());
        }
    }
    if (std::rename(temporary.c_str(), FileName().c_str()) != 0) {
        std::remove(temporary.c_str());
        throw EIniFileException("Unable to write to " + FileName());
    }
}

void TMemIniFile::Changed() {}

void TMemIniFile::Refresh() {}

String TMemIniFile::ReadString(const String& Section, const String& Ident, const String& Default) {
    Refresh();
    // Default stands in only for a missing value; one that is present but empty comes back as an
    // empty string.
    return document_->Read(Section, Ident).value_or(Default);
}

void TMemIniFile::WriteString(const String& Section, const String& Ident, const String& Value) {
    // The checks come before anything is touched, so a rejected name or value changes neither
    // document nor file. Refresh then picks up edits made by others before this one is added.
    CheckNames(Section, Ident);
    CheckLine(Value, "value");
    Refresh();
    document_->Write(Section, Ident, Value);
    Changed();
}

void TMemIniFile::ReadSection(const String& Section, TStrings* Strings) {
    Refresh();
    Fill(Strings, document_->ValueNames(Section));
}

void TMemIniFile::ReadSections(TStrings* Strings) {
    Refresh();
    Fill(Strings, document_->SectionNames());
}

void TMemIniFile::ReadSectionValues(const String& Section, TStrings* Strings) {
    Refresh();
    Fill(Strings, document_->ValueLines(Section));
}

void TMemIniFile::EraseSection(const String& Section) {
    Refresh();
    document_->EraseSection(Section);
    Changed();
}

void TMemIniFile::DeleteKey(const String& Section, const String& Ident) {
    Refresh();
    document_->DeleteValue(Section, Ident);
    Changed();
}

void TMemIniFile::GetStrings(TStrings* List) {
    Refresh();
    Fill(List, document_->Lines());
}

void TMemIniFile::SetStrings(TStrings* List) {
    // No Refresh is needed first, since the whole document is replaced.
    document_->SetText(List->Text());
    Changed();
}

// ---- TIniFile

TIniFile::TIniFile(const String& FileName) : TMemIniFile(FileName), loaded_(Stamp()) {}

TIniFile::~TIniFile() = default;

TIniFile::FileStamp TIniFile::Stamp() const {
    struct stat status;
    // A file that cannot be examined gives the zeroed stamp, so while it stays missing the stamps
    // compare equal and no reload takes place.
    if (::stat(FileName().c_str(), &status) != 0)
        return {};
    // Seconds and nanoseconds are joined into one number: 2 s and 5 ns become 2000000005.
    return {static_cast<long long>(status.st_mtim.tv_sec) * 1000000000LL + status.st_mtim.tv_nsec,
            static_cast<long long>(status.st_size)};
}

void TIniFile::Refresh() {
    // The stamp is taken before the file is read, so a change made during the reload differs from
    // loaded_ and is picked up by the next call.
    FileStamp now = Stamp();
    if (now == loaded_)
        return;
    ReloadFile();
    loaded_ = now;
}

void TIniFile::Changed() {
    try {
        UpdateFile();
    } catch (const EIniFileException&) {
        // The change did not reach the file: the store shows the file as it is.
        ReloadFile();
        loaded_ = Stamp();
        throw;
    }
    // Remembering the stamp of our own write keeps the next Refresh from reloading what the
    // document already holds.
    loaded_ = Stamp();
}
