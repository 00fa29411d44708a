// The daemon's one UDP endpoint: port 1962 on every local IPv4 address,
// non-blocking, replying to the sender of the datagram received last.
#pragma once

enum { VEK_PORT = 1962, VEK_RECV_MAX = 2047 };

// Opens, configures and binds the socket; ends the process with status 1 on
// any failure.
void vek_init_socket();
// Takes one waiting datagram into buf (at least 2048 bytes) and terminates it.
// Returns its length (1 to 2047), 0 when nothing waits, -1 on an error or an
// empty datagram (reported on standard error). The sender becomes the peer.
int vek_socket_getbuf(char *buf);
// Sends text (without its terminator) to the peer; bytes sent, or -1.
int vek_socket_sendbuf(const char *text);
void vek_socket_close();
