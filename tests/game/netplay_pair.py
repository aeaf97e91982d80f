#!/usr/bin/env python3
"""Two qel_link peers of the link program on loopback, each in its own process with SDL's dummy
drivers and SRAM: seat 0 binds only, seat 1 names it. Both must exit 0 with the agreed line for the frame
limit, write equal paired files, and log none of the lines that mean a broken episode.

usage: netplay_pair.py QEL_LINK ROM BIOS WORK FRAMES [--impaired] [--delay-sync] [--expect-replay] [--opening]

--opening: both peers play the same 11-tick opening first and start the match paired from it.
"""
import os
import random
import re
import shutil
import subprocess
import sys

FORBIDDEN = re.compile(r"FORK|LOST|NOT restored|chain stall|OVERFLOW")


def main():
    runner, rom, bios, work = (os.path.abspath(a) for a in sys.argv[1:5])
    frames = sys.argv[5]
    flags = set(sys.argv[6:])
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    env = dict(os.environ, SDL_VIDEODRIVER="dummy", SDL_AUDIODRIVER="dummy", VANTLE_SAVE_TYPE="sram")
    if "--impaired" in flags:
        env.update(TARN_SIM_LOSS_PCT="10", TARN_SIM_LATENCY_MS="100", TARN_SIM_JITTER_MS="100",
                   RBE_RB_AUTO_DELAY="0", RBE_RB_ADAPT_DELAY="0")
    if "--opening" in flags:
        opening = os.path.join(work, "opening.txt")
        with open(opening, "w") as f:
            f.write("0 5 10 8\n1 0 3 0x20\n")
        env["VANTLE_NETPLAY_OPENING"] = opening
    mode = "--netplay-delay-sync" if "--delay-sync" in flags else "--netplay-rollback"
    port = random.randint(30000, 60000)
    peers = []
    for seat in (0, 1):
        name = "ab"[seat]
        save = os.path.join(work, name + ".sav")
        with open(save, "wb") as f:
            f.write(bytes([seat + 1]) * 32768)
        script = os.path.join(work, name + ".script")
        with open(script, "w") as f:
            # A different press pattern per seat, then the live keys (none) from the end on.
            for start in range(0, int(frames), 97 + seat * 13):
                f.write("%d %d 0x%x\n" % (start, start + 20, 1 << ((start // 97 + seat) % 10)))
        args = [runner, "--rom", rom, "--bios", bios, "--save", save, "--frames", frames, mode, "--netplay-seat", str(seat),
                "--netplay-session", "7", "--netplay-checkpoint", os.path.join(work, name + ".paired")]
        args += ["--netplay-bind", "127.0.0.1:%d" % port] if seat == 0 else [
            "--netplay-bind", "127.0.0.1:0", "--netplay-peer", "127.0.0.1:%d" % port]
        out = open(os.path.join(work, name + ".out"), "w")
        err = open(os.path.join(work, name + ".err"), "w")
        peers.append((subprocess.Popen(args, cwd=work, env=dict(env, VANTLE_NETPLAY_SCRIPT=script),
                                       stdout=out, stderr=err), name))
    failures = []
    episodes = 0
    for proc, name in peers:
        try:
            code = proc.wait(timeout=int(frames) / 30 + 120)
        except subprocess.TimeoutExpired:
            proc.kill()
            code = "timeout"
        text = open(os.path.join(work, name + ".out")).read()
        log = open(os.path.join(work, name + ".err")).read()
        if code != 0:
            failures.append("seat %s exited %s: %s" % (name, code, log[-400:]))
        if "netplay agreed tick=%s " % frames not in text:
            failures.append("seat %s: no agreed line for tick %s" % (name, frames))
        if "--opening" in flags and not re.search(r"^netplay opening: 11 ticks in ", text, re.M):
            failures.append("seat %s: no opening line" % name)
        replay = re.search(r"netplay replay=(\d+)", text)
        print("seat %s: %s" % (name, " | ".join(text.strip().splitlines())))
        if "--expect-replay" in flags and (replay is None or int(replay.group(1)) == 0):
            failures.append("seat %s replayed no tick" % name)
        episodes += log.count("RESIM episode #")
        for line in log.splitlines():
            if FORBIDDEN.search(line):
                failures.append("seat %s logged: %s" % (name, line))
                break
    if "--expect-replay" in flags and episodes == 0:
        failures.append("no replay episode logged")
    paired = [os.path.join(work, n + ".paired") for n in "ab"]
    if all(os.path.exists(p) for p in paired):
        if open(paired[0], "rb").read() != open(paired[1], "rb").read():
            failures.append("the paired files differ")
    else:
        failures.append("a paired file is missing")
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
