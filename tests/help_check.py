"""Every program's --help (and -h): its usage on standard output, exit 0, nothing on standard
error and nothing written in the working directory or beside the program.

usage: help_check.py PROGRAM...
"""
import os
import subprocess
import sys
import tempfile


def check(program, flag):
    program = os.path.abspath(program)
    problems = []
    beside = set(os.listdir(os.path.dirname(program)))
    with tempfile.TemporaryDirectory() as work:
        try:
            run = subprocess.run([program, flag], cwd=work, capture_output=True, text=True, timeout=60,
                                 env=dict(os.environ, SDL_VIDEODRIVER="dummy", SDL_AUDIODRIVER="dummy"))
        except subprocess.TimeoutExpired:
            return [f"{os.path.basename(program)} {flag}: still running after 60 s"]
        name = os.path.basename(program)
        if run.returncode != 0:
            problems.append(f"exit {run.returncode}")
        if not run.stdout.startswith("usage: " + name):
            problems.append(f"standard output does not start with 'usage: {name}': {run.stdout[:200]!r}")
        if run.stderr:
            problems.append(f"standard error: {run.stderr[:200]!r}")
        if os.listdir(work):
            problems.append(f"wrote {sorted(os.listdir(work))} in the working directory")
    added = set(os.listdir(os.path.dirname(program))) - beside
    if added:
        problems.append(f"wrote {sorted(added)} beside the program")
    return [f"{os.path.basename(program)} {flag}: {p}" for p in problems]


def main():
    problems = [p for program in sys.argv[1:] for flag in ("--help", "-h") for p in check(program, flag)]
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
