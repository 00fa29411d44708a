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

// A header for one datagram of a batch: its peer and its one buffer.
void set_header(msghdr *h, sockaddr_in *peer, iovec *iov) {
    *h = msghdr{};
    h->msg_name = peer;
    h->msg_namelen = sizeof *peer;
    h->msg_iov = iov;
    h->msg_iovlen = 1;
}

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

int vek_socket_recv_batch(vek_socket_batch *b) {
    // A receive changes only what it reports (the lengths, the flags), so
    // the headers are set again only after a send used them.
    if (!b->armed) {
        for (int i = 0; i < VEK_SOCKET_BATCH; ++i) {
            b->iov[i] = {b->buf[i], VEKWIRE_RECV_MAX};
            set_header(&b->msg[i].msg_hdr, &b->sender[i], &b->iov[i]);
            b->msg[i].msg_len = 0;
        }
        b->armed = true;
    }
    // The socket does not block: the call takes what waits and returns.
    const int n = recvmmsg(sok.get(), b->msg, VEK_SOCKET_BATCH, 0, nullptr);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        perror(" *** ERROR recvmmsg()");
        return -1;
    }
    for (int i = 0; i < n; ++i) {
        const unsigned len = b->msg[i].msg_len;
        b->len[i] = static_cast<int>(len);
        b->buf[i][len] = '\0';
        b->reply[i] = false;
        if (len == 0) fprintf(stderr, " *** ERROR: Remote Host closed connection\n");
    }
    if (n > 0) theiraddress = b->sender[n - 1];
    return n;
}

void vek_socket_send_batch(vek_socket_batch *b, int count) {
    int n = 0, last = -1;
    for (int i = 0; i < count; ++i) {
        if (!b->reply[i]) continue;
        last = i;
        b->armed = false;
        b->iov[n] = {b->buf[i], strlen(b->buf[i])};
        set_header(&b->msg[n].msg_hdr, &b->sender[i], &b->iov[n]);
        ++n;
    }
    // One reply, the usual answer to a peer's lone request: sendto costs
    // less than sendmmsg of one (about 0.2 us on x86-64).
    if (n == 1) {
        if (sendto(sok.get(), b->buf[last], b->iov[0].iov_len, 0,
                   reinterpret_cast<const sockaddr *>(&b->sender[last]),
                   sizeof b->sender[last]) == -1)
            perror(" *** ERROR sendto");
        return;
    }
    for (int sent = 0; sent < n;) {
        const int r = sendmmsg(sok.get(), b->msg + sent, static_cast<unsigned>(n - sent), 0);
        if (r > 0) {
            sent += r;
            continue;
        }
        // The kernel refused the first of the rest: that reply is lost.
        perror(" *** ERROR sendto");
        ++sent;
    }
}

void vek_socket_close() {
    sok.reset();
}

int vek_socket_fd() {
    return sok ? sok.get() : -1;
}
