#!/usr/bin/python3
"""Every way a session ends, seen from both sides: the viewer's session.end, session_close and
peer_gone from the session's own viewer (and the same signals ignored from anyone else), a
failed transport, the loss of the signaling connection, and the time-outs while the channels
open, during the key exchange and before the credential proof. After each end the agent has
closed the peer connection, written "sesión terminada" for an authenticated session only,
and admits the next session."""

import asyncio
import unittest

from session_harness import SessionAgent, SessionCase, async_case
from viewer import CONTROL, start_session


class SessionEndings(SessionCase):
    async def authenticated(self, device, **options):
        session, _, _ = await start_session(device, self.env.agent_id, secret=self.env.password, **options)
        return session

    async def assert_alive(self, session):
        sent = session.send_control("latency.ping", {"t_viewer": 424242})
        pong = await session.next_control("latency.pong", where=lambda m: m["d"]["t_viewer"] == 424242)
        self.assertGreaterEqual(pong["d"]["t_host"], sent["ts"] - 5000)
        self.assertFalse(session.transport_closed.is_set())

    async def assert_ended(self, session, audit_before, device, authenticated=True):
        """The agent closed the transport, dropped the session and wrote one end line."""
        await session.wait_closed()
        await session.close()
        await self.env.wait_idle()
        lines = self.env.audit_lines()[audit_before:]
        ends = [line for line in lines if "sesión terminada" in line]
        self.assertEqual(len(ends), 1 if authenticated else 0, lines)
        if authenticated:
            self.assert_audit_line(ends[0], "sesión terminada", device.device_id, device.name)

    @async_case
    async def test_the_viewer_ends_it_in_each_of_its_ways(self):
        env = self.env
        device = await env.viewer()

        async def by_message(session):
            session.end_by_message()

        async def by_signal(session):
            await session.end_by_signal()

        async def peer_gone(session):
            await env.standin.inject(env.agent_id, "peer_gone", {"session_id": session.session_id},
                                     **{"from": device.device_id})

        async def transport(session):
            await session.drop_transport()

        reasons = {by_message: "el visor terminó la sesión", by_signal: "el visor cerró la sesión",
                   peer_gone: "el visor se desconectó", transport: "transporte caído"}
        for end, reason in reasons.items():
            audit_before = len(env.audit_lines())
            mark = len(env.agent.lines)
            session = await self.authenticated(device, capabilities=[])
            await end(session)
            await env.agent.wait_for_line(reason, after=mark)
            await self.assert_ended(session, audit_before, device)
        # And the next one is admitted and served.
        audit_before = len(env.audit_lines())
        session = await self.authenticated(device)
        await session.wait_frames(1, tracks=2)
        await self.assert_alive(session)
        session.end_by_message()
        await self.assert_ended(session, audit_before, device)

    @async_case
    async def test_the_agent_ends_it_for_a_broken_message(self):
        env = self.env
        device = await env.viewer()
        # A refused key exchange, before authentication: no audit line.
        audit_before = len(env.audit_lines())
        session = await device.open_session(env.agent_id, early_hs_init=False)
        session.send_raw(CONTROL, b'{"v":2,"viewer_static_key":"AAAA"}')
        await env.agent.wait_for_line(rf"WARN quelto_agent::session::runner: handshake rechazado "
                                      rf"session={session.session_id} error=hs_init malformado")
        await self.assert_ended(session, audit_before, device, authenticated=False)
        # A control frame that does not open, once authenticated.
        audit_before = len(env.audit_lines())
        session = await self.authenticated(device, capabilities=[])
        session.send_raw(CONTROL, bytes(40))
        await self.assert_ended(session, audit_before, device)
        # Text messages count like binary ones: a key exchange in text.
        audit_before = len(env.audit_lines())
        session = await device.open_session(env.agent_id, early_hs_init=False)
        await session.key_exchange(text=True)
        await session.authenticate(secret=env.password)
        await session.wait_ready()
        session.end_by_message()
        await self.assert_ended(session, audit_before, device)

    @async_case
    async def test_floods_before_authentication_cost_a_few_lines_and_bad_frames_end_the_session(self):
        env = self.env
        device, stranger = await env.viewer(), await env.viewer()
        audit_before = len(env.audit_lines())
        session, _ = await self.challenged(device)
        mark = len(env.agent.lines)
        flood = 1001  # the first, then a count of a thousand
        for _ in range(flood):
            await stranger.send("session_close", {"session_id": session.session_id}, to=env.agent_id)
            await stranger.send("connect_request", {"session_id": "s_x", "viewer_name": "x", "mode": "attended"},
                                to=env.agent_id)
        await env.agent.wait_for_line(r"otro remitente: se ignora tipo=session_close repeticiones=1000$", after=mark)
        runner = "WARN quelto_agent::session::runner: "

        def lines_of(text):
            return [line for line in env.agent.lines[mark:] if text in line]

        # The request's count comes at the latest with the next housekeeping tick (every 5 s).
        loop = asyncio.get_running_loop()
        deadline = loop.time() + 15
        while True:
            counted = sum(int(line.rsplit("repeticiones=", 1)[1]) for line in lines_of("error procesando un mensaje")
                          if "repeticiones=" in line)
            if counted == flood - 1 or loop.time() > deadline:
                break
            await asyncio.sleep(0.1)
        self.assertEqual(counted, flood - 1)
        requests = lines_of("error procesando un mensaje")
        self.assertRegex(requests[0], r"WARN quelto_agent: error procesando un mensaje error=missing field "
                                      r"`viewer_public_key`$")
        self.assertLessEqual(len(requests), 3, requests)

        # Sealed frames that do not open while the challenge is pending: the fifth ends the session.
        for _ in range(50):
            session.send_raw(CONTROL, bytes([1]) + bytes(40))
        await env.agent.wait_for_line(rf"{runner}demasiados frames de control que no abren antes de la autenticación "
                                      rf"session={session.session_id} frames=5$", after=mark)
        await self.assert_ended(session, audit_before, device, authenticated=False)
        # The count of the rest is written when the session goes.
        await env.agent.wait_for_line(r"error en el transporte canal=quelto/control repeticiones=4$", after=mark)
        self.assertRegex(lines_of("error en el transporte")[0],
                         r"error en el transporte canal=quelto/control error=no se pudo abrir el frame: fallo al descifrar$")
        self.assertRegex(lines_of("error en el transporte")[1], r"error en el transporte canal=quelto/control repeticiones=4$")
        self.assertEqual(len(lines_of("error en el transporte")), 2)
        closes = lines_of("otro remitente")
        self.assertRegex(closes[0], rf"se ignora tipo=session_close remitente={stranger.device_id}$")
        self.assertEqual(len(closes), 2, closes)

    @async_case
    async def test_session_signals_count_only_from_the_sessions_own_viewer(self):
        env = self.env
        device, stranger = await env.viewer(), await env.viewer()
        session = await self.authenticated(device)
        audit_before = len(env.audit_lines())
        mark = len(env.agent.lines)
        own = {"session_id": session.session_id}
        for t, d in (("answer", dict(own, sdp=session.answers[-1])),
                     ("ice_candidate", dict(own, candidate="candidate:1 1 udp 1 127.0.0.1 9 typ host", sdp_mid="0")),
                     ("peer_gone", own), ("session_close", own)):
            await stranger.send(t, d, to=env.agent_id)
            await env.agent.wait_for_line(rf"WARN quelto_agent::session::runner: mensaje de sesión de otro remitente: "
                                          rf"se ignora tipo={t} remitente={stranger.device_id}$", after=mark)
        # The server's own notices without a sender, and the viewer's for another session id.
        await env.standin.inject(env.agent_id, "peer_gone", own)
        for t in ("peer_gone", "session_close"):
            await session.send_signal(t, {"session_id": "s_otra"})
        # An answer or a candidate for another session is not handed to the stack (which
        # would refuse the answer in its state and so log an error).
        await session.send_signal("answer", {"session_id": "s_otra", "sdp": session.answers[-1]})
        await session.send_signal("ice_candidate", {"session_id": "s_otra", "candidate": "candidate:x", "sdp_mid": "0"})
        await env.standin.inject(env.agent_id, "peer_gone", {"session_id": "s_otra"}, **{"from": device.device_id})
        await self.assert_alive(session)
        await session.wait_frames(session.video["quelto-sintetico_0"]["frames"] + 5, tracks=2)
        with self.assertRaises(AssertionError):
            await session.wait_closed(timeout=0.3)
        await env.probe(device)  # after the viewer's own signals, and after the server's
        self.assertNotIn("error procesando un mensaje", "\n".join(env.agent.lines[mark:]))
        self.assertNotIn("candidato ICE descartado", "\n".join(env.agent.lines[mark:]))

        await session.end_by_signal()
        await self.assert_ended(session, audit_before, device)

    @async_case
    async def test_losing_the_signaling_connection_ends_the_session(self):
        env = self.env
        device = await env.viewer()
        session = await self.authenticated(device)
        audit_before = len(env.audit_lines())
        registrations = len(env.standin.registrations)
        mark = len(env.agent.lines)
        await env.standin.devices[env.agent_id].websocket.close()
        await session.wait_closed()
        await session.close()
        await env.agent.wait_for_line(r"INFO quelto_agent: desconectado del signaling", after=mark)
        lines = await env.wait_audit(audit_before + 1)
        self.assert_audit_line(lines[audit_before], "sesión terminada", device.device_id, device.name)
        # The agent registers again (after its first one-second wait) and takes the next viewer.
        again = await env.standin.wait_for_device(after=registrations, role="host", timeout=15)
        self.assertEqual(again.device_id, env.agent_id)
        await env.wait_idle()
        audit_before = len(env.audit_lines())
        session = await self.authenticated(device, capabilities=[])
        await self.assert_alive(session)
        session.end_by_message()
        await self.assert_ended(session, audit_before, device)


