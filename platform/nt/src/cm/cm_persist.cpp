// Loading the registry file at boot, saving it atomically on flush and at
// shutdown, and the machine's and tests' control routines.
#include <ntemu/registry.h>

#include <ntemu/kernel.h>

#include "cm_regfile.h"
#include "cm_store.h"
#include "cm_text.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Which directory the registry is saved into, and the save's own state.
// Saves are serialised by saveLock; the store has its own lock.
struct Persistence {
    // Guards the three fields below as well as the write itself. The load and save paths call the
    // store while holding it, so the store's lock is always the inner one; taking them the other
    // way round could deadlock.
    std::mutex saveLock;
    // Empty means detached: SaveLocked then returns success without writing anything.
    std::optional<fs::path> directory;
    // Good for one save. SaveLocked takes the value out before writing, so the save after a failed
    // one runs normally.
    std::optional<size_t> faultAfterBytes;
    // Kept until a later write succeeds or the registry is reset; a save without a directory
    // leaves it alone.
    std::string lastSaveError;
};

// A function-local static is built on first use, so the order in which translation units are
// initialised does not matter.
Persistence& State() {
    static Persistence state;
    return state;
}

// Reads errno, so WriteFileAtomically builds the text before close or unlink gets a chance to
// replace the value.
std::string ErrnoText(const char* what, const fs::path& path) {
    return std::string(what) + " " + path.string() + ": " + std::strerror(errno);
}

// Writes all of text to fd, stopping early (as a full disk would) when an
// injected fault says so.
bool WriteAll(int fd, std::string_view text, std::optional<size_t> faultAfterBytes) {
    // Clamped to the text's length. With 10 bytes of text, a fault at 4 writes 4 bytes, and a
    // fault at 50 writes all 10; both still fail below.
    size_t limit = faultAfterBytes ? std::min(*faultAfterBytes, text.size()) : text.size();
    size_t written = 0;
    while (written < limit) {
        ssize_t n = ::write(fd, text.data() + written, limit - written);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // write may accept fewer bytes than asked for, so the loop goes on from where it stopped.
        written += static_cast<size_t>(n);
    }
    if (faultAfterBytes) {
        // No system call failed here, so errno is set by hand to make the caller's message read
        // like a real full disk.
        errno = ENOSPC;
        return false;
    }
    return true;
}

// Syncing a file does not make its directory entry durable; after a rename the directory needs an
// fsync of its own.
bool SyncDirectory(const fs::path& directory) {
    int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return false;
    bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// The new file goes beside the old one and replaces it by rename, so the
// stored registry is either the old or the new one, never a part of either.
bool WriteFileAtomically(const fs::path& target, std::string_view text, std::optional<size_t> faultAfterBytes,
                         std::string* error) {
    fs::path temporary = target;
    // Plain concatenation, no separator: the temporary stays in the target's directory and so on
    // the same file system, which rename needs to replace the target in one step.
    temporary += ".new";
    // The name is fixed, so O_TRUNC also clears what an interrupted save left behind. Two saves
    // cannot share it because callers hold saveLock.
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        *error = ErrnoText("cannot create", temporary);
        return false;
    }
    bool ok = WriteAll(fd, text, faultAfterBytes);
    if (!ok)
        *error = ErrnoText("cannot write", temporary);
    // The data must reach the disk before the rename. Otherwise a crash could leave the final name
    // pointing at a file with missing contents.
    if (ok && ::fsync(fd) != 0) {
        *error = ErrnoText("cannot sync", temporary);
        ok = false;
    }
    // The descriptor is closed on failure too; testing ok afterwards keeps the first error's text
    // from being overwritten.
    if (::close(fd) != 0 && ok) {
        *error = ErrnoText("cannot close", temporary);
        ok = false;
    }
    if (ok && ::rename(temporary.c_str(), target.c_str()) != 0) {
        *error = ErrnoText("cannot rename onto", target);
        ok = false;
    }
    // Every failure up to and including the rename ends here, with the old target untouched.
    if (!ok) {
        ::unlink(temporary.c_str());
        return false;
    }
    // The new file is already in place by now. A failure is reported because the rename may not
    // survive a crash, but nothing is rolled back.
    if (!SyncDirectory(target.parent_path())) {
        *error = ErrnoText("cannot sync directory", target.parent_path());
        return false;
    }
    return true;
}

// "registry.reg.damaged", then ".damaged.2", ".damaged.3", ...: an earlier
// damaged file is never overwritten.
fs::path KeepAside(const fs::path& file) {
    for (int n = 1; n < 1000; ++n) {
        fs::path aside = file;
        aside += n == 1 ? ".damaged" : ".damaged." + std::to_string(n);
        std::error_code error;
        // A name whose existence cannot be determined is treated as taken, so the rename below
        // never lands on a file that might be there.
        if (fs::exists(aside, error) || error)
            continue;
        fs::rename(file, aside, error);
        return error ? fs::path{} : aside;
    }
    return {};
}

} // namespace

namespace cm {

bool ReadWholeFile(const fs::path& file, std::string* text, std::string* reason) {
    // The type is checked on the open descriptor, not on the path, so the check and the reads
    // concern the same file. Opening a folder read-only succeeds, hence the explicit test.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *reason = std::strerror(errno);
        return false;
    }
    struct stat info {};
    bool ok = ::fstat(fd, &info) == 0;
    if (!ok)
        *reason = std::strerror(errno);
    else if (!S_ISREG(info.st_mode)) {
        *reason = S_ISDIR(info.st_mode) ? "a folder is in its place" : "it is no plain file";
        ok = false;
    }
    text->clear();
    char buffer[65536];
    while (ok) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *reason = std::strerror(errno);
            ok = false;
        } else if (n == 0) {
            break;
        } else {
            text->append(buffer, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    return ok;
}

} // namespace cm

