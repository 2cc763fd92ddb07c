// The base classes: class names, method pointers, Assign, TList and the string lists.
#include <Classes.hpp>
#include <Contnrs.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Exercises the base classes and compares what they return, raise or record with literals. TProbe
// is the target of events and of Assign: its handlers append to calls, so a test can read off
// which handler ran and how often. TRecordingList and TCounted do the same for list notifications
// and for destruction, one through an overridden hook, the other through a counter kept outside
// the object. Each test builds its own objects, so the tests share no state and can run in any
// order.
class TProbe : public TPersistent {
public:
    std::vector<String> calls;
    // Sender is dereferenced, so it must not be null.
    void Clicked(TObject* Sender) { calls.push_back("Clicked by " + Sender->ClassName()); }
    void Other(TObject*) { calls.push_back("Other"); }
    // Being const, this makes the closure test cover const members as well as plain ones.
    Integer Twice(Integer value) const { return 2 * value; }
};

class TOtherPersistent : public TPersistent {};

TEST(SystemTest, ClassNameIsTheDeclaredName) {
    TProbe probe;
    TStringList list;
    // The static type here is TObject, so the name has to come from the object's dynamic type.
    TObject& asObject = list;
    EXPECT_EQ(probe.ClassName(), "TProbe");
    EXPECT_EQ(asObject.ClassName(), "TStringList");
    EXPECT_TRUE(asObject.ClassNameIs("TStringList"));
}

TEST(SystemTest, ClosuresCallTheirObjectsMemberAndCompareByBoth) {
    TProbe a;
    TProbe b;
    TNotifyEvent empty;
    EXPECT_FALSE(empty);
    empty(&a); // an unassigned event does nothing
    TNotifyEvent click(&a, &TProbe::Clicked);
    ASSERT_TRUE(click);
    TStringList sender;
    click(&sender);
    EXPECT_EQ(a.calls, std::vector<String>{"Clicked by TStringList"});
    EXPECT_EQ(click.Data(), &a);
    EXPECT_TRUE(click == TNotifyEvent(&a, &TProbe::Clicked));
    EXPECT_FALSE(click == TNotifyEvent(&b, &TProbe::Clicked));
    // Equality needs both halves to match: the line above differs only in the object, this one
    // only in the member.
    EXPECT_FALSE(click == TNotifyEvent(&a, &TProbe::Other));
    EXPECT_TRUE(empty == nullptr);
    Closure<Integer(Integer)> twice(&a, &TProbe::Twice);
    EXPECT_EQ(twice(21), 42);
    // An empty closure with a result gives that type's zero value instead of calling anything.
    EXPECT_EQ(Closure<Integer(Integer)>()(21), 0);
}

TEST(PersistentTest, AssignFromAnUnknownKindRaisesConvertError) {
    TProbe probe;
    TOtherPersistent other;
    try {
        probe.Assign(&other);
        // FAIL records the failure and returns from the test; it throws nothing, so the catch
        // below can't swallow it.
        FAIL();
    } catch (const EConvertError& e) {
        // The source's class comes first in the message and the target's second.
        EXPECT_EQ(e.Message(), "Cannot assign a TOtherPersistent to a TProbe");
    }
    EXPECT_THROW(probe.Assign(nullptr), EConvertError);
}

// Records its notifications, as an owning list would act on them.
class TRecordingList : public TList {
public:
    std::vector<std::pair<Pointer, TListNotification>> notes;

protected:
    // Only records and does not call the inherited Notify. The items are the test's own local
    // variables, so nothing may free them here.
    void Notify(Pointer Ptr, TListNotification Action) override { notes.emplace_back(Ptr, Action); }
};

