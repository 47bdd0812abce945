// Preloaded into vyrehost by a test: thread creation fails while the file named by
// TORV_FAIL_THREADS_FILE exists, as it does when a process runs out of memory or threads.
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

typedef int (*CreateFunc)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
    static CreateFunc next = reinterpret_cast<CreateFunc>(dlsym(RTLD_NEXT, "pthread_create"));
    const char* file = std::getenv("TORV_FAIL_THREADS_FILE");
    if (file != nullptr && access(file, F_OK) == 0)
        return EAGAIN;
    return next(thread, attr, start, arg);
}
