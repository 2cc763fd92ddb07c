// TStrings (name=value pairs, Text, CommaText and files) and TStringList (the
// vector of strings with objects, sorted or not).
#include <Classes.hpp>

#include "quick_sort.h"

#include <fstream>
#include <sstream>

// ---- TStrings

TStrings::~TStrings() = default;

void TStrings::Error(const String& Message, Integer Data) const {
    // This always throws, and callers rely on it: they carry on after the call without a return,
    // as if the check had passed.
    throw EStringListError(Format(Message, {Data}));
}

Integer TStrings::Add(const String& S) {
    Integer index = Count();
    Insert(index, S);
    return index;
}

Integer TStrings::AddObject(const String& S, TObject* AObject) {
    // The index comes from Add rather than from Count, because a derived list may place the string
    // elsewhere than at the end.
    Integer index = Add(S);
    PutObject(index, AObject);
    return index;
}

void TStrings::AddStrings(TStrings* Strings) {
    // The bracket makes the whole batch one update. EndUpdate must also run on the exception path,
    // or the count would stay raised and a TStringList would stop reporting changes.
    BeginUpdate();
    try {
        for (Integer i = 0; i < Strings->Count(); ++i)
            AddObject(Strings->Get(i), Strings->GetObject(i));
    } catch (...) {
        EndUpdate();
        throw;
    }
    EndUpdate();
}

void TStrings::Assign(TPersistent* Source) {
    auto* strings = dynamic_cast<TStrings*>(Source);
    // A null source or one of another class is left to the inherited Assign.
    if (!strings) {
        TPersistent::Assign(Source);
        return;
    }
    // Without this test, assigning a list to itself would clear it before the copy.
    if (strings == this)
        return;
    BeginUpdate();
    try {
        Clear();
        delimiter_ = strings->delimiter_;
        quoteChar_ = strings->quoteChar_;
        // AddStrings opens a nested update, which only moves the counter. Strings are copied,
        // while objects are shared as plain pointers.
        AddStrings(strings);
    } catch (...) {
        EndUpdate();
        throw;
    }
    EndUpdate();
}

void TStrings::BeginUpdate() {
    // Updates nest; only the step from 0 to 1 calls SetUpdateState.
    if (updateCount_++ == 0)
        SetUpdateState(true);
}

void TStrings::EndUpdate() {
    // The count drops before SetUpdateState runs, so TStringList::Changed sees 0 there and fires
    // OnChange. A call without a matching BeginUpdate does nothing.
    if (updateCount_ > 0 && --updateCount_ == 0)
        SetUpdateState(false);
}

void TStrings::SetUpdateState(bool) {}

void TStrings::Exchange(Integer Index1, Integer Index2) {
    // The first string and object are saved because the two Put calls overwrite them.
    String first = Get(Index1);
    TObject* firstObject = GetObject(Index1);
    Put(Index1, Get(Index2));
    PutObject(Index1, GetObject(Index2));
    Put(Index2, first);
    PutObject(Index2, firstObject);
}

void TStrings::Move(Integer CurIndex, Integer NewIndex) {
    if (CurIndex == NewIndex)
        return;
    String moved = Get(CurIndex);
    TObject* object = GetObject(CurIndex);
    Delete(CurIndex);
    // NewIndex counts positions after the removal: Move(0, 2) turns a, b, c into b, c, a.
    InsertObject(NewIndex, moved, object);
}

void TStrings::InsertObject(Integer Index, const String& S, TObject* AObject) {
    Insert(Index, S);
    PutObject(Index, AObject);
}

Integer TStrings::CompareStrings(const String& S1, const String& S2) const {
    // The default comparison ignores ASCII case. IndexOf and IndexOfName go through this method,
    // so an override changes both lookups.
    return AnsiCompareText(S1, S2);
}

Integer TStrings::IndexOf(const String& S) const {
    for (Integer i = 0; i < Count(); ++i)
        if (CompareStrings(Get(i), S) == 0)
            return i;
    return -1;
}

Integer TStrings::IndexOfName(const String& Name) const {
    for (Integer i = 0; i < Count(); ++i) {
        String line = Get(i);
        size_t equals = line.find('=');
        // The name ends at the first '=', so "a=b=c" has the name "a". Lines without '=' are never
        // matched, even when the whole line equals Name.
        if (equals != String::npos && CompareStrings(line.substr(0, equals), Name) == 0)
            return i;
    }
    return -1;
}

