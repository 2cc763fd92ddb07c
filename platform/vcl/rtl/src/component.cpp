// TComponent: ownership (an owner frees what it owns), names unique among an owner's components, free
// notifications, the component state and the completion of a component after its constructor (TCreation).
#include <algorithm>
#include <cctype>
#include <exception>

#include "Classes.hpp"

namespace {

// Accepts a letter or underscore followed by letters, digits and underscores. An empty name is
// refused here, so a caller that allows unnamed components tests for that first. The casts to
// unsigned char matter because the cctype functions are undefined for negative values.
bool IsValidIdent(const String& name) {
    if (name.empty())
        return false;
    if (!(std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_'))
        return false;
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

} // namespace

// Remembers how many exceptions are in flight now, so that the destructor can tell a new one from
// one already unwinding. A component created during unwinding starts at 1 and still completes at
// 1, but not at 2.
TCreation::TCreation() noexcept : exceptions_(std::uncaught_exceptions()) {}

void TCreation::Attach(TComponent* component) const {
    if (component_ == nullptr)
        component_ = component;
}

// Reading the description or AfterConstruction may raise; noexcept(false) lets that reach the code
// creating the component instead of ending the program.
TCreation::~TCreation() noexcept(false) {
    // A constructor that raised has already freed the component: nothing is left to complete.
    if (component_ == nullptr || std::uncaught_exceptions() > exceptions_)
        return;
    // By now the constructors have finished, so the lookup by dynamic type finds the final class
    // and its description.
    InitInheritedComponent(component_);
    component_->AfterConstruction();
}

TComponent::TComponent(TComponent* AOwner) {
    // Siblings are told of the insertion while just the TComponent part exists, so their handlers
    // cannot rely on the derived class yet.
    if (AOwner != nullptr)
        AOwner->InsertComponent(this);
}

TComponent::~TComponent() {
    state_ << csDestroying;
    // Tell those that asked first, so that none keeps a pointer to a component being destroyed.
    while (!freeNotifies_.empty()) {
        TComponent* other = freeNotifies_.back();
        // The entry is popped before the calls, because RemoveFreeNotification on the other side
        // calls back into this list.
        freeNotifies_.pop_back();
        other->RemoveFreeNotification(this);
        other->Notification(this, opRemove);
    }
    DestroyComponents();
    // An owner that is destroying its components has already cleared owner_, and this step is
    // skipped.
    if (owner_ != nullptr)
        owner_->RemoveComponent(this);
}

TComponent* TComponent::Components(Integer index) const {
    if (index < 0 || index >= ComponentCount())
        throw EListError("List index out of bounds (" + std::to_string(index) + ")");
    return components_[size_t(index)];
}

Integer TComponent::ComponentIndex() const {
    if (owner_ == nullptr)
        return -1;
    auto it = std::find(owner_->components_.begin(), owner_->components_.end(), this);
    return Integer(it - owner_->components_.begin());
}

// Looks among the direct components, ignoring case. An empty name matches nothing, since several
// components may be unnamed.
TComponent* TComponent::FindComponent(const String& name) const {
    if (name.empty())
        return nullptr;
    for (TComponent* component : components_) {
        if (SameText(component->name_, name))
            return component;
    }
    return nullptr;
}

void TComponent::InsertComponent(TComponent* component) {
    if (component->owner_ != nullptr)
        component->owner_->RemoveComponent(component);
    if (!component->name_.empty() && FindComponent(component->name_) != nullptr)
        throw EComponentError("A component named " + component->name_ + " already exists");
    Insert(component);
    for (TComponent* sibling : components_) {
        if (sibling != component)
            sibling->Notification(component, opInsert);
    }
}

void TComponent::RemoveComponent(TComponent* component) {
    if (component->owner_ != this)
        return;
    // Siblings are told while the component is still in the list and its owner is still set.
    for (TComponent* sibling : components_) {
        if (sibling != component)
            sibling->Notification(component, opRemove);
    }
    Remove(component);
}

void TComponent::Insert(TComponent* component) {
    components_.push_back(component);
    component->owner_ = this;
}

void TComponent::Remove(TComponent* component) {
    components_.erase(std::remove(components_.begin(), components_.end(), component), components_.end());
    component->owner_ = nullptr;
}

void TComponent::DestroyComponents() {
    while (!components_.empty()) {
        // back() is read anew on each turn, because a destructor may alter the list. Removing the
        // component first keeps its destructor from calling RemoveComponent on this owner.
        TComponent* component = components_.back();
        Remove(component);
        delete component;
    }
}

void TComponent::SetName(const String& name) {
    if (name == name_)
        return;
    if (!name.empty() && !IsValidIdent(name))
        throw EComponentError("\"" + name + "\" is not a valid component name");
    if (owner_ != nullptr && !name.empty()) {
        TComponent* other = owner_->FindComponent(name);
        // A change of case alone, such as edit1 to Edit1, finds the component itself and is
        // allowed.
        if (other != nullptr && other != this)
            throw EComponentError("A component named " + name + " already exists");
    }
    name_ = name;
}

void TComponent::FreeNotification(TComponent* component) {
    if (component == nullptr || component == this)
        return;
    if (std::find(freeNotifies_.begin(), freeNotifies_.end(), component) == freeNotifies_.end()) {
        // The entry is added before the call back, so the second call finds it and the recursion
        // ends. RemoveFreeNotification erases first for the same reason.
        freeNotifies_.push_back(component);
        component->FreeNotification(this); // both ways, so either end may go first
    }
}

void TComponent::RemoveFreeNotification(TComponent* component) {
    auto it = std::find(freeNotifies_.begin(), freeNotifies_.end(), component);
    if (it == freeNotifies_.end())
        return;
    freeNotifies_.erase(it);
    component->RemoveFreeNotification(this);
}

void TComponent::Loaded() {
    state_ >> csLoading;
}

void TComponent::Notification(TComponent* component, TOperation operation) {
    // Owned components hear of every insertion and removal their owner sees (the VCL passes it down).
    if (operation == opRemove && component != nullptr)
        RemoveFreeNotification(component);
    for (TComponent* owned : components_) {
        if (owned != component)
            owned->Notification(component, operation);
    }
}

void TComponent::SetComponentState(TComponentStateFlag flag, bool on) {
    if (on) {
        state_ << flag;
    } else {
        state_ >> flag;
    }
}

static const auto registerPersistent = RegisterPublishedClass<TPersistent>("TPersistent");
static const auto registerComponent =
    RegisterPublishedClass<TComponent, TPersistent>("TComponent").Property("Tag", &TComponent::SetTag);
// The lines of a string list as a description writes them: Items.Strings = ('one' 'two').
static const auto registerStrings =
    RegisterPublishedClass<TStrings, TPersistent>("TStrings")
        .Define("Strings", [](TStrings* strings, TReader& reader, const TFormValue& value) {
            // Read before the list is touched: a value that is not a list of strings raises here,
            // leaving the old lines in place and no update open.
            std::vector<String> lines = reader.ReadStrings(value);
            strings->BeginUpdate();
            strings->Clear();
            for (const String& line : lines)
                strings->Add(line);
            strings->EndUpdate();
        });
// TStringList needs an entry of its own because objects are looked up by exact type; Strings is
// then found through its parent.
static const auto registerStringList = RegisterPublishedClass<TStringList, TStrings>("TStringList");
