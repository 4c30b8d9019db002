// Lets Vexlo.so load on every glibc since 2.17. Built against a newer glibc, a call
// binds to the newest version of its symbol; each such call is defined here and passed
// on to the oldest version, which every later glibc still exports with the same
// behaviour (the old math entry points wrap the same implementation). Only the shared
// object links this file; the tests and tools call the system's current versions.

#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <link.h>
#include <pthread.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

// Per target: the oldest symbol version of its glibc, and the structure version that
// the stat entry points of glibc before 2.33 take.
#if defined(__x86_64__)
#define OLDEST "GLIBC_2.2.5"
#define STAT_VERSION 1
#elif defined(__arm__)
#define OLDEST "GLIBC_2.4"
#define STAT_VERSION 3
#elif defined(__aarch64__)
#define OLDEST "GLIBC_2.17"
#define STAT_VERSION 0
#else
#error "give this target's oldest glibc symbol version and stat structure version"
#endif

#define LOCAL __attribute__((visibility("hidden")))

// A local definition of `name` that calls `name` at the oldest version.
#define OLDEST_VERSION_OF(result, name, parameters, arguments)                                     \
    result oldest_##name parameters;                                                               \
    __asm__(".symver oldest_" #name ", " #name "@" OLDEST);                                        \
    LOCAL result name parameters {                                                                 \
        return oldest_##name arguments;                                                            \
    }

// New versions since 2.27/2.29 differ only in error handling (no SVID matherr).
OLDEST_VERSION_OF(float, expf, (float x), (x))
OLDEST_VERSION_OF(float, exp2f, (float x), (x))
OLDEST_VERSION_OF(float, logf, (float x), (x))
OLDEST_VERSION_OF(float, log2f, (float x), (x))
OLDEST_VERSION_OF(float, powf, (float x, float y), (x, y))
OLDEST_VERSION_OF(double, exp, (double x), (x))
OLDEST_VERSION_OF(double, exp2, (double x), (x))
OLDEST_VERSION_OF(double, log, (double x), (x))
OLDEST_VERSION_OF(double, log2, (double x), (x))
OLDEST_VERSION_OF(double, pow, (double x, double y), (x, y))

// Before 2.34 these live in libpthread.so.0 and libdl.so.2, which the plug-in names
// as needed libraries itself (a host need not have loaded them).
OLDEST_VERSION_OF(int, pthread_create,
                  (pthread_t * thread, const pthread_attr_t* attributes, void* (*start)(void*),
                   void* argument),
                  (thread, attributes, start, argument))
OLDEST_VERSION_OF(int, pthread_join, (pthread_t thread, void** result), (thread, result))
OLDEST_VERSION_OF(int, pthread_once, (pthread_once_t * once, void (*routine)(void)),
                  (once, routine))
OLDEST_VERSION_OF(int, __pthread_key_create, (pthread_key_t * key, void (*destroy)(void*)),
                  (key, destroy))
OLDEST_VERSION_OF(int, dladdr, (const void* address, Dl_info* info), (address, info))

// A C++ wait with a time limit on the steady clock calls pthread_cond_clockwait (2.30). The
// same wait on the real-time clock's scale: the limit is converted just before waiting, so
// a clock step can only stretch or shorten a wait of a few milliseconds.
LOCAL int pthread_cond_clockwait(pthread_cond_t* condition, pthread_mutex_t* mutex, clockid_t clock,
                                 const struct timespec* limit) {
    struct timespec now, wanted;
    if (clock == CLOCK_REALTIME) return pthread_cond_timedwait(condition, mutex, limit);
    if (clock_gettime(clock, &now) != 0) return EINVAL;
    long long left =
        (long long)(limit->tv_sec - now.tv_sec) * 1000000000LL + (limit->tv_nsec - now.tv_nsec);
    if (left < 0) left = 0;
    clock_gettime(CLOCK_REALTIME, &wanted);
    left += wanted.tv_nsec;
    wanted.tv_sec += (time_t)(left / 1000000000LL);
    wanted.tv_nsec = (long)(left % 1000000000LL);
    return pthread_cond_timedwait(condition, mutex, &wanted);
}

// Before 2.33 the stat calls are entry points that take a structure version.
int oldest_xstat64(int version, const char* path, struct stat64* info);
int oldest_fxstat64(int version, int fd, struct stat64* info);
__asm__(".symver oldest_xstat64, __xstat64@" OLDEST);
__asm__(".symver oldest_fxstat64, __fxstat64@" OLDEST);
LOCAL int stat64(const char* path, struct stat64* info) {
    return oldest_xstat64(STAT_VERSION, path, info);
}
LOCAL int fstat64(int fd, struct stat64* info) {
    return oldest_fxstat64(STAT_VERSION, fd, info);
}

// The static C++ runtime skips atomic reference counts while glibc (2.32 on) says the
// process has one thread. Without the flag it always counts atomically, which is
// right in any process; the plug-in's loader thread ends single-threading anyway.
LOCAL char __libc_single_threaded = 0;

// The static DWARF unwinder (x86_64, aarch64) finds each frame's unwind tables with
// _dl_find_object (2.35). Walking the loaded objects gives the same answer, as
// unwinders did before it: slower, which does not matter for the rare exception here.
#if defined(DLFO_STRUCT_HAS_EH_DBASE) && !defined(__arm__)
#if DLFO_STRUCT_HAS_EH_DBASE
#error "this target's unwinder also needs dlfo_eh_dbase"
#endif

struct ObjectSearch {
    uintptr_t address;
    struct dl_find_object* result;
};

static int searchObject(struct dl_phdr_info* object, size_t size, void* data) {
    (void)size;
    struct ObjectSearch* search = data;
    const ElfW(Phdr)* tables = NULL;
    uintptr_t start = UINTPTR_MAX;
    uintptr_t end = 0;
    int inside = 0;
    for (ElfW(Half) i = 0; i < object->dlpi_phnum; ++i) {
        const ElfW(Phdr)* segment = &object->dlpi_phdr[i];
        const uintptr_t first = object->dlpi_addr + segment->p_vaddr;
        if (segment->p_type == PT_LOAD) {
            if (search->address >= first && search->address - first < segment->p_memsz) inside = 1;
            if (first < start) start = first;
            if (first + segment->p_memsz > end) end = first + segment->p_memsz;
        } else if (segment->p_type == PT_GNU_EH_FRAME) {
            tables = segment;
        }
    }
    if (!inside) return 0;
    memset(search->result, 0, sizeof *search->result);
    search->result->dlfo_map_start = (void*)start;
    search->result->dlfo_map_end = (void*)end;
    if (tables != NULL)
        search->result->dlfo_eh_frame = (void*)(object->dlpi_addr + tables->p_vaddr);
    return 1;
}

LOCAL int _dl_find_object(void* address, struct dl_find_object* result) {
    struct ObjectSearch search = {(uintptr_t)address, result};
    return dl_iterate_phdr(searchObject, &search) != 0 ? 0 : -1;
}
#endif
