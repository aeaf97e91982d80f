#!/usr/bin/env python3
"""Two qel_link peers of the link program on loopback, each in its own process with SDL's dummy
drivers and SRAM: seat 0 binds only, seat 1 names it. Both must exit 0 with the agreed line for the frame
limit, write equal paired files, and log none of the lines that mean a broken episode.

usage: netplay_pair.py QEL_LINK ROM BIOS WORK FRAMES [--impaired] [--delay-sync] [--expect-replay] [--opening]
                       [--check TOOL] [--check-keys] [--resume FRAMES] [--resume-mismatch]

--opening: both peers play the same 11-tick opening first and start the match paired from it.
--check TOOL: the paired state, loaded into a session by TOOL (netplay_pair_check), must equal a
    local two-console run of the same rows.
--check-keys: and each seat's keys alone must change both consoles (three runs more).
--resume FRAMES: then both peers resume from their paired files, agree at tick 0 and play FRAMES
    more to a second pair of equal files (which TOOL checks against a local run from the first).
--resume-mismatch: then seat 1 resumes a file of another state: it fails with "checkpoint state
    digest mismatch", and seat 0 fails naming player 2.
"""
import os
import random
import re
import shutil
import subprocess
import sys
import time

FORBIDDEN = re.compile(r"FORK|LOST|NOT restored|chain stall|OVERFLOW")
DELAY = 6  # the launch's input delay in both modes; RBE_RB_AUTO_DELAY=0 and RBE_RB_ADAPT_DELAY=0 keep it