TEST(ListTest, ItemsAreAddedMovedAndNotified) {
    int a = 1, b = 2, c = 3;
    TRecordingList list;
    list.Add(&a);
    list.Add(&b);
    // Inserting in front gives c, a, b.
    list.Insert(0, &c);
    EXPECT_EQ(list.Count(), 3);
    EXPECT_EQ(list[0], &c);
    // The item is taken out and put back at index 2, giving a, b, c; the Exchange below then makes
    // it b, a, c.
    list.Move(0, 2);
    EXPECT_EQ(list.IndexOf(&c), 2);
    list.Exchange(0, 1);
    EXPECT_EQ(list.First(), &b);
    EXPECT_EQ(list.Extract(&a), &a);
    // Remove returns the index the item had. With a extracted the list is b, c, so b was at 0; a
    // second Remove finds nothing and returns -1.
    EXPECT_EQ(list.Remove(&b), 0);
    EXPECT_EQ(list.Remove(&b), -1);
    EXPECT_EQ(list.Extract(&b), nullptr);
    using N = std::pair<Pointer, TListNotification>;
    // Move and Exchange leave no notes because nothing enters or leaves the list, and neither do
    // the Remove and Extract that found nothing.
    EXPECT_EQ(list.notes, (std::vector<N>{{&a, lnAdded}, {&b, lnAdded}, {&c, lnAdded}, {&a, lnExtracted},
                                          {&b, lnDeleted}}));
    // The list holds only c, so growing to 3 pads it with two null items, which Pack then takes
    // out again.
    list.SetCount(3);
    EXPECT_EQ(list.Count(), 3);
    list.Pack();
    EXPECT_EQ(list.Count(), 1);
    list.Clear();
    // Only the last note is compared, which leaves open whether the null padding was notified.
    EXPECT_EQ(list.notes.back(), (N{&c, lnDeleted}));
}

TEST(ListTest, BadIndicesRaiseListErrors) {
    TList list;
    int a = 0;
    list.Add(&a);
    try {
        list.Get(1);
        FAIL();
    } catch (const EListError& e) {
        EXPECT_EQ(e.Message(), "List index out of bounds (1)");
    }
    EXPECT_THROW(list.Delete(-1), EListError);
    EXPECT_THROW(list.Insert(2, &a), EListError);
    // Move needs an existing target index, so 1 is refused in a list of one item, while Insert
    // accepts an index equal to Count and appends.
    EXPECT_THROW(list.Move(0, 1), EListError);
    EXPECT_THROW(list.SetCount(-1), EListError);
    EXPECT_NO_THROW(list.Insert(1, &a));
}

TEST(ListTest, SortOrdersByTheComparison) {
    int values[] = {5, 3, 9, 1, 3, 7, 2, 8, 6, 4};
    TList list;
    for (int& v : values)
        list.Add(&v);
    // The sign of the difference gives the order. Subtraction can't overflow with values this
    // small.
    list.Sort([](Pointer x, Pointer y) { return *static_cast<int*>(x) - *static_cast<int*>(y); });
    // The check is "not greater" because 3 occurs twice in the input.
    for (Integer i = 1; i < list.Count(); ++i)
        EXPECT_LE(*static_cast<int*>(list[i - 1]), *static_cast<int*>(list[i]));
    // A comparison that contradicts itself muddles the order but stays within the list.
    list.Sort([](Pointer, Pointer) { return -1; });
    list.Sort([](Pointer, Pointer) { return 1; });
    // No order can be expected after such comparisons, so only the count is checked.
    EXPECT_EQ(list.Count(), 10);
}

TEST(StringListTest, ObjectsTravelWithTheirStrings) {
    TProbe one, two;
    TStringList list;
    list.AddObject("b", &one);
    list.AddObject("a", &two);
    // Added without an object, so its object reads back as null below.
    list.Add("c");
    list.Sort();
    EXPECT_EQ(list.CommaText(), "a,b,c");
    EXPECT_EQ(list.Objects(0), &two);
    EXPECT_EQ(list.Objects(1), &one);
    EXPECT_EQ(list.Objects(2), nullptr);
    EXPECT_EQ(list.IndexOfObject(&one), 1);
    list.Delete(0);
    EXPECT_EQ(list.Objects(0), &one);
    EXPECT_THROW(list.Objects(5), EStringListError);
}

