#!/usr/bin/env python3
"""A room server for the online tests, speaking "WDX1" over UDP on 127.0.0.1.

Usage: room_server.py [--port 0] [--challenge] [--refuse TEXT | --refuse-bare] [--idle-ms N]
                      [--page N] [--stride N] [--drop P] [--delay MS] [--reorder P]
                      [--malformed P] [--seed S]

Prints "port N" first, then one line per event (hello, welcome, keepalive, bye, create, join,
notice, leave, list, chat, relay, expire), flushed at once; tokens are never printed. A client
datagram that is not exactly as the tables below say is ignored and logged as "malformed".
--drop, --delay and --reorder impair relayed datagrams (type 104); --malformed sends, with that
chance, a malformed datagram to a client before each datagram it sends and after each one it
receives. --stride sends roster entries of that many bytes (29 and more).

Datagram: "WDX1", u8 version 1, u8 type, u16 payload length, u32 token, payload (little-endian).
Client to server: 1 hello (u32 1, u32 resume, name 24, tag 24, 4 zero, u32 challenge at 60,
8 zero), 3 keep-alive (u32 clock), 5 bye, 53 chat (u32 0, text 159, 0), 96 create (u8 most
players, 0), 97 join (u16 code), 98 leave, 99 list (0), 104 relay (u32 destination, inner header,
data). Server to client: 2 welcome (token, id), 6 refused (4 bytes, reason), 7 challenge (u32),
54 chat (4 bytes, u32 sender, name 24, text 160), 100 roster with own id (u32 id, roster),
101 roster (u16 code, u32 host, u8 count, entries of u32 id, name 24, u8 flag), 102 notice
(1 byte, text), 103 room list (u8 count, records of u16 code, u8 players, u8 capacity, name 25;
then a continuation flag and one byte), 104 relayed (u32 sender, inner header, data).
"""
import argparse
import heapq
import random
import select
import socket
import struct
import sys
import time

HEADER = struct.Struct("<4sBBHI")
MAGIC = b"WDX1"


def now_ms():
    return time.monotonic() * 1000.0


def text_field(data, offset, width):
    raw = data[offset:offset + width].split(b"\0", 1)[0]
    return "".join(chr(b) if 0x20 <= b <= 0x7E else "?" for b in raw)


def fixed(text, width):
    raw = text.encode("ascii", "replace")[:width]
    return raw + b"\0" * (width - len(raw))


class Session:
    def __init__(self, token, client_id, address):
        self.token = token
        self.id = client_id
        self.address = address
        self.name = ""
        self.room = 0
        self.seen = now_ms()


class Room:
    def __init__(self, code, host, capacity, name):
        self.code = code
        self.host = host
        self.capacity = capacity
        self.members = [host]
        self.name = name


