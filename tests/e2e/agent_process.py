"""The real quelto-agent binary as a child process, for end-to-end tests.

The binary comes from the environment variable QUELTO_AGENT_BIN (CTest sets it). Standard
output (console texts and log lines, colours off) is read line by line in the background,
so a test can wait for a line while the agent keeps running.
"""

import asyncio
import os
import re
import signal
import tempfile

AGENT_BIN = os.environ.get("QUELTO_AGENT_BIN", "")


LOG_LINE = re.compile(r"^\d{4}-\d\d-\d\dT\S+Z +(TRACE|DEBUG|INFO|WARN|ERROR) ")


def console_text(output):
    """The output without its log lines: the console texts alone."""
    return "".join(line for line in output.splitlines(keepends=True) if not LOG_LINE.match(line))


def agent_environment(**overrides):
    env = {k: v for k, v in os.environ.items() if k not in ("SPDLOG_LEVEL", "HOSTNAME", "COMPUTERNAME")}
    env["NO_COLOR"] = "1"
    env.update(overrides)
    return env


async def run_to_end(*args, timeout=60, env=None):
    """Runs the agent with the arguments; returns (exit code, stdout, stderr) as text."""
    process = await asyncio.create_subprocess_exec(
        AGENT_BIN, *args, stdin=asyncio.subprocess.DEVNULL, stdout=asyncio.subprocess.PIPE,
        stderr=asyncio.subprocess.PIPE, env=env or agent_environment())
    out, err = await asyncio.wait_for(process.communicate(), timeout)
    return process.returncode, out.decode(), err.decode()


class AgentProcess:
    """A long-running agent; use `async with AgentProcess(...) as agent:`."""

    def __init__(self, *args, env=None):
        self.args = args
        self.env = env or agent_environment()
        self.lines = []  # every stdout line so far, without its line end
        self._new_line = asyncio.Condition()
        self._process = None
        self._reader = None

    async def __aenter__(self):
        self._process = await asyncio.create_subprocess_exec(
            AGENT_BIN, *self.args, stdin=asyncio.subprocess.DEVNULL, stdout=asyncio.subprocess.PIPE,
            stderr=asyncio.subprocess.STDOUT, env=self.env)
        self._reader = asyncio.create_task(self._read())
        return self

    async def __aexit__(self, *exc):
        await self.stop()

    async def stop(self):
        if self._process is not None and self._process.returncode is None:
            self._process.send_signal(signal.SIGTERM)
            try:
                await asyncio.wait_for(self._process.wait(), 10)
            except asyncio.TimeoutError:
                self._process.kill()
                await self._process.wait()
        if self._reader is not None:
            await self._reader

    @property
    def returncode(self):
        return self._process.returncode

    async def _read(self):
        while True:
            raw = await self._process.stdout.readline()
            if not raw:
                break
            async with self._new_line:
                self.lines.append(raw.decode(errors="replace").rstrip("\n"))
                self._new_line.notify_all()
        async with self._new_line:
            self._new_line.notify_all()

    def output(self):
        return "\n".join(self.lines)

    async def wait_for_line(self, pattern, timeout=15, after=0):
        """The first line at index >= `after` that matches the regular expression, and its index."""
        regex = re.compile(pattern)

        def found():
            for index in range(after, len(self.lines)):
                if regex.search(self.lines[index]):
                    return index
            return None

        async with self._new_line:
            try:
                await asyncio.wait_for(
                    self._new_line.wait_for(lambda: found() is not None or self._reader.done()), timeout)
            except asyncio.TimeoutError:
                raise AssertionError(f"no apareció {pattern!r}; salida:\n{self.output()}") from None
        index = found()
        if index is None:
            raise AssertionError(f"el agente terminó sin {pattern!r}; salida:\n{self.output()}")
        return index, regex.search(self.lines[index])


def temporary_data_dir():
    return tempfile.TemporaryDirectory(prefix="quelto-e2e-")
