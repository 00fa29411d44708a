// vekctl against the real daemon on the simulated GPIO, and against a fake
// daemon played by the test where a case needs datagrams the daemon never
// sends.
#include "harness.h"
#include "vekerr.h"
#include "vekhash.h"
#include "vekkey.h"
#include "vektable.h"

#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>

using namespace sys;

namespace {

using table = std::vector<std::vector<std::string>>;

// The lines of a text, each split into its words.
table words(const std::string &text) {
    // Splitting drops the column padding, so a comparison with a table checks the cells and their
    // order but not the alignment. A blank line gives an empty row, and a cell such as "ON (90 s
    // left)" becomes four words.
    table t;
    for (const std::string &line : lines(text)) {
        std::istringstream in(line);
        t.emplace_back();
        for (std::string w; in >> w;) t.back().push_back(w);
    }
    return t;
}

// The reply the daemon would send to request (a datagram as sent).
std::string reply_to(const std::string &request, const std::string &result,
                     const std::string &state) {
    // The request must hold at least four tokens, the fourth with the four hash characters at its
    // end; protocol and code are read just to get past them.
    std::istringstream in(request);
    std::string protocol, code, addr, time;
    in >> protocol >> code >> addr >> time;
    time.resize(time.size() - 4); // the hash follows the time token directly
    // Address and time are echoed from the request, since a client can tell by them which request
    // is answered. Result and state must each be free of white space, or the tokens after them
    // would shift.
    return with_hash("vekctrl " + result + " " + addr + " " + state + " " + time);
}

// Counts from 1, so token 3 of a request is its address, such as vekctl-main-OUT1-PING. Where the
// datagram has fewer than n words the last one comes back, because a failed extraction leaves t as
// it was.
std::string token(const std::string &datagram, int n) {
    std::istringstream in(datagram);
    std::string t;
    for (int i = 0; i < n; ++i) in >> t;
    return t;
}

std::string port_of(const peer &p) {
    return std::to_string(p.port());
}

// A run on its own thread; get() waits for its result. Not std::async: the
// armv6 build's C++ library, built for ARMv5, lacks the futex wait that
// <future> uses when compiled for ARMv6.
class background_run {
  public:
    // The thread writes through this into r_, so the object must stay where it was built until the
    // join.
    explicit background_run(std::function<run_result()> f) : thread_([this, f] { r_ = f(); }) {}
    // Deleting the move also removes the copy. vekctl_async can still return one by value, because
    // the returned temporary is built directly in the caller's variable.
    background_run(background_run &&) = delete;
    // A failed ASSERT leaves a test before get() is called; destroying a thread that is still
    // joinable would then end the whole test program through std::terminate. The price is that
    // leaving the scope waits until the run is over.
    ~background_run() {
        if (thread_.joinable()) thread_.join();
    }
    run_result get() {
        // To be called once: a second join throws, as the thread is no longer joinable. The join
        // also puts the thread's write of r_ before the read below.
        thread_.join();
        return r_;
    }

  private:
    run_result r_{};
    std::thread thread_; // last, so r_ exists when it starts
};

// Base of all the tests here. Those that need the daemon call start(); the others leave d empty
// and play the daemon with a peer, or have nothing listening at all. The exit statuses they check
// are 0 for an answer of done, 1 for another answer or one that cannot be used, 2 for bad usage
// and 3 for no valid reply.
class Vekctl : public testing::Test {
  protected:
    // The daemon, with the feedback inputs on the given GPIOs active.
    void start(std::vector<unsigned> active = {}, std::vector<std::string> env = {}) {
        // Level 0 is the active one for a feedback input, while its indicator shows active as 1.
        // The inputs are set before the daemon starts, so it finds them active from the beginning.
        for (unsigned g : active) sim_set(dir, g, 0);
        d.emplace(dir, std::vector<std::string>{}, std::move(env));
        // A failed ASSERT returns from this helper and not from the test that called it. It also
        // needs a void function, which is why start and wait_indicator return nothing.
        ASSERT_TRUE(d->wait_ready());
        for (unsigned g : active) wait_indicator(g);
    }

    // Waits until the indicator of the feedback input on gpio shows it active.
    void wait_indicator(unsigned gpio) {
        // In the default table io_gpio[2] is the feedback input and io_gpio[3] its indicator. A
        // GPIO that is no feedback input there matches no row, and the call returns at once
        // without waiting.
        for (const vektable_device &t : vektable_default)
            if (static_cast<unsigned>(t.io_gpio[2]) == gpio) {
                ASSERT_TRUE(sim_wait(dir, static_cast<unsigned>(t.io_gpio[3]), 1)) << gpio;
            }
    }

    // Runs the program to its end before returning, so a test that must answer in between needs
    // vekctl_async. args is a copy, which lets the program's path be put in front of it.
    run_result vekctl(std::vector<std::string> args, std::vector<std::string> env = {}) {
        args.insert(args.begin(), bin("vekctl"));
        return run(args, dir.path(), env, 20s);
    }

