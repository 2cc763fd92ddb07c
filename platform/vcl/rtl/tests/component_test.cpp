// Components and form descriptions: a form of two levels of inheritance over a base with nested inline frames
// loads with its properties in order, references fixed up, events bound and fields set; owners free what they
// own; bad descriptions are refused with the line they fail on.
#include <algorithm>
#include <memory>

#include <gtest/gtest.h>

#include "Classes.hpp"

namespace {

// Defines small component classes, registers their members by name, registers five textual
// descriptions and then builds forms from them. Registration runs during static initialization in
// the order written here, before any test body. Creating a root reads the descriptions of its
// class chain from the base down: they create or find components, call setters, bind fields and
// events and resolve references. The tests then read back what the setters and Loaded stored. This
// count spans all gauges in the process, so tests compare it with a value taken beforehand.
int gaugesAlive = 0;

// A component with a range: Position is held within Min..Max, so the order of the three matters.
class TGauge : public TComponent {
public:
    explicit TGauge(TComponent* owner) : TComponent(owner) { ++gaugesAlive; }
    ~TGauge() override { --gaugesAlive; }

    // The new bound is stored first and the position set again, so the position is within range
    // after each call.
    void SetMin(Integer value) {
        min_ = value;
        SetPosition(position_);
    }
    void SetMax(Integer value) {
        max_ = value;
        SetPosition(position_);
    }
    // std::clamp is undefined when the lower bound exceeds the upper one, which can happen while
    // only one of them has been read. Taking the larger as upper bound prevents this: with Min 20
    // and Max still 10 the position becomes 20.
    void SetPosition(Integer value) { position_ = std::clamp(value, min_, std::max(min_, max_)); }
    void SetCaption(const String& value) { caption_ = value; }
    // The partner is only pointed to, not owned.
    void SetPartner(TGauge* partner) { partner_ = partner; }
    Integer Position() const { return position_; }
    const String& Caption() const { return caption_; }
    TGauge* Partner() const { return partner_; }
    // The parent is kept apart from the owner, so the tests can check both relations separately.
    TComponent* GetParentComponent() const override { return parent_; }
    void SetParentComponent(TComponent* parent) override { parent_ = parent; }

    void Loaded() override {
        // Must be read before the inherited Loaded, which in the VCL takes csLoading out of the
        // state; read afterwards, the count would stay at zero.
        loadedWhileLoading += ComponentState().Contains(csLoading) ? 1 : 0;
        ++loadedCount;
        TComponent::Loaded();
    }

