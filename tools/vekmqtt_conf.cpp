/*
 * Loads the bridge's TOML file into a typed record and refuses it at the first thing that is
 * wrong. The text is read whole, parsed, and walked table by table through section, which knows
 * the key path and line to blame. A failed check throws conf_error, and vekmqtt_conf_load turns
 * that into one line of text for the caller. Top-level values are read before the daemons, because
 * the checks of a daemon's address need conf.from. Values absent from the file keep the defaults
 * of the record.
 */
#include "vekmqtt_conf.h"

#include "vekerr.h"
#include "vekfd.h"
#include "vekkey.h"
#include "vekwire.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>

namespace {

// 1048576 bytes; a file of exactly this size is still accepted.
constexpr size_t max_conf_size = 1 << 20;

// One failure: the line to blame and the message; thrown only inside this
// file, so that every check is one line.
struct conf_error {
    uint32_t line;
    std::string text;
};

[[noreturn, gnu::format(printf, 3, 4)]] void fail(uint32_t line, const std::string &key,
                                                  const char *fmt, ...) {
    // Longer messages are cut to 511 characters. The key is added outside the buffer, so it is
    // never cut.
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    // Gives texts such as "daemon[0].port: 70000 is not from 1 to 65535"; the file name and line
    // are put in front by vekmqtt_conf_load.
    throw conf_error{line, key + ": " + buf};
}

uint32_t line_of(const toml::node &n) {
    return n.source().begin.line;
}

// A value as it can be shown in an error: bounded, printable.
std::string shown(std::string_view s) {
    std::string out;
    for (const char ch : s.substr(0, 60)) {
        const auto c = static_cast<unsigned char>(ch);
        // The cast matters where char is signed: bytes from 0x80 up would otherwise be negative.
        // They are shown as '?', one for each byte.
        out += c >= 0x20 && c < 0x7f ? ch : '?';
    }
    if (s.size() > 60) out += "...";
    return out;
}

// A table of the file with the path of its key, for messages.
struct section {
    // A reference, not a copy: the parsed root must live as long as any section made from it.
    const toml::table &table;
    std::string key; // "" for the top level
    uint32_t line;

    std::string name(std::string_view k) const {
        // In the section "daemon[0]" the key port becomes "daemon[0].port"; at the top level it
        // stays "port".
        return key.empty() ? std::string(k) : key + "." + std::string(k);
    }

    // Refuses keys that are not in known: a typo would otherwise be ignored.
    void only(std::initializer_list<std::string_view> known) const {
        for (const auto &[k, v] : table) {
            if (std::find(known.begin(), known.end(), k.str()) == known.end())
                fail(line_of(v), name(k.str()), "unknown key");
        }
    }

    const toml::node *find(std::string_view k) const { return table.get(k); }

    // The line of key k where the file holds it, else the table's own line.
    uint32_t line_for(std::string_view k) const {
        const toml::node *n = find(k);
        return n ? line_of(*n) : line;
    }

    // An absent key gives nullopt, so the caller can keep its default, while a wrong type is an
    // error. An empty string counts as present, and callers that cannot use one must test for it.
    std::optional<std::string> text(std::string_view k) const {
        const toml::node *n = find(k);
        if (!n) return std::nullopt;
        if (!n->is_string()) fail(line_of(*n), name(k), "must be a string");
        return std::string(n->as_string()->get());
    }

    std::string required_text(std::string_view k) const {
        auto t = text(k);
        // The key has no line of its own when it is missing, so the table's line is blamed.
        if (!t) fail(line, name(k), "missing");
        return *t;
    }

    std::optional<int64_t> integer(std::string_view k, int64_t min, int64_t max) const {
        const toml::node *n = find(k);
        if (!n) return std::nullopt;
        if (!n->is_integer()) fail(line_of(*n), name(k), "must be an integer");
        const int64_t v = n->as_integer()->get();
        // Both limits are included. Testing the 64-bit value here is what makes the callers'
        // narrowing casts sound: 65536 cast to a 16-bit port would turn into 0.
        if (v < min || v > max)
            fail(line_of(*n), name(k), "%lld is not from %lld to %lld", static_cast<long long>(v),
                 static_cast<long long>(min), static_cast<long long>(max));
        return v;
    }

