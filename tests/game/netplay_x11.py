#!/usr/bin/env python3
"""Two qel_link peers of the link program in real X windows (run under tests/support/with_xvfb.sh),
seat 0 binding, seat 1 naming it, each with its input script and SRAM.

usage: netplay_x11.py QEL_LINK ROM BIOS WORK reconnect|save-leave

reconnect: seat 1 is stopped (SIGSTOP) for a few seconds mid-match: seat 0's title counts down
    "... - Reconnecting player 2 (58s)", and after SIGCONT turns back to the playing status; both
    then agree at the frame limit with equal paired files.
save-leave: without a frame limit, seat 1's player leaves: by Shift+F1 in its window (xdotool)
    near tick 1,000, again with 10 % loss on both links, and by closing its window. Each time both
    plan the same final tick, exit 0 with the agreed line for it and write equal paired files.
"""
import ctypes
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import time

STARTED = []  # every peer, stopped at the end however the test ends
PLAYING = " - Link cable - Player 1 - Shift+F1 save and leave"


def xdotool(*args, timeout=30):
    done = subprocess.run(["xdotool"] + list(args), capture_output=True, text=True, timeout=timeout)
    return done.stdout.strip() if done.returncode == 0 else None


def close_window(window):
    """What a window manager sends when the user closes a window: WM_DELETE_WINDOW."""
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("l", ctypes.c_long * 5)]

    class Event(ctypes.Union):
        _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

    display = x11.XOpenDisplay(None)
    if not display:
        raise RuntimeError("cannot open the X display")
    event = Event()
    event.xclient.type = 33  # ClientMessage
    event.xclient.window = window
    event.xclient.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
    event.xclient.format = 32
    event.xclient.l[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
    x11.XSendEvent(display, window, 0, 0, ctypes.byref(event))
    x11.XFlush(display)
    x11.XCloseDisplay(display)


class Peers:
    def __init__(self, runner, rom, bios, work, tag, frames=None, env=None):
        self.work = work
        self.tag = tag
        port = random.randint(30000, 60000)
        base = dict(os.environ, SDL_AUDIODRIVER="dummy", VANTLE_SAVE_TYPE="sram", RBE_RB_AUTO_DELAY="0",
                    RBE_RB_ADAPT_DELAY="0", **(env or {}))
        self.procs = []
        for seat, name in enumerate("ab"):
            save = self.path(name + ".sav")
            with open(save, "wb") as f:
                f.write(bytes([seat + 1]) * 32768)
            script = self.path(name + ".script")
            with open(script, "w") as f:
                for start in range(0, 20000, 97 + seat * 13):
                    f.write("%d %d 0x%x\n" % (start, start + 20, 1 << ((start // 97 + seat) % 10)))
            args = [runner, "--rom", rom, "--bios", bios, "--save", save, "--netplay-rollback", "--netplay-seat",
                    str(seat), "--netplay-session", "7", "--netplay-checkpoint", self.path(name + ".paired")]
            if frames is not None:
                args += ["--frames", str(frames)]
            args += ["--netplay-bind", "127.0.0.1:%d" % port] if seat == 0 else [
                "--netplay-bind", "127.0.0.1:0", "--netplay-peer", "127.0.0.1:%d" % port]
            self.procs.append(subprocess.Popen(args, cwd=work, env=dict(base, VANTLE_NETPLAY_SCRIPT=script),
                                               stdout=open(self.path(name + ".out"), "w"),
                                               stderr=open(self.path(name + ".err"), "w")))
            STARTED.append(self.procs[-1])
        self.windows = [self.window_of(p) for p in self.procs]
        self.failures = []

    def path(self, name):
        return os.path.join(self.work, self.tag + "_" + name)

    def window_of(self, proc):
        found = xdotool("search", "--sync", "--onlyvisible", "--pid", str(proc.pid), timeout=60)
        if not found:
            raise RuntimeError("no window for pid %d" % proc.pid)
        return int(found.splitlines()[0])

    def title(self, seat):
        return xdotool("getwindowname", str(self.windows[seat])) or ""

    def wait_title(self, seat, pattern, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            title = self.title(seat)
            if re.search(pattern, title):
                return title
            time.sleep(0.1)
        return None

    def finish(self, seconds):
        """Waits for both peers; every failure is noted. Returns the planned target of each seat."""
        end = time.monotonic() + seconds
        for proc in self.procs:
            try:
                proc.wait(timeout=max(1.0, end - time.monotonic()))
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        targets = []
        for seat, (proc, name) in enumerate(zip(self.procs, "ab")):
            out = open(self.path(name + ".out")).read()
            err = open(self.path(name + ".err")).read()
            print("%s seat %s: exit %s: %s" % (self.tag, name, proc.returncode, " | ".join(out.strip().splitlines())))
            planned = re.findall(r"^gba checkpoint planned seat=%d target=(\d+) " % seat, err, re.M)
            agreed = re.search(r"^netplay agreed tick=(\d+) ", out, re.M)
            if proc.returncode != 0:
                self.failures.append("%s seat %s exited %s: %s" % (self.tag, name, proc.returncode, err[-400:]))
            if len(planned) != 1 or agreed is None or agreed.group(1) != planned[0]:
                self.failures.append("%s seat %s: planned %s, agreed %s" % (
                    self.tag, name, planned, agreed.group(1) if agreed else None))
            targets.append(planned[0] if planned else None)
        if targets[0] != targets[1]:
            self.failures.append("%s: the seats planned different final ticks %s" % (self.tag, targets))
        paired = [self.path(n + ".paired") for n in "ab"]
        if not all(os.path.exists(p) for p in paired):
            self.failures.append("%s: a paired file is missing" % self.tag)
        elif open(paired[0], "rb").read() != open(paired[1], "rb").read():
            self.failures.append("%s: the paired files differ" % self.tag)
        return targets


def reconnect(runner, rom, bios, work):
    peers = Peers(runner, rom, bios, work, "reconnect", frames=1500)
    failures = peers.failures
    if peers.wait_title(0, re.escape(PLAYING) + "$", 60) is None:
        failures.append("seat 0 never showed the playing status: %r" % peers.title(0))
    time.sleep(3)
    peers.procs[1].send_signal(signal.SIGSTOP)
    stopped = time.monotonic()
    seen = []
    while time.monotonic() - stopped < 6:
        m = re.search(r" - Reconnecting player 2 \((\d+)s\)$", peers.title(0))
        if m and (not seen or seen[-1] != int(m.group(1))):
            seen.append(int(m.group(1)))
        time.sleep(0.1)
    peers.procs[1].send_signal(signal.SIGCONT)
    print("reconnect: seconds left seen while seat 1 was stopped:", seen)
    # Silent from 2 s on, 60 s allowed: 58 s first, then counting down a second at a time.
    if not seen or not 55 <= seen[0] <= 58 or any(b != a - 1 for a, b in zip(seen, seen[1:])):
        failures.append("seat 0's reconnect countdown was %s" % seen)
    if peers.wait_title(0, re.escape(PLAYING) + "$", 30) is None:
        failures.append("seat 0 did not recover: %r" % peers.title(0))
    peers.finish(120)
    return failures


def save_leave(runner, rom, bios, work):
    failures = []
    for tag, env, leave in (("shift_f1", {}, "key"), ("shift_f1_loss", {"TARN_SIM_LOSS_PCT": "10"}, "key"),
                            ("close", {}, "close")):
        dump = os.path.join(work, tag + "_frame")
        peers = Peers(runner, rom, bios, work, tag, env=dict(env, VANTLE_NETPLAY_DUMP=dump))
        if peers.wait_title(1, re.escape(" - Link cable - Player 2 - Shift+F1 save and leave") + "$", 60) is None:
            peers.failures.append("%s: seat 1 never showed the playing status: %r" % (tag, peers.title(1)))
        # Every 60th presented frame is dumped: the 960th is near tick 1000 however fast the build runs.
        end = time.monotonic() + 120
        while not os.path.exists(dump + "_960.ppm") and time.monotonic() < end:
            time.sleep(0.05)
        window = peers.windows[1]
        if leave == "key":
            xdotool("windowfocus", "--sync", str(window))
            xdotool("key", "--clearmodifiers", "shift+F1")
        else:
            close_window(window)
        if peers.wait_title(1, " - Saving and leaving - close again to discard$", 10) is None and \
                peers.procs[1].poll() is None:
            peers.failures.append("%s: seat 1 never showed the leaving status: %r" % (tag, peers.title(1)))
        targets = peers.finish(120)
        if targets[1] is not None and not 64 + 960 <= int(targets[1]) <= 64 + 1100:
            peers.failures.append("%s: the final tick %s is not 64 after a request near tick 1000" % (tag, targets[1]))
        failures += peers.failures
    return failures


def main():
    runner, rom, bios, work = (os.path.abspath(a) for a in sys.argv[1:5])
    mode = sys.argv[5]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    try:
        failures = {"reconnect": reconnect, "save-leave": save_leave}[mode](runner, rom, bios, work)
    finally:
        for proc in STARTED:
            if proc.poll() is None:
                proc.send_signal(signal.SIGCONT)
                proc.kill()
                proc.wait()
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
