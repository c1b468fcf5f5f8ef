#!/usr/bin/env python3
"""Servers on 127.0.0.1 that answer listings with hostile documents. Print "PORT n" first.

  endless-propfind        WebDAV: a 207 multistatus that never ends
  deep-propfind N         WebDAV: N nested elements
  text-propfind DEPTH MB  WebDAV: DEPTH nested elements around MB megabytes of text
  endless-s3              S3: a ListBucketResult that never ends
  many-s3 N               S3: one ListBucketResult of N objects
  truncated-s3            S3: every page says more follows, with a new token
  ftp MODE                FTP: MLSD answers "endless" lines, or "nofacts" lines without facts
  big-jellyfin MB         Jellyfin: one page of about MB megabytes of small items
  big-plex MB             Plex: the same as one MediaContainer
  endless-jellyfin        Jellyfin: every page full, and the library never ends
"""
import socket
import socketserver
import sys
import threading

MODE = sys.argv[1]
ARGS = sys.argv[2:]


def send_head(w, status, extra=b""):
    w.write(b"HTTP/1.1 " + status + b"\r\nContent-Type: application/xml\r\n" + extra +
            b"Connection: close\r\n\r\n")


class Http(socketserver.StreamRequestHandler):
    def handle(self):
        try:
            self.serve()
        except OSError:
            pass  # the client gave up, as it should

    def read_request(self):
        line = self.rfile.readline()
        length = 0
        while True:
            h = self.rfile.readline()
            if h in (b"\r\n", b"\n", b""):
                break
            if h.lower().startswith(b"content-length:"):
                length = int(h.split(b":", 1)[1])
        self.body = self.rfile.read(length) if length else b""
        return line

    def serve(self):
        line = self.read_request()
        w = self.wfile
        if MODE == "endless-propfind":
            send_head(w, b"207 Multi-Status")
            w.write(b'<?xml version="1.0"?><d:multistatus xmlns:d="DAV:">')
            # One in ten entries is in the listed folder: the size cap comes before the entry
            # cap. The same block over and over, so the server outpaces any parser.
            block = b"".join(
                b"<d:response><d:href>/%s/f%d.mkv</d:href><d:propstat><d:prop>"
                b"<d:getcontentlength>1</d:getcontentlength></d:prop></d:propstat>"
                b"</d:response>" % (b"dav" if i % 10 == 0 else b"elsewhere", i)
                for i in range(8000))
            while True:
                w.write(block)
        elif MODE == "deep-propfind":
            depth = int(ARGS[0])
            send_head(w, b"207 Multi-Status")
            w.write(b'<d:multistatus xmlns:d="DAV:">')
            for _ in range(depth // 10000):
                w.write(b"<d:x>" * 10000)
            w.write(b"</d:x>" * 10 + b"</d:multistatus>")  # never reached by a sound reader
        elif MODE == "text-propfind":
            depth, megabytes = int(ARGS[0]), int(ARGS[1])
            send_head(w, b"207 Multi-Status")
            w.write(b'<d:multistatus xmlns:d="DAV:"><d:response><d:href>/dav/a.mkv</d:href>')
            w.write(b"<d:x>" * depth)
            for _ in range(megabytes):
                w.write(b"t" * (1 << 20))
            w.write(b"</d:x>" * depth + b"</d:response></d:multistatus>")
        elif MODE == "endless-s3":
            send_head(w, b"200 OK")
            w.write(b"<ListBucketResult><IsTruncated>false</IsTruncated>")
            block = b"".join(b"<Contents><Key>%sf%d.mkv</Key><Size>1</Size></Contents>"
                             % (b"" if i % 10 == 0 else b"deeper/", i) for i in range(20000))
            while True:
                w.write(block)
        elif MODE == "many-s3":
            count = int(ARGS[0])
            send_head(w, b"200 OK")
            w.write(b"<ListBucketResult><IsTruncated>false</IsTruncated>")
            for start in range(0, count, 1000):
                w.write(b"".join(b"<Contents><Key>f%d.mkv</Key><Size>1</Size></Contents>" % i
                                 for i in range(start, min(count, start + 1000))))
            w.write(b"</ListBucketResult>")
        elif MODE == "truncated-s3":
            page = line.split(b"continuation-token=")
            token = int(page[1].split(b"&")[0].split(b" ")[0]) if len(page) > 1 else 0
            body = (b"<ListBucketResult><IsTruncated>true</IsTruncated>"
                    b"<NextContinuationToken>%d</NextContinuationToken>"
                    b"<Contents><Key>p%d.mkv</Key><Size>1</Size></Contents></ListBucketResult>"
                    % (token + 1, token))
            send_head(w, b"200 OK", b"Content-Length: %d\r\n" % len(body))
            w.write(body)


def send_json(w, body):
    w.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
            b"Connection: close\r\n\r\n" % len(body))
    w.write(body)


