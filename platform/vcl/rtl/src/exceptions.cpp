// The exception classes and the helpers that raise them.
#include <SysUtils.hpp>

#include <windows.h>

// Defaulted out of line, so the destructor is emitted once, here, and not in the files that
// include the header.
Exception::~Exception() = default;

// typeid on the object gives its dynamic type, so an EConvertError caught as Exception still
// reports its own class.
String Exception::ClassName() const {
    return ClassNameOf(typeid(*this));
}

// Base does not appear in the expansion; it shows the parent class to the reader.
#define HCX_VCL_EXCEPTION_DESTRUCTOR(Name, Base) Name::~Name() = default;
HCX_VCL_EXCEPTION_DESTRUCTOR(EAbort, Exception)
HCX_VCL_EXCEPTION_DESTRUCTOR(EConvertError, Exception)
HCX_VCL_EXCEPTION_DESTRUCTOR(EIntError, Exception)
HCX_VCL_EXCEPTION_DESTRUCTOR(ERangeError, EIntError)
HCX_VCL_EXCEPTION_DESTRUCTOR(EDivByZero, EIntError)
HCX_VCL_EXCEPTION_DESTRUCTOR(EIntOverflow, EIntError)
HCX_VCL_EXCEPTION_DESTRUCTOR(EMathError, Exception)
HCX_VCL_EXCEPTION_DESTRUCTOR(EZeroDivide, EMathError)
HCX_VCL_EXCEPTION_DESTRUCTOR(EOverflow, EMathError)
HCX_VCL_EXCEPTION_DESTRUCTOR(EInvalidOp, EMathError)
HCX_VCL_EXCEPTION_DESTRUCTOR(EInvalidCast, Exception)
HCX_VCL_EXCEPTION_DESTRUCTOR(EInvalidPointer, Exception)
HCX_VCL_EXCEPTION_DESTRUCTOR(EInvalidOperation, Exception)
HCX_VCL_EXCEPTION_DESTRUCTOR(EOutOfMemory, Exception)
HCX_VCL_EXCEPTION_DESTRUCTOR(EInOutError, Exception)
HCX_VCL_EXCEPTION_DESTRUCTOR(EAccessViolation, Exception)
HCX_VCL_EXCEPTION_DESTRUCTOR(EListError, Exception)
HCX_VCL_EXCEPTION_DESTRUCTOR(EStringListError, Exception)
HCX_VCL_EXCEPTION_DESTRUCTOR(EStreamError, Exception)
HCX_VCL_EXCEPTION_DESTRUCTOR(EFOpenError, EStreamError)
HCX_VCL_EXCEPTION_DESTRUCTOR(EFCreateError, EStreamError)
HCX_VCL_EXCEPTION_DESTRUCTOR(EReadError, EStreamError)
HCX_VCL_EXCEPTION_DESTRUCTOR(EWriteError, EStreamError)
HCX_VCL_EXCEPTION_DESTRUCTOR(EFilerError, EStreamError)
HCX_VCL_EXCEPTION_DESTRUCTOR(EClassNotFound, EFilerError)
HCX_VCL_EXCEPTION_DESTRUCTOR(EComponentError, Exception)
HCX_VCL_EXCEPTION_DESTRUCTOR(EResNotFound, Exception)
HCX_VCL_EXCEPTION_DESTRUCTOR(EOSError, Exception)
HCX_VCL_EXCEPTION_DESTRUCTOR(EThread, Exception)

void Abort() {
    // By VCL convention EAbort is a silent exception: it ends the operation without a message to
    // the user.
    throw EAbort("Operation aborted");
}

void RaiseLastOSError() {
    // The code is taken before anything else, since later calls could overwrite the thread's last
    // error.
    DWORD code = GetLastError();
    if (code == ERROR_SUCCESS)
        throw EOSError("A call to an OS function failed");
    // DWORD is unsigned, and the cast to Int64 keeps codes of 0x80000000 and above positive.
    throw EOSError(Format("System Error.  Code: %d.", {static_cast<Int64>(code)}));
}