    // Seconds, whole or with a fraction, as milliseconds.
    std::optional<std::chrono::milliseconds> seconds(std::string_view k, double min,
                                                     double max) const {
        const toml::node *n = find(k);
        if (!n) return std::nullopt;
        double v = 0;
        if (n->is_integer())
            v = static_cast<double>(n->as_integer()->get());
        else if (n->is_floating_point())
            v = n->as_floating_point()->get();
        else
            fail(line_of(*n), name(k), "must be a number of seconds");
        // Written as a negated "in range" because TOML allows nan, for which every comparison is
        // false; v < min || v > max would let it through.
        if (!(v >= min && v <= max)) fail(line_of(*n), name(k), "is not from %g to %g s", min, max);
        // Rounds to the nearest millisecond: 0.25 becomes 250 and 0.0104 becomes 10.
        return std::chrono::milliseconds(std::llround(v * 1000));
    }

    section sub(std::string_view k, bool required) const {
        const toml::node *n = find(k);
        if (!n) {
            if (required) fail(line, name(k), "missing");
            // Static because the section returned holds a reference to it. An absent optional
            // table then reads as an empty one, and all its lookups find nothing.
            static const toml::table empty;
            return {empty, name(k), line};
        }
        if (!n->is_table()) fail(line_of(*n), name(k), "must be a table");
        return {*n->as_table(), name(k), line_of(*n)};
    }
};

// Server and device names go into topics and Home Assistant's ids, which
// take letters, digits, '_' and '-'; the daemon splits the address at '-'.
void check_name(const std::string &value, const std::string &key, uint32_t line) {
    if (value.empty() || value.size() > 64)
        fail(line, key, "'%s' must have 1 to 64 characters", shown(value).c_str());
    for (const char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        // Spelled out rather than left to isalnum, whose answer depends on the locale. '-' is
        // refused because it separates the parts of the address.
        const bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok)
            fail(line, key, "'%s' may hold only letters, digits and '_'", shown(value).c_str());
    }
}

// A topic level or prefix: MQTT's wildcards and empty levels are refused.
void check_topic(const std::string &value, const std::string &key, uint32_t line) {
    // A slash at either end makes an empty level just as "//" does: "home/vek" passes, while
    // "/home", "home/" and "home//vek" do not. The length 3 is needed to get the NUL into the set
    // of refused characters; without it the string would end before the NUL.
    if (value.empty() || value.front() == '/' || value.back() == '/' ||
        value.find("//") != std::string::npos ||
        value.find_first_of(std::string("+#\0", 3)) != std::string::npos)
        fail(line, key, "'%s' is not a topic prefix: no '+', '#' or empty level",
             shown(value).c_str());
}

void check_friendly(const std::string &value, const std::string &key, uint32_t line) {
    if (value.empty() || value.size() > 128) fail(line, key, "must have 1 to 128 characters");
    for (const char ch : value) {
        // Bytes from 0x80 up are let through, so names in UTF-8 are fine; the cast keeps them from
        // looking like control characters where char is signed.
        if (static_cast<unsigned char>(ch) < 0x20) fail(line, key, "holds a control character");
    }
}

// The password: the file's first line. Like a key file, it must not be
// readable by others. Its content is never part of a message.
std::string read_password(const std::string &path, const std::string &key, uint32_t line) {
    const vekfd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) fail(line, key, "%s: cannot open: %s", path.c_str(), strerror(errno));
    struct stat st;
    if (fstat(fd.get(), &st) != 0)
        fail(line, key, "%s: cannot stat: %s", path.c_str(), strerror(errno));
    // Checked on the open file, so the file read is the file checked.
    if ((st.st_mode & (S_IROTH | S_IWOTH)) != 0)
        fail(line, key, "%s: readable or writable by others (mode %04o); chmod o-rw it",
             path.c_str(), static_cast<unsigned>(st.st_mode & 07777));
    std::string text;
    char buf[512];
    for (;;) {
        const ssize_t n = read(fd.get(), buf, sizeof buf);
        // A signal interrupted the read before any data came; it is simply tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail(line, key, "%s: cannot read: %s", path.c_str(), strerror(errno));
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
        // The limit is for the whole file, though just its first line is used. It also ends the
        // loop on a source that never reaches its end.
        if (text.size() > 4096) fail(line, key, "%s: larger than 4096 bytes", path.c_str());
    }
    // Without a newline find gives npos and substr keeps everything. "abc\r\nxyz" becomes "abc":
    // the '\r' of a CRLF line end goes as well, but spaces stay, as they may belong to the
    // password.
    text = text.substr(0, text.find('\n'));
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (text.empty()) fail(line, key, "%s: the first line is empty", path.c_str());
    return text;
}

