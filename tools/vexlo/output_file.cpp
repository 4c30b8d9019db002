#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cli_error.h"
#include "text.h"

namespace vexlo::cli {

namespace {

std::string folderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string baseNameOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The partial files being written, for a signal handler to remove: fixed slots, each marked
// in use only once its name is complete. Parallel renders claim slots from several threads, so
// a slot is taken with a lock-free exchange (safe beside a handler) before its name is copied.
// Enough for every job of a batch (at most 64) with an audio output and a state file each.
constexpr int kPartialSlots = 160;
constexpr int kSlotFree = 0, kSlotClaimed = 1, kSlotNamed = 2;
char partialNames[kPartialSlots][PATH_MAX];
std::atomic<int> partialInUse[kPartialSlots] = {};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler reads the slots");

int registerPartial(const std::string& path) {
    if (path.size() >= PATH_MAX) return -1;
    for (int slot = 0; slot < kPartialSlots; ++slot) {
        int expected = kSlotFree;
        if (!partialInUse[slot].compare_exchange_strong(expected, kSlotClaimed)) continue;
        std::memcpy(partialNames[slot], path.c_str(), path.size() + 1);
        partialInUse[slot].store(kSlotNamed, std::memory_order_release);
        return slot;
    }
    return -1;
}

void unregisterPartial(int slot) {
    if (slot >= 0) partialInUse[slot].store(kSlotFree, std::memory_order_release);
}

} // namespace

void removePartialFilesNow() {
    for (int slot = 0; slot < kPartialSlots; ++slot)
        if (partialInUse[slot].load(std::memory_order_acquire) == kSlotNamed)
            unlink(partialNames[slot]);
}

bool writeAll(int fd, const void* bytes, size_t count) {
    const auto* at = static_cast<const unsigned char*>(bytes);
    while (count > 0) {
        ssize_t n = ::write(fd, at, count);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        at += n;
        count -= static_cast<size_t>(n);
    }
    return true;
}

int openScratchFile(const std::string& purpose) {
    const char* folder = std::getenv("TMPDIR");
    std::string base = folder && *folder ? folder : "/tmp";
    int fd = open(base.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    // Filesystems without unnamed files: a named one, removed at once.
    std::string name = base + "/.vexlo-scratch-XXXXXX";
    std::vector<char> buffer(name.begin(), name.end());
    buffer.push_back('\0');
    fd = mkostemp(buffer.data(), O_CLOEXEC);
    if (fd < 0) {
        fail(kExitOutput, "cannot make a scratch file in " + quoted(base) + " for " + purpose +
                              ": " + std::strerror(errno));
    }
    unlink(buffer.data());
    return fd;
}

bool writtenInPlace(const std::string& target) {
    if (target == "-") return true;
    struct stat st {};
    if (stat(target.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
    // /dev/stdout and /proc/self/fd/N name a descriptor even when it is a regular file: a
    // file made beside them would be renamed over the link.
    const bool systemName = target.rfind("/dev/", 0) == 0 || target.rfind("/proc/", 0) == 0;
    return !S_ISREG(st.st_mode) || systemName;
}

PendingOutput::PendingOutput(const std::string& target, const std::string& what)
    : targetPath(target), what(what) {
    struct stat st {};
    const bool standardOutput = target == "-";
    if (!standardOutput && stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        fail(kExitOutput, "cannot write " + what + " " + quoted(target) + ": it is a folder");
    if (writtenInPlace(target)) {
        // Written where it points, never replaced.
        fd = standardOutput ? fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3)
                            : open(target.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) {
            fail(kExitOutput, "cannot write " + what + " " + quoted(displayName()) + ": " +
                                  std::strerror(errno));
        }
        struct stat opened {};
        fstat(fd, &opened);
        const int flags = fcntl(fd, F_GETFL);
        pipe = S_ISFIFO(opened.st_mode);
        canSeek = (S_ISREG(opened.st_mode) || S_ISBLK(opened.st_mode) ||
                   (S_ISCHR(opened.st_mode) && !isatty(fd))) &&
                  lseek(fd, 0, SEEK_CUR) >= 0 && (flags & O_APPEND) == 0;
        // A closed reader makes write fail with EPIPE instead of ending the program.
        std::signal(SIGPIPE, SIG_IGN);
        return;
    }
    std::string folder = folderOf(target);
    // Beside the target, hidden; a name near the system's limit gets a shorter one.
    const std::string base = baseNameOf(target);
    const long longest = pathconf(folder.c_str(), _PC_NAME_MAX);
    const bool fits = base.size() + 16 <= static_cast<size_t>(longest > 0 ? longest : 255);
    temporaryPath = folder + "/." + (fits ? base : std::string("vexlo")) + ".partial-XXXXXX";
    std::vector<char> name(temporaryPath.begin(), temporaryPath.end());
    name.push_back('\0');
    fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        int error = errno;
        std::string reason = std::strerror(error);
        if (error == ENOENT) reason = "folder " + quoted(folder) + " does not exist";
        temporaryPath.clear();
        fail(kExitOutput, "cannot write " + what + " " + quoted(target) + ": " + reason);
    }
    temporaryPath = name.data();
    partialSlot = registerPartial(temporaryPath);
    // mkstemp makes the file private; give it the mode a plain new file would get.
    mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
}

PendingOutput::~PendingOutput() {
    if (fd >= 0) close(fd);
    if (!committed && !temporaryPath.empty()) unlink(temporaryPath.c_str());
    unregisterPartial(partialSlot);
}

std::string PendingOutput::displayName() const {
    return targetPath == "-" ? std::string("standard output") : targetPath;
}

void PendingOutput::commit() {
    if (fd >= 0) {
        // Only a file that replaces another needs to be on the disk before the rename.
        int result = replacesTarget() ? fsync(fd) : 0;
        if (result == 0)
            result = close(fd);
        else
            close(fd);
        fd = -1;
        if (result != 0) {
            fail(kExitOutput, "cannot write " + what + " " + quoted(displayName()) + ": " +
                                  std::strerror(errno));
        }
    }
    if (replacesTarget() && rename(temporaryPath.c_str(), targetPath.c_str()) != 0) {
        fail(kExitOutput,
             "cannot write " + what + " " + quoted(targetPath) + ": " + std::strerror(errno));
    }
    committed = true;
    unregisterPartial(partialSlot);
    partialSlot = -1;
}

} // namespace vexlo::cli
