"""Starting and stopping the helper processes the end-to-end, network and
package tests run: tarvik-station on its pseudo-terminal, ser2net."""
import os
import signal
import subprocess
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
