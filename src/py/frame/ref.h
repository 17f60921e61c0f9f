// Owning handle for Python references, the per-thread interpreter-lock depth and the queue of references
// dropped by threads that do not hold the lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace zandrel::py {

// How many frames of this thread hold the interpreter lock; zero outside module code and while the lock is
// released for model work.
inline thread_local int t_lock_depth = 0;

// Queues a reference for release by the next frame that holds the lock.
void defer_decref(PyObject* object) noexcept;
// Releases every queued reference; needs the lock.
void drain_deferred_releases() noexcept;

inline void decref(PyObject* object) noexcept {
    if (t_lock_depth > 0) {
        Py_DECREF(object);
    } else {
        defer_decref(object);
    }
}

// One strong reference, released when the handle goes away. Bodies hold every reference this way.
class Ref {
public:
    Ref() = default;
    static Ref steal(PyObject* object) noexcept { return Ref(object); }
    static Ref borrow(PyObject* object) noexcept {
        Py_XINCREF(object);
        return Ref(object);
    }
    Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            reset();
            object_ = std::exchange(other.object_, nullptr);
        }
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { reset(); }

    PyObject* get() const noexcept { return object_; }
    PyObject* release() noexcept { return std::exchange(object_, nullptr); }
    explicit operator bool() const noexcept { return object_ != nullptr; }
    void reset() noexcept {
        if (object_ != nullptr) decref(std::exchange(object_, nullptr));
    }

private:
    explicit Ref(PyObject* object) noexcept : object_(object) {}
    PyObject* object_ = nullptr;
};

// Marks the calling thread as holding the interpreter lock for the guard's lifetime.
class LockDepthGuard {
public:
    LockDepthGuard() noexcept {
        ++t_lock_depth;
        drain_deferred_releases();
    }
    ~LockDepthGuard() { --t_lock_depth; }
    LockDepthGuard(const LockDepthGuard&) = delete;
    LockDepthGuard& operator=(const LockDepthGuard&) = delete;
};

} // namespace zandrel::py