# Limits short enough to be reached in a test; a session that does its part in time still
# passes well within them.
LIMIT_MS = 2000


class SessionTimeouts(SessionCase):
    @classmethod
    def make_agent(cls):
        return SessionAgent(pruebas=f"loopback;tiempos={LIMIT_MS},{LIMIT_MS},{LIMIT_MS}")

    async def times_out(self, session, device):
        """The housekeeping tick (every 5 s) ends the session once it has waited too long."""
        audit_before = len(self.env.audit_lines())
        mark = len(self.env.agent.lines)
        await self.env.agent.wait_for_line(rf"INFO quelto_agent::session::runner: la sesión venció esperando "
                                           rf"session={session.session_id}$", after=mark, timeout=15)
        await self.env.wait_idle()
        self.assertEqual(self.env.audit_lines()[audit_before:], [], "no audit line before authentication")

    @async_case
    async def test_no_answer_to_the_offer(self):
        device = await self.env.viewer()
        session = await device.open_session(self.env.agent_id, answer_offer=False)
        await self.times_out(session, device)
        await session.close()

    @async_case
    async def test_channels_open_but_no_key_exchange(self):
        device = await self.env.viewer()
        session = await device.open_session(self.env.agent_id, early_hs_init=False)
        await self.times_out(session, device)
        await session.wait_closed()
        await session.close()

    @async_case
    async def test_key_exchange_done_but_no_proof(self):
        device = await self.env.viewer()
        session, _ = await self.challenged(device)
        await self.times_out(session, device)
        await session.wait_closed()
        await session.close()

    @async_case
    async def test_an_authenticated_session_does_not_time_out(self):
        device = await self.env.viewer()
        mark = len(self.env.agent.lines)
        session, _, _ = await start_session(device, self.env.agent_id, secret=self.env.password, capabilities=[])
        await asyncio.sleep(LIMIT_MS / 1000)  # every limit has run out since the credential was accepted
        await self.env.housekeeping_passed()
        self.assertFalse([line for line in self.env.agent.lines[mark:] if "la sesión venció esperando" in line])
        sent = session.send_control("latency.ping", {"t_viewer": 7})
        await session.next_control("latency.pong", where=lambda m: m["d"]["t_viewer"] == sent["d"]["t_viewer"])
        session.end_by_message()
        await session.wait_closed()
        await session.close()


if __name__ == "__main__":
    unittest.main()
