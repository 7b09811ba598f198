// An allocator that fails one call on request, as a system that has run out
// of memory does (null, errno ENOMEM), for tests that load it with LD_PRELOAD
// into a child process. failing_malloc_arm(n) makes the n-th call from then on
// fail, in any thread and by any caller (the C library's and the dynamic
// linker's own allocations included); every other call goes to the C
// library's allocator. Only one call fails per arming.
//
// Two kinds of call are spared (never failed, nor counted) on most threads:
// those the C library makes for a module's thread-local data on a thread's
// first reach of it, the dynamic linker's block of that module's data
// (through __tls_get_addr) and the record of a thread_local's destructor
// (__cxa_thread_atexit_impl). The C library ends the process when either
// fails; no code can be told of it. A thread makes them ready right after
// room for them was found and given back, which a count of calls cannot
// model, and code of other modules (Polars') makes them on threads of its own.
// The bank pool's workers are the exception: each makes ready, before it
// takes its name ("kestrune-{i}"), whatever it touches per thread, so on a
// thread of that name these calls count and fail like any other, and the
// process ends as the C library ends it: the fault these tests look for.
// failing_malloc_late_thread_data() counts them, failed or not, so that a
// try tells the fault even when its armed call fell elsewhere.
//
// failing_malloc_refuse_mappings(n) refuses, from the n-th on, every new
// anonymous mapping asked for through mmap (the C library's own, as its
// allocator's and the threads' stacks, go past it), as the process's limit
// of mappings (vm.max_map_count) does, until failing_malloc_allow_mappings().
//
// failing_malloc_cap_at(n, hide) fails no call itself: at the n-th allocation
// from then on (in any thread, thread-local data included) it caps the
// process's address space (RLIMIT_AS) at what the process has mapped then,
// until failing_malloc_disarm() lifts the cap. Every call goes to the C
// library's allocator, which, like Polars', goes on reusing what it holds
// while whatever needs new memory fails: memory run out for good, as on a
// machine, from any point of a run. With `hide` set, getrlimit tells the
// limit as it was before, so that the process cannot know of the cap, as
// under strict overcommit (where reserving address space without access
// costs nothing, which the cap charges).
//
// With FAILING_MALLOC_TRACE set, the failing call (or the one at which the
// cap was set, and a call for thread-local data that the C library's
// allocator could not serve) writes its stack to standard error, so that a
// process that dies of it shows where.
//
// With FAILING_MALLOC_SPARE_NONE set, the calls for thread-local data are
// spared on no thread: counted and failed like any other, wherever they
// fall, so that a sweep shows where the C library ends the process for them
// (a pool worker's start step among them), which no code can be told of.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <sched.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/types.h>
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

// The C library's own, which those here stand in front of.
static void* (*libc_tls_get_addr)(tls_index*);
static int (*libc_thread_atexit)(void (*)(void*), void*, void*);
static void* (*libc_mmap)(void*, size_t, int, int, int, off_t);
// Above 0 while the calling thread is in one of them. Static TLS (this
// library is loaded with the program), so reaching it calls nothing.
static __thread int sparing __attribute__((tls_model("initial-exec")));

__attribute__((constructor)) static void find_libc_functions(void) {
  libc_tls_get_addr = (void* (*)(tls_index*))dlsym(RTLD_NEXT, "__tls_get_addr");
  libc_thread_atexit = (int (*)(void (*)(void*), void*, void*))dlsym(RTLD_NEXT, "__cxa_thread_atexit_impl");
  libc_mmap = (void* (*)(void*, size_t, int, int, int, off_t))dlsym(RTLD_NEXT, "mmap");
}

void* __tls_get_addr(tls_index* index) {
  if (libc_tls_get_addr == NULL) find_libc_functions();
  ++sparing;
  void* p = libc_tls_get_addr(index);
  --sparing;
  return p;
}

int __cxa_thread_atexit_impl(void (*destructor)(void*), void* object, void* module) {
  if (libc_thread_atexit == NULL) find_libc_functions();
  ++sparing;
  const int done = libc_thread_atexit(destructor, object, module);
  --sparing;
  return done;
}

// Calls for thread-local data that named workers made.
static long late_thread_data = 0;

long failing_malloc_late_thread_data(void) { return __atomic_load_n(&late_thread_data, __ATOMIC_SEQ_CST); }

