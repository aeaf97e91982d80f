#!/usr/bin/env python3
"""Checks diagnostic replay segments on disk, independently of the program that wrote them.

  replay_check.py check [--last-partial] SEGMENT.replay...
      Validates each segment text (header, record grammar, checkpoint offsets and blob hashes)
      given in segment order. Every segment but the last must be whole: 600 fingerprint or
      replaced records, a gap or end record at its end, or followed by a segment that begins
      with a resynchronising checkpoint; its checkpoint file holds exactly its blobs. With
      --last-partial the last segment may have been cut by a kill: whole records plus at most
      one cut last line, every S record's blob whole. Prints one line per fault; exit 1 on any.
  replay_check.py hash FILE...
      Prints the replay hash of each file, one "%016x" per line.
  replay_check.py selftest
      Checks the hash against its known values.
"""
import os
import re
import struct
import sys

MASK = (1 << 64) - 1
PRIME1 = 0x9E3779B185EBCA87
PRIME2 = 0xC2B2AE3D27D4EB4F
PRIME3 = 0x165667B19E3779F9
FRAMES_PER_SEGMENT = 600


def rotl(x, r):
    return ((x << r) | (x >> (64 - r))) & MASK


class ReplayHash:
    """Streaming form: whole 8-byte lanes as they come, the rest kept for the next update."""

    def __init__(self):
        self.acc = PRIME1
        self.total = 0
        self.pending = b""

    def update(self, data):
        data = self.pending + bytes(data)
        self.total += len(data) - len(self.pending)
        whole = len(data) - len(data) % 8
        acc = self.acc
        for (v,) in struct.iter_unpack("<Q", memoryview(data)[:whole]):
            acc = (rotl((acc + v * PRIME2) & MASK, 31) * PRIME1) & MASK
        self.acc = acc
        self.pending = data[whole:]

    def finish(self):
        acc = self.acc ^ ((self.total * PRIME1) & MASK)
        for b in self.pending:
            acc = (rotl(acc ^ ((b * PRIME3) & MASK), 11) * PRIME1) & MASK
        acc ^= acc >> 33
        acc = (acc * PRIME2) & MASK
        acc ^= acc >> 29
        acc = (acc * PRIME3) & MASK
        acc ^= acc >> 32
        return acc


def replay_hash(data):
    h = ReplayHash()
    h.update(data)
    return h.finish()


def hash_file(path):
    h = ReplayHash()
    with open(path, "rb") as f:
        while True:
            block = f.read(1 << 20)
            if not block:
                break
            h.update(block)
    return h.finish()


KEYS = r"(?:[0-9a-f]+(?: [0-9a-f]+)*)"
HASH16 = r"[0-9a-f]{16}"
NUM = r"(?:0|[1-9][0-9]*)"
SNUM = r"(?:0|-?[1-9][0-9]*)"
RECORD_FORMS = {
    "S": re.compile(r"S (%s) (%s) (%s) ([CR])$" % (NUM, NUM, HASH16)),
    "T": re.compile(r"T [^\n]*$"),
    "P": re.compile(r"P [^\n]*$"),
    "N": re.compile(r"N (%s)?$" % KEYS),
    "O": re.compile(r"O %s$" % KEYS),
    "I": re.compile(r"I (%s) ([0-9a-f]{4}) (%s) (%s) (%s) (%s) (%s) (%s) (%s) (%s) (%s) ([hl])$"
                    % (NUM, SNUM, SNUM, SNUM, NUM, NUM, NUM, NUM, NUM, NUM)),
    "H": re.compile(r"H (%s)((?: %s){1,12})$" % (NUM, HASH16)),
    "X": re.compile(r"X (%s)$" % NUM),
    "G": re.compile(r"G$"),
    "E": re.compile(r"E (%s)$" % NUM),
}
SEGMENT_NAME = re.compile(r".*-([0-9]{6})\.replay$")


class Segment:
    def __init__(self, path):
        self.path = path
        self.faults = []
        self.frames = 0
        self.last = None
        self.first_checkpoint_kind = None
        self.blob_bytes = 0

    def fault(self, text):
        self.faults.append("%s: %s" % (self.path, text))


def check_header(seg, lines, number):
    if len(lines) < 4:
        return False
    if lines[0] != "VANTLE-REPLAY 1":
        seg.fault("bad format line %r" % lines[0])
    m = re.fullmatch(r"BUILD ([0-9a-f]{12}|unknown) ([0-9a-f]{16}|unknown) (.+)", lines[1])
    if not m:
        seg.fault("bad BUILD line %r" % lines[1])
    if not re.fullmatch(r"ROM (?:[0-9a-fA-F]{40}|unknown)", lines[2]):
        seg.fault("bad ROM line %r" % lines[2])
    m = re.fullmatch(r"SEGMENT (%s) (%s)" % (NUM, NUM), lines[3])
    if not m:
        seg.fault("bad SEGMENT line %r" % lines[3])
    elif number is not None and int(m.group(1)) != number:
        seg.fault("SEGMENT %s in a file numbered %d" % (m.group(1), number))
    return True


# What may follow each record kind ("start" is the header; None is the end of the text).
FOLLOWS = {
    "start": "SG",
    "S": "TG",
    "T": "NOPIG",
    "N": "PIG",
    "O": "PIG",
    "P": "IG",
    "I": "HXGE",
    "H": "SOPIGE",
    "X": "SOPIGE",
    "G": "E",
    "E": "",
}