    TNotifyEvent OnChange;
    int loadedCount = 0;
    int loadedWhileLoading = 0;

private:
    Integer min_ = 0;
    Integer max_ = 10;
    Integer position_ = 0;
    String caption_;
    TGauge* partner_ = nullptr;
    TComponent* parent_ = nullptr;
};

// A root that reads its classes' descriptions after construction, as forms and frames do.
class TRoot : public TComponent {
public:
    // The default argument is a temporary that lives until the end of the expression creating the
    // object, so past the most derived constructor. Derived classes pass the same one down.
    // Reading inside this constructor would be too early: the derived classes' "= nullptr"
    // initializers run later and would wipe the bound fields.
    explicit TRoot(TComponent* owner, const TCreation& creation = TCreation()) : TComponent(owner) {
        creation.Attach(this);
    }
    void AfterConstruction() override { ++afterConstruction; }
    TComponent* GetParentComponent() const override { return parent_; }
    void SetParentComponent(TComponent* parent) override { parent_ = parent; }
    int afterConstruction = 0;

private:
    TComponent* parent_ = nullptr;
};

class TfrInner : public TRoot {
public:
    explicit TfrInner(TComponent* owner, const TCreation& creation = TCreation()) : TRoot(owner, creation) {}
    void gInnerChange(TObject* sender) { changedBy = sender; }
    // Filled in by the reader through the Field registration. The frame owns the gauge as its
    // component, so this is a plain pointer.
    TGauge* gInner = nullptr;
    TObject* changedBy = nullptr;
};

class TfrOuter : public TRoot {
public:
    explicit TfrOuter(TComponent* owner, const TCreation& creation = TCreation()) : TRoot(owner, creation) {}
    TfrInner* frIn = nullptr;
    TGauge* gOuter = nullptr;
};

class TfrmBase : public TRoot {
public:
    explicit TfrmBase(TComponent* owner, const TCreation& creation = TCreation()) : TRoot(owner, creation) {}
    TGauge* Panel = nullptr;
    TfrOuter* frO = nullptr;
};

class TfrmDerived : public TfrmBase {
public:
    explicit TfrmDerived(TComponent* owner, const TCreation& creation = TCreation())
        : TfrmBase(owner, creation) {}
    void PanelChange(TObject* sender) { panelChangedBy = sender; }
    TGauge* Extra = nullptr;
    TObject* panelChangedBy = nullptr;
};

// Adds no members of its own; it exists so that a third description can change what the two levels
// above set up.
class TfrmTwo : public TfrmDerived {
public:
    explicit TfrmTwo(TComponent* owner, const TCreation& creation = TCreation())
        : TfrmDerived(owner, creation) {}
};

// The strings are the names that descriptions use, the member pointers what they lead to.
// Properties go through their setters, so each assignment in a description passes the range check.
const auto registerGauge = RegisterPublishedClass<TGauge, TComponent>("TGauge")
                               .Property("Min", &TGauge::SetMin)
                               .Property("Max", &TGauge::SetMax)
                               .Property("Position", &TGauge::SetPosition)
                               .Property("Caption", &TGauge::SetCaption)
                               .Reference("Partner", &TGauge::SetPartner)
                               .Event("OnChange", &TGauge::OnChange);
const auto registerRoot = RegisterPublishedClass<TRoot, TComponent>("TRoot");
const auto registerInner = RegisterPublishedClass<TfrInner, TRoot>("TfrInner")
                               .Field("gInner", &TfrInner::gInner)
                               .Method("gInnerChange", &TfrInner::gInnerChange);
const auto registerOuter = RegisterPublishedClass<TfrOuter, TRoot>("TfrOuter")
                               .Field("frIn", &TfrOuter::frIn)
                               .Field("gOuter", &TfrOuter::gOuter);
const auto registerBase =
    RegisterPublishedClass<TfrmBase, TRoot>("TfrmBase").Field("Panel", &TfrmBase::Panel).Field("frO", &TfrmBase::frO);
const auto registerDerived = RegisterPublishedClass<TfrmDerived, TfrmBase>("TfrmDerived")
                                 .Field("Extra", &TfrmDerived::Extra)
                                 .Method("PanelChange", &TfrmDerived::PanelChange);
// Naming the parent class links the chain TfrmTwo, TfrmDerived, TfrmBase, through which inherited
// fields and methods are found.
const auto registerTwo = RegisterPublishedClass<TfrmTwo, TfrmDerived>("TfrmTwo");

// The lambda is called at once, so the descriptions are registered as part of initializing this
// constant, after the classes above.
const bool descriptionsRegistered = [] {
    // Max comes before Position because the default upper bound is 10, which would cut 25 down to
    // 10.
    RegisterFormDescription(R"(object frInner: TfrInner
  Tag = 1
  object gInner: TGauge
    Max = 30
    Position = 25
    OnChange = gInnerChange
  end
end
)");
    // The inline entry first builds frIn from frInner's own description and then applies these
    // changes: Tag goes from 1 to 2 and Position from 25 to 12. The Partner path reaches into the
    // nested frame, first by the frame's name and then by the gauge's.
    RegisterFormDescription(R"(object frOuter: TfrOuter
  inline frIn: TfrInner
    Tag = 2
    inherited gInner: TGauge
      Position = 12
    end
  end
  object gOuter: TGauge
    Partner = frIn.gInner
  end
end
)");
    // The empty body of frO still brings in the whole of frOuter, including its nested frame.
    RegisterFormDescription(R"(object frmBase: TfrmBase
  object Panel: TGauge
    Min = 10
    Max = 100
    Position = 50
    Caption = 'Base'
  end
  inline frO: TfrOuter
  end
end
)");
    // Inherited entries change components that already exist, here down to the gauge two frames
    // deep, whose Position goes from 12 to 20. Only Extra is new.
    RegisterFormDescription(R"(inherited frmDerived: TfrmDerived
  inherited Panel: TGauge
    Position = 80
    OnChange = PanelChange
  end
  inherited frO: TfrOuter
    inherited frIn: TfrInner
      inherited gInner: TGauge
        Position = 20
      end
    end
  end
  object Extra: TGauge
    Partner = Panel
    Caption = 'Extra'
  end
end
)");
    // Max alone is enough to move the position: SetMax applies the range again and 80 becomes 60.
    RegisterFormDescription(R"(inherited frmTwo: TfrmTwo
  inherited Panel: TGauge
    Max = 60
  end
end
)");
    return true;
}();

TEST(FormDescription, TwoLevelsOfInheritanceOverNestedInlineFramesLoadInOrder) {
    ASSERT_TRUE(descriptionsRegistered);
    std::unique_ptr<TfrmTwo> form(new TfrmTwo(nullptr));
    EXPECT_EQ(form->afterConstruction, 1);
    // The name comes from the base description; the later ones are read into the same object
    // without renaming it.
    EXPECT_EQ(form->Name(), "frmBase");

    // Fields of every level are bound; Min and Max came before Position (which would otherwise stop at 10),
    // the derived level moved it to 80 and the last level's Max pulled it back to 60.
    ASSERT_NE(form->Panel, nullptr);
    EXPECT_EQ(form->Panel->Position(), 60);
    EXPECT_EQ(form->Panel->Caption(), "Base");
    ASSERT_NE(form->Extra, nullptr);
    EXPECT_EQ(form->Extra->Partner(), form->Panel);

    // The inline frames were built from their own descriptions, then changed by the outer ones.
    ASSERT_NE(form->frO, nullptr);
    TfrInner* inner = form->frO->frIn;
    ASSERT_NE(inner, nullptr);
    // Each frame owns its own components, so the same names can occur in several frames without
    // clashing.
    EXPECT_EQ(inner->Owner(), form->frO);
    EXPECT_EQ(inner->Tag(), 2);
    ASSERT_NE(inner->gInner, nullptr);
    EXPECT_EQ(inner->gInner->Owner(), inner);
    EXPECT_EQ(inner->gInner->Position(), 20);
    EXPECT_TRUE(inner->ComponentState().Contains(csInline));
    EXPECT_EQ(form->frO->gOuter->Partner(), inner->gInner);
    EXPECT_EQ(inner->GetParentComponent(), form->frO);
    EXPECT_EQ(form->frO->GetParentComponent(), form.get());
    EXPECT_EQ(form->Panel->GetParentComponent(), form.get());

    // Events bound to the published methods of the root whose description names them.
    form->Panel->OnChange(form->Panel);
    EXPECT_EQ(form->panelChangedBy, form->Panel);
    inner->gInner->OnChange(inner->gInner);
    EXPECT_EQ(inner->changedBy, inner->gInner);
    // The handler was named in frInner's description, so it is bound to the frame and not to the
    // form around it.
    EXPECT_EQ(inner->gInner->OnChange.Data(), inner);

    // Loaded ran with csLoading still set, once per read that touched the component; afterwards it is clear.
    EXPECT_EQ(form->Panel->loadedCount, 3);
    EXPECT_EQ(form->Panel->loadedWhileLoading, 3);
    EXPECT_EQ(form->Extra->loadedCount, 1);
    EXPECT_FALSE(form->Panel->ComponentState().Contains(csLoading));
    EXPECT_FALSE(form->ComponentState().Contains(csReading));
}

TEST(FormDescription, FreeingTheOwnerFreesWhatItOwnsThroughEveryFrame) {
    int before = gaugesAlive;
    auto* owner = new TComponent(nullptr);
    auto* form = new TfrmDerived(owner);
    EXPECT_EQ(gaugesAlive, before + 4); // Panel, Extra, gOuter, gInner
    // Only the form belongs to the owner directly; the gauges hang below it and its frames.
    EXPECT_EQ(owner->ComponentCount(), 1);
    // A component owned elsewhere that asked to hear of the form's end is told and forgets it.
    struct TWatcher : TComponent {
        using TComponent::TComponent;
        void Notification(TComponent* component, TOperation operation) override {
            // Compares addresses only and reacts to the one component it watches, so other
            // removals leave the pointer alone.
            if (operation == opRemove && component == watched)
                watched = nullptr;
            TComponent::Notification(component, operation);
        }
        TComponent* watched = nullptr;
    };
    // Has no owner, so it outlives the tree deleted below and can be examined afterwards.
    TWatcher watcher(nullptr);
    watcher.watched = form->Panel;
    // The watcher is outside the form's ownership tree, so it has to ask to be told.
    form->Panel->FreeNotification(&watcher);
    delete owner;
    EXPECT_EQ(gaugesAlive, before);
    EXPECT_EQ(watcher.watched, nullptr);
}

TEST(FormDescription, TwoInstancesOfOneFormGetDistinctNames) {
    TComponent owner(nullptr);
    auto* first = new TfrmBase(&owner);
    auto* second = new TfrmBase(&owner);
    EXPECT_EQ(first->Name(), "frmBase");
    EXPECT_EQ(first->Panel->Position(), 50); // Min and Max were set before Position
    // The value is 12 and not 20, because the change to 20 belongs to TfrmDerived, which is not
    // part of this form.
    EXPECT_EQ(first->frO->frIn->gInner->Position(), 12);
    // Names must be unique within one owner, so the second form gets a suffix.
    EXPECT_EQ(second->Name(), "frmBase_1");
}

TEST(FormDescription, BadDescriptionsAreRefusedWithTheirLine) {
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {"object r: TRoot\n  Colour = 3\nend\n", "on line 2: Property Colour does not exist"},
        {"object r: TRoot\n  object g: TNoSuch\n  end\nend\n", "on line 2: Class TNoSuch not found"},
        {"object r: TRoot\n  object g: TGauge\n    OnChange = Missing\n  end\nend\n",
         "on line 3: Method Missing not found"},
        {"object r: TRoot\n  object g: TGauge\n    Partner = Nobody\n  end\nend\n",
         "on line 3: Unresolved reference to Nobody"},
        {"object r: TRoot\n  inherited g: TGauge\n  end\nend\n", "on line 2: Ancestor for 'g' not found"},
        {"object r: TRoot\n  object g: TGauge\n    Min = 'ten'\n  end\nend\n",
         "on line 3: Integer expected, found a string"},
        {"object r: TRoot\n  object g: TGauge\n  end\n  object g: TGauge\n  end\nend\n",
         "on line 4: A component named g already exists"},
        {"object r: TRoot\n  object 9: TGauge\n  end\nend\n", "component name expected on line 2"},
    };
    for (const Case& c : cases) {
        // A fresh root for each case keeps components left by a refused description from clashing
        // with the next one.
        TRoot root(nullptr);
        try {
            ReadComponentDescription(&root, c.text);
            // ADD_FAILURE doesn't return, so the remaining cases still run.
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const EReadError& e) {
            // Looks for the expected text anywhere in the message, leaving its wording around that
            // part open.
            EXPECT_NE(e.Message().find(c.message), String::npos) << e.Message();
        }
    }
}

TEST(Component, NamesAreIdentifiersUniqueInTheirOwnerIgnoringCase) {
    TComponent owner(nullptr);
    auto* a = new TGauge(&owner);
    auto* b = new TGauge(&owner);
    a->SetName("Knob1");
    // Refused because it equals "Knob1" apart from case; the next two fail as identifiers, for a
    // leading digit and for a space.
    EXPECT_THROW(b->SetName("KNOB1"), EComponentError);
    EXPECT_THROW(b->SetName("1Knob"), EComponentError);
    EXPECT_THROW(b->SetName("Kn ob"), EComponentError);
    b->SetName("Knob2");
    EXPECT_EQ(owner.FindComponent("knob2"), b);
    EXPECT_EQ(owner.Components(0), a);
    EXPECT_EQ(b->ComponentIndex(), 1);
    // Valid indices run from 0 to count - 1, so 2 is out of range with two components.
    EXPECT_THROW(owner.Components(2), EListError);
    delete a; // leaves its owner's list
    EXPECT_EQ(owner.ComponentCount(), 1);
    EXPECT_EQ(owner.FindComponent("Knob1"), nullptr);
}

} // namespace
