#!/usr/bin/env python3
"""A client of the debug protocol against a debug session: tcp_debug_host (one console served over
loopback on the main thread) or, with --qel, the game itself under "qel --tcp P" (the guest on the
session's core thread).

Sends every command and checks the members of each reply in order, compares the console's own
answers with each other (state_hash against the reads, ppu_state against read_io, screenshot
against the PNG written at quit, a state saved, overwritten and loaded), checks the refusals
(HTTP from curl, another user through runuser, file names outside the working directory, writes
outside memory), serves 16 clients at once and fuzzes the socket. Against qel also the core thread's park and run
states, the refusals while the guest runs, and the session's game commands.

usage: tcp_debug_client_test.py PROGRAM ROM BIOS [--qel]
Exit 77 (skipped) when the ROM or the BIOS is missing.
"""

import hashlib
import json
import os
import pwd
import random
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zlib

HOST, ROM, BIOS = sys.argv[1:4] if len(sys.argv) >= 4 else (None, None, None)
QEL = "--qel" in sys.argv[4:]
NOT_PARKED = "core not parked (running/wedged) \u2014 pause first"

FNV_START = 0x14650FB0739D0383
FNV_PRIME = 0x100000001B3


def fnv(data, h=FNV_START):
    for b in data:
        h = ((h ^ b) * FNV_PRIME) & 0xFFFFFFFFFFFFFFFF
    return h


def qel_cartridge_args():
    """The cartridge and BIOS for qel, which launches only a ROM whose digest it was given."""
    with open(ROM, "rb") as f:
        digest = hashlib.sha1(f.read()).hexdigest()
    return ["--rom", ROM, "--rom-sha1", digest, "--bios", BIOS]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Client:
    def __init__(self, port, timeout=60):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.buffer = b""

    def send(self, data):
        self.sock.sendall(data if isinstance(data, bytes) else data.encode())

    def line(self):
        while b"\n" not in self.buffer:
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                return None
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line

    def ask(self, request):
        self.send((request if isinstance(request, str) else json.dumps(request)) + "\n")
        line = self.line()
        if line is None:
            raise ConnectionError("closed by the server")
        return json.loads(line, object_pairs_hook=list)

    def close(self):
        self.sock.close()


def as_dict(pairs):
    return {k: v for k, v in pairs}


def decode_png(path):
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, idat, width, height = 8, b"", 0, 0
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height = struct.unpack(">II", body[:8])
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw = zlib.decompress(idat)
    stride = width * 3
    rows = []
    for y in range(height):
        line = raw[y * (stride + 1):(y + 1) * (stride + 1)]
        assert line[0] == 0, "only unfiltered rows are written"
        rows.append(line[1:])
    return width, height, b"".join(rows)


