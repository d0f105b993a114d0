"""What the benchmark's cold, remote-like, huge and memory modes set up and tear down: a tmpfs,
an sshd of the benchmark's own on a spare port of 127.0.0.1 with a key made for it, and sshfs
mounts of a tree through it. Each is a context manager that undoes what it did on the way out,
whatever ended the block; signals() turns SIGTERM and SIGHUP into an exception, so that an
interrupted run unwinds through them too.
"""

import contextlib
import getpass
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time


class Interrupted(Exception):
    pass


@contextlib.contextmanager
def signals():
    """SIGTERM and SIGHUP raise Interrupted, and SIGINT KeyboardInterrupt (even where the shell
    that started the script made background jobs ignore it), while the block runs, so that every
    cleanup below it runs before the process ends."""

    def stop(number, _frame):
        raise Interrupted(f"signal {number}")

    previous = {s: signal.signal(s, stop) for s in (signal.SIGTERM, signal.SIGHUP)}
    previous[signal.SIGINT] = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        yield
    finally:
        for number, handler in previous.items():
            signal.signal(number, handler)


def run_group(argv, **kwargs):
    """subprocess.run in a process group of its own, every process of which is killed when
    anything (a signal turned exception, Ctrl-C) interrupts the wait, so that no child is left
    running on a mount that is about to go."""
    process = subprocess.Popen(argv, start_new_session=True, **kwargs)
    try:
        stdout, stderr = process.communicate()
    except BaseException:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(process.pid, signal.SIGKILL)
        process.wait()
        raise
    return subprocess.CompletedProcess(argv, process.returncode, stdout, stderr)


def unmount(path, attempts=20):
    """Unmounts path, retrying while it is busy, lazily at the last; True once it is gone."""
    for _ in range(attempts):
        if not os.path.ismount(path):
            return True
        if subprocess.run(["umount", path], stderr=subprocess.DEVNULL).returncode == 0:
            return True
        time.sleep(0.1)
    subprocess.run(["umount", "-l", path], stderr=subprocess.DEVNULL)
    return not os.path.ismount(path)


def can_mount():
    """Why mounts cannot be made here, or None when they can (root is needed)."""
    return None if os.geteuid() == 0 else "mounting needs root"


@contextlib.contextmanager
def tmpfs(prefix, inodes):
    """A tmpfs below /tmp with room for that many inodes, as big as memory allows; unmounted
    and its mount point removed on the way out."""
    path = tempfile.mkdtemp(prefix=prefix, dir="/tmp")
    try:
        subprocess.run(["mount", "-t", "tmpfs", "-o", f"nr_inodes={inodes},mode=0755",
                        "kbench", path], check=True)
        try:
            yield path
        finally:
            if not unmount(path):
                print(f"  could not unmount {path}", flush=True)
    finally:
        with contextlib.suppress(OSError):
            os.rmdir(path)


def spare_port():
    """A TCP port of 127.0.0.1 that nothing listens on at the moment."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def ssh_missing():
    """The programs the remote-like mode needs that are not installed."""
    needed = {"/usr/sbin/sshd": "openssh-server", "ssh-keygen": "openssh-client",
              "sshfs": "sshfs", "fusermount": "fuse"}
    return [package for program, package in needed.items() if shutil.which(program) is None]


class SshServer:
    def __init__(self, port, key, user):
        self.port = port
        self.key = key
        self.user = user


@contextlib.contextmanager
def ssh_server():
    """An sshd of its own: a host key and a client key made for it in a private temporary
    folder, listening on a spare port of 127.0.0.1 only, that key the only way in. Stopped and
    the folder removed on the way out."""
    work = tempfile.mkdtemp(prefix="kbench-ssh-")
    made_run_dir = False
    server = None
    try:
        for key in ("host_key", "client_key"):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "kbench",
                            "-f", os.path.join(work, key)], check=True)
        shutil.copy(os.path.join(work, "client_key.pub"), os.path.join(work, "authorized_keys"))
        port = spare_port()
        user = getpass.getuser()
        config = os.path.join(work, "sshd_config")
        with open(config, "w") as f:
            f.write(f"Port {port}\nListenAddress 127.0.0.1\n"
                    f"HostKey {work}/host_key\nAuthorizedKeysFile {work}/authorized_keys\n"
                    f"PidFile {work}/sshd.pid\nAllowUsers {user}\n"
                    "PubkeyAuthentication yes\nPasswordAuthentication no\n"
                    "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\n"
                    "UsePAM no\nStrictModes no\nX11Forwarding no\nAllowTcpForwarding no\n"
                    "Subsystem sftp internal-sftp\n")
        if not os.path.isdir("/run/sshd"):  # the privilege separation directory sshd needs
            os.makedirs("/run/sshd", 0o755)
            made_run_dir = True
        log = open(os.path.join(work, "sshd.log"), "w")
        server = subprocess.Popen(["/usr/sbin/sshd", "-D", "-e", "-f", config],
                                  stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        log.close()
        deadline = time.time() + 10
        while True:
            with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
                if s.connect_ex(("127.0.0.1", port)) == 0:
                    break
            if server.poll() is not None or time.time() > deadline:
                with open(os.path.join(work, "sshd.log")) as f:
                    raise RuntimeError("sshd did not start: " + f.read().strip())
            time.sleep(0.05)
        yield SshServer(port, os.path.join(work, "client_key"), user)
    finally:
        if server is not None and server.poll() is None:
            server.terminate()
            try:
                server.wait(5)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait()
        shutil.rmtree(work, ignore_errors=True)
        if made_run_dir:
            with contextlib.suppress(OSError):
                os.rmdir("/run/sshd")


class SshfsMount:
    """A mount point that mount() (re)mounts a tree through the server at, with the given sshfs
    options, and unmount() empties. A fresh mount starts with no cached attributes, names or
    directory listings; the server's own page cache stays as it is."""

    def __init__(self, server, tree, mountpoint):
        self.server = server
        self.tree = tree
        self.mountpoint = mountpoint

    def mount(self, options=()):
        self.unmount()
        base = [f"IdentityFile={self.server.key}", "StrictHostKeyChecking=no",
                "UserKnownHostsFile=/dev/null", "BatchMode=yes", "LogLevel=ERROR"]
        subprocess.run(["sshfs", "-p", str(self.server.port), "-o", ",".join(base + list(options)),
                        f"{self.server.user}@127.0.0.1:{self.tree}", self.mountpoint],
                       check=True, stdin=subprocess.DEVNULL)

    def unmount(self):
        if os.path.ismount(self.mountpoint):
            for _ in range(20):
                if subprocess.run(["fusermount", "-u", self.mountpoint],
                                  stderr=subprocess.DEVNULL).returncode == 0:
                    return
                time.sleep(0.1)
            subprocess.run(["fusermount", "-u", "-z", self.mountpoint])


@contextlib.contextmanager
def sshfs_mount(server, tree):
    """A mount point for tree through server, unmounted and removed on the way out."""
    mountpoint = tempfile.mkdtemp(prefix="kbench-sshfs-", dir="/tmp")
    mount = SshfsMount(server, tree, mountpoint)
    try:
        yield mount
    finally:
        mount.unmount()
        with contextlib.suppress(OSError):
            os.rmdir(mountpoint)
