/*
 * Queues Python references dropped by threads without the interpreter lock, for release later by a
 * thread that holds it. defer_decref appends under a mutex and raises a pending flag.
 * drain_deferred_releases swaps the queue out and decrements each object.
 */
#include "py/frame/ref.h"

#include <atomic>
#include <mutex>
#include <vector>

namespace zandrel::py {
namespace {

struct DeferredQueue {
    std::mutex mutex;
    std::vector<PyObject*> objects;
};

std::atomic<bool> g_pending{false};

DeferredQueue& queue() {
    static DeferredQueue* instance = new DeferredQueue; // lives for the process
    return *instance;
}

} // namespace

void defer_decref(PyObject* object) noexcept {
    DeferredQueue& q = queue();
    std::lock_guard lock(q.mutex);
    q.objects.push_back(object);
    g_pending.store(true, std::memory_order_release);
}

void drain_deferred_releases() noexcept {
    // The flag lets a drain with nothing queued return without taking the mutex.
    if (!g_pending.load(std::memory_order_acquire)) return;
    std::vector<PyObject*> taken;
    {
        DeferredQueue& q = queue();
        std::lock_guard lock(q.mutex);
        taken.swap(q.objects);
        g_pending.store(false, std::memory_order_release);
    }
    for (PyObject* object : taken)
        Py_DECREF(object);
}

} // namespace zandrel::py