void read_broker(const section &s, vekmqtt_broker &b) {
    s.only({"host", "port", "client_id", "username", "password_file", "ca_file", "keepalive"});
    if (auto v = s.text("host")) b.host = *v;
    // Tested after the default may have been replaced, so this catches a host that the file sets
    // to an empty string.
    if (b.host.empty()) fail(s.line_for("host"), s.name("host"), "empty");
    if (auto v = s.integer("port", 1, 65535)) b.port = static_cast<uint16_t>(*v);
    if (auto v = s.text("client_id")) b.client_id = *v;
    if (b.client_id.empty() || b.client_id.size() > 64)
        fail(s.line_for("client_id"), s.name("client_id"), "must have 1 to 64 characters");
    if (auto v = s.integer("keepalive", 5, 3600)) b.keepalive = static_cast<int>(*v);
    if (auto v = s.text("username")) b.username = *v;
    if (auto v = s.text("password_file")) {
        const uint32_t line = line_of(*s.find("password_file"));
        // MQTT 3.1.1 does not allow a password without a user name. The username must therefore be
        // read before this point.
        if (b.username.empty()) fail(line, s.name("password_file"), "needs a username");
        b.password_file = *v;
        b.password = read_password(*v, s.name("password_file"), line);
    }
    if (auto v = s.text("ca_file")) {
        // Finds a wrong path at start-up, with the line to blame, instead of at the first connect.
        // The content is not looked at here.
        if (access(v->c_str(), R_OK) != 0)
            fail(line_of(*s.find("ca_file")), s.name("ca_file"), "%s: cannot read: %s", v->c_str(),
                 strerror(errno));
        b.ca_file = *v;
    }
}

// Fills d from one [[daemon]] table. conf must already hold the final from and the earlier
// daemons, but not d itself, which would otherwise clash with its own server name.
void read_daemon(const section &s, const vekmqtt_conf &conf, vekmqtt_daemon &d) {
    s.only({"server", "host", "port", "key_file", "name", "devices"});
    d.server = s.required_text("server");
    check_name(d.server, s.name("server"), s.find("server")->source().begin.line);
    // The server name is part of the topics and of Home Assistant's ids, so two daemons with one
    // name would share them.
    for (const vekmqtt_daemon &other : conf.daemons) {
        if (other.server == d.server)
            fail(line_of(*s.find("server")), s.name("server"),
                 "'%s' is also the server name of an earlier daemon", d.server.c_str());
    }
    if (auto v = s.text("host")) d.host = *v;
    if (d.host.empty()) fail(s.line_for("host"), s.name("host"), "empty");
    if (auto v = s.integer("port", 1, 65535)) d.port = static_cast<uint16_t>(*v);
    // Without a name the server name is shown. line_for then gives the table's line for any
    // complaint.
    d.name = s.text("name").value_or(d.server);
    check_friendly(d.name, s.name("name"), s.line_for("name"));

    // Used as it is when there is no key_file; otherwise vekkey_load writes the file's key over
    // it.
    d.key = vekhash_builtin_key;
    if (auto v = s.text("key_file")) {
        vekerr err;
        if (!vekkey_load(v->c_str(), &d.key, &err))
            fail(line_of(*s.find("key_file")), s.name("key_file"), "%s", err.text);
        d.key_file = *v;
    }

    const section devices = s.sub("devices", false);
    for (const auto &[k, v] : devices.table) {
        const std::string key = devices.name(k.str());
        check_name(std::string(k.str()), key, line_of(v));
        if (!v.is_string()) fail(line_of(v), key, "must be a string: the name to show");
        d.devices.push_back({std::string(k.str()), std::string(v.as_string()->get())});
        check_friendly(d.devices.back().friendly, key, line_of(v));
    }
    // No devices table at all means all of vekwire_devices, shown under their own names. A table
    // that is present but empty adds nothing and fails at the next check.
    if (!s.find("devices")) {
        for (const char *name : vekwire_devices) d.devices.push_back({name, name});
    }
    if (d.devices.empty()) fail(devices.line, devices.key, "names no device");
    for (const vekmqtt_device &dev : d.devices) {
        // from-server-device-command must reach the daemon whole.
        const size_t len = conf.from.size() + d.server.size() + dev.name.size() + 4 + 3;
        if (len >= VEKWIRE_TOKEN_MAX)
            fail(devices.line_for(dev.name), devices.name(dev.name),
                 "the address %s-%s-%s-PING is too long", conf.from.c_str(), d.server.c_str(),
                 dev.name.c_str());
    }
}