TEST(StringListTest, SortedListsFindAndKeepDuplicatesAsTold) {
    TStringList list;
    // Set before the first Add, so each string goes to its sorted place and is checked for a
    // duplicate on the way in.
    list.SetSorted(true);
    for (const char* s : {"Wave Out 2", "card", "Wave In 1", "wave in 1"})
        list.Add(s);
    EXPECT_EQ(list.Count(), 3) << "dupIgnore: the case-insensitive duplicate is dropped";
    EXPECT_EQ(list.CommaText(), "card,\"Wave In 1\",\"Wave Out 2\"");
    EXPECT_EQ(list.IndexOf("WAVE OUT 2"), 2);
    Integer index = -1;
    EXPECT_FALSE(list.Find("d", index));
    // A failed Find still reports where the string would go: "d" belongs after "card" at 0 and
    // before "Wave In 1". Starting from -1 shows that the index was really written.
    EXPECT_EQ(index, 1);
    // The order decides the position in a sorted list, so the caller may not choose one.
    EXPECT_THROW(list.Insert(0, "x"), EStringListError);

    list.SetDuplicates(dupError);
    try {
        list.Add("CARD");
        FAIL();
    } catch (const EStringListError& e) {
        EXPECT_EQ(e.Message(), "String list does not allow duplicates");
    }
    list.SetDuplicates(dupAccept);
    list.Add("CARD");
    EXPECT_EQ(list.Count(), 4);
    // With "card" and "CARD" both present and case ignored, the first of the equal strings is
    // found.
    EXPECT_EQ(list.IndexOf("Card"), 0);

    // Changing the case rule also reorders a sorted list, as the check of item 0 shows; a search
    // relying on the old order could miss strings.
    list.SetCaseSensitive(true);
    EXPECT_EQ(list.IndexOf("Card"), -1);
    EXPECT_EQ(list.Get(0), "CARD") << "upper case sorts first once case counts";
}

TEST(StringListTest, CustomSortComparesByIndex) {
    TStringList list;
    list.SetCommaText("10,9,100,1");
    // The callback gets two indices, not strings, and must fetch the texts itself. Comparing as
    // numbers puts 9 before 10, where text order would give 1, 10, 100, 9.
    list.CustomSort([](TStringList* l, Integer a, Integer b) {
        return StrToInt(l->Get(a)) - StrToInt(l->Get(b));
    });
    EXPECT_EQ(list.CommaText(), "1,9,10,100");
}

TEST(StringListTest, CommaTextQuotesWhereNeededAndReadsBack) {
    // The written form can differ from the input: "a b" is split at the space and comes back as
    // "a,b". A trailing comma means one more empty item, while an empty text means no items at
    // all.
    struct Case {
        const char* text;
        std::vector<String> items;
        const char* written;
    };
    const Case cases[] = {
        {"a,b,c", {"a", "b", "c"}, "a,b,c"},
        {"a b", {"a", "b"}, "a,b"},
        {"\"a b\",c", {"a b", "c"}, "\"a b\",c"},
        {"\"say \"\"hi\"\"\"", {"say \"hi\""}, "\"say \"\"hi\"\"\""},
        {"a,,b", {"a", "", "b"}, "a,,b"},
        {"a,", {"a", ""}, "a,"},
        {"  a , b  ", {"a", "b"}, "a,b"},
        {"", {}, ""},
    };
    for (const Case& c : cases) {
        TStringList list;
        list.SetCommaText(c.text);
        std::vector<String> items;
        for (Integer i = 0; i < list.Count(); ++i)
            items.push_back(list[i]);
        EXPECT_EQ(items, c.items) << c.text;
        EXPECT_EQ(list.CommaText(), c.written) << c.text;
    }
}

TEST(StringListTest, TextSplitsAtEveryLineBreakAndNamesValuesWork) {
    TStringList list;
    // Each of the three kinds of break ends one line, and the unterminated "last" still counts,
    // giving 4. Text writes them all back with CR LF, including after the last line.
    list.SetText("Left=10\r\nTop=20\nHints=1\rlast");
    EXPECT_EQ(list.Count(), 4);
    EXPECT_EQ(list.Text(), "Left=10\r\nTop=20\r\nHints=1\r\nlast\r\n");
    EXPECT_EQ(list.Names(1), "Top");
    EXPECT_EQ(list.Values("top"), "20");
    EXPECT_EQ(list.Values("last"), "");
    list.SetValue("Top", "30");
    EXPECT_EQ(list.Get(1), "Top=30");
    // Setting an empty value removes the whole line, whereas an unknown name with a value, as with
    // Width below, is appended.
    list.SetValue("Top", "");
    EXPECT_EQ(list.IndexOfName("Top"), -1);
    list.SetValue("Width", "5");
    EXPECT_EQ(list.Get(list.Count() - 1), "Width=5");
    list.SetText("");
    EXPECT_EQ(list.Count(), 0);
}

