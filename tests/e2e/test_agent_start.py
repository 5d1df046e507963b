#!/usr/bin/python3
"""The real agent binary: options, one-shot actions, start-up, registration with the
signaling stand-in, and reconnection with back-off."""

import asyncio
import base64
import hashlib
import os
import pathlib
import re
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from agent_process import (  # noqa: E402
    AGENT_BIN, AgentProcess, agent_environment, console_text, run_to_end, temporary_data_dir)
from signaling_standin import SignalingStandin  # noqa: E402

HERE = pathlib.Path(__file__).resolve().parent
CHECK_CODE_BIN = os.environ.get("QUELTO_CHECK_CODE_BIN", "")


def fingerprint_text(public_key_b64):
    digest = hashlib.sha256(b"quelto/fingerprint/v1" + base64.b64decode(public_key_b64)).digest()
    return ":".join(f"{b:02X}" for b in digest[:16])


class OptionsAndOneShots(unittest.IsolatedAsyncioTestCase):
    async def test_help_and_version(self):
        expected = (HERE / "data" / "usage.txt").read_text(encoding="utf-8")
        for args in (["--help"], ["-h"], ["--name", "x", "--help", "--bogus"]):
            code, out, err = await run_to_end(*args)
            self.assertEqual((code, out, err), (0, expected, ""), args)
        self.assertEqual(await run_to_end("--version"), (0, "quelto-agent 0.2.0\n", ""))

    async def test_bad_option(self):
        code, out, err = await run_to_end("--signal=ws://127.0.0.1:1/ws")
        self.assertEqual((code, out), (1, ""))
        self.assertEqual(err, "Error: opción desconocida: --signal=ws://127.0.0.1:1/ws. Probá --help\n")

    async def test_data_dir_that_cannot_be_created(self):
        with temporary_data_dir() as tmp:
            blocker = pathlib.Path(tmp) / "archivo"
            blocker.write_text("no es una carpeta")
            code, out, err = await run_to_end("--data-dir", str(blocker / "datos"), "--codigo-unico")
            self.assertEqual(code, 1)
            self.assertRegex(err, r"\AError: no se pudo cargar la identidad del dispositivo\n\nCaused by:\n    .+\n")

    async def test_unattended_password_policy(self):
        with temporary_data_dir() as data:
            code, out, err = await run_to_end("--data-dir", data, "--set-unattended", "x" * 15)
            self.assertEqual(code, 1)
            self.assertTrue(err.startswith("Error: "), err)
            self.assertFalse((pathlib.Path(data) / "unattended.phc").exists())
            code, out, err = await run_to_end("--data-dir", data, "--set-unattended", "y" * 16, "--codigo-unico")
            self.assertEqual((code, console_text(out), err), (0, "\n  Acceso desatendido habilitado.\n\n", ""))
            self.assertNotIn("y" * 16, out)
            self.assertTrue((pathlib.Path(data) / "unattended.phc").exists())

    async def test_one_time_code_reaches_a_store_opened_later(self):
        with temporary_data_dir() as data:
            code, out, err = await run_to_end("--data-dir", data, "--codigo-unico", "--solo-ver")
            self.assertEqual((code, err), (0, ""))
            match = re.fullmatch(
                r"\n  Código de acceso por única vez:\n\n      ([0-9A-Z]{3}-[0-9A-Z]{3})\n\n"
                r"  Vence en (9|10) minutos y sirve una sola vez\.  Permisos: sólo ver\.\n\n"
                r"  El agente tiene que estar corriendo para que el código sirva\.\n\n", console_text(out))
            self.assertIsNotNone(match, out)
            self.assertEqual(out.count(match.group(1)), 1, "the code is printed once and never logged")
            self.assertNotIn(match.group(1), "".join(p.read_text(errors="replace") for p in pathlib.Path(data).iterdir()
                                                     if p.is_file()))
            checked = subprocess.run([CHECK_CODE_BIN, data, match.group(1)], capture_output=True, text=True)
            self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
            wrong = subprocess.run([CHECK_CODE_BIN, data, "ZZZ-ZZZ"], capture_output=True, text=True)
            self.assertNotEqual(wrong.returncode, 0)

    async def test_one_shot_texts_come_after_what_was_logged_before_them(self):
        with temporary_data_dir() as data:
            cases = (
                (["--set-unattended", "z" * 16], "INFO quelto_agent::credentials: acceso desatendido habilitado",
                 r"\n  Acceso desatendido habilitado\.\n\n"),
                (["--codigo-unico"], "INFO quelto_agent::credentials: código de única vez emitido",
                 r"\n  Código de acceso por única vez:\n\n      \S+\n\n  Vence en .+\n\n"
                 r"  El agente tiene que estar corriendo para que el código sirva\.\n\n"),
            )
            for args, logged, text in cases:
                code, out, err = await run_to_end("--data-dir", data, *args)
                self.assertEqual((code, err), (0, ""), args)
                line = re.search(r"^\S+Z +" + re.escape(logged) + r"\n", out, re.M)
                self.assertIsNotNone(line, out)
                self.assertRegex(out[line.end():], r"\A" + text + r"\Z", args)
                self.assertEqual(console_text(out[:line.start()]), "", out)