Integer TStrings::IndexOfObject(TObject* AObject) const {
    for (Integer i = 0; i < Count(); ++i)
        if (GetObject(i) == AObject)
            return i;
    return -1;
}

bool TStrings::Equals(TStrings* Strings) const {
    if (Count() != Strings->Count())
        return false;
    for (Integer i = 0; i < Count(); ++i)
        if (Get(i) != Strings->Get(i))
            return false;
    return true;
}

void TStrings::Put(Integer Index, const String& S) {
    // The object is fetched first because Delete drops it together with the string.
    TObject* object = GetObject(Index);
    Delete(Index);
    InsertObject(Index, S, object);
}

TObject* TStrings::GetObject(Integer) const {
    // The base class stores no objects: reads give null and PutObject discards its argument. A
    // list that keeps objects overrides both.
    return nullptr;
}

void TStrings::PutObject(Integer, TObject*) {}

String TStrings::Names(Integer Index) const {
    String line = Get(Index);
    size_t equals = line.find('=');
    return equals == String::npos ? String() : line.substr(0, equals);
}

String TStrings::Values(const String& Name) const {
    Integer index = IndexOfName(Name);
    // The result is empty both for a missing name and for a line such as "name="; IndexOfName
    // tells the two apart.
    return index < 0 ? String() : ValueFromIndex(index);
}

String TStrings::ValueFromIndex(Integer Index) const {
    String line = Get(Index);
    size_t equals = line.find('=');
    return equals == String::npos ? String() : line.substr(equals + 1);
}

void TStrings::SetValue(const String& Name, const String& Value) {
    Integer index = IndexOfName(Name);
    // Setting an empty value removes the line, so this method never writes a bare "name=".
    if (Value.empty()) {
        if (index >= 0)
            Delete(index);
        return;
    }
    if (index < 0)
        Add(Name + "=" + Value);
    else
        Put(index, Name + "=" + Value);
}

String TStrings::Text() const {
    String text;
    for (Integer i = 0; i < Count(); ++i)
        text += Get(i) + sLineBreak;
    return text;
}

void TStrings::SetText(const String& Value) {
    BeginUpdate();
    try {
        Clear();
        size_t start = 0;
        while (start < Value.size()) {
            // CR, LF and CR LF each end one line: "a\r\n\r\nb" gives "a", an empty string and "b".
            size_t end = Value.find_first_of("\r\n", start);
            if (end == String::npos) {
                Add(Value.substr(start));
                break;
            }
            Add(Value.substr(start, end - start));
            start = end + 1;
            if (Value[end] == '\r' && start < Value.size() && Value[start] == '\n')
                ++start;
        }
    } catch (...) {
        EndUpdate();
        throw;
    }
    EndUpdate();
}

String TStrings::CommaText() const {
    // CommaText always uses the comma and the double quote.
    String text;
    for (Integer i = 0; i < Count(); ++i) {
        if (i > 0)
            text.push_back(',');
        String item = Get(i);
        bool quote = false;
        for (char c : item)
            if (static_cast<unsigned char>(c) <= ' ' || c == ',' || c == '"')
                quote = true;
        text += quote ? AnsiQuotedStr(item, '"') : item;
    }
    return text;
}

void TStrings::SetCommaText(const String& Value) {
    // SetDelimitedText reads its separators from the fields, so they are swapped for the call and
    // put back on both the normal and the exception path.
    char delimiter = delimiter_;
    char quoteChar = quoteChar_;
    delimiter_ = ',';
    quoteChar_ = '"';
    try {
        SetDelimitedText(Value);
    } catch (...) {
        delimiter_ = delimiter;
        quoteChar_ = quoteChar;
        throw;
    }
    delimiter_ = delimiter;
    quoteChar_ = quoteChar;
}

String TStrings::DelimitedText() const {
    String text;
    for (Integer i = 0; i < Count(); ++i) {
        if (i > 0)
            text.push_back(delimiter_);
        String item = Get(i);
        bool quote = false;
        for (char c : item)
            if (static_cast<unsigned char>(c) <= ' ' || c == delimiter_ || c == quoteChar_)
                quote = true;
        text += quote ? AnsiQuotedStr(item, quoteChar_) : item;
    }
    return text;
}

