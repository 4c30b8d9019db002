#pragma once

// Where the tool's files go. A regular file (or a new name) is written beside its final name
// and renamed over it only when complete, so a failed run leaves the old file alone; anything
// else (a device, a FIFO, a pipe from the shell's >(...), standard output as "-") is opened and
// written directly, since replacing it would destroy what the user pointed at.

#include <string>

namespace vexlo::cli {

class PendingOutput {
public:
    // Throws an output error naming the target as `what` ("output", "state file") and the
    // real cause. "-" is standard output.
    explicit PendingOutput(const std::string& target, const std::string& what = "output");
    ~PendingOutput();
    PendingOutput(const PendingOutput&) = delete;
    PendingOutput& operator=(const PendingOutput&) = delete;

    int descriptor() const { return fd; }
    const std::string& target() const { return targetPath; }
    std::string displayName() const; // the path, or "standard output"
    // Written beside the target and renamed over it on commit().
    bool replacesTarget() const { return !temporaryPath.empty(); }
    // What is written can be gone back over (a header rewritten once the length is known).
    bool seekable() const { return canSeek; }
    // A pipe or FIFO, which libsndfile writes as a stream for the types that allow it.
    bool isPipe() const { return pipe; }
    void commit();

private:
    std::string targetPath;
    std::string what;
    std::string temporaryPath; // empty when written directly
    int fd = -1;
    bool canSeek = true;
    bool pipe = false;
    int partialSlot = -1; // where a signal handler finds its name
    bool committed = false;
};

// Whether target is written where it points rather than replaced: "-", a device, a FIFO,
// a name under /dev or /proc for a descriptor.
bool writtenInPlace(const std::string& target);

// Removes every partial output file still being written; safe in a signal handler.
void removePartialFilesNow();

// An unnamed file for data on its way (a pipe's input, an output that must be complete before
// it can go down a pipe): in $TMPDIR, else /tmp; gone when closed. Throws an output error.
int openScratchFile(const std::string& purpose);

// Writes all of bytes to fd, retrying after signals; false with errno set on failure.
bool writeAll(int fd, const void* bytes, size_t count);

} // namespace vexlo::cli