class Server:
    def __init__(self, options):
        self.options = options
        self.random = random.Random(options.seed)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        # Room for bursts of relayed pieces while the server is busy.
        try:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
        except OSError:
            pass
        self.sock.bind(("127.0.0.1", options.port))
        self.by_token = {}
        self.by_address = {}
        self.by_id = {}
        self.rooms = {}
        self.challenges = {}
        self.next_id = 1
        self.delayed = []
        self.sequence = 0
        self.held = {}

    def log(self, line):
        print(line, flush=True)

    # Sending, with the impairments of relayed datagrams.
    def raw_send(self, address, data):
        try:
            self.sock.sendto(data, address)
        except OSError:
            pass

    def send(self, session_or_address, kind, payload, token=None):
        if isinstance(session_or_address, Session):
            address, token = session_or_address.address, session_or_address.token
        else:
            address, token = session_or_address, token or 0
        data = HEADER.pack(MAGIC, 1, kind, len(payload), token) + payload
        self.maybe_malformed(address, token)
        if kind != 104:
            self.raw_send(address, data)
            return
        if self.random.random() < self.options.drop:
            return
        if self.options.delay > 0:
            self.sequence += 1
            heapq.heappush(self.delayed, (now_ms() + self.options.delay, self.sequence, address, data))
            return
        self.send_relayed(address, data)

    def send_relayed(self, address, data):
        if address not in self.held and self.random.random() < self.options.reorder:
            self.held[address] = (data, now_ms() + 30)
            return
        self.raw_send(address, data)
        if address in self.held:
            self.raw_send(address, self.held.pop(address)[0])

    def flush_timers(self):
        now = now_ms()
        while self.delayed and self.delayed[0][0] <= now:
            _, _, address, data = heapq.heappop(self.delayed)
            self.send_relayed(address, data)
        for address in [a for a, (_, due) in self.held.items() if due <= now]:
            self.raw_send(address, self.held.pop(address)[0])
        for session in [s for s in self.by_token.values() if now - s.seen > self.options.idle_ms]:
            self.log(f"expire id={session.id}")
            self.drop_session(session)

    def maybe_malformed(self, address, token):
        if self.options.malformed <= 0 or self.random.random() >= self.options.malformed:
            return
        r = self.random
        kind = r.choice([2, 6, 7, 54, 100, 101, 102, 103, 104, r.randrange(256)])
        payload = bytes(r.randrange(256) for _ in range(r.choice([0, 1, 3, 7, 16, 30, 191, 192, 300, 1188])))
        if kind in (100, 101) and len(payload) >= 7 and r.random() < 0.5:
            payload = bytearray(payload)
            payload[0:2] = struct.pack("<H", r.randrange(1, 65536))
            payload[2:6] = struct.pack("<I", r.randrange(1, 1 << 32))
            payload = bytes(payload)
        if kind == 103 and r.random() < 0.5:
            count = r.randrange(256)
            payload = bytes([count]) + bytes(r.randrange(256) for _ in range(29 * count + r.choice([0, 1, 2])))
        if kind == 104 and len(payload) >= 16 and r.random() < 0.5:
            payload = payload[:4] + MAGIC + bytes([1, r.choice([84, 94, 0])]) + payload[10:]
        length = len(payload)
        choice = r.randrange(6)
        if choice == 0:
            length += r.randrange(1, 40)
        header = HEADER.pack(MAGIC if choice != 1 else b"WDX2", 1 if choice != 2 else 2, kind, length & 0xFFFF,
                             token)
        data = header + payload
        if choice == 3:
            data = data[:r.randrange(12)]
        self.raw_send(address, data)

    # Rooms.
    def roster_payload(self, room):
        entries = b""
        for member_id in room.members if room else []:
            member = self.by_id[member_id]
            entry = struct.pack("<I", member_id) + fixed(member.name, 24) + bytes([member_id == room.host])
            entries += entry + b"\0" * (self.options.stride - 29)
        if room is None:
            return struct.pack("<HIB", 0, 0, 0)
        return struct.pack("<HIB", room.code, room.host, len(room.members)) + entries

    def send_rosters(self, room):
        payload = self.roster_payload(room)
        for member_id in room.members:
            member = self.by_id[member_id]
            if member_id == room.host:
                self.send(member, 100, struct.pack("<I", member_id) + payload)
            else:
                self.send(member, 101, payload)

    def leave(self, session):
        room = self.rooms.get(session.room)
        session.room = 0
        if room is None:
            return
        self.log(f"leave id={session.id} code={room.code}")
        room.members.remove(session.id)
        if session.address is not None:
            self.send(session, 101, self.roster_payload(None))
        if room.host == session.id:
            # The room closes with its host.
            del self.rooms[room.code]
            for member_id in room.members:
                member = self.by_id[member_id]
                member.room = 0
                self.send(member, 101, self.roster_payload(None))
        else:
            self.send_rosters(room)

    def drop_session(self, session):
        self.leave(session)
        self.by_token.pop(session.token, None)
        self.by_id.pop(session.id, None)
        if self.by_address.get(session.address) is session:
            del self.by_address[session.address]

    # Messages.
    def on_hello(self, address, payload):
        resume = struct.unpack_from("<I", payload, 4)[0]
        name = text_field(payload, 8, 24)
        tag = text_field(payload, 32, 24)
        challenge = struct.unpack_from("<I", payload, 60)[0]
        known = "none" if resume == 0 else "match" if resume in self.by_token else "unknown"
        self.log(f"hello name={name} tag={tag} challenge={challenge} resume={known}")
        if self.options.challenge:
            expected = self.challenges.setdefault(address, self.random.randrange(1, 1 << 32))
            if challenge != expected:
                self.log(f"challenge value={expected}")
                self.send(address, 7, struct.pack("<I", expected))
                return
        if self.options.refuse is not None:
            self.send(address, 6, b"\0\0\0\0" + self.options.refuse.encode())
            return
        if self.options.refuse_bare:
            self.send(address, 6, b"")
            return
        session = self.by_address.get(address)
        takeover = session is None and resume in self.by_token
        if takeover:
            session = self.by_token[resume]
            if self.by_address.get(session.address) is session:
                del self.by_address[session.address]
            session.address = address
        elif session is None:
            token = self.random.randrange(1, 1 << 32)
            while token in self.by_token:
                token = self.random.randrange(1, 1 << 32)
            session = Session(token, self.next_id, address)
            self.next_id += 1
            self.by_token[token] = session
            self.by_id[session.id] = session
        session.name = name or "Player"
        session.seen = now_ms()
        self.by_address[address] = session
        self.log(f"welcome id={session.id} takeover={int(takeover)}")
        self.send(session, 2, struct.pack("<II", session.token, session.id))

    def on_create(self, session, payload):
        self.leave(session)
        capacity = payload[0] if payload and payload[0] else 2
        code = self.random.randrange(1000, 10000)
        while code in self.rooms:
            code = self.random.randrange(1000, 10000)
        room = Room(code, session.id, capacity, (session.name + "'s room")[:24])
        self.rooms[code] = room
        session.room = code
        self.log(f"create id={session.id} code={code} capacity={capacity}")
        self.send_rosters(room)

    def on_join(self, session, payload):
        code = struct.unpack_from("<H", payload.ljust(2, b"\0"))[0]
        room = self.rooms.get(code)
        if room is not None and session.id in room.members:
            self.send_rosters(room)
            return
        text = "no room has that code" if room is None else "the room is full" \
            if len(room.members) >= room.capacity else None
        if text is not None:
            self.log(f"notice id={session.id} text={text}")
            self.send(session, 102, b"\0" + text.encode())
            return
        self.leave(session)
        room.members.append(session.id)
        session.room = code
        self.log(f"join id={session.id} code={code}")
        self.send_rosters(room)

    def on_list(self, session):
        rooms = sorted(self.rooms.values(), key=lambda room: room.code)
        size = max(1, self.options.page)
        pages = [rooms[i:i + size] for i in range(0, len(rooms), size)] or [[]]
        self.log(f"list id={session.id} rooms={len(rooms)} pages={len(pages)}")
        for number, page in enumerate(pages):
            payload = bytes([len(page)])
            for room in page:
                payload += struct.pack("<HBB", room.code, len(room.members), room.capacity) + fixed(room.name, 25)
            if len(pages) > 1:
                payload += bytes([number > 0, 0])
            self.send(session, 103, payload)

    def on_chat(self, session, payload):
        text = text_field(payload, 4, 159)
        self.log(f"chat id={session.id} length={len(text)}")
        if not text:
            return
        out = b"\0" * 4 + struct.pack("<I", session.id) + fixed(session.name, 24) + fixed(text, 160)
        for other in list(self.by_token.values()):
            if other.address is not None:
                self.send(other, 54, out)

    def on_relay(self, session, payload):
        room = self.rooms.get(session.room)
        if len(payload) < 16 or room is None:
            return
        destination = struct.unpack_from("<I", payload, 0)[0]
        channel = chr(payload[9])
        length = struct.unpack_from("<H", payload, 10)[0]
        self.log(f"relay from={session.id} to={destination} channel={channel} length={length}")
        out = struct.pack("<I", session.id) + payload[4:]
        for member_id in room.members:
            if member_id != session.id and destination in (0, member_id):
                member = self.by_id[member_id]
                if member.address is not None:
                    self.send(member, 104, out)

    # The payload sizes of the client's messages, exactly; a relay carries its inner header.
    SIZES = {1: 72, 3: 4, 5: 0, 53: 164, 96: 2, 97: 2, 98: 0, 99: 1}

    def well_formed(self, kind, payload, data, length):
        if len(data) != HEADER.size + length or length > 1188:
            return False
        if kind in self.SIZES:
            return length == self.SIZES[kind]
        if kind == 104:
            inner_ok = length >= 16 and payload[4:9] == MAGIC + b"\1" and payload[9] in (84, 94)
            return inner_ok and struct.unpack_from("<H", payload, 10)[0] == length - 16 and payload[12:16] == b"\0" * 4
        return False

    def on_datagram(self, data, address):
        if len(data) < HEADER.size:
            return
        magic, version, kind, length, token = HEADER.unpack_from(data)
        if magic != MAGIC or version != 1 or len(data) < HEADER.size + length:
            return
        payload = data[HEADER.size:HEADER.size + length]
        if not self.well_formed(kind, payload, data, length):
            self.log(f"malformed type={kind} length={length}")
            return
        if kind == 1:
            self.on_hello(address, payload)
            return
        session = self.by_address.get(address)
        if session is None or session.token != token:
            return
        session.seen = now_ms()
        self.maybe_malformed(address, session.token)
        if kind == 3:
            clock = struct.unpack_from("<I", payload.ljust(4, b"\0"))[0]
            self.log(f"keepalive id={session.id} clock={clock}")
        elif kind == 5:
            self.log(f"bye id={session.id}")
            self.drop_session(session)
        elif kind == 53:
            self.on_chat(session, payload)
        elif kind == 96:
            self.on_create(session, payload)
        elif kind == 97:
            self.on_join(session, payload)
        elif kind == 98:
            self.leave(session)
        elif kind == 99:
            self.on_list(session)
        elif kind == 104:
            self.on_relay(session, payload)

    def serve(self):
        self.log(f"port {self.sock.getsockname()[1]}")
        while True:
            timeout = 0.01 if self.delayed or self.held else 0.1
            readable, _, _ = select.select([self.sock], [], [], timeout)
            if readable:
                for _ in range(256):
                    try:
                        data, address = self.sock.recvfrom(65536, socket.MSG_DONTWAIT)
                    except (BlockingIOError, InterruptedError):
                        break
                    except OSError:
                        continue
                    self.on_datagram(data, address)
            self.flush_timers()


def main():
    parser = argparse.ArgumentParser(description="room server for the online tests")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--challenge", action="store_true")
    parser.add_argument("--refuse", default=None)
    parser.add_argument("--refuse-bare", action="store_true")
    parser.add_argument("--idle-ms", type=float, default=15000)
    parser.add_argument("--page", type=int, default=8)
    parser.add_argument("--stride", type=int, default=29)
    parser.add_argument("--drop", type=float, default=0)
    parser.add_argument("--delay", type=float, default=0)
    parser.add_argument("--reorder", type=float, default=0)
    parser.add_argument("--malformed", type=float, default=0)
    parser.add_argument("--seed", type=int, default=1)
    options = parser.parse_args()
    options.stride = max(29, options.stride)
    try:
        Server(options).serve()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
