/*
 * Reads and writes whole text files through the POSIX file interface. Writing refuses a path
 * holding a NUL byte and then passes the text to save_text. Reading opens the file, reads it in 8
 * KiB chunks until end of file, and rejects content that is not valid UTF-8. A file that is not a
 * regular file is read only up to and including its first NUL byte, so an endless device still
 * ends.
 */
#include "json/text_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/error.h"
#include "base/interrupt.h"
#include "json/text_reader.h"
#include "json/writer.h"

namespace zandrel::json {

namespace {

void refuse_nul(const std::string& path) {
    // c_str() would end the name at an embedded NUL, so the call would open a shorter, different
    // path.
    if (path.find('\0') != std::string::npos) throw IoError("file name contained an unexpected NUL byte");
}

// Closes the descriptor when the scope ends, so every throw after open releases it; copying is
// deleted so close runs once.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

} // namespace

void write_text_file(const std::string& path, std::string_view text) {
    refuse_nul(path);
    save_text(path, text);
}

std::string read_text_file(const std::string& path) {
    refuse_nul(path);
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) throw IoError(os_error_text(errno));
    // A device or pipe may never end (/dev/zero). No text holds a NUL byte, so such a stream is read up to
    // its first one, which the parser then refuses as it would anywhere.
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) throw IoError(os_error_text(errno));
    const bool stream = !S_ISREG(st.st_mode);
    std::string text;
    char chunk[8192];
    for (;;) {
        const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0) {
            // An interrupted read is retried after check_interrupt has been given a chance to act.
            if (errno == EINTR) {
                check_interrupt();
                continue;
            }
            throw IoError(os_error_text(errno));
        }
        if (n == 0) break;
        const auto size = static_cast<std::size_t>(n);
        if (stream) {
            if (const void* nul = std::memchr(chunk, '\0', size)) {
                text.append(chunk, static_cast<const char*>(nul) - chunk + 1);
                break;
            }
            check_interrupt();
        }
        text.append(chunk, size);
    }
    if (!valid_utf8(text)) throw IoError("stream did not contain valid UTF-8");
    return text;
}

} // namespace zandrel::json
