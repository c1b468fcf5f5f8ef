#!/usr/bin/env python3
"""Clients that misuse an HTTP server on 127.0.0.1. Each prints one result line and exits.

  slow PORT PATH     sends a request head one byte every 0.2 s until the server closes
  silent PORT        connects and sends nothing
  flood PORT PATH MB sends a request, then MB megabytes more without reading the answer
  idle PORT PATH     sends one keep-alive request, reads its bodiless answer, then sits idle
  hold PORT COUNT    opens COUNT silent connections, prints HELD, keeps them until stdin ends
  stall PORT PATH COUNT  opens COUNT connections that each send a request for PATH and never read
                     the answer; prints HELD, keeps them until stdin ends
  ranges PORT PATH COUNT SIZE LENGTH  COUNT clients at once, each asking for its own LENGTH
                     bytes of PATH (a resource of SIZE bytes of the tests' pattern) and checking
                     every byte; prints "RANGES ok=N of=COUNT statuses=..."
  frames SOCKET COUNT MB  COUNT connections to a local socket, each announcing a frame of MB MiB
                     and sending all of it but its last byte (MB 0: nothing at all); prints
                     "FRAMES sent=BYTES closed=N" once every one is done or closed, then keeps
                     the open ones until stdin ends
"""
import resource
import selectors
import socket
import sys
import time

LIMIT_S = 90  # a server that never drops us fails the test rather than hanging it


def connect(port):
    s = socket.create_connection(("127.0.0.1", port))
    s.settimeout(0.2)
    return s


def head(path):
    return ("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: slow\r\n\r\n" % path).encode()


def answer(s):
    data = b""
    try:
        while True:
            piece = s.recv(4096)
            if not piece:
                break
            data += piece
    except OSError:
        pass
    return data.split(b"\r\n", 1)[0].decode("latin-1")


def closed(s):
    try:
        return s.recv(4096) == b""
    except socket.timeout:
        return False
    except OSError:
        return True


def slow(port, path):
    s = connect(port)
    data = head(path)
    start = time.time()
    sent = 0
    while time.time() - start < LIMIT_S:
        if sent < len(data):
            try:
                s.send(data[sent:sent + 1])
                sent += 1
            except OSError:
                break
        time.sleep(0.2)
        try:
            peek = s.recv(4096, socket.MSG_PEEK)
        except socket.timeout:
            continue
        except OSError:
            break
        if peek == b"" or b"\r\n" in peek:
            break
    status = answer(s)
    print("CLOSED sent=%d of=%d status=%s" % (sent, len(data), status or "-"), flush=True)


def silent(port):
    s = connect(port)
    start = time.time()
    while time.time() - start < LIMIT_S:
        if closed(s):
            print("CLOSED", flush=True)
            return
    print("OPEN", flush=True)


def idle(port, path):
    s = connect(port)
    s.sendall(head(path))
    got = b""
    start = time.time()
    while b"\r\n\r\n" not in got and time.time() - start < LIMIT_S:
        try:
            got += s.recv(4096)
        except socket.timeout:
            pass
    answered = time.time()
    while time.time() - start < LIMIT_S:
        if closed(s):
            print("CLOSED status=%s" % got.split(b"\r\n", 1)[0].decode("latin-1"), flush=True)
            return
    print("OPEN", flush=True)


def flood(port, path, megabytes):
    s = connect(port)
    s.settimeout(LIMIT_S)
    s.sendall(head(path))
    block = b"x" * (1 << 20)
    sent = 0
    try:
        for _ in range(megabytes):
            s.sendall(block)
            sent += len(block)
    except OSError:
        print("CLOSED sent=%d" % sent, flush=True)
        return
    print("DONE sent=%d" % sent, flush=True)


def hold(port, count):
    held = [connect(port) for _ in range(count)]
    print("HELD %d" % len(held), flush=True)
    sys.stdin.read()


