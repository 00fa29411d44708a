// The daemon on a MAC key: orders from vekctl, from the Python and Node.js
// peers of docs/protocol.md and from a Python peer of the test's own; what
// it refuses on the wire; the replay guard on by default; no order carried
// out again after a restart, and the first order after it served.
#include "harness.h"
#include "vekhash.h"
#include "vekkey.h"

#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

using namespace sys;

namespace {

const std::string secret_hex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

vekkey mac_key() {
    uint8_t secret[VEKKEY_SECRET_SIZE];
    for (int i = 0; i < VEKKEY_SECRET_SIZE; ++i) secret[i] = static_cast<uint8_t>(i);
    return vekkey_mac(secret);
}

// The first code block of docs/protocol.md in language lang.
std::string doc_block(const std::string &lang) {
    std::ifstream in(VEK_SOURCE_DIR "/docs/protocol.md");
    std::string code, line;
    bool inside = false;
    while (std::getline(in, line)) {
        if (!inside && line == "```" + lang) {
            inside = true;
        } else if (inside && line == "```") {
            return code;
        } else if (inside) {
            code += line + "\n";
        }
    }
    return "";
}

class Mac : public testing::Test {
  protected:
    void SetUp() override {
        key_file = dir.file("key");
        write_file(key_file, "# test key\nhmac-sha256 " + secret_hex + "\n", 0600);
    }

    // The daemon on the MAC key, OUT1's feedback input active.
    void start(std::vector<std::string> env = {}) {
        env.push_back("VEKCTRL_KEY_FILE=" + key_file);
        sim_set(dir, 20, 0);
        d.emplace(dir, std::vector<std::string>{}, std::move(env));
        ASSERT_TRUE(d->wait_ready());
        ASSERT_TRUE(sim_wait(dir, 8, 1));
    }

    // A request sealed with the MAC key, stamped now + offset.
    std::string sealed(const std::string &device, const std::string &command, int64_t offset = 0) {
        const std::string body = request("main", device, command, offset, "test", false);
        std::vector<char> buf(body.begin(), body.end());
        buf.resize(body.size() + 33);
        EXPECT_EQ(vekhash_seal(key, buf.data(), static_cast<int32_t>(buf.size())), HASH_OK);
        return buf.data();
    }

    // A request sealed with the MAC key, stamped at.
    std::string sealed_at(const std::string &device, const std::string &command, time_t at) {
        char buf[VEKWIRE_BUF_SIZE];
        EXPECT_TRUE(vekwire_format_request(key, buf, sizeof buf, "test", "main", device.c_str(),
                                           command.c_str(), static_cast<uint32_t>(at), ++tick));
        return buf;
    }

    // The reply's result and state when it verifies with the MAC key and
    // answers req.
    std::optional<std::string> answer(const std::string &req, const std::string &reply) {
        vekwire_request q;
        vekwire_reply r;
        if (!vekwire_parse_request(key, req.data(), req.size(), &q) ||
            !vekwire_parse_reply(key, reply.data(), reply.size(), &r) || !vekwire_answers(r, q))
            return std::nullopt;
        return std::string(r.result) + " " + r.state;
    }

    std::optional<std::string> send(peer &p, const std::string &req, milliseconds wait = 3s) {
        p.send(req);
        const auto reply = p.recv(wait);
        if (!reply) return std::nullopt;
        const auto a = answer(req, *reply);
        return a ? a : "unverified reply: " + *reply;
    }

