"""Files that are no regular files, made where a test needs one in a file's place."""

import os
import socket
import stat
import threading
import time

import pytest

KINDS = ["fifo", "socket", "device"]


def make_special(path, kind):
    """A FIFO, a bound UNIX socket or a character device (the null device) at `path`."""
    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "socket":
        with socket.socket(socket.AF_UNIX) as s:
            s.bind(str(path))  # the socket file stays after the socket is closed
    else:
        try:
            os.mknod(path, stat.S_IFCHR | 0o666, os.makedev(1, 3))
        except PermissionError:
            pytest.skip("no permission to make a device file here")


class WaitingWriter:
    """A thread blocked opening the FIFO at `path` for writing: it is released only once someone opens the
    FIFO for reading, so `released()` tells whether anything did."""

    def __init__(self, path):
        self.path = path
        self.thread = threading.Thread(target=self._open, daemon=True)
        self.thread.start()
        # Until the thread sleeps in open(), a reader would not release it and the test would prove nothing.
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and not self._asleep_in_open():
            time.sleep(0.01)

    def _asleep_in_open(self):
        task = f"/proc/self/task/{self.thread.native_id}"
        try:
            with open(f"{task}/stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
            with open(f"{task}/wchan") as f:
                channel = f.read()
        except OSError:
            return False
        return state == "S" and channel.startswith("wait_for_")

    def _open(self):
        os.close(os.open(self.path, os.O_WRONLY))

    def released(self, wait=0.3):
        self.thread.join(wait)
        return not self.thread.is_alive()

    def close(self):
        if self.thread.is_alive():  # open it ourselves so that the thread ends
            fd = os.open(self.path, os.O_RDONLY | os.O_NONBLOCK)
            self.thread.join(5)
            os.close(fd)
