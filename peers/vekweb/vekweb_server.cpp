/*
 * Two independent start-up steps: one turns a numeric address and a port into a listening socket,
 * the other starts and at once stops a throwaway libmicrohttpd daemon to learn whether a
 * certificate and key are accepted. Both report failure as text in err, the first with an empty
 * vekfd, the second with false. The daemon's log callback collects the library's reason, since a
 * failed start itself yields only null.
 */
#include "vekweb_server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <microhttpd.h>
#include <netinet/in.h>
#include <string_view>
#include <sys/socket.h>

vekfd vekweb_server_listen(const std::string &address, uint16_t port, vekerr *err) {
    sockaddr_in a4{};
    sockaddr_in6 a6{};
    const sockaddr *addr = nullptr;
    socklen_t len = 0;
    // inet_pton takes numeric text only, so a host name such as localhost fails both tests and
    // ends in the error branch without a lookup.
    if (inet_pton(AF_INET, address.c_str(), &a4.sin_addr) == 1) {
        a4.sin_family = AF_INET;
        a4.sin_port = htons(port);
        addr = reinterpret_cast<const sockaddr *>(&a4);
        len = sizeof a4;
    } else if (inet_pton(AF_INET6, address.c_str(), &a6.sin6_addr) == 1) {
        a6.sin6_family = AF_INET6;
        a6.sin6_port = htons(port);
        addr = reinterpret_cast<const sockaddr *>(&a6);
        len = sizeof a6;
    } else {
        vekerr_set(err, "'%s' is not a numeric IPv4 or IPv6 address", address.c_str());
        return {};
    }
    vekfd fd(socket(addr->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    const int on = 1, off = 0;
    // The chain stops at the first failing call, so errno still holds that call's reason below.
    // Both options come before bind because they affect what it accepts.
    if (!fd || setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        (addr->sa_family == AF_INET6 &&
         setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) ||
        bind(fd.get(), addr, len) != 0 || listen(fd.get(), SOMAXCONN) != 0) {
        vekerr_set(err, "%s", strerror(errno));
        return {};
    }
    return fd;
}

namespace {

// The library's first message, without its line end and full stop.
__attribute__((format(printf, 2, 0))) void keep_first(void *cls, const char *fmt, va_list ap) {
    auto *reason = static_cast<std::string *>(cls);
    // A non-empty string means a message is already kept, so later ones cannot overwrite it.
    if (!reason->empty()) return;
    char line[256];
    vsnprintf(line, sizeof line, fmt, ap);
    std::string_view text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '.')) text.remove_suffix(1);
    reason->assign(text);
}

MHD_Result refuse(void *, MHD_Connection *, const char *, const char *, const char *, const char *,
                  size_t *, void **) {
    return MHD_NO;
}

} // namespace

bool vekweb_server_tls_check(const std::string &cert, const std::string &key, vekerr *err) {
    if (MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES)
        return vekerr_set(err, "this libmicrohttpd has no HTTPS");
    // A server without a socket: the credentials are set up as for the real one.
    std::string reason;
    // The logger comes before the key and certificate because the library handles its options in
    // order. It writes to reason, which outlives the daemon.
    MHD_Daemon *d = MHD_start_daemon(MHD_USE_NO_LISTEN_SOCKET | MHD_USE_TLS | MHD_USE_ERROR_LOG, 0,
                                     nullptr, nullptr, refuse, nullptr, MHD_OPTION_EXTERNAL_LOGGER,
                                     keep_first, &reason, MHD_OPTION_HTTPS_MEM_KEY, key.c_str(),
                                     MHD_OPTION_HTTPS_MEM_CERT, cert.c_str(), MHD_OPTION_END);
    if (!d)
        return vekerr_set(err, "HTTPS cannot start: %s",
                          reason.empty() ? "libmicrohttpd gives no reason" : reason.c_str());
    MHD_stop_daemon(d);
    return true;
}
