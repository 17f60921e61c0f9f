// JSON writers: compact (no whitespace) and pretty (two spaces per level, ": " after names, no final
// newline), into memory or streamed through an 8 KiB buffer into a file that replaces its target only when
// complete.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel::json {

enum class Layout : int { Compact, Pretty };

// A sibling temporary file that replaces `path` on commit: written, flushed, synced and renamed over the
// target, keeping an existing target's permission bits. Dropped without commit, it removes itself. Errors are
// IoError.
class AtomicFile {
public:
    explicit AtomicFile(std::string path);
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    void write(const char* data, std::size_t size);
    void commit();

private:
    std::string path_;
    std::string temp_;
    int fd_ = -1;
    bool direct_ = false; // the target is a device, pipe or socket: written in place, never replaced
    bool has_mode_ = false;
    unsigned mode_ = 0;
};

// Saves `text` to `path` through AtomicFile.
void save_text(const std::string& path, std::string_view text);

class Writer {
public:
    explicit Writer(Layout layout) : layout_(layout) {}
    // Streams into `file` through an 8 KiB buffer; call flush() at the end.
    Writer(Layout layout, AtomicFile& file) : file_(&file), layout_(layout) { out_.reserve(kBuffer + 256); }

    void null();
    void boolean(bool b);
    void u64(std::uint64_t v);
    void i64(std::int64_t v);
    void f64(double v);
    void f32(float v);
    void string(std::string_view s);

    void begin_object();
    void key(std::string_view name);
    void end_object();
    void begin_array();
    void end_array();

    // Write a single-precision float as the double it equals (value trees hold doubles).
    void set_exact_f32(bool exact) { exact_f32_ = exact; }

    std::string take() { return std::move(out_); }
    void flush();

private:
    static constexpr std::size_t kBuffer = 8192;
    void before_value();
    void newline();
    void escaped(std::string_view s);
    void spill() {
        if (file_ != nullptr && out_.size() >= kBuffer) flush();
    }

    std::string out_;
    AtomicFile* file_ = nullptr;
    Layout layout_;
    bool after_key_ = false;
    bool exact_f32_ = false;
    std::vector<char> empty_; // per open container: nothing written in it yet
    std::uint32_t values_ = 0; // values written, for the looks for Ctrl-C
};

} // namespace zandrel::json
