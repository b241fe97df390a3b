/* The C side of python_client_bench.py: one client of the shared library, COUNT
 * synchronous GETs of one item through quorvelin_client_execute_typed, each record's data
 * read and freed. Prints "<ns per call> <process CPU ns per call>". GAP_NS (default 0) spins
 * that long between calls, as a caller that does some work of its own between them. With
 * C_GET_LOOP_THREADS set it also prints, to stderr, each thread's CPU ns and sleeps
 * (voluntary context switches: one wake-up each) per call over the loop.
 *
 *   c_get_loop ADDRESS CA_FILE TRANSPORT(0 QUIC, 1 TLS) COUNT VALUE_BYTES [GAP_NS] */
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "c_bench_connect.h"

/* Seconds and nanoseconds are joined in one double, so 2 s and 5 ns give 2000000005. The reading
   itself has no meaning here; callers subtract two readings of the same clock or add a gap to one. */
static double now_ns(clockid_t clock) {
    struct timespec ts;
    clock_gettime(clock, &ts);
    return (double)ts.tv_sec * 1e9 + (double)ts.tv_nsec;
}

/* A thread's name, CPU ns and voluntary switches, from /proc. */
typedef struct {
    /* Thread names can repeat, so print_accounts pairs the two snapshots by this id. */
    long tid;
    char name[32];
    double cpu_ns;
    /* Kept in clock ticks as the kernel reports it, unlike cpu_ns; print_accounts converts it to
       nanoseconds. */
    double user_ticks;
    double sleeps;
} ThreadAccount;

/* Size of both snapshot arrays in main. thread_accounts stops there, so further threads are left
   out of the report. */
enum { MAX_THREADS = 32 };

/* Fills `out`, which must hold MAX_THREADS entries, and returns how many were written, 0 if the
   directory cannot be opened. Each file is read on its own, so a thread that ends during the walk
   keeps zeros for what could no longer be read. */
static int thread_accounts(ThreadAccount* out) {
    DIR* tasks = opendir("/proc/self/task");
    int count = 0;
    struct dirent* entry;
    while (tasks && (entry = readdir(tasks)) && count < MAX_THREADS) {
        /* Skips "." and "..", which are not thread ids. */
        if (entry->d_name[0] == '.')
            continue;
        ThreadAccount* a = &out[count];
        memset(a, 0, sizeof *a);
        a->tid = atol(entry->d_name);
        char path[96], line[256];
        snprintf(path, sizeof path, "/proc/self/task/%ld/comm", a->tid);
        FILE* f = fopen(path, "r");
        if (f && fgets(a->name, sizeof a->name, f))
            a->name[strcspn(a->name, "\n")] = 0;
        if (f)
            fclose(f);
        snprintf(path, sizeof path, "/proc/self/task/%ld/schedstat", a->tid);
        if ((f = fopen(path, "r"))) {
            /* The first number in schedstat is the time spent on the CPU, in nanoseconds. */
            if (fscanf(f, "%lf", &a->cpu_ns) != 1)
                a->cpu_ns = 0;
            fclose(f);
        }
        snprintf(path, sizeof path, "/proc/self/task/%ld/stat", a->tid);
        if ((f = fopen(path, "r"))) {
            /* utime is the 14th field; the name (2nd) ends at the last ')'. */
            if (fgets(line, sizeof line, f)) {
                /* A thread name may itself hold spaces or brackets, so fields are counted from the
                   last ')'. Two characters on is field 3, the state; the format skips it and
                   fields 4 to 13, then stores field 14. */
                const char* rest = strrchr(line, ')');
                unsigned long utime = 0;
                if (rest && sscanf(rest + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu",
                                   &utime) == 1)
                    a->user_ticks = (double)utime;
            }
            fclose(f);
        }
        snprintf(path, sizeof path, "/proc/self/task/%ld/status", a->tid);
        if ((f = fopen(path, "r"))) {
            /* The pattern must match from the start of the line, so the
               "nonvoluntary_ctxt_switches" line is not taken for this one. */
            while (fgets(line, sizeof line, f))
                if (sscanf(line, "voluntary_ctxt_switches: %lf", &a->sleeps) == 1)
                    break;
            fclose(f);
        }
        ++count;
    }
    if (tasks)
        closedir(tasks);
    return count;
}

/* Prints what each thread used between the snapshots, divided by `calls`. A thread that started in
   between finds no match and is measured from zero; one that ended in between is not in `after`
   and gets no line. */
