#!/usr/bin/env python3
"""make run as a user runs it: under a pseudo-terminal, with a runtime that
the demo launched still running, ended by Ctrl-C.

Checks that a second make run meanwhile refuses without touching the running
prefix; that Ctrl-C ends make as an interrupt (make's "Interrupt", status
130, never "Error 1") after the demo's own stop line; and that no process of
the demo (broker, web application, runtime) is left.

    python3 make_run_interrupt_test.py BUILD_DIR

Runs itself in a network namespace of its own (ports 19877 and 8443 are
fixed), so it needs root or unprivileged user namespaces, and `ip`.
"""
import base64
import hashlib
import http.client
import json
import os
import pty
import re
import select
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BROKER_PORT = 19877
WEBAPP_PORT = 8443
ORIGIN = f"https://127.0.0.1:{WEBAPP_PORT}"
# Hang guards, not measurements: make run may have to configure the build.
START_LIMIT = 600
STEP_LIMIT = 60
RUNTIME_IN_PREFIX = "drive_c/Program Files/Dovrane/dvzelrt/ZelmoraRT.exe"


def in_own_network_namespace():
    if os.environ.get("DVZEL_NETNS") == "1":
        return
    os.environ["DVZEL_NETNS"] = "1"
    unshare = ["unshare", "-n"] + ([] if os.geteuid() == 0 else ["-r"])
    os.execvp("unshare", unshare + ["sh", "-c", 'ip link set lo up && exec "$0" "$@"',
                                    sys.executable, *sys.argv])


def build_secrets(build):
    with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8") as cache:
        found = re.search(r"^DVZEL_SECRETS_DIR:PATH=(.*)$", cache.read(), re.M)
    return found.group(1) if found else os.path.join(build, "dev-secrets")


class Terminal:
    """make run on the slave side of a pty; its output collected here."""

    def __init__(self, argv):
        self.pid, self.master = pty.fork()
        if self.pid == 0:
            try:
                os.execvp(argv[0], argv)
            finally:
                os._exit(127)
        self.output = b""

    def read_for(self, seconds):
        ready, _, _ = select.select([self.master], [], [], seconds)
        if not ready:
            return True
        try:
            chunk = os.read(self.master, 65536)
        except OSError:  # EIO: every holder of the slave side has gone
            return False
        if not chunk:
            return False
        self.output += chunk
        return True

    def wait_for(self, text, limit):
        deadline = time.monotonic() + limit
        while text.encode() not in self.output:
            if time.monotonic() > deadline or not self.read_for(0.2):
                raise AssertionError(f"no {text!r} in make run's output:\n{self.text()}")

    def read_to_end(self, limit):
        deadline = time.monotonic() + limit
        while self.read_for(0.2):
            if time.monotonic() > deadline:
                raise AssertionError(f"make run did not end after Ctrl-C:\n{self.text()}")
        _, status = os.waitpid(self.pid, 0)
        return status

    def text(self):
        return self.output.decode("utf-8", "replace")


class PageConnection:
    """A page's WebSocket to the broker, enough to launch a runtime."""

    def __init__(self, secrets):
        tls = ssl.create_default_context(cafile=os.path.join(secrets, "server.crt"))
        self.sock = tls.wrap_socket(socket.create_connection(("127.0.0.1", BROKER_PORT)),
                                    server_hostname="127.0.0.1")
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{BROKER_PORT}\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n"
                           f"Sec-WebSocket-Protocol: wss-protocol\r\nOrigin: {ORIGIN}\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            head += self.sock.recv(1)
        assert head.startswith(b"HTTP/1.1 101"), head

    def send(self, opcode, payload):
        mask = os.urandom(4)
        length = len(payload)
        if length < 126:
            header = struct.pack("!BB", 0x80 | opcode, 0x80 | length)
        elif length < 65536:
            header = struct.pack("!BBH", 0x80 | opcode, 0x80 | 126, length)
        else:
            header = struct.pack("!BBQ", 0x80 | opcode, 0x80 | 127, length)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.sock.sendall(header + mask + masked)

    def send_json(self, message):
        self.send(1, json.dumps(message).encode())

    def exact(self, count):
        data = b""
        while len(data) < count:
            chunk = self.sock.recv(count - len(data))
            assert chunk, "the broker closed the connection"
            data += chunk
        return data

    def receive_json(self):
        first, second = self.exact(2)
        length = second & 0x7F
        if length == 126:
            length = struct.unpack("!H", self.exact(2))[0]
        elif length == 127:
            length = struct.unpack("!Q", self.exact(8))[0]
        return json.loads(self.exact(length))


