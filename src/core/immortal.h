#pragma once
// An object made in static storage and never destroyed. A program that holds the gateway's
// threads (the tests that run it in their own process) ends by exit() while they may still
// wait on a condition variable or hold a lock, and destroying one that has waiters blocks for
// ever; so the objects they share outlive exit() this way.
#include <new>
#include <utility>

template <typename T>
class Immortal {
  public:
    template <typename... Args>
    explicit Immortal(Args&&... args) {
        new (storage) T(std::forward<Args>(args)...);
    }
    T& operator*() { return *get(); }
    T* operator->() { return get(); }
    T* get() { return reinterpret_cast<T*>(storage); }

  private:
    alignas(T) unsigned char storage[sizeof(T)];
};
