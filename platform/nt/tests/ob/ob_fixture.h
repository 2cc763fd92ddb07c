// Shared fixture of the object manager tests: a fresh kernel per test, a
// test object type whose routines record what happened, and small helpers.
#pragma once

#include <ntddk.h>
#include <ntemu/kernel.h>
#include <ntemu/objects.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace obtest {

inline UNICODE_STRING Us(const char16_t* text) {
    UNICODE_STRING s;
    s.Length = static_cast<USHORT>(std::char_traits<char16_t>::length(text) * sizeof(WCHAR));
    s.MaximumLength = s.Length;
    s.Buffer = const_cast<PWSTR>(text);
    return s;
}

struct Attributes {
    UNICODE_STRING name{};
    OBJECT_ATTRIBUTES oa{};
    explicit Attributes(const char16_t* text, ULONG attributes = OBJ_CASE_INSENSITIVE,
                        HANDLE root = nullptr) {
        if (text)
            name = Us(text);
        InitializeObjectAttributes(&oa, text ? &name : nullptr, attributes, root, nullptr);
    }
    POBJECT_ATTRIBUTES get() { return &oa; }
};

// What the routines of the test type saw.
struct TypeLog {
    std::vector<PVOID> deleted;
    struct Close {
        PEPROCESS process;
        PVOID object;
        ULONG processHandles;
        ULONG systemHandles;
    };
    std::vector<Close> closed;
    bool refuseClose = false;
};

struct Widget {
    ULONG value;
};

TypeLog& Log();
// A type with the tests' access mapping and the given routines (once per name and process).
POBJECT_TYPE CreateTestType(const char16_t* typeName, const OBJECT_TYPE_INITIALIZER& routines);
// A type "Widget" with delete, close and okay-to-close routines that log.
POBJECT_TYPE WidgetType();

// Creates a widget; with a name it is inserted (and gets a kernel handle
// when `handle` is given). Without a name it is returned with the
// creation reference and not inserted.
NTSTATUS CreateWidget(const char16_t* name, ULONG attributes, Widget** widget, HANDLE* handle);

class ObTest : public ::testing::Test {
protected:
    void SetUp() override { Log() = {}; }
    void TearDown() override { Log() = {}; }

    ntemu::KernelSession session_;
};

} // namespace obtest
