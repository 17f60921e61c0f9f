/*
 * Writes files that replace their target only on commit, and JSON text token by token into a
 * string that can stream into such a file. AtomicFile opens a fresh temporary beside the target,
 * or the target itself when that is neither a regular file nor a directory; write loops until
 * every byte is out, and commit sets the mode, syncs, closes and renames. Writer keeps one flag
 * per open container saying nothing is written in it yet, places commas and pretty-layout newlines
 * in before_value and key, and after each finished value spill hands the buffer to the file once
 * it holds 8 KiB.
 */
#include "json/writer.h"

#include "base/error.h"
#include "base/interrupt.h"
#include "json/number_format.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zandrel::json {

// ---- atomic file
// -------------------------------------------------------------------------------------------

namespace {

// Callers pass errno straight in, before another call could overwrite it.
[[noreturn]] void throw_os(int err) {
    throw IoError(os_error_text(err));
}

// Atomic, so threads of one process draw different suffixes; the pid in the name keeps processes
// apart.
std::atomic<unsigned> temp_counter{0};
// Names tried before giving up: a folder holding that many leftovers of this process is not waited on.
constexpr int kTempAttempts = 100;

} // namespace

AtomicFile::AtomicFile(std::string path) : path_(std::move(path)) {
    // c_str() would end the path at the NUL and name another file, so EINVAL is raised instead.
    if (path_.find('\0') != std::string::npos) throw IoError(os_error_text(EINVAL)); // never cut short
    struct stat st;
    if (::stat(path_.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
            // Renaming over a device node or a pipe would replace it with a plain file (for root, even
            // /dev/null). Such a target takes the bytes itself, as any writer's would. Opened without
            // blocking, so a pipe nobody reads fails at once instead of waiting for a reader.
            fd_ = ::open(path_.c_str(), O_WRONLY | O_TRUNC | O_NONBLOCK | O_CLOEXEC);
            if (fd_ < 0) throw_os(errno);
            // Blocking mode is restored after the open, because write() retries only EINTR and
            // would throw on EAGAIN from a full pipe.
            const int flags = ::fcntl(fd_, F_GETFL);
            if (flags < 0 || ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) != 0) throw_os(errno);
            // temp_ stays empty on this path, so the destructor never unlinks anything.
            direct_ = true;
            return;
        }
        has_mode_ = true;
        // 07777 keeps the permission, setuid, setgid and sticky bits; commit applies them with
        // fchmod, because the temporary's 0666 is cut by the umask.
        mode_ = st.st_mode & 07777;
    } else if (errno != ENOENT) {
        // Only ENOENT, a target not there yet, goes on to create a new file; any other stat
        // failure stops here.
        throw_os(errno);
    }
    // A short name of fixed form beside the target: it fits the file-name limit whatever the target's name.
    std::size_t slash = path_.rfind('/');
    // The directory keeps its trailing slash: "out/a.json" gives "out/" and a temporary
    // "out/.tmp-<pid>-<n>"; a bare name gives "" and the current directory.
    std::string dir = slash == std::string::npos ? std::string() : path_.substr(0, slash + 1);
    int err = EEXIST;
    for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
        temp_ = dir + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(temp_counter++);
        // O_EXCL never opens an existing file of that name; EEXIST moves on to the next counter
        // value, any other error leaves the loop at once.
        fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd_ >= 0) return;
        err = errno;
        if (err != EEXIST) break;
    }
    // Cleared so the destructor does not unlink a name this object never created.
    temp_.clear();
    throw_os(err);
}

// Without commit the temporary is removed; after commit fd_ is -1 and temp_ empty, so nothing
// happens. A direct target was already truncated when opened.
AtomicFile::~AtomicFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!temp_.empty()) ::unlink(temp_.c_str());
}