def launch_sleeping_runtime(secrets):
    """Opens a session, uploads one document and has the runtime launched
    with a script that sleeps far longer than the test runs."""
    web = http.client.HTTPSConnection("127.0.0.1", WEBAPP_PORT, timeout=STEP_LIMIT,
                                      context=ssl.create_default_context(
                                          cafile=os.path.join(secrets, "server.crt")))
    web.request("GET", "/token", headers={"Origin": ORIGIN})
    token = json.loads(web.getresponse().read())["token"]
    page = PageConnection(secrets)
    page.sock.settimeout(STEP_LIMIT)
    page.send_json({"type": "session_init", "sessionToken": token, "origin": ORIGIN,
                    "allowedPaths": ["/api/"]})
    assert page.receive_json()["result"] == "ok"
    script = json.dumps({"steps": [{"do": "sleep", "ms": 3_600_000}], "exitCode": 0})
    page.send_json({"type": "set_add_param", "data": base64.b64encode(script.encode()).decode()})
    document = b"%PDF-1.4 kept busy\n"
    digest = hashlib.sha256(document).hexdigest()
    page.send_json({"type": "file_start", "fileName": "doc.pdf", "fileSize": len(document),
                    "expectedHash": digest})
    page.send(2, document)
    page.send_json({"type": "file_end", "fileName": "doc.pdf", "sha256": digest})
    assert page.receive_json()["result"] == "ok"
    page.send_json({"type": "transfer_complete"})
    ack = page.receive_json()
    assert ack.get("result") == "ok", ack
    return page


def live_processes(executables, folder):
    """Ids of live (not zombie) processes running one of `executables` or a
    program inside `folder`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            exe = os.readlink(f"/proc/{entry}/exe")
            with open(f"/proc/{entry}/stat", encoding="utf-8", errors="replace") as stat:
                state = stat.read().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if state != "Z" and (exe in executables or exe.startswith(folder + os.sep)):
            found.append(int(entry))
    return found


def wait_until(what, check, limit=STEP_LIMIT):
    deadline = time.monotonic() + limit
    while not check():
        assert time.monotonic() < deadline, f"gave up waiting for {what}"
        time.sleep(0.1)


def main():
    build = os.path.realpath(sys.argv[1])
    in_own_network_namespace()
    secrets = build_secrets(build)
    prefix = tempfile.mkdtemp(prefix="dvzel-run-", dir="/tmp")
    make = ["make", "--no-print-directory", "-C", REPO, "run", f"BUILD={build}", f"PREFIX_DIR={prefix}"]
    executables = {os.path.join(build, "broker/DvZelBroker"),
                   os.path.join(build, "tools/dvzel-webapp/dvzel-webapp")}
    terminal = Terminal(make)
    try:
        terminal.wait_for("Ctrl-C stops", START_LIMIT)

        page = launch_sleeping_runtime(secrets)
        runtime = os.path.join(prefix, RUNTIME_IN_PREFIX)
        wait_until("the runtime to run", lambda: live_processes(set(), os.path.join(prefix, "drive_c")))

        # A second make run refuses at once and leaves this prefix as it is.
        watched = [runtime, os.path.join(prefix, "drive_c/ProgramData/Dovrane/PrtDAT/printers.dat")]
        before = [os.stat(p).st_mtime_ns for p in watched]
        second = subprocess.run(make, capture_output=True, text=True, timeout=STEP_LIMIT)
        assert second.returncode != 0, second
        assert f"port {BROKER_PORT} is taken" in second.stderr, second.stderr
        assert [os.stat(p).st_mtime_ns for p in watched] == before, "the second make run wrote the prefix"

        os.write(terminal.master, b"\x03")  # Ctrl-C, as the terminal sends it
        status = terminal.read_to_end(STEP_LIMIT)
        page.sock.close()
        out = terminal.text()
        interrupted = (os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGINT) or \
            (os.WIFEXITED(status) and os.WEXITSTATUS(status) == 130)
        assert interrupted, f"make run ended with wait status {status}:\n{out}"
        assert "Interrupt" in out and not re.search(r"make: \*\*\* .*Error", out), out
        assert "run-demo: stopped" in out, out
        assert "Broker stopped" in out and "dvzel-webapp: stopped" in out, out
        left = live_processes(executables, os.path.join(prefix, "drive_c"))
        assert not left, f"left running: {left}\n{out}"
        print("make run ended by Ctrl-C as an interrupt; nothing of the demo is left")
    finally:
        try:
            os.kill(terminal.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        for pid in live_processes(executables, os.path.join(prefix, "drive_c")):
            os.kill(pid, signal.SIGKILL)
        shutil.rmtree(prefix, ignore_errors=True)


if __name__ == "__main__":
    main()
