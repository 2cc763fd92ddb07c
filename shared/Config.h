// The manager's configuration store: one INI-style store (an INI file, or a
// registry key read like one) with a stack of section paths. A frame that saves
// or loads itself pushes a level, appends its name, reads or writes the values of
// that section and pops the level again, so nested frames give nested sections
// ("Snaps\Mixer#1\Channel 4"). Each level belongs to the object that pushed it,
// and only that owner may change, erase below or pop it.
#pragma once

#include <IniFiles.hpp>

#include <windows.h>

#include <memory>

class TConfig : public TObject {
public:
    // A store over the INI file (written through at once), its path stack
    // starting at RootPath and owned by Owner.
    static std::unique_ptr<TConfig> CreateIni(const String& FileName, const String& RootPath, TObject* Owner);
    // A store over the registry key KeyPath below RootKey (created when missing):
    // sections are subkeys of it, values registry values.
    static std::unique_ptr<TConfig> CreateRegistry(HKEY RootKey, const String& KeyPath, const String& RootPath,
                                                   TObject* Owner);
    // Frees the store (closing its registry key) and the path stack.
    ~TConfig() override;

    // A new level, a copy of the top one, owned by Owner.
    void PushPath(TObject* Owner);
    // Replaces the top level by its parent level's path followed by Name (at
    // level 0, by Name alone). An empty name changes nothing. Only the top
    // level's owner may change it: else Exception "TConfig.ChangePath: Allowed for Owners only..".
    void ChangePath(const String& Name, TObject* Owner);
    // Exception "TConfig.PopPath: Stack Underrun." at level 0 and
    // "TConfig.PopPath: Invalid Owner." for another owner than the top level's.
    void PopPath(TObject* Owner);
    // Erases the section of SubPath below the top level with everything in it,
    // the sections nested below it included. An empty sub-path erases nothing.
    // Only the top level's owner may: else Exception "TConfig.DeletePath: Allowed for Owners only..".
    void DeletePath(const String& SubPath, TObject* Owner);

    // In the section of SubPath below the top level, or in the current section
    // when SubPath is empty.
    bool ValueExists(const String& SubPath, const String& ValueName);
    bool SectionExists(const String& SubPath);

    // Values of the current section; a missing one reads as the default.
    Integer ReadInteger(const String& ValueName, Integer Default);
    double ReadFloat(const String& ValueName, double Default);
    bool ReadBool(const String& ValueName, bool Default);
    void WriteInteger(const String& ValueName, Integer Value);
    void WriteFloat(const String& ValueName, double Value);
    void WriteBool(const String& ValueName, bool Value);

    // The section of the top level, and the top level's index (0 after construction).
    String CurrentSection() const;
    Integer Level() const { return FLevel; }

private:
    TConfig(std::unique_ptr<TCustomIniFile> ini, const String& RootPath, TObject* Owner);
    // Exception with the text unless Owner owns the top level.
    void CheckTopOwner(TObject* Owner, const char* message) const;
    String TopPath() const;
    String SectionOf(const String& SubPath) const;

    std::unique_ptr<TCustomIniFile> FIni;
    // Entry i: the section path of level i, ending in "\", with its owner as the object.
    std::unique_ptr<TStringList> FPaths;
    Integer FLevel = 0;
};
