/*
 * A wall-clock shift for a program under test, loaded with LD_PRELOAD: the
 * program's wall clock (clock_gettime with CLOCK_REALTIME or
 * CLOCK_REALTIME_COARSE, gettimeofday, time) reads the system's wall clock
 * plus an offset, as if the machine's clock had been set back or forward.
 * The monotonic clocks, the times the kernel gives files, and every other
 * process (the test and its server) are left alone.
 *
 * The offset is a whole number of seconds (negative: back), read from the
 * file that WALLCLOCK_SHIFT_FILE names, and read again at most every 50 ms
 * of the monotonic clock, so that a test changes it while the program runs.
 * No variable, no file or a file without a number: no shift.
 *
 * Built without sanitizers: it runs inside sanitized programs as well, and
 * is called before their runtimes are ready.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

typedef int (*clock_gettime_fn)(clockid_t, struct timespec*);
typedef int (*gettimeofday_fn)(struct timeval*, void*);
typedef time_t (*time_fn)(time_t*);

static long long g_offset_seconds;      /* the shift in force */
static long long g_next_read_ns = -1;   /* monotonic time of the next look at the file */
static int g_reading;                   /* one thread reads the file at a time */

/* The next definition of `name` after this library's (libc's), looked up once. */
static void* next_definition(void** slot, const char* name) {
    void* found = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
    if (!found) {
        found = dlsym(RTLD_NEXT, name);
        __atomic_store_n(slot, found, __ATOMIC_RELEASE);
    }
    return found;
}

static clock_gettime_fn real_clock_gettime(void) {
    static void* slot;
    return (clock_gettime_fn)next_definition(&slot, "clock_gettime");
}

static long long parse_seconds(const char* text) {
    long long value = 0;
    int negative = 0;
    while (*text == ' ' || *text == '\t' || *text == '\n')
        ++text;
    if (*text == '-' || *text == '+')
        negative = *text++ == '-';
    while (*text >= '0' && *text <= '9')
        value = value * 10 + (*text++ - '0');
    return negative ? -value : value;
}

static void read_offset(void) {
    struct timespec now;
    clock_gettime_fn real = real_clock_gettime();
    if (!real || real(CLOCK_MONOTONIC, &now) != 0)
        return;
    const long long now_ns = (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
    if (now_ns < __atomic_load_n(&g_next_read_ns, __ATOMIC_ACQUIRE))
        return;
    if (__atomic_exchange_n(&g_reading, 1, __ATOMIC_ACQ_REL))
        return;
    const char* path = getenv("WALLCLOCK_SHIFT_FILE");
    long long offset = 0;
    if (path && *path) {
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            char text[64];
            ssize_t size = read(fd, text, sizeof text - 1);
            close(fd);
            if (size > 0) {
                text[size] = '\0';
                offset = parse_seconds(text);
            }
        }
    }
    __atomic_store_n(&g_offset_seconds, offset, __ATOMIC_RELEASE);
    __atomic_store_n(&g_next_read_ns, now_ns + 50000000LL, __ATOMIC_RELEASE);
    __atomic_store_n(&g_reading, 0, __ATOMIC_RELEASE);
}

static long long offset_seconds(void) {
    read_offset();
    return __atomic_load_n(&g_offset_seconds, __ATOMIC_ACQUIRE);
}

int clock_gettime(clockid_t clock, struct timespec* when) {
    clock_gettime_fn real = real_clock_gettime();
    if (!real)
        return -1;
    int result = real(clock, when);
    if (result == 0 && (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE))
        when->tv_sec += (time_t)offset_seconds();
    return result;
}

int gettimeofday(struct timeval* when, void* zone) {
    static void* slot;
    gettimeofday_fn real = (gettimeofday_fn)next_definition(&slot, "gettimeofday");
    if (!real)
        return -1;
    int result = real(when, zone);
    if (result == 0)
        when->tv_sec += (time_t)offset_seconds();
    return result;
}

time_t time(time_t* out) {
    static void* slot;
    time_fn real = (time_fn)next_definition(&slot, "time");
    if (!real)
        return (time_t)-1;
    time_t now = real(NULL) + (time_t)offset_seconds();
    if (out)
        *out = now;
    return now;
}
