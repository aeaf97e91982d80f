#!/usr/bin/env python3
"""qel on the city stand-in as its generated code against the same run fully interpreted.

Both runs stop at the same instruction (the present in place of the last frame) and must end in
the same console state: registers, cycles, work RAM, I/O, sound, save memory, palette, video
and object memory and the picture. The BIOS's open-bus latch and the cartridge clock (host
time) are left out. The native run must run at least 99 % of its instructions as generated
code after frame 100, and a cartridge of another digest runs healed with one line saying so.

usage: qel_native_test.py QEL GAME_TOML FRAMES
"""
import hashlib
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

BUS_LATCH = (0x60800, 0x60837)  # last BIOS word .. end of the real-time clock record


def sections(path):
    data = open(path, "rb").read()
    out, at = {}, 52
    while at < len(data):
        tag, length = data[at:at + 4].decode(), struct.unpack("<I", data[at + 4:at + 8])[0]
        out[tag] = data[at + 8:at + 8 + length]
        at += 8 + length
    return out


def run(box, args, env_extra):
    env = dict(os.environ, VANTLE_DIAGNOSTICS="0", SDL_VIDEODRIVER="dummy", SDL_AUDIODRIVER="dummy",
               VANTLE_FORCE_INTERP="0")
    env.update(env_extra)
    done = subprocess.run(["./qel", "--no-window", "--quiet"] + args, cwd=box, env=env, capture_output=True,
                          text=True, timeout=1800)
    return done.returncode, done.stdout, done.stderr


def final_line(stdout):
    lines = [line for line in stdout.splitlines() if line.startswith("final_pc=")]
    return re.sub(r" steps=\d+", "", lines[-1]) if lines else ""


def main():
    qel, toml, frames = sys.argv[1], sys.argv[2], sys.argv[3]
    failures = []
    box = tempfile.mkdtemp(prefix="qel_native_")
    try:
        shutil.copy2(qel, os.path.join(box, "qel"))
        shutil.copy2(toml, os.path.join(box, "game.toml"))
        runs = {}
        for name, env in (("native", {}), ("interpreted", {"VANTLE_FORCE_INTERP": "1"})):
            state = os.path.join(box, name + ".state")
            code, out, err = run(box, ["--frames", frames, "--dump-state", state], env)
            if code != 0:
                failures.append(f"{name} run exited {code}: {err.strip()[-400:]}")
                continue
            runs[name] = (sections(state), final_line(out), err)
        if len(runs) == 2:
            if "cpu_backend=generated" not in runs["native"][2]:
                failures.append("the native run's back end is not the generated code: " + runs["native"][2])
            if "cpu_backend=interpreter" not in runs["interpreted"][2]:
                failures.append("the interpreted run's back end is not the interpreter")
            if runs["native"][1] != runs["interpreted"][1]:
                failures.append(f"summaries differ:\n  {runs['native'][1]}\n  {runs['interpreted'][1]}")
            a, b = runs["native"][0], runs["interpreted"][0]
            for tag in ("CPU0", "BUS0", "IO_0", "AUD0", "SAV0", "PPU0", "TIME"):
                x, y = a.get(tag, b""), b.get(tag, b"")
                if tag == "BUS0":
                    x = x[:BUS_LATCH[0]] + x[BUS_LATCH[1]:]
                    y = y[:BUS_LATCH[0]] + y[BUS_LATCH[1]:]
                if x != y:
                    first = next((i for i in range(min(len(x), len(y))) if x[i] != y[i]), min(len(x), len(y)))
                    failures.append(f"state record {tag} differs (first at byte {first})")

        # The share of generated code after frame 100.
        code, out, err = run(box, ["--frames", frames], {"VANTLE_NATIVE_SHARE_FROM": "100"})
        share = re.search(r"native_share from_frame=100 generated=(\d+) other=(\d+) share=([\d.]+)%", out)
        if code != 0 or share is None:
            failures.append(f"no native share line (exit {code}): {out[-400:]}")
        else:
            print(share.group(0))
            if float(share.group(3)) < 99.0:
                failures.append("less than 99 % of the instructions ran as generated code: " + share.group(0))

        # Another cartridge: the stand-in with its last byte changed, named with its digest.
        rom = re.search(r'^path = "(.*)"$', open(toml).read(), re.M).group(1)
        image = bytearray(open(rom, "rb").read())
        image[-1] ^= 0xFF
        other = os.path.join(box, "other.gba")
        open(other, "wb").write(image)
        digest = hashlib.sha1(image).hexdigest()
        code, out, err = run(box, ["--frames", "30", "--rom", other, "--rom-sha1", digest], {})
        if code != 0:
            failures.append(f"the changed cartridge's run exited {code}: {err.strip()[-400:]}")
        if "no generated code for this cartridge: healed at run time" not in err or "cpu_backend=healed" not in err:
            failures.append("the changed cartridge's run did not say it is healed: " + err[-400:])
    finally:
        shutil.rmtree(box, ignore_errors=True)
    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