// Calls to let through before one is refused (below 0: none is), whether
// one was since armed, and whether every later call is refused too.
struct countdown {
  long left;
  int refused;
  int lasting;
};

static void countdown_arm(struct countdown* c, long n) {
  __atomic_store_n(&c->refused, 0, __ATOMIC_SEQ_CST);
  __atomic_store_n(&c->lasting, 0, __ATOMIC_SEQ_CST);
  __atomic_store_n(&c->left, n - 1, __ATOMIC_SEQ_CST);
}

// Disarms; 1 when a call was refused.
static int countdown_disarm(struct countdown* c) {
  __atomic_store_n(&c->left, -1, __ATOMIC_SEQ_CST);
  return __atomic_load_n(&c->refused, __ATOMIC_SEQ_CST);
}

// Allocations: the n-th fails, and no other (or every later one too).
static struct countdown allocations = {-1, 0, 0};
static int trace = -1;

static void show_stack(const char* head) {
  if (trace < 0) trace = getenv("FAILING_MALLOC_TRACE") != NULL;
  if (!trace) return;
  // backtrace() loads its unwinder with allocations of its own: these pass,
  // the arming being spent.
  void* frames[64];
  write(2, head, strlen(head));
  backtrace_symbols_fd(frames, backtrace(frames, 64), 2);
}

void failing_malloc_arm(long n) { countdown_arm(&allocations, n); }

void failing_malloc_arm_lasting(long n) {
  countdown_arm(&allocations, n);
  __atomic_store_n(&allocations.lasting, 1, __ATOMIC_SEQ_CST);
}

// The cap's state: 0 none, 1 armed, 2 set (3, 4: the same, hidden); the
// limit it replaced.
static int capping = 0;
static struct rlimit uncapped;

void failing_malloc_cap_at(long n, int hide) {
  getrlimit(RLIMIT_AS, &uncapped);
  __atomic_store_n(&capping, hide ? 3 : 1, __ATOMIC_SEQ_CST);
  countdown_arm(&allocations, n);
}

// The address space the process has mapped now, read without allocating;
// 0 when it cannot be read.
static rlim_t mapped_now(void) {
  char text[64];
  const int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  const ssize_t got = read(fd, text, sizeof text - 1);
  close(fd);
  rlim_t pages = 0;
  for (ssize_t i = 0; i < got && text[i] >= '0' && text[i] <= '9'; ++i) pages = pages * 10 + (rlim_t)(text[i] - '0');
  return pages * (rlim_t)sysconf(_SC_PAGESIZE);
}

// Threads between the n-th call's finding the cap armed and its having set
// the limit: a disarm waits for them, so that no cap is set after it.
static int setting = 0;

// Counts a call while a cap is armed; the n-th sets it. The state moves to
// "set" before the limit does, so that a hidden cap is never told by
// getrlimit, and only while still armed, so that a disarm that came first
// leaves no cap behind.
static void count_to_cap(void) {
  long seen = __atomic_load_n(&allocations.left, __ATOMIC_RELAXED);
  while (seen >= 0) {
    if (__atomic_compare_exchange_n(&allocations.left, &seen, seen - 1, 0, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)) {
      if (seen != 0) return;
      __atomic_add_fetch(&setting, 1, __ATOMIC_SEQ_CST);
      int armed = __atomic_load_n(&capping, __ATOMIC_SEQ_CST);
      const rlim_t mapped = mapped_now();
      struct rlimit cap = {mapped, uncapped.rlim_max};
      if ((armed == 1 || armed == 3) && mapped != 0 &&
          __atomic_compare_exchange_n(&capping, &armed, armed + 1, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST) &&
          setrlimit(RLIMIT_AS, &cap) == 0) {
        __atomic_store_n(&allocations.refused, 1, __ATOMIC_SEQ_CST);
        show_stack("failing_malloc: the address space was capped at this call:\n");
      }
      __atomic_sub_fetch(&setting, 1, __ATOMIC_SEQ_CST);
      return;
    }
  }
}

// Disarms (and lifts a cap); 1 when the armed call failed, or the cap was set.
int failing_malloc_disarm(void) {
  const int was = __atomic_exchange_n(&capping, 0, __ATOMIC_SEQ_CST);
  while (__atomic_load_n(&setting, __ATOMIC_SEQ_CST) != 0) sched_yield();
  if (was == 2 || was == 4) setrlimit(RLIMIT_AS, &uncapped);
  return countdown_disarm(&allocations);
}

