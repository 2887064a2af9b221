#!/usr/bin/env python3
"""A remote client of the measurement program, with Python's standard library only.

Connects to a running tessaro (the local socket of a setup, or TCP with a user name and
password), reads the description of its data, runs a script on the instrument and prints a few
averaged records as they are pushed. docs/remote-clients.md explains every step.

    python3 examples/remote_client.py                      # local socket of demo.measurementsetup
    python3 examples/remote_client.py --setup my-station   # ... of my-station.measurementsetup
    python3 examples/remote_client.py --socket /run/user/1000/tessaro-demo
    TESSARO_PASSWORD=... python3 examples/remote_client.py --tcp 127.0.0.1:6666 --user guest

The password is read from the environment variable TESSARO_PASSWORD, so that it never shows in a
process list. The client exits with status 0 once it has printed --averages averaged records.
"""

import argparse
import json
import os
import socket
import struct
import sys
import time

GREETING = b"KTVLM/4.0\r\n"


def runtime_folder():
    """The folder where the measurement program puts the local sockets of this user."""
    runtime = os.environ.get("XDG_RUNTIME_DIR", "")
    if runtime.startswith("/"):
        try:
            info = os.lstat(runtime)
            if (
                info.st_uid == os.geteuid()
                and (info.st_mode & 0o7777) == 0o700
                and os.path.isdir(runtime)
                and not os.path.islink(runtime)
            ):
                return os.path.normpath(runtime)
        except OSError:
            pass
    temp = os.environ.get("TMPDIR") or "/tmp"
    return os.path.join(os.path.normpath(temp), "tessaro-%d" % os.geteuid())


def local_socket_path(setup_name):
    return os.path.join(runtime_folder(), "tessaro-" + setup_name)


class Connection:
    """One session: the greeting, then frames of a 2-byte big-endian length and a JSON text."""

    def __init__(self, sock, timeout):
        self.sock = sock
        self.sock.settimeout(timeout)
        self.buffer = b""
        self.next_id = 1
        greeting = self._read_exactly(len(GREETING))
        if greeting != GREETING:
            raise RuntimeError("not a tessaro remote server: greeting %r" % greeting)

    def _read_exactly(self, size):
        while len(self.buffer) < size:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("the server closed the connection")
            self.buffer += chunk
        data, self.buffer = self.buffer[:size], self.buffer[size:]
        return data

    def send(self, message):
        # allow_nan: the server writes and reads NaN, Infinity and -Infinity.
        payload = json.dumps(message, separators=(",", ":")).encode("utf-8")
        if len(payload) > 65535:
            raise ValueError("a request must fit in 65535 bytes")
        self.sock.sendall(struct.pack(">H", len(payload)) + payload)

    def receive(self):
        (size,) = struct.unpack(">H", self._read_exactly(2))
        return json.loads(self._read_exactly(size).decode("utf-8"))

    def call(self, method, params=None, pushes=None):
        """Sends a request with an id and returns its result; pushes that arrive meanwhile go to
        the list `pushes`. Raises RuntimeError with the server's message on an error reply."""
        request_id = self.next_id
        self.next_id += 1
        request = {"method": method, "id": request_id}
        if params is not None:
            request["params"] = params
        self.send(request)
        while True:
            message = self.receive()
            if message.get("id") == request_id:
                if "error" in message:
                    raise RuntimeError("%s: %s" % (method, message["error"]["message"]))
                return message["result"]
            if pushes is not None and "method" in message:
                pushes.append(message)


def connect(args):
    if args.tcp:
        host, _, port = args.tcp.rpartition(":")
        sock = socket.create_connection((host.strip("[]"), int(port)), timeout=args.timeout)
        connection = Connection(sock, args.timeout)
        # TCP sessions start logged out; local ones are logged in already ("login" is refused
        # there).
        password = os.environ.get("TESSARO_PASSWORD", "")
        connection.call("login", {"username": args.user, "password": password})
        print("connected to %s as %s" % (args.tcp, args.user))
        return connection
    path = args.socket or local_socket_path(args.setup)
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.settimeout(args.timeout)
    sock.connect(path)
    print("connected to", path)
    return Connection(sock, args.timeout)


# Runs in a Lua interpreter of this client's own beside the instrument; the tessaro functions
# reach the instrument, and what the chunk returns comes back as the result, a list of its values.
SCRIPT = """
tessaro.log("remote_client.py was here")
return tessaro.api_version, tessaro.get_persistent("heater")
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--setup", default="demo", help="setup file name without .measurementsetup")
    parser.add_argument("--socket", help="path of the local socket (default: found by --setup)")
    parser.add_argument("--tcp", metavar="HOST:PORT", help="connect over TCP instead")
    parser.add_argument("--user", default="guest", help="user name for TCP (default: guest)")
    parser.add_argument("--averages", type=int, default=2, help="averaged records to print")
    parser.add_argument("--timeout", type=float, default=120.0, help="seconds to wait at most")
    args = parser.parse_args()

    connection = connect(args)
    pushes = []

    info = connection.call("get_data_info", pushes=pushes)
    print("opmodes:", ", ".join(mode["name"] for mode in info["opmodes"]))
    print("variants:", ", ".join(info["dataproc_variants"]))
    print("electrometers:", len(info["electrometer_names"]))
    print("variables:", ", ".join(v["id"] for v in info["instrument_variables"]))

    result = connection.call("execute_script", {"script": SCRIPT}, pushes=pushes)
    print("script returned:", json.dumps(result))

    connection.call("set_stream_settings", {"stream_avg_data": True}, pushes=pushes)
    deadline = time.monotonic() + args.timeout
    shown = 0
    while shown < args.averages:
        if time.monotonic() > deadline:
            print("no averaged records within %g s" % args.timeout, file=sys.stderr)
            return 1
        message = pushes.pop(0) if pushes else connection.receive()
        if message.get("method") != "avg_data":
            continue  # "measurement_status" and others
        record = message["params"]
        flags = []
        if record["flags"]:
            flags = connection.call("get_diagnostic_flags", {"indices": record["flags"]},
                                    pushes=pushes)
        print("avg_data %s %s %s..%s final=%s currents=%d flags=%s" % (
            record["dp_variant"], record["opmode"], record["begin_time"], record["end_time"],
            record["is_final"], len(record["current"]), flags))
        shown += 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
