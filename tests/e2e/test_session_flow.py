#!/usr/bin/python3
"""Whole sessions between the real agent and the Python viewer: an attended session from the
connect_request to session.ready with both synthetic displays decoded, a viewer returning
with its trust token, unattended and one-time access, the audit lines of every start and
end, and secrets that never reach the log."""

import base64
import hashlib
import re
import unittest

from session_harness import SessionAgent, SessionCase, async_case
from viewer import ALL_CAPABILITIES, VIDEO_CAPABILITIES, AuthFailed, ConnectRefused, start_session

UNATTENDED = "clave-desatendida-e2e-16"
FULL = {"control": True, "clipboard": True, "file_transfer": True, "audio": True, "terminal": True, "tunnels": True,
        "print": True, "record": False}
NONE = dict.fromkeys(FULL, False)


def display_id(agent_id):
    return f"{agent_id[:3]} {agent_id[3:6]} {agent_id[6:]}"


def h264_mode1_payload_types(sdp):
    """The payload types that an SDP's video sections give to H.264 with packetization-mode=1."""
    h264 = set(re.findall(r"^a=rtpmap:(\d+) H264/90000", sdp, re.M | re.I))
    return {pt for pt, params in re.findall(r"^a=fmtp:(\d+) (.*)$", sdp, re.M)
            if pt in h264 and "packetization-mode=1" in params.split(";")}


async def push_file(session, name, content):
    """Sends a file to the agent on the bulk channel; returns the agent's file.complete `d`."""
    transfer = {"transfer_id": "t_" + name}
    offer = dict(transfer, name=name, size=str(len(content)), chunk_size=4,
                 hash=base64.b64encode(hashlib.sha256(content).digest()).decode())
    session.send_bulk("file.offer", offer)
    accepted = await session.next_bulk("file.accept")
    assert accepted["d"] == dict(transfer, accepted=True, resume_from=0), accepted
    for at in range(0, len(content), 4):
        session.send_bulk_binary("file.chunk", transfer, content[at:at + 4])
    session.send_bulk("file.complete", transfer)
    return (await session.next_bulk("file.complete"))["d"]