    temp_dir dir;
    std::string key_file;
    vekkey key = mac_key();
    uint32_t tick = 0x100;
    std::optional<server> d;
};

TEST_F(Mac, OrdersFromEveryPeer) {
    start();
    const auto ctl = run({bin("vekctl"), "--key", key_file, "main", "OUT1", "ON"}, dir.path());
    EXPECT_EQ(ctl.status, 0) << ctl.err;
    EXPECT_EQ(ctl.out, "done ON\n");
    EXPECT_TRUE(sim_wait(dir, 4, 1));
    const auto env =
        run({bin("vekctl"), "main", "OUT1", "OFF"}, dir.path(), {"VEKCTRL_KEY_FILE=" + key_file});
    EXPECT_EQ(env.out, "done OFF\n") << env.err;

    write_file(dir.file("peer.py"), doc_block("python"));
    write_file(dir.file("peer.js"), doc_block("js"));
    const auto py = run_host({"python3", "peer.py", key_file, "main", "OUT1", "ON"}, dir.path());
    EXPECT_EQ(py.status, 0) << py.err;
    EXPECT_EQ(py.out, "done ON\n");
    EXPECT_TRUE(sim_wait(dir, 4, 1));
    const auto js = run_host({"node", "peer.js", key_file, "main", "OUT1", "OFF"}, dir.path());
    EXPECT_EQ(js.status, 0) << js.err;
    EXPECT_EQ(js.out, "done OFF\n");
    EXPECT_TRUE(sim_wait(dir, 4, 0));

    // A peer of the test's own, from Python's hmac alone: the tag over the
    // body without its surrounding white space, after a blank; the reply's
    // tag follows its body directly.
    const std::string own = R"(
import hashlib, hmac, socket, sys, time
secret = bytes.fromhex(sys.argv[1])
mac = lambda b: hmac.new(secret, b, hashlib.sha256).hexdigest()[:32].encode()
body = b"own command own-main-OUT1-PING %08x-7-" % int(time.time())
body = body.replace(b"own command", b"vekctrl command", 1)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(3)
s.sendto(b"\t" + body + b" " + mac(body) + b"\r\n", ("127.0.0.1", 1962))
reply = s.recv(4096)
assert len(reply) > 32 and hmac.compare_digest(mac(reply[:-32]), reply[-32:]), reply
print(reply[:-32].decode())
)";
    const auto mine = run_host({"python3", "-c", own, secret_hex}, dir.path());
    EXPECT_EQ(mine.status, 0) << mine.err;
    EXPECT_EQ(mine.out.rfind("vekctrl done own-main-OUT1-PING OFF ", 0), 0u) << mine.out;
    EXPECT_EQ(d->err(), "") << "no warning of the built-in key";
}

TEST_F(Mac, RefusesWhatTheKeyDidNotSeal) {
    start();
    peer p;
    const std::string good = sealed("OUT1", "PING");
    const std::string tag = good.substr(good.size() - 32);
    std::string upper = good;
    for (size_t i = upper.size() - 32; i < upper.size(); ++i)
        upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
    const std::string body = good.substr(0, good.size() - 32);
    const struct {
        const char *what;
        std::string datagram;
    } cases[] = {
        {"a table hash", request("main", "OUT1", "PING")},
        {"the tag one digit short", body + tag.substr(1)},
        {"the tag one digit long", body + "0" + tag},
        {"the tag in capitals", upper},
        {"another body's tag", sealed("OUT2", "PING").substr(0, body.size()) + tag},
        {"no tag", body},
    };
    for (const auto &c : cases) {
        p.send(c.datagram);
        EXPECT_EQ(p.recv(300ms), std::nullopt) << c.what;
    }
    EXPECT_EQ(send(p, good), "done OFF") << "still answering";
    const auto out = d->out();
    EXPECT_EQ(occurrences(out, "*** FAILED HASH"), std::size(cases)) << out;
}

TEST_F(Mac, ReplayGuardIsOnByDefault) {
    start();
    peer p;
    const std::string on = sealed("OUT1", "ON");
    p.send(on);
    const auto first = p.recv();
    ASSERT_TRUE(first);
    EXPECT_EQ(answer(on, *first), "done ON");
    ASSERT_TRUE(sim_wait(dir, 4, 1));
    ASSERT_EQ(send(p, sealed("OUT1", "OFF")), "done OFF");
    ASSERT_TRUE(sim_wait(dir, 4, 0));

    p.send(on); // captured and sent again
    EXPECT_EQ(p.recv(), first) << "the first reply, byte for byte";
    EXPECT_FALSE(sim_wait(dir, 4, 1, 300ms)) << "not carried out again";
    EXPECT_NE(d->out().find(" *** REPEAT of an accepted request"), std::string::npos);
}

TEST_F(Mac, ReplayGuardOffIsHonoured) {
    start({"VEKCTRL_REPLAY_GUARD=off"});
    peer p;
    const std::string on = sealed("OUT1", "ON");
    ASSERT_EQ(send(p, on), "done ON");
    ASSERT_EQ(send(p, sealed("OUT1", "OFF")), "done OFF");
    ASSERT_TRUE(sim_wait(dir, 4, 0));
    EXPECT_EQ(send(p, on), "done ON") << "carried out again, as set";
    EXPECT_TRUE(sim_wait(dir, 4, 1));
}

