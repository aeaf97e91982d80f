#!/usr/bin/env python3
"""The whole online cycle with two players: the online menu (opened by a "qel_online" request)
-> a room on the test room server -> START -> both programs relaunch as match processes -> the
match ends -> each process starts the normal game again with the end message.

usage: online_cycle.py QEL ROOM_SERVER IMAGE BIOS GOLDENS WORK DISPLAY_A DISPLAY_B CASE

With displays (":79"), each player has a virtual X display of its own and the menus are driven by
the real keyboard and mouse through xdotool. CASE says how the match ends:
  escape         Esc twice in the host's window: both save and leave, both "you left the match"
  sigterm        one SIGTERM to the host's match process (a window close): the same
  sigterm_twice  two SIGTERMs to the host's, the second at once: the host "you left the match",
                 the other "the other player left the match"
  sigkill        SIGKILL of the host's: the other "the connection to the other player was lost"
                 after the silence limit (60 s)
With the displays given as "-" (CASE sigterm), both run headless (--tcp, SDL's dummy video):
keys come by request, the home screen's shot must equal the in-process golden, the menus end
at once after the relaunch, and a match process without a real video driver starts no game.

QEL is hard-linked (or copied) into one folder per player with a game.toml naming IMAGE and BIOS
and a qel_online.ini naming the server: a relaunch finds its cartridge and server beside the
program, as the game does. The script is the child subreaper of everything it starts, so the
detached relaunches come back to it and are stopped by their process ids at the end.
"""
import ctypes
import hashlib
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time

PR_SET_CHILD_SUBREAPER = 36
# The menu sees a key by its state once a frame: a press and the gap after it must each outlast
# a frame, also the long ones of a loaded machine (hitches of a quarter second are seen).
HOLD_S = 0.4
# The menu's key names as X key names.
X_KEYS = {"ok": "Return", "enter": "Return", "erase": "BackSpace", "up": "Up", "down": "Down", "left": "Left",
          "right": "Right", "escape": "Escape"}
failures = []
START = time.monotonic()


def stage(text):
    print("%6.1f s  %s" % (time.monotonic() - START, text), flush=True)


def fail(text):
    failures.append(text)
    print("FAIL:", text, flush=True)


def wait_for(what, condition, timeout, step=0.1):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = condition()
        if value:
            return value
        time.sleep(step)
    raise TimeoutError(what)


class Debug:
    """A line client of the windowed observe port."""

    def __init__(self, port, headless):
        self.sock = wait_for("the debug port %d" % port, lambda: self._connect(port), 120, 0.2)
        self.reader = self.sock.makefile("r")
        self.headless = headless
        Debug.everyone.append(self)

    @staticmethod
    def _connect(port):
        try:
            return socket.create_connection(("127.0.0.1", port), timeout=30)
        except OSError:
            return None

    def send(self, request):
        self.sock.sendall((json.dumps(request) + "\n").encode())
        return json.loads(self.reader.readline())

    def ask(self, fields):
        return self.send(dict({"qel_online": 1}, **fields))

    # Headless runs move only by request: two frames of every player between the looks, so that
    # no room client falls silent while the other is watched.
    everyone = []

    def frames(self, n=2):
        if not self.headless:
            return
        for debug in Debug.everyone:
            try:
                debug.send({"cmd": "run_frames", "n": n})
            except (OSError, ValueError):
                pass  # a menu that relaunched has ended

    def until(self, what, condition, timeout=30):
        last = []

        def look():
            self.frames()
            last[:] = [self.ask({})]
            return last[0] if condition(last[0]) else None
        try:
            return wait_for(what, look, timeout)
        except TimeoutError:
            raise TimeoutError("%s (last reply %s)" % (what, last[0] if last else None)) from None


