// TObject and the class names taken from the compiler's type information.
#include <System.hpp>

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

TObject::~TObject() = default;

String TObject::ClassName() const {
    return ClassNameOf(typeid(*this));
}

bool TObject::ClassNameIs(const String& name) const {
    return ClassName() == name;
}

String ClassNameOf(const std::type_info& type) {
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> demangled(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                          &std::free);
    String name = status == 0 && demangled ? String(demangled.get()) : String(type.name());
    // Template arguments may hold "::" of their own; only the outer qualification goes.
    size_t end = name.find('<');
    size_t scope = name.rfind("::", end);
    if (scope != String::npos)
        name.erase(0, scope + 2);
    return name;
}
