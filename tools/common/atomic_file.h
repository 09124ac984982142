// Files that appear only complete: written under a temporary name beside
// the target, flushed to disk, then renamed over it. A reader never sees a
// half-written file, and a file of the same name stays as it was until the
// new one is whole.
#pragma once

#include <string>
#include <string_view>

namespace tamrel::tools {

// Creates an empty file beside `path`, named "." + its name + a random
// suffix, with the mode a new file gets under the umask; returns its
// descriptor and name, or -1 with errno set.
int createTemporaryBeside(const std::string &path, std::string &temporaryPath);

class AtomicFile {
public:
    AtomicFile() = default;
    AtomicFile(const AtomicFile &) = delete;
    AtomicFile &operator=(const AtomicFile &) = delete;
    ~AtomicFile() { discard(); }

    // Creates the temporary file; false with the reason in error().
    bool create(const std::string &path);
    // Appends all of `data`, retrying after EINTR; false with error().
    bool write(std::string_view data);
    // Flushes to disk, closes and renames; false with error(), and then the
    // temporary file is gone.
    bool commit();
    bool commit(std::string_view content) { return write(content) && commit(); }
    // Removes the temporary file; nothing of it remains.
    void discard() noexcept;

    // For writers that do their own writing; -1 when none is open.
    int descriptor() const noexcept { return fd; }
    const std::string &path() const noexcept { return finalPath; }
    int error() const noexcept { return lastError; }

private:
    int fd = -1;
    std::string finalPath;
    std::string temporaryPath;
    int lastError = 0;
};

}  // namespace tamrel::tools
