// Python classes of the module: instances hold one native value and its borrow flag; a class is declared
// by a ClassDef (name, constructor entry, method table) as a static member `python` of its native state:
//
//     struct Counter { std::int64_t value = 0; static const py::ClassDef python; };
//     const py::ClassDef Counter::python{"Counter", &counter_new, counter_methods};
//
// Bodies reach the value through borrows that last for the whole call, also while the interpreter lock is
// released; a conflicting borrow fails at once.
//
// A class whose value must stay on the thread that made it names itself for the refusal message:
//     static constexpr std::string_view thread_bound_name = "_native::NativeCounter";
// Its objects record the creating thread, and every extraction (receiver or argument) from another thread is
// a fault "{name} is unsendable, but sent to another thread", tested after the type and before any borrow.
#pragma once

#include "py/frame/call.h"

#include <atomic>
#include <cstdint>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

namespace zandrel::py {

// 0 free, n shared borrows, all bits set for the exclusive borrow.
class BorrowFlag {
public:
    static constexpr std::uint64_t kExclusive = ~std::uint64_t{0};

    bool try_acquire_shared() noexcept {
        std::uint64_t seen = word_.load(std::memory_order_relaxed);
        while (true) {
            if (seen == kExclusive) return false;
            if (word_.compare_exchange_weak(seen, seen + 1, std::memory_order_acquire,
                                            std::memory_order_relaxed))
                return true;
        }
    }
    bool try_acquire_exclusive() noexcept {
        std::uint64_t expected = 0;
        return word_.compare_exchange_strong(expected, kExclusive, std::memory_order_acquire,
                                             std::memory_order_relaxed);
    }
    void release_shared() noexcept { word_.fetch_sub(1, std::memory_order_release); }
    void release_exclusive() noexcept { word_.store(0, std::memory_order_release); }
    std::uint64_t load() const noexcept { return word_.load(std::memory_order_acquire); }

private:
    std::atomic<std::uint64_t> word_{0};
};

struct ClassDef {
    const char* name;
    const Entry* constructor; // null: the class cannot be instantiated from Python
    std::span<const Entry> entries;
};

template <class T>
concept ThreadBound = requires { std::string_view(T::thread_bound_name); };

struct NotThreadBound {};

template <class T> struct Instance {
    PyObject_HEAD BorrowFlag flag;
    T value;
    [[no_unique_address]] std::conditional_t<ThreadBound<T>, std::thread::id, NotThreadBound> creator;
};

[[noreturn, gnu::cold]] void raise_sent_to_another_thread(std::string_view name);

// Builds a heap type from a class definition; null with the Python error set on failure.
PyTypeObject* build_type(const ClassDef& def, Py_ssize_t basicsize, destructor dealloc);
// The class's type object from its cell, building it on first need (errors as PythonError).
PyTypeObject* class_type_object(PyTypeObject*& cell, const ClassDef& def, Py_ssize_t basicsize,
                                destructor dealloc);
// For the extractors: a type object that cannot be built is an internal fault.
[[noreturn]] void type_object_fault(const char* class_name, PythonError error);

[[gnu::cold]] PythonError borrow_conflict_shared();
[[gnu::cold]] PythonError borrow_conflict_exclusive();

template <class T> struct ClassCell {
    static inline PyTypeObject* type = nullptr;
    static void dealloc(PyObject* object) {
        PyTypeObject* tp = Py_TYPE(object);
        reinterpret_cast<Instance<T>*>(object)->value.~T();
        reinterpret_cast<Instance<T>*>(object)->flag.~BorrowFlag();
        tp->tp_free(object);
        Py_DECREF(tp);
    }
};

// The class's type object, built on first request (registration normally builds it).
template <class T> PyTypeObject* type_object() {
    PyTypeObject*& cell = ClassCell<T>::type;
    if (cell != nullptr) return cell;
    return class_type_object(cell, T::python, sizeof(Instance<T>), &ClassCell<T>::dealloc);
}

template <class T> PyTypeObject* type_object_for_extraction() {
    PyTypeObject* cell = ClassCell<T>::type;
    if (cell != nullptr) [[likely]]
        return cell;
    try {
        return type_object<T>();
    } catch (PythonError& error) {
        type_object_fault(T::python.name, std::move(error));
    }
}

// Type test: the class itself or a subclass; no flag is touched on a mismatch.
template <class T> Instance<T>* downcast(PyObject* object) {
    PyTypeObject* type = type_object_for_extraction<T>();
    if (Py_TYPE(object) == type || PyType_IsSubtype(Py_TYPE(object), type)) {
        auto* instance = reinterpret_cast<Instance<T>*>(object);
        if constexpr (ThreadBound<T>)
            if (instance->creator != std::this_thread::get_id())
                raise_sent_to_another_thread(T::thread_bound_name);
        return instance;
    }
    throw PythonError::type_mismatch(object, T::python.name);
}

// A shared borrow of an object's value; released when the holder goes away.
template <class T> class Shared {
public:
    explicit Shared(Instance<T>* instance) : instance_(instance) {
        if (!instance_->flag.try_acquire_shared()) throw borrow_conflict_shared();
    }
    Shared(Shared&& other) noexcept : instance_(std::exchange(other.instance_, nullptr)) {}
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;
    Shared& operator=(Shared&&) = delete;
    ~Shared() {
        if (instance_ != nullptr) instance_->flag.release_shared();
    }
    const T& operator*() const noexcept { return instance_->value; }
    const T* operator->() const noexcept { return &instance_->value; }
    PyObject* object() const noexcept { return reinterpret_cast<PyObject*>(instance_); }

private:
    Instance<T>* instance_;
};

// The exclusive borrow of an object's value.
template <class T> class Exclusive {
public:
    explicit Exclusive(Instance<T>* instance) : instance_(instance) {
        if (!instance_->flag.try_acquire_exclusive()) throw borrow_conflict_exclusive();
    }
    Exclusive(Exclusive&& other) noexcept : instance_(std::exchange(other.instance_, nullptr)) {}
    Exclusive(const Exclusive&) = delete;
    Exclusive& operator=(const Exclusive&) = delete;
    Exclusive& operator=(Exclusive&&) = delete;
    ~Exclusive() {
        if (instance_ != nullptr) instance_->flag.release_exclusive();
    }
    T& operator*() const noexcept { return instance_->value; }
    T* operator->() const noexcept { return &instance_->value; }
    PyObject* object() const noexcept { return reinterpret_cast<PyObject*>(instance_); }

private:
    Instance<T>* instance_;
};

// A strong reference plus a shared borrow, both owned; may outlive the call that made it.
template <class T> class OwnedShared {
public:
    explicit OwnedShared(Instance<T>* instance)
        : ref_(Ref::borrow(reinterpret_cast<PyObject*>(instance))), borrow_(instance) {}
    const T& operator*() const noexcept { return *borrow_; }
    const T* operator->() const noexcept { return &*borrow_; }
    PyObject* object() const noexcept { return ref_.get(); }

private:
    Ref ref_;
    Shared<T> borrow_; // released before the reference: members go in reverse order
};

template <class T> Shared<T> extract_ref(PyObject* object) {
    return Shared<T>(downcast<T>(object));
}
template <class T> Exclusive<T> extract_ref_mut(PyObject* object) {
    return Exclusive<T>(downcast<T>(object));
}
template <class T> OwnedShared<T> extract_owned_ref(PyObject* object) {
    return OwnedShared<T>(downcast<T>(object));
}

// The receiver of a method, shared or exclusive; a type mismatch is not wrapped.
template <class T> Shared<T> self_ref(const Call& call) {
    return extract_ref<T>(call.self());
}
template <class T> Exclusive<T> self_mut(const Call& call) {
    return extract_ref_mut<T>(call.self());
}
// The body of a read-only property that returns one member of a member group as it is, e.g. a setting:
//     readonly<"n_estimators", member_getter<Regressor, &Regressor::settings, &Settings::n_estimators>>()
template <class T, auto Group, auto Member> Ref member_getter(Call& call) {
    auto self = self_ref<T>(call);
    const auto& value = ((*self).*Group).*Member;
    using V = std::decay_t<decltype(value)>;
    if constexpr (std::is_same_v<V, bool>)
        return to_py_bool(value);
    else if constexpr (std::is_same_v<V, std::string>)
        return to_py(std::string_view(value));
    else if constexpr (std::is_integral_v<V> && std::is_signed_v<V>)
        return to_py(static_cast<std::int64_t>(value));
    else if constexpr (std::is_integral_v<V>)
        return to_py(static_cast<std::uint64_t>(value));
    else
        return to_py(value);
}
// A class-typed argument, borrowed shared; a type mismatch names the parameter.
template <class T> Shared<T> object_arg(const Call& call, std::size_t i) {
    return call.convert(i, [](PyObject* object) { return extract_ref<T>(object); });
}

// A new Python object of the class holding the given native value.
template <class T> Ref new_object(PyTypeObject* type, T value) {
    static_assert(std::is_nothrow_move_constructible_v<T>,
                  "a native value moves into its object without throwing");
    PyObject* object = type->tp_alloc(type, 0);
    if (object == nullptr) throw PythonError::fetch();
    auto* instance = reinterpret_cast<Instance<T>*>(object);
    new (&instance->flag) BorrowFlag();
    new (&instance->value) T(std::move(value));
    if constexpr (ThreadBound<T>) new (&instance->creator) std::thread::id(std::this_thread::get_id());
    return Ref::steal(object);
}
template <class T> Ref new_object(T value) {
    return new_object<T>(type_object<T>(), std::move(value));
}

} // namespace zandrel::py
