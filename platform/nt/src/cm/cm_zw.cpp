// Key objects of the object manager and the Zw* key routines that work on
// their handles: open and create, values, enumeration, information records.
#include "cm_kernel.h"
#include "cm_text.h"

#include <ntemu/registry.h>

#include <cstring>
#include <new>

namespace cm {
namespace {

// The body of a key object: the store's key it stands for.
struct KeyObject {
    // Keeps the store's key reachable for as long as the object exists; KeyFromHandle hands it
    // out, and DeleteKeyObject ends it.
    KeyPtr key;
};

// The object manager owns the memory of the body, so only the destructor is run here. It matches
// the placement new in OpenKeyHandle; without it the KeyPtr would never be released.
VOID DeleteKeyObject(PVOID object) {
    static_cast<KeyObject*>(object)->~KeyObject();
}

// Registers the type on the first call and returns the same pointer afterwards, since the static
// is initialized only once. Creating handles and resolving them both use this pointer, which is
// what ties a handle to the key type.
POBJECT_TYPE KeyObjectType() {
    static POBJECT_TYPE type = [] {
        OBJECT_TYPE_INITIALIZER init{};
        init.Length = sizeof init;
        init.CaseInsensitive = TRUE;
        init.MaintainHandleCount = TRUE;
        init.GenericMapping = {KEY_READ, KEY_WRITE, KEY_EXECUTE, KEY_ALL_ACCESS};
        init.ValidAccessMask = KEY_ALL_ACCESS | SYNCHRONIZE | KEY_WOW64_32KEY | KEY_WOW64_64KEY;
        init.WaitObjectOffset = OB_NOT_WAITABLE;
        init.DeleteProcedure = DeleteKeyObject;
        static WCHAR name[] = u"Key";
        // UNICODE_STRING counts bytes: the array holds three letters and a terminator, so Length
        // is 6 and MaximumLength is 8.
        UNICODE_STRING typeName{sizeof name - sizeof(WCHAR), sizeof name, name};
        POBJECT_TYPE created = nullptr;
        // When the type cannot be created, for example because the name is already taken, the
        // existing type of that name is used.
        if (!NT_SUCCESS(ObCreateObjectType(&typeName, &init, nullptr, &created)))
            created = ObFindObjectType(name);
        return created;
    }();
    return type;
}

// Requires a whole number of UTF-16 units, a length within the capacity, and a buffer unless the
// string is empty. It reads through s, so callers test for null first.
bool IsValidString(PCUNICODE_STRING s) {
    return s->Length % sizeof(WCHAR) == 0 && s->Length <= s->MaximumLength && (s->Length == 0 || s->Buffer);
}

// A null or empty string gives an empty view. The view points into the caller's buffer, so that
// buffer has to outlive it, and the string should have passed IsValidString.
std::u16string_view View(PCUNICODE_STRING s) {
    return s && s->Length ? std::u16string_view(s->Buffer, s->Length / sizeof(WCHAR)) : std::u16string_view{};
}

// Rights that change a key, which a standard user lacks below
// \Registry\Machine.
constexpr ACCESS_MASK kWriteRights =
    KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | DELETE | WRITE_DAC | WRITE_OWNER;

// Replaces the generic bits with the key rights they stand for and leaves the other bits,
// MAXIMUM_ALLOWED included, as they are. The result is used only to test for write rights; the
// mask that goes to the object manager keeps its generic bits.
ACCESS_MASK MapKeyAccess(ACCESS_MASK access) {
    ACCESS_MASK mapped = access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
    if (access & GENERIC_READ)
        mapped |= KEY_READ;
    if (access & GENERIC_WRITE)
        mapped |= KEY_WRITE;
    if (access & GENERIC_EXECUTE)
        mapped |= KEY_EXECUTE;
    if (access & GENERIC_ALL)
        mapped |= KEY_ALL_ACCESS;
    return mapped;
}

bool CurrentAccountIsAdmin() {
    // The token comes back referenced, so it has to be released once the answer has been read.
    PACCESS_TOKEN token = PsReferencePrimaryToken(PsGetCurrentProcess());
    if (!token)
        return true; // the kernel's own threads
    bool admin = SeTokenIsAdmin(token);
    PsDereferencePrimaryToken(token);
    return admin;
}

// A user-mode open of a machine key by a standard user: MAXIMUM_ALLOWED
// becomes read access, asking for write rights is refused.
NTSTATUS ApplyMachineKeySecurity(const KeyPtr& key, ACCESS_MASK* access) {
    if (!TheStore().IsMachineKey(key) || CurrentAccountIsAdmin())
        return STATUS_SUCCESS;
    // Changes the caller's mask in place, and OpenKeyByName then opens the handle with the
    // narrowed rights.
    if (*access & MAXIMUM_ALLOWED)
        *access = (*access & ~MAXIMUM_ALLOWED & ~kWriteRights) | KEY_READ;
    // Generic bits are mapped before the test, since GENERIC_WRITE shares no bit with
    // kWriteRights. MAXIMUM_ALLOWED together with GENERIC_WRITE is therefore still refused: the
    // first becomes KEY_READ, the second maps to KEY_WRITE.
    return (MapKeyAccess(*access) & kWriteRights) ? STATUS_ACCESS_DENIED : STATUS_SUCCESS;
}

// True for "\Registry\Machine" and the paths below it.
bool IsMachinePath(std::u16string_view path) {
    constexpr std::u16string_view kMachine = u"\\Registry\\Machine";
    // The prefix is 17 characters long. The path must end there or go on with a backslash, so
    // "\Registry\Machine\Software" matches and "\Registry\MachineX" does not. The size test comes
    // first and keeps the index within the path.
    return path.size() >= kMachine.size() && NamesEqual(path.substr(0, kMachine.size()), kMachine) &&
           (path.size() == kMachine.size() || path[kMachine.size()] == u'\\');
}

} // namespace

// Stops the system when called above PASSIVE_LEVEL; KeBugCheckEx does not return. The address of
// the calling routine goes along as the last parameter so that the bug check shows who was called
// at the wrong level.
void RequirePassiveLevel(const void* routine) {
    KIRQL irql = KeGetCurrentIrql();
    if (irql != PASSIVE_LEVEL)
        KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, 0, irql, 0, reinterpret_cast<ULONG_PTR>(routine));
}

