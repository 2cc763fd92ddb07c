// The VCL's IniFiles unit: TCustomIniFile, the interface of every INI-style store
// (sections of named values), and the INI files on disk: TIniFile, which writes
// every change through to its file at once, and TMemIniFile, which writes on UpdateFile.
#pragma once

#include <Classes.hpp>

#include <memory>

HCX_VCL_EXCEPTION(EIniFileException, Exception)

class TCustomIniFile : public TObject {
public:
    explicit TCustomIniFile(const String& FileName) : fileName_(FileName) {}
    ~TCustomIniFile() override;

    const String& FileName() const { return fileName_; }

    // A section exists when it holds at least one value.
    virtual bool SectionExists(const String& Section);
    virtual bool ValueExists(const String& Section, const String& Ident);

    virtual String ReadString(const String& Section, const String& Ident, const String& Default) = 0;
    virtual void WriteString(const String& Section, const String& Ident, const String& Value) = 0;
    // Decimal or hexadecimal ("$1F", "0x1F") text; the default for a missing value or other text.
    virtual Integer ReadInteger(const String& Section, const String& Ident, Integer Default);
    virtual void WriteInteger(const String& Section, const String& Ident, Integer Value);
    // Any integer but 0 is true; written as "1" or "0".
    virtual bool ReadBool(const String& Section, const String& Ident, bool Default);
    virtual void WriteBool(const String& Section, const String& Ident, bool Value);
    // Text with the locale's decimal separator (FormatSettings), as FloatToStr writes it.
    virtual double ReadFloat(const String& Section, const String& Ident, double Default);
    virtual void WriteFloat(const String& Section, const String& Ident, double Value);

    // The value names of a section, the section names, the section's lines "name=value".
    virtual void ReadSection(const String& Section, TStrings* Strings) = 0;
    virtual void ReadSections(TStrings* Strings) = 0;
    virtual void ReadSectionValues(const String& Section, TStrings* Strings) = 0;
    virtual void EraseSection(const String& Section) = 0;
    virtual void DeleteKey(const String& Section, const String& Ident) = 0;
    virtual void UpdateFile() = 0;

private:
    String fileName_;
};

namespace vclrtl {
class IniDocument;
}

// An INI file held in memory. Section and value names ignore case; a value read
// loses the blanks around it and one pair of quotes around it; lines that are no
// value (comments, blank lines) are kept as they are. The file is stored in the
// ANSI code page (Windows-1252), as the platform's INI files are; a character
// that page cannot show is written as '?'. A line break in a section name, value
// name or value, or a '=' in a value name, would break the file's lines apart and
// raises EIniFileException, as does a file that cannot be written.
class TMemIniFile : public TCustomIniFile {
public:
    // Reads the file now; a missing file is an empty store.
    explicit TMemIniFile(const String& FileName);
    ~TMemIniFile() override;

    String ReadString(const String& Section, const String& Ident, const String& Default) override;
    void WriteString(const String& Section, const String& Ident, const String& Value) override;
    void ReadSection(const String& Section, TStrings* Strings) override;
    void ReadSections(TStrings* Strings) override;
    void ReadSectionValues(const String& Section, TStrings* Strings) override;
    void EraseSection(const String& Section) override;
    void DeleteKey(const String& Section, const String& Ident) override;
    // Writes the whole store to the file.
    void UpdateFile() override;

    // The store's lines, joined by CR LF, and a new store from such lines.
    void GetStrings(TStrings* List);
    void SetStrings(TStrings* List);

protected:
    // Called after every change of the store.
    virtual void Changed();
    // Called before every read and change.
    virtual void Refresh();
    void ReloadFile();

private:
    std::unique_ptr<vclrtl::IniDocument> document_;
};

// An INI file that every change is written to at once and that is read again
// when another writer changed it since, as the platform's profile functions do.
class TIniFile : public TMemIniFile {
public:
    explicit TIniFile(const String& FileName);
    ~TIniFile() override;

protected:
    void Changed() override;
    void Refresh() override;

private:
    struct FileStamp {
        long long modified = -1;
        long long size = -1;
        bool operator==(const FileStamp&) const = default;
    };
    FileStamp Stamp() const;
    FileStamp loaded_;
};