// A restart, by SIGTERM or by a crash (SIGKILL), loses none of the replay
// guard's records: an order accepted before it, whatever its date, is
// answered again with its first reply and not carried out again; orders
// first sent after it are carried out at once, the very first too, dated in
// the second the daemon started or not.
TEST_F(Mac, ARestartCarriesNoOrderOutTwiceAndServesTheFirst) {
    const struct {
        const char *what;
        int64_t date; // from the second of the restart
        const char *device;
        unsigned pin;
    } rows[] = {
        {"dated before the start second", -30, "OUT1", 4},
        {"dated in the start second", 0, "OUT2", 5},
        {"dated after it", 1, "OUT3", 6},
        {"dated 30 s ahead", 30, "OUT4", 7},
    };
    for (const int sig : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(sig == SIGTERM ? "restarted after SIGTERM" : "restarted after SIGKILL");
        std::remove(dir.file("vekctrl.replay").c_str());
        start();
        // Every device's feedback input active, so that each answers.
        for (unsigned input = 21; input <= 23; ++input) sim_set(dir, input, 0);
        for (unsigned indicator = 9; indicator <= 11; ++indicator)
            ASSERT_TRUE(sim_wait(dir, indicator, 1));
        peer p;
        const time_t restart = time(nullptr) + 2;
        std::vector<std::string> captured, first;
        for (const auto &r : rows) {
            captured.push_back(sealed_at(r.device, "ON", restart + r.date));
            p.send(captured.back());
            first.push_back(p.recv().value_or("no reply"));
            EXPECT_EQ(answer(captured.back(), first.back()), "done ON") << r.what;
            EXPECT_TRUE(sim_wait(dir, r.pin, 1)) << r.what;
        }
        ASSERT_EQ(::kill(d->pid(), sig), 0);
        ASSERT_TRUE(d->wait_exit());
        d.reset();
        while (time(nullptr) < restart) std::this_thread::sleep_for(10ms);

        start(); // every output starts off
        for (const auto &r : rows) {
            SCOPED_TRACE(r.what);
            EXPECT_EQ(send(p, sealed_at(r.device, "PING", restart + r.date)), "done OFF")
                << "a new order, sent first after the restart";
        }
        for (size_t i = 0; i < std::size(rows); ++i) {
            SCOPED_TRACE(rows[i].what);
            p.send(captured[i]);
            EXPECT_EQ(p.recv(), first[i]) << "the first reply, byte for byte";
        }
        std::this_thread::sleep_for(200ms);
        for (const auto &r : rows)
            EXPECT_EQ(sim_get(dir, r.pin), 0) << r.what << ": carried out again";
        EXPECT_EQ(occurrences(d->out(), " *** REPEAT of an accepted request: not carried out "
                                        "again; its reply sent again"),
                  std::size(rows))
            << d->out();
        d.reset();
    }
}

// A REBOOT captured and sent again once the daemon is back must not reboot
// a second time, though dated ahead of the daemon's clock (a peer's clock
// 30 s fast); the first order after the start is carried out at once.
TEST_F(Mac, ACapturedRebootRunsOnce) {
    const std::string box = dir.file("reboot-box");
    write_file(box, "#!/bin/sh\necho reboot >> reboots\n", 0755);
    const std::string env = "VEKCTRL_REBOOT_COMMAND=" + box;
    start({env});
    peer p;
    const std::string reboot = sealed("global", "REBOOT", 30);
    p.send(reboot);
    const auto first = p.recv();
    ASSERT_TRUE(first);
    ASSERT_EQ(answer(reboot, *first), "done NA");
    ASSERT_EQ(d->wait_exit(), 0);
    ASSERT_EQ(read_file(dir.file("reboots")), "reboot\n");

    d.reset();
    start({env});
    EXPECT_EQ(send(p, sealed("OUT1", "PING")), "done OFF");
    std::this_thread::sleep_for(1s); // past the start second too
    p.send(reboot);
    EXPECT_EQ(p.recv(), first);
    EXPECT_FALSE(d->wait_exit(500ms)) << "stopped for the REBOOT again";
    EXPECT_EQ(read_file(dir.file("reboots")), "reboot\n");
    EXPECT_NE(d->out().find(" *** REPEAT of an accepted request"), std::string::npos);
}

TEST_F(Mac, BadKeyFileEndsStartUpWithoutShowingTheSecret) {
    const std::string short_secret = secret_hex.substr(0, 62);
    write_file(key_file, "hmac-sha256 " + short_secret + "\n", 0600);
    const auto r =
        run({bin("vekctrl")}, dir.path(), {"VEKCTRL_GPIO=sim", "VEKCTRL_KEY_FILE=" + key_file});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
    EXPECT_NE(r.err.find(key_file + ":1: the secret is not 64"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(short_secret.substr(0, 8)), std::string::npos) << r.err;
    const auto ctl = run({bin("vekctl"), "--key", key_file, "main", "OUT1", "PING"}, dir.path());
    EXPECT_EQ(ctl.status, 2);
    EXPECT_EQ(ctl.err.find(short_secret.substr(0, 8)), std::string::npos) << ctl.err;
}

} // namespace
