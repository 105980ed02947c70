"""The ways a client can reach the bench target, and the processes behind them.

Each path, brought up for one target port, yields the local port a client
connects to, and names the processes of its hops (`hops`: role -> pid). Paths that go through Zorvane's client mode (127.0.0.1:5038) put
a WebSocket server on 127.0.0.1:8443, the address the release build's relay
base names: the development relay, or websockify in its place.
"""

import contextlib
import os
import signal
import socket
import subprocess
import time

CLIENT_PORT = 5038
CONTROL_PORT = 8765
RELAY_PORT = 8443


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def tcp_sockets():
    """The fields of every row of the kernel's TCP tables (this namespace's):
    [1] local and [2] remote address:port in hex, [3] state, [9] inode."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    yield line.split()
        except FileNotFoundError:
            pass


def port_of(address):
    return int(address.rsplit(":", 1)[1], 16)


def listening_ports():
    return {port_of(fields[1]) for fields in tcp_sockets() if fields[3] == "0A"}


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.02)
    raise RuntimeError(f"timed out waiting for {what}")


def wait_listening(port, proc=None, timeout=15):
    def ready():
        if proc is not None and proc.poll() is not None:
            raise RuntimeError(f"{proc.args[0]} exited with {proc.returncode} before listening on {port}")
        return port in listening_ports()
    wait_until(ready, timeout, f"a listener on port {port}")


def wait_free(port, timeout=15):
    try:
        wait_until(lambda: port not in listening_ports(), timeout, f"port {port} to be free")
    except RuntimeError as e:
        holders = subprocess.run(["ss", "-ltnpH", f"sport = :{port}"], capture_output=True, text=True).stdout
        raise RuntimeError(f"{e}; held by: {holders.strip() or 'nobody ss can name'}") from None


class Processes:
    """Every process the suite starts, so that each is stopped by its own pid."""

    def __init__(self, log_dir):
        self.log_dir = log_dir
        self.running = []
        self.resources = contextlib.ExitStack()  # other things to end with the processes

    def enter(self, context_manager):
        return self.resources.enter_context(context_manager)

    def start(self, name, argv, env=None, forks=False):
        """`forks`: a server that forks a child per connection (websockify).
        It gets a process group of its own, which its stop ends whole: its
        children hold its listening socket for as long as their connection
        lasts, and the app keeps idle relay connections open."""
        log_path = os.path.join(self.log_dir, f"{name}.log")
        log = open(log_path, "ab")
        log_offset = log.tell()  # where this run's lines start: logs are appended to
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, env=env,
                                start_new_session=forks)
        log.close()
        proc.log_path, proc.log_offset, proc.forks = log_path, log_offset, forks
        self.running.append(proc)
        return proc

    def stop(self, proc, sig=signal.SIGTERM):
        if proc.poll() is None:
            proc.send_signal(sig)
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        if proc.forks:
            # The group is the one its start made: only its own children are in it.
            with contextlib.suppress(ProcessLookupError):
                os.killpg(proc.pid, signal.SIGKILL)
        if proc in self.running:
            self.running.remove(proc)

    def stop_all(self):
        for proc in list(reversed(self.running)):
            self.stop(proc)
        self.resources.close()


class Direct:
    name = "direct"
    uses_app = False
    hops = {}

    def __init__(self, ctx):
        self.ctx = ctx

    @contextlib.contextmanager
    def up(self, target_port):
        yield target_port


class Socat:
    name = "socat"
    uses_app = False

    def __init__(self, ctx):
        self.ctx = ctx

    @contextlib.contextmanager
    def up(self, target_port):
        port = free_port()
        proc = self.ctx.procs.start("socat", [
            "socat", f"TCP-LISTEN:{port},bind=127.0.0.1,reuseaddr,fork,backlog=1024,nodelay",
            f"TCP:127.0.0.1:{target_port},nodelay"])
        self.hops = {"server": proc.pid}
        try:
            wait_listening(port, proc)
            yield port
        finally:
            self.ctx.procs.stop(proc)


class StunnelPair:
    """A TLS client proxy and a TLS server proxy with the development
    certificate: the same TLS work as the relay hop, without WebSocket framing.
    stunnel as it ships: its client caches the session and the server issues
    tickets, so a new connection resumes instead of making a full handshake.
    The baseline is what someone would deploy instead of Zorvane, not a
    stunnel held to Zorvane's choices."""
    name = "stunnel"
    uses_app = False

    def __init__(self, ctx):
        self.ctx = ctx

    def _config(self, name, body):
        path = os.path.join(self.ctx.work_dir, f"stunnel-{name}.conf")
        with open(path, "w") as f:
            f.write("foreground = yes\npid =\ndebug = 3\n"
                    "socket = l:TCP_NODELAY=1\nsocket = r:TCP_NODELAY=1\n" + body)
        return path

    @contextlib.contextmanager
    def up(self, target_port):
        certs = self.ctx.certs_dir
        inner, outer = free_port(), free_port()
        server = self._config("server", f"[server]\naccept = 127.0.0.1:{inner}\nconnect = 127.0.0.1:{target_port}\n"
                              f"cert = {certs}/localhost.pem\nkey = {certs}/localhost.key\n")
        client = self._config("client", f"[client]\nclient = yes\naccept = 127.0.0.1:{outer}\n"
                              f"connect = 127.0.0.1:{inner}\nCAfile = {certs}/ca.pem\nverifyChain = yes\n"
                              "checkHost = localhost\nsni = localhost\n")
        procs = [self.ctx.procs.start("stunnel-server", ["stunnel4", server]),
                 self.ctx.procs.start("stunnel-client", [*self.ctx.wrap("stunnel-client"), "stunnel4", client])]
        self.hops = {"client": procs[1].pid, "server": procs[0].pid}
        try:
            wait_listening(inner, procs[0])
            wait_listening(outer, procs[1], timeout=120)
            yield outer
        finally:
            for proc in procs:
                self.ctx.procs.stop(proc)


