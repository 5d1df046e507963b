"""What the agent's platform stand-ins were asked to do, read back from its log.

The stand-ins never act on this machine; they log each call instead:
  - input ("quelto_agent::platform::input", TRACE): "entrada simulada" with the records of
    one SendInput call (`detalle`, "m:dx,dy,data,0xFLAGS" and "k:0xSCAN,0xFLAGS" joined
    by ";") and the virtual screen it was computed for (`pantalla`, "left,top,width,height");
  - session control ("quelto_agent::platform::session_control", INFO): "acción de sesión
    simulada" with `llamada`, e.g. "block_input(true)", "exit_windows(2, 0x80000000)".

The agent must log at TRACE for the platform targets: `LOG_LEVELS` is the SPDLOG_LEVEL to
start it with. Besides the log, `ClipboardFile` plays the desktop's clipboard through the
stand-in's test variable QUELTO_PRUEBAS_PORTAPAPELES.
"""

import asyncio
import math
import os
import pathlib
import re
import struct
import sys
from dataclasses import dataclass

LOG_LEVELS = "quelto=debug,quelto_agent::platform=trace"

_INPUT_CALL = re.compile(r"quelto_agent::platform::input: entrada simulada registros=(\d+) aceptados=(\d+)"
                         r" detalle=(\S*) pantalla=(-?\d+),(-?\d+),(\d+),(\d+)$")
_SESSION_CALL = re.compile(r"quelto_agent::platform::session_control: acción de sesión simulada llamada=(.*)$")

# Flags of the Windows input records.
MOVE_ABSOLUTE = 0xC001  # MOUSEEVENTF_MOVE | MOUSEEVENTF_VIRTUALDESK | MOUSEEVENTF_ABSOLUTE
LEFT_DOWN, LEFT_UP, RIGHT_DOWN, RIGHT_UP = 0x0002, 0x0004, 0x0008, 0x0010
X_DOWN, X_UP, WHEEL, HWHEEL = 0x0080, 0x0100, 0x0800, 0x1000
KEY_EXTENDED, KEY_UP, KEY_UNICODE, KEY_SCANCODE = 0x0001, 0x0002, 0x0004, 0x0008


def mouse(dx, dy, data, flags):
    return ("m", dx, dy, data, flags)


def key(scan, flags):
    return ("k", scan, flags)


@dataclass(frozen=True)
class InputCall:
    records: tuple  # of mouse(...) and key(...) tuples
    accepted: int
    screen: tuple  # (left, top, width, height)


def _record(word):
    kind, _, values = word.partition(":")
    parts = values.split(",")
    if kind == "m":
        return mouse(int(parts[0]), int(parts[1]), int(parts[2]), int(parts[3], 16))
    return key(int(parts[0], 16), int(parts[1], 16))


def _f32(value):
    return struct.unpack("f", struct.pack("f", value))[0]


def _round_half_away(value):
    return int(math.copysign(math.floor(abs(value) + 0.5), value))


def absolute_position(fraction, size, origin, screen_start, screen_size):
    """Where SendInput's absolute coordinate for a pointer at `fraction` of a display of
    `size` pixels starting at `origin` lands on a virtual screen, computed in 32-bit floats
    as Windows' own arithmetic would be."""
    fraction = min(max(_f32(fraction), 0.0), 1.0)
    pixel = _f32(_f32(fraction * size) + origin)
    return _round_half_away(_f32(_f32(_f32(pixel - screen_start) / max(screen_size, 1)) * 65535.0))


def pointer_move(x, y, display, screen):
    """The mouse record of a move to (x, y) on `display` (a monitor of session.ready)."""
    left, top, width, height = screen
    return mouse(absolute_position(x, display["width"], display["x"], left, width),
                 absolute_position(y, display["height"], display["y"], top, height), 0, MOVE_ABSOLUTE)


class AgentLog:
    """The running agent's log lines, from a mark on."""

    def __init__(self, agent_process):
        self.agent = agent_process

    def mark(self):
        return len(self.agent.lines)

    def lines(self, after=0):
        return self.agent.lines[after:]

    async def wait(self, pattern, after=0, timeout=10):
        """The match of the first line at or after `after` that matches `pattern`."""
        _, match = await self.agent.wait_for_line(pattern, timeout=timeout, after=after)
        return match

    def has(self, pattern, after=0):
        regex = re.compile(pattern)
        return any(regex.search(line) for line in self.lines(after))

    def input_calls(self, after=0):
        calls = []
        for line in self.lines(after):
            match = _INPUT_CALL.search(line)
            if match:
                records = tuple(_record(w) for w in match.group(3).split(";") if w)
                calls.append(InputCall(records, int(match.group(2)), tuple(int(match.group(i)) for i in range(4, 8))))
        return calls

    async def wait_input_calls(self, count, after=0, timeout=10):
        """The first `count` SendInput calls after the mark (waits for them)."""
        loop = asyncio.get_running_loop()
        deadline = loop.time() + timeout
        while len(self.input_calls(after)) < count:
            if loop.time() > deadline:
                raise AssertionError(f"{len(self.input_calls(after))} de {count} llamadas de entrada: "
                                     f"{self.input_calls(after)}")
            await asyncio.sleep(0.02)
        return self.input_calls(after)[:count]

    def session_calls(self, after=0):
        return [m.group(1) for m in (_SESSION_CALL.search(line) for line in self.lines(after)) if m]


class ClipboardFile:
    """The desktop's clipboard as the agent's stand-in sees it: the file that
    QUELTO_PRUEBAS_PORTAPAPELES names holds its text in UTF-8; no file, no text."""

    def __init__(self, path):
        self.path = pathlib.Path(path)

    def copy(self, text):
        """What another program copying `text` does (atomically, so no half text is read)."""
        temporary = self.path.with_name(self.path.name + ".nuevo")
        temporary.write_bytes(text.encode())
        os.replace(temporary, self.path)

    def text(self):
        try:
            return self.path.read_bytes().decode()
        except (FileNotFoundError, IsADirectoryError):
            return None

    async def wait_text(self, expected, timeout=5):
        loop = asyncio.get_running_loop()
        deadline = loop.time() + timeout
        while self.text() != expected:
            if loop.time() > deadline:
                raise AssertionError(f"el portapapeles tiene {self.text()!r} y no {expected!r}")
            await asyncio.sleep(0.02)


class ShowsAgentLogOnFailure:
    """For SessionCase classes: a case that fails prints the agent's log lines written while
    it ran, so a failure in CI can be read without running it again."""

    def run(self, result=None):
        if result is None:
            return super().run(result)
        before = len(result.failures) + len(result.errors)
        agent = getattr(self.env, "agent", None)
        mark = len(agent.lines) if agent is not None else 0
        super().run(result)
        if agent is not None and len(result.failures) + len(result.errors) > before:
            lines = agent.lines[mark:]
            sys.stderr.write(f"\n--- registro del agente durante {self.id()} ({len(lines)} líneas, las últimas 400) ---\n")
            sys.stderr.write("\n".join(lines[-400:]) + "\n--- fin del registro ---\n")
        return result