static void print_accounts(const ThreadAccount* before, int before_count,
                           const ThreadAccount* after, int after_count, long calls) {
    for (int i = 0; i < after_count; ++i) {
        ThreadAccount base = {0};
        for (int j = 0; j < before_count; ++j)
            if (before[j].tid == after[i].tid)
                base = before[j];
        const double cpu = after[i].cpu_ns - base.cpu_ns;
        /* Ticks are coarse: at 100 per second one tick is 10,000,000 ns. The user share is
           therefore rough in short runs and can even pass 100%. */
        const double user =
            (after[i].user_ticks - base.user_ticks) * 1e9 / (double)sysconf(_SC_CLK_TCK);
        fprintf(stderr, "thread %-16s CPU %8.0f ns/call (user %3.0f%%)  sleeps %5.2f/call\n",
                after[i].name, cpu / (double)calls, cpu > 0 ? 100.0 * user / cpu : 0.0,
                (after[i].sleeps - base.sleeps) / (double)calls);
    }
}

/* Takes over the result: the message is printed first because it is read from the result, which is
   then freed. Returns 1 so that main can use the call as its exit status. */
static int fail(const char* what, QuorvelinNativeResult* result) {
    fprintf(stderr, "c_get_loop: %s: %.*s\n", what,
            (int)quorvelin_client_result_data_length(result),
            (const char*)quorvelin_client_result_data(result));
    quorvelin_client_result_free(result);
    return 1;
}

int main(int argc, char** argv) {
    if (argc != 6 && argc != 7) {
        fprintf(stderr, "usage: c_get_loop ADDRESS CA_FILE TRANSPORT COUNT VALUE_BYTES [GAP_NS]\n");
        return 2;
    }
    const unsigned transport = (unsigned)atoi(argv[3]);
    const long count = atol(argv[4]);
    const size_t value_len = (size_t)atol(argv[5]);
    const double gap_ns = argc == 7 ? atof(argv[6]) : 0;
    QuorvelinNativeClient* client = bench_connect(argv[1], argv[2], transport);
    if (!client)
        return 1;

    unsigned char* value = malloc(value_len);
    memset(value, 'v', value_len);
    const uint8_t key[] = "bench-c";
    /* The item must exist before the loop, which accepts nothing but a value as the answer. The
       key length leaves out the closing zero byte, giving 7 for "bench-c". */
    QuorvelinNativeResult* set =
        quorvelin_client_execute_typed(client, QUORVELIN_OPERATION_SET, QUORVELIN_KEY_SPEC_TEXT,
                                       key, sizeof key - 1, value, value_len, 0, 0, 0);
    if (quorvelin_client_result_status(set) != QUORVELIN_RESULT_STATUS_MUTATION_OUTCOME)
        return fail("set", set);
    quorvelin_client_result_free(set);

    ThreadAccount before[MAX_THREADS], after[MAX_THREADS];
    const int accounts = getenv("C_GET_LOOP_THREADS") != NULL;
    /* Taken before the clocks start, and its counterpart after they are read, so walking /proc
       stays out of the printed times. */
    const int before_count = accounts ? thread_accounts(before) : 0;
    size_t total = 0;
    const double wall = now_ns(CLOCK_MONOTONIC), cpu = now_ns(CLOCK_PROCESS_CPUTIME_ID);
    for (long i = 0; i < count; ++i) {
        QuorvelinNativeResult* got =
            quorvelin_client_execute_typed(client, QUORVELIN_OPERATION_GET, QUORVELIN_KEY_SPEC_TEXT,
                                           key, sizeof key - 1, NULL, 0, 0, 0, 0);
        if (quorvelin_client_result_kind(got) != QUORVELIN_RESULT_KIND_VALUE)
            return fail("get", got);
        total += quorvelin_client_result_data_length(got);
        quorvelin_client_result_free(got);
        if (gap_ns > 0) {
            /* Spinning keeps this thread on the CPU instead of letting it sleep, so the gap is
               part of both the wall and the CPU figure. */
            const double until = now_ns(CLOCK_MONOTONIC) + gap_ns;
            while (now_ns(CLOCK_MONOTONIC) < until) {
            }
        }
    }
    const double wall_ns = now_ns(CLOCK_MONOTONIC) - wall;
    const double cpu_ns = now_ns(CLOCK_PROCESS_CPUTIME_ID) - cpu;
    if (accounts)
        print_accounts(before, before_count, after, thread_accounts(after), count);
    /* A last check on the answers: 1,000 GETs of 100 bytes must add up to 100,000, or no figures
       are printed. */
    if (total != value_len * (size_t)count)
        return 1;
    printf("%.0f %.0f\n", wall_ns / (double)count, cpu_ns / (double)count);
    free(value);
    quorvelin_client_free(client);
    return 0;
}
