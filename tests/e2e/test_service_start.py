#!/usr/bin/python3
"""The real agent binary started as the installed service: it uses its data folder only
when the folder is what an installation leaves (here: root's, for its owner alone), makes a
missing one so, and refuses anything else before it reads or writes a byte there."""

import os
import pathlib
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from agent_process import (  # noqa: E402
    AGENT_BIN, AgentProcess, agent_environment, run_to_end, temporary_data_dir)
from signaling_standin import SignalingStandin  # noqa: E402

# An account that is neither root nor the one running the tests.
NOBODY = 65534


def entries(folder):
    """Every name under `folder`, with its content for files: what was there, unchanged."""
    found = {}
    for path in sorted(pathlib.Path(folder).rglob("*")):
        found[str(path.relative_to(folder))] = path.read_bytes() if path.is_file() and not path.is_symlink() else None
    return found


@unittest.skipUnless(os.geteuid() == 0, "the stand-ins take root for SYSTEM and the administrators")
class ServiceStart(unittest.IsolatedAsyncioTestCase):
    async def asyncSetUp(self):
        self.standin = SignalingStandin()
        await self.standin.start()
        self.addAsyncCleanup(self.standin.stop)
        self.tmp = temporary_data_dir()
        self.addCleanup(self.tmp.cleanup)
        self.root = pathlib.Path(self.tmp.name)
        self.env = agent_environment(QUELTO_PRUEBAS_SERVICIO="1")

    def args(self, data):
        return ("--signal", self.standin.url, "--data-dir", str(data), "--rotacion-horas", "0")

    async def test_a_folder_an_installation_left_or_none_is_used(self):
        kept = self.root / "kept"
        kept.mkdir(mode=0o700)
        made = self.root / "ProgramData" / "Quelto"
        for data in (kept, made):
            with self.subTest(data=data.name):
                async with AgentProcess(*self.args(data), env=self.env) as agent:
                    device = await self.standin.wait_for_device(after=len(self.standin.registrations))
                    await agent.wait_for_line(r"^  Tu ID de equipo:")
                self.assertEqual((data / "device_id").read_text(), device.device_id)
                self.assertEqual(os.lstat(data).st_mode & 0o7777, 0o700)
                self.assertEqual(os.lstat(data).st_uid, 0)

    async def test_anything_else_at_the_path_is_refused_untouched(self):
        elsewhere = self.root / "otra"
        elsewhere.mkdir()

        def users_folder(data):
            # What a standard user leaves at the name: a verifier for a password they chose.
            data.mkdir(mode=0o700)
            (data / "unattended.phc").write_text("$argon2id$v=19$m=8,t=1,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYXNo")
            os.chown(data, NOBODY, NOBODY)

        def link(data):
            os.symlink(elsewhere, data)

        def open_to_users(data):
            data.mkdir()
            os.chmod(data, 0o777)

        def a_file(data):
            data.write_text("un archivo")

        cases = (
            ("a user's folder holding a verifier", users_folder, "su dueño es otra cuenta"),
            ("a link", link, "es un enlace"),
            ("the administrators' folder open to users", open_to_users, "da acceso a otra cuenta"),
            ("a file", a_file, "no es una carpeta"),
        )
        for n, (what, leave, reason) in enumerate(cases):
            with self.subTest(what):
                data = self.root / f"datos-{n}"
                leave(data)
                before = entries(data) if data.is_dir() and not data.is_symlink() else None
                code, out, err = await run_to_end(*self.args(data), env=self.env)
                self.assertEqual(code, 1, out)
                self.assertRegex(out, r"(?m)^\S+Z +ERROR quelto_agent: el servicio no usa su directorio de datos "
                                      r"directorio=" + re.escape(str(data)) + r" motivo=" + re.escape(reason) + r"$")
                self.assertEqual(err, f"Error: el servicio no usa el directorio de datos {data}\n\nCaused by:\n"
                                      f"    {reason}\n")
                # Nothing read into or written: no key, no credentials, no lock file.
                self.assertNotIn("Fingerprint", out)
                if before is not None:
                    self.assertEqual(entries(data), before)
                self.assertEqual(list(elsewhere.iterdir()), [])
        self.assertEqual(self.standin.registrations, [])

    async def test_a_console_run_keeps_using_its_own_folder(self):
        data = self.root / "consola"
        data.mkdir(mode=0o755)
        async with AgentProcess(*self.args(data)) as agent:
            await self.standin.wait_for_device()
            await agent.wait_for_line(r"^  Tu ID de equipo:")
        self.assertTrue((data / "device.key").exists())


if __name__ == "__main__":
    if not AGENT_BIN:
        sys.exit("QUELTO_AGENT_BIN no está definido")
    unittest.main()
