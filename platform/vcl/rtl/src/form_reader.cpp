// The class registry and the reader of form descriptions: components created by class name in the order
// written, properties applied in the order written, inherited descriptions applied over their ancestors,
// inline frames created from their own descriptions and then changed, references fixed up after reading and
// events bound to the published methods of the root.
#include <algorithm>
#include <cctype>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "Classes.hpp"
#include "form_text.h"

using vcl::form_text::FormObject;
using vcl::form_text::FormValue;

namespace {

// Folds case byte by byte; registry keys and name comparisons in this file go through it. The cast
// keeps bytes above 127 from reaching tolower as negative values, which is undefined.
String Lower(const String& text) {
    String lower = text;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return char(std::tolower(static_cast<unsigned char>(c))); });
    return lower;
}

// State shared by the whole process, guarded by lock. Pointers to class infos are used after the
// lock is released, which works because entries are added to classes and not removed.
struct Registry {
    std::mutex lock;
    std::deque<TClassInfo> classes; // stable addresses
    std::unordered_map<std::type_index, TClassInfo*> byType;
    std::map<String, TClassInfo*> byName;       // lower-case name
    std::map<String, const char*> descriptions; // lower-case class name
    // Shared ownership lets a read in progress keep its description when RegisterFormDescription
    // drops the cache entry.
    std::map<String, std::shared_ptr<const FormObject>> parsed;
    // Parents registered before their class info exists (libraries may load in any order).
    std::unordered_map<std::type_index, std::vector<TClassInfo*>> waitingForParent;
};

// A local static is built on first use, so registrations made from static initializers find it
// whatever the order in which files are initialized.
Registry& TheRegistry() {
    static Registry registry;
    return registry;
}

// The class name a description's first line gives (object frmMain: TfrmMain).
String DescribedClassName(const char* text) {
    String head(text, std::find(text, text + std::char_traits<char>::length(text), '\n'));
    size_t colon = head.find(':');
    if (colon == String::npos)
        return String();
    size_t start = head.find_first_not_of(" \t", colon + 1);
    if (start == String::npos)
        return String();
    // A blank, a carriage return or a creation index ends the name: "inherited Edit1: TEdit [2]"
    // gives TEdit.
    size_t end = head.find_first_of(" \t\r[", start);
    return head.substr(start, end == String::npos ? String::npos : end - start);
}

// Returns null for a class with no description, which InitInheritedComponent treats as a level to
// skip. The text is parsed on first request, under the registry lock.
std::shared_ptr<const FormObject> ParsedDescription(const TClassInfo& info) {
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> guard(registry.lock);
    String key = Lower(info.Name);
    auto cached = registry.parsed.find(key);
    if (cached != registry.parsed.end())
        return cached->second;
    auto text = registry.descriptions.find(key);
    if (text == registry.descriptions.end())
        return nullptr;
    try {
        auto parsed = std::make_shared<const FormObject>(vcl::form_text::ParseFormText(text->second));
        registry.parsed[key] = parsed;
        return parsed;
    } catch (const vcl::form_text::FormSyntaxError& e) {
        throw EReadError("Error in the form description of " + info.Name + ": " + e.what());
    }
}

} // namespace

namespace vcl {

// One info exists per type, and registering a type again returns the first one. Links to parents
// are completed from either side: a child registered first waits in waitingForParent, and its
// parent, once registered, fills in Parent.
TClassInfo& RegisterClassInfo(const char* name, std::type_index type, std::type_index parent) {
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> guard(registry.lock);
    auto existing = registry.byType.find(type);
    if (existing != registry.byType.end())
        return *existing->second;
    TClassInfo& info = registry.classes.emplace_back(TClassInfo{name, type, nullptr, {}, {}, {}, {}, {}});
    registry.byType.emplace(type, &info);
    registry.byName[Lower(name)] = &info;
    // typeid(void) stands for no parent.
    if (parent != std::type_index(typeid(void))) {
        auto known = registry.byType.find(parent);
        if (known != registry.byType.end()) {
            info.Parent = known->second;
        } else {
            registry.waitingForParent[parent].push_back(&info);
        }
    }
    auto waiting = registry.waitingForParent.find(type);
    if (waiting != registry.waitingForParent.end()) {
        for (TClassInfo* child : waiting->second)
            child->Parent = &info;
        registry.waitingForParent.erase(waiting);
    }
    return info;
}

} // namespace vcl

const TClassInfo* FindClassInfo(const String& name) {
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> guard(registry.lock);
    auto it = registry.byName.find(Lower(name));
    return it == registry.byName.end() ? nullptr : it->second;
}

