// Whole text files: the artifact files of the model families are written and read through these. Failures are
// IoError with the operating system's text ("No such file or directory (os error 2)").
#pragma once

#include <string>
#include <string_view>

namespace zandrel::json {

// Writes the text unchanged (nothing appended) through an atomic replace of `path`. A path holding a NUL byte
// is refused before anything is touched.
void write_text_file(const std::string& path, std::string_view text);

// The whole file as text; its bytes must be valid UTF-8.
std::string read_text_file(const std::string& path);

} // namespace zandrel::json