class Registration(unittest.IsolatedAsyncioTestCase):
    async def asyncSetUp(self):
        self.standin = SignalingStandin()
        await self.standin.start()
        self.data = temporary_data_dir()
        self.addCleanup(self.data.cleanup)

    async def asyncTearDown(self):
        await self.standin.stop()

    def agent(self, *extra):
        return AgentProcess("--signal", self.standin.url, "--data-dir", self.data.name, "--name", "puesto-e2e",
                            "--rotacion-horas", "0", *extra)

    async def test_registers_and_prints_its_id_and_password(self):
        async with self.agent() as agent:
            device = await self.standin.wait_for_device()
            _, shown = await agent.wait_for_line(r"^  Tu ID de equipo:  (\d{3}) (\d{3}) (\d{3})$")
            self.assertEqual("".join(shown.groups()), device.device_id)
            self.assertTrue(device.assigned)
            self.assertEqual(device.register["name"], "puesto-e2e")
            self.assertEqual(device.register["role"], "host")
            self.assertEqual(device.register["app_version"], "0.2.0")
            self.assertNotIn("device_id", device.register)
            self.assertEqual(device.register["capabilities"][:2], ["core.v1", "term.v1"])
            text = agent.output()
            self.assertIn("\n  Fingerprint de este equipo:\n  " + fingerprint_text(device.public_key) + "\n\n"
                          "  Contraseña de sesión:  ", "\n" + text)
            password = re.search(r"^  Contraseña de sesión:  ([a-z0-9]{3}-[a-z0-9]{3}-[a-z0-9]{3})$", text, re.M)
            self.assertIsNotNone(password, text)
            self.assertRegex(text, r"INFO quelto_agent: arrancando version=0\.2\.0 fingerprint=")
            self.assertEqual((pathlib.Path(self.data.name) / "device_id").read_text(), device.device_id)

            # Messages reach the loop after the registration: a server error is logged.
            await self.standin.inject(device.device_id, "error", {"code": "X_TEST", "message": "de prueba"})
            await agent.wait_for_line(r"WARN quelto_agent: el servidor informó un error code=X_TEST message=de prueba")
            await self.standin.inject(device.device_id, "error", {"code": 5})
            await agent.wait_for_line(r"WARN quelto_agent: error procesando un mensaje error=")
            self.assertEqual(agent.output().count(password.group(1)), 1, "the password appears only in the summary")

    async def test_the_start_summary_follows_the_start_line(self):
        async with self.agent() as agent:
            await agent.wait_for_line(r"^  Tu ID de equipo:")
            start, _ = await agent.wait_for_line(r"INFO quelto_agent: arrancando version=0\.2\.0 fingerprint=(\S+)$")
            fingerprint = agent.lines[start].rsplit("=", 1)[1]
            self.assertEqual(agent.lines[start + 1:start + 5],
                             ["", "  Fingerprint de este equipo:", "  " + fingerprint, ""], agent.output())
            self.assertRegex(agent.lines[start + 5], r"^  Contraseña de sesión:  ")

    async def test_a_second_start_keeps_the_identity_and_the_id(self):
        async with self.agent() as agent:
            first = await self.standin.wait_for_device()
            await agent.wait_for_line(r"^  Tu ID de equipo:")
        async with self.agent() as agent:
            second = await self.standin.wait_for_device(after=1)
            self.assertEqual(second.public_key, first.public_key)
            self.assertEqual(second.register.get("device_id"), first.device_id)
            self.assertEqual(second.device_id, first.device_id)
            self.assertFalse(second.assigned)
            # Once the loop has handled what follows the registration, nothing was printed for it.
            await self.standin.inject(second.device_id, "error", {"code": "SYNC", "message": "."})
            await agent.wait_for_line(r"code=SYNC")
            self.assertNotIn("Tu ID de equipo", agent.output())
            self.assertEqual(agent.output().count("Contraseña de sesión:"), 1)

    async def test_reconnects_with_back_off_and_starts_over_after_a_registration(self):
        async with self.agent() as agent:
            await self.standin.wait_for_device()
            await agent.wait_for_line(r"^  Tu ID de equipo:")
            port = self.standin.port
            await self.standin.stop()
            index, _ = await agent.wait_for_line(r"INFO quelto_agent: desconectado del signaling motivo=")
            index, _ = await agent.wait_for_line(r"INFO quelto_agent: reintentando segundos=1$", after=index)
            index, _ = await agent.wait_for_line(r"WARN quelto_agent: no se pudo conectar error=conectando a ", after=index)
            index, _ = await agent.wait_for_line(r"INFO quelto_agent: reintentando segundos=2$", after=index)

            self.standin = SignalingStandin(port=port)
            self.standin.ids_by_key = {}
            await self.standin.start()
            try:
                # The next attempt comes 2 s after the line above, or later on a loaded machine.
                device = await self.standin.wait_for_device(timeout=30)
            except asyncio.TimeoutError:
                self.fail("no volvió a registrarse; salida:\n" + agent.output())
            self.assertFalse(device.assigned, "the agent offers the ID it already holds")

            await self.standin.stop()
            index, _ = await agent.wait_for_line(r"desconectado del signaling", after=index)
            await agent.wait_for_line(r"INFO quelto_agent: reintentando segundos=1$", after=index)