void TStrings::SetDelimitedText(const String& Value) {
    auto blank = [](char c) { return c != '\0' && static_cast<unsigned char>(c) <= ' '; };
    BeginUpdate();
    try {
        Clear();
        size_t i = 0;
        const size_t n = Value.size();
        while (i < n && blank(Value[i]))
            ++i;
        while (i < n) {
            String item;
            if (Value[i] == quoteChar_) {
                // A quoted item: a doubled quote stands for one.
                ++i;
                while (i < n) {
                    if (Value[i] == quoteChar_) {
                        if (i + 1 < n && Value[i + 1] == quoteChar_) {
                            item.push_back(quoteChar_);
                            i += 2;
                            continue;
                        }
                        ++i;
                        break;
                    }
                    // Inside quotes, delimiters and blanks are ordinary text. If the closing quote
                    // is missing, the item runs to the end of Value.
                    item.push_back(Value[i++]);
                }
            } else {
                // A blank ends an unquoted item just as the delimiter does, so with a comma both
                // "a b" and "a,b" give two items. In "a,,b" this loop takes nothing at the second
                // comma, which yields the empty middle item.
                while (i < n && Value[i] != delimiter_ && static_cast<unsigned char>(Value[i]) > ' ')
                    item.push_back(Value[i++]);
            }
            Add(item);
            while (i < n && blank(Value[i]))
                ++i;
            if (i < n && Value[i] == delimiter_) {
                // A delimiter at the very end stands before one more, empty, item.
                if (i + 1 == n)
                    Add(String());
                ++i;
                while (i < n && blank(Value[i]))
                    ++i;
            }
        }
    } catch (...) {
        EndUpdate();
        throw;
    }
    EndUpdate();
}

void TStrings::LoadFromFile(const String& FileName) {
    // Binary mode leaves the line breaks as stored; SetText accepts each kind.
    std::ifstream file(FileName, std::ios::binary);
    if (!file)
        throw EFOpenError("Cannot open file \"" + FileName + "\"");
    std::ostringstream contents;
    contents << file.rdbuf();
    // Inserting an empty buffer sets the fail bit on contents, not on file, so an empty file
    // passes this check and gives an empty list. The list is not touched until reading has
    // succeeded.
    if (file.bad())
        throw EReadError("Error reading file \"" + FileName + "\"");
    SetText(contents.str());
}

void TStrings::SaveToFile(const String& FileName) const {
    std::ofstream file(FileName, std::ios::binary | std::ios::trunc);
    if (!file)
        throw EFCreateError("Cannot create file \"" + FileName + "\"");
    String text = Text();
    file.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Closing flushes the buffer, so a write that fails only at that point is still seen by the
    // test below.
    file.close();
    if (!file)
        throw EWriteError("Error writing file \"" + FileName + "\"");
}

// ---- TStringList

TStringList::~TStringList() {
    OnChange = nullptr;
    OnChanging = nullptr;
    items_.clear();
}

void TStringList::CheckIndex(Integer Index) const {
    // Valid positions end at Count() - 1. InsertObject has its own check because it also accepts
    // Count().
    if (Index < 0 || Index >= Count())
        Error("List index out of bounds (%d)", Index);
}

void TStringList::Changed() {
    if (UpdateCount() == 0)
        OnChange(this);
}

void TStringList::Changing() {
    if (UpdateCount() == 0)
        OnChanging(this);
}

void TStringList::SetUpdateState(bool Updating) {
    if (Updating)
        Changing();
    else
        Changed();
}

Integer TStringList::CompareStrings(const String& S1, const String& S2) const {
    // The sorted order rests on this comparison, so a change of caseSensitive_ calls for a new
    // sort; SetCaseSensitive does that.
    return caseSensitive_ ? AnsiCompareStr(S1, S2) : AnsiCompareText(S1, S2);
}

Integer TStringList::Add(const String& S) {
    // This goes through AddObject, not the inherited append, so that a sorted list can choose the
    // position.
    return AddObject(S, nullptr);
}

Integer TStringList::AddObject(const String& S, TObject* AObject) {
    Integer index = Count();
    // Find sets index even when it returns false, giving the place that keeps the order. An
    // unsorted list skips Find, so it appends and does not check duplicates.
    if (sorted_ && Find(S, index)) {
        // The existing entry stays as it is, and the object passed in is not stored.
        if (duplicates_ == dupIgnore)
            return index;
        if (duplicates_ == dupError)
            Error("String list does not allow duplicates", 0);
        // dupAccept: after the equal strings already there.
        while (index < Count() && CompareStrings(items_[index].string, S) == 0)
            ++index;
    }
    InsertItem(index, S, AObject);
    return index;
}

