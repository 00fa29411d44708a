#include "vek_socket.h"

#include "vekconf.h"
#include "vekfd.h"
#include "vekwire.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

vekfd sok;
sockaddr_in myaddress;
sockaddr_in theiraddress;

[[noreturn]] void fail_open(const char *what) {
    perror(what);
    sok.reset();
    exit(1);
}

} // namespace

void vek_init_socket(const vekconf &conf) {
    // Not handed on to the reboot command, which may outlive the daemon.
    sok.reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sok) {
        perror(" *** ERROR socket");
        exit(1);
    }
    if (fcntl(sok.get(), F_SETFL, O_NONBLOCK) == -1) fail_open(" *** ERROR fcntl O_NONBLOCK");

    memset(&myaddress, 0, sizeof myaddress);
    myaddress.sin_family = AF_INET;
    myaddress.sin_port = htons(VEKWIRE_PORT);
    myaddress.sin_addr.s_addr = htonl(INADDR_ANY);
    if (conf.listen) myaddress.sin_addr = *conf.listen;
    if (bind(sok.get(), reinterpret_cast<sockaddr *>(&myaddress), sizeof myaddress) == -1)
        fail_open(" *** ERROR bind");

    memset(&theiraddress, 0, sizeof theiraddress);
    theiraddress.sin_family = AF_INET;
    theiraddress.sin_port = htons(VEKWIRE_PORT);
    theiraddress.sin_addr = conf.initial_peer;
}

int vek_socket_getbuf(char *buf) {
    if (!buf) {
        fprintf(stderr, " ***ERROR: NULL pointer in vek_socket_getbuf\n");
        exit(1);
    }
    socklen_t addrlen = sizeof theiraddress;
    const ssize_t n = recvfrom(sok.get(), buf, VEKWIRE_RECV_MAX, 0,
                               reinterpret_cast<sockaddr *>(&theiraddress), &addrlen);
    if (n > 0 && n <= VEKWIRE_RECV_MAX) {
        buf[n] = '\0';
        return static_cast<int>(n);
    }
    if (n == 0) {
        fprintf(stderr, " *** ERROR: Remote Host closed connection\n");
        return -1;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    perror(" *** ERROR recvfrom()");
    return -1;
}

int vek_socket_sendbuf(const char *text) {
    if (!text) {
        fprintf(stderr, " ***ERROR: NULL pointer in vek_socket_sendbuf\n");
        exit(1);
    }
    const ssize_t n =
        sendto(sok.get(), text, strlen(text), 0, reinterpret_cast<const sockaddr *>(&theiraddress),
               sizeof theiraddress);
    if (n == -1) perror(" *** ERROR sendto");
    return static_cast<int>(n);
}

bool vek_socket_sender(sockaddr_in *out) {
    if (!sok || !out) return false;
    *out = theiraddress;
    return true;
}

void vek_socket_close() {
    sok.reset();
}

int vek_socket_fd() {
    return sok ? sok.get() : -1;
}
