#!/usr/bin/python3
"""Plays the world around an emulated Raspberry Pi and checks the daemon.

Starts qemu with the given command line, its first serial port on our
standard input and output and its qtest socket connected to us. Through
qtest it sets the feedback inputs and reads the outputs of the Pi's GPIO
block; on the console it asks the guest's /init (tests/pi/init.sh) to start
vekctrl and to send orders with vekctl. Prints one "NAME: PASS" or
"NAME: FAIL" line per check and a summary; exits 0 when every check passed.

    world.py --name pi3 --gpio 0x3f200000 --limit 180 --console FILE -- QEMU...
"""

import argparse
import os
import re
import select
import signal
import socket
import subprocess
import sys
import tempfile
import time

OUTPUTS = range(4, 12)  # switched outputs 4-7, indicators 8-11
INPUTS = range(20, 24)  # feedback inputs, active low
SWITCHED, FEEDBACK, INDICATOR = 4, 20, 8  # OUT1's pins
DEBOUNCE = 0.05  # seconds, the daemon's debounce of every input
ANSWERS = {  # the orders sent, in this order, and their answers
    "OUT1 ON": "done ON",
    "OUT1 PING": "ERR2 UNDEFINED",
    "OUT1 OFF": "ERR2 UNDEFINED",
    "global SHUTDOWN": "done NA",
}
# Offsets in the BCM2835 GPIO block.
GPFSEL0, GPSET0, GPCLR0, GPLEV0 = 0x00, 0x1C, 0x28, 0x34


def mask(gpios):
    return sum(1 << n for n in gpios)


def names(bits, gpios):
    return " ".join(str(n) for n in gpios if bits >> n & 1) or "none"


class Failure(Exception):
    """A step that could not be taken: a timeout, a refused qtest command,
    qemu gone."""


class Machine:
    """qemu, its console and its qtest socket, read in one select loop."""

    def __init__(self, argv, limit, console_path, workdir):
        self.deadline = time.monotonic() + limit
        self.console_file = open(console_path, "wb")
        self.console_buf = b""
        self.console_lines = []  # "pi: " lines not yet taken, prefix cut
        self.qt_buf = b""
        self.qt_replies = []
        self.irqs = []  # (monotonic time, "raise" or "lower", gpio)
        self.booted = None
        path = os.path.join(workdir, "qtest.sock")
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(path)
        listener.listen(1)
        listener.settimeout(30)
        # The guest's clock starts at 1970: it takes the host's time from the
        # kernel command line and adds its own uptime.
        argv = list(argv)
        at = argv.index("-append") + 1
        argv[at] += f" vekpi.time={int(time.time())}"
        # timeout ends qemu whatever happens to us.
        self.proc = subprocess.Popen(
            ["timeout", "-k", "5", str(int(limit) + 5)]
            + argv
            + ["-serial", "stdio", "-qtest", "unix:" + path, "-qtest-log", "/dev/null"],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=self.console_file,
        )
        try:
            self.qt, _ = listener.accept()
        except socket.timeout:
            self.kill()
            raise Failure("qemu did not connect its qtest socket within 30 s") from None
        finally:
            listener.close()
        self.out = self.proc.stdout.fileno()
        os.set_blocking(self.out, False)

    def pump(self, until):
        """Reads whatever comes until monotonic time `until`."""
        fds = [self.qt, self.out]
        ready, _, _ = select.select(fds, [], [], max(0.0, until - time.monotonic()))
        now = time.monotonic()
        if self.qt in ready:
            data = self.qt.recv(65536)
            if not data:
                raise Failure("qemu closed its qtest socket")
            self.qt_buf += data
            *lines, self.qt_buf = self.qt_buf.split(b"\n")
            for line in lines:
                m = re.match(rb"IRQ (raise|lower) (\d+)$", line)
                if m:
                    self.irqs.append((now, m.group(1).decode(), int(m.group(2))))
                else:
                    self.qt_replies.append(line.decode(errors="replace"))
        if self.out in ready:
            data = os.read(self.out, 65536)
            if not data:
                raise Failure("qemu ended before the scenario did")
            self.console_file.write(data)
            self.console_file.flush()
            self.console_buf += data
            *lines, self.console_buf = self.console_buf.split(b"\n")
            for line in lines:
                text = line.decode(errors="replace").strip("\r")
                # A Pi's kernel may halt there rather than reboot, which would end qemu.
                if "Kernel panic" in text:
                    raise Failure("the guest's kernel panicked")
                # A kernel message may precede our line on the console.
                at = text.find("pi: ")
                if at >= 0:
                    self.console_lines.append(text[at + 4 :])

    def wait(self, what, found, seconds, poll=None):
        """Pumps until found() returns a value other than None, asking again
        on every input or, given poll, every poll seconds; raises Failure
        naming `what` after `seconds` or at the overall limit."""
        start = time.monotonic()
        until = min(start + seconds, self.deadline)
        while True:
            value = found()
            if value is not None:
                return value
            now = time.monotonic()
            if now >= until:
                raise Failure(f"no {what} within {until - start:.0f} s")
            self.pump(min(until, now + poll) if poll else until)

    def qtest(self, command):
        self.qt.sendall(command.encode() + b"\n")

        def reply():
            while self.qt_replies:
                line = self.qt_replies.pop(0)
                if line.startswith(("OK", "FAIL", "ERR")):
                    return line
            return None

        line = self.wait(f"qtest reply to '{command}'", reply, 10)
        if not line.startswith("OK"):
            raise Failure(f"qtest '{command}' answered '{line}'")
        return line

    def console_line(self, what, prefix, seconds):
        """Takes the first guest line starting with prefix; the daemon's end
        may be reported between any two others."""

        def line():
            for i, text in enumerate(self.console_lines):
                if text.startswith(prefix):
                    del self.console_lines[i]
                    return text[len(prefix) :]
            return None

        return self.wait(what, line, seconds)

    def tell(self, request):
        self.proc.stdin.write(request.encode() + b"\n")
        self.proc.stdin.flush()

    def irq(self, since, level, gpio, seconds):
        """Time of the first report of `gpio` going `level` after index since."""

        def seen():
            for t, lv, n in self.irqs[since:]:
                if lv == level and n == gpio:
                    return t
            return None

        word = "high" if level == "raise" else "low"
        return self.wait(f"report of GPIO {gpio} going {word}", seen, seconds)

    def kill(self):
        # timeout leads the group qemu runs in; a kill of timeout alone would
        # leave qemu running without its time limit.
        os.killpg(self.proc.pid, signal.SIGKILL)
        self.proc.wait()

    def close(self, powered_off):
        """Ends qemu: waits for it after the guest was told to power off,
        else kills it. Returns its exit status."""
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(timeout=30 if powered_off else 0)
        except subprocess.TimeoutExpired:
            self.kill()
        self.qt.close()
        self.console_file.close()
        return self.proc.returncode


