// The configuration store: the path stack with its owners over an INI file or a
// registry key.
#include "Config.h"

#include <Registry.hpp>

namespace {

constexpr char kPathDelimiter = '\\';

} // namespace

TConfig::TConfig(std::unique_ptr<TCustomIniFile> ini, const String& RootPath, TObject* Owner)
    : FIni(std::move(ini)), FPaths(std::make_unique<TStringList>()) {
    FPaths->AddObject(RootPath + kPathDelimiter, Owner);
}

TConfig::~TConfig() = default;

std::unique_ptr<TConfig> TConfig::CreateIni(const String& FileName, const String& RootPath, TObject* Owner) {
    return std::unique_ptr<TConfig>(new TConfig(std::make_unique<TIniFile>(FileName), RootPath, Owner));
}

std::unique_ptr<TConfig> TConfig::CreateRegistry(HKEY RootKey, const String& KeyPath, const String& RootPath,
                                                 TObject* Owner) {
    return std::unique_ptr<TConfig>(
        new TConfig(std::make_unique<TRegistryIniFile>(RootKey, KeyPath, KEY_ALL_ACCESS), RootPath, Owner));
}

String TConfig::TopPath() const {
    return FPaths->Get(FLevel);
}

String TConfig::SectionOf(const String& SubPath) const {
    const String top = TopPath();
    String section = SubPath.empty() ? top.substr(0, top.size() - 1) : top + SubPath;
    // A section never starts at the store's root: in the registry a leading '\'
    // would name a key from the root of the hive instead of one below the store's key.
    while (!section.empty() && section.front() == kPathDelimiter)
        section.erase(0, 1);
    return section;
}

String TConfig::CurrentSection() const {
    return SectionOf(String());
}

void TConfig::CheckTopOwner(TObject* Owner, const char* message) const {
    if (FPaths->Objects(FLevel) != Owner)
        throw Exception(message);
}

void TConfig::PushPath(TObject* Owner) {
    FPaths->AddObject(FPaths->Get(FLevel), Owner);
    ++FLevel;
}

void TConfig::ChangePath(const String& Name, TObject* Owner) {
    if (Name.empty())
        return;
    CheckTopOwner(Owner, "TConfig.ChangePath: Allowed for Owners only..");
    // Level 0 has no parent; its new path is the name alone, below the store's own key.
    const String parent = FLevel > 0 ? FPaths->Get(FLevel - 1) : String();
    FPaths->Put(FLevel, parent + Name + kPathDelimiter);
    FPaths->PutObject(FLevel, Owner);
}

void TConfig::PopPath(TObject* Owner) {
    if (FLevel == 0)
        throw Exception("TConfig.PopPath: Stack Underrun.");
    CheckTopOwner(Owner, "TConfig.PopPath: Invalid Owner.");
    FPaths->Delete(FLevel);
    --FLevel;
}

void TConfig::DeletePath(const String& SubPath, TObject* Owner) {
    if (SubPath.empty())
        return;
    CheckTopOwner(Owner, "TConfig.DeletePath: Allowed for Owners only..");
    const String section = SectionOf(SubPath);
    FIni->EraseSection(section);
    // INI sections do not nest: the ones below this path are sections of their
    // own, named with its prefix. (A registry key took its subkeys with it.)
    const String nested = section + kPathDelimiter;
    TStringList sections;
    FIni->ReadSections(&sections);
    for (Integer i = 0; i < sections.Count(); ++i)
        if (SameText(sections[i].substr(0, nested.size()), nested))
            FIni->EraseSection(sections[i]);
}

bool TConfig::ValueExists(const String& SubPath, const String& ValueName) {
    return FIni->ValueExists(SectionOf(SubPath), ValueName);
}

bool TConfig::SectionExists(const String& SubPath) {
    return FIni->SectionExists(SectionOf(SubPath));
}

Integer TConfig::ReadInteger(const String& ValueName, Integer Default) {
    return FIni->ReadInteger(CurrentSection(), ValueName, Default);
}

double TConfig::ReadFloat(const String& ValueName, double Default) {
    return FIni->ReadFloat(CurrentSection(), ValueName, Default);
}

bool TConfig::ReadBool(const String& ValueName, bool Default) {
    return FIni->ReadBool(CurrentSection(), ValueName, Default);
}

void TConfig::WriteInteger(const String& ValueName, Integer Value) {
    FIni->WriteInteger(CurrentSection(), ValueName, Value);
}

void TConfig::WriteFloat(const String& ValueName, double Value) {
    FIni->WriteFloat(CurrentSection(), ValueName, Value);
}

void TConfig::WriteBool(const String& ValueName, bool Value) {
    FIni->WriteBool(CurrentSection(), ValueName, Value);
}
