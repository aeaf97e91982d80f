#!/usr/bin/env python3
"""qel on its cartridge: generated code against the warm healed run, the fully interpreted run
and the peer emulator on the same image, in alternating rounds, each pinned to one core.

usage: qel_native_bench.py QEL GAME_TOML [--peer PROBE] [--frames N] [--rounds R] [--core C]

qel runs in a folder of its own (a copy with game.toml). The healed side is the same cartridge
with its last byte changed, under its own digest, which no generated program matches; it runs
once before the rounds so that its overlays come from the cache. The peer runs with its
idle-loop skipping off, as the cartridge waits in counting loops.
"""
import argparse
import hashlib
import os
import re
import shutil
import statistics
import subprocess
import tempfile


def timed(cwd, cmd, env, pattern):
    out = subprocess.run(cmd, cwd=cwd, env=env, capture_output=True, text=True, check=True).stdout
    match = re.search(pattern, out)
    if match is None:
        raise SystemExit(f"no {pattern} in the output of {cmd}:\n{out[-800:]}")
    return float(match.group(1)), out


def peak_rss_kib(cmd, cwd, env):
    """The peak resident size of one run of `cmd`, read in a process of its own."""
    probe = ("import resource, subprocess, sys; subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, "
             "check=True); print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)")
    out = subprocess.run(["python3", "-c", probe] + cmd, cwd=cwd, env=env, capture_output=True, text=True,
                         check=True).stdout
    return int(out.strip())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("qel")
    parser.add_argument("toml")
    parser.add_argument("--peer", default="")
    parser.add_argument("--frames", type=int, default=6000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--core", type=int, default=2)
    args = parser.parse_args()
    toml = open(args.toml).read()
    rom = re.search(r'^path = "(.*)"$', toml, re.M).group(1)
    bios = re.search(r'^\[bios\]\npath = "(.*)"$', toml, re.M).group(1)
    box = tempfile.mkdtemp(prefix="qel_bench_")
    try:
        shutil.copy2(args.qel, os.path.join(box, "qel"))
        shutil.copy2(args.toml, os.path.join(box, "game.toml"))
        # The same cartridge under a digest no generated program has: healed at run time.
        healed_rom = os.path.join(box, "healed.gba")
        image = bytearray(open(rom, "rb").read())
        image[-1] ^= 0xFF
        open(healed_rom, "wb").write(image)
        healed_args = ["--rom", healed_rom, "--rom-sha1", hashlib.sha1(image).hexdigest()]
        pin = ["taskset", "-c", str(args.core)]
        base = dict(os.environ, VANTLE_DIAGNOSTICS="0", SDL_VIDEODRIVER="dummy", SDL_AUDIODRIVER="dummy")
        qel = pin + ["./qel", "--no-window", "--quiet", "--frames", str(args.frames)]
        fps = r"guest_fps=([0-9.]+)"
        sides = {  # name: (command, environment, pattern of its frames per second)
            "generated": (qel, dict(base, VANTLE_FORCE_INTERP="0"), fps),
            "healed (warm)": (qel + healed_args, dict(base, VANTLE_FORCE_INTERP="0"), fps),
            "interpreted": (qel, dict(base, VANTLE_FORCE_INTERP="1"), fps),
        }
        if args.peer:
            sides["peer"] = (pin + [args.peer, rom, "-b", bios, "-n", str(args.frames), "-i", "ignore"], base,
                             r"fps=([0-9.]+)")
        timed(box, *sides["healed (warm)"])
        results = {name: [] for name in sides}
        for _ in range(args.rounds):
            for name, side in sides.items():
                value, _ = timed(box, *side)
                results[name].append(value)
        _, out = timed(box, qel + ["--frames", "600"], dict(base, VANTLE_NATIVE_SHARE_FROM="100"),
                          r"native_share .* share=([0-9.]+)%")
        share = re.search(r"native_share .*", out).group(0)
        load = os.getloadavg()[0]
        print(f"{args.frames} frames, {args.rounds} alternating rounds, core {args.core}, load {load:.1f}")
        medians = {name: statistics.median(values) for name, values in results.items()}
        for name, values in results.items():
            print(f"  {name:14} median {medians[name]:9.1f} fps  ({', '.join(f'{v:.1f}' for v in values)})")
        generated = medians["generated"]
        for name in medians:
            if name != "generated":
                print(f"  generated / {name}: {generated / medians[name]:.2f}x")
        print(f"  {share}")
        print(f"  peak RSS of a generated run: {peak_rss_kib(qel, box, sides['generated'][1])} KiB")
    finally:
        shutil.rmtree(box, ignore_errors=True)


if __name__ == "__main__":
    main()
