"""What the session end-to-end tests share: one signaling stand-in and one running agent per
test class (started once, reused by its cases), viewers registered at the stand-in, and
readers of the agent's log and audit files.

A case is an `async def` decorated with `@async_case`; all cases of a class run on the
class's own event loop, so the agent, the stand-in and the viewers live across them.
"""

import asyncio
import functools
import os
import pathlib
import re
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from agent_process import AGENT_BIN, LOG_LINE, AgentProcess, agent_environment  # noqa: E402
from signaling_standin import SignalingStandin  # noqa: E402
from viewer import ConnectRefused, ViewerDevice  # noqa: E402

PASSWORD_LINE = re.compile(r"^  Contraseña de sesión:  ([a-z0-9]{3}-[a-z0-9]{3}-[a-z0-9]{3})$", re.M)
AUDIT_LINE = re.compile(r"^\[(\d+)\] (sesión iniciada|sesión terminada|intento fallido de credencial)"
                        r" · visor (\d{3} \d{3} \d{3}) «(.*)»$")
CODE_LINE = re.compile(r"^      ([0-9A-Z]{3}-[0-9A-Z]{3})$", re.M)


def async_case(method):
    """Runs an async test method on the class's event loop, bounded by `case_timeout`."""

    @functools.wraps(method)
    def run(self):
        self.loop.run_until_complete(asyncio.wait_for(method(self), self.case_timeout))

    return run


class SessionAgent:
    """The stand-in and one agent with two synthetic displays, its own data and home folders."""

    def __init__(self, pruebas="loopback", extra_args=(), env=None):
        self.pruebas = pruebas
        self.extra_args = extra_args
        self.extra_env = env or {}
        self.standin = None
        self.agent = None
        self.agent_id = None
        self.password = None
        self.viewers = []
        self._marks = 0  # markers sent so far, each with a name of its own
        self._folders = tempfile.TemporaryDirectory(prefix="quelto-e2e-")
        self.root = pathlib.Path(self._folders.name)
        self.data = self.root / "datos"
        self.home = self.root / "casa"
        self.home.mkdir()

    def environment(self):
        env = agent_environment(QUELTO_CAPTURA="sintetica-doble", QUELTO_PRUEBAS=self.pruebas,
                                SPDLOG_LEVEL="quelto=debug", HOME=str(self.home))
        env.pop("XDG_DOWNLOAD_DIR", None)
        env.update(self.extra_env)
        return {k: v for k, v in env.items() if v is not None}

    async def start(self):
        self.standin = SignalingStandin()
        await self.standin.start()
        self.agent = AgentProcess("--signal", self.standin.url, "--data-dir", str(self.data), "--name", "puesto-e2e",
                                  "--rotacion-horas", "0", *self.extra_args, env=self.environment())
        await self.agent.__aenter__()
        device = await self.standin.wait_for_device(role="host", timeout=20)
        self.agent_id = device.device_id
        _, shown = await self.agent.wait_for_line(PASSWORD_LINE.pattern)
        self.password = shown.group(1)
        return self

    async def stop(self):
        for viewer in self.viewers:
            await viewer.close()
        if self.agent is not None:
            await self.agent.stop()
        if self.standin is not None:
            await self.standin.stop()
        self._folders.cleanup()

    async def viewer(self, name="visor-e2e", key=None):
        """A new viewer device, closed when the agent stops."""
        device = await ViewerDevice.register(self.standin.url, name=name, key=key)
        self.viewers.append(device)
        return device

    async def probe(self, device=None):
        """Asks for a session in a mode the agent does not know, from `device` (the probe's own
        viewer by default); returns the refusal once the agent's log shows the request. It
        changes nothing: PEER_BUSY while a session exists, BAD_REQUEST otherwise.

        The service loop serves one thing at a time, and the stand-in relays a device's
        messages in the order the device sent them: once the request's line is read, so is
        every line the loop wrote before it, for what this device or the server sent earlier
        and for a session it has dropped. A test that asserts a line is absent probes first."""
        if device is None:
            if not hasattr(self, "_probe"):
                self._probe = await self.viewer(name="sonda")
            device = self._probe
        mark = len(self.agent.lines)
        session_id, response = await device.request(self.agent_id, mode="sondeo")
        await self.agent.wait_for_line(rf"INFO quelto_agent::session::admission: pedido de conexión "
                                       rf"session={session_id} ", after=mark)
        return response

    async def wait_idle(self, timeout=15):
        """Waits until the agent holds no session, and its log up to dropping the last one."""
        loop = asyncio.get_running_loop()
        deadline = loop.time() + timeout
        while True:
            response = await self.probe()
            if response.get("reason") == "BAD_REQUEST":
                return
            if loop.time() > deadline:
                raise AssertionError(f"el agente sigue con una sesión: {response}\n{self.agent.output()}")
            await asyncio.sleep(0.1)

    async def control_served(self, session):
        """Returns once the agent has served every control message `session` sent before this
        call: a type it does not know is only logged (at debug level), in its turn, since the
        control channel is ordered and the loop serves one message at a time."""
        self._marks += 1
        kind = f"marca.{self._marks}"
        mark = len(self.agent.lines)
        session.send_control(kind, {})
        await self.agent.wait_for_line(rf"mensaje de control ignorado session={re.escape(session.session_id)} "
                                       rf"tipo={re.escape(kind)}$", after=mark)

    async def housekeeping_passed(self, timeout=15):
        """Returns once a housekeeping pass (every 5 s) that began after this call has run to
        its end. A pass starts by writing the counts of repeated signaling warnings: of a
        server error sent twice the second is only counted, and its count opens the next
        pass; the probe after it is served once that pass is over."""
        self._marks += 1
        code = f"MARCA_{self._marks}"
        mark = len(self.agent.lines)
        for _ in range(2):
            await self.standin.inject(self.agent_id, "error", {"code": code, "message": "marca"})
        await self.agent.wait_for_line(rf"WARN quelto_agent: el servidor informó un error code={code} "
                                       rf"repeticiones=1$", after=mark, timeout=timeout)
        await self.probe()

    def one_time_code(self, view_only=True):
        """Issues a one-time code with `quelto-agent --codigo-unico` in the agent's data folder."""
        args = [AGENT_BIN, "--data-dir", str(self.data), "--codigo-unico"] + (["--solo-ver"] if view_only else [])
        done = subprocess.run(args, capture_output=True, text=True, env=self.environment(), timeout=60)
        if done.returncode != 0:
            raise AssertionError(done.stdout + done.stderr)
        return CODE_LINE.search(done.stdout).group(1)

    def set_unattended(self, password):
        args = [AGENT_BIN, "--data-dir", str(self.data), "--set-unattended", password]
        done = subprocess.run(args, capture_output=True, text=True, env=self.environment(), timeout=60)
        if done.returncode != 0:
            raise AssertionError(done.stdout + done.stderr)

    def log_lines(self):
        return [line for line in self.agent.lines if LOG_LINE.match(line)]

    def audit_lines(self):
        """Every line of the session audit files, in file order."""
        folder = self.data / "auditoria"
        lines = []
        for path in sorted(folder.glob("sesiones-*.log")) if folder.exists() else []:
            text = path.read_text(encoding="utf-8")
            if text and not text.endswith("\n"):
                raise AssertionError(f"{path.name} no termina en un salto de línea: {text!r}")
            lines += text.splitlines()
        return lines

    async def wait_audit(self, count, timeout=10):
        """Waits until the audit files hold at least `count` lines; returns them."""
        loop = asyncio.get_running_loop()
        deadline = loop.time() + timeout
        while len(self.audit_lines()) < count:
            if loop.time() > deadline:
                raise AssertionError(f"no hay {count} líneas de auditoría: {self.audit_lines()}")
            await asyncio.sleep(0.05)
        return self.audit_lines()


