// The VCL's Classes unit: event types, TPersistent, the pointer list TList and the
// string lists TStrings and TStringList.
#pragma once

#include <SysUtils.hpp>

#include <atomic>

#include <exception>
#include <vector>

// Events are method pointers: an object and one of its member functions.
using TNotifyEvent = Closure<void(TObject* Sender)>;
using TGetStrProc = Closure<void(const String& S)>;
using TThreadMethod = Closure<void()>;

// Ends every line of TStrings::Text.
inline constexpr const char* sLineBreak = "\r\n";

// An object whose state can be copied onto another with Assign.
class TPersistent : public TObject {
public:
    // Copies source's state onto this object. A source of a kind this class does
    // not know is asked to copy itself (AssignTo); if it cannot, EConvertError.
    virtual void Assign(TPersistent* Source);
    // The owner in a component's name path; none for a plain persistent object.
    virtual TPersistent* GetOwner();
    virtual String GetNamePath();

protected:
    virtual void AssignTo(TPersistent* Dest);
    // EConvertError "Cannot assign a <source class> to a <this class>".
    [[noreturn]] void AssignError(TPersistent* Source);
};

enum TListNotification { lnAdded, lnExtracted, lnDeleted };
using TListSortCompare = Integer (*)(Pointer Item1, Pointer Item2);

// A list of untyped pointers. A bad index raises EListError "List index out of bounds (i)".
class TList : public TObject {
public:
    TList() = default;
    ~TList() override;

    Integer Add(Pointer Item);
    void Insert(Integer Index, Pointer Item);
    void Delete(Integer Index);
    // The index the item had, or -1; the item is deleted (with its notification).
    Integer Remove(Pointer Item);
    // Takes the item out without the delete notification; null when it is not there.
    Pointer Extract(Pointer Item);
    virtual void Clear();
    void Exchange(Integer Index1, Integer Index2);
    void Move(Integer CurIndex, Integer NewIndex);
    Integer IndexOf(Pointer Item) const;
    Pointer First() const;
    Pointer Last() const;
    // Removes the null entries.
    void Pack();
    void Sort(TListSortCompare Compare);

    Integer Count() const { return static_cast<Integer>(items_.size()); }
    // Growing adds null entries; shrinking deletes the entries past the new count.
    void SetCount(Integer NewCount);
    Integer Capacity() const { return static_cast<Integer>(items_.capacity()); }
    void SetCapacity(Integer NewCapacity);
    Pointer Get(Integer Index) const;
    void Put(Integer Index, Pointer Item);
    Pointer Items(Integer Index) const { return Get(Index); }
    Pointer operator[](Integer Index) const { return Get(Index); }

protected:
    // Called after an item came in (lnAdded) or before it goes (lnExtracted, lnDeleted).
    virtual void Notify(Pointer Ptr, TListNotification Action);
    void CheckIndex(Integer Index) const;

private:
    std::vector<Pointer> items_;
};

enum TDuplicates { dupIgnore, dupAccept, dupError };

// An abstract list of strings, each with an object. Name=value pairs are read
// through Names and Values. Text joins the lines with CR LF; CommaText writes
// strings with blanks, commas or quotes in double quotes.
class TStrings : public TPersistent {
public:
    TStrings() = default;
    ~TStrings() override;

    virtual Integer Add(const String& S);
    virtual Integer AddObject(const String& S, TObject* AObject);
    void AddStrings(TStrings* Strings);
    void Append(const String& S) { Add(S); }
    void Assign(TPersistent* Source) override;
    void BeginUpdate();
    void EndUpdate();
    virtual void Clear() = 0;
    virtual void Delete(Integer Index) = 0;
    virtual void Exchange(Integer Index1, Integer Index2);
    virtual void Move(Integer CurIndex, Integer NewIndex);
    virtual void Insert(Integer Index, const String& S) = 0;
    void InsertObject(Integer Index, const String& S, TObject* AObject);
    // The first index of S (without regard to case here; a TStringList by its
    // CaseSensitive), or -1.
    virtual Integer IndexOf(const String& S) const;
    Integer IndexOfName(const String& Name) const;
    Integer IndexOfObject(TObject* AObject) const;
    bool Equals(TStrings* Strings) const;

    virtual Integer Count() const = 0;
    virtual String Get(Integer Index) const = 0;
    virtual void Put(Integer Index, const String& S);
    virtual TObject* GetObject(Integer Index) const;
    virtual void PutObject(Integer Index, TObject* AObject);
    String Strings(Integer Index) const { return Get(Index); }
    String operator[](Integer Index) const { return Get(Index); }
    TObject* Objects(Integer Index) const { return GetObject(Index); }

    String Names(Integer Index) const;
    String Values(const String& Name) const;
    // An empty value removes the pair.
    void SetValue(const String& Name, const String& Value);
    String ValueFromIndex(Integer Index) const;

    virtual String Text() const;
    virtual void SetText(const String& Value);
    String CommaText() const;
    void SetCommaText(const String& Value);
    char Delimiter() const { return delimiter_; }
    void SetDelimiter(char Value) { delimiter_ = Value; }
    char QuoteChar() const { return quoteChar_; }
    void SetQuoteChar(char Value) { quoteChar_ = Value; }
    String DelimitedText() const;
    void SetDelimitedText(const String& Value);

    // Lines of a host file, read and written as they are stored (no conversion).
    void LoadFromFile(const String& FileName);
    void SaveToFile(const String& FileName) const;

protected:
    // Called when updating starts (true) and ends (false), outermost only.
    virtual void SetUpdateState(bool Updating);
    Integer UpdateCount() const { return updateCount_; }
    [[noreturn]] void Error(const String& Message, Integer Data) const;
    virtual Integer CompareStrings(const String& S1, const String& S2) const;

private:
    Integer updateCount_ = 0;
    char delimiter_ = ',';
    char quoteChar_ = '"';
};

