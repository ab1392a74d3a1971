#!/usr/bin/env python3
"""The far end of the test line: logs every byte the library sends, and
answers DLE ACK to a disconnect frame (type 0xF2) addressed to ACKME1 and to
every message of a file send (send request 0x21, file header 0x24, data
block 0x25), as a station that takes every file would.

Usage: line_peer.py <pty path> <log path>
"""
import os
import sys

DLE, STX, ETX, ACK = 0x10, 0x02, 0x03, 0x06
ACK_ID = b"ACKME1"


def frames(stream):
    """Yields the message of each well-formed DLE STX ... DLE ETX BCC frame."""
    state, msg, bcc = "idle", bytearray(), 0
    while True:
        b = yield
        if state == "idle":
            state = "dle" if b == DLE else "idle"
        elif state == "dle":
            state, msg, bcc = ("body", bytearray(), STX) if b == STX else ("idle", None, 0)
        elif state == "body":
            if b == DLE:
                state = "body_dle"
            else:
                msg.append(b)
                bcc ^= b
        elif state == "body_dle":
            if b == DLE:
                msg.append(b)
                bcc ^= b
                state = "body"
            elif b == ETX:
                bcc ^= ETX
                state = "bcc"
            else:
                state = "idle"
        elif state == "bcc":
            if b == bcc:
                stream.append(bytes(msg))
            state = "idle"


def main():
    pty_path, log_path = sys.argv[1], sys.argv[2]
    fd = os.open(pty_path, os.O_RDWR | os.O_NOCTTY)
    done = []
    parser = frames(done)
    next(parser)
    with open(log_path, "ab", buffering=0) as log:
        while True:
            data = os.read(fd, 4096)
            if not data:
                break
            log.write(data)
            for b in data:
                parser.send(b)
            while done:
                msg = done.pop(0)
                disconnect_me = len(msg) >= 8 and msg[1] == 0xF2 and msg[2:8] == ACK_ID
                file_send = len(msg) >= 2 and msg[1] in (0x21, 0x24, 0x25)
                if disconnect_me or file_send:
                    os.write(fd, bytes([DLE, ACK]))


if __name__ == "__main__":
    try:
        main()
    except (KeyboardInterrupt, OSError):
        pass