TEST(StringListTest, ChangeEventsFireOncePerUpdate) {
    TProbe probe;
    TStringList list;
    list.OnChange = TNotifyEvent(&probe, &TProbe::Clicked);
    list.Add("a");
    list.BeginUpdate();
    list.Add("b");
    list.Add("c");
    list.EndUpdate();
    // One call for the first Add and one for EndUpdate, which stands for both adds inside the
    // update.
    EXPECT_EQ(probe.calls.size(), 2u);

    TStringList copy;
    copy.Assign(&list);
    EXPECT_EQ(copy.CommaText(), "a,b,c");
    EXPECT_EQ(probe.calls.size(), 2u) << "the source does not change";
}

} // namespace

namespace {

// Counts its own destruction.
class TCounted : public TObject {
public:
    // The counter belongs to the caller and must outlive the object, whose destructor writes to
    // it.
    explicit TCounted(int* freed) : freed_(freed) {}
    ~TCounted() override { ++*freed_; }

private:
    int* freed_;
};

TEST(ObjectListTest, OwnedObjectsAreFreedAsTheyLeaveExceptByExtract) {
    int freed = 0;
    auto* kept = new TCounted(&freed);
    {
        TObjectList list;
        list.Add(new TCounted(&freed));
        list.Add(kept);
        list.Add(new TCounted(&freed));
        list.Add(new TCounted(&freed));
        list.Delete(0);
        EXPECT_EQ(freed, 1);
        // Extract hands ownership back to the caller, so the count stays at 1 and the test must
        // delete kept itself.
        EXPECT_EQ(list.Extract(kept), kept);
        EXPECT_EQ(freed, 1);
        list.Remove(list.Items(0));
        EXPECT_EQ(freed, 2);
        // One object is left after the Remove, and it makes way for this new one.
        list.SetItem(0, new TCounted(&freed));
        EXPECT_EQ(freed, 3) << "the replaced object is freed";
        list.Add(new TCounted(&freed));
    }
    // Two objects were still in the list when its scope ended: 3 + 2 = 5.
    EXPECT_EQ(freed, 5) << "the list's destruction frees what it still holds";
    delete kept;

    freed = 0;
    TCounted borrowed(&freed);
    {
        // With false the list doesn't own its items. borrowed lives on the stack, so deleting it
        // would be undefined behaviour.
        TObjectList list(false);
        list.Add(&borrowed);
        list.Clear();
    }
    EXPECT_EQ(freed, 0);
}

} // namespace

namespace {

TEST(StringListFileTest, LinesRoundTripThroughAFileAndAMissingFileRaises) {
    // The process id in the name keeps test runs going on at the same time out of each other's
    // files.
    const auto directory = std::filesystem::temp_directory_path() /
                           ("hcx824-vcl-lines-" + std::to_string(::getpid()));
    std::filesystem::create_directories(directory);
    const String path = (directory / "lines.txt").string();
    TStringList written;
    // The third item is empty, so the round trip also has to preserve a blank line.
    written.SetCommaText("\"Channel 1\",Sums,,last");
    written.SaveToFile(path);
    TStringList read;
    read.LoadFromFile(path);
    EXPECT_TRUE(read.Equals(&written));
    EXPECT_EQ(read.Text(), "Channel 1\r\nSums\r\n\r\nlast\r\n");
    try {
        read.LoadFromFile((directory / "missing.txt").string());
        FAIL();
    } catch (const EFOpenError& e) {
        EXPECT_EQ(e.Message(), "Cannot open file \"" + (directory / "missing.txt").string() + "\"");
    }
    EXPECT_EQ(read.Count(), 4) << "a failed load keeps the lines";
    EXPECT_THROW(written.SaveToFile((directory / "no-dir" / "x.txt").string()), EFCreateError);
    std::filesystem::remove_all(directory);
}

} // namespace