class TStringList;
using TStringListSortCompare = Integer (*)(TStringList* List, Integer Index1, Integer Index2);

// The string list: strings with objects in a vector, optionally kept sorted
// (Duplicates then decides about an equal string), with OnChanging and OnChange
// around every change. Its objects are the caller's: the list never frees them.
class TStringList : public TStrings {
public:
    TStringList() = default;
    ~TStringList() override;

    Integer Add(const String& S) override;
    Integer AddObject(const String& S, TObject* AObject) override;
    void Clear() override;
    void Delete(Integer Index) override;
    void Exchange(Integer Index1, Integer Index2) override;
    // A sorted list refuses it with EStringListError "Operation not allowed on sorted list".
    void Insert(Integer Index, const String& S) override;
    void InsertObject(Integer Index, const String& S, TObject* AObject);
    Integer IndexOf(const String& S) const override;
    // In a sorted list: true when S is there; Index is its position or where it would go.
    bool Find(const String& S, Integer& Index) const;
    virtual void Sort();
    virtual void CustomSort(TStringListSortCompare Compare);

    Integer Count() const override { return static_cast<Integer>(items_.size()); }
    String Get(Integer Index) const override;
    void Put(Integer Index, const String& S) override;
    TObject* GetObject(Integer Index) const override;
    void PutObject(Integer Index, TObject* AObject) override;

    bool Sorted() const { return sorted_; }
    void SetSorted(bool Value);
    TDuplicates Duplicates() const { return duplicates_; }
    void SetDuplicates(TDuplicates Value) { duplicates_ = Value; }
    bool CaseSensitive() const { return caseSensitive_; }
    void SetCaseSensitive(bool Value);

    TNotifyEvent OnChange;
    TNotifyEvent OnChanging;

protected:
    virtual void Changed();
    virtual void Changing();
    void SetUpdateState(bool Updating) override;
    Integer CompareStrings(const String& S1, const String& S2) const override;
    virtual void InsertItem(Integer Index, const String& S, TObject* AObject);

private:
    struct Item {
        String string;
        TObject* object;
    };
    void CheckIndex(Integer Index) const;
    std::vector<Item> items_;
    bool sorted_ = false;
    bool caseSensitive_ = false;
    TDuplicates duplicates_ = dupIgnore;
};

// ---- Threads

// A handle of the Win32 API (a HANDLE).
using THandle = void*;

// A thread of the emulated process (made with CreateThread) that runs Execute.
// Synchronize hands a method to the process's main thread and waits until it
// ran there; the main thread runs such methods in CheckSynchronize (its message
// loop calls it) and while it waits in WaitFor. OnTerminate runs on the main
// thread after Execute. An exception that escapes Execute ends the thread and is
// kept as FatalException. A derived class whose members Execute still uses must
// Terminate and WaitFor in its own destructor, which runs before this one.
class TThread : public TObject {
public:
    // The thread is made by Start (or Resume), once the object is complete: by its
    // creator, or at the end of the most derived constructor. (Started from here, it
    // could run Execute before the derived class exists.)
    TThread() = default;
    // Asks a running thread to end (Terminate) and waits for it.
    ~TThread() override;

    void Start();
    void Resume() { Start(); }
    void Terminate() { terminated_ = true; }
    // Waits until Execute returned and OnTerminate ran; the ReturnValue.
    LongWord WaitFor();

    bool Finished() const { return finished_; }
    bool Suspended() const { return handle_ == nullptr; }
    LongWord ThreadID() const { return threadId_; }
    THandle Handle() const { return handle_; }
    bool FreeOnTerminate() const { return freeOnTerminate_; }
    void SetFreeOnTerminate(bool Value) { freeOnTerminate_ = Value; }
    std::exception_ptr FatalException() const { return fatalException_; }

    // Runs Method on the main thread of AThread's process (at once when called there).
    static void Synchronize(TThread* AThread, TThreadMethod Method);

    TNotifyEvent OnTerminate;

protected:
    virtual void Execute() = 0;
    virtual void DoTerminate();
    void Synchronize(TThreadMethod Method) { Synchronize(this, Method); }
    bool Terminated() const { return terminated_; }
    Integer ReturnValue = 0;

private:
    struct Starter;
    friend struct Starter;
    void Run();
    void CallOnTerminate() { OnTerminate(this); }

    THandle handle_ = nullptr;
    LongWord threadId_ = 0;
    std::atomic<bool> terminated_{false};
    std::atomic<bool> finished_{false};
    bool freeOnTerminate_ = false;
    std::exception_ptr fatalException_;
};

// The calling process's main thread: the one Synchronize hands its methods to.
// Until one is set, the first thread that calls CheckSynchronize becomes it.
void SetMainThreadID(LongWord ThreadId);
LongWord MainThreadID();
// Called (on the synchronizing thread) whenever a method waits for the main
// thread, so that a main thread waiting for messages can wake up and call
// CheckSynchronize; one per process.
void SetWakeMainThread(TNotifyEvent Wake);
// On the main thread: runs the methods that wait for it, after waiting up to
// Timeout milliseconds for one when there is none; true when one ran.
// EThread when called on another thread.
bool CheckSynchronize(Integer Timeout = 0);
// The event the process's main thread may wait on beside its own handles: it is
// set whenever a method waits for the main thread.
THandle SyncEvent();

// Components, the published-property model and the reading of form descriptions.
#include "ClassesComponent.hpp"