// Turns a handle into the store's key. Passing the key type makes the object manager refuse
// handles of other types, which is what allows the cast to KeyObject. On failure the caller's key
// is left as it was.
NTSTATUS KeyFromHandle(HANDLE handle, ACCESS_MASK desiredAccess, KPROCESSOR_MODE mode, KeyPtr* key) {
    PVOID object = nullptr;
    NTSTATUS status =
        ObReferenceObjectByHandle(handle, desiredAccess, KeyObjectType(), mode, &object, nullptr);
    if (!NT_SUCCESS(status))
        return status;
    *key = static_cast<KeyObject*>(object)->key;
    // Released only after the key has been read out: if this is the last reference,
    // DeleteKeyObject destroys the body.
    ObDereferenceObject(object);
    return STATUS_SUCCESS;
}

// Makes a new, unnamed object for each call. Two opens of one key thus give two objects that stand
// for the same store key, each with the rights granted to its own handle.
NTSTATUS OpenKeyHandle(const KeyPtr& key, ACCESS_MASK desiredAccess, ULONG attributes, KPROCESSOR_MODE mode,
                       HANDLE* handle) {
    OBJECT_ATTRIBUTES handleAttributes;
    // Only the two attributes that concern the handle itself are passed on; the name has already
    // been resolved by the store.
    InitializeObjectAttributes(&handleAttributes, nullptr, attributes & (OBJ_KERNEL_HANDLE | OBJ_INHERIT),
                               nullptr, nullptr);
    PVOID object = nullptr;
    NTSTATUS status = ObCreateObject(mode, KeyObjectType(), &handleAttributes, mode, nullptr,
                                     sizeof(KeyObject), 0, 0, &object);
    if (!NT_SUCCESS(status))
        return status;
    // ObCreateObject supplies raw storage, so the KeyObject has to be constructed in place. This
    // must happen before the insert, because a failed insert drops the object and DeleteKeyObject
    // then runs on its body.
    new (object) KeyObject{key};
    return ObInsertObject(object, nullptr, desiredAccess, 0, nullptr, handle);
}