int getrlimit(__rlimit_resource_t resource, struct rlimit* out) {
  static int (*libc_getrlimit)(__rlimit_resource_t, struct rlimit*);
  if (libc_getrlimit == NULL) libc_getrlimit = (int (*)(__rlimit_resource_t, struct rlimit*))dlsym(RTLD_NEXT, "getrlimit");
  if (resource == RLIMIT_AS && __atomic_load_n(&capping, __ATOMIC_SEQ_CST) == 4) {
    *out = uncapped;
    return 0;
  }
  return libc_getrlimit(resource, out);
}

// The same call on 64-bit systems, under its other name.
int getrlimit64(__rlimit_resource_t resource, struct rlimit64* out) {
  return getrlimit(resource, (struct rlimit*)out);
}

// True on a bank pool worker once it has taken its name. Asked only inside
// the C library's thread-local calls, which allocate rarely.
static int on_named_worker(void) {
  char name[16] = {0};
  if (prctl(PR_GET_NAME, name, 0, 0, 0) != 0) return 0;
  return strncmp(name, "kestrune-", 9) == 0;
}

// Read once; getenv allocates nothing.
static int spare_none = -1;

static int fail_now(void) {
  if (__atomic_load_n(&capping, __ATOMIC_RELAXED) != 0) {
    count_to_cap();
    return 0;
  }
  if (spare_none < 0) spare_none = getenv("FAILING_MALLOC_SPARE_NONE") != NULL;
  if (sparing && !spare_none) {
    if (!on_named_worker()) return 0;
    __atomic_add_fetch(&late_thread_data, 1, __ATOMIC_SEQ_CST);
  }
  long seen = __atomic_load_n(&allocations.left, __ATOMIC_RELAXED);
  while (seen >= 0) {
    // A lasting shortage stays at 0: every call from then on fails.
    if (seen == 0 && __atomic_load_n(&allocations.lasting, __ATOMIC_RELAXED)) {
      int before = 0;
      if (__atomic_compare_exchange_n(&allocations.refused, &before, 1, 0, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED))
        show_stack("failing_malloc: this call failed:\n");
      errno = ENOMEM;
      return 1;
    }
    if (__atomic_compare_exchange_n(&allocations.left, &seen, seen - 1, 0, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)) {
      if (seen != 0) return 0;
      __atomic_store_n(&allocations.refused, 1, __ATOMIC_SEQ_CST);
      show_stack("failing_malloc: this call failed:\n");
      errno = ENOMEM;
      return 1;
    }
  }
  return 0;
}

// A call for thread-local data that the C library's allocator could not
// serve (under a cap) ends the process: traced, it shows where.
static void* seen(void* p) {
  if (p == NULL && sparing) show_stack("failing_malloc: no memory for thread-local data at this call:\n");
  return p;
}

void* malloc(size_t size) { return fail_now() ? NULL : seen(__libc_malloc(size)); }
void* calloc(size_t count, size_t size) { return fail_now() ? NULL : seen(__libc_calloc(count, size)); }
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

// Mappings: the n-th and every one after are refused.
static struct countdown mappings = {-1, 0, 0};

void failing_malloc_refuse_mappings(long n) { countdown_arm(&mappings, n); }

// Lets mappings through again; 1 when one was refused.
int failing_malloc_allow_mappings(void) { return countdown_disarm(&mappings); }

static int refuse_mapping(void) {
  long seen = __atomic_load_n(&mappings.left, __ATOMIC_RELAXED);
  while (seen > 0) {
    if (__atomic_compare_exchange_n(&mappings.left, &seen, seen - 1, 0, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED))
      return 0;
  }
  if (seen < 0) return 0;
  __atomic_store_n(&mappings.refused, 1, __ATOMIC_SEQ_CST);
  return 1;
}

void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
  if (libc_mmap == NULL) find_libc_functions();
  if ((flags & MAP_ANONYMOUS) && !(flags & MAP_FIXED) && refuse_mapping()) {
    errno = ENOMEM;
    return MAP_FAILED;
  }
  return libc_mmap(addr, length, prot, flags, fd, offset);
}

void* mmap64(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
  return mmap(addr, length, prot, flags, fd, offset);
}
