#!/usr/bin/env python3
"""Serves a static update site on a loopback address and writes an access log in the
combined format of nginx and Apache, which `rovozizi-admin fleet` reads.

usage: serve_site.py DIR PORT ACCESS_LOG [BIND_ADDR]
"""
import functools
import http.server
import sys
import time


class Handler(http.server.SimpleHTTPRequestHandler):
    access_log = None

    def log_request(self, code="-", size="-"):
        stamp = time.strftime("%d/%b/%Y:%H:%M:%S +0000", time.gmtime())
        line = '%s - - [%s] "%s" %s %s "%s" "%s"\n' % (
            self.client_address[0], stamp, self.requestline.replace('"', '\\"'), code,
            size, self.headers.get("Referer", "-"), self.headers.get("User-Agent", "-"))
        with open(self.access_log, "a", encoding="latin-1") as log:
            log.write(line)

    def log_message(self, format, *args):  # errors go to standard error as before
        sys.stderr.write("%s\n" % (format % args))


def main():
    if len(sys.argv) not in (4, 5):
        sys.exit(__doc__)
    root, port, log = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    addr = sys.argv[4] if len(sys.argv) == 5 else "127.0.0.1"
    if not (addr.startswith("127.") or addr == "::1"):
        sys.exit("serve_site.py: loopback addresses only")
    Handler.access_log = log
    server = http.server.ThreadingHTTPServer((addr, port), functools.partial(Handler, directory=root))
    server.serve_forever()


if __name__ == "__main__":
    main()