def stall(port, path, count):
    held = []
    for _ in range(count):
        s = connect(port)
        s.sendall(head(path))
        held.append(s)
    print("HELD %d" % len(held), flush=True)
    sys.stdin.read()


def pattern(size):
    return bytes(ord("a") + (i * 7 + i // 251) % 26 for i in range(size))


def ranges(port, path, count, size, length):
    # Like players: each connects and asks at once for its own slice; none reads before all have
    # asked, so that every answer is in flight at the same time.
    step = max(1, (size - length) // count)
    clients = []
    for i in range(count):
        first = (i * step) % max(1, size - length + 1)
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=%d-%d\r\n"
                   "Connection: close\r\n\r\n" % (path, first, first + length - 1)).encode())
        s.setblocking(False)
        clients.append({"s": s, "got": [], "first": first})
    selector = selectors.DefaultSelector()
    for c in clients:
        selector.register(c["s"], selectors.EVENT_READ, c)
    open_count = len(clients)
    start = time.time()
    while open_count and time.time() - start < LIMIT_S:
        for key, _ in selector.select(timeout=1):
            c = key.data
            try:
                piece = c["s"].recv(1 << 20)
                if piece:
                    c["got"].append(piece)
                    continue
            except BlockingIOError:
                continue
            except OSError:
                pass
            selector.unregister(c["s"])
            c["s"].close()
            open_count -= 1
    whole = pattern(size)
    ok = 0
    statuses = {}
    for c in clients:
        got = b"".join(c["got"])
        words = got.split(b" ", 2)
        status = words[1].decode("latin-1") if len(words) > 1 else "-"
        statuses[status] = statuses.get(status, 0) + 1
        head_end = got.find(b"\r\n\r\n")
        if status == "206" and head_end >= 0 and \
                got[head_end + 4:] == whole[c["first"]:c["first"] + length]:
            ok += 1
    shown = ",".join("%s:%d" % kv for kv in sorted(statuses.items()))
    print("RANGES ok=%d of=%d statuses=%s" % (ok, count, shown), flush=True)


def frames(path, count, megabytes):
    size = megabytes << 20
    held = []
    sent = 0
    closed_count = 0
    block = b"x" * (1 << 20)
    for _ in range(count):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(path)
        s.settimeout(LIMIT_S)
        try:
            if size:
                s.sendall(size.to_bytes(4, "big"))
                left = size - 1
                while left:
                    piece = block[:min(left, len(block))]
                    s.sendall(piece)
                    sent += len(piece)
                    left -= len(piece)
            held.append(s)
        except OSError:
            closed_count += 1
    if not size:
        # Nothing sent: wait for the owner to close each of them.
        start = time.time()
        for s in held:
            s.settimeout(max(0.1, LIMIT_S - (time.time() - start)))
            try:
                if s.recv(4096) == b"":
                    closed_count += 1
            except OSError:
                closed_count += 1
    print("FRAMES sent=%d closed=%d" % (sent, closed_count), flush=True)
    sys.stdin.read()


def main():
    # Hundreds of connections: take what the hard limit allows.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = 4096 if hard == resource.RLIM_INFINITY else min(hard, 4096)
    if soft != resource.RLIM_INFINITY and soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))
    mode = sys.argv[1]
    if mode == "frames":
        frames(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
        return
    port = int(sys.argv[2])
    if mode == "slow":
        slow(port, sys.argv[3])
    elif mode == "silent":
        silent(port)
    elif mode == "idle":
        idle(port, sys.argv[3])
    elif mode == "flood":
        flood(port, sys.argv[3], int(sys.argv[4]))
    elif mode == "hold":
        hold(port, int(sys.argv[3]))
    elif mode == "stall":
        stall(port, sys.argv[3], int(sys.argv[4]))
    elif mode == "ranges":
        ranges(port, sys.argv[3], int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6]))


if __name__ == "__main__":
    main()
