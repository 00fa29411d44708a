/*
 * Turns the TOML text into a vekweb_conf and refuses combinations that could not be served. Both
 * entry points fill a fresh configuration through read_conf, which reads the [web] table here and
 * leaves the daemons' tables to vekpoll_conf_read. Reading [web] also opens the files it names, so
 * the result holds the password's hash and the PEM texts beside their paths.
 */
#include "vekweb_conf.h"

#include "vektoml.h"

#include "vekread.h"
#include "vekweb_server.h"

#include <arpa/inet.h>

namespace {

// A certificate or key file whole (PEM), at most 64 KiB; the key closed to
// others. A FIFO or a device there is refused at once, as every file a user
// names.
std::string read_pem(const std::string &path, const std::string &key, uint32_t line, bool secret) {
    std::string text;
    vekerr err;
    if (!vekread_file(path.c_str(), 65536, secret ? vekread_access::secret : vekread_access::any,
                      &text, &err))
        vektoml_fail(line, key, "%s", err.text);
    // Only a rough test that catches a wrong file early; whether the PEM can be used is for
    // vekweb_server_tls_check.
    if (text.find("-----BEGIN") == std::string::npos)
        vektoml_fail(line, key, "%s: not a PEM file", path.c_str());
    return text;
}

void read_web(const vektoml_section &s, vekweb_http &w) {
    // A key newly read below has to be listed here too.
    s.only({"listen", "port", "password_file", "cert_file", "key_file", "session_lifetime",
            "login_failures"});
    // An absent key leaves the default of vekweb_http, here and for the keys below.
    if (auto v = s.text("listen")) w.listen = *v;
    in6_addr a6;
    in_addr a4;
    // Parsed only to test the form; the default goes through it as well. inet_pton looks up no
    // names, so "localhost" fails.
    if (inet_pton(AF_INET, w.listen.c_str(), &a4) != 1 &&
        inet_pton(AF_INET6, w.listen.c_str(), &a6) != 1)
        vektoml_fail(s.line_for("listen"), s.name("listen"),
                     "'%s' is not a numeric IPv4 or IPv6 address", vektoml_shown(w.listen).c_str());
    if (auto v = s.integer("port", 1, 65535)) w.port = static_cast<uint16_t>(*v);
    if (auto v = s.seconds("session_lifetime", 1, 366 * 86400.0)) w.session_lifetime = *v;
    if (auto v = s.integer("login_failures", 1, 1000)) w.login_failures = static_cast<int>(*v);
    if (auto v = s.text("password_file")) {
        w.password_file = *v;
        w.password_hash =
            vektoml_read_secret(*v, s.name("password_file"), s.line_for("password_file"));
        // rfind from position 0 matches at the start only; this is the prefix of the Argon2id
        // hashes that vekweb_auth_hash makes.
        if (w.password_hash.rfind("$argon2id$", 0) != 0)
            vektoml_fail(s.line_for("password_file"), s.name("password_file"),
                         "%s: not a hash made by vekweb --hash-password", v->c_str());
    }
    const auto cert = s.text("cert_file"), key = s.text("key_file");
    // With cert_file alone, the message names key_file as missing but points to the line of
    // cert_file, the one that exists.
    if (cert.has_value() != key.has_value())
        vektoml_fail(s.line_for(cert ? "cert_file" : "key_file"),
                     s.name(cert ? "key_file" : "cert_file"), "missing: HTTPS needs both files");
    if (cert) {
        w.cert_file = *cert;
        w.key_file = *key;
        w.cert = read_pem(*cert, s.name("cert_file"), s.line_for("cert_file"), false);
        w.key = read_pem(*key, s.name("key_file"), s.line_for("key_file"), true);
        // A key of another certificate would stop the start, not the read.
        vekerr err;
        if (!vekweb_server_tls_check(w.cert, w.key, &err))
            vektoml_fail(s.line_for("key_file"), s.name("key_file"), "%s with %s: %s", key->c_str(),
                         cert->c_str(), err.text);
    }
    // The default listen address covers all interfaces, so a configuration with neither listen nor
    // password_file ends here.
    if (w.password_file.empty() && !vekweb_conf_loopback(w.listen))
        vektoml_fail(s.line_for("listen"), s.name("password_file"),
                     "missing: without a password vekweb listens on loopback only (listen = "
                     "\"127.0.0.1\"); make one with vekweb --hash-password");
}

} // namespace

bool vekweb_conf_loopback(const std::string &address) {
    in_addr a4;
    if (inet_pton(AF_INET, address.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
    in6_addr a6;
    // IPv6 has the single loopback ::1. Text that is no numeric address gives false, which
    // loopback_host relies on for host names.
    return inet_pton(AF_INET6, address.c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
}

namespace {

void read_conf(const vektoml_section &top, vekweb_conf &conf) {
    // A copy, so that adding "web" leaves the shared list unchanged.
    std::vector<std::string_view> keys = vekpoll_conf_keys;
    keys.push_back("web");
    top.only(keys);
    read_web(top.sub("web", false), conf.web);
    vekpoll_conf_read(top, conf);
}

} // namespace

bool vekweb_conf_load(const std::string &path, vekweb_conf *out, vekerr *err) {
    // Filled apart from *out, which therefore keeps its old value when loading fails.
    vekweb_conf conf;
    if (!vektoml_load(
            path, [&](const vektoml_section &top) { read_conf(top, conf); }, err))
        return false;
    *out = std::move(conf);
    return true;
}

// Only the main text comes from memory: password, certificate and key files are still read from
// disk.
bool vekweb_conf_parse(std::string_view text, const std::string &path, vekweb_conf *out,
                       vekerr *err) {
    vekweb_conf conf;
    if (!vektoml_parse(
            text, path, [&](const vektoml_section &top) { read_conf(top, conf); }, err))
        return false;
    *out = std::move(conf);
    return true;
}