// The common path of the user-mode and Zw* open and create routines. It resolves the root, tries
// to open, creates only if that finds nothing and the request allows it, applies the machine key
// rules to user-mode callers and finally makes the handle. The caller's handle is cleared first,
// so it is null after a failure before the last step. The disposition may be null.
NTSTATUS OpenKeyByName(const KeyOpenRequest& request, HANDLE* handle, ULONG* disposition) {
    *handle = nullptr;
    KeyPtr base;
    // The root needs no particular right, only to be a key handle. An empty path is accepted
    // together with a root and is left to the store; without a root there is nothing to open.
    if (request.root) {
        NTSTATUS status = KeyFromHandle(request.root, 0, request.mode, &base);
        if (!NT_SUCCESS(status))
            return status;
    } else if (request.path.empty()) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    ACCESS_MASK access = request.access;
    KeyPtr key;
    NTSTATUS status = TheStore().Open(base, request.path, &key);
    // Holds unless the branch below creates the key, where Create receives the variable to report
    // its own result.
    ULONG result = REG_OPENED_EXISTING_KEY;
    // Only a missing name leads to creation; any other failure of Open is returned as it is.
    if (status == STATUS_OBJECT_NAME_NOT_FOUND && request.create) {
        // Creating needs write rights on the parent, which a standard user
        // lacks below \Registry\Machine.
        bool belowMachine = base ? TheStore().IsMachineKey(base) : IsMachinePath(request.path);
        if (request.mode == UserMode && belowMachine && !CurrentAccountIsAdmin())
            return STATUS_ACCESS_DENIED;
        status = TheStore().Create(base, request.path, request.options, request.className, &key, &result);
    }
    if (!NT_SUCCESS(status))
        return status;
    // Kernel-mode requests skip this step and keep the access they asked for. It has to come
    // before OpenKeyHandle, which fixes the rights of the handle.
    if (request.mode == UserMode) {
        status = ApplyMachineKeySecurity(key, &access);
        if (!NT_SUCCESS(status))
            return status;
    }
    status = OpenKeyHandle(key, access, request.attributes, request.mode, handle);
    // The disposition is written only when the handle exists, so after a failure the caller's
    // variable is unchanged.
    if (NT_SUCCESS(status) && disposition)
        *disposition = result;
    return status;
}

// ---- information records ---------------------------------------------------------------------

