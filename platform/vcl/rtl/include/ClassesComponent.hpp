// The component part of the Classes unit: TComponent with its ownership and state, the published-property
// model of registered classes and the reading of form descriptions (the VCL's text form format) onto
// components.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <vector>

#include <SysUtils.hpp>

namespace vcl::form_text {
struct FormValue;
}
using TFormValue = vcl::form_text::FormValue;

// A Pascal set over an enumeration of at most 32 members: Set<TFontStyle>() << fsBold.
template <typename E> class Set {
public:
    constexpr Set() = default;
    constexpr Set(std::initializer_list<E> members) {
        for (E member : members)
            bits_ |= Bit(member);
    }
    static constexpr Set FromBits(std::uint32_t bits) {
        Set set;
        set.bits_ = bits;
        return set;
    }
    constexpr bool Contains(E member) const { return (bits_ & Bit(member)) != 0; }
    constexpr Set& operator<<(E member) {
        bits_ |= Bit(member);
        return *this;
    }
    constexpr Set& operator>>(E member) {
        bits_ &= ~Bit(member);
        return *this;
    }
    constexpr bool Empty() const { return bits_ == 0; }
    constexpr std::uint32_t Bits() const { return bits_; }
    friend constexpr bool operator==(Set a, Set b) { return a.bits_ == b.bits_; }

private:
    static constexpr std::uint32_t Bit(E member) { return std::uint32_t(1) << static_cast<unsigned>(member); }
    std::uint32_t bits_ = 0;
};

enum TOperation { opInsert, opRemove };

enum TComponentStateFlag {
    csLoading,
    csReading,
    csWriting,
    csDestroying,
    csDesigning,
    csAncestor,
    csUpdating,
    csFixups,
    csFreeNotification,
    csInline,
};
using TComponentState = Set<TComponentStateFlag>;

class TComponent;

// Completes a component whose class carries a form description once its most derived constructor has
// returned: reads the descriptions of its classes onto it (the outermost ancestor's first) and runs
// AfterConstruction, where a form raises OnCreate. Classes with a description take it as their last
// constructor parameter, defaulted, and hand it on to their base, so that the one made by the caller's
// new-expression is the one that completes:
//     explicit TfrmMain(TComponent* AOwner, const TCreation& creation = TCreation()) : TForm(AOwner,
//     creation) {}
// A description that cannot be read raises from the new-expression; the component stays with its owner.
class TCreation {
public:
    TCreation() noexcept;
    ~TCreation() noexcept(false);
    TCreation(const TCreation&) = delete;
    TCreation& operator=(const TCreation&) = delete;

    // Called by the constructor of the class that holds the description machinery (TCustomForm,
    // TCustomFrame).
    void Attach(TComponent* component) const;

private:
    mutable TComponent* component_ = nullptr;
    int exceptions_;
};

class TComponent : public TPersistent {
public:
    explicit TComponent(TComponent* AOwner);
    ~TComponent() override;

    TComponent* Owner() const { return owner_; }
    Integer ComponentCount() const { return Integer(components_.size()); }
    TComponent* Components(Integer index) const;
    Integer ComponentIndex() const;
    TComponent* FindComponent(const String& name) const;
    void InsertComponent(TComponent* component);
    void RemoveComponent(TComponent* component);
    // Frees every owned component, the last inserted first.
    void DestroyComponents();

    const String& Name() const { return name_; }
    // A valid identifier, unique among the owner's components (ignoring case), or empty.
    virtual void SetName(const String& name);
    Integer Tag() const { return tag_; }
    void SetTag(Integer tag) { tag_ = tag; }

    TComponentState ComponentState() const { return state_; }

    // A component told of this one's end by Notification(this, opRemove), also when it has another owner.
    void FreeNotification(TComponent* component);
    void RemoveFreeNotification(TComponent* component);

    // Runs once a description has been read onto the component: its properties are all set, references fixed.
    virtual void Loaded();
    virtual void AfterConstruction() {}
    virtual void Notification(TComponent* component, TOperation operation);

    // The component a description nests this one in (a control's parent); other components have none.
    virtual TComponent* GetParentComponent() const { return nullptr; }
    virtual void SetParentComponent(TComponent*) {}

protected:
    void SetComponentState(TComponentStateFlag flag, bool on);
    friend class ReaderRun;

private:
    void Insert(TComponent* component);
    void Remove(TComponent* component);

    TComponent* owner_ = nullptr;
    std::vector<TComponent*> components_;
    std::vector<TComponent*> freeNotifies_;
    String name_;
    Integer tag_ = 0;
    TComponentState state_;
};

// Identifier constants a property accepts in place of a number (clRed for a colour, crHandPoint for a
// cursor).
struct TIdentMapEntry {
    const char* Name;
    Integer Value;
};
using TIdentTable = std::vector<TIdentMapEntry>;

class TReader;

