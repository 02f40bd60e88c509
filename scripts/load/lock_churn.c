/* Load for tests that look at file locks: holds N flock locks on files in a
 * folder and keeps dropping and taking them again, so /proc/locks is longer
 * than one read and changes between reads.
 *   cc -O2 -o /tmp/lock_churn scripts/load/lock_churn.c
 *   /tmp/lock_churn FOLDER [N=300] [SECONDS=60] */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s FOLDER [N] [SECONDS]\n", argv[0]);
        return 2;
    }
    int n = argc > 2 ? atoi(argv[2]) : 300;
    int secs = argc > 3 ? atoi(argv[3]) : 60;
    int* fd = calloc((size_t)n, sizeof *fd);
    if (!fd) return 1;
    for (int i = 0; i < n; ++i) {
        char p[4096];
        snprintf(p, sizeof p, "%s/l%d", argv[1], i);
        fd[i] = open(p, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd[i] < 0 || flock(fd[i], LOCK_EX) != 0) {
            perror(p);
            return 1;
        }
    }
    time_t end = time(NULL) + secs;
    for (unsigned k = 0; time(NULL) < end; ++k) {
        int i = rand() % n;
        flock(fd[i], LOCK_UN);
        flock(fd[i], LOCK_EX);
        if ((k & 1023) == 0) usleep(100);
    }
    return 0;
}