namespace {

// The caller holds saveLock. Without a directory the function returns before touching an armed
// fault or the last error.
NTSTATUS SaveLocked(Persistence& state) {
    if (!state.directory)
        return STATUS_SUCCESS;
    std::string text = cm::TheStore().Export();
    auto fault = std::exchange(state.faultAfterBytes, std::nullopt);
    std::string error;
    if (!WriteFileAtomically(*state.directory / ntemu::kRegistryFileName, text, fault, &error)) {
        state.lastSaveError = std::move(error);
        return STATUS_REGISTRY_IO_FAILED;
    }
    state.lastSaveError.clear();
    return STATUS_SUCCESS;
}

// A kernel that stops saves the registry (a machine's shutdown).
const bool registrySubsystemRegistered = [] {
    // Initialising the constant is what performs the registration; its value carries no
    // information.
    ntemu::Subsystem registry;
    registry.name = "registry";
    registry.order = 500;
    registry.stop = [] { ntemu::ShutdownRegistry(); };
    ntemu::RegisterSubsystem(std::move(registry));
    return true;
}();

} // namespace

namespace ntemu {

std::string RegistryLoadError::Describe() const {
    std::string text =
        (kind == Kind::Refused ? "registry file to import " : "registry file ") + file.string();
    if (line != 0)
        text += " line " + std::to_string(line);
    text += ": " + reason;
    if (kind == Kind::Damaged)
        text += keptAsideAs.empty() ? " (the file could not be moved aside)"
                                    : " (kept as " + keptAsideAs.string() + ")";
    else
        text += kind == Kind::Refused ? " (nothing was imported)" : " (the file was left as it is)";
    return text;
}

std::optional<RegistryLoadError> LoadRegistry(const fs::path& stateDirectory) {
    auto& state = State();
    std::lock_guard guard(state.saveLock);
    // Detached first, and attached again only on the two successful paths. After an error a flush
    // therefore writes nothing over the file until StartFreshRegistry or a successful load sets a
    // directory.
    state.directory.reset();
    fs::path file = stateDirectory / kRegistryFileName;

    std::error_code existsError;
    // Only a definite "not there" counts as a first start. If exists itself fails, control goes on
    // to the unreadable case.
    if (!fs::exists(file, existsError) && !existsError) {
        cm::TheStore().Reset();
        state.directory = stateDirectory;
        return std::nullopt;
    }

    RegistryLoadError error;
    error.file = file;
    std::string text;
    std::vector<cm::FileSection> sections;
    cm::RegFileError parseError;
    std::string readError;
    if (existsError || !cm::ReadWholeFile(file, &text, &readError)) {
        // An I/O error is no damage: the file stays as it is, and nothing
        // can be saved over it.
        error.kind = RegistryLoadError::Kind::Unreadable;
        error.reason = "cannot read the file: " + (existsError ? existsError.message() : readError);
        cm::TheStore().Reset();
        return error;
    } else if (!cm::ParseRegFile(text, &sections, &parseError)) {
        error.line = parseError.line;
        error.reason = parseError.reason;
    } else {
        // Reached only after the whole text has parsed, so the store never receives half of a
        // damaged file.
        cm::TheStore().Load(sections);
        state.directory = stateDirectory;
        return std::nullopt;
    }
    cm::TheStore().Reset();
    error.keptAsideAs = KeepAside(file);
    return error;
}

// The store keeps its contents; only saving stops.
void DetachRegistry() {
    auto& state = State();
    std::lock_guard guard(state.saveLock);
    state.directory.reset();
}

// Writes nothing itself. The next flush replaces whatever registry file is in the directory.
void StartFreshRegistry(const fs::path& stateDirectory) {
    auto& state = State();
    std::lock_guard guard(state.saveLock);
    cm::TheStore().Reset();
    state.directory = stateDirectory;
}

NTSTATUS FlushRegistry() {
    auto& state = State();
    std::lock_guard guard(state.saveLock);
    return SaveLocked(state);
}

NTSTATUS ShutdownRegistry() {
    auto& state = State();
    std::lock_guard guard(state.saveLock);
    NTSTATUS status = SaveLocked(state);
    // Dropped even when the save failed, so a second shutdown or a late flush succeeds without
    // writing. The error text stays available through LastRegistrySaveError.
    state.directory.reset();
    return status;
}

std::string LastRegistrySaveError() {
    auto& state = State();
    std::lock_guard guard(state.saveLock);
    return state.lastSaveError;
}

std::optional<fs::path> RegistryStateDirectory() {
    auto& state = State();
    std::lock_guard guard(state.saveLock);
    return state.directory;
}

void SetRegistryCurrentUser(std::u16string_view userName) {
    cm::TheStore().SetCurrentUser(userName);
}

std::u16string RegistryCurrentUserPath() {
    return cm::TheStore().CurrentUserPath();
}

void ResetRegistry() {
    auto& state = State();
    std::lock_guard guard(state.saveLock);
    state.directory.reset();
    state.faultAfterBytes.reset();
    state.lastSaveError.clear();
    cm::TheStore().Reset();
}

std::string DumpRegistry(std::u16string_view keyPath) {
    return cm::TheStore().Dump(keyPath);
}

void InjectRegistrySaveFault(std::optional<size_t> failAfterBytes) {
    auto& state = State();
    std::lock_guard guard(state.saveLock);
    state.faultAfterBytes = failAfterBytes;
}

} // namespace ntemu
