// vmsample VALUE STOP STARTED: reads a gpio-sim line's sysfs value file as
// fast as it can until the file STOP exists, making STARTED after the first
// reading; prints "SAMPLES LOWS". A shell loop takes a millisecond or more
// per reading under TCG and misses a glitch of a few ioctls; this does not.
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: vmsample VALUE STOP STARTED\n");
        return 2;
    }
    const int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::perror(argv[1]);
        return 1;
    }
    unsigned long samples = 0, lows = 0;
    for (;;) {
        char c = 0;
        if (pread(fd, &c, 1, 0) != 1) {
            std::perror(argv[1]);
            return 1;
        }
        lows += c == '0';
        if (++samples == 1) close(open(argv[3], O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        if (samples % 64 == 0 && access(argv[2], F_OK) == 0) break;
    }
    std::printf("%lu %lu\n", samples, lows);
    return 0;
}
