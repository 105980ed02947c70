"""Several machines on one host for the bench: network namespaces of its own,
each with only its loopback (up), joined where a section says so by bridges
over Unix sockets, so that nothing but the bridged ports crosses.

A namespace is held by a child (`unshare --net`) started and ended by pid.
`inside()` moves the calling thread into it for a block: processes started
there (subprocess, the suite's Processes) run inside and stay there, and so
do the thread's own sockets. Needs root.
"""

import contextlib
import ctypes
import os
import re
import signal
import socket
import subprocess

from paths import port_of, wait_until

CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


def _setns(fd):
    if _libc.setns(fd, CLONE_NEWNET) != 0:
        err = ctypes.get_errno()
        raise OSError(err, f"setns: {os.strerror(err)}")


class Netns:
    def __init__(self, name):
        self.name = name
        # The holder waits on its input: it also leaves when the suite goes.
        self.holder = subprocess.Popen(
            ["unshare", "--net", "--", "sh", "-c", "ip link set lo up && echo ready && exec cat"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if self.holder.stdout.readline().strip() != b"ready":
            self.holder.kill()
            _, err = self.holder.communicate()
            raise RuntimeError(f"network namespace {name} did not come up: {err.decode(errors='replace')}")
        self.fd = os.open(f"/proc/{self.holder.pid}/ns/net", os.O_RDONLY | os.O_CLOEXEC)

    @property
    def pid(self):
        return self.holder.pid

    @contextlib.contextmanager
    def inside(self):
        back = os.open("/proc/thread-self/ns/net", os.O_RDONLY | os.O_CLOEXEC)
        try:
            _setns(self.fd)
            try:
                yield self
            finally:
                # A thread left in the wrong namespace would measure the wrong
                # thing from then on: better to stop here.
                try:
                    _setns(back)
                except OSError as e:
                    os.write(2, f"cannot leave network namespace {self.name}: {e}\n".encode())
                    os._exit(70)
        finally:
            os.close(back)

    def free_port(self):
        with self.inside(), socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            return s.getsockname()[1]

    def tcp_rows(self):
        for table in ("tcp", "tcp6"):
            with contextlib.suppress(FileNotFoundError):
                with open(f"/proc/{self.pid}/net/{table}") as f:
                    next(f)
                    for line in f:
                        yield line.split()

    def listening_ports(self):
        return {port_of(fields[1]) for fields in self.tcp_rows() if fields[3] == "0A"}

    def wait_listening(self, port, proc=None, timeout=30):
        def ready():
            if proc is not None and proc.poll() is not None:
                raise RuntimeError(f"{proc.args[0]} exited with {proc.returncode} before listening on {port} "
                                   f"in {self.name}")
            return port in self.listening_ports()
        wait_until(ready, timeout, f"a listener on port {port} in {self.name}")

    def processes(self):
        """Pids of the processes in the namespace, but not the holder; a
        process that has exited is in none."""
        mine = os.fstat(self.fd)
        found = []
        for name in os.listdir("/proc"):
            if not name.isdigit() or int(name) == self.pid:
                continue
            try:
                theirs = os.stat(f"/proc/{name}/ns/net")
            except OSError:
                continue
            if (theirs.st_dev, theirs.st_ino) == (mine.st_dev, mine.st_ino):
                found.append(int(name))
        return sorted(found)

    def stop_adb_servers(self, timeout=30):
        """`adb kill-server` inside for every adb server listening here: a
        daemon would keep the namespace (and its port) after the holder."""
        for pid in self.processes():
            if command_of(pid) != "adb":
                continue
            inodes = set()
            with contextlib.suppress(OSError):
                for fd in os.listdir(f"/proc/{pid}/fd"):
                    with contextlib.suppress(OSError):
                        m = re.fullmatch(r"socket:\[(\d+)\]", os.readlink(f"/proc/{pid}/fd/{fd}"))
                        if m:
                            inodes.add(m.group(1))
            ports = {port_of(f[1]) for f in self.tcp_rows() if f[3] == "0A" and f[9] in inodes}
            with self.inside():
                for port in ports:
                    subprocess.run(["adb", "-H", "127.0.0.1", "-P", str(port), "kill-server"], capture_output=True,
                                   timeout=60)
            if ports:
                with contextlib.suppress(RuntimeError):
                    wait_until(lambda: pid not in self.processes(), timeout, f"adb server {pid} to stop")

    def close(self):
        """Stops the adb servers inside, ends by pid whatever the section
        left, then the holder."""
        self.stop_adb_servers()
        left = self.processes()
        for pid in left:
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGTERM)
        with contextlib.suppress(RuntimeError):
            wait_until(lambda: not set(left) & set(self.processes()), 10, f"processes to leave {self.name}")
        self.holder.stdin.close()
        try:
            self.holder.wait(10)
        except subprocess.TimeoutExpired:
            self.holder.kill()
            self.holder.wait()
        os.close(self.fd)


def command_of(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


@contextlib.contextmanager
def netns(name):
    ns = Netns(name)
    try:
        yield ns
    finally:
        ns.close()


def first_listening(proc, timeout=30):
    """What a socat started with -d -d says it listens on."""
    found = {}
    def seen():
        if proc.poll() is not None:
            raise RuntimeError(f"socat exited with {proc.returncode}")
        with open(proc.log_path) as f:
            f.seek(proc.log_offset)
            m = re.search(r'listening on AF=\d+ "?([^"\n]+)', f.read())
        if m:
            found["address"] = m.group(1)
        return bool(m)
    wait_until(seen, timeout, "socat to listen")
    return found["address"]


@contextlib.contextmanager
def bridge(procs, name, near, port, far, target_port, socket_dir):
    """127.0.0.1:`port` in `near` joined to 127.0.0.1:`target_port` in
    `far`, through a Unix socket in `socket_dir` only. Each socat leads a
    process group of its own, which its stop ends whole (socat serves each
    connection in a forked child). Yields the port in `near`."""
    path = os.path.join(socket_dir, f"{name}.sock")
    started = []
    try:
        with far.inside():
            started.append(procs.start(f"{name}-far", [
                "socat", "-d", "-d", f"UNIX-LISTEN:{path},fork", f"TCP:127.0.0.1:{target_port},nodelay"], forks=True))
        first_listening(started[-1])
        with near.inside():
            started.append(procs.start(f"{name}-near", [
                "socat", "-d", "-d", f"TCP-LISTEN:{port},bind=127.0.0.1,fork,reuseaddr,nodelay",
                f"UNIX-CONNECT:{path}"], forks=True))
        address = first_listening(started[-1])
        yield int(address.rsplit(":", 1)[1])
    finally:
        for proc in reversed(started):
            procs.stop(proc)
