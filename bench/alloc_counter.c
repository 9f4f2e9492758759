// Counts heap allocations of a process it is preloaded into (LD_PRELOAD).
//
// The count lives in the file named by ALLOC_COUNTER_FILE, mapped shared, as one unsigned
// 64-bit number in host byte order: another process reads it at any moment (od -An -t u8)
// without stopping or signalling the counted one. Every call that hands out memory counts
// once: malloc, calloc, realloc, the aligned forms, and operator new, which reaches malloc.
//
// With ALLOC_COUNTER_TRACE set to a number T, each allocation after the T-th also writes a
// stack backtrace to standard error, to find where steady-state allocations come from.
#define _GNU_SOURCE
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* pointer, size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);

enum { trace_depth = 24 };

// Counts into a private word until the shared one is mapped (allocations made while the
// dynamic loader starts the process).
static uint64_t early_count;
static volatile uint64_t* count = &early_count;
static uint64_t trace_after = UINT64_MAX;
static int tracing;

__attribute__((constructor)) static void map_counter(void) {
  const char* path = getenv("ALLOC_COUNTER_FILE");
  const char* trace = getenv("ALLOC_COUNTER_TRACE");
  if (trace != NULL) trace_after = strtoull(trace, NULL, 10);
  if (path == NULL) return;
  int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (ftruncate(fd, sizeof(uint64_t)) == 0) {
    void* shared = mmap(NULL, sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (shared != MAP_FAILED) {
      *(volatile uint64_t*)shared = early_count;
      count = shared;
    }
  }
  close(fd);
}

static void counted(void) {
  const uint64_t n = __atomic_add_fetch(count, 1, __ATOMIC_RELAXED);
  // backtrace() itself may allocate the first time; the flag keeps that out of the trace.
  if (n > trace_after && !tracing) {
    tracing = 1;
    void* frames[trace_depth];
    const int depth = backtrace(frames, trace_depth);
    static const char separator[] = "-- allocation\n";
    (void)!write(STDERR_FILENO, separator, sizeof separator - 1);
    backtrace_symbols_fd(frames, depth, STDERR_FILENO);
    tracing = 0;
  }
}

void* malloc(size_t size) {
  counted();
  return __libc_malloc(size);
}

void* calloc(size_t count_, size_t size) {
  counted();
  return __libc_calloc(count_, size);
}

void* realloc(void* pointer, size_t size) {
  counted();
  return __libc_realloc(pointer, size);
}

void* memalign(size_t alignment, size_t size) {
  counted();
  return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
  counted();
  return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size) {
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
  counted();
  void* pointer = __libc_memalign(alignment, size);
  if (pointer == NULL) return ENOMEM;
  *out = pointer;
  return 0;
}
