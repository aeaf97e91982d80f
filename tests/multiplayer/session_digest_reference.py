#!/usr/bin/env python3
"""The session digest written from its steps alone, against the program's digest.

Usage: session_digest_reference.py TOOL. TOOL prints the digest of prefixes of a file.
"""
import random
import subprocess
import sys
import tempfile

M = (1 << 64) - 1
P1, P2, P3, P4 = 0x9E3779B185EBCA87, 0xC2B2AE3D27D4EB4F, 0x165667B19E3779F9, 0x85EBCA77C2B2AE63


def rotl(x, r):
    return ((x << r) | (x >> (64 - r))) & M


def rnd(acc, k):
    return rotl((acc + k * P2) & M, 31) * P1 & M


def digest(data):
    lanes = [(P1 + P2) & M, P2, 0, (1 << 64) - P1]
    length = len(data)
    if length % 32:
        data = data + bytes(32 - length % 32)
    for s in range(0, len(data), 32):
        for i in range(4):
            lanes[i] = rnd(lanes[i], int.from_bytes(data[s + 8 * i:s + 8 * i + 8], "little"))
    h = length * P3 & M
    for lane in lanes:
        h = (rotl(h ^ (lane * P2 & M), 27) * P1 + P4) & M
    h ^= h >> 33
    h = h * P2 & M
    h ^= h >> 29
    h = h * P3 & M
    h ^= h >> 32
    return h & 0xFFFFFFFF


def main():
    assert digest(b"") == 0x768FE5E4 and digest(b"abc") == 0x76549C7D, "reference values"
    data = random.Random(0x5E55).randbytes(1 << 20)
    lengths = list(range(301)) + [len(data)]
    with tempfile.NamedTemporaryFile() as f:
        f.write(data)
        f.flush()
        out = subprocess.run([sys.argv[1], f.name] + [str(n) for n in lengths],
                             check=True, capture_output=True, text=True).stdout.split()
    bad = [n for n, got in zip(lengths, out) if int(got, 16) != digest(data[:n])]
    if len(out) != len(lengths) or bad:
        print(f"digests differ at lengths {bad[:10]} ({len(out)} of {len(lengths)} printed)")
        return 1
    print(f"{len(lengths)} digests agree")
    return 0


if __name__ == "__main__":
    sys.exit(main())