const TClassInfo* GetClassInfo(const String& name) {
    const TClassInfo* info = FindClassInfo(name);
    if (info == nullptr)
        throw EClassNotFound("Class " + name + " not found");
    return info;
}

// Looks up the exact dynamic type, so an object of an unregistered subclass gives null even when
// its base class is registered. The instance must not be null.
const TClassInfo* ClassInfoOf(const TObject* instance) {
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> guard(registry.lock);
    auto it = registry.byType.find(typeid(*instance));
    return it == registry.byType.end() ? nullptr : it->second;
}

// The search starts at the class itself and climbs, so a property declared again in a subclass
// hides the inherited one.
const TPropertyInfo* TClassInfo::FindProperty(const String& name) const {
    for (const TClassInfo* info = this; info != nullptr; info = info->Parent) {
        for (const TPropertyInfo& property : info->Properties) {
            if (Lower(property.Name) == Lower(name))
                return &property;
        }
    }
    return nullptr;
}

const TPublishedMethod* TClassInfo::FindMethod(const String& name) const {
    for (const TClassInfo* info = this; info != nullptr; info = info->Parent) {
        for (const TPublishedMethod& method : info->Methods) {
            if (Lower(method.Name) == Lower(name))
                return &method;
        }
    }
    return nullptr;
}

const TMessageHandler* TClassInfo::FindMessageHandler(unsigned msg) const {
    for (const TClassInfo* info = this; info != nullptr; info = info->Parent) {
        for (const TMessageHandler& handler : info->MessageHandlers) {
            if (handler.Msg == msg)
                return &handler;
        }
    }
    return nullptr;
}

// A class counts as inheriting from itself. Comparing pointers suffices because a type has a
// single info.
bool TClassInfo::InheritsFrom(const TClassInfo* ancestor) const {
    for (const TClassInfo* info = this; info != nullptr; info = info->Parent) {
        if (info == ancestor)
            return true;
    }
    return false;
}

// Keeps the pointer and not a copy, so the text must live as long as the registry may use it. The
// class name is taken from the text itself.
void RegisterFormDescription(const char* text) {
    String className = DescribedClassName(text);
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> guard(registry.lock);
    registry.descriptions[Lower(className)] = text;
    // Without this a replaced description would still be read in its old, parsed form.
    registry.parsed.erase(Lower(className));
}

// ---- the reader ----

namespace {

// The lookup root and the line are stored because both have moved on by the time references are
// resolved.
struct ReferenceFixup {
    TComponent* lookupRoot;
    String name;
    std::function<void(TComponent*)> assign;
    int line;
};

} // namespace

// One read of one description onto a root: the components it touched (for Loaded) and its pending references.
class ReaderRun {
public:
    // The reader keeps a pointer back to this run, so a run must stay where it was built. The
    // reader's root_ changes while the children of a frame are read; methodRoot_ stays at the
    // outer root.
    explicit ReaderRun(TComponent* root) : root_(root) {
        reader_.root_ = root;
        reader_.methodRoot_ = root;
        reader_.run_ = this;
    }

    // The order matters: references may name components written later, so they wait until the
    // children exist, and fields are bound before Finish, so that Loaded can use them.
    void ReadRoot(const FormObject& description) {
        Touch(root_);
        // A name the root already has is kept, so a derived description read afterwards does not
        // rename it.
        if (root_->Name().empty() && !description.name.empty())
            root_->SetName(UniqueName(description.name));
        ApplyProperties(root_, description);
        for (const FormObject& child : description.children)
            ReadChild(child, root_);
        FixupReferences();
        BindFields();
        Finish();
    }

    void AddFixup(const String& name, std::function<void(TComponent*)> assign) {
        fixups_.push_back({reader_.root_, name, std::move(assign), line_});
    }

    int line() const { return line_; }

private:
    void Touch(TComponent* component) {
        component->SetComponentState(csLoading, true);
        component->SetComponentState(csReading, true);
        // The check keeps a component from being listed twice, and so from getting two Loaded
        // calls in one run.
        if (std::find(loaded_.begin(), loaded_.end(), component) == loaded_.end())
            loaded_.push_back(component);
    }

    [[noreturn]] void Fail(const String& message) const {
        throw EReadError("Error reading " + root_->Name() + " on line " + std::to_string(line_) + ": " +
                         message);
    }