void read_conf(const toml::table &root, vekmqtt_conf &conf) {
    const section top{root, "", 1};
    top.only({"poll_interval", "timeout", "missed_replies", "topic_prefix", "discovery_prefix",
              "from", "broker", "daemon"});
    if (auto v = top.seconds("poll_interval", 0.1, 3600)) conf.poll_interval = *v;
    if (auto v = top.seconds("timeout", 0.01, 60)) conf.timeout = *v;
    // Equal values are allowed. As the timeout is never longer, a poll's deadline has come by the
    // time the next poll is due, and vekmqtt_bridge can end it first. A file that sets just
    // poll_interval = 0.5 fails here against the default timeout of 1 s.
    if (conf.timeout > conf.poll_interval) {
        // Blame a key the file holds: poll_interval when timeout is at its default.
        if (top.find("timeout"))
            fail(top.line_for("timeout"), "timeout", "is longer than poll_interval");
        fail(top.line_for("poll_interval"), "poll_interval", "is shorter than timeout (%g s)",
             static_cast<double>(conf.timeout.count()) / 1000);
    }
    if (auto v = top.integer("missed_replies", 1, 100)) conf.missed_replies = static_cast<int>(*v);
    if (auto v = top.text("topic_prefix")) conf.topic_prefix = *v;
    // The default is checked as well, which does no harm and spares a second branch.
    check_topic(conf.topic_prefix, "topic_prefix", top.line_for("topic_prefix"));
    if (auto v = top.text("discovery_prefix")) conf.discovery_prefix = *v;
    check_topic(conf.discovery_prefix, "discovery_prefix", top.line_for("discovery_prefix"));
    if (auto v = top.text("from")) conf.from = *v;
    check_name(conf.from, "from", top.line_for("from"));

    read_broker(top.sub("broker", false), conf.broker);

    const toml::node *daemons = top.find("daemon");
    if (!daemons) fail(1, "daemon", "missing: name at least one daemon in a [[daemon]] table");
    // A plain [daemon] table is refused too, so the loop below can treat each element as a table.
    if (!daemons->is_array_of_tables())
        fail(line_of(*daemons), "daemon", "must be tables: [[daemon]]");
    const toml::array &list = *daemons->as_array();
    for (size_t i = 0; i < list.size(); ++i) {
        const section s{*list[i].as_table(), "daemon[" + std::to_string(i) + "]", line_of(list[i])};
        vekmqtt_daemon d;
        read_daemon(s, conf, d);
        // Added only after it passed its checks, so the next daemon is compared with complete
        // records.
        conf.daemons.push_back(std::move(d));
    }
}

// Returns true at the end of the file with all of it in text. On failure text may hold a part,
// which the caller drops.
bool read_text(const std::string &path, std::string *text, vekerr *err) {
    const vekfd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) return vekerr_set(err, "%s: cannot open: %s", path.c_str(), strerror(errno));
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return vekerr_set(err, "%s: cannot read: %s", path.c_str(), strerror(errno));
        if (n == 0) return true;
        text->append(buf, static_cast<size_t>(n));
        if (text->size() > max_conf_size)
            return vekerr_set(err, "%s: larger than 1 MiB", path.c_str());
    }
}

} // namespace

bool vekmqtt_conf_load(const std::string &path, vekmqtt_conf *out, vekerr *err) {
    std::string text;
    if (!read_text(path, &text, err)) return false;
    try {
        const toml::table root = toml::parse(text, path);
        // Filled as a local and moved to out at the very end, so a failed load leaves *out
        // untouched.
        vekmqtt_conf conf;
        read_conf(root, conf);
        *out = std::move(conf);
        return true;
    } catch (const toml::parse_error &e) {
        const std::string_view what = e.description();
        // The description is a string_view, which need not end in a NUL, hence the explicit
        // length.
        return vekerr_set(err, "%s:%u: %.*s", path.c_str(), e.source().begin.line,
                          static_cast<int>(what.size()), what.data());
    } catch (const conf_error &e) {
        return vekerr_set(err, "%s:%u: %s", path.c_str(), e.line, e.text.c_str());
    }
}