class Pair:
    def __init__(self, runner, rom, bios, work, flags):
        self.runner, self.rom, self.bios, self.work, self.flags = runner, rom, bios, work, flags
        self.env = dict(os.environ, SDL_VIDEODRIVER="dummy", SDL_AUDIODRIVER="dummy", VANTLE_SAVE_TYPE="sram")
        if "--impaired" in flags:
            self.env.update(TARN_SIM_LOSS_PCT="10", TARN_SIM_LATENCY_MS="100", TARN_SIM_JITTER_MS="100")
        if "--impaired" in flags or "--check" in flags:
            # The input delay stays fixed, so a local run can replay the rows.
            self.env.update(RBE_RB_AUTO_DELAY="0", RBE_RB_ADAPT_DELAY="0")
        self.mode = "--netplay-delay-sync" if "--delay-sync" in flags else "--netplay-rollback"
        self.failures = []

    def path(self, name):
        return os.path.join(self.work, name)

    def write_inputs(self, frames):
        for seat, name in enumerate("ab"):
            # The save each player starts with, kept apart: the run may write the other.
            with open(self.path(name + ".start.sav"), "wb") as f:
                f.write(bytes([seat + 1]) * 32768)
            shutil.copy(self.path(name + ".start.sav"), self.path(name + ".sav"))
            with open(self.path(name + ".script"), "w") as f:
                # A different press pattern per seat, then the live keys (none) from the end on.
                for start in range(0, frames, 97 + seat * 13):
                    f.write("%d %d 0x%x\n" % (start, start + 20, 1 << ((start // 97 + seat) % 10)))

    def run(self, tag, frames, extra=({}, {}), env=None):
        """Runs both peers; returns [(exit code, stdout, stderr, seconds)] per seat."""
        port = random.randint(30000, 60000)
        peers = []
        for seat, name in enumerate("ab"):
            args = [self.runner, "--rom", self.rom, "--bios", self.bios, "--save", self.path(name + ".sav"),
                    "--frames", str(frames), self.mode, "--netplay-seat", str(seat), "--netplay-session", "7",
                    "--netplay-checkpoint", self.path(name + tag + ".paired")]
            args += ["--netplay-bind", "127.0.0.1:%d" % port] if seat == 0 else [
                "--netplay-bind", "127.0.0.1:0", "--netplay-peer", "127.0.0.1:%d" % port]
            for option, value in extra[seat].items():
                args += [option, value]
            out = open(self.path(name + tag + ".out"), "w")
            err = open(self.path(name + tag + ".err"), "w")
            peer_env = dict(self.env, VANTLE_NETPLAY_SCRIPT=self.path(name + ".script"), **(env or {}))
            peers.append((subprocess.Popen(args, cwd=self.work, env=peer_env, stdout=out, stderr=err), name))
        began = time.monotonic()
        results = []
        for proc, name in peers:
            try:
                code = proc.wait(timeout=max(0.0, frames / 30 + 120 - (time.monotonic() - began)))
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
                code = "timeout"
            results.append((code, open(self.path(name + tag + ".out")).read(),
                            open(self.path(name + tag + ".err")).read(), time.monotonic() - began))
        return results

    def expect_agreement(self, tag, frames, results):
        episodes = 0
        for (code, text, log, _), name in zip(results, "ab"):
            print("seat %s%s: %s" % (name, tag, " | ".join(text.strip().splitlines())))
            if code != 0:
                self.failures.append("seat %s%s exited %s: %s" % (name, tag, code, log[-400:]))
            if "netplay agreed tick=%d " % frames not in text:
                self.failures.append("seat %s%s: no agreed line for tick %d" % (name, tag, frames))
            replay = re.search(r"netplay replay=(\d+)", text)
            if "--expect-replay" in self.flags and (replay is None or int(replay.group(1)) == 0):
                self.failures.append("seat %s%s replayed no tick" % (name, tag))
            episodes += log.count("RESIM episode #")
            for line in log.splitlines():
                if FORBIDDEN.search(line):
                    self.failures.append("seat %s%s logged: %s" % (name, tag, line))
                    break
        if "--expect-replay" in self.flags and episodes == 0:
            self.failures.append("no replay episode logged%s" % tag)
        paired = [self.path(n + tag + ".paired") for n in "ab"]
        if not all(os.path.exists(p) for p in paired):
            self.failures.append("a paired file%s is missing" % tag)
        elif open(paired[0], "rb").read() != open(paired[1], "rb").read():
            self.failures.append("the paired files%s differ" % tag)

    def check_state(self, tool, tag, start_tag=None):
        """The paired file against a local run of the same rows (from `start_tag`'s file when given)."""
        args = [tool, self.path("a" + tag + ".paired"), self.rom, self.bios, str(DELAY)]
        for name in "ab":
            args += [self.path(name + ".start.sav"), self.path(name + ".script")]
        if start_tag is not None:
            args += ["--from", self.path("a" + start_tag + ".paired")]
        if "--check-keys" not in self.flags or start_tag is not None:
            args.append("--equal-only")
        began = time.monotonic()
        done = subprocess.run(args, capture_output=True, text=True)
        print("check%s (%.1f s): %s%s" % (tag, time.monotonic() - began, done.stdout.strip(), done.stderr.strip()))
        if done.returncode != 0:
            self.failures.append("the paired state%s is not the local run's" % tag)



def main():
    runner, rom, bios, work = (os.path.abspath(a) for a in sys.argv[1:5])
    frames = int(sys.argv[5])
    rest = sys.argv[6:]
    flags = set(a for a in rest if a.startswith("--"))
    value = lambda option: rest[rest.index(option) + 1] if option in rest else None
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    pair = Pair(runner, rom, bios, work, flags)
    pair.write_inputs(frames)
    env = {}
    if "--opening" in flags:
        with open(pair.path("opening.txt"), "w") as f:
            f.write("0 5 10 8\n1 0 3 0x20\n")
        env["VANTLE_NETPLAY_OPENING"] = pair.path("opening.txt")
    results = pair.run("", frames, env=env)
    pair.expect_agreement("", frames, results)
    if "--opening" in flags:
        for (_, text, _, _), name in zip(results, "ab"):
            if not re.search(r"^netplay opening: 11 ticks in ", text, re.M):
                pair.failures.append("seat %s: no opening line" % name)
    tool = value("--check")
    if tool is not None and not pair.failures:
        pair.check_state(os.path.abspath(tool), "")

    more = value("--resume")
    if more is not None and not pair.failures:
        more = int(more)
        resume = ({"--netplay-resume": pair.path("a.paired")}, {"--netplay-resume": pair.path("b.paired")})
        pair.expect_agreement(".resumed", more, pair.run(".resumed", more, resume))
        if tool is not None and not pair.failures:
            pair.check_state(os.path.abspath(tool), ".resumed", "")

    if "--resume-mismatch" in flags and not pair.failures:
        # Seat 1 holds another state than seat 0's: the later pair's.
        other = pair.path("b.resumed.paired") if more is not None else None
        if other is None:
            pair.failures.append("--resume-mismatch needs --resume")
        else:
            resume = ({"--netplay-resume": pair.path("a.paired")}, {"--netplay-resume": other})
            results = pair.run(".mismatch", 600, resume)
            for (code, text, log, seconds), name in zip(results, "ab"):
                print("seat %s.mismatch: exit %s after %.1f s: %s" % (name, code, seconds, log.strip()[-300:]))
            (code_a, _, log_a, _), (code_b, _, log_b, _) = results
            if code_b != 1 or "[vantle:netplay] checkpoint state digest mismatch" not in log_b:
                pair.failures.append("seat b.mismatch did not fail with the digest mismatch")
            if code_a != 1 or not re.search(r"\[vantle:netplay\] .*player 2", log_a):
                pair.failures.append("seat a.mismatch did not fail naming player 2")
            if os.path.exists(pair.path("a.mismatch.paired")) or os.path.exists(pair.path("b.mismatch.paired")):
                pair.failures.append("a failed resume wrote a paired file")

    for f in pair.failures:
        print("FAIL:", f)
    return 1 if pair.failures else 0


if __name__ == "__main__":
    sys.exit(main())