    // Avoids clashes with other components of the root's owner: with frmMain and frmMain_1 taken,
    // the result is frmMain_2. A root without an owner gets the name as written.
    String UniqueName(const String& name) const {
        TComponent* owner = root_->Owner();
        if (owner == nullptr || owner->FindComponent(name) == nullptr)
            return name;
        for (int n = 1;; ++n) {
            String candidate = name + "_" + std::to_string(n);
            if (owner->FindComponent(candidate) == nullptr)
                return candidate;
        }
    }

    TComponent* Create(const FormObject& description, TComponent* owner) {
        const TClassInfo* info = FindClassInfo(description.className);
        if (info == nullptr)
            Fail("Class " + description.className + " not found");
        if (!info->Create)
            Fail("Class " + description.className + " cannot be created from a description");
        TComponent* component = info->Create(owner);
        try {
            component->SetName(description.name);
        } catch (const EComponentError& e) {
            // The owner already holds the component; its destructor takes it off that list again.
            delete component;
            Fail(e.Message());
        }
        return component;
    }

    // A child is owned by the lookup root but parented to the object that encloses it, so a button
    // inside a panel is found by name from the form.
    void ReadChild(const FormObject& description, TComponent* parent) {
        line_ = description.line;
        TComponent* component = nullptr;
        TComponent* lookupRoot = reader_.root_;
        switch (description.kind) {
        case FormObject::Kind::Object:
            component = Create(description, lookupRoot);
            component->SetParentComponent(parent);
            break;
        case FormObject::Kind::Inline:
            // The frame has read its own description in its constructor; what follows changes it.
            component = Create(description, lookupRoot);
            component->SetComponentState(csInline, true);
            component->SetParentComponent(parent);
            break;
        case FormObject::Kind::Inherited:
            // The component must already exist, created by an ancestor's description or by the
            // frame itself.
            component = lookupRoot->FindComponent(description.name);
            if (component == nullptr)
                Fail("Ancestor for '" + description.name + "' not found");
            break;
        }
        // This puts an inline frame back into the loading state, which the run for its own
        // description has already ended.
        Touch(component);
        ApplyProperties(component, description);
        // The children of an inline frame belong to the frame; events still bind to the outer root.
        if (component->ComponentState().Contains(csInline))
            reader_.root_ = component;
        for (const FormObject& child : description.children)
            ReadChild(child, component);
        reader_.root_ = lookupRoot;
    }

    void ApplyProperties(TComponent* component, const FormObject& description) {
        for (const auto& property : description.properties) {
            line_ = property.line;
            ApplyProperty(component, property.name, property.value);
        }
    }

    // Follows a dotted path: for Font.Color the first turn takes Font and steps into the object it
    // returns, and the second, starting at position 5, sets Color on it.
    void ApplyProperty(TPersistent* instance, const String& path, const FormValue& value) {
        size_t start = 0;
        for (;;) {
            size_t dot = path.find('.', start);
            String part = path.substr(start, dot == String::npos ? String::npos : dot - start);
            const TClassInfo* info = ClassInfoOf(instance);
            const TPropertyInfo* property = info != nullptr ? info->FindProperty(part) : nullptr;
            if (property == nullptr)
                Fail("Property " + path + " does not exist");
            if (dot == String::npos) {
                if (!property->Read)
                    Fail("Property " + path + " cannot be set");
                try {
                    property->Read(instance, reader_, value);
                } catch (const EReadError&) {
                    // This error already names its line; the handler below adds the position to
                    // the others.
                    throw;
                } catch (const Exception& e) {
                    Fail("Invalid value of " + path + ": " + e.Message());
                }
                return;
            }
            if (!property->Object)
                Fail("Property " + part + " has no properties");
            instance = property->Object(instance);
            if (instance == nullptr)
                Fail("Property " + part + " is not assigned");
            start = dot + 1;
        }
    }

    // Looks for the first part among the lookup root's components, then as the root's own name,
    // then outward through the owners. Later parts are sought only within the component found
    // before: Frame1.Edit1 is the Edit1 owned by Frame1.
    TComponent* Resolve(const ReferenceFixup& fixup) const {
        TComponent* found = fixup.lookupRoot;
        size_t start = 0;
        for (;;) {
            size_t dot = fixup.name.find('.', start);
            String part = fixup.name.substr(start, dot == String::npos ? String::npos : dot - start);
            TComponent* next = found->FindComponent(part);
            if (next == nullptr && start == 0 && Lower(part) == Lower(found->Name()))
                next = found;
            // A reference from a frame's description may name a component of the frame's owner.
            for (TComponent* outer = found->Owner(); next == nullptr && start == 0 && outer != nullptr;
                 outer = outer->Owner()) {
                next = outer->FindComponent(part);
            }
            if (next == nullptr)
                return nullptr;
            found = next;
            if (dot == String::npos)
                return found;
            start = dot + 1;
        }
    }