def many_items(megabytes, item):
    """A JSON array of small objects of about megabytes, built once per request."""
    block = b",".join(item(i) for i in range(2000))
    count = max(1, (megabytes << 20) // (len(block) + 1))
    return b"[" + b",".join([block] * count) + b"]", count * 2000


def jellyfin_item(i):
    return (b'{"Id":"m%d","Name":"Film %d","Type":"Movie","MediaType":"Video","IsFolder":false,'
            b'"ProductionYear":1999,"Genres":["Drama","Crime"],"ProviderIds":{"Tmdb":"%d"},'
            b'"ImageTags":{"Primary":"a"},"People":[{"Name":"A","Id":"p1"},{"Name":"B","Id":"p2"}],'
            b'"MediaSources":[{"Id":"s%d","Container":"mkv"}]}' % (i, i, i, i))


def plex_item(i):
    return (b'{"ratingKey":"%d","key":"/library/metadata/%d","type":"movie","title":"Film %d",'
            b'"year":1999,"thumb":"/t","Guid":[{"id":"tmdb://%d"}],"Role":[{"tag":"A"},{"tag":"B"}],'
            b'"Media":[{"id":%d,"Part":[{"key":"/library/parts/%d/file.mkv","container":"mkv"}]}]}'
            % (i, i, i, i, i, i))


class JsonHttp(socketserver.StreamRequestHandler):
    def handle(self):
        try:
            line = self.rfile.readline()
            while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                pass
            self.serve(line)
        except OSError:
            pass

    def serve(self, line):
        if MODE == "big-jellyfin":
            items, count = many_items(int(ARGS[0]), jellyfin_item)
            send_json(self.wfile, b'{"Items":' + items + b',"TotalRecordCount":%d}' % count)
        elif MODE == "big-plex":
            items, count = many_items(int(ARGS[0]), plex_item)
            send_json(self.wfile, b'{"MediaContainer":{"size":%d,"totalSize":%d,"Metadata":%s}}'
                      % (count, count, items))
        elif MODE == "endless-jellyfin":
            start = int(line.split(b"StartIndex=")[1].split(b"&")[0])
            limit = int(line.split(b"Limit=")[1].split(b"&")[0].split(b" ")[0])
            items = b",".join(b'{"Id":"e%d","Name":"Clip %d","Type":"Video","MediaType":"Video"}'
                              % (i, i) for i in range(start, start + limit))
            send_json(self.wfile, b'{"Items":[' + items + b']}')


class Ftp(socketserver.StreamRequestHandler):
    def reply(self, text):
        self.wfile.write(text.encode() + b"\r\n")

    def handle(self):
        data = None
        try:
            self.reply("220 hostile")
            while True:
                line = self.rfile.readline()
                if not line:
                    return
                cmd = line.decode("latin-1").strip()
                verb = cmd.split(" ")[0].upper()
                if verb == "USER":
                    self.reply("331 password")
                elif verb == "PASS":
                    self.reply("230 in")
                elif verb == "PWD":
                    self.reply('257 "/"')
                elif verb in ("CWD", "TYPE", "OPTS", "MODE", "STRU", "NOOP"):
                    self.reply("250 ok" if verb == "CWD" else "200 ok")
                elif verb == "EPSV":
                    data = socket.socket()
                    data.bind(("127.0.0.1", 0))
                    data.listen(1)
                    self.reply("229 passive (|||%d|)" % data.getsockname()[1])
                elif verb in ("MLSD", "LIST"):
                    self.reply("150 here")
                    conn, _ = data.accept()
                    try:
                        self.listing(conn)
                    except OSError:
                        pass
                    conn.close()
                    data.close()
                    self.reply("226 done")
                elif verb == "QUIT":
                    self.reply("221 bye")
                    return
                else:
                    self.reply("502 no")
        except OSError:
            pass

    def listing(self, conn):
        if ARGS[0] == "nofacts":
            conn.sendall(b"type=file;size=5; good.mkv\r\n"
                         b"\x01\x02\xfe\xff\x80garbage\r\n"
                         b"\x9b\x07 \x88\x01\x02\r\n"
                         b"size=3; notype.mkv\r\n"
                         b"type=file;size=3; bell\x07name.mkv\r\n"
                         b"type=file;size=3; esc\x1b[2Jname.mkv\r\n"
                         b"type=dir; Films\r\n")
            return
        n = 0
        while True:
            conn.sendall(b"".join(b"type=file;size=1; f%d.mkv\r\n" % (n + i) if i % 10 == 0
                                  else b"type=cdir; f%d\r\n" % (n + i) for i in range(500)))
            n += 500


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def serve(handler):
    """Serves on a free loopback port, said as "PORT n", until the test closes stdin."""
    server = Server(("127.0.0.1", 0), handler)
    print("PORT %d" % server.server_address[1], flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdin.read()  # until the test lets go


def main():
    serve(Ftp if MODE == "ftp" else
          JsonHttp if MODE in ("big-jellyfin", "big-plex", "endless-jellyfin") else Http)


if __name__ == "__main__":
    main()