class Scenario:
    def __init__(self, name, machine, base):
        self.name = name
        self.m = machine
        self.base = base
        self.passed = 0
        self.failed = 0

    def result(self, ok, what):
        print(f"{self.name}: {'PASS' if ok else 'FAIL'} {what}", flush=True)
        if ok:
            self.passed += 1
        else:
            self.failed += 1
        return ok

    def writel(self, offset, value):
        self.m.qtest(f"writel 0x{self.base + offset:x} 0x{value:x}")

    def readl(self, offset):
        return int(self.m.qtest(f"readl 0x{self.base + offset:x}").split()[1], 16)

    def levels(self):
        return self.readl(GPLEV0) & mask(OUTPUTS)

    def functions(self, gpios):
        """Function select code of each GPIO: 0 input, 1 output."""
        regs = {}
        for n in gpios:
            regs.setdefault(n // 10, self.readl(GPFSEL0 + 4 * (n // 10)))
        return {n: regs[n // 10] >> (3 * (n % 10)) & 7 for n in gpios}

    def outputs_are(self, what, high):
        got = self.levels()
        return self.result(got == mask(high), f"{what} (outputs high: {names(got, OUTPUTS)})")

    def ask(self, order):
        self.m.tell("ask " + order)
        got = self.m.console_line(f"answer to {order}", "answer ", 30)
        answer = ANSWERS[order]
        want = f"{answer} (status {0 if answer.startswith('done') else 1})"
        what = f"vekctl main {order} answers {want}"
        return self.result(got == want, what + ("" if got == want else f", not: {got}"))

    def run(self):
        m = self.m
        m.qtest("irq_intercept_out /machine/soc/peripherals/gpio")
        # The world holds the outputs high, so only the daemon makes them read
        # low, and the feedback inputs released (high); the model has no pulls.
        self.writel(GPSET0, mask(OUTPUTS) | mask(INPUTS))
        guest_time = int(m.console_line("boot to /init", "ready ", 150))
        m.booted = time.monotonic()
        # Behind by the time the kernel takes to start its clock; the daemon
        # takes orders up to 100 s off.
        off = guest_time - time.time()
        self.result(abs(off) < 60, f"guest clock set from the host's (off by {off:.0f} s)")

        m.tell("start")
        m.console_line("start of vekctrl", "started", 10)

        def exited():
            return next((t for t in m.console_lines if t.startswith("exited ")), None)

        # Nothing reports an output set up low while its level is low already:
        # the pins are read until the last one set up (GPIO 11) is low.
        try:
            m.wait("outputs low", lambda: exited() or (self.levels() == 0 or None), 30, poll=0.01)
        except Failure:
            pass
        if exited():
            self.result(False, f"vekctrl running after start-up, but it {exited()}")
            return
        fn = self.functions(list(OUTPUTS) + list(INPUTS))
        wrong = [n for n in fn if fn[n] != (1 if n in OUTPUTS else 0)]
        self.result(
            not wrong,
            "GPIO 4 to 11 are outputs and 20 to 23 inputs after start-up"
            + (f", not GPIO {wrong}" if wrong else ""),
        )
        self.outputs_are("every output low after start-up", [])

        mark = len(m.irqs)
        pulled = time.monotonic()
        self.writel(GPCLR0, 1 << FEEDBACK)
        raised = m.irq(mark, "raise", INDICATOR, 10)
        # The delay is shown, not checked: on these models the indicator was
        # seen rising 0.013 to 0.028 s after the host's pull now and then,
        # with the process clock, the loop thread's processor time and the
        # monotonic clock alike, where the gpio-sim VM test and the unit tests
        # hold the 0.05 s debounce exactly; the models' input levels and
        # clocks are not the host's to the millisecond.
        print(
            f"{self.name}: figure: indicator GPIO {INDICATOR} high {raised - pulled:.3f} s "
            f"after feedback GPIO {FEEDBACK} is pulled low (debounce {DEBOUNCE} s)",
            flush=True,
        )
        self.outputs_are(f"only the indicator GPIO {INDICATOR} high", [INDICATOR])

        mark = len(m.irqs)
        self.ask("OUT1 ON")
        m.irq(mark, "raise", SWITCHED, 10)
        self.outputs_are(f"ON drives GPIO {SWITCHED} high", [SWITCHED, INDICATOR])

        mark = len(m.irqs)
        self.writel(GPSET0, 1 << FEEDBACK)
        m.irq(mark, "lower", INDICATOR, 10)
        self.outputs_are(
            f"indicator GPIO {INDICATOR} low after the feedback is released", [SWITCHED]
        )
        self.ask("OUT1 PING")

        mark = len(m.irqs)
        self.ask("OUT1 OFF")
        m.irq(mark, "lower", SWITCHED, 10)
        self.outputs_are(f"OFF drives GPIO {SWITCHED} low", [])

        self.ask("global SHUTDOWN")
        status = m.console_line("end of vekctrl", "exited ", 20)
        what = "vekctrl exits with status 0 after SHUTDOWN"
        self.result(status == "0", what + ("" if status == "0" else f", not {status}"))
        # The kernel makes a released line an input again.
        fn = self.functions(OUTPUTS)
        held = [n for n in fn if fn[n] != 0]
        self.result(
            not held,
            "the daemon releases the outputs when it stops"
            + (f", but GPIO {held} are still outputs" if held else ""),
        )
        self.check_log()

    def guest_files(self):
        """The daemon's log and standard error, from the guest."""
        m = self.m
        m.tell("log")
        lines = []

        def end():
            while m.console_lines:
                text = m.console_lines.pop(0)
                if text == "end":
                    return lines
                lines.append(text)
            return None

        return m.wait("log from the guest", end, 20)

    def check_log(self):
        lines = self.guest_files()
        log = [t[len("vekctrl.txt ") :] for t in lines if t.startswith("vekctrl.txt ")]
        errors = [t for t in lines if t.startswith("daemon.err ")]
        self.result(not errors, "vekctrl wrote nothing on standard error"
                    + "".join("\n  " + e for e in errors))
        want = []
        for order, answer in ANSWERS.items():
            device, command = order.split()
            result, state = answer.split()
            address = f"vekctl-main-{device}-{command}"
            want.append((f"vekctrl command {address} ", f"vekctrl {result} {address} {state} "))
        pairs = list(zip(log[0::2], log[1::2]))
        # The reply carries the request's time token with its own hash joined on.
        ok = len(log) == 2 * len(want) and all(
            req.startswith(w_req)
            and rep.startswith(w_rep + req[len(w_req) :])
            and len(req.split()) == 4
            and len(rep.split()) == 5
            for (req, rep), (w_req, w_rep) in zip(pairs, want)
        )
        self.result(ok, "the log holds each accepted order and its reply"
                    + ("" if ok else "".join("\n  " + t for t in log)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--name", required=True)
    parser.add_argument("--gpio", required=True, type=lambda s: int(s, 0))
    parser.add_argument("--limit", type=float, default=180)
    parser.add_argument("--console", required=True)
    parser.add_argument("qemu", nargs="+")
    args = parser.parse_args()

    start = time.monotonic()
    scenario = Scenario(args.name, None, args.gpio)
    powered_off = False
    with tempfile.TemporaryDirectory() as work:
        m = None
        try:
            m = scenario.m = Machine(args.qemu, args.limit, args.console, work)
            scenario.run()
        except (Failure, OSError) as e:
            scenario.result(False, str(e))
        if m and m.booted:
            try:
                if scenario.failed:
                    for line in scenario.guest_files():
                        print(f"{args.name}: | {line}")
                m.tell("off")
                powered_off = True
            except (Failure, OSError):
                pass
        if m:
            status = m.close(powered_off)
            if scenario.failed == 0 and status != 0:
                scenario.result(False, f"qemu exits with status 0 at power-off, not {status}")
        if scenario.failed:
            with open(args.console, "rb") as f:
                tail = f.read().decode(errors="replace").replace("\r", "").splitlines()[-30:]
            print(f"{args.name}: console ends:\n  " + "\n  ".join(tail))
        print(
            f"{args.name}: summary: {scenario.passed} passed, {scenario.failed} failed"
            f" in {time.monotonic() - start:.1f} s"
            + (f" (boot to /init {m.booted - start:.1f} s)" if m and m.booted else "")
        )
    return 1 if scenario.failed else 0


if __name__ == "__main__":
    sys.exit(main())