namespace {

// A record under construction: a fixed part followed by name, class or data.
class RecordBuilder {
public:
    // The fixed part starts as zeros, so fields that are never put, such as TitleIndex, read as 0.
    // Callers pass the offset of the trailing array rather than the size of the structure, which
    // may include padding after it.
    explicit RecordBuilder(size_t fixedSize) : bytes_(fixedSize, 0) {}
    // Writes as many bytes as T has, so the argument must have exactly the width of the field.
    // There is no bounds check and the record does not grow: the field has to lie in bytes that
    // already exist. memcpy avoids any demand on alignment.
    template <typename T> void Put(size_t offset, T value) {
        std::memcpy(bytes_.data() + offset, &value, sizeof value);
    }
    void Append(const void* data, size_t size) {
        const auto* p = static_cast<const UCHAR*>(data);
        bytes_.insert(bytes_.end(), p, p + size);
    }
    void Append(std::u16string_view text) { Append(text.data(), text.size() * sizeof(WCHAR)); }
    // Rounds the size up and fills with zeros: with an alignment of 4, 26 bytes become 28 and 28
    // stay 28.
    void AlignTo(size_t alignment) {
        bytes_.resize((bytes_.size() + alignment - 1) / alignment * alignment, 0);
    }
    size_t Size() const { return bytes_.size(); }
    const std::vector<UCHAR>& Bytes() const { return bytes_; }

private:
    std::vector<UCHAR> bytes_;
};

struct Record {
    std::vector<UCHAR> bytes;
    // Also the least a caller must supply to receive anything at all.
    size_t fixedSize;    // less than this: STATUS_BUFFER_TOO_SMALL
    // Never below fixedSize in the records built here, so a partial copy always includes the whole
    // fixed part.
    size_t partialLimit; // what a buffer too small for the whole record receives at most
};

// Hands a record to the caller by the rules of the registry's query routines.
NTSTATUS CopyRecord(const Record& record, PVOID buffer, ULONG length, PULONG resultLength) {
    // A null buffer is accepted with a length of 0, which is how a caller asks for the size it
    // needs.
    if (!resultLength || (!buffer && length != 0))
        return STATUS_INVALID_PARAMETER;
    *resultLength = static_cast<ULONG>(record.bytes.size());
    // The needed size has been stored by now, so a caller can allocate and try again. Nothing is
    // copied in this case. Since fixedSize is never 0 here, a null buffer does not get past this
    // line.
    if (length < record.fixedSize)
        return STATUS_BUFFER_TOO_SMALL;
    if (length >= record.bytes.size()) {
        std::memcpy(buffer, record.bytes.data(), record.bytes.size());
        return STATUS_SUCCESS;
    }
    // Copies the start of the record up to its limit. For a full value record with a 4-byte name
    // and 8 bytes of data, the name ends at 24 and the record at 32: a buffer of 30 bytes receives
    // 24, one of 22 receives 22.
    std::memcpy(buffer, record.bytes.data(), std::min<size_t>(length, record.partialLimit));
    return STATUS_BUFFER_OVERFLOW;
}

ULONG Bytes(std::u16string_view text) {
    return static_cast<ULONG>(text.size() * sizeof(WCHAR));
}

// Lays out a value in the form the caller asked for and sets the limits CopyRecord works with. An
// information class without a case leaves the record alone and returns STATUS_INVALID_PARAMETER.
NTSTATUS BuildValueRecord(const Value& value, KEY_VALUE_INFORMATION_CLASS infoClass, Record* record) {
    auto dataLength = static_cast<ULONG>(value.data.size());
    switch (infoClass) {
    case KeyValueBasicInformation: {
        RecordBuilder r(offsetof(KEY_VALUE_BASIC_INFORMATION, Name));
        r.Put(offsetof(KEY_VALUE_BASIC_INFORMATION, Type), value.type);
        r.Put(offsetof(KEY_VALUE_BASIC_INFORMATION, NameLength), Bytes(value.name));
        // The limit below is the whole record, so a short buffer receives as much of the name as
        // fits.
        r.Append(value.name);
        *record = {r.Bytes(), offsetof(KEY_VALUE_BASIC_INFORMATION, Name), r.Size()};
        return STATUS_SUCCESS;
    }
    case KeyValueFullInformation: {
        RecordBuilder r(offsetof(KEY_VALUE_FULL_INFORMATION, Name));
        r.Append(value.name);
        // Taken before the padding, so that a partial copy ends with the name and carries neither
        // padding nor data.
        size_t nameEnd = r.Size();
        // The data starts on a ULONG boundary. A name of three characters ends at 20 + 6 = 26, so
        // two zero bytes follow and DataOffset is 28.
        r.AlignTo(sizeof(ULONG));
        r.Put(offsetof(KEY_VALUE_FULL_INFORMATION, Type), value.type);
        // Must be read after AlignTo and before the data is appended, as the size is then the
        // data's offset. The cast matters too: a 64-bit size_t would make Put write eight bytes
        // and run into DataLength.
        r.Put(offsetof(KEY_VALUE_FULL_INFORMATION, DataOffset), static_cast<ULONG>(r.Size()));
        r.Put(offsetof(KEY_VALUE_FULL_INFORMATION, DataLength), dataLength);
        r.Put(offsetof(KEY_VALUE_FULL_INFORMATION, NameLength), Bytes(value.name));
        r.Append(value.data.data(), value.data.size());
        *record = {r.Bytes(), offsetof(KEY_VALUE_FULL_INFORMATION, Name), nameEnd};
        return STATUS_SUCCESS;
    }
    case KeyValuePartialInformation: {
        RecordBuilder r(offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data));
        r.Put(offsetof(KEY_VALUE_PARTIAL_INFORMATION, Type), value.type);
        r.Put(offsetof(KEY_VALUE_PARTIAL_INFORMATION, DataLength), dataLength);
        // Here the limit equals the fixed part, so a buffer too small for all the data gets the
        // type and length but none of the data.
        r.Append(value.data.data(), value.data.size());
        *record = {r.Bytes(), offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data),
                   offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data)};
        return STATUS_SUCCESS;
    }
    }
    return STATUS_INVALID_PARAMETER;
}

// Stored as ClassOffset when a key has no class; ClassLength is then 0.
constexpr ULONG kNoClass = 0xFFFFFFFFUL;

