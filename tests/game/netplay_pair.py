#!/usr/bin/env python3
"""Two qel_link peers of the link program on loopback, each in its own process with SDL's dummy
drivers and SRAM: seat 0 binds only, seat 1 names it. Both must exit 0 with the agreed line for the frame
limit, write equal paired files, and log none of the lines that mean a broken episode.

usage: netplay_pair.py QEL_LINK ROM BIOS WORK FRAMES [--impaired] [--delay-sync] [--expect-replay] [--opening]
                       [--check TOOL] [--check-keys] [--resume FRAMES] [--resume-mismatch] [--signals]

--opening: both peers play the same 11-tick opening first and start the match paired from it.
--check TOOL: the paired state, loaded into a session by TOOL (netplay_pair_check), must equal a
    local two-console run of the same rows.
--check-keys: and each seat's keys alone must change both consoles (three runs more).
--resume FRAMES: then both peers resume from their paired files, agree at tick 0 and play FRAMES
    more to a second pair of equal files (which TOOL checks against a local run from the first).
--resume-mismatch: then seat 1 resumes a file of another state: it fails with "checkpoint state
    digest mismatch", and seat 0 fails naming player 2.
--signals: then three matches without a frame limit, seat 1 signalled near tick 300: SIGTERM (a
    window close: save and leave, both exit 0 with equal files), SIGTERM twice (seat 1 ends at once,
    seat 0 fails "... player 2 left" within seconds), SIGKILL (seat 0 fails "... player 2 timed
    out" after 60 s).
"""
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import time

FORBIDDEN = re.compile(r"FORK|LOST|NOT restored|chain stall|OVERFLOW")
DELAY = 6  # the launch's input delay in both modes; RBE_RB_AUTO_DELAY=0 and RBE_RB_ADAPT_DELAY=0 keep it
# A match that must replay runs at the shortest delay: a late input needs a receive delay above
# delay / rate, and a debug build on a busy machine plays at 25 ticks a second or less, where six
# ticks (240 ms) outlast every delay the impaired link draws (0 to 200 ms).
REPLAY_DELAY = 2
# A match's time limit is its ticks at the slowest rate a run may play at, and a start-up: the
# sanitizer build of an impaired pair plays about 15 ticks a second on two busy cores and 12 on
# one (the console's rate is 59.7), so a match slower than this has stalled, not merely run slowly.
SLOWEST_TICKS_PER_S = 10
START_UP_S = 120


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
        self.delay = REPLAY_DELAY if "--expect-replay" in flags else DELAY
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

    def start(self, tag, frames, extra=({}, {}), env=None):
        """Starts both peers (without a frame limit when `frames` is None; `env` for both, or one per
        seat); returns their processes."""
        port = random.randint(30000, 60000)
        procs = []
        for seat, name in enumerate("ab"):
            args = [self.runner, "--rom", self.rom, "--bios", self.bios, "--save", self.path(name + ".sav"),
                    self.mode, "--netplay-seat", str(seat), "--netplay-session", "7", "--netplay-delay", str(self.delay),
                    "--netplay-checkpoint", self.path(name + tag + ".paired")]
            if frames is not None:
                args += ["--frames", str(frames)]
            args += ["--netplay-bind", "127.0.0.1:%d" % port] if seat == 0 else [
                "--netplay-bind", "127.0.0.1:0", "--netplay-peer", "127.0.0.1:%d" % port]
            for option, value in extra[seat].items():
                args += [option, value]
            out = open(self.path(name + tag + ".out"), "w")
            err = open(self.path(name + tag + ".err"), "w")
            seat_env = env[seat] if isinstance(env, tuple) else env
            peer_env = dict(self.env, VANTLE_NETPLAY_SCRIPT=self.path(name + ".script"), **(seat_env or {}))
            procs.append(subprocess.Popen(args, cwd=self.work, env=peer_env, stdout=out, stderr=err))
        return procs

    def wait(self, tag, procs, seconds):
        """Waits for both peers; returns [(exit code, stdout, stderr, seconds to the exit)] per seat."""
        began = time.monotonic()
        results = []
        for proc, name in zip(procs, "ab"):
            try:
                code = proc.wait(timeout=max(0.0, seconds - (time.monotonic() - began)))
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
                code = "timeout"
            results.append((code, open(self.path(name + tag + ".out")).read(),
                            open(self.path(name + tag + ".err")).read(), time.monotonic() - began))
        return results

    def run(self, tag, frames, extra=({}, {}), env=None):
        return self.wait(tag, self.start(tag, frames, extra, env), frames / SLOWEST_TICKS_PER_S + START_UP_S)

    def expect_agreement(self, tag, frames, results):
        episodes = 0
        for (code, text, log, seconds), name in zip(results, "ab"):
            print("seat %s%s (%.1f s): %s" % (name, tag, seconds, " | ".join(text.strip().splitlines())))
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
        args = [tool, self.path("a" + tag + ".paired"), self.rom, self.bios, str(self.delay)]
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