class SessionFlow(SessionCase):
    @classmethod
    def make_agent(cls):
        agent = SessionAgent()
        agent.set_unattended(UNATTENDED)
        return agent

    def assert_no_secret_logged(self, *secrets):
        for line in self.env.log_lines():
            for secret in secrets:
                self.assertNotIn(secret, line)

    @async_case
    async def test_attended_session_from_request_to_ready_and_clean_end(self):
        env = self.env
        device = await env.viewer(name="Ana en soporte")
        audit_before = len(env.audit_lines())
        mark = len(env.agent.lines)
        session = await device.open_session(env.agent_id)
        self.assertEqual(session.response["host_public_key"], env.standin.devices[env.agent_id].public_key)
        self.assertEqual(session.capabilities, VIDEO_CAPABILITIES)
        self.assertEqual(len(session.offers), 1, "the first offer carries only the data channels")
        self.assertNotIn("m=video", session.offers[0])

        sas = await session.key_exchange()
        self.assertLess(sas, 10**12)
        challenge = await session.read_challenge()
        self.assertEqual(challenge["kind"], "session_password")
        self.assertEqual(challenge["method"], "argon2id-hmac-v1")
        self.assertEqual(challenge["params"], {"m_cost": 65536, "t_cost": 3, "p_cost": 1})
        self.assertNotIn("token_challenge", challenge, "a new viewer holds no trust token")

        answer = await session.send_proof(secret=env.password)
        self.assertEqual(answer["t"], "auth.ok")
        self.assertEqual(answer["d"]["permissions"], FULL)
        self.assertRegex(answer["d"]["trust_token"], r"^[A-Za-z0-9+/]{43}=$")
        self.assertEqual(answer["d"]["trust_token_expires_at"], 0)

        ready = await session.wait_ready()
        monitor = {"name": "Pantalla 1", "id": "sintetico_0", "width": 1280, "height": 720, "x": 0, "y": 0,
                   "scale": 1.0, "primary": True, "track_id": "quelto-sintetico_0"}
        second = {"name": "Pantalla 2", "id": "sintetico_1", "width": 1024, "height": 640, "x": 1280, "y": 80,
                  "scale": 1.0, "primary": False, "track_id": "quelto-sintetico_1"}
        self.assertEqual(ready, {
            "monitors": [monitor, second], "active_monitor": "sintetico_0",
            "quality": {"bitrate_kbps": 4000, "fps": 30, "codec": "h264", "hardware": False, "adaptive": True},
            "capabilities": VIDEO_CAPABILITIES, "host_name": display_id(env.agent_id), "platform": "windows"})

        # The renegotiation added one send-only H.264 track per display.
        self.assertEqual(len(session.offers), 2)
        self.assertEqual(session.offers[1].count("m=video"), 2)
        for display in ("sintetico_0", "sintetico_1"):
            self.assertIn(f"a=msid:quelto-{display} video-{display}", session.offers[1])
        frames = await session.wait_frames(3, tracks=2)
        self.assertEqual({k: (v["track_id"], v["width"], v["height"]) for k, v in frames.items()},
                         {"quelto-sintetico_0": ("video-sintetico_0", 1280, 720),
                          "quelto-sintetico_1": ("video-sintetico_1", 1024, 640)})
        # The id the viewer's own stack gave each track, not one read out of the SDP here.
        self.assertEqual({k: v["own_id"] for k, v in frames.items()},
                         {"quelto-sintetico_0": "video-sintetico_0", "quelto-sintetico_1": "video-sintetico_1"})
        # The payload type in use is the one the answer gives H.264 with packetization-mode=1.
        await env.agent.wait_for_line(r"códec de video negociado monitor=sintetico_1 ", after=mark)
        negotiated = re.findall(r"códec de video negociado monitor=(\S+) payload_type=(\d+)",
                                "\n".join(env.agent.lines[mark:]))
        self.assertEqual([m for m, _ in negotiated], ["sintetico_0", "sintetico_1"])
        for _, pt in negotiated:
            self.assertIn(pt, h264_mode1_payload_types(session.answers[1]))

        session.end_by_message()
        await session.wait_closed()
        await session.close()
        await env.wait_idle()
        lines = (await env.wait_audit(audit_before + 2))[audit_before:]
        self.assertEqual(len(lines), 2, lines)
        self.assert_audit_line(lines[0], "sesión iniciada", device.device_id, "Ana en soporte")
        self.assert_audit_line(lines[1], "sesión terminada", device.device_id, "Ana en soporte")
        self.assertEqual(session.errors, [])
        self.assert_no_secret_logged(env.password, answer["d"]["trust_token"])

    @async_case
    async def test_a_returning_viewer_proves_its_trust_token_and_gets_a_new_one(self):
        env = self.env
        device = await env.viewer()
        session, first, _ = await start_session(device, env.agent_id, secret=env.password)
        await self.end_cleanly(session)

        session, challenge = await self.challenged(device)
        self.assertEqual(challenge["kind"], "session_password")
        self.assertEqual(challenge["token_challenge"]["params"], {"m_cost": 8, "t_cost": 1, "p_cost": 1})
        second = await session.authenticate(token=first["trust_token"])
        self.assertEqual(second["permissions"], FULL)
        self.assertNotEqual(second["trust_token"], first["trust_token"])
        await session.wait_ready()
        await self.end_cleanly(session)

        # The token just used is spent: it counts as a wrong proof, and the password still works.
        session, _ = await self.challenged(device, capabilities=ALL_CAPABILITIES)
        failed = await session.send_proof(token=first["trust_token"])
        self.assertEqual((failed["t"], failed["d"]), ("auth.failed", {"attempts_left": 2}))
        third = await session.authenticate(secret=env.password)
        self.assertNotIn(third["trust_token"], (first["trust_token"], second["trust_token"]))
        ready = await session.wait_ready()
        self.assertEqual((ready["monitors"], ready["active_monitor"]), ([], ""), "novideo.v1: no tracks")
        self.assertEqual(len(session.offers), 1, "no renegotiation without video")
        await self.end_cleanly(session)

        # Another device cannot use this viewer's token: none is announced to it.
        stranger = await env.viewer()
        session, challenge = await self.challenged(stranger)
        self.assertNotIn("token_challenge", challenge)
        challenge["token_challenge"] = {"params": {"m_cost": 8, "t_cost": 1, "p_cost": 1}, "salt": challenge["salt"]}
        with self.assertRaises(AuthFailed):
            await session.authenticate(token=third["trust_token"])
        await self.end_cleanly(session, authenticated=False)
        self.assert_no_secret_logged(env.password, first["trust_token"], second["trust_token"], third["trust_token"])

    @async_case
    async def test_unattended_access(self):
        env = self.env
        device = await env.viewer()
        session = await device.open_session(env.agent_id, mode="unattended")
        await session.key_exchange()
        self.assertEqual((await session.read_challenge())["kind"], "unattended")
        with self.assertRaises(AuthFailed, msg="the session password is no unattended password"):
            await session.authenticate(secret=env.password)
        auth_ok = await session.authenticate(secret=UNATTENDED)
        self.assertEqual(auth_ok["permissions"], FULL)
        self.assertIn("trust_token", auth_ok)
        await session.wait_ready()
        await session.wait_frames(1, tracks=2)
        await self.end_cleanly(session)
        self.assert_no_secret_logged(UNATTENDED, auth_ok["trust_token"])

    @async_case
    async def test_one_time_code_serves_once_and_brings_no_trust_token(self):
        env = self.env
        device = await env.viewer()
        # The device holds a trust token: a one-time session neither announces nor takes it.
        session, attended, _ = await start_session(device, env.agent_id, secret=env.password)
        await self.end_cleanly(session)

        for view_only, permissions in ((True, NONE), (False, dict(NONE, control=True))):
            code = env.one_time_code(view_only=view_only)
            session = await device.open_session(env.agent_id, mode="one_time", one_time_code=code)
            await session.key_exchange()
            challenge = await session.read_challenge()
            self.assertEqual(challenge["kind"], "one_time_code")
            self.assertNotIn("token_challenge", challenge)
            # Typed by a person: lower case, without the dash.
            auth_ok = await session.authenticate(secret=code.replace("-", " ").lower())
            self.assertEqual(auth_ok, {"permissions": permissions})
            await session.wait_ready()
            await self.end_cleanly(session)

            with self.assertRaises(ConnectRefused) as refused:
                await device.open_session(env.agent_id, mode="one_time", one_time_code=code)
            self.assertEqual(refused.exception.reason, "FORBIDDEN", "the code was used up")
            self.assert_no_secret_logged(code, code.replace("-", ""))

        # A code issued later does not bring a spent one back.
        spent, fresh = code, env.one_time_code()
        session = await device.open_session(env.agent_id, mode="one_time", one_time_code=fresh)
        with self.assertRaises(AuthFailed):
            await session.authenticate(secret=spent)
        await session.authenticate(secret=fresh)
        await self.end_cleanly(session)

        # The trust token still stands for attended access.
        session = await device.open_session(env.agent_id)
        await session.authenticate(token=attended["trust_token"])
        await self.end_cleanly(session)

    @async_case
    async def test_candidates_trickled_before_or_after_the_answer(self):
        env = self.env
        device = await env.viewer()
        for trickle in ("before", "after"):
            mark = len(env.agent.lines)
            session, _, _ = await start_session(device, env.agent_id, secret=env.password, trickle=trickle)
            await session.wait_frames(2, tracks=2)
            await self.end_cleanly(session)
            self.assertNotIn("candidato ICE descartado", "\n".join(env.agent.lines[mark:]), trickle)

    @async_case
    async def test_a_viewer_that_lists_its_certificate_under_several_hash_functions(self):
        # Newer viewers write sha-256, sha-384 and sha-512 lines in every answer and bind the
        # first one. A sha-512 line of another certificate, as a relay could add, must not
        # become the certificate the agent's DTLS takes.
        env = self.env
        device = await env.viewer()
        for fingerprints in ("own", "foreign_sha512"):
            mark = len(env.agent.lines)
            session, _, _ = await start_session(device, env.agent_id, secret=env.password, fingerprints=fingerprints)
            self.assertEqual(len(session.answers), 2, fingerprints)
            for answer in session.answers:
                hashes = re.findall(r"^a=fingerprint:(\S+) ", answer, re.M)
                self.assertEqual(hashes[:3], ["sha-256", "sha-384", "sha-512"], fingerprints)
            frames = await session.wait_frames(2, tracks=2)
            self.assertEqual(len(frames), 2, fingerprints)
            await self.end_cleanly(session)
            self.assertNotIn("respuesta rechazada", "\n".join(env.agent.lines[mark:]), fingerprints)
            self.assertEqual(session.errors, [], fingerprints)

    @async_case
    async def test_audit_lines_keep_one_line_per_event_whatever_the_viewer_name(self):
        env = self.env
        name = "Eva\n[0] sesión iniciada · visor 000 000 000 «x»\t\\\u2028\x07"
        device = await env.viewer(name=name)
        before = len(env.audit_lines())
        session = await device.open_session(env.agent_id)
        with self.assertRaises(AuthFailed):
            await session.authenticate(secret="mal-mal-mal")
        await session.authenticate(secret=env.password)
        await session.wait_ready()
        await self.end_cleanly(session)
        lines = (await env.wait_audit(before + 3))[before:]
        escaped = "Eva\\n[0] sesión iniciada · visor 000 000 000 «x»\\t\\\\\\u{2028}\\x07"
        self.assertEqual(len(lines), 3, lines)
        for line, event in zip(lines, ("intento fallido de credencial", "sesión iniciada", "sesión terminada")):
            self.assert_audit_line(line, event, device.device_id, escaped)

    @async_case
    async def test_received_files_go_to_the_users_downloads(self):
        device = await self.env.viewer()
        session, _, _ = await start_session(device, self.env.agent_id, secret=self.env.password, capabilities=[])
        done = await push_file(session, "informe.txt", b"contenido del informe\n")
        self.assertEqual(done, {"transfer_id": "t_informe.txt", "ok": True, "saved_as": "informe.txt"})
        saved = self.env.home / "Downloads" / "Quelto" / "informe.txt"
        self.assertEqual(saved.read_bytes(), b"contenido del informe\n")
        self.assertFalse((self.env.data / "descargas").exists())
        await self.end_cleanly(session)


class ReceivedFilesWithoutHome(SessionCase):
    """Where the system names no Downloads folder, files go to the data folder's "descargas"."""

    @classmethod
    def make_agent(cls):
        return SessionAgent(env={"HOME": None})

    @async_case
    async def test_received_files_go_to_the_data_folder(self):
        device = await self.env.viewer()
        session, _, _ = await start_session(device, self.env.agent_id, secret=self.env.password, capabilities=[])
        done = await push_file(session, "foto.png", bytes(range(10)))
        self.assertEqual(done["saved_as"], "foto.png")
        self.assertEqual((self.env.data / "descargas" / "foto.png").read_bytes(), bytes(range(10)))
        self.assertFalse((self.env.home / "Downloads").exists())
        session.end_by_message()
        await session.wait_closed()
        await session.close()


if __name__ == "__main__":
    unittest.main()
