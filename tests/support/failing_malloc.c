// An allocator that fails one call on request, as a system that has run out
// of memory does (null, errno ENOMEM), for tests that load it with LD_PRELOAD
// into a child process. failing_malloc_arm(n) makes the n-th call from then on
// fail, in any thread and by any caller (the C library's and the dynamic
// linker's own allocations included); every other call goes to the C
// library's allocator. Only one call fails per arming.
//
// One kind of call is never failed, nor counted: the dynamic linker's
// allocation of a thread's block of a module's thread-local data, made at
// the thread's first reach of it (through __tls_get_addr). The linker ends
// the process when that allocation fails; no code can be told of it. Code
// that must not end the process makes it right after room for it was found
// and given back, which a count of calls cannot model.
//
// With FAILING_MALLOC_TRACE set, the failing call writes its stack to
// standard error, so that a process that dies of it shows where.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <stddef.h>
#include <stdlib.h>
#include <unistd.h>

void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void* __libc_valloc(size_t size);
void* __libc_pvalloc(size_t size);

typedef struct {
  unsigned long module;
  unsigned long offset;
} tls_index;

// The dynamic linker's __tls_get_addr, which this one stands in front of.
static void* (*linker_tls_get_addr)(tls_index*);
// Above 0 while the calling thread is in __tls_get_addr. Static TLS (this
// library is loaded with the program), so reaching it calls nothing.
static __thread int in_tls_get_addr __attribute__((tls_model("initial-exec")));

__attribute__((constructor)) static void find_linker_tls_get_addr(void) {
  linker_tls_get_addr = (void* (*)(tls_index*))dlsym(RTLD_NEXT, "__tls_get_addr");
}

void* __tls_get_addr(tls_index* index) {
  if (linker_tls_get_addr == NULL) find_linker_tls_get_addr();
  ++in_tls_get_addr;
  void* p = linker_tls_get_addr(index);
  --in_tls_get_addr;
  return p;
}

// Calls to let through before the failing one; below 0: none fails.
static long left = -1;
// Set by the failing call.
static int fired = 0;
static int trace = -1;

void failing_malloc_arm(long n) {
  __atomic_store_n(&fired, 0, __ATOMIC_SEQ_CST);
  __atomic_store_n(&left, n - 1, __ATOMIC_SEQ_CST);
}

// Disarms; 1 when the armed call failed.
int failing_malloc_disarm(void) {
  __atomic_store_n(&left, -1, __ATOMIC_SEQ_CST);
  return __atomic_load_n(&fired, __ATOMIC_SEQ_CST);
}

static void show_stack(void) {
  if (trace < 0) trace = getenv("FAILING_MALLOC_TRACE") != NULL;
  if (!trace) return;
  // backtrace() loads its unwinder with allocations of its own: these pass,
  // the arming being spent.
  void* frames[64];
  static const char head[] = "failing_malloc: this call failed:\n";
  write(2, head, sizeof head - 1);
  backtrace_symbols_fd(frames, backtrace(frames, 64), 2);
}

static int fail_now(void) {
  if (in_tls_get_addr) return 0;
  long seen = __atomic_load_n(&left, __ATOMIC_RELAXED);
  while (seen >= 0) {
    if (__atomic_compare_exchange_n(&left, &seen, seen - 1, 0, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)) {
      if (seen != 0) return 0;
      __atomic_store_n(&fired, 1, __ATOMIC_SEQ_CST);
      show_stack();
      errno = ENOMEM;
      return 1;
    }
  }
  return 0;
}

void* malloc(size_t size) { return fail_now() ? NULL : __libc_malloc(size); }
void* calloc(size_t count, size_t size) { return fail_now() ? NULL : __libc_calloc(count, size); }
void* realloc(void* p, size_t size) {
  // A realloc to nothing frees: it cannot fail.
  if (p != NULL && size == 0) return __libc_realloc(p, size);
  return fail_now() ? NULL : __libc_realloc(p, size);
}
void* memalign(size_t alignment, size_t size) { return fail_now() ? NULL : __libc_memalign(alignment, size); }
void* aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }
void* valloc(size_t size) { return fail_now() ? NULL : __libc_valloc(size); }
void* pvalloc(size_t size) { return fail_now() ? NULL : __libc_pvalloc(size); }
int posix_memalign(void** out, size_t alignment, size_t size) {
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
  if (fail_now()) return ENOMEM;
  void* p = __libc_memalign(alignment, size);
  if (p == NULL) return ENOMEM;
  *out = p;
  return 0;
}