    void FixupReferences() {
        for (const ReferenceFixup& fixup : fixups_) {
            // Restores the line of the reference, so that a failure points to where it was
            // written.
            line_ = fixup.line;
            TComponent* component = Resolve(fixup);
            if (component == nullptr)
                Fail("Unresolved reference to " + fixup.name);
            try {
                fixup.assign(component);
            } catch (const EReadError& e) {
                Fail(e.Message());
            }
        }
        fixups_.clear();
    }

    // A field whose component is not found in the root is bound with null. Parents are walked too,
    // so fields declared in an ancestor form are set as well.
    void BindFields() {
        for (const TClassInfo* info = ClassInfoOf(root_); info != nullptr; info = info->Parent) {
            for (const TPublishedField& field : info->Fields)
                field.Bind(root_, root_->FindComponent(field.Name));
        }
    }

    // The passes are separate so that the whole set leaves csReading before the first Loaded runs,
    // and a Loaded handler sees its siblings fully read. The last pass clears csLoading where
    // Loaded has not.
    void Finish() {
        for (TComponent* component : loaded_)
            component->SetComponentState(csReading, false);
        for (TComponent* component : loaded_)
            component->Loaded();
        for (TComponent* component : loaded_)
            component->SetComponentState(csLoading, false);
    }

    TComponent* root_;
    TReader reader_;
    std::vector<TComponent*> loaded_;
    std::vector<ReferenceFixup> fixups_;
    // Line of the element being handled, also used by TReader::Fail through line().
    int line_ = 0;
};

// ---- reading values ----

namespace {

const char* KindName(FormValue::Kind kind) {
    switch (kind) {
    case FormValue::Kind::Integer:
        return "an integer";
    case FormValue::Kind::Float:
        return "a number";
    case FormValue::Kind::String:
        return "a string";
    case FormValue::Kind::Identifier:
        return "an identifier";
    case FormValue::Kind::Set:
        return "a set";
    case FormValue::Kind::List:
        return "a list";
    case FormValue::Kind::Binary:
        return "binary data";
    case FormValue::Kind::Collection:
        return "a collection";
    }
    return "a value";
}

const TIdentMapEntry* FindIdent(const TIdentTable& table, const String& name) {
    for (const TIdentMapEntry& entry : table) {
        if (Lower(entry.Name) == Lower(name))
            return &entry;
    }
    return nullptr;
}

} // namespace

// The name is that of the current lookup root, so an error within a frame's children names the
// frame and not the form.
void TReader::Fail(const String& message) const {
    auto* run = static_cast<ReaderRun*>(run_);
    throw EReadError("Error reading " + root_->Name() + " on line " + std::to_string(run->line()) + ": " +
                     message);
}

Int64 TReader::ReadInt64(const TFormValue& value) const {
    if (value.kind != FormValue::Kind::Integer)
        Fail(String("Integer expected, found ") + KindName(value.kind));
    return value.integer;
}

// With a table, identifiers are turned into their values; without one, an identifier fails in
// ReadInt64. Plain numbers are accepted in both cases.
Integer TReader::ReadInteger(const TFormValue& value, const TIdentTable* idents) const {
    if (value.kind == FormValue::Kind::Identifier && idents != nullptr) {
        const TIdentMapEntry* entry = FindIdent(*idents, value.text);
        if (entry == nullptr)
            Fail("Invalid property value " + value.text);
        return entry->Value;
    }
    Int64 number = ReadInt64(value);
    // The range spans signed and unsigned 32-bit numbers, from -2147483648 to 4294967295. The
    // upper half wraps to negative: 4278190080 becomes -16777216.
    if (number < INT32_MIN || number > UINT32_MAX)
        Fail("Integer out of range: " + std::to_string(number));
    return Integer(std::uint32_t(number)); // $FF000000 colours are written unsigned
}

// A whole number may be written without a decimal point and then arrives as an integer, so both
// kinds are accepted.
double TReader::ReadFloat(const TFormValue& value) const {
    if (value.kind == FormValue::Kind::Integer)
        return double(value.integer);
    if (value.kind != FormValue::Kind::Float)
        Fail(String("Number expected, found ") + KindName(value.kind));
    return value.floating;
}

bool TReader::ReadBool(const TFormValue& value) const {
    String ident = ReadIdent(value);
    if (Lower(ident) == "true")
        return true;
    if (Lower(ident) == "false")
        return false;
    Fail("Invalid property value " + ident);
}

