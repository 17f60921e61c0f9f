/*
 * Helpers for reading and writing a model's text artifact, and for turning failures into
 * Python-facing errors whose messages name the class. read_artifact reads the whole file with raw
 * POSIX calls, retries reads interrupted by signals, and rejects content that is not well-formed
 * UTF-8. write_artifact delegates to json::save_text and rewraps its errors as runtime errors.
 * check_prediction_interval_levels validates optional interval levels before they are used.
 */
#include "py/statistical_forecaster.h"

#include "base/error.h"

#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <unistd.h>

namespace zandrel::py {
namespace {

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or code points past U+10FFFF).
bool is_utf8(std::string_view text) {
    // The bytes are viewed as unsigned so that comparisons against 0x80 through 0xf4 hold whatever
    // the signedness of char.
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t extra = 0;
        unsigned char low = 0x80, high = 0xbf;
        // Lead bytes 0xc0, 0xc1 and 0xf5 to 0xff, and bare continuation bytes 0x80 to 0xbf, all
        // fall to the final else and fail.
        if (c >= 0xc2 && c <= 0xdf) {
            extra = 1;
        } else if (c >= 0xe0 && c <= 0xef) {
            extra = 2;
            // E0 allows only A0–BF next, which rejects overlong three-byte forms; ED allows only
            // 80–9F, which excludes the surrogates.
            if (c == 0xe0) low = 0xa0;
            if (c == 0xed) high = 0x9f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            extra = 3;
            // F0 needs 90–BF, which rejects overlong four-byte forms; F4 needs 80–8F, which stops
            // at U+10FFFF.
            if (c == 0xf0) low = 0x90;
            if (c == 0xf4) high = 0x8f;
        } else {
            return false;
        }
        // Written as n − i − 1 so the check cannot wrap (i < n here); a sequence cut off at the
        // end of the text fails.
        if (n - i - 1 < extra) return false;
        if (s[i + 1] < low || s[i + 1] > high) return false;
        for (std::size_t k = 2; k <= extra; ++k)
            if (s[i + k] < 0x80 || s[i + k] > 0xbf) return false;
        i += extra + 1;
    }
    return true;
}

[[noreturn]] void raise_read_failure(std::string_view class_name, std::string_view reason) {
    throw runtime_error("failed to read " + std::string(class_name) + " artifact: " + std::string(reason));
}

} // namespace

void check_prediction_interval_levels(const std::optional<std::vector<double>>& levels) {
    // An absent list is accepted.
    if (!levels) return;
    // The negated test also rejects NaN, because every comparison with NaN is false; 0, 1 and
    // infinities fail too.
    for (double level : *levels)
        if (!(level > 0.0 && level < 1.0))
            throw value_error("prediction interval levels must be finite values between 0 and 1");
}

void write_artifact(std::string_view class_name, const std::string& path, std::string_view text) {
    try {
        json::save_text(path, text);
    } catch (const zandrel::Error& e) {
        throw runtime_error("failed to write " + std::string(class_name) + " artifact: " + e.what());
    }
}

std::string read_artifact(std::string_view class_name, const std::string& path) {
    // O_CLOEXEC keeps the descriptor out of any program started through exec.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) raise_read_failure(class_name, os_error_text(errno));
    std::string text;
    char buffer[65536];
    while (true) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            // errno is saved first because close may overwrite it.
            const int err = errno;
            ::close(fd);
            raise_read_failure(class_name, os_error_text(err));
        }
        if (got == 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    // Validation runs on the complete text, so a sequence split across two 64 KiB reads is still
    // judged whole; an empty file passes.
    if (!is_utf8(text)) raise_read_failure(class_name, "stream did not contain valid UTF-8");
    return text;
}

void raise_serialize_failure(std::string_view class_name, const zandrel::Error& error) {
    throw runtime_error("failed to serialize " + std::string(class_name) + ": " + error.what());
}

void raise_parse_failure(std::string_view class_name, const json::ReadError& error) {
    throw value_error("failed to parse " + std::string(class_name) + " artifact: " + error.what());
}

} // namespace zandrel::py