class ClosedOutput(unittest.IsolatedAsyncioTestCase):
    async def test_an_output_whose_reader_has_gone_does_not_end_the_agent(self):
        standin = SignalingStandin()
        await standin.start()
        self.addAsyncCleanup(standin.stop)
        data = temporary_data_dir()
        self.addCleanup(data.cleanup)
        read_end, write_end = os.pipe()
        process = await asyncio.create_subprocess_exec(
            AGENT_BIN, "--signal", standin.url, "--data-dir", data.name, "--rotacion-horas", "0",
            stdin=asyncio.subprocess.DEVNULL, stdout=write_end, stderr=asyncio.subprocess.DEVNULL,
            env=agent_environment())
        os.close(write_end)
        self.addAsyncCleanup(self.end, process)

        # Like `quelto-agent | head`: the reader takes what it wants and goes.
        reader = os.fdopen(read_end, "rb")
        while b"Tu ID de equipo" not in await asyncio.to_thread(reader.readline):
            pass
        reader.close()
        device = await standin.wait_for_device()

        # Each of these is logged: the writes fail, and the agent goes on.
        for n in range(3):
            await standin.inject(device.device_id, "error", {"code": f"X_{n}", "message": "nadie lee"})
        with self.assertRaises(asyncio.TimeoutError, msg="the agent ended"):
            await asyncio.wait_for(process.wait(), 2)
        self.assertFalse(device.closed.is_set(), "the agent left the signaling server")

    async def end(self, process):
        if process.returncode is None:
            process.terminate()
        self.assertEqual(await process.wait(), -signal.SIGTERM)


if __name__ == "__main__":
    if not AGENT_BIN:
        sys.exit("QUELTO_AGENT_BIN no está definido")
    unittest.main()