void AtomicFile::write(const char* data, std::size_t size) {
    while (size > 0) {
        // write() may take fewer bytes than asked; the loop advances past what was written and
        // retries EINTR.
        ssize_t n = ::write(fd_, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_os(errno);
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

void AtomicFile::commit() {
    if (direct_) {
        const int fd = fd_;
        // fd_ becomes -1 before close so the destructor never closes the descriptor a second time,
        // even when close fails.
        fd_ = -1;
        if (::close(fd) != 0) throw_os(errno);
        return;
    }
    // Order matters: the mode and data reach the disk and the descriptor is closed before rename,
    // so the target is swapped only for a complete, synced file; if rename fails, temp_ is still
    // set and the destructor removes it.
    if (has_mode_ && ::fchmod(fd_, static_cast<mode_t>(mode_)) != 0) throw_os(errno);
    if (::fsync(fd_) != 0) throw_os(errno);
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) throw_os(errno);
    if (::rename(temp_.c_str(), path_.c_str()) != 0) throw_os(errno);
    temp_.clear();
}

// A throw from write leaves the temporary to the destructor, and the target untouched.
void save_text(const std::string& path, std::string_view text) {
    AtomicFile file(path);
    file.write(text.data(), text.size());
    file.commit();
}

// ---- writer
// -------------------------------------------------------------------------------------------------

void Writer::flush() {
    // A writer without a file keeps everything in out_ for take().
    if (file_ != nullptr && !out_.empty()) {
        file_->write(out_.data(), out_.size());
        out_.clear();
    }
}

void Writer::newline() {
    out_ += '\n';
    // The indent is two spaces per open container: a value inside an object inside an array gets a
    // newline and four spaces.
    out_.append(empty_.size() * 2, ' ');
}

// Documents run to millions of values (a saved frame's rows, a long forecast): one look for Ctrl-C per block.
void Writer::before_value() {
    if ((++values_ & 0x3fff) == 0) check_interrupt();
    // A value right after a key gets no comma or newline here, because key() already wrote them.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    // A top-level value has no container and so no separator.
    if (empty_.empty()) return;
    // The first child of a container gets no comma; clearing the flag gives each later sibling
    // one.
    if (!empty_.back()) out_ += ',';
    empty_.back() = 0;
    if (layout_ == Layout::Pretty) newline();
}

void Writer::null() {
    before_value();
    out_ += "null";
    spill();
}

void Writer::boolean(bool b) {
    before_value();
    out_ += b ? "true" : "false";
    spill();
}

void Writer::u64(std::uint64_t v) {
    before_value();
    // 24 bytes hold the longest form: 20 digits for the u64 maximum, or a sign and 19 digits for
    // the i64 minimum.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
    spill();
}

void Writer::i64(std::int64_t v) {
    before_value();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
    spill();
}

void Writer::f64(double v) {
    before_value();
    append_f64(out_, v);
    spill();
}

void Writer::f32(float v) {
    before_value();
    // With exact_f32_ the float is widened to the double it equals and written in double form.
    if (exact_f32_)
        append_f64(out_, static_cast<double>(v));
    else
        append_f32(out_, v);
    spill();
}

void Writer::escaped(std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out_ += '"';
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out_.append(s.data() + start, i - start);
        start = i + 1;
        switch (c) {
        case '"':
            out_ += "\\\"";
            break;
        case '\\':
            out_ += "\\\\";
            break;
        case 0x08:
            out_ += "\\b";
            break;
        case 0x09:
            out_ += "\\t";
            break;
        case 0x0a:
            out_ += "\\n";
            break;
        case 0x0c:
            out_ += "\\f";
            break;
        case 0x0d:
            out_ += "\\r";
            break;
        default:
            out_ += "\\u00";
            out_ += hex[c >> 4];
            out_ += hex[c & 15];
        }
    }
    out_.append(s.data() + start, s.size() - start);
    out_ += '"';
}

void Writer::string(std::string_view s) {
    before_value();
    escaped(s);
    spill();
}

void Writer::begin_object() {
    before_value();
    out_ += '{';
    empty_.push_back(1);
}

void Writer::key(std::string_view name) {
    // key() does its own comma and pretty newline, since before_value skips them for the value
    // that follows; it must be called inside an open object.
    if (!empty_.back()) out_ += ',';
    empty_.back() = 0;
    if (layout_ == Layout::Pretty) newline();
    escaped(name);
    out_ += layout_ == Layout::Pretty ? ": " : ":";
    after_key_ = true;
}

void Writer::end_object() {
    // The flag is popped before the newline, so a filled container closes at its parent's indent,
    // while an empty one stays {} on one line.
    bool empty = empty_.back();
    empty_.pop_back();
    if (!empty && layout_ == Layout::Pretty) newline();
    out_ += '}';
    spill();
}

void Writer::begin_array() {
    before_value();
    out_ += '[';
    empty_.push_back(1);
}

void Writer::end_array() {
    bool empty = empty_.back();
    empty_.pop_back();
    if (!empty && layout_ == Layout::Pretty) newline();
    out_ += ']';
    spill();
}

} // namespace zandrel::json
