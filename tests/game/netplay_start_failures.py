#!/usr/bin/env python3
"""qel_link's netplay start refusals, one table: each case runs seat 0 alone (SDL's dummy
drivers, SRAM) and must exit 1 within 30 s with its line on standard error (a line ending in a
space: its start), before any peer is needed. A FIFO as the save must be refused, not read (no hang).

usage: netplay_start_failures.py QEL_LINK ROM BIOS WORK
"""
import os
import shutil
import socket
import subprocess
import sys


def main():
    qel, rom, bios, work = (os.path.abspath(a) for a in sys.argv[1:5])
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    save = os.path.join(work, "game.sav")
    changed_rom = os.path.join(work, "changed.gba")
    data = bytearray(open(rom, "rb").read())
    data[0x100] ^= 1
    open(changed_rom, "wb").write(bytes(data))
    squatter = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    squatter.bind(("127.0.0.1", 0))
    used_port = squatter.getsockname()[1]

    def write(path, content):
        with open(path, "wb") as f:
            f.write(content)

    def reset():
        for name in os.listdir(work):
            path = os.path.join(work, name)
            if path == changed_rom:
                continue
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path)
            else:
                os.remove(path)
        write(save, b"\0" * 32768)

    def replace_save(kind):
        os.remove(save)
        if kind == "fifo":
            os.mkfifo(save)
        elif kind == "dir":
            os.mkdir(save)
        else:
            write(save, kind)

    opening = os.path.join(work, "opening.txt")
    cases = [
        ("checkpoint names the save", lambda: None, ["--netplay-checkpoint", save], {},
         "paired checkpoint must not replace a cartridge save, ROM or BIOS"),
        ("checkpoint is a link to the save", lambda: os.symlink(save, os.path.join(work, "link.paired")),
         ["--netplay-checkpoint", os.path.join(work, "link.paired")], {},
         "paired checkpoint must not replace a cartridge save, ROM or BIOS"),
        # The session checks the cartridge's digest before it hands over to netplay.
        ("a ROM byte changed", lambda: None, ["--rom", changed_rom], {}, "[vantle:runtime] ROM SHA-1 mismatch: "),
        ("--frames 0", lambda: None, ["--frames", "0"], {}, "invalid netplay frame limit"),
        ("a save of 0 bytes", lambda: replace_save(b""), [], {}, "invalid player save length"),
        ("a save of 131,073 bytes", lambda: replace_save(b"x" * 131073), [], {}, "invalid player save length"),
        ("a save that is a FIFO", lambda: replace_save("fifo"), [], {}, "cannot open player's save: " + save),
        ("a save that is a directory", lambda: replace_save("dir"), [], {}, "cannot open player's save: " + save),
        ("an opening row of seat 2", lambda: write(opening, b"2 0 3 1\n"), [], {"VANTLE_NETPLAY_OPENING": opening},
         "invalid netplay opening row"),
        ("an opening row ending at 1000000", lambda: write(opening, b"0 0 1000000 1\n"), [],
         {"VANTLE_NETPLAY_OPENING": opening}, "invalid netplay opening row"),
        ("an unreadable opening file", lambda: None, [], {"VANTLE_NETPLAY_OPENING": opening},
         "cannot read netplay opening: " + opening),
        ("internal resolution 2", lambda: None, ["--internal-resolution", "2"], {},
         "game does not support higher internal resolution"),
        ("bind port in use", lambda: None, ["--netplay-bind", "127.0.0.1:%d" % used_port], {},
         "cannot open netplay transport"),
    ]
    failures = []
    for name, arrange, extra, extra_env, line in cases:
        reset()
        arrange()
        args = {"--rom": rom, "--bios": bios, "--save": save, "--frames": "600", "--netplay-seat": "0",
                "--netplay-session": "7", "--netplay-bind": "127.0.0.1:0",
                "--netplay-checkpoint": os.path.join(work, "pair.paired")}
        for i in range(0, len(extra), 2):
            args[extra[i]] = extra[i + 1]
        command = [qel] + [x for kv in args.items() for x in kv]
        env = dict(os.environ, SDL_VIDEODRIVER="dummy", SDL_AUDIODRIVER="dummy", VANTLE_SAVE_TYPE="sram", **extra_env)
        try:
            done = subprocess.run(command, cwd=work, env=env, capture_output=True, text=True, timeout=30)
            code, err = done.returncode, done.stderr
        except subprocess.TimeoutExpired:
            code, err = "timeout", ""
        expected = line if line.startswith("[") else "[vantle:netplay] " + line
        ok = code == 1 and any(l == expected or (expected.endswith(" ") and l.startswith(expected))
                               for l in err.splitlines())
        print("%s %s: exit %s" % ("ok  " if ok else "FAIL", name, code))
        if not ok:
            failures.append(name)
            print("  expected %r in:\n  %s" % (expected, "\n  ".join(err.splitlines()[-5:])))
    squatter.close()
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
