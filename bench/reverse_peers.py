"""adb reverse across the two machines: what an app on the device gets when
it connects to a port that a reverse carries to the user's machine.

In the client (the user's machine) two servers of the bench's own stand in
for a developer's server: an echo (round trips) and a source that writes
`size` bytes to each connection and closes (throughput, the direction a
bundler serves a bundle). In the device host, a connection to the device
side of a reverse is what an app on the phone makes: for ssh, the sshd's
`-R` listener; for Zorvane, the fake device's listener of an `adb reverse`
set through the client's own adb server.

Timed here, in the device host: a new connection and its first 1-byte
echo, a 1-byte echo on a connection already open, and the read of `size`
bytes from the source.
"""

import contextlib
import socket
import threading
import time


def _serve(listener, handle):
    while True:
        try:
            conn, _ = listener.accept()
        except OSError:
            return  # closed: the bench is done with it
        threading.Thread(target=handle, args=(conn,), daemon=True).start()


def _echo(conn):
    with conn:
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        while True:
            data = conn.recv(65536)
            if not data:
                return
            conn.sendall(data)


def _source(size):
    block = bytes(range(256)) * 4096  # 1 MiB
    def handle(conn):
        with conn:
            left = size
            with contextlib.suppress(OSError):
                while left > 0:
                    n = min(left, len(block))
                    conn.sendall(block[:n])
                    left -= n
                conn.shutdown(socket.SHUT_WR)
                while conn.recv(65536):
                    pass
    return handle


@contextlib.contextmanager
def user_servers(ns, size):
    """The echo and the source on the user's loopback in `ns`; yields their
    ports as {"echo": port, "source": port}."""
    listeners, ports = [], {}
    try:
        with ns.inside():
            for name, handle in (("echo", _echo), ("source", _source(size))):
                s = socket.socket()
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                s.bind(("127.0.0.1", 0))
                s.listen(64)
                listeners.append((s, handle))
                ports[name] = s.getsockname()[1]
        for s, handle in listeners:
            threading.Thread(target=_serve, args=(s, handle), daemon=True).start()
        yield ports
    finally:
        for s, _ in listeners:
            with contextlib.suppress(OSError):
                s.shutdown(socket.SHUT_RDWR)
            s.close()


def _recv_exact(conn, n):
    got = b""
    while len(got) < n:
        data = conn.recv(n - len(got))
        if not data:
            raise ConnectionError(f"closed after {len(got)} of {n} bytes")
        got += data
    return got


def measure(ns, echo_port, source_port, count, size):
    """From inside `ns` (the device host): `count` new connections with a
    1-byte echo each, `count` echoes on one open connection, one read of
    `size` bytes. Returns {"new_ms": [...], "open_ms": [...], "mib_per_s": x}."""
    out = {"new_ms": [], "open_ms": []}
    with ns.inside():
        for _ in range(count):
            start = time.perf_counter()
            with socket.create_connection(("127.0.0.1", echo_port), timeout=30) as conn:
                conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                conn.sendall(b"x")
                _recv_exact(conn, 1)
                out["new_ms"].append((time.perf_counter() - start) * 1000)
        with socket.create_connection(("127.0.0.1", echo_port), timeout=30) as conn:
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            conn.sendall(b"w")
            _recv_exact(conn, 1)
            for _ in range(count):
                start = time.perf_counter()
                conn.sendall(b"x")
                _recv_exact(conn, 1)
                out["open_ms"].append((time.perf_counter() - start) * 1000)
        start = time.perf_counter()
        with socket.create_connection(("127.0.0.1", source_port), timeout=60) as conn:
            got = 0
            while True:
                data = conn.recv(1 << 20)
                if not data:
                    break
                got += len(data)
        seconds = time.perf_counter() - start
    if got != size:
        raise ConnectionError(f"read {got} of {size} bytes through the reverse")
    out["mib_per_s"] = (size / (1 << 20)) / seconds
    return out