class Player:
    def __init__(self, name, work, qel, image, bios, display, env, server, closed_outputs=False):
        self.name = name
        self.server = server
        self.folder = os.path.join(work, name)
        os.makedirs(self.folder)
        # The settings file names the room server: the normal game started after the match reads
        # it too and reconnects there to show its message.
        with open(os.path.join(self.folder, "qel_online.ini"), "w") as f:
            f.write("name=%s\nserver=%s\n" % (name, server))
        self.exe = os.path.join(self.folder, "qel_link_online")
        try:
            os.link(qel, self.exe)
        except OSError:
            shutil.copy2(qel, self.exe)
        with open(os.path.join(self.folder, "game.toml"), "w") as f:
            f.write('[game]\nshort_name = "link"\n\n[rom]\npath = "%s"\nsha1 = "%s"\n\n[bios]\npath = "%s"\nsha1 = "%s"\n'
                    % (image, sha1(image), bios, sha1(bios)))
        self.save = os.path.join(self.folder, name + ".sav")
        with open(self.save, "wb") as f:
            f.write(bytes([len(name)]) * 32768)
        self.display = display
        self.headless = display == "-"
        self.env = dict(env, SDL_VIDEODRIVER="dummy") if self.headless else dict(env, DISPLAY=display)
        self.out_path = os.path.join(self.folder, "out.txt")
        self.err_path = os.path.join(self.folder, "err.txt")
        self.out = open(self.out_path, "w")
        self.err = open(self.err_path, "w")
        self.port = free_port()
        port_option = "--tcp" if self.headless else "--tcp-observe"
        self.closed_outputs = closed_outputs
        if closed_outputs:
            # As a program started without a console: what the relaunches print goes to online.log
            # beside the program, created anew for the match.
            self.out_path = self.err_path = os.path.join(self.folder, "online.log")
            with open(self.out_path, "w") as f:
                f.write("a line of an earlier run\n")
        self.menu = subprocess.Popen([self.exe, "--save-path", self.save, port_option, str(self.port)],
                                     cwd=self.folder, env=self.env, stdin=subprocess.DEVNULL, stdout=self.out,
                                     stderr=self.err, preexec_fn=close_outputs if closed_outputs else None)
        self.debug = None
        self.window = None

    def menu_scale(self):
        geometry = self.xdotool("getwindowgeometry", "--shell", self.window)
        self.width = int(re.search(r"WIDTH=(\d+)", geometry).group(1))
        height = int(re.search(r"HEIGHT=(\d+)", geometry).group(1))
        return 1 if height < 540 else height // 270

    def log(self):
        try:
            return open(self.err_path, errors="replace").read()
        except FileNotFoundError:
            return ""

    def xdotool(self, *words):
        return subprocess.run(["xdotool", *words], env=self.env, capture_output=True, text=True, timeout=120).stdout

    def find_window(self, pid):
        if self.headless:
            return None
        found = self.xdotool("search", "--sync", "--onlyvisible", "--pid", str(pid)).split()
        self.window = found[0] if found else None
        if self.window:
            self.xdotool("windowfocus", self.window)
        return self.window

    # A press held for a few frames (the menu reads the keyboard's state once a frame), or the
    # menu's own key name by request.
    def press(self, *keys):
        for key in keys:
            if self.headless:
                self.debug.ask({"key": key})
                self.debug.frames()
                continue
            self.xdotool("keydown", X_KEYS[key])
            time.sleep(HOLD_S)
            self.xdotool("keyup", X_KEYS[key])
            time.sleep(HOLD_S)

    def type(self, text):
        if self.headless:
            self.debug.ask({"text": text})
            self.debug.frames()
        else:
            self.xdotool("type", "--delay", str(int(2000 * HOLD_S)), text)

    def click_menu(self, x, y, scale):
        self.xdotool("mousemove", "--window", self.window, str(x * scale), str(y * scale))
        time.sleep(0.2)
        self.xdotool("mousedown", "1")
        time.sleep(HOLD_S)
        self.xdotool("mouseup", "1")


def close_outputs():
    os.close(1)
    os.close(2)