// The counterpart of BuildValueRecord for keys. fullName matters only to KeyNameInformation, and
// the other classes work from the summary alone.
NTSTATUS BuildKeyRecord(const KeySummary& key, const std::u16string& fullName,
                        KEY_INFORMATION_CLASS infoClass, Record* record) {
    switch (infoClass) {
    case KeyBasicInformation: {
        RecordBuilder r(offsetof(KEY_BASIC_INFORMATION, Name));
        r.Put(offsetof(KEY_BASIC_INFORMATION, LastWriteTime), key.lastWriteTime);
        r.Put(offsetof(KEY_BASIC_INFORMATION, NameLength), Bytes(key.name));
        r.Append(key.name);
        *record = {r.Bytes(), offsetof(KEY_BASIC_INFORMATION, Name), r.Size()};
        return STATUS_SUCCESS;
    }
    case KeyNodeInformation: {
        RecordBuilder r(offsetof(KEY_NODE_INFORMATION, Name));
        r.Append(key.name);
        // The class follows the name directly, so this is both its offset and the limit of a
        // partial copy. With the fixed part of 24 bytes and a name of three characters, it is 30.
        size_t nameEnd = r.Size();
        r.Put(offsetof(KEY_NODE_INFORMATION, LastWriteTime), key.lastWriteTime);
        r.Put(offsetof(KEY_NODE_INFORMATION, ClassOffset),
              key.className.empty() ? kNoClass : static_cast<ULONG>(nameEnd));
        r.Put(offsetof(KEY_NODE_INFORMATION, ClassLength), Bytes(key.className));
        r.Put(offsetof(KEY_NODE_INFORMATION, NameLength), Bytes(key.name));
        r.Append(key.className);
        *record = {r.Bytes(), offsetof(KEY_NODE_INFORMATION, Name), nameEnd};
        return STATUS_SUCCESS;
    }
    case KeyFullInformation: {
        // The only trailing text is the class, so its offset is a constant. A buffer that cannot
        // hold all of the class gets the counts and maxima without any part of it.
        constexpr size_t kFixed = offsetof(KEY_FULL_INFORMATION, Class);
        RecordBuilder r(kFixed);
        r.Put(offsetof(KEY_FULL_INFORMATION, LastWriteTime), key.lastWriteTime);
        r.Put(offsetof(KEY_FULL_INFORMATION, ClassOffset),
              key.className.empty() ? kNoClass : static_cast<ULONG>(kFixed));
        r.Put(offsetof(KEY_FULL_INFORMATION, ClassLength), Bytes(key.className));
        r.Put(offsetof(KEY_FULL_INFORMATION, SubKeys), key.subKeys);
        r.Put(offsetof(KEY_FULL_INFORMATION, MaxNameLen), key.maxSubKeyNameBytes);
        r.Put(offsetof(KEY_FULL_INFORMATION, MaxClassLen), key.maxSubKeyClassBytes);
        r.Put(offsetof(KEY_FULL_INFORMATION, Values), key.values);
        r.Put(offsetof(KEY_FULL_INFORMATION, MaxValueNameLen), key.maxValueNameBytes);
        r.Put(offsetof(KEY_FULL_INFORMATION, MaxValueDataLen), key.maxValueDataBytes);
        r.Append(key.className);
        *record = {r.Bytes(), kFixed, kFixed};
        return STATUS_SUCCESS;
    }
    case KeyNameInformation: {
        // An empty full name means that the caller has none to offer, as in ZwEnumerateKey, so the
        // class is refused.
        if (fullName.empty())
            return STATUS_INVALID_PARAMETER;
        RecordBuilder r(offsetof(KEY_NAME_INFORMATION, Name));
        r.Put(offsetof(KEY_NAME_INFORMATION, NameLength), Bytes(fullName));
        r.Append(fullName);
        *record = {r.Bytes(), offsetof(KEY_NAME_INFORMATION, Name), r.Size()};
        return STATUS_SUCCESS;
    }
    }
    return STATUS_INVALID_PARAMETER;
}

// A null name is allowed and gives an empty view, the same as an empty string; in the registry
// that is the key's unnamed default value. A string that is present must pass IsValidString before
// View reads it.
NTSTATUS ValueName(PUNICODE_STRING name, std::u16string_view* view) {
    if (name && !IsValidString(name))
        return STATUS_INVALID_PARAMETER;
    *view = View(name);
    return STATUS_SUCCESS;
}

} // namespace
} // namespace cm

using namespace cm;