class Session:
    """One tcp_debug_host process in its own working directory."""

    def __init__(self, port=None, extra_args=()):
        self.port = port or free_port()
        self.dir = tempfile.mkdtemp(prefix="tcp_client_")
        os.makedirs(os.path.join(self.dir, "states"))
        os.symlink("/tmp", os.path.join(self.dir, "linked"))
        self.png = os.path.join(self.dir, "quit.png")
        env = dict(os.environ, VANTLE_FORCE_INTERP="1")
        if QEL:
            # No window, no sound device, no diagnostics capture; the battery file stays here.
            env.update(SDL_VIDEODRIVER="dummy", SDL_AUDIODRIVER="dummy", VANTLE_DIAGNOSTICS="0")
            command = [HOST] + qel_cartridge_args() + ["--tcp", str(self.port), "--dump-png", self.png,
                                                       "--save-path", os.path.join(self.dir, "game.sav")]
            command += list(extra_args)
        else:
            command = [HOST, "--rom", ROM, "--bios", BIOS, "--port", str(self.port), "--dump-png", self.png]
        self.proc = subprocess.Popen(command, cwd=self.dir, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        # The boot may print its own lines first.
        self.first_line = ""
        for _ in range(50):
            line = self.proc.stdout.readline().decode()
            if not line or "listening on" in line:
                self.first_line = line
                break

    def finish(self, timeout=120):
        out, err = self.proc.communicate(timeout=timeout)
        return self.proc.returncode, out.decode(), err.decode()

    def cleanup(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def keys(reply):
    return [k for k, _ in reply]


# Each request with the members of its reply in order.
EVERY_COMMAND = [
    ({"cmd": "ping"}, ["ok", "who"]),
    ({"cmd": "run_frames", "n": 3}, ["ok", "frames", "frame"]),
    ({"cmd": "frame"}, ["ok", "frame"]),
    ({"cmd": "step_inst"}, ["ok", "pc", "frame", "cycles", "cycles_elapsed"] + ["r%d" % i for i in range(15)] + ["cpsr"]),
    ({"cmd": "step"}, ["ok", "frame"]),
    ({"cmd": "step_to_vblank"}, ["ok", "frame"]),
    ({"cmd": "continue"}, ["ok", "run"]),
    ({"cmd": "resume"}, ["ok", "run"]),
    ({"cmd": "pause"}, ["ok", "run", "parked", "pc", "cpsr", "frame", "vblank_starts"]),
    ({"cmd": "run_status"}, ["ok", "run", "parked", "pc", "cpsr", "frame", "vblank_starts"]),
    ({"cmd": "read_oam", "addr": 0, "len": 4}, ["ok", "base", "len", "data"]),
    ({"cmd": "read_pal", "addr": 0, "len": 4}, ["ok", "base", "len", "data"]),
    ({"cmd": "read_vram", "addr": 0, "len": 4}, ["ok", "base", "len", "data"]),
    ({"cmd": "read_iwram", "addr": 0, "len": 4}, ["ok", "base", "len", "data"]),
    ({"cmd": "read_rom", "addr": 0, "len": 4}, ["ok", "base", "len", "data"]),
    ({"cmd": "write_mem", "addr": "0x02000000", "hex": "00"}, ["ok", "addr", "len"]),
    ({"cmd": "read_ewram", "addr": 0, "len": 4}, ["ok", "base", "len", "data"]),
    ({"cmd": "read_io", "addr": 0, "len": 4}, ["ok", "base", "len", "data"]),
    ({"cmd": "matrix_state"}, ["ok", "active", "command", "physical", "virtual", "size", "commands", "mappings"]),
    ({"cmd": "m4a_dump"}, None),
    ({"cmd": "m4a_detect"}, ["ok", "sigs"]),
    ({"cmd": "set_keyinput", "value": 1023}, ["ok"]),
    ({"cmd": "set_break_pc", "value": 0}, ["ok"]),
    ({"cmd": "symbol", "addr": "0x08000000"}, ["ok", "addr", "name", "offset", "data_name", "data_offset"]),
    ({"cmd": "ppu_state"}, ["ok", "frame", "dispcnt", "dispstat", "vcount",
                            "bg0cnt", "bg0hofs", "bg0vofs", "bg1cnt", "bg1hofs", "bg1vofs",
                            "bg2cnt", "bg2hofs", "bg2vofs", "bg3cnt", "bg3hofs", "bg3vofs",
                            "bg2pa", "bg2pb", "bg2pc", "bg2pd", "bg2x", "bg2y",
                            "bg3pa", "bg3pb", "bg3pc", "bg3pd", "bg3x", "bg3y",
                            "win0h", "win1h", "win0v", "win1v", "winin", "winout", "mosaic",
                            "bldcnt", "bldalpha", "bldy"]),
    ({"cmd": "presentation_screenshot"}, ["ok", "w", "h", "scale", "affine_lines", "samples", "data"]),
    ({"cmd": "screenshot"}, ["ok", "w", "h", "data"]),
    ({"cmd": "audio_samples"}, ["ok", "rate", "count", "samples_generated", "data"]),
    ({"cmd": "audio_cap", "count": 16}, ["ok", "rate", "count", "first", "head", "oldest",
                                         "mixed", "ch1", "ch2", "ch3", "ch4", "direct_a", "direct_b"]),
    ({"cmd": "audio_state"}, ["ok", "rate", "samples_generated", "soundbias", "cycles_per_sample",
                              "samples_per_event", "cycle_accumulator", "cycles_until_event",
                              "fifo_a", "fifo_b", "dma1", "dma2"]),
    ({"cmd": "audio_trace"}, ["ok", "enabled", "entries"]),
    ({"cmd": "runtime_trace"}, ["ok", "enabled", "count", "entries"]),
    ({"cmd": "cyc_anchor", "pc": "0x08000000"}, ["ok", "pc", "armed", "fp_count", "count", "cyc"]),
    ({"cmd": "irq_cap"}, ["ok", "total", "count", "entries"]),
    ({"cmd": "mmio_cap"}, ["ok", "enabled", "total", "oldest", "first", "count", "entries"]),
    ({"cmd": "state_hash"}, ["ok", "cycles", "iwram", "ewram", "vram", "pal", "oam", "hash"]),
    ({"cmd": "registers"}, ["ok"] + ["r%d" % i for i in range(16)] + ["cpsr"]),
    ({"cmd": "counters"}, ["ok", "steps", "irq_entries", "swi_entries", "halt_steps", "vblank_irqs_raised",
                           "cycles_elapsed", "last_step_cycles", "sync_frames"]),
    ({"cmd": "misses"}, None if QEL else ["ok", "error"]),
    ({"cmd": "savestate_save", "path": "states/every.state"}, ["ok", "saved"]),
    ({"cmd": "fp_save", "path": "every.gfp"}, ["ok", "count"]),
    ({"cmd": "savestate_load", "path": "states/every.state"}, ["ok", "pc", "frame"]),
]


class ServedSession(unittest.TestCase):
    """One session with its client for the whole class; it must end with exit code 0."""

    # Lines the server must have printed on standard error by the end of the session.
    expected_stderr = []

    @classmethod
    def setUpClass(cls):
        cls.session = Session()
        assert "listening on 127.0.0.1:%d" % cls.session.port in cls.session.first_line, cls.session.first_line
        cls.client = Client(cls.session.port)

    @classmethod
    def tearDownClass(cls):
        try:
            cls.client.ask({"cmd": "quit"})
            cls.client.close()
            code, _, err = cls.session.finish()
            assert code == 0, code
            for line in cls.expected_stderr:
                assert line in err, "%r not in the server's messages:\n%s" % (line, err)
        finally:
            cls.session.cleanup()


class DebugProtocol(ServedSession):
    expected_stderr = []

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.client.ask({"cmd": "run_frames", "n": 30})

    def ask(self, request):
        return self.client.ask(request)

    def test_every_command_answers_with_its_members_in_order(self):
        for request, members in EVERY_COMMAND:
            with self.subTest(request["cmd"]):
                reply = self.ask(request)
                if members is None:
                    self.assertEqual(keys(reply)[0], "ok")
                else:
                    self.assertEqual(keys(reply), members, reply[:4])
        self.assertEqual(len({r["cmd"] for r, _ in EVERY_COMMAND} | {"quit"}), 43)

    def read(self, command, base, length):
        reply = as_dict(self.ask({"cmd": command, "addr": base, "len": length}))
        data = bytes.fromhex(reply["data"])
        self.assertEqual(len(data), length)
        return data

    REGIONS = [("read_iwram", "iwram", 0x03000000, 0x8000), ("read_ewram", "ewram", 0x02000000, 0x40000),
               ("read_vram", "vram", 0x06000000, 0x18000), ("read_pal", "pal", 0x05000000, 0x400),
               ("read_oam", "oam", 0x07000000, 0x400)]

    def region_hashes(self):
        h = as_dict(self.ask({"cmd": "state_hash"}))
        return [h[key] for _, key, _, _ in self.REGIONS]

    def test_state_hash_is_fnv_over_the_reads(self):
        self.ask({"cmd": "run_frames", "n": 2})
        hashes = as_dict(self.ask({"cmd": "state_hash"}))
        combined = b""
        for command, key, base, length in self.REGIONS:
            h = fnv(self.read(command, base, length))
            self.assertEqual(hashes[key], "%016x" % h, key)
            combined += struct.pack("<Q", h)
        combined += struct.pack("<Q", hashes["cycles"])
        self.assertEqual(hashes["hash"], "%016x" % fnv(combined))

    def test_ppu_state_is_read_io(self):
        state = as_dict(self.ask({"cmd": "ppu_state"}))
        io = self.read("read_io", 0x04000000, 0x58)
        half = lambda at: io[at] | io[at + 1] << 8
        self.assertEqual(state["dispcnt"], half(0))
        self.assertEqual(state["vcount"], half(6))
        for n in range(4):
            self.assertEqual(state["bg%dcnt" % n], half(8 + 2 * n))
            self.assertEqual(state["bg%dhofs" % n], half(0x10 + 4 * n))
        self.assertEqual(state["bg2x"], half(0x28) | half(0x2A) << 16)
        self.assertEqual(state["bldalpha"], half(0x52))

    def test_save_write_load_gives_the_regions_back(self):
        before = self.region_hashes()
        self.assertEqual(as_dict(self.ask({"cmd": "savestate_save", "path": "states/a.state"}))["saved"],
                         "states/a.state")
        for address in ("0x02000100", "0x03000100", "0x05000000", "0x06000000", "0x07000000"):
            self.assertTrue(as_dict(self.ask({"cmd": "write_mem", "addr": address, "hex": "a5" * 8}))["ok"])
        self.assertTrue(all(a != b for a, b in zip(before, self.region_hashes())))
        self.assertTrue(as_dict(self.ask({"cmd": "savestate_load", "path": "states/a.state"}))["ok"])
        self.assertEqual(self.region_hashes(), before)

    def test_file_names_outside_the_working_directory_are_refused(self):
        name = "vantle_tcp_client_%d" % os.getpid()
        for path in ("/tmp/" + name, "../" + name, "linked/" + name, "states/../../" + name):
            for command in ("savestate_save", "savestate_load", "fp_save"):
                with self.subTest(path=path, command=command):
                    reply = as_dict(self.ask({"cmd": command, "path": path}))
                    self.assertEqual(reply.get("error"), "path outside the working directory")
        self.assertFalse(os.path.exists("/tmp/" + name))
        self.assertFalse(os.path.exists(os.path.join(os.path.dirname(self.session.dir), name)))
        self.assertTrue(as_dict(self.ask({"cmd": "savestate_save", "path": "states/a.state"}))["ok"])
        self.assertTrue(os.path.isfile(os.path.join(self.session.dir, "states", "a.state")))

    def test_writes_outside_memory_write_nothing(self):
        before = self.region_hashes()
        for request in ({"cmd": "write_mem", "addr": "0xFFFFFFF0", "hex": "11" * 32},
                        {"cmd": "write_mem", "addr": str(2 ** 64 - 16), "hex": "11" * 32},
                        {"cmd": "write_mem", "addr": "0x02000000", "hex": "zz"}):
            with self.subTest(request["addr"]):
                self.assertFalse(as_dict(self.ask(request))["ok"])
        self.assertEqual(self.region_hashes(), before)

    def test_the_protocol_edge_table(self):
        cases = [
            ("ping", ["ok", "who"]),
            ('{"cmd":"ping"}\r', ["ok", "who"]),
            ("pingx", "unknown command"),
            ("", "unknown command"),
            ('{"cmd":"run_frames","n":1000001}', "n too large"),
            ('{"cmd":"read_ewram","addr":"0x0203FFFF","len":2}', "out of range"),
            ('{"cmd":"read_io","addr":768,"len":257}', "out of range"),
            ('{"cmd":"write_mem","addr":"0x02000000","hex":"abc"}', "missing addr/hex"),
            ('{"cmd":"write_mem","addr":"0x0203FFFF","hex":"0102"}', "address range is not RAM/palette/VRAM/OAM"),
            ('{"cmd":"cyc_anchor"}', "missing pc"),
            ('{"cmd":"savestate_save","path":""}', "missing path"),
            ('{"frame":1,"emu_x":1}', "unknown command"),
        ]
        for line, expect in cases:
            with self.subTest(line):
                reply = as_dict(self.ask(line))
                if isinstance(expect, str):
                    self.assertEqual(reply["error"], expect)
                else:
                    self.assertEqual(list(reply), expect)

    def test_sixteen_clients_at_once(self):
        results = [None] * 16

        def one(i):
            client = Client(self.session.port, timeout=120)
            pattern = "%08x" % (0x01010101 * (i + 1))
            client.ask({"cmd": "write_mem", "addr": "0x02000200", "hex": pattern})
            results[i] = as_dict(client.ask({"cmd": "read_ewram", "addr": "0x02000200", "len": 4}))["data"] == pattern
            client.close()

        self.client.close()  # the session's own client leaves the place to the others
        threads = [threading.Thread(target=one, args=(i,)) for i in range(16)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        type(self).client = Client(self.session.port)
        self.assertEqual(results, [True] * 16)

    def test_http_from_curl_runs_nothing(self):
        if shutil.which("curl") is None:
            self.skipTest("curl not installed")
        before = self.region_hashes()
        self.client.close()
        url = "http://127.0.0.1:%d/" % self.session.port
        body = '{"cmd":"write_mem","addr":"0x02000000","hex":"ffffffff"}\n'
        for args in (["-X", "POST", "--data-binary", body], []):
            subprocess.run(["curl", "-s", "-m", "10"] + args + [url], capture_output=True)
        type(self).client = Client(self.session.port)
        self.expected_stderr.append("tcp_debug_server: refused an HTTP request")
        self.assertEqual(self.region_hashes(), before)

    def test_another_user_is_refused(self):
        if os.getuid() != 0 or shutil.which("runuser") is None:
            self.skipTest("needs root and runuser to connect as nobody")
        self.client.close()
        probe = ("import socket;s=socket.create_connection(('127.0.0.1',%d),timeout=30);"
                 "s.sendall(b'{\"cmd\":\"write_mem\",\"addr\":\"0x02000000\",\"hex\":\"ee\"}\\n');"
                 "print(repr(s.recv(100)))") % self.session.port
        python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
        result = subprocess.run(["runuser", "-u", "nobody", "--", python, "-c", probe],
                                capture_output=True, text=True, timeout=60)
        type(self).client = Client(self.session.port)
        self.expected_stderr.append("tcp_debug_server: refused a connection from uid %d" % pwd.getpwnam("nobody").pw_uid)
        # Closed before any line ran: an empty read, or a reset when our line was still unread.
        self.assertTrue("b''" in result.stdout or "ConnectionResetError" in result.stderr, result)
        self.assertEqual(self.read("read_ewram", 0x02000000, 1), b"\x00")

    def test_listens_on_loopback_only(self):
        if shutil.which("ss") is None:
            self.skipTest("ss not installed")
        out = subprocess.run(["ss", "-ltnH"], capture_output=True, text=True).stdout
        ours = [line.split()[3] for line in out.splitlines() if line.split()[3].endswith(":%d" % self.session.port)]
        self.assertEqual(ours, ["127.0.0.1:%d" % self.session.port])

    def test_reply_lines_under_socket_fuzzing(self):
        rng = random.Random(20261219)
        names = [r["cmd"] for r, _ in EVERY_COMMAND if r["cmd"] not in ("run_frames", "step", "step_to_vblank")]
        values = ["0", "-1", "0x", "0xFFFFFFFFFFFFFFFF", "1" * 30, '""', '"zz"', '"../x"', "true", '"\\u0000"']
        keys_ = ["addr", "len", "hex", "value", "path", "max", "count", "start", "pc", "n"]
        lines = []
        for _ in range(400):
            members = ",".join('"%s":%s' % (rng.choice(keys_), rng.choice(values)) for _ in range(rng.randrange(4)))
            line = '{"cmd":"%s"%s}' % (rng.choice(names), "," + members if members else "")
            if rng.random() < 0.2:
                noise = bytes(rng.randrange(1, 256) for _ in range(rng.randrange(8))).replace(b"\n", b"")
                at = rng.randrange(1, len(line) + 1)  # after the brace: a header shape would end the connection
                line = line[:at].encode() + noise + line[at:].encode()
            lines.append(line if isinstance(line, bytes) else line.encode())
        self.client.send(b"".join(l + b"\n" for l in lines))
        for line in lines:
            reply = self.client.line()
            self.assertIsNotNone(reply, line)
            parsed = json.loads(reply)
            self.assertIsInstance(parsed["ok"], bool)
        self.assertEqual(as_dict(self.ask("ping"))["ok"], True)
        self.ask({"cmd": "pause"})  # a fuzzed resume must not leave the guest running


@unittest.skipUnless(QEL, "the core thread is qel's")
class CoreThread(ServedSession):
    """The tests run in the order of their names."""

    def ask(self, request):
        return as_dict(self.client.ask(request))

    def wait_for(self, condition, what):
        for _ in range(3000):
            status = self.ask({"cmd": "run_status"})
            if condition(status):
                return status
            time.sleep(0.01)
        self.fail("never %s: %r" % (what, status))

    def test_1_a_fresh_session_is_paused_and_parked(self):
        status = self.ask({"cmd": "run_status"})
        self.assertEqual((status["run"], status["parked"]), ("paused", True))

    def test_2_resume_runs_until_a_state_request_parks_it(self):
        start = self.ask({"cmd": "frame"})["frame"]
        self.assertEqual(self.ask({"cmd": "resume"})["run"], "running")
        running = self.wait_for(lambda s: not s["parked"] and s["frame"] > start + 2, "running")
        self.assertEqual(running["run"], "running")
        self.assertEqual(self.ask({"cmd": "read_ewram", "addr": 0, "len": 4}).get("error"), NOT_PARKED)
        self.assertEqual(self.ask({"cmd": "savestate_save", "path": "states/running.state"})["saved"],
                         "states/running.state")
        status = self.ask({"cmd": "run_status"})
        self.assertEqual((status["run"], status["parked"]), ("paused", True))
        frame = status["frame"]
        time.sleep(0.1)
        self.assertEqual(self.ask({"cmd": "frame"})["frame"], frame)

    def test_3_pause_parks_a_free_run(self):
        self.ask({"cmd": "resume"})
        status = self.ask({"cmd": "pause"})
        self.assertEqual((status["run"], status["parked"]), ("paused", True))
        self.assertTrue(self.ask({"cmd": "read_ewram", "addr": 0, "len": 4})["ok"])
        self.assertTrue(self.ask({"cmd": "step"})["ok"])

    def unread_samples(self):
        return self.ask({"cmd": "audio_samples", "max": 16384})["count"]

    def test_4_a_failed_load_changes_nothing(self):
        with open(os.path.join(self.session.dir, "states", "bad.state"), "wb") as f:
            f.write(b"not a state" * 100)
        self.unread_samples()
        self.ask({"cmd": "step"})
        before = (self.ask({"cmd": "state_hash"}), self.ask({"cmd": "registers"}))
        reply = self.ask({"cmd": "savestate_load", "path": "states/bad.state"})
        self.assertFalse(reply["ok"])
        self.assertEqual((self.ask({"cmd": "state_hash"}), self.ask({"cmd": "registers"})), before)
        self.assertGreater(self.unread_samples(), 0, "the sound not yet taken stays")
        # A load that works drops it.
        self.ask({"cmd": "step"})
        self.assertTrue(self.ask({"cmd": "savestate_load", "path": "states/running.state"})["ok"])
        self.assertEqual(self.unread_samples(), 0)

    def test_5_session_commands(self):
        cheats = self.client.ask({"cmd": "mod_cheats"})
        self.assertEqual(cheats, [("ok", True), ("active", False), ("frames_applied", 0), ("cheats", [])])
        self.assertEqual(self.ask('{"cmd":"x","about":mod_cheats}')["error"], "unknown command")
        # The game's own command: handled by the game (this cartridge shows no city).
        self.assertEqual(self.ask({"cmd": "qel_scene_shot", "w": 8, "h": 8})["error"], "not in the city view")
        misses = self.client.ask({"cmd": "misses"})
        self.assertEqual(keys(misses)[:2], ["ok", "program"])
        self.assertIn("misses", keys(misses))
        self.assertIn("ok", self.ask({"cmd": "touch_status"}))


@unittest.skipUnless(QEL, "the observe server is qel's")
class ObserveServer(unittest.TestCase):
    """A windowed qel under SDL's dummy drivers with "--tcp-observe": the game runs on while the
    client reads, saves, loads, holds and releases it; the session ends by its frame limit."""

    FRAMES = 600

    def test_requests_beside_the_running_game(self):
        port = free_port()
        work = tempfile.mkdtemp(prefix="tcp_observe_")
        os.makedirs(os.path.join(work, "states"))
        env = dict(os.environ, VANTLE_FORCE_INTERP="1", SDL_VIDEODRIVER="dummy", SDL_AUDIODRIVER="dummy",
                   VANTLE_DIAGNOSTICS="0")
        proc = subprocess.Popen([HOST] + qel_cartridge_args() +
                                ["--window", "--uncapped", "--frames", str(self.FRAMES), "--tcp-observe", str(port),
                                 "--save-path", os.path.join(work, "game.sav")],
                                cwd=work, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        try:
            client = None
            for _ in range(600):
                try:
                    client = Client(port)
                    break
                except OSError:
                    time.sleep(0.05)
            self.assertIsNotNone(client, "the observe server never listened")
            ask = lambda request: as_dict(client.ask(request))

            first = ask({"cmd": "run_status"})
            self.assertEqual(keys(client.ask({"cmd": "run_status"})),
                             ["ok", "run", "parked", "pc", "frame", "vblank_starts"])
            self.assertEqual((first["run"], first["parked"]), ("windowed", False))
            self.assertEqual(len(bytes.fromhex(ask({"cmd": "read_ewram", "addr": 0, "len": 64})["data"])), 64)
            self.assertEqual(ask({"cmd": "step"})["error"], "step callback not wired")
            self.assertEqual(ask({"cmd": "savestate_save", "path": "states/o.state"})["saved"], "states/o.state")
            self.assertEqual(ask({"cmd": "savestate_save", "path": "/tmp/o.state"})["error"],
                             "path outside the working directory")

            ask({"cmd": "pause"})
            held = None
            for _ in range(1000):
                held = ask({"cmd": "run_status"})
                if held["run"] == "paused":
                    break
                time.sleep(0.01)
            self.assertEqual((held["run"], held["parked"]), ("paused", True))
            time.sleep(0.2)
            self.assertEqual(ask({"cmd": "frame"})["frame"], held["frame"])
            self.assertTrue(ask({"cmd": "savestate_load", "path": "states/o.state"})["ok"])
            self.assertEqual(ask({"cmd": "mod_cheats"})["frames_applied"], 0)
            self.assertEqual(ask({"cmd": "qel_scene_shot", "w": 8, "h": 8})["error"], "not in the city view")
            ask({"cmd": "resume"})

            out, err = proc.communicate(timeout=300)
            client.close()
            self.assertEqual(proc.returncode, 0, err.decode()[-2000:])
            self.assertIn('observer_savestate_saved path="states/o.state" ok=1', out.decode())
            self.assertIn('observer_savestate_loaded path="states/o.state" ok=1', out.decode())
            self.assertIn("windowed observe TCP on 127.0.0.1:%d" % port, err.decode())
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            shutil.rmtree(work, ignore_errors=True)


@unittest.skipUnless(QEL, "the start state is qel's")
class StartState(unittest.TestCase):
    def test_the_debug_run_starts_from_load_state(self):
        first = Session()
        try:
            client = Client(first.port)
            client.ask({"cmd": "run_frames", "n": 6})
            self.assertTrue(as_dict(client.ask({"cmd": "savestate_save", "path": "start.state"}))["ok"])
            saved = as_dict(client.ask({"cmd": "run_status"}))
            client.ask({"cmd": "quit"})
            client.close()
            self.assertEqual(first.finish()[0], 0)
            state = os.path.join(first.dir, "start.state")

            second = Session(extra_args=["--load-state", state])
            try:
                client = Client(second.port)
                status = as_dict(client.ask({"cmd": "run_status"}))
                self.assertEqual((status["frame"], status["pc"]), (saved["frame"], saved["pc"]))
                client.ask({"cmd": "quit"})
                client.close()
                self.assertEqual(second.finish()[0], 0)
            finally:
                second.cleanup()

            missing = Session(extra_args=["--load-state", state + ".missing"])
            try:
                code, _, err = missing.finish()
                self.assertEqual(code, 1)
                self.assertIn("--load-state", err)
            finally:
                missing.cleanup()
        finally:
            first.cleanup()


class SessionEnds(unittest.TestCase):
    def test_quit_exits_zero_and_the_picture_matches_the_screenshot(self):
        session = Session()
        try:
            client = Client(session.port)
            client.ask({"cmd": "run_frames", "n": 10})
            shot = as_dict(client.ask({"cmd": "screenshot"}))
            self.assertEqual(keys(client.ask({"cmd": "quit"})), ["ok", "bye"])
            client.close()
            code, _, _ = session.finish()
            self.assertEqual(code, 0)
            width, height, pixels = decode_png(session.png)
            self.assertEqual((width, height), (shot["w"], shot["h"]))
            self.assertEqual(pixels.hex(), shot["data"])
        finally:
            session.cleanup()

    def test_a_port_in_use_exits_one(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen(1)
            session = Session(port=taken.getsockname()[1])
            try:
                code, _, err = session.finish()
                self.assertEqual(code, 1)
                self.assertIn("bind 127.0.0.1:%d failed" % session.port, err)
            finally:
                session.cleanup()


if __name__ == "__main__":
    if not (HOST and ROM and BIOS and os.path.isfile(ROM) and os.path.isfile(BIOS)):
        print("skipped: the test ROM or the open BIOS is missing")
        sys.exit(77)
    unittest.main(argv=sys.argv[:1], verbosity=2)