// One published property: how a value of a description is applied, and for a class-valued property the
// sub-object that dotted names (Font.Style) reach.
struct TPropertyInfo {
    String Name;
    std::function<void(TPersistent* instance, TReader& reader, const TFormValue& value)> Read;
    std::function<TPersistent*(TPersistent* instance)> Object;
};

// A published method of a root class, bound to events by its name.
struct TPublishedMethod {
    String Name;
    std::type_index Signature;
    std::function<void(TObject* root, void* closure)> Bind;
};

// A published field of a root class, set to the owned component of its name after reading.
struct TPublishedField {
    String Name;
    std::function<void(TObject* root, TComponent* component)> Bind;
};

// A message method: a member function run for one message number (the record's type is the caller's).
struct TMessageHandler {
    unsigned Msg;
    std::function<void(TObject* instance, void* message)> Handle;
};

struct TClassInfo {
    String Name;
    std::type_index Type;
    const TClassInfo* Parent = nullptr;
    std::function<TComponent*(TComponent* owner)> Create; // empty when the reader cannot make one
    std::vector<TPropertyInfo> Properties;
    std::vector<TPublishedMethod> Methods;
    std::vector<TPublishedField> Fields;
    std::vector<TMessageHandler> MessageHandlers;

    const TPropertyInfo* FindProperty(const String& name) const;
    // The handler of the nearest class that has one for the number.
    const TMessageHandler* FindMessageHandler(unsigned msg) const;
    const TPublishedMethod* FindMethod(const String& name) const;
    bool InheritsFrom(const TClassInfo* ancestor) const;
};

namespace vcl {
TClassInfo& RegisterClassInfo(const char* name, std::type_index type, std::type_index parent);
}
const TClassInfo* FindClassInfo(const String& name);
const TClassInfo* ClassInfoOf(const TObject* instance);
// Raises EClassNotFound for an unregistered name.
const TClassInfo* GetClassInfo(const String& name);

// Applies the values of a description: the reader of properties registered below uses these.
class TReader {
public:
    Integer ReadInteger(const TFormValue& value, const TIdentTable* idents = nullptr) const;
    Int64 ReadInt64(const TFormValue& value) const;
    double ReadFloat(const TFormValue& value) const;
    bool ReadBool(const TFormValue& value) const;
    String ReadString(const TFormValue& value) const;
    String ReadIdent(const TFormValue& value) const;
    Integer ReadEnum(const TFormValue& value, const TIdentTable& names) const;
    std::uint32_t ReadSet(const TFormValue& value, const TIdentTable& names) const;
    std::vector<String> ReadStrings(const TFormValue& value) const;
    std::vector<std::uint8_t> ReadBinary(const TFormValue& value) const;
    // A method of the root named by the value, bound to closure (of the given signature).
    void BindMethod(const TFormValue& value, std::type_index signature, void* closure) const;
    // A component named by the value, assigned once the whole description has been read ("nil" at once).
    void ReadReference(const TFormValue& value, std::function<void(TComponent*)> assign);

    TComponent* Root() const { return root_; }
    [[noreturn]] void Fail(const String& message) const;

private:
    friend class ReaderRun;
    TReader() = default;
    TComponent* root_ = nullptr;       // the component that owns what the description creates
    TComponent* methodRoot_ = nullptr; // whose published methods events bind to
    void* run_ = nullptr;
};

