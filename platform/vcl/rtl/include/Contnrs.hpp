// The VCL's Contnrs unit: TObjectList, a list of objects that it may own.
#pragma once

#include <Classes.hpp>

// A TList of TObjects. While OwnsObjects is set (the default), an object that
// leaves the list by Delete, Remove, Clear, SetCount, Put or the list's
// destruction is freed; Extract hands it back without freeing it.
class TObjectList : public TList {
public:
    TObjectList() = default;
    explicit TObjectList(bool AOwnsObjects) : ownsObjects_(AOwnsObjects) {}
    ~TObjectList() override;

    Integer Add(TObject* AObject) { return TList::Add(AObject); }
    void Insert(Integer Index, TObject* AObject) { TList::Insert(Index, AObject); }
    Integer Remove(TObject* AObject) { return TList::Remove(AObject); }
    TObject* Extract(TObject* Item) { return static_cast<TObject*>(TList::Extract(Item)); }
    Integer IndexOf(TObject* AObject) const { return TList::IndexOf(AObject); }
    TObject* First() const { return static_cast<TObject*>(TList::First()); }
    TObject* Last() const { return static_cast<TObject*>(TList::Last()); }
    TObject* Items(Integer Index) const { return static_cast<TObject*>(Get(Index)); }
    TObject* operator[](Integer Index) const { return Items(Index); }
    void SetItem(Integer Index, TObject* AObject) { Put(Index, AObject); }

    bool OwnsObjects() const { return ownsObjects_; }
    void SetOwnsObjects(bool Value) { ownsObjects_ = Value; }

protected:
    void Notify(Pointer Ptr, TListNotification Action) override;

private:
    bool ownsObjects_ = true;
};
