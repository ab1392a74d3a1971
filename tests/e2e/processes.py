"""Starting and stopping the helper processes the end-to-end, network and
package tests run (tarvik-station on its pseudo-terminal, ser2net), and
waiting for what they do."""
import os
import re
import signal
import subprocess
import threading
import time


def wait_for_link(proc, link, seconds=10):
    """True once `proc` has made its pseudo-terminal link at `link`; False
    when it exited first or did not make it within `seconds`."""
    deadline = time.monotonic() + seconds
    while not os.path.islink(link):
        if proc.poll() is not None or time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


def stop(proc, seconds=10):
    """Ends `proc` with SIGTERM (its clean shutdown), SIGKILL if it hangs."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def wait_until(pred, seconds, what):
    """Returns once pred() is true; fails (RuntimeError naming `what`) after
    `seconds`. For events that leave no line to read: a listening port, a
    device let go, a line in a file another process writes."""
    deadline = time.monotonic() + seconds
    while not pred():
        if time.monotonic() > deadline:
            raise RuntimeError("timed out after %g s waiting for %s" % (seconds, what))
        time.sleep(0.01)


def file_holds(path, words, since=0):
    """True once the file at `path` exists and holds `words` after its first
    `since` bytes (a station's trace, written as the line moves)."""
    try:
        with open(path, "rb") as f:
            f.seek(since)
            return words.encode() in f.read()
    except FileNotFoundError:
        return False


class LineWatch:
    """Reads a process's text stream (its stderr, say) line by line on a
    thread of its own, so that a test can wait for the line it needs (a
    progress line) while the process runs, and still gets all of it at the
    end."""

    def __init__(self, stream):
        self._lines = []
        self._cond = threading.Condition()
        self._done = False
        self._thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self._thread.start()

    def _read(self, stream):
        for line in stream:
            with self._cond:
                self._lines.append(line)
                self._cond.notify_all()
        with self._cond:
            self._done = True
            self._cond.notify_all()

    def wait_for(self, pattern, seconds):
        """The first line that matches the regular expression `pattern`;
        None when the stream ended or `seconds` passed without one."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + seconds
        seen = 0
        with self._cond:
            while True:
                for line in self._lines[seen:]:
                    if rx.search(line):
                        return line
                seen = len(self._lines)
                left = deadline - time.monotonic()
                if self._done or left <= 0:
                    return None
                self._cond.wait(left)

    def text(self, seconds=30):
        """Everything read, once the stream has ended."""
        self._thread.join(seconds)
        with self._cond:
            return "".join(self._lines)