def check_records(seg, lines, state):
    prev = "start"
    offset = 0
    hashes_per_frame = None
    input_frame = None
    checkpoints = 0
    for n, text in enumerate(lines, start=5):
        kind = text[:1]
        form = RECORD_FORMS.get(kind)
        m = form.match(text) if form else None
        if not m:
            seg.fault("line %d: malformed record %r" % (n, text))
            return
        if kind not in FOLLOWS[prev] or (prev == "T" and kind == "N" and checkpoints != 1):
            seg.fault("line %d: %s record after %s" % (n, kind, prev))
        if kind == "S":
            off, size, digest, ck = int(m.group(1)), int(m.group(2)), int(m.group(3), 16), m.group(4)
            checkpoints += 1
            if seg.first_checkpoint_kind is None:
                seg.first_checkpoint_kind = ck
            elif ck != "R":
                seg.fault("line %d: checkpoint inside a segment of kind %s" % (n, ck))
            if off != offset:
                seg.fault("line %d: checkpoint at %d, expected %d" % (n, off, offset))
            if size < 1:
                seg.fault("line %d: empty checkpoint" % n)
            blob = state[off:off + size]
            if len(blob) != size:
                seg.fault("line %d: checkpoint file holds %d of %d bytes" % (n, len(blob), size))
            elif replay_hash(blob) != digest:
                seg.fault("line %d: checkpoint hash mismatch" % n)
            offset = off + size
        elif kind == "I":
            f = [int(m.group(i)) if i != 2 else int(m.group(i), 16) for i in range(1, 12)]
            if f[1] > 0x3FF:
                seg.fault("line %d: keys beyond 10 bits" % n)
            if f[5] != 240 + f[7] + f[8] or f[6] != 160 + f[9] + f[10]:
                seg.fault("line %d: view size does not match its margins" % n)
            input_frame = f[0]
        elif kind in "HX":
            frame = int(m.group(1))
            if kind == "H" and input_frame is not None and frame <= input_frame:
                seg.fault("line %d: frame %d does not follow input %d" % (n, frame, input_frame))
            if kind == "H":
                count = len(m.group(2)) // 17
                if hashes_per_frame is None:
                    hashes_per_frame = count
                elif count != hashes_per_frame:
                    seg.fault("line %d: %d hashes, earlier %d" % (n, count, hashes_per_frame))
            seg.frames += 1
        prev = kind
    seg.last = prev
    seg.blob_bytes = offset


def check_segment(path, partial):
    seg = Segment(path)
    m = SEGMENT_NAME.match(path)
    number = int(m.group(1)) if m else None
    if number is None:
        seg.fault("name does not end in -NNNNNN.replay")
    try:
        with open(path, "rb") as f:
            raw = f.read()
        state_path = path + ".state"
        state = open(state_path, "rb").read() if os.path.exists(state_path) else b""
    except OSError as e:
        seg.fault("cannot read: %s" % e)
        return seg
    try:
        text = raw.decode("ascii")
    except UnicodeDecodeError:
        seg.fault("not ASCII")
        return seg
    lines = text.split("\n")
    cut = lines.pop()  # text after the last "\n": empty unless the last line was cut
    if cut and not partial:
        seg.fault("last line is not ended: %r" % cut)
    if not check_header(seg, lines, number):
        if not partial:
            seg.fault("header cut short")
        return seg
    check_records(seg, lines[4:], state)
    if partial:
        if len(state) < seg.blob_bytes:
            seg.fault("checkpoint file shorter than its S records")
    elif len(state) != seg.blob_bytes:
        seg.fault("checkpoint file holds %d bytes, S records %d" % (len(state), seg.blob_bytes))
    return seg


def check(paths, last_partial):
    segments = [check_segment(p, last_partial and i == len(paths) - 1) for i, p in enumerate(paths)]
    faults = []
    for i, seg in enumerate(segments):
        faults += seg.faults
        if last_partial and i == len(segments) - 1:
            continue
        next_is_resync = i + 1 < len(segments) and segments[i + 1].first_checkpoint_kind == "R"
        whole = seg.frames == FRAMES_PER_SEGMENT or seg.last in ("G", "E") or next_is_resync
        if not whole:
            faults.append("%s: not whole (%d frames, last record %s)" % (seg.path, seg.frames, seg.last))
        if seg.frames > FRAMES_PER_SEGMENT:
            faults.append("%s: %d frames" % (seg.path, seg.frames))
    for line in faults:
        print(line)
    return 1 if faults else 0


def selftest():
    ok = replay_hash(b"") == 0xB8CB396DE59EAB6A and replay_hash(b"abc") == 0x4D406D7A5EB2181B
    h = ReplayHash()
    h.update(b"a")
    h.update(b"bc")
    ok = ok and h.finish() == replay_hash(b"abc")
    print("selftest", "passed" if ok else "FAILED")
    return 0 if ok else 1


def main(argv):
    if len(argv) >= 2 and argv[1] == "selftest":
        return selftest()
    if len(argv) >= 3 and argv[1] == "hash":
        for path in argv[2:]:
            print("%016x" % hash_file(path))
        return 0
    if len(argv) >= 3 and argv[1] == "check":
        partial = argv[2] == "--last-partial"
        paths = argv[3:] if partial else argv[2:]
        if paths:
            return check(paths, partial)
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
