// The daemon's one UDP endpoint: port VEKWIRE_PORT on every local IPv4
// address (or the one VEKCTRL_LISTEN names), non-blocking, replying to the sender of the datagram
// received last; or, for the event loop, a batch of datagrams taken and
// answered in one call each way, every reply to its own sender.
#pragma once

#include "vekwire.h"

#include <netinet/in.h>
#include <sys/socket.h>

struct vekconf;

// Opens, configures and binds the socket, with conf's initial peer; ends the
// process with status 1 on any failure.
void vek_init_socket(const vekconf &conf);
// Takes one waiting datagram into buf (at least VEKWIRE_BUF_SIZE bytes) and
// terminates it. Returns its length (1 to VEKWIRE_RECV_MAX), 0 when nothing
// waits, -1 on an error or an empty datagram (reported on standard error).
// The sender becomes the peer.
int vek_socket_getbuf(char *buf);
// The peer: the sender (address and port) of the datagram received last, or
// the initial peer before the first; false before vek_init_socket.
bool vek_socket_sender(sockaddr_in *out);
// Sends text (without its terminator) to the peer; bytes sent, or -1.
int vek_socket_sendbuf(const char *text);
void vek_socket_close();

enum {
    // Datagrams taken in one call. A burst of a peer's orders in flight (a
    // bridge keeps a few dozen) fits in one batch; more would only make the
    // batch's log write and its replies wait longer for the last datagram's
    // turn, and the memory (2 KiB a datagram) grow.
    VEK_SOCKET_BATCH = 32,
};

// A batch's datagrams, their senders, and the headers of the two calls;
// fixed memory, as the loop's own (a static of the loop).
struct vek_socket_batch {
    char buf[VEK_SOCKET_BATCH][VEKWIRE_BUF_SIZE]; // each terminated; a reply in its place
    sockaddr_in sender[VEK_SOCKET_BATCH];
    int len[VEK_SOCKET_BATCH];    // bytes received; 0 for an empty datagram, reported
    bool reply[VEK_SOCKET_BATCH]; // buf holds a reply for the sender
    mmsghdr msg[VEK_SOCKET_BATCH];
    iovec iov[VEK_SOCKET_BATCH];
    // The headers are set for a receive: a receive that finds nothing, as
    // each turn of the loop's polling on does, leaves them so, a send not.
    bool armed = false;
};

// Takes the datagrams waiting, VEK_SOCKET_BATCH at most, into b with one
// call, as vek_socket_getbuf takes one. Returns their count, 0 when nothing
// waits, -1 on an error (reported on standard error). The last one's sender
// becomes the peer.
int vek_socket_recv_batch(vek_socket_batch *b);
// Sends buf[i] (without its terminator) to sender[i] for each i below count
// whose reply is set, with one call while the kernel takes them all (a lone
// reply with the cheaper call for one); a reply it refuses is reported, as
// vek_socket_sendbuf does, and the rest go on.
void vek_socket_send_batch(vek_socket_batch *b, int count);
// The socket's descriptor, for a wait on it; -1 when it is not open.
int vek_socket_fd();
