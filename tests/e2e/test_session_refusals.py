#!/usr/bin/python3
"""Connection requests the agent refuses or cannot read, and wrong credentials counted up to
the lockout: the refusal codes in their order, the lockout file and audit lines, and the
transport closed when the attempts run out."""

import json
import time
import unittest

from session_harness import SessionCase, async_case
from viewer import ConnectRefused, start_session


class Refusals(SessionCase):
    async def refused(self, device, **request):
        with self.assertRaises(ConnectRefused) as caught:
            session = await device.open_session(self.env.agent_id, **request)
            await session.close()
        return caught.exception

    async def wrong_proofs(self, session, count):
        answers = []
        for _ in range(count):
            answer = await session.send_proof(secret="no-es-la-clave")
            self.assertEqual(answer["t"], "auth.failed")
            answers.append(answer["d"])
        return answers

    def lockout_file(self):
        return json.loads((self.env.data / "lockout.json").read_text())

    @async_case
    async def test_wrong_passwords_lock_the_viewer_out(self):
        env = self.env
        device = await env.viewer(name="Intruso")
        audit_before = len(env.audit_lines())
        session, _ = await self.challenged(device)
        started = int(time.time() * 1000)
        answers = await self.wrong_proofs(session, 3)
        self.assertEqual(answers[:2], [{"attempts_left": 2}, {"attempts_left": 1}])
        self.assertEqual(answers[2]["attempts_left"], 0)
        self.assertAlmostEqual(answers[2]["locked_until"], started + 300_000, delta=60_000)
        # The attempts are used up: the agent closes the transport and drops the session.
        await session.wait_closed()
        await session.close()
        await env.wait_idle()

        # Counted before the session went: the next request is refused, whatever it asks for.
        for mode in ("attended", "sondeo"):
            refusal = await self.refused(device, mode=mode)
            self.assertEqual((refusal.reason, refusal.retry_after_ms), ("LOCKED_OUT", 300000))
            self.assertEqual(set(refusal.response), {"accepted", "reason", "retry_after_ms", "session_id"})
        await env.agent.wait_for_line(rf"WARN quelto_agent::session::admission: bloqueado por intentos fallidos "
                                      rf"visor={device.device_id}$")
        entry = self.lockout_file()[device.device_id]
        self.assertEqual(entry["fallos"], 3)
        self.assertGreaterEqual(entry["ultimo_ms"], started)
        lines = (await env.wait_audit(audit_before + 3))[audit_before:]
        self.assertEqual(len(lines), 3, lines)
        for line in lines:
            self.assert_audit_line(line, "intento fallido de credencial", device.device_id, "Intruso")

        # Others are still admitted, and a locked viewer is refused even while a session runs.
        other = await env.viewer()
        session, _, _ = await start_session(other, env.agent_id, secret=env.password, capabilities=[])
        self.assertEqual((await self.refused(device)).reason, "LOCKED_OUT")
        session.end_by_message()
        await session.wait_closed()
        await session.close()

    @async_case
    async def test_failures_add_up_across_sessions_and_a_success_clears_them(self):
        env = self.env
        device = await env.viewer()
        session, _ = await self.challenged(device)
        self.assertEqual(await self.wrong_proofs(session, 2), [{"attempts_left": 2}, {"attempts_left": 1}])
        await self.end_cleanly(session, authenticated=False)
        self.assertEqual(self.lockout_file()[device.device_id]["fallos"], 2)

        # One attempt left: a success wipes the count.
        session, _, _ = await start_session(device, env.agent_id, secret=env.password, capabilities=[])
        self.assertNotIn(device.device_id, self.lockout_file())
        await self.end_cleanly(session)

        # Two more failures, then one in a new session, which has one attempt only.
        session, _ = await self.challenged(device)
        await self.wrong_proofs(session, 2)
        await self.end_cleanly(session, authenticated=False)
        session, _ = await self.challenged(device)
        [last] = await self.wrong_proofs(session, 1)
        self.assertEqual(last["attempts_left"], 0)
        self.assertIn("locked_until", last)
        await session.wait_closed()
        await session.close()
        await env.wait_idle()
        self.assertEqual((await self.refused(device)).reason, "LOCKED_OUT")

    @async_case
    async def test_refusal_codes_and_their_order(self):
        env = self.env
        first, second = await env.viewer(), await env.viewer()
        for mode in ("Attended", "attended ", "", "otro"):
            refusal = await self.refused(first, mode=mode)
            self.assertEqual(refusal.reason, "BAD_REQUEST", mode)
            self.assertEqual(set(refusal.response), {"accepted", "reason", "session_id"})
        self.assertEqual((await self.refused(first, mode="unattended")).reason, "FORBIDDEN")
        await env.agent.wait_for_line(r"INFO quelto_agent::session::admission: modo de acceso no disponible "
                                      r"modo=Unattended$")
        self.assertEqual((await self.refused(first, mode="one_time", one_time_code="AAA-AAA")).reason, "FORBIDDEN")

        # A session in any state makes every other request PEER_BUSY, an unknown mode included.
        session = await first.open_session(env.agent_id, answer_offer=False)
        for mode in ("attended", "unattended", "sondeo"):
            refusal = await self.refused(second, mode=mode)
            self.assertEqual(refusal.reason, "PEER_BUSY", mode)
        await session.end_by_signal()
        await session.close()
        await env.wait_idle()

    @async_case
    async def test_capabilities_are_cut_down_to_the_agents(self):
        env = self.env
        device = await env.viewer()
        for offered, kept in ((["stats.v1", "core.v1", "x.v9", "core.v1", "Core.v1"], ["core.v1", "stats.v1"]),
                              ([], None), (["raro.v1"], None)):
            session = await device.open_session(env.agent_id, capabilities=offered, answer_offer=False)
            self.assertEqual(session.response.get("capabilities"), kept)
            self.assertTrue(session.response["accepted"])
            await session.end_by_signal()
            await session.close()
            await env.wait_idle()

    @async_case
    async def test_an_unreadable_request_gets_no_reply(self):
        env = self.env
        device = await env.viewer()
        payload = {"session_id": "s_sin_clave", "viewer_name": "x", "mode": "attended"}
        bad = await device.send("connect_request", payload, to=env.agent_id)
        _, probe = await device.request(env.agent_id, mode="sondeo")
        self.assertEqual(probe["reason"], "BAD_REQUEST")
        with self.assertRaises(AssertionError):
            await device.next_signal("connect_response", timeout=0.2, where=lambda e: e.get("re") == bad["id"])
        await env.agent.wait_for_line(r"WARN quelto_agent: error procesando un mensaje error=.*viewer_public_key")


if __name__ == "__main__":
    unittest.main()
