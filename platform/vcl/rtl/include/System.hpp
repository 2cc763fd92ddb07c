// The VCL's System unit: the base scalar and string types, TObject, TDateTime and
// the method pointers ("procedure of object") that events are made of.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>

// String: one byte string, std::string, holding UTF-8 text.
// The manager's code works on byte strings, as the VCL of its platform did (AnsiString),
// so indices, lengths and copies stay byte-wise. UTF-8 keeps the system's German texts
// exactly as they are written in the sources and is what Qt and the host's files take
// without loss. The VCL converts at its edges: to UTF-16 for the registry's W functions
// and for the widgets, to the ANSI code page (Windows-1252) only where a Win32 A function
// or a stored format asks for it.
using String = std::string;
using AnsiString = std::string;

using Integer = std::int32_t;
using Cardinal = std::uint32_t;
using LongInt = std::int32_t;
using LongWord = std::uint32_t;
using SmallInt = std::int16_t;
using ShortInt = std::int8_t;
using Word = std::uint16_t;
using Byte = std::uint8_t;
using Int64 = std::int64_t;
using Boolean = bool;
using Double = double;
using Extended = double;
using Pointer = void*;

constexpr Integer MaxInt = 2147483647;

// Days since 30 December 1899 in the integral part, the time of day as a fraction.
using TDateTime = double;

// The root of every VCL class. Objects live by reference: they are made with new,
// freed with delete (or FreeAndNil) and never copied.
class TObject {
public:
    TObject() = default;
    virtual ~TObject();
    TObject(const TObject&) = delete;
    TObject& operator=(const TObject&) = delete;

    // The name of the object's most derived class as it is declared ("TStringList").
    String ClassName() const;
    bool ClassNameIs(const String& name) const;
};

// The declared name of a class from its type information, without namespaces.
String ClassNameOf(const std::type_info& type);

// A method pointer: an object together with one of its member functions, as a
// Delphi "procedure of object". Data is the object, as in the VCL's TMethod. Two
// closures are equal when they name the same object and the same member function.
// An empty closure is false; calling it does nothing and gives a value-initialised result.
template <typename Signature>
class Closure;

template <typename R, typename... Args>
class Closure<R(Args...)> {
public:
    Closure() = default;
    Closure(std::nullptr_t) {}

    template <typename T>
    Closure(T* object, R (T::*method)(Args...)) : data_(object), thunk_(&Call<T>) {
        static_assert(sizeof(method) <= sizeof(code_), "member function pointer too large");
        std::memcpy(code_, &method, sizeof(method));
    }

    template <typename T>
    Closure(T* object, R (T::*method)(Args...) const) : data_(object), thunk_(&CallConst<T>) {
        static_assert(sizeof(method) <= sizeof(code_), "member function pointer too large");
        std::memcpy(code_, &method, sizeof(method));
    }

    explicit operator bool() const { return thunk_ != nullptr && data_ != nullptr; }
    void* Data() const { return data_; }

    R operator()(Args... args) const {
        if (!*this) {
            if constexpr (std::is_void_v<R>)
                return;
            else
                return R{};
        }
        return thunk_(data_, code_, std::forward<Args>(args)...);
    }

    friend bool operator==(const Closure& a, const Closure& b) {
        return a.data_ == b.data_ && a.thunk_ == b.thunk_ && std::memcmp(a.code_, b.code_, sizeof(a.code_)) == 0;
    }
    friend bool operator==(const Closure& a, std::nullptr_t) { return !a; }

private:
    struct Anything {
        void Member();
    };
    using Thunk = R (*)(void*, const unsigned char*, Args&&...);

    template <typename T>
    static R Call(void* data, const unsigned char* code, Args&&... args) {
        R (T::*method)(Args...);
        std::memcpy(&method, code, sizeof(method));
        return (static_cast<T*>(data)->*method)(std::forward<Args>(args)...);
    }

    template <typename T>
    static R CallConst(void* data, const unsigned char* code, Args&&... args) {
        R (T::*method)(Args...) const;
        std::memcpy(&method, code, sizeof(method));
        return (static_cast<const T*>(data)->*method)(std::forward<Args>(args)...);
    }

    void* data_ = nullptr;
    Thunk thunk_ = nullptr;
    alignas(void*) unsigned char code_[sizeof(void (Anything::*)())] = {};
};
