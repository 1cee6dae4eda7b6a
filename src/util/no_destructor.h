#pragma once

// Storage for a static that is built on first use and never destroyed.
//
// Threads the process does not join (pool workers, background tasks) and the process's exit
// handlers may still use a static while `exit` runs the destructors of the others. A static they
// can reach is therefore kept alive to the end: its destructor never runs, and its memory goes
// with the process.
//
//   Registry& registry() {
//     static util::NoDestructor<Registry> r;
//     return *r;
//   }

#include <new>
#include <utility>

namespace tulv::util {

template <class T>
class NoDestructor {
 public:
  template <class... Args>
  explicit NoDestructor(Args&&... args) {
    new (storage_) T(std::forward<Args>(args)...);
  }
  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;
  ~NoDestructor() = default;

  T& operator*() { return *get(); }
  const T& operator*() const { return *get(); }
  T* operator->() { return get(); }
  const T* operator->() const { return get(); }
  T* get() { return std::launder(reinterpret_cast<T*>(storage_)); }
  const T* get() const { return std::launder(reinterpret_cast<const T*>(storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace tulv::util