class RelayStandIn:
    """A WebSocket-over-TLS server on the relay's address, joined to the
    target; Zorvane's client mode (127.0.0.1:5038) is the client end."""
    uses_app = True
    forks = False

    def __init__(self, ctx):
        self.ctx = ctx

    def server_argv(self, target_port):
        raise NotImplementedError

    @contextlib.contextmanager
    def up(self, target_port):
        wait_free(RELAY_PORT)
        proc = self.ctx.procs.start(self.process_name, self.server_argv(target_port), forks=self.forks)
        self.server = proc  # its log holds the relay's event lines
        self.hops = {"client": self.ctx.app.pid, "server": proc.pid}
        try:
            wait_listening(RELAY_PORT, proc)
            yield CLIENT_PORT
        finally:
            self.ctx.procs.stop(proc)
            wait_free(RELAY_PORT)


class Websockify(RelayStandIn):
    """websockify with TLS in the relay's place; the client connects to it as
    to the relay (it ignores the path and the query)."""
    name = "websockify"
    process_name = "websockify"
    forks = True

    def server_argv(self, target_port):
        certs = self.ctx.certs_dir
        return ["websockify", "--cert", f"{certs}/localhost.pem", "--key", f"{certs}/localhost.key", "--ssl-only",
                f"127.0.0.1:{RELAY_PORT}", f"127.0.0.1:{target_port}"]


class Zorvane(RelayStandIn):
    """Client mode -> TLS WebSocket -> development relay -> target."""
    name = "zorvane"
    process_name = "relay"

    def server_argv(self, target_port):
        certs = self.ctx.certs_dir
        return [self.ctx.relay_binary, "--cert", f"{certs}/localhost.pem", "--key", f"{certs}/localhost.key",
                "--token", self.ctx.token, "--port", str(RELAY_PORT), "--listen", "127.0.0.1",
                "--target", f"127.0.0.1:{target_port}"]


ALL_PATHS = [Direct, Socat, StunnelPair, Websockify, Zorvane]
