#!/usr/bin/env python3
"""Clients that misuse an HTTP server on 127.0.0.1. Each prints one result line and exits.

  slow PORT PATH     sends a request head one byte every 0.2 s until the server closes
  silent PORT        connects and sends nothing
  flood PORT PATH MB sends a request, then MB megabytes more without reading the answer
  idle PORT PATH     sends one keep-alive request, reads its bodiless answer, then sits idle
  hold PORT COUNT    opens COUNT silent connections, prints HELD, keeps them until stdin ends
"""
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


def main():
    mode, port = sys.argv[1], int(sys.argv[2])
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


if __name__ == "__main__":
    main()