def signals(pair):
    def started(tag):
        # Seat 1 dumps every 60th presented frame: the 300th is near tick 300 however fast the build runs.
        dump = pair.path("b" + tag + "_frame")
        procs = pair.start(tag, None, env=({}, {"VANTLE_NETPLAY_DUMP": dump}))
        end = time.monotonic() + 120
        while not os.path.exists(dump + "_300.ppm") and time.monotonic() < end and procs[1].poll() is None:
            time.sleep(0.05)
        return procs

    def report(tag, results):
        for (code, text, log, seconds), name in zip(results, "ab"):
            print("seat %s%s: exit %s after %.1f s: %s | %s" % (name, tag, code, seconds, " | ".join(text.strip().splitlines()),
                                                              log.strip().splitlines()[-1] if log.strip() else ""))

    procs = started(".term")
    procs[1].send_signal(signal.SIGTERM)
    results = pair.wait(".term", procs, 120)
    report(".term", results)
    planned = [re.findall(r"^gba checkpoint planned seat=%d target=(\d+) " % seat, log, re.M)
               for seat, (_, _, log, _) in enumerate(results)]
    agreed = [re.findall(r"^netplay agreed tick=(\d+) ", text, re.M) for _, text, _, _ in results]
    if [r[0] for r in results] != [0, 0] or len(planned[0]) != 1 or planned != agreed or agreed[0] != agreed[1]:
        pair.failures.append("SIGTERM: exits %s, planned %s, agreed %s" % ([r[0] for r in results], planned, agreed))
    elif open(pair.path("a.term.paired"), "rb").read() != open(pair.path("b.term.paired"), "rb").read():
        pair.failures.append("SIGTERM: the paired files differ")

    procs = started(".term2")
    procs[1].send_signal(signal.SIGTERM)
    time.sleep(0.1)
    procs[1].send_signal(signal.SIGTERM)
    results = pair.wait(".term2", procs, 120)
    report(".term2", results)
    (code_a, _, log_a, seconds_a), (code_b, _, _, _) = results
    if code_b != 0 or os.path.exists(pair.path("b.term2.paired")):
        pair.failures.append("SIGTERM twice: seat b exited %s, paired file %s" % (code_b, os.path.exists(pair.path("b.term2.paired"))))
    if code_a != 1 or "[vantle:netplay] GBA match peer unavailable: player 2 left" not in log_a or seconds_a > 10:
        pair.failures.append("SIGTERM twice: seat a exited %s after %.1f s" % (code_a, seconds_a))

    procs = started(".kill")
    procs[1].send_signal(signal.SIGKILL)
    results = pair.wait(".kill", procs, 120)
    report(".kill", results)
    code_a, _, log_a, seconds_a = results[0]
    if code_a != 1 or "[vantle:netplay] GBA match peer unavailable: player 2 timed out" not in log_a or \
            not 55 <= seconds_a <= 75:
        pair.failures.append("SIGKILL: seat a exited %s after %.1f s" % (code_a, seconds_a))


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

    if "--signals" in flags and not pair.failures:
        signals(pair)

    for f in pair.failures:
        print("FAIL:", f)
    return 1 if pair.failures else 0


if __name__ == "__main__":
    sys.exit(main())