class SessionCase(unittest.TestCase):
    """A test class whose cases share one `SessionAgent` (made by `make_agent`)."""

    case_timeout = 60

    @classmethod
    def make_agent(cls):
        return SessionAgent()

    @classmethod
    def setUpClass(cls):
        if not AGENT_BIN:
            raise unittest.SkipTest("QUELTO_AGENT_BIN no está definido")
        cls.loop = asyncio.new_event_loop()
        cls.env = cls.make_agent()
        try:
            cls.loop.run_until_complete(cls.env.start())
        except BaseException:
            cls.loop.run_until_complete(cls.env.stop())
            cls.loop.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.loop.run_until_complete(cls.env.stop())
        cls.loop.close()

    def setUp(self):
        self.loop.run_until_complete(self.env.wait_idle())

    def tearDown(self):
        # Whatever a case did: every audit line is whole, and the password never reached the log.
        self.loop.run_until_complete(self.env.probe())
        for line in self.env.audit_lines():
            self.assertRegex(line, AUDIT_LINE)
        for line in self.env.log_lines():
            self.assertNotIn(self.env.password, line)

    async def challenged(self, device, **request):
        """A new session with its keys exchanged, and the credential challenge it was sent."""
        session = await device.open_session(self.env.agent_id, **request)
        await session.key_exchange()
        return session, await session.read_challenge()

    async def end_cleanly(self, session, authenticated=True):
        """Ends the session (session.end once authenticated, a signal before) and waits until
        the agent has dropped it."""
        if authenticated:
            session.end_by_message()
        else:
            await session.end_by_signal()
        await session.wait_closed()
        await session.close()
        await self.env.wait_idle()

    def assert_audit_line(self, line, event, viewer_id, name):
        match = AUDIT_LINE.match(line)
        self.assertIsNotNone(match, line)
        self.assertEqual(match.group(2), event, line)
        self.assertEqual(match.group(3).replace(" ", ""), viewer_id, line)
        self.assertEqual(match.group(4), name, line)


__all__ = ["SessionAgent", "SessionCase", "async_case", "ConnectRefused", "AUDIT_LINE"]
