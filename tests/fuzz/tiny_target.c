/* A libFuzzer target for the tests of scripts/fuzz. Three exact inputs
 * behave badly; everything else returns at once:
 *   "slow-once"    takes 1.5 s while the file <executable>.slow-once exists,
 *                  and removes it: slow while fuzzing, fast when replayed
 *                  (what a loaded machine does to any input)
 *   "slow-always"  takes 1.5 s every time (an input that is really slow)
 *   CRASH_INPUT    aborts
 * They are matched by a hash, which the fuzzer's comparison tracing cannot
 * turn back into an input, so it does not make more of them. */
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#define CRASH_INPUT "crash: the input the test's corpus holds"

static char once_flag[4096];

static uint64_t fnv1a(const void *data, size_t size) {
    const uint8_t *p = data;
    uint64_t h = 14695981039346656037u;
    for (size_t i = 0; i < size; i++) h = (h ^ p[i]) * 1099511628211u;
    return h;
}

static int is(uint64_t hash, const char *word) { return hash == fnv1a(word, strlen(word)); }

static void take_a_while(void) {
    struct timespec t = {1, 500000000};
    while (nanosleep(&t, &t) != 0) {
    }
}

int LLVMFuzzerInitialize(int *argc, char ***argv) {
    (void)argc;
    snprintf(once_flag, sizeof once_flag, "%s.slow-once", (*argv)[0]);
    return 0;
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    uint64_t hash = fnv1a(data, size);
    if (is(hash, "slow-once") && unlink(once_flag) == 0) take_a_while();
    if (is(hash, "slow-always")) take_a_while();
    if (is(hash, CRASH_INPUT)) abort();
    return 0;
}