// Builds the published-property table of one class when its library loads:
//     static const auto registration = RegisterPublishedClass<TPanel, TCustomPanel>("TPanel").Property(...);
template <typename C> class TClassRegistration {
public:
    explicit TClassRegistration(TClassInfo& info) : info_(&info) {}

    TClassRegistration& Property(const char* name, void (C::*setter)(Integer),
                                 const TIdentTable* idents = nullptr) {
        return Add(name, [setter, idents](TPersistent* instance, TReader& reader, const TFormValue& value) {
            (static_cast<C*>(instance)->*setter)(reader.ReadInteger(value, idents));
        });
    }
    TClassRegistration& Property(const char* name, void (C::*setter)(bool)) {
        return Add(name, [setter](TPersistent* instance, TReader& reader, const TFormValue& value) {
            (static_cast<C*>(instance)->*setter)(reader.ReadBool(value));
        });
    }
    TClassRegistration& Property(const char* name, void (C::*setter)(double)) {
        return Add(name, [setter](TPersistent* instance, TReader& reader, const TFormValue& value) {
            (static_cast<C*>(instance)->*setter)(reader.ReadFloat(value));
        });
    }
    TClassRegistration& Property(const char* name, void (C::*setter)(const String&)) {
        return Add(name, [setter](TPersistent* instance, TReader& reader, const TFormValue& value) {
            (static_cast<C*>(instance)->*setter)(reader.ReadString(value));
        });
    }
    template <typename E>
    requires std::is_enum_v<E> TClassRegistration& Property(const char* name, void (C::*setter)(E),
                                                            const TIdentTable& names) {
        return Add(name, [setter, &names](TPersistent* instance, TReader& reader, const TFormValue& value) {
            (static_cast<C*>(instance)->*setter)(static_cast<E>(reader.ReadEnum(value, names)));
        });
    }
    template <typename E>
    TClassRegistration& Property(const char* name, void (C::*setter)(Set<E>), const TIdentTable& names) {
        return Add(name, [setter, &names](TPersistent* instance, TReader& reader, const TFormValue& value) {
            (static_cast<C*>(instance)->*setter)(Set<E>::FromBits(reader.ReadSet(value, names)));
        });
    }
    // A class-valued property: the description sets the sub-object's own properties (Font.Size = 10).
    template <typename T> TClassRegistration& Object(const char* name, T* (C::*getter)() const) {
        TPropertyInfo property{name, nullptr, [getter](TPersistent* instance) -> TPersistent* {
                                   return (static_cast<C*>(instance)->*getter)();
                               }};
        info_->Properties.push_back(std::move(property));
        return *this;
    }
    // A reference to another component, fixed up after the whole description is read.
    template <typename T> TClassRegistration& Reference(const char* name, void (C::*setter)(T*)) {
        return Add(name, [setter, name](TPersistent* instance, TReader& reader, const TFormValue& value) {
            C* object = static_cast<C*>(instance);
            const TReader* failer = &reader;
            String property = name;
            reader.ReadReference(value, [object, setter, failer, property](TComponent* component) {
                T* typed = dynamic_cast<T*>(component);
                if (component != nullptr && typed == nullptr)
                    throw EReadError("Invalid property value: " + component->Name() + " for " + property);
                (object->*setter)(typed);
            });
        });
    }
    template <typename R, typename... Args>
    TClassRegistration& Event(const char* name, Closure<R(Args...)> C::*field) {
        return Add(name, [field](TPersistent* instance, TReader& reader, const TFormValue& value) {
            reader.BindMethod(value, typeid(R(Args...)), &(static_cast<C*>(instance)->*field));
        });
    }
    // A property of a form of its own (binary picture data, the lines of a string list).
    TClassRegistration& Define(const char* name, std::function<void(C*, TReader&, const TFormValue&)> read) {
        return Add(name, [read](TPersistent* instance, TReader& reader, const TFormValue& value) {
            read(static_cast<C*>(instance), reader, value);
        });
    }
    template <typename T> TClassRegistration& Field(const char* name, T* C::*field) {
        info_->Fields.push_back({name, [field](TObject* root, TComponent* component) {
                                     static_cast<C*>(root)->*field = dynamic_cast<T*>(component);
                                 }});
        return *this;
    }
    template <typename R, typename... Args>
    TClassRegistration& Method(const char* name, R (C::*method)(Args...)) {
        info_->Methods.push_back({name, typeid(R(Args...)), [method](TObject* root, void* closure) {
                                      *static_cast<Closure<R(Args...)>*>(closure) =
                                          Closure<R(Args...)>(static_cast<C*>(root), method);
                                  }});
        return *this;
    }

    // A message method, found by Dispatch for the message's number.
    template <typename M> TClassRegistration& Message(unsigned msg, void (C::*handler)(M&)) {
        info_->MessageHandlers.push_back({msg, [handler](TObject* instance, void* message) {
                                              (static_cast<C*>(instance)->*handler)(
                                                  *static_cast<M*>(message));
                                          }});
        return *this;
    }

private:
    TClassRegistration& Add(const char* name,
                            std::function<void(TPersistent*, TReader&, const TFormValue&)> read) {
        info_->Properties.push_back({name, std::move(read), nullptr});
        return *this;
    }
    TClassInfo* info_;
};

// Registers class C under its VCL name (published: its properties, fields and methods are found by name) with
// the class it derives from (void for the first registered level); the reader can create it when it is a
// component with a constructor taking the owner.
template <typename C, typename Parent = void> TClassRegistration<C> RegisterPublishedClass(const char* name) {
    TClassInfo& info = vcl::RegisterClassInfo(name, typeid(C), typeid(Parent));
    if constexpr (std::is_base_of_v<TComponent, C> && std::is_constructible_v<C, TComponent*> &&
                  !std::is_abstract_v<C>) {
        info.Create = [](TComponent* owner) -> TComponent* { return new C(owner); };
    }
    return TClassRegistration<C>(info);
}

// The form description of a class, in the text form format; its root names the class (object frmMain:
// TfrmMain). Registered when the library or program that carries it loads.
void RegisterFormDescription(const char* text);

// Reads the descriptions of the component's classes, outermost ancestor first, onto it (TCreation calls
// this).
void InitInheritedComponent(TComponent* instance);
// Reads one description onto an existing root: an object description for a fresh root, inherited for changes.
void ReadComponentDescription(TComponent* root, const String& text);
