#!/usr/bin/env python3
"""Model endpoints and MCP servers on 127.0.0.1 that misbehave. Print "PORT n" first.

  endless-event       chat: one server-sent event that never ends
  endless-reasoning   chat: reasoning chunks for ever, never an answer
  many-tools N        MCP: N tools of about 3 KiB each, listed in pages of at most 4 MiB

When a client closes a connection the server was still sending on, it prints "CLOSED n" with
the bytes sent on it.
"""
import json
import sys

import hostile_server
from hostile_server import serve

MODE = sys.argv[1]
ARGS = sys.argv[2:]


class Http(hostile_server.Http):
    def handle(self):
        self.sent = 0
        try:
            self.read_request()
            self.serve(self.body)
        except OSError:
            print("CLOSED %d" % self.sent, flush=True)

    def send(self, data):
        self.wfile.write(data)
        self.wfile.flush()
        self.sent += len(data)

    def stream_head(self):
        self.send(b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                  b"Connection: close\r\n\r\n")

    def reply(self, status, body, extra=b""):
        self.send(b"HTTP/1.1 " + status + b"\r\nContent-Type: application/json\r\n" + extra +
                  b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body) + body)

    def serve(self, body):
        if MODE == "endless-event":
            self.stream_head()
            self.send(b'data: {"x":"')
            block = b"x" * 65536
            while True:
                self.send(block)
        elif MODE == "endless-reasoning":
            self.stream_head()
            event = (b'data: {"choices":[{"index":0,"delta":{"reasoning_content":"' +
                     b"thinking " * 450 + b'"}}]}\n\n')
            while True:
                self.send(event)
        elif MODE == "many-tools":
            self.mcp(json.loads(body))

    def mcp(self, message):
        method = message.get("method")
        if "id" not in message:
            self.reply(b"202 Accepted", b"")
            return
        if method == "initialize":
            result = {"protocolVersion": "2025-11-25", "capabilities": {"tools": {}},
                      "serverInfo": {"name": "many", "version": "1"}}
        elif method == "tools/list":
            total = int(ARGS[0])
            start = int(message.get("params", {}).get("cursor", "0"))
            tools, size = [], 0
            for i in range(start, total):
                tool = many_tool(i)
                if size + len(tool) > 4_000_000:
                    break
                tools.append(tool)
                size += len(tool) + 1
            end = start + len(tools)
            page = b'{"tools":[' + b",".join(tools) + b"]"
            if end < total:
                page += b',"nextCursor":"%d"' % end
            self.reply(b"200 OK", b'{"jsonrpc":"2.0","id":%d,"result":' % message["id"] +
                       page + b"}}")
            return
        else:
            result = {}
        self.reply(b"200 OK", json.dumps({"jsonrpc": "2.0", "id": message["id"],
                                          "result": result}).encode(),
                   b"Mcp-Session-Id: many-1\r\n")


def many_tool(i):
    properties = {"p%d" % k: {"type": "string", "description": "Field %d of tool %d." % (k, i)}
                  for k in range(40)}
    return json.dumps({"name": "tool_%d" % i, "description": "Tool number %d. " % i * 20,
                       "inputSchema": {"type": "object", "properties": properties}}).encode()


if __name__ == "__main__":
    serve(Http)
