// The daemon's one UDP endpoint: port VEKWIRE_PORT on every local IPv4
// address (or the one VEKCTRL_LISTEN names), non-blocking, replying to the sender of the datagram
// received last.
#pragma once

#include <netinet/in.h>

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
// The socket's descriptor, for a wait on it; -1 when it is not open.
int vek_socket_fd();