def sha1(path):
    return hashlib.sha1(open(path, "rb").read()).hexdigest()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def our_children():
    """Processes whose parent is this script (relaunches come back here as the subreaper)."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            stat = open("/proc/%s/stat" % entry).read()
            cmdline = open("/proc/%s/cmdline" % entry, "rb").read().split(b"\0")
        except OSError:
            continue
        if int(stat.rsplit(")", 1)[1].split()[1]) == os.getpid() and cmdline and cmdline[0]:
            found[int(entry)] = [w.decode(errors="replace") for w in cmdline if w]
    return found


def child_of(player, marker):
    for pid, words in our_children().items():
        if words[0] == player.exe and marker(words):
            return pid
    return None


def reap():
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def window_height(player):
    return int(re.search(r"HEIGHT=(\d+)", player.xdotool("getwindowgeometry", "--shell", player.window)).group(1))


def text_width(player, path, message, line, scale):
    """The width of the white (highlighted) text on menu line `line` of the player's window, and
    that of the message in the synthetic font: advances of 8, 6 for a space; the texts checked
    start and end with letters whose white columns span 0 to 5."""
    subprocess.run(["import", "-display", player.display, "-window", player.window, path], check=True, timeout=60)
    box = subprocess.run(["convert", path, "-crop", "x%d+0+%d" % (16 * scale, line * scale), "+repage", "-fill",
                          "black", "+opaque", "white", "-trim", "-format", "%wx%h", "info:"],
                         capture_output=True, text=True, timeout=60).stdout
    shown = int(box.split("x")[0]) if "x" in box else 0
    return shown, text_width_of(message, scale)


def text_width_of(message, scale):
    return (sum(6 if c == " " else 8 for c in message) - 8 + 6) * scale


def expect_menu_message(player, path, message, timeout=30):
    """Polls the window: on a busy machine the game's first frames with the menu come late."""
    scale = player.menu_scale()
    deadline = time.time() + timeout
    while True:
        shown, width = text_width(player, path, message, window_height(player) // scale // 2 - 16, scale)
        if shown == width:
            return
        if time.time() >= deadline:
            fail("%s's menu shows a message %d pixels wide, %r is %d" % (player.name, shown, message, width))
            return
        time.sleep(1)


# The match overlay: its canvas is the console picture scaled to the window's height (here the
# window's own), one overlay pixel 1/240 of it from 480 pixels on.
def expect_overlay_text(player, path, texts, line_from_middle=None, line_from_bottom=None):
    height = window_height(player)
    scale = height // 240 if height >= 480 else 1
    rows = height // scale
    line = rows // 2 + line_from_middle if line_from_middle is not None else rows - line_from_bottom
    texts = [texts] if isinstance(texts, str) else texts
    shown, _ = text_width(player, path, texts[0], line, scale)
    widths = [text_width_of(t, scale) for t in texts]
    if shown not in widths:
        fail("%s's overlay shows a text %d pixels wide, %r is %r" % (player.name, shown, texts, widths))


def environment_of(pid):
    try:
        raw = open("/proc/%d/environ" % pid, "rb").read()
    except OSError:
        return {}
    return dict(item.decode(errors="replace").split("=", 1) for item in raw.split(b"\0") if b"=" in item)


def menu_reply_ok(reply, **fields):
    return all(reply.get(k) == v for k, v in fields.items())


def run(args):
    qel, room_server, image, bios, goldens, work = (os.path.abspath(a) for a in args[:6])
    display_a, display_b, case = args[6], args[7], args[8]
    headless = display_a == "-"
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    runtime = os.path.join(work, "run")
    os.mkdir(runtime, 0o700)
    env = dict(os.environ, SDL_AUDIODRIVER="dummy", VANTLE_SAVE_TYPE="sram", XDG_RUNTIME_DIR=runtime,
               ASAN_OPTIONS="detect_leaks=0")
    env.pop("VANTLE_NETPLAY_SCRIPT", None)
    env.pop("SDL_VIDEODRIVER", None)

    server_log = open(os.path.join(work, "server.txt"), "w+")
    server = subprocess.Popen([sys.executable, room_server, "--port", "0"], stdout=server_log)
    first = wait_for("the room server", lambda: re.match(r"port (\d+)\n", open(server_log.name).read()), 30)
    address = "127.0.0.1:%s" % first.group(1)

    host = Player("ann", work, qel, image, bios, display_a, env, address)
    guest = Player("bob", work, qel, image, bios, display_b, env, address,
                   closed_outputs=headless or case == "sigterm_twice")
    started = []
    try:
        for p in (host, guest):
            p.debug = Debug(p.port, headless)
            p.find_window(p.menu.pid)
            p.debug.ask({"open": 1})
            p.debug.until(p.name + "'s menu connected", lambda r: menu_reply_ok(r, screen=1, conn=2))

        stage("both menus connected to the room server")
        if headless:
            check_home_shot(host, goldens)
        else:
            check_release_wait(guest)
            stage("the release wait after closing by a held key and a held button")
        # HOST A GAME is the first row.
        host.press("ok")
        room = host.debug.until("the host's room", lambda r: r["screen"] == 5 and r["room"] != 0)["room"]

        # The guest: JOIN BY CODE (third row) with the arrows, the code typed with a letter before
        # it and a fifth digit after it (both ignored), confirmed by Enter.
        if headless:
            guest.press("down", "down", "ok")
        else:
            check_name_entry_and_wheel(guest)
        guest.debug.until("the code entry", lambda r: r["screen"] == 3)
        guest.type("x%04d7" % room)
        guest.press("enter")
        guest.debug.until("the guest in the room", lambda r: r["screen"] == 5 and r["room"] == room)
        host.debug.until("two players in the room", lambda r: r["rows"] >= 6 and (headless or r["hits"] > 0))
        stage("both in room %04d" % room)

        # The host picks mode 1 and its first setting's third option on the keyboard; the other
        # player's rows follow through the settings messages.
        host.press("right", "down", "right", "right")
        reply = host.debug.until("the host's settings", lambda r: r["mode"] == 1 and r["v0"] == 2)
        if not headless:
            # A click on the left half of a setting row steps it back, on the right half forward.
            scale = host.menu_scale()
            for x, value in ((host.width // scale // 4, 1), (host.width // scale * 3 // 4, 2)):
                host.click_menu(x, 47 + 15 + 7, scale)
                host.debug.until("the setting clicked to %d" % value, lambda r: r["v0"] == value, 10)
        guest.debug.until("the settings at the guest", lambda r: r["mode"] == 1 and r["v0"] == 2)
        start_row = reply["rows"] - 3
        if headless:
            host.press(*["down"] * (start_row - reply["cursor"]), "ok")
        else:
            # START by the mouse: the host's rows start at menu line 47, 15 apart (MODE, three
            # settings, START).
            scale = host.menu_scale()
            host.click_menu(host.width // scale // 2, 47 + 15 * start_row + 7, scale)
        # The guest's acknowledgement and both relaunches happen in the menus' frames.
        end = time.monotonic() + 30
        while headless and time.monotonic() < end and any(p.menu.poll() is None for p in (host, guest)):
            host.debug.frames()
            time.sleep(0.02)

        # Both menus relaunch and end through the normal quit path (without a window, at once).
        for p in (host, guest):
            code = p.menu.wait(timeout=60)
            if code != 0:
                fail("%s's menu process exited %d" % (p.name, code))
        matches = {}
        for p in (host, guest):
            matches[p.name] = wait_for(p.name + "'s match process",
                                       lambda p=p: child_of(p, lambda w: "--online-resume" in w), 30)
            started.append(matches[p.name])
        stage("both relaunched as match processes")
        check_match_processes(host, guest, matches, runtime)

        for p in (host, guest):
            wait_for(p.name + " back in the room", lambda p=p: "online: back in the room" in p.log(), 60)
            if p.closed_outputs and "a line of an earlier run" in p.log():
                fail("%s's online.log was not created anew for the match" % p.name)
            p.find_window(matches[p.name])
        if not headless:
            time.sleep(2)
            for p in (host, guest):
                expect_overlay_text(p, os.path.join(work, p.name + "_setting_up.png"), "SETTING UP THE MATCH",
                                    line_from_bottom=38)
        # The match plays (the opening script runs first, under the setting-up overlay).
        wait_for("both matches running", lambda: all(re.search(r"netplay (opening|paired|start)", p.log() +
                                                                open(p.out_path).read()) for p in (host, guest)), 240)
        stage("both matches running")
        time.sleep(3)
        end_match(case, host, guest, matches)
        stage("the match ended by " + case)

        expected = {
            "escape": ("you left the match", "you left the match"),
            "sigterm": ("you left the match", "you left the match"),
            "sigterm_twice": ("you left the match", "the other player left the match"),
            "sigkill": (None, "the connection to the other player was lost"),
        }[case]
        for p, message in zip((host, guest), expected):
            if message is None:
                continue
            if headless:
                check_no_return(p, message)
                continue
            line = "online: back to the game (%s)" % message
            try:
                wait_for(p.name + ": " + line, lambda p=p: line in p.log(), 150 if case == "sigkill" else 90)
            except TimeoutError:
                fail("%s never printed %r; log tail: %s" % (p.name, line, p.log()[-1500:]))
                continue
            back = wait_for(p.name + "'s normal game", lambda p=p: child_of(
                p, lambda w: "--online-ended" in w and "--online-resume" not in w), 30)
            started.append(back)
            stage("%s: %s; the normal game started" % (p.name, line))
            if p.closed_outputs:
                wait_for(p.name + "'s normal game in online.log", lambda p=p: re.search(
                    r"online: back to the game.*\n(.*\n)*cpu_backend=", p.log()), 30)
                if "online: back in the room" not in p.log():
                    fail("%s's online.log lost the match when the game came back" % p.name)
            words = our_children().get(back, [])
            if words[1:] != ["--online-ended", message, "--save-path", p.save]:
                fail("%s's return command line: %r" % (p.name, words))
            # The normal game runs and its menu opens with the end message.
            time.sleep(5)
            if child_of(p, lambda w: "--online-ended" in w) != back:
                fail("%s's normal game did not keep running: %s" % (p.name, p.log()[-800:]))
            p.find_window(back)
            expect_menu_message(p, os.path.join(work, p.name + "_back.png"), message)
        check_no_token(host, guest, server_log)
    finally:
        for pid in list(started):
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        for p in (host, guest):
            if p.menu.poll() is None:
                p.menu.terminate()
        deadline = time.monotonic() + 20
        for pid in started:
            while time.monotonic() < deadline:
                reap()
                if not os.path.exists("/proc/%d" % pid) or open("/proc/%d/stat" % pid).read().split()[2] == "Z":
                    break
                time.sleep(0.1)
            else:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        reap()
        server.terminate()
        server.wait()


def check_home_shot(p, goldens):
    """The home screen's shot in the program equals the one the in-process menu tests keep."""
    path = os.path.join(p.folder, "home.ppm")
    p.debug.ask({"shot": "home.ppm"})
    digest = hashlib.sha1(open(path, "rb").read()).hexdigest() if os.path.exists(path) else "no file"
    golden = dict(line.split() for line in open(goldens) if line.strip()).get("home")
    if digest != golden:
        fail("the home screen's shot %s differs from the golden %s" % (digest, golden))


def check_no_return(p, message):
    """A match process without a real video driver ends without starting the game."""
    line = "online: back to the game (%s)" % message
    try:
        wait_for(p.name + ": " + line, lambda: line in p.log(), 90)
    except TimeoutError:
        fail("%s never printed %r; log tail: %s" % (p.name, line, p.log()[-1500:]))
        return
    time.sleep(3)
    if child_of(p, lambda w: "--online-resume" not in w) is not None:
        fail("%s started a game without a real video driver" % p.name)
    stage("%s: %s; no game started" % (p.name, line))


def check_name_entry_and_wheel(p):
    """NAME (the fourth row): the old name erased, a new one typed with Shift and a wrong letter
    erased, Enter; the settings file holds it. Then one wheel step up from that row, off the
    rows, selects JOIN BY CODE, and Enter opens the code entry."""
    p.press("down", "down", "down", "ok")
    p.debug.until("the name entry", lambda r: r["screen"] == 2)
    p.press(*["erase"] * len(p.name))
    p.type("Bo!x")
    p.press("erase", "enter")
    p.debug.until("home again, connected", lambda r: menu_reply_ok(r, screen=1, cursor=3, conn=2))
    lines = open(os.path.join(p.folder, "qel_online.ini")).read().splitlines()
    if lines[1:] != ["name=Bo!", "server=" + p.server]:
        fail("the settings file after the name entry: %r" % lines)
    scale = p.menu_scale()
    p.xdotool("mousemove", "--window", p.window, str(p.width // 2), str(8 * scale))
    time.sleep(0.2)
    p.xdotool("click", "4")
    p.debug.until("the wheel on JOIN BY CODE", lambda r: r["cursor"] == 2, 10)
    p.press("ok")


def check_release_wait(p):
    """BACK chosen with Enter held, then by a click with the button held: the menu closes, and
    the game's keys stay blocked until the key or the button is let go."""
    scale = p.menu_scale()
    for how in ("key", "button"):
        if how == "key":
            p.press("up")  # from the first row up wraps to BACK, the last
            p.debug.until("BACK under the cursor", lambda r: r["cursor"] == 5)
            p.xdotool("keydown", "Return")
        else:
            p.xdotool("mousemove", "--window", p.window, str(p.width // 2), str((28 + 15 * 5 + 7) * scale))
            time.sleep(0.2)
            p.xdotool("mousedown", "1")
        p.debug.until("the menu closed by the " + how, lambda r: r["screen"] == 0)
        time.sleep(0.5)
        if p.debug.ask({})["blocked"] != 1:
            fail("the game's keys are free while the %s that closed the menu is held" % how)
        p.xdotool("keyup", "Return") if how == "key" else p.xdotool("mouseup", "1")
        p.debug.until("the keys free after the " + how + " is let go", lambda r: r["blocked"] == 0, 10)
        p.debug.ask({"open": 1})
        p.debug.until("the menu open again", lambda r: menu_reply_ok(r, screen=1, conn=2))


def check_match_processes(host, guest, matches, runtime):
    tokens = {}
    scripts = {}
    for seat, p in enumerate((host, guest)):
        pid = matches[p.name]
        words = our_children().get(pid, [])
        env = environment_of(pid)
        tokens[p.name] = env.get("VANTLE_ONLINE_TOKEN", "")
        if not tokens[p.name] or tokens[p.name] == "0":
            fail("%s's match process has no token in its environment" % p.name)
        if "VANTLE_NETPLAY_SCRIPT" in env:
            fail("%s's match process keeps VANTLE_NETPLAY_SCRIPT" % p.name)
        if words[words.index("--online-resume") + 1] != "env" or words[words.index("--online-seat") + 1] != str(seat):
            fail("%s's match command line: %r" % (p.name, words))
        if tokens[p.name] and any(tokens[p.name] in w for w in words):
            fail("%s's command line holds the token" % p.name)
        opening = env.get("VANTLE_NETPLAY_OPENING", "")
        if os.path.dirname(opening) != runtime or not opening.endswith("_%d.opening" % seat):
            fail("%s's opening script %r" % (p.name, opening))
            continue
        info = os.lstat(opening)
        if info.st_mode & 0o777 != 0o600:
            fail("%s's opening script has mode %o" % (p.name, info.st_mode & 0o777))
        scripts[p.name] = open(opening).read()
    if len(scripts) == 2:
        if scripts[host.name] != scripts[guest.name]:
            fail("the two opening scripts differ")
        # Seat 0 picks mode 1 (one Down at 2336, A at 2362) and its first setting's option 2.
        if "0 2336 2341 128\n0 2362 2367 1\n" not in scripts[host.name]:
            fail("the host's opening script does not pick mode 1:\n" + scripts[host.name])
    host.tokens = tokens


def end_match(case, host, guest, matches):
    pid = matches[host.name]
    if case == "escape":
        # The second Esc must come within 3 s of the first; the overlay asks for it meanwhile.
        host.press("escape")
        time.sleep(0.3)
        expect_overlay_text(host, os.path.join(os.path.dirname(host.folder), "close_pending.png"),
                            "PRESS ESC AGAIN TO LEAVE THE MATCH", line_from_middle=-8)
        host.press("escape")
    elif case == "sigterm":
        os.kill(pid, signal.SIGTERM)
    elif case == "sigterm_twice":
        os.kill(pid, signal.SIGTERM)
        time.sleep(0.02)
        os.kill(pid, signal.SIGTERM)
    elif case == "sigkill":
        os.kill(pid, signal.SIGKILL)
        # The other player's window counts down the silence.
        time.sleep(5)
        expect_overlay_text(guest, os.path.join(os.path.dirname(guest.folder), "waiting.png"),
                            ["WAITING FOR THE OTHER PLAYER... %d" % n for n in (10, 1)], line_from_middle=-18)
    else:
        raise ValueError(case)


def check_no_token(host, guest, server_log):
    server_log.flush()
    server_log.seek(0)
    texts = {"server": server_log.read()}
    for p in (host, guest):
        texts[p.name + " out"] = open(p.out_path, errors="replace").read()
        texts[p.name + " err"] = p.log()
        for name in ("online.log",):
            path = os.path.join(p.folder, name)
            if os.path.exists(path):
                texts[p.name + " " + name] = open(path, errors="replace").read()
    for token in getattr(host, "tokens", {}).values():
        if not token:
            continue
        for where, text in texts.items():
            if re.search(r"(?<!\d)%s(?!\d)" % re.escape(token), text):
                fail("the token appears in %s" % where)
    for pid, words in our_children().items():
        for token in getattr(host, "tokens", {}).values():
            if token and any(token in w for w in words):
                fail("the token appears in the command line of %d" % pid)


def main():
    if len(sys.argv) != 10:
        print(__doc__)
        return 2
    for tool in ("xdotool", "import", "convert") if sys.argv[7] != "-" else ():
        if shutil.which(tool) is None:
            print("SKIP: %s is missing" % tool)
            return 0
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        print("cannot become the child subreaper")
        return 1
    try:
        run(sys.argv[1:])
    except TimeoutError as e:
        fail("timed out waiting for %s" % e)
    for name in ("ann", "bob"):
        path = os.path.join(os.path.abspath(sys.argv[6]), name, "err.txt")
        if failures and os.path.exists(path):
            print("---- %s stderr (tail)\n%s" % (name, open(path, errors="replace").read()[-3000:]))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