void TStringList::InsertItem(Integer Index, const String& S, TObject* AObject) {
    Changing();
    // No check is made here: callers must pass 0 to Count(). AddObject calls this directly because
    // InsertObject refuses sorted lists.
    items_.insert(items_.begin() + Index, Item{S, AObject});
    Changed();
}

void TStringList::Clear() {
    // Clearing an empty list raises no events.
    if (items_.empty())
        return;
    Changing();
    items_.clear();
    Changed();
}

void TStringList::Delete(Integer Index) {
    CheckIndex(Index);
    Changing();
    items_.erase(items_.begin() + Index);
    Changed();
}

void TStringList::Exchange(Integer Index1, Integer Index2) {
    // Both indexes are checked before Changing, so a bad one raises no event and alters nothing.
    CheckIndex(Index1);
    CheckIndex(Index2);
    Changing();
    std::swap(items_[Index1], items_[Index2]);
    Changed();
}

void TStringList::Insert(Integer Index, const String& S) {
    InsertObject(Index, S, nullptr);
}

void TStringList::InsertObject(Integer Index, const String& S, TObject* AObject) {
    if (sorted_)
        Error("Operation not allowed on sorted list", 0);
    if (Index < 0 || Index > Count())
        Error("List index out of bounds (%d)", Index);
    InsertItem(Index, S, AObject);
}

bool TStringList::Find(const String& S, Integer& Index) const {
    // Binary search that needs the list ordered by CompareStrings. Items before low are less than
    // S, so on a miss low is the insertion point: "bb" in a, b, c gives 2.
    Integer low = 0;
    Integer high = Count() - 1;
    bool found = false;
    while (low <= high) {
        Integer middle = low + (high - low) / 2;
        Integer order = CompareStrings(items_[middle].string, S);
        if (order < 0) {
            low = middle + 1;
        } else {
            // An equal string also moves high down. With dupAccept the search then goes on to the
            // left: "b" in a, b, b, c matches at 1, rejects 0 and ends at 1. Otherwise low =
            // middle ends the loop at once.
            high = middle - 1;
            if (order == 0) {
                found = true;
                // With dupAccept the first of the equal strings is the one found.
                if (duplicates_ != dupAccept)
                    low = middle;
            }
        }
    }
    Index = low;
    return found;
}

Integer TStringList::IndexOf(const String& S) const {
    if (!sorted_)
        return TStrings::IndexOf(S);
    Integer index;
    return Find(S, index) ? index : -1;
}

void TStringList::Sort() {
    CustomSort([](TStringList* list, Integer a, Integer b) {
        return list->CompareStrings(list->items_[a].string, list->items_[b].string);
    });
}

void TStringList::CustomSort(TStringListSortCompare Compare) {
    // A sorted list is left alone, so a custom order cannot break the one Find needs.
    if (sorted_ || Count() <= 1)
        return;
    Changing();
    vclrtl::QuickSort(
        0, Count() - 1, [&](int i, int j) { return Compare(this, i, j); },
        [&](int i, int j) { std::swap(items_[i], items_[j]); });
    Changed();
}

String TStringList::Get(Integer Index) const {
    CheckIndex(Index);
    return items_[Index].string;
}

void TStringList::Put(Integer Index, const String& S) {
    // New text at a fixed position could break the order, so a sorted list refuses it. PutObject
    // is allowed, as objects play no part in the order.
    if (sorted_)
        Error("Operation not allowed on sorted list", 0);
    CheckIndex(Index);
    Changing();
    items_[Index].string = S;
    Changed();
}

TObject* TStringList::GetObject(Integer Index) const {
    CheckIndex(Index);
    return items_[Index].object;
}

void TStringList::PutObject(Integer Index, TObject* AObject) {
    CheckIndex(Index);
    Changing();
    items_[Index].object = AObject;
    Changed();
}

void TStringList::SetSorted(bool Value) {
    if (sorted_ == Value)
        return;
    // Sorting must come before the flag is set, because CustomSort returns at once when sorted_ is
    // true. Turning the flag off leaves the items in their order.
    if (Value)
        Sort();
    sorted_ = Value;
}

void TStringList::SetCaseSensitive(bool Value) {
    if (caseSensitive_ == Value)
        return;
    caseSensitive_ = Value;
    if (sorted_) {
        // The flag is lowered so that Sort does its work under the new comparison; otherwise Find
        // would search an order that no longer holds.
        sorted_ = false;
        Sort();
        sorted_ = true;
    }
}
