// SPDX-License-Identifier: GPL-2.0-or-later
/* Preloaded by flash_bench.sh into the window: notes on one clock (CLOCK_MONOTONIC) when
 * SDL's disk audio driver writes what it plays and when each frame dump is renamed into
 * place, in the file named by $FLASH_CLOCK_LOG. The played file goes out at each write
 * rather than when stdio's buffer fills. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static FILE* played;
static FILE* log_file;

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

static void note(const char* what, const char* detail) {
    static size_t (*real_fwrite)(const void*, size_t, size_t, FILE*);
    if (!real_fwrite) *(void**)&real_fwrite = dlsym(RTLD_NEXT, "fwrite");
    if (!log_file) {
        static FILE* (*real_fopen)(const char*, const char*);
        if (!real_fopen) *(void**)&real_fopen = dlsym(RTLD_NEXT, "fopen");
        const char* name = getenv("FLASH_CLOCK_LOG");
        if (!name || !(log_file = real_fopen(name, "w"))) return;
    }
    char line[256];
    const int n = snprintf(line, sizeof line, "%s %.6f %s\n", what, now(), detail);
    real_fwrite(line, 1, (size_t)n, log_file);
    fflush(log_file);
}

FILE* fopen(const char* name, const char* mode) {
    static FILE* (*real)(const char*, const char*);
    if (!real) *(void**)&real = dlsym(RTLD_NEXT, "fopen");
    FILE* f = real(name, mode);
    const char* target = getenv("SDL_DISKAUDIOFILE");
    if (f && target && strcmp(name, target) == 0) played = f;
    return f;
}
FILE* fopen64(const char* name, const char* mode) { return fopen(name, mode); }

size_t fwrite(const void* data, size_t size, size_t count, FILE* f) {
    static size_t (*real)(const void*, size_t, size_t, FILE*);
    if (!real) *(void**)&real = dlsym(RTLD_NEXT, "fwrite");
    const size_t n = real(data, size, count, f);
    if (f == played && played) {
        fflush(f);
        char bytes[32];
        snprintf(bytes, sizeof bytes, "%zu", n * size);
        note("played", bytes);
    }
    return n;
}

int rename(const char* from, const char* to) {
    static int (*real)(const char*, const char*);
    if (!real) *(void**)&real = dlsym(RTLD_NEXT, "rename");
    const int r = real(from, to);
    if (r == 0 && strstr(to, ".png")) note("frame", to);
    return r;
}
