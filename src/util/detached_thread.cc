/*
 * Moves the callable to the heap and passes its raw pointer to a pthread created detached. The new
 * thread deletes it after running it; the starting side deletes it only when no thread was
 * created.
 */
#include "util/detached_thread.h"

#include <pthread.h>

#include <cstring>
#include <memory>
#include <new>

namespace tulv::util {
namespace {

void* run_body(void* arg) {
  std::unique_ptr<std::move_only_function<void()>> body(static_cast<std::move_only_function<void()>*>(arg));
  (*body)();
  return nullptr;
}

}  // namespace

bool start_detached_thread(std::move_only_function<void()> body, std::string* error) {
  auto* owned = new (std::nothrow) std::move_only_function<void()>(std::move(body));
  if (owned == nullptr) {
    if (error != nullptr) *error = "out of memory";
    return false;
  }
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc == 0) {
    rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    if (rc == 0) rc = pthread_create(&thread, &attr, run_body, owned);
    pthread_attr_destroy(&attr);
  }
  if (rc != 0) {
    // Thread creation failed or was never reached, so run_body will not take ownership and the
    // callable is still ours to free.
    delete owned;
    if (error != nullptr) *error = std::strerror(rc);
    return false;
  }
  return true;
}

}  // namespace tulv::util