String TReader::ReadString(const TFormValue& value) const {
    if (value.kind != FormValue::Kind::String)
        Fail(String("String expected, found ") + KindName(value.kind));
    return value.text;
}

String TReader::ReadIdent(const TFormValue& value) const {
    if (value.kind != FormValue::Kind::Identifier)
        Fail(String("Identifier expected, found ") + KindName(value.kind));
    return value.text;
}

Integer TReader::ReadEnum(const TFormValue& value, const TIdentTable& names) const {
    String ident = ReadIdent(value);
    const TIdentMapEntry* entry = FindIdent(names, ident);
    if (entry == nullptr)
        Fail("Invalid property value " + ident);
    return entry->Value;
}

// The value of a name is its bit position: members with values 0 and 2 give 5, and an empty set
// gives 0. Values must be below 32, the width of the result.
std::uint32_t TReader::ReadSet(const TFormValue& value, const TIdentTable& names) const {
    if (value.kind != FormValue::Kind::Set)
        Fail(String("Set expected, found ") + KindName(value.kind));
    std::uint32_t bits = 0;
    for (const String& name : value.names) {
        const TIdentMapEntry* entry = FindIdent(names, name);
        if (entry == nullptr)
            Fail("Invalid set member " + name);
        bits |= std::uint32_t(1) << entry->Value;
    }
    return bits;
}

// An item that is not a string fails the whole read, so callers get the complete list or an
// exception.
std::vector<String> TReader::ReadStrings(const TFormValue& value) const {
    if (value.kind != FormValue::Kind::List)
        Fail(String("List expected, found ") + KindName(value.kind));
    std::vector<String> strings;
    for (const FormValue& item : value.items)
        strings.push_back(ReadString(item));
    return strings;
}

std::vector<std::uint8_t> TReader::ReadBinary(const TFormValue& value) const {
    if (value.kind != FormValue::Kind::Binary)
        Fail(String("Binary data expected, found ") + KindName(value.kind));
    return value.bytes;
}

// closure is untyped, so the comparison of signatures is what keeps a method from being bound to
// an event with other parameters. Methods are sought on the outer root even within a frame.
void TReader::BindMethod(const TFormValue& value, std::type_index signature, void* closure) const {
    String name = ReadIdent(value);
    const TClassInfo* info = ClassInfoOf(methodRoot_);
    const TPublishedMethod* method = info != nullptr ? info->FindMethod(name) : nullptr;
    if (method == nullptr)
        Fail("Method " + name + " not found");
    if (method->Signature != signature)
        Fail("Method " + name + " does not fit the event");
    method->Bind(methodRoot_, closure);
}

// nil is assigned at once. Another name is queued, since its component may not have been created
// yet; whatever assign refers to must stay valid until the run resolves its references.
void TReader::ReadReference(const TFormValue& value, std::function<void(TComponent*)> assign) {
    String name = ReadIdent(value);
    if (Lower(name) == "nil") {
        assign(nullptr);
        return;
    }
    static_cast<ReaderRun*>(run_)->AddFixup(name, std::move(assign));
}

// ---- entry points ----

void ReadComponentDescription(TComponent* root, const String& text) {
    FormObject description;
    try {
        description = vcl::form_text::ParseFormText(text);
    } catch (const vcl::form_text::FormSyntaxError& e) {
        throw EReadError(String("Error in a form description: ") + e.what());
    }
    ReaderRun(root).ReadRoot(description);
}

// Applies descriptions from the oldest ancestor down, since an inherited one changes components
// that the one above created. A new run is made per level, so the root gets Loaded once for each.
// Classes without a description leave no gap: levels are counted among those that have one.
void InitInheritedComponent(TComponent* instance) {
    std::vector<std::pair<const TClassInfo*, std::shared_ptr<const FormObject>>> levels;
    for (const TClassInfo* info = ClassInfoOf(instance); info != nullptr; info = info->Parent) {
        if (auto description = ParsedDescription(*info))
            levels.emplace_back(info, std::move(description));
    }
    std::reverse(levels.begin(), levels.end());
    for (size_t level = 0; level < levels.size(); ++level) {
        const FormObject& description = *levels[level].second;
        // The first level must create its content, and the later ones must start with inherited.
        bool inherited = description.kind == FormObject::Kind::Inherited;
        if (inherited != (level > 0)) {
            throw EReadError("The form description of " + levels[level].first->Name +
                             (level > 0 ? " must begin with inherited" : " must begin with object"));
        }
        ReaderRun(instance).ReadRoot(description);
    }
}