namespace {

// Checks the arguments of ZwCreateKey and ZwOpenKey and turns them into one KeyOpenRequest. The
// request is marked KernelMode, so OpenKeyByName does not apply the machine key rules for standard
// users.
NTSTATUS OpenOrCreate(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                      PUNICODE_STRING Class, ULONG CreateOptions, bool create, PULONG Disposition) {
    if (!KeyHandle || !ObjectAttributes || ObjectAttributes->Length != sizeof(OBJECT_ATTRIBUTES))
        return STATUS_INVALID_PARAMETER;
    *KeyHandle = nullptr;
    constexpr ULONG kSupportedOptions = REG_OPTION_VOLATILE | REG_OPTION_BACKUP_RESTORE;
    if (CreateOptions & ~kSupportedOptions)
        return STATUS_INVALID_PARAMETER; // links are not supported
    PUNICODE_STRING name = ObjectAttributes->ObjectName;
    // Both strings are checked before View turns them into the path and class. A missing name
    // passes and becomes an empty path, which OpenKeyByName accepts only with a root directory.
    if ((name && !IsValidString(name)) || (Class && !IsValidString(Class)))
        return STATUS_OBJECT_NAME_INVALID;
    KeyOpenRequest request;
    request.mode = KernelMode;
    request.root = ObjectAttributes->RootDirectory;
    request.path = View(name);
    request.access = DesiredAccess;
    request.attributes = ObjectAttributes->Attributes;
    request.create = create;
    request.options = CreateOptions;
    request.className = View(Class);
    return OpenKeyByName(request, KeyHandle, Disposition);
}

} // namespace

// The unnamed ULONG parameter, the title index, is ignored.
NTSTATUS ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes, ULONG,
                     PUNICODE_STRING Class, ULONG CreateOptions, PULONG Disposition) {
    RequirePassiveLevel(reinterpret_cast<const void*>(&ZwCreateKey));
    return OpenOrCreate(KeyHandle, DesiredAccess, ObjectAttributes, Class, CreateOptions, true, Disposition);
}

NTSTATUS ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes) {
    RequirePassiveLevel(reinterpret_cast<const void*>(&ZwOpenKey));
    // With create false a missing key stays an error, and there is no disposition to report.
    return OpenOrCreate(KeyHandle, DesiredAccess, ObjectAttributes, nullptr, 0, false, nullptr);
}

NTSTATUS ZwDeleteKey(HANDLE KeyHandle) {
    RequirePassiveLevel(reinterpret_cast<const void*>(&ZwDeleteKey));
    KeyPtr key;
    // The handle must carry DELETE. It is not closed here, so the caller still has to do that.
    NTSTATUS status = KeyFromHandle(KeyHandle, DELETE, KernelMode, &key);
    return NT_SUCCESS(status) ? TheStore().Delete(key) : status;
}

NTSTATUS ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG, ULONG Type, PVOID Data,
                       ULONG DataSize) {
    RequirePassiveLevel(reinterpret_cast<const void*>(&ZwSetValueKey));
    std::u16string_view name;
    // The cm:: is needed because the parameter ValueName hides the function of the same name.
    NTSTATUS status = cm::ValueName(ValueName, &name);
    if (!NT_SUCCESS(status))
        return status;
    // Null data is fine for an empty value, but not with a size, since the store would be told to
    // read from a null pointer.
    if (!Data && DataSize != 0)
        return STATUS_INVALID_PARAMETER;
    KeyPtr key;
    status = KeyFromHandle(KeyHandle, KEY_SET_VALUE, KernelMode, &key);
    return NT_SUCCESS(status) ? TheStore().SetValue(key, name, Type, Data, DataSize) : status;
}

NTSTATUS ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName) {
    RequirePassiveLevel(reinterpret_cast<const void*>(&ZwDeleteValueKey));
    std::u16string_view name;
    NTSTATUS status = cm::ValueName(ValueName, &name);
    if (!NT_SUCCESS(status))
        return status;
    KeyPtr key;
    status = KeyFromHandle(KeyHandle, KEY_SET_VALUE, KernelMode, &key);
    return NT_SUCCESS(status) ? TheStore().DeleteValue(key, name) : status;
}

NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                         KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation,
                         ULONG Length, PULONG ResultLength) {
    RequirePassiveLevel(reinterpret_cast<const void*>(&ZwQueryValueKey));
    std::u16string_view name;
    NTSTATUS status = cm::ValueName(ValueName, &name);
    if (!NT_SUCCESS(status))
        return status;
    KeyPtr key;
    status = KeyFromHandle(KeyHandle, KEY_QUERY_VALUE, KernelMode, &key);
    if (!NT_SUCCESS(status))
        return status;
    Value value;
    status = TheStore().QueryValue(key, name, &value);
    if (!NT_SUCCESS(status))
        return status;
    Record record;
    // The record is built in full before the buffer is looked at, so the size reported is that of
    // the whole record even when the buffer is too small.
    status = BuildValueRecord(value, KeyValueInformationClass, &record);
    return NT_SUCCESS(status) ? CopyRecord(record, KeyValueInformation, Length, ResultLength) : status;
}

NTSTATUS ZwEnumerateValueKey(HANDLE KeyHandle, ULONG Index,
                             KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation,
                             ULONG Length, PULONG ResultLength) {
    RequirePassiveLevel(reinterpret_cast<const void*>(&ZwEnumerateValueKey));
    KeyPtr key;
    NTSTATUS status = KeyFromHandle(KeyHandle, KEY_QUERY_VALUE, KernelMode, &key);
    if (!NT_SUCCESS(status))
        return status;
    Value value;
    // A caller walks the values by raising Index from 0 until the store returns a failure, which
    // is passed on unchanged.
    status = TheStore().EnumerateValue(key, Index, &value);
    if (!NT_SUCCESS(status))
        return status;
    Record record;
    status = BuildValueRecord(value, KeyValueInformationClass, &record);
    return NT_SUCCESS(status) ? CopyRecord(record, KeyValueInformation, Length, ResultLength) : status;
}

NTSTATUS ZwEnumerateKey(HANDLE KeyHandle, ULONG Index, KEY_INFORMATION_CLASS KeyInformationClass,
                        PVOID KeyInformation, ULONG Length, PULONG ResultLength) {
    RequirePassiveLevel(reinterpret_cast<const void*>(&ZwEnumerateKey));
    // Subkeys are listed without their full path, so this class is refused before the handle is
    // resolved.
    if (KeyInformationClass == KeyNameInformation)
        return STATUS_INVALID_PARAMETER;
    KeyPtr key;
    NTSTATUS status = KeyFromHandle(KeyHandle, KEY_ENUMERATE_SUB_KEYS, KernelMode, &key);
    if (!NT_SUCCESS(status))
        return status;
    KeySummary subkey;
    status = TheStore().EnumerateSubkey(key, Index, &subkey);
    if (!NT_SUCCESS(status))
        return status;
    Record record;
    status = BuildKeyRecord(subkey, {}, KeyInformationClass, &record);
    return NT_SUCCESS(status) ? CopyRecord(record, KeyInformation, Length, ResultLength) : status;
}

NTSTATUS ZwQueryKey(HANDLE KeyHandle, KEY_INFORMATION_CLASS KeyInformationClass, PVOID KeyInformation,
                    ULONG Length, PULONG ResultLength) {
    RequirePassiveLevel(reinterpret_cast<const void*>(&ZwQueryKey));
    KeyPtr key;
    NTSTATUS status = KeyFromHandle(KeyHandle, KEY_QUERY_VALUE, KernelMode, &key);
    if (!NT_SUCCESS(status))
        return status;
    KeySummary summary;
    std::u16string fullName;
    status = TheStore().Summarize(key, &summary);
    // The full path is fetched only for the class that uses it, and a failure to get it ends the
    // call like one of Summarize.
    if (NT_SUCCESS(status) && KeyInformationClass == KeyNameInformation)
        status = TheStore().FullName(key, &fullName);
    if (!NT_SUCCESS(status))
        return status;
    Record record;
    status = BuildKeyRecord(summary, fullName, KeyInformationClass, &record);
    return NT_SUCCESS(status) ? CopyRecord(record, KeyInformation, Length, ResultLength) : status;
}

NTSTATUS ZwFlushKey(HANDLE KeyHandle) {
    RequirePassiveLevel(reinterpret_cast<const void*>(&ZwFlushKey));
    KeyPtr key;
    // No right is required. The key is not used further: its lookup only makes sure that a valid
    // key handle was passed before the whole registry is flushed.
    NTSTATUS status = KeyFromHandle(KeyHandle, 0, KernelMode, &key);
    return NT_SUCCESS(status) ? ntemu::FlushRegistry() : status;
}
