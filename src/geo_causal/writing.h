// A small front over the JSON writer for the analyses' record texts: named members in the order written.
#pragma once

#include "json/writer.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel::causal {

// Wraps one writer that produces a single top-level object: call begin_object first, then the
// members, then finish, which closes that object and takes the text.
class JsonOut {
public:
    explicit JsonOut(json::Layout layout) : w_(layout) {}
    void begin_object() { w_.begin_object(); }
    void number(std::string_view key, double v) {
        w_.key(key);
        w_.f64(v);
    }
    // An empty value is written as JSON null, so the key is still present.
    void optional_number(std::string_view key, const std::optional<double>& v) {
        w_.key(key);
        if (v)
            w_.f64(*v);
        else
            w_.null();
    }
    void text(std::string_view key, std::string_view v) {
        w_.key(key);
        w_.string(v);
    }
    // Writes an array even when the list is empty.
    void numbers(std::string_view key, const std::vector<double>& values) {
        w_.key(key);
        w_.begin_array();
        for (double v : values)
            w_.f64(v);
        w_.end_array();
    }
    void texts(std::string_view key, const std::vector<std::string>& values) {
        w_.key(key);
        w_.begin_array();
        for (const std::string& v : values)
            w_.string(v);
        w_.end_array();
    }
    // Both map overloads emit members in the map's sorted key order.
    void map(std::string_view key, const std::map<std::string, double>& values) {
        w_.key(key);
        w_.begin_object();
        for (const auto& [k, v] : values) {
            w_.key(k);
            w_.f64(v);
        }
        w_.end_object();
    }
    void map(std::string_view key, const std::map<std::string, std::string>& values) {
        w_.key(key);
        w_.begin_object();
        for (const auto& [k, v] : values) {
            w_.key(k);
            w_.string(v);
        }
        w_.end_object();
    }
    // Gives access to shapes the helpers do not cover; writes go to the same writer, so they must
    // leave it balanced before finish.
    json::Writer& raw() { return w_; }
    std::string finish() {
        w_.end_object();
        return w_.take();
    }

private:
    json::Writer w_;
};

} // namespace zandrel::causal