    // vekctl run on its own thread, while the test plays the daemon.
    background_run vekctl_async(std::vector<std::string> args) {
        // args is captured by value because this function returns while the thread may still be
        // reading it. The fixture is captured by pointer, which holds as the run is a local of the
        // test and is joined before the fixture goes.
        return background_run([this, args] { return vekctl(args); });
    }

    // A key from vekctl keygen, in a file of mode 0600.
    std::string make_key(const std::string &name) {
        const auto made = vekctl({"keygen"});
        // EXPECT rather than ASSERT, since a function that returns a value cannot use ASSERT's
        // bare return.
        EXPECT_EQ(made.status, 0) << made.err;
        write_file(dir.file(name), made.out, 0600);
        return dir.file(name);
    }

    // Declared before the daemon and therefore destroyed after it, so the daemon never outlives
    // the directory it works on.
    temp_dir dir;
    std::optional<server> d;
};

TEST_F(Vekctl, PingAnswersDoneOffOnlyWhileTheFeedbackIsActive) {
    start();
    auto r = vekctl({"main", "OUT1", "PING"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "ERR2 UNDEFINED\n");
    EXPECT_EQ(r.err, "");

    sim_set(dir, 20, 0);
    // The indicator is the sign that the daemon has taken in the new level; a PING sent right
    // after sim_set could still be answered ERR2.
    wait_indicator(20);
    r = vekctl({"main", "OUT1", "PING"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "done OFF\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(Vekctl, OrdersSwitchTheOutputAndStopTheDaemon) {
    start({20});
    struct step {
        std::string device, command, out;
        int status;
        int gpio4; // the level OUT1's output then reaches, or -1
    };
    // The steps share one daemon and build on each other: the first PING answers ON because of the
    // order before it. ERR1 comes for a device not in the table, ERR3 for a command the device
    // does not take, lower case included. SHUTDOWN has to be last, as nothing would answer after
    // it.
    const std::vector<step> steps = {
        {"OUT1", "ON", "done ON\n", 0, 1},          {"OUT1", "PING", "done ON\n", 0, 1},
        {"OUT1", "OFF", "done OFF\n", 0, 0},        {"OUT5", "PING", "ERR1 UNDEFINED\n", 1, -1},
        {"OUT1", "on", "ERR3 UNDEFINED\n", 1, -1},  {"global", "PING", "ERR3 NA\n", 1, -1},
        {"global", "SHUTDOWN", "done NA\n", 0, -1},
    };
    for (const step &s : steps) {
        const auto r = vekctl({"main", s.device, s.command});
        EXPECT_EQ(r.status, s.status) << s.device << " " << s.command;
        EXPECT_EQ(r.out, s.out) << s.device << " " << s.command;
        EXPECT_EQ(r.err, "") << s.device << " " << s.command;
        if (s.gpio4 >= 0) {
            EXPECT_TRUE(sim_wait(dir, 4, s.gpio4)) << s.command;
        }
    }
    // The reply alone does not show that the daemon stopped; its exit with status 0 does.
    EXPECT_EQ(d->wait_exit(), 0);
}

// status's table: a row for every device of the default table, in its order.
table status_table(const std::function<std::vector<std::string>(const vektable_device &)> &row) {
    table t{{"device", "result", "state"}};
    for (const vektable_device &d : vektable_default) {
        t.push_back({d.name});
        // The vector row() returns lives until the loop ends, so its cells can be moved out.
        for (std::string &cell : row(d)) t.back().push_back(std::move(cell));
    }
    return t;
}

TEST_F(Vekctl, StatusPingsEveryDevice) {
    // Every other device's feedback active; the first device switched on.
    std::vector<unsigned> active, inactive;
    // With the default table's OUT1 to OUT4, indexes 0 and 2 make OUT1 and OUT3 active, and OUT2
    // and OUT4 inactive.
    for (int i = 0; i < vektable_default.count; ++i)
        (i % 2 == 0 ? active : inactive)
            .push_back(static_cast<unsigned>(vektable_default.devices[i].io_gpio[2]));
    const std::string first = vektable_default.devices[0].name;
    // Reads active by reference, so the same function describes both tables: once the inactive
    // GPIOs are appended to active below, no row gives ERR2 any more.
    auto row = [&](const vektable_device &t) -> std::vector<std::string> {
        if (std::find(active.begin(), active.end(), static_cast<unsigned>(t.io_gpio[2])) ==
            active.end())
            return {"ERR2", "UNDEFINED"};
        return {"done", t.name == first ? "ON" : "OFF"};
    };
    start(active);
    ASSERT_EQ(vekctl({"main", first, "ON"}).out, "done ON\n");
    auto r = vekctl({"status", "main"});
    // One device's error is enough for status 1, even though the table is complete and other rows
    // say done.
    EXPECT_EQ(r.status, 1) << "some device answers an error";
    EXPECT_EQ(words(r.out), status_table(row));
    EXPECT_EQ(r.err, "");

    for (const unsigned gpio : inactive) sim_set(dir, gpio, 0);
    // A loop of its own after all inputs are set, so the waits overlap; by its end the daemon has
    // seen every input that was changed.
    for (const unsigned gpio : inactive) wait_indicator(gpio);
    active.insert(active.end(), inactive.begin(), inactive.end());
    r = vekctl({"status", "main"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(words(r.out), status_table(row));
}

TEST_F(Vekctl, StatusWithoutRepliesShowsNoneAndExitsThree) {
    // Its port is open but nobody answers, so vekctl runs into its timeout instead of being told
    // that the port is unreachable. The requests stay queued in the socket, which is why they can
    // be read after vekctl has ended and no thread is needed.
    peer silent;
    std::vector<std::string> args = {"--timeout",     "0.3",    "--port",
                                     port_of(silent), "status", "main"};
    // With names given, status sends its PINGs directly and does not ask for the daemon's table
    // first.
    for (const vektable_device &t : vektable_default) args.emplace_back(t.name);
    const auto r = vekctl(args);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(words(r.out), status_table([](const vektable_device &) {
                  return std::vector<std::string>{"-", "-"};
              }));
    // Builds "OUT1, OUT2, OUT3, OUT4", as the message lists all the silent devices in one line.
    std::string all;
    for (const vektable_device &t : vektable_default)
        all += (all.empty() ? "" : ", ") + std::string(t.name);
    EXPECT_NE(r.err.find("no valid reply for " + all), std::string::npos) << r.err;
    for (const vektable_device &t : vektable_default) {
        const auto req = silent.recv(1s);
        ASSERT_TRUE(req) << t.name;
        EXPECT_EQ(token(*req, 3), std::string("vekctl-main-") + t.name + "-PING");
    }
}

// Without device names status asks the daemon's table first: with no reply
// to that there is no table to show.
TEST_F(Vekctl, StatusWithoutNamesAndWithoutAReplyExitsThree) {
    peer silent;
    const auto r = vekctl({"--timeout", "0.3", "--port", port_of(silent), "status", "main"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("main global DEVICES: no valid reply"), std::string::npos) << r.err;
    const auto req = silent.recv(1s);
    ASSERT_TRUE(req);
    EXPECT_EQ(token(*req, 3), "vekctl-main-global-DEVICES");
    // Without the table there is nobody to ping: the DEVICES request must have been the only
    // datagram.
    EXPECT_EQ(silent.recv(100ms), std::nullopt);
}

// The orders beyond the basic ones, and status of the daemon's own table
// with the time left of a device on for a time.
TEST_F(Vekctl, ToggleOnForATimeAndTheDaemonsOwnTable) {
    start({}, {"VEKCTRL_DEVICES=PUMP:17,GATE:18:19,UP:22,A_LONGER_NAME_OF_A_DEVICE:23",
               "VEKCTRL_PULSE=GATE:500", "VEKCTRL_INTERLOCK=UP+A_LONGER_NAME_OF_A_DEVICE"});
    sim_set(dir, 19, 0); // GATE's feedback active
    // wait_indicator knows just the GPIOs of the default table, so for GATE there is nothing to
    // wait on and a fixed pause gives the daemon time to notice the input.
    std::this_thread::sleep_for(100ms);
    struct step {
        std::vector<std::string> args;
        std::string out;
    };
    // The order matters: the two TOGGLEs bring PUMP back to off, then 1m30s leaves 90 s for STATE
    // to report. UP comes last because its single second must still be running when status is
    // asked below. The two uses of --for also cover both spellings and a place before or after the
    // arguments.
    const std::vector<step> steps = {
        {{"main", "PUMP", "TOGGLE"}, "done ON\n"},
        {{"main", "PUMP", "TOGGLE"}, "done OFF\n"},
        {{"main", "PUMP", "ON", "--for", "1m30s"}, "done ON\n"},
        {{"main", "PUMP", "STATE"}, "done ON:90\n"},
        {{"--for=1", "main", "UP", "ON"}, "done ON\n"},
    };
    for (const step &st : steps) {
        const auto r = vekctl(st.args);
        EXPECT_EQ(r.status, 0) << st.args[2];
        EXPECT_EQ(r.out, st.out) << st.args[2];
        EXPECT_EQ(r.err, "") << st.args[2];
    }
    auto r = vekctl({"status", "main"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(words(r.out), (table{{"device", "result", "state"},
                                   {"PUMP", "done", "ON", "(90", "s", "left)"},
                                   {"GATE", "done", "OFF"},
                                   {"UP", "done", "ON", "(1", "s", "left)"},
                                   {"A_LONGER_NAME_OF_A_DEVICE", "done", "OFF"}}))
        << r.out;
    // words() has dropped the padding, so the width is checked on the raw text. The longest name,
    // 25 characters, is followed by a single space, while "done" is padded with four.
    EXPECT_NE(r.out.find("\nA_LONGER_NAME_OF_A_DEVICE done    OFF\n"), std::string::npos)
        << "the names' column as wide as the longest: " << r.out;
    // The wait of 3 s leaves room beyond the 1 s UP was switched on for; no OFF is sent, so the
    // level can fall only by the daemon's own timer.
    EXPECT_TRUE(sim_wait(dir, 22, 0, 3s)) << "UP off by itself";
    // The two devices joined in the interlock share group 1. GATE's pulse, "500 ms", takes two
    // cells after the split.
    r = vekctl({"devices", "main"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(words(r.out), (table{{"device", "kind", "feedback", "pulse", "group", "button"},
                                   {"PUMP", "switch", "-", "-", "-", "-"},
                                   {"GATE", "switch", "yes", "500", "ms", "-", "-"},
                                   {"UP", "switch", "-", "-", "1", "-"},
                                   {"A_LONGER_NAME_OF_A_DEVICE", "switch", "-", "-", "1", "-"}}))
        << r.out;
}

// --for's durations as the daemon gets them.
TEST_F(Vekctl, ForSendsOnForItsSeconds) {
    peer fake;
    // The duration travels inside the command as whole seconds: 1h30m is 3600 + 1800, so ON:5400.
    // A number without a unit counts as seconds, a zero part as in 1h0m1s is allowed, and 24h, or
    // 86400 s, is the longest accepted.
    const struct {
        const char *duration, *command;
    } cases[] = {{"1", "ON:1"},         {"90", "ON:90"},     {"90s", "ON:90"},
                 {"10m", "ON:600"},     {"2h", "ON:7200"},   {"1h30m", "ON:5400"},
                 {"1h0m1s", "ON:3601"}, {"24h", "ON:86400"}, {"86400s", "ON:86400"}};
    for (const auto &c : cases) {
        auto client =
            vekctl_async({"--port", port_of(fake), "main", "PUMP", "ON", "--for", c.duration});
        // recv stores the client's port here, and the reply has to go back to it.
        uint16_t to = 0;
        const auto req = fake.recv(10s, &to);
        ASSERT_TRUE(req) << c.duration;
        EXPECT_EQ(token(*req, 3), std::string("vekctl-main-PUMP-") + c.command);
        fake.send(reply_to(*req, "done", "ON"), to);
        const auto r = client.get();
        EXPECT_EQ(r.status, 0) << c.duration;
        EXPECT_EQ(r.out, "done ON\n") << c.duration;
    }
}

// A daemon from before DEVICES answers it ERR3: status falls back to PING
// to the default table, and says so; devices says it cannot.
TEST_F(Vekctl, AnOlderDaemonsErr3ToDevices) {
    peer fake;
    {
        // The block around this first run makes sure it has ended before the second one uses the
        // same fake daemon.
        auto client = vekctl_async({"--port", port_of(fake), "status", "main"});
        uint16_t to = 0;
        auto req = fake.recv(10s, &to);
        ASSERT_TRUE(req);
        EXPECT_EQ(token(*req, 3), "vekctl-main-global-DEVICES");
        fake.send(reply_to(*req, "ERR3", "NA"), to);
        // The fallback must ping the default table in its order; a request for another device
        // would fail the address check here.
        for (const vektable_device &t : vektable_default) {
            req = fake.recv(10s, &to);
            ASSERT_TRUE(req) << t.name;
            EXPECT_EQ(token(*req, 3), std::string("vekctl-main-") + t.name + "-PING");
            fake.send(reply_to(*req, "done", "OFF"), to);
        }
        const auto r = client.get();
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(words(r.out), status_table([](const vektable_device &) {
                      return std::vector<std::string>{"done", "OFF"};
                  }));
        // Compared whole, so the note must be the only thing on standard error. It does not make
        // the run a failure: the status above is still 0.
        EXPECT_EQ(r.err, "vekctl: status main: the daemon does not tell its table (ERR3 to "
                         "DEVICES, a daemon from before it): PING to OUT1 to OUT4, the default "
                         "table\n");
    }
    // devices has no fallback, since a default table would not be the daemon's own: the same ERR3
    // gives status 1 and an empty output.
    auto client = vekctl_async({"--port", port_of(fake), "devices", "main"});
    uint16_t to = 0;
    const auto req = fake.recv(10s, &to);
    ASSERT_TRUE(req);
    fake.send(reply_to(*req, "ERR3", "NA"), to);
    const auto r = client.get();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("the daemon does not tell its table"), std::string::npos) << r.err;
}

// A page that is no page, or pages of two tables (a restart between them),
// are refused, never shown.
TEST_F(Vekctl, DevicesRefusesPagesThatDoNotFit) {
    peer fake;
    // A page reads number/count;NAME:kind. "pump" is no kind, so the first case fails as a page.
    // The other refusals are about the sequence: 2/2 where page 1 was asked for, a count going
    // from 2 to 3, and page 1 coming again where page 2 was due.
    const struct {
        std::vector<std::string> pages; // the replies' states, in turn
        const char *says;
    } cases[] = {
        {{"1/1;PUMP:pump"}, "no page of the device table"},
        {{"garbage"}, "no page of the device table"},
        {{"2/2;PUMP:switch"}, "changed while it was read"},
        {{"1/2;PUMP:switch", "2/3;LAMP:switch"}, "changed while it was read"},
        {{"1/2;PUMP:switch", "1/2;LAMP:switch"}, "changed while it was read"},
    };
    for (const auto &c : cases) {
        auto client = vekctl_async({"--port", port_of(fake), "devices", "main"});
        // vekctl asks for one page at a time, so each reply must be preceded by a request of its
        // own.
        for (const std::string &page : c.pages) {
            uint16_t to = 0;
            const auto req = fake.recv(10s, &to);
            ASSERT_TRUE(req) << page;
            fake.send(reply_to(*req, "done", page), to);
        }
        const auto r = client.get();
        EXPECT_EQ(r.status, 1) << c.says;
        // In the last two cases the first page was good, yet nothing of it may be printed: the
        // table is shown whole or not at all.
        EXPECT_EQ(r.out, "") << c.says;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
}

TEST_F(Vekctl, WrongKeyGetsNoValidReply) {
    const std::string other = make_key("other.key");
    start({20});
    const auto r = vekctl({"--key", other, "--timeout", "0.5", "main", "OUT1", "PING"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "");
    // The port is open here, so the message lists likely causes instead of saying that nothing
    // listens.
    EXPECT_EQ(r.err,
              "vekctl: main OUT1 PING: no valid reply from 127.0.0.1 port 1962 within 0.5 s\n"
              "vekctl: likely causes: another key than this one, another server name "
              "than 'main', clocks more than 100 s apart, or nothing listening there\n");

    // Sent with the key the daemon does use. Its answer shows that the silence before came from
    // the key, and the exit it causes lets the daemon's output be read to its end.
    EXPECT_EQ(vekctl({"main", "global", "SHUTDOWN"}).out, "done NA\n");
    EXPECT_EQ(d->wait_exit(), 0);
    EXPECT_NE(d->out().find("*** FAILED HASH"), std::string::npos) << "the request got there";
}

TEST_F(Vekctl, KeygenKeyWorksForTheDaemonAndTheClient) {
    // The harness creates the output file with mode 0644 less the umask.
    const mode_t old_mask = umask(077);
    const auto made = vekctl({"keygen"});
    umask(022);
    const auto readable = vekctl({"keygen"});
    // The mask belongs to the whole process. It is put back before the first ASSERT, which could
    // otherwise leave the test with the changed mask in force for the tests after it.
    umask(old_mask);
    ASSERT_EQ(made.status, 0);
    EXPECT_EQ(made.err, "");
    EXPECT_EQ(readable.status, 0);
    EXPECT_NE(readable.err.find("mode 0644"), std::string::npos) << readable.err;
    EXPECT_NE(readable.out, made.out) << "every key is fresh";

    const std::string key = dir.file("vekctrl.key");
    write_file(key, made.out, 0600);
    vekkey k;
    vekerr err{};
    ASSERT_TRUE(vekkey_load(key.c_str(), &k, &err)) << err.text;
    EXPECT_EQ(k.table.multiplier % 2, 1u);

    start({20}, {"VEKCTRL_KEY_FILE=" + key});
    auto r = vekctl({"--key", key, "main", "OUT1", "PING"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "done OFF\n");
    // The client takes the key file from the environment as well as from --key. The last run below
    // names neither and so uses the built-in key, which this daemon does not accept.
    r = vekctl({"main", "OUT1", "ON"}, {"VEKCTRL_KEY_FILE=" + key});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "done ON\n");
    r = vekctl({"--timeout", "0.3", "main", "OUT1", "PING"});
    EXPECT_EQ(r.status, 3) << "the built-in key is not this daemon's";
}

TEST_F(Vekctl, IgnoresEveryDatagramButTheReplyToItsRequest) {
    peer fake, other;
    auto client = vekctl_async({"--verbose", "--port", port_of(fake), "main", "OUT1", "ON"});
    uint16_t to = 0;
    const auto req = fake.recv(10s, &to);
    ASSERT_TRUE(req);

    std::string broken = reply_to(*req, "ERR1", "UNDEFINED");
    // Swaps the last character of the hash for one that surely differs: a '0' becomes '1', and
    // anything else becomes '0'.
    broken.back() = broken.back() == '0' ? '1' : '0';
    const std::string time = token(reply_to(*req, "done", "ON"), 5);
    // The forged replies carry error results, so if vekctl took one for the answer, both status
    // and output would show it.
    const std::vector<std::string> decoys = {
        reply_to(request("main", "OUT1", "ON", 0, "vekctl"), "ERR3", "UNK"), // an earlier request
        broken,
        with_hash("vekctrl ERR1 vekctl-main-OUT2-ON UNDEFINED " + time), // another address
        *req,                                                            // verifies, not a reply
    };
    for (const std::string &dg : decoys) fake.send(dg, to);
    // Right address, time and hash, but sent from another socket: the source port is the one thing
    // wrong with it.
    other.send(reply_to(*req, "ERR2", "UNDEFINED"), to);
    fake.send(reply_to(*req, "done", "ON"), to);

    const auto r = client.get();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "done ON\n");
    const auto log = lines(r.err);
    // One line for the request sent, five for the ignored datagrams (four decoys and the one from
    // the other port) and one for the accepted reply, which is sent last so that vekctl has to get
    // past all the others.
    ASSERT_EQ(log.size(), 7u) << r.err;
    EXPECT_EQ(log[0], "vekctl: sent to 127.0.0.1 port " + port_of(fake) + ": " + *req);
    for (size_t i = 1; i <= 5; ++i) EXPECT_NE(log[i].find("(ignored: "), std::string::npos) << i;
    EXPECT_NE(log[5].find("another port"), std::string::npos) << log[5];
    EXPECT_EQ(log[6].find("(ignored"), std::string::npos) << log[6];
}

// Anyone can seal a reply with the public built-in key: the tokens of one
// that verifies reach the terminal escaped as the daemon escapes, never as
// terminal controls.
TEST_F(Vekctl, AValidReplysControlBytesAreShownEscaped) {
    // ESC ] 0; up to BEL sets a terminal's title and ESC [2J clears its screen. None of these
    // bytes is white space, so result and state each stay one token. Below, the doubled
    // backslashes stand for the four printed characters, such as \x1b.
    const std::string result = "done\x1b]0;owned\x07", state = "ON\x1b[2J\x7f\x01";
    const std::string shown = "done\\x1b]0;owned\\x07 ON\\x1b[2J\\x7f\\x01";
    peer fake;
    {
        auto client = vekctl_async({"--port", port_of(fake), "main", "OUT1", "PING"});
        uint16_t to = 0;
        const auto req = fake.recv(10s, &to);
        ASSERT_TRUE(req);
        fake.send(reply_to(*req, result, state), to);
        const auto r = client.get();
        // The result only begins with "done"; the whole token must match for status 0.
        EXPECT_EQ(r.status, 1) << "not done: " << r.err;
        EXPECT_EQ(r.out, shown + "\n");
    }
    auto client =
        vekctl_async({"--port", port_of(fake), "status", "main", "OUT1", "OUT2", "OUT3", "OUT4"});
    for (int i = 0; i < 4; ++i) {
        uint16_t to = 0;
        const auto req = fake.recv(10s, &to);
        ASSERT_TRUE(req);
        // OUT2 alone gets the odd result, while the state with control bytes goes to all four, so
        // both columns of the table are tested.
        fake.send(reply_to(*req, token(*req, 3).find("OUT2") != std::string::npos ? result : "done",
                           state),
                  to);
    }
    const auto r = client.get();
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    // The part of shown before its space is the escaped result. It must stand in OUT2's row, after
    // the name padded to eight characters.
    EXPECT_NE(r.out.find("OUT2    " + shown.substr(0, shown.find(' ')) + " "), std::string::npos)
        << r.out;
}

TEST_F(Vekctl, RetriesResendTheSameDatagram) {
    peer fake;
    // The timeout counts for each try: with two retries, three datagrams go out about a second
    // apart.
    auto client = vekctl_async(
        {"--timeout", "1", "--retries", "2", "--port", port_of(fake), "main", "OUT1", "PING"});
    uint16_t to = 0;
    const auto first = fake.recv(10s, &to);
    ASSERT_TRUE(first);
    for (int i = 2; i <= 3; ++i) {
        const auto again = fake.recv(5s);
        ASSERT_TRUE(again) << "try " << i;
        // The same bytes mean the same time and hash, so a reply to any of the tries answers them
        // all.
        EXPECT_EQ(*again, *first);
    }
    // Goes to the port the first try came from, so vekctl must keep listening there through its
    // later tries.
    fake.send(reply_to(*first, "done", "OFF"), to);
    const auto r = client.get();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "done OFF\n");
    EXPECT_EQ(fake.recv(100ms), std::nullopt);
}

TEST_F(Vekctl, NoValidReplyExitsThreeAfterTheLastTry) {
    peer silent;
    const auto r = vekctl(
        {"--timeout", "0.2", "--retries", "1", "--port", port_of(silent), "main", "OUT1", "PING"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(lines(r.err).at(0), "vekctl: main OUT1 PING: no valid reply from 127.0.0.1 port " +
                                      port_of(silent) + " within 2 tries of 0.2 s");
    // vekctl has ended by now and its datagrams wait in the socket, so a short wait is enough: one
    // try and one retry, then nothing more.
    const auto first = silent.recv(100ms);
    const auto second = silent.recv(100ms);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(silent.recv(100ms), std::nullopt);
}

TEST_F(Vekctl, NoReplyNamesTheLikelyCauses) {
    // Nothing listens: the host says so, and vekctl passes it on.
    auto r = vekctl({"--timeout", "0.3", "main", "OUT1", "PING"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err,
              "vekctl: main OUT1 PING: no valid reply from 127.0.0.1 port 1962 within 0.3 s\n"
              "vekctl: nothing listens at 127.0.0.1 port 1962 (port unreachable)\n");
    r = vekctl({"--timeout", "0.3", "status", "main"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(lines(r.err).at(1),
              "vekctl: nothing listens at 127.0.0.1 port 1962 (port unreachable)");

    // Something answers, but nothing that verifies: counted, and --verbose
    // shows why each was ignored.
    for (const bool verbose : {false, true}) {
        peer fake;
        std::vector<std::string> args = {"--timeout", "0.5",  "--port", port_of(fake),
                                         "main",      "OUT1", "PING"};
        if (verbose) args.insert(args.begin(), "--verbose");
        auto client = vekctl_async(args);
        uint16_t to = 0;
        const auto req = fake.recv(10s, &to);
        ASSERT_TRUE(req);
        std::string forged = reply_to(*req, "done", "OFF");
        forged.back() = forged.back() == '0' ? '1' : '0';
        fake.send(forged, to);
        const auto got = client.get();
        EXPECT_EQ(got.status, 3);
        const auto log = lines(got.err);
        if (verbose) {
            // Verbose gives the request, the ignored datagram, the missing reply and the causes.
            // Without it the first two are left out and a closing line counts what was ignored,
            // which makes three.
            ASSERT_EQ(log.size(), 4u) << got.err;
            EXPECT_NE(log[1].find("(ignored: its hash does not verify)"), std::string::npos);
            EXPECT_EQ(log[3].rfind("vekctl: likely causes: ", 0), 0u) << log[3];
        } else {
            ASSERT_EQ(log.size(), 3u) << got.err;
            EXPECT_EQ(log[1].rfind("vekctl: likely causes: another key", 0), 0u) << log[1];
            EXPECT_EQ(log[2], "vekctl: 1 other datagram came and was ignored; --verbose shows why");
        }
    }
}

TEST_F(Vekctl, BadUsageIsRefusedBeforeAnythingIsSent) {
    peer fake;
    // "-main-OUT1-PING" adds 15 characters to these 240, which is just one too many.
    const std::string long_from(240, 'f'); // 255 characters of address with main-OUT1-PING
    struct usage_case {
        std::vector<std::string> args;
        std::string message;
    };
    // Each message is a part of the expected line. Among the durations, 86401 and 24h1s are one
    // second over the limit, 1h30 lacks its last unit, and 1m1h and 1m1m show that units must go
    // from large to small without repeating. After "--", an option's name is an ordinary argument
    // and is judged as SERVER. The tab in a name must come out escaped, as \x09.
    const std::vector<usage_case> cases = {
        {{"main", "OUT-1", "PING"}, "DEVICE 'OUT-1': holds a hyphen"},
        {{"ma-in", "OUT1", "PING"}, "SERVER 'ma-in': holds a hyphen"},
        {{"--from", "pa-nel", "main", "OUT1", "PING"}, "FROM 'pa-nel': holds a hyphen"},
        {{"main", "OUT1", "PI NG"}, "COMMAND 'PI NG': holds white space"},
        {{"main", "OUT1\t", "PING"}, "DEVICE 'OUT1\\x09': holds white space"},
        {{"--from", "", "main", "OUT1", "PING"}, "FROM: empty"},
        {{std::string(255, 's'), "OUT1", "PING"}, "SERVER: 255 characters"},
        {{"--from", long_from, "main", "OUT1", "PING"}, "FROM-SERVER-DEVICE-COMMAND: 255"},
        {{"--from", long_from, "status", "main", "OUT1"}, "FROM-SERVER-DEVICE-COMMAND: 255"},
        {{"--from", long_from, "status", "main"}, "FROM-SERVER-DEVICE-COMMAND: 263"},
        {{"--from", long_from, "devices", "main"}, "FROM-SERVER-DEVICE-COMMAND: 263"},
        {{"--port", "0", "main", "OUT1", "PING"}, "--port: '0'"},
        {{"--port", "65536", "main", "OUT1", "PING"}, "--port: '65536'"},
        {{"--port=1962x", "main", "OUT1", "PING"}, "--port: '1962x'"},
        {{"--timeout", "0", "main", "OUT1", "PING"}, "--timeout: '0'"},
        {{"--timeout", "nan", "main", "OUT1", "PING"}, "--timeout: 'nan'"},
        {{"--retries", "-1", "main", "OUT1", "PING"}, "--retries: '-1'"},
        {{"--key", dir.file("missing.key"), "main", "OUT1", "PING"}, "missing.key: cannot open"},
        {{"--colour", "main", "OUT1", "PING"}, "--colour: unknown option"},
        {{"-x", "main", "OUT1", "PING"}, "-x: unknown option"},
        {{"--verbose=yes", "main", "OUT1", "PING"}, "--verbose: takes no value"},
        {{"--", "--from", "main", "OUT1"}, "SERVER '--from': holds a hyphen"},
        {{"main", "OUT1", "PING", "--timeout"}, "--timeout: needs a value"},
        {{"main", "OUT1"}, "expected SERVER DEVICE COMMAND"},
        {{}, "expected SERVER DEVICE COMMAND"},
        {{"status"}, "expected SERVER DEVICE COMMAND"},
        {{"main", "OUT1", "PING", "now"}, "too many arguments"},
        {{"main", "OUT1", "ON", "--for", "0"}, "--for: '0' is not a duration from 1 s to 24 h"},
        {{"main", "OUT1", "ON", "--for", "86401"}, "--for: '86401'"},
        {{"main", "OUT1", "ON", "--for", "24h1s"}, "--for: '24h1s'"},
        {{"main", "OUT1", "ON", "--for", "25h"}, "--for: '25h'"},
        {{"main", "OUT1", "ON", "--for", "1.5h"}, "--for: '1.5h'"},
        {{"main", "OUT1", "ON", "--for", "1h30"}, "--for: '1h30'"},
        {{"main", "OUT1", "ON", "--for", "1m1h"}, "--for: '1m1h'"},
        {{"main", "OUT1", "ON", "--for", "1m1m"}, "--for: '1m1m'"},
        {{"main", "OUT1", "ON", "--for", "10 m"}, "--for: '10 m'"},
        {{"main", "OUT1", "ON", "--for", "-5"}, "--for: '-5'"},
        {{"main", "OUT1", "ON", "--for", "m"}, "--for: 'm'"},
        {{"main", "OUT1", "ON", "--for", "10d"}, "--for: '10d'"},
        {{"main", "OUT1", "ON", "--for", "99999999999999999999"}, "--for: '9999"},
        {{"main", "OUT1", "ON", "--for="}, "--for: ''"},
        {{"main", "OUT1", "ON", "--for"}, "--for: needs a value"},
        {{"main", "OUT1", "OFF", "--for", "10"}, "--for: only with ON, not 'OFF'"},
        {{"main", "OUT1", "TOGGLE", "--for", "10"}, "--for: only with ON"},
        {{"status", "main", "--for", "10"}, "--for: only with SERVER DEVICE ON"},
        {{"status", "main", "OUT1", "--for", "10"}, "--for: only with SERVER DEVICE ON"},
        {{"devices", "main", "--for", "10"}, "--for: only with SERVER DEVICE ON"},
        {{"keygen", "--for", "10"}, "--for: only with SERVER DEVICE ON"},
        {{"devices", "ma-in"}, "SERVER 'ma-in': holds a hyphen"},
        {{"status", "ma-in"}, "SERVER 'ma-in': holds a hyphen"},
        {{"devices"}, "expected SERVER DEVICE COMMAND"},
    };
    for (const usage_case &c : cases) {
        // The port goes in front of the case's own arguments, so that it still counts as an option
        // in the case with "--" and so that a request sent by mistake would reach fake. In the
        // --port cases the later, bad value must be the one reported.
        std::vector<std::string> args = {"--port", port_of(fake)};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = vekctl(args);
        EXPECT_EQ(r.status, 2) << c.message;
        EXPECT_EQ(r.out, "") << c.message;
        EXPECT_EQ(r.err.rfind("vekctl: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // One line and no usage text after it, so the reason is not buried.
        EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
    }
    // Checked once after the loop: a datagram from any of the cases would still be waiting in the
    // socket.
    EXPECT_EQ(fake.recv(100ms), std::nullopt);

    // One character less is an address the daemon reads whole.
    const std::string from = long_from.substr(1);
    // 239 + 15 makes 254 characters, the longest address accepted. Status 3 rather than 2 shows
    // that the request was sent and merely went unanswered.
    const auto r = vekctl(
        {"--timeout", "0.1", "--port", port_of(fake), "--from", from, "main", "OUT1", "PING"});
    EXPECT_EQ(r.status, 3) << r.err;
    const auto req = fake.recv(1s);
    ASSERT_TRUE(req);
    EXPECT_EQ(token(*req, 3), from + "-main-OUT1-PING");
}

// Help that was asked for is a success: it goes to standard output with status 0 and leaves
// standard error empty.
TEST_F(Vekctl, HelpShowsTheUsageText) {
    const auto r = vekctl({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("SYNOPSIS"), std::string::npos);
    EXPECT_NE(r.out.find("EXIT STATUS"), std::string::npos);
    EXPECT_EQ(r.err, "");
}

} // namespace
