#!/usr/bin/python3
"""The control and input channels of a running session, end to end: input batches turned
into the SendInput calls the platform stand-in records (pointer placement on both
displays, buttons, wheel, keys, text), keys and buttons let go and the local input block
lifted whenever a session ends, special actions with their failure reported as
SPECIAL_FAILED, clipboard text both ways under the viewer's policy, latency probes both
ways and the once-a-second statistics report, and the gates of a view-only session."""

import asyncio
import time
import unittest

from platform_calls import (HWHEEL, KEY_EXTENDED, KEY_SCANCODE, KEY_UNICODE, KEY_UP, LEFT_DOWN, LEFT_UP,
                            LOG_LEVELS, RIGHT_DOWN, RIGHT_UP, WHEEL, X_DOWN, X_UP, AgentLog, ClipboardFile,
                            ShowsAgentLogOnFailure, key, mouse, pointer_move)
from session_harness import SessionAgent, SessionCase, async_case
from viewer import ALL_CAPABILITIES, CONTROL, INPUT, start_session

SAS_MISSING = ("no se pudo cargar sas.dll: No se puede encontrar el módulo especificado. (0x8007007E). "
               "Es la biblioteca que dispara Ctrl+Alt+Del y no está en todas las ediciones de Windows.")
STATS_KEYS = {"bitrate_kbps", "codec", "fps", "frames_dropped", "hardware", "height", "jitter_ms", "packet_loss",
              "route", "rtt_ms", "width"}


def move(x, y):
    return {"k": "mouse_move", "x": x, "y": y}


def button(name, pressed):
    return {"k": "mouse_button", "button": name, "pressed": pressed}


def press(code, pressed=True):
    return {"k": "key", "code": code, "pressed": pressed}


def send_input_text(session, text):
    """An input frame whose plaintext is `text` exactly (JSON that Python would not write)."""
    session.send_raw(INPUT, session._ciphers[INPUT].send.seal(1, text.encode()))


class ControlAndInput(ShowsAgentLogOnFailure, SessionCase):
    @classmethod
    def make_agent(cls):
        agent = SessionAgent(env={"SPDLOG_LEVEL": LOG_LEVELS, "QUELTO_PRUEBAS_SIN_SAS": "1"})
        cls.clipboard = ClipboardFile(agent.root / "portapapeles.txt")
        agent.extra_env["QUELTO_PRUEBAS_PORTAPAPELES"] = str(cls.clipboard.path)
        return agent

    def setUp(self):
        super().setUp()
        self.log = AgentLog(self.env.agent)
        self.opened = []

    def tearDown(self):
        # A case that failed half way must not leave its session to the next one.
        self.loop.run_until_complete(self.end_all())

    async def end_all(self):
        for session in self.opened:
            if not session.transport_closed.is_set():
                try:
                    session.end_by_message()
                except Exception:
                    pass
            await session.close()

    async def session(self, **options):
        device = await self.env.viewer()
        session, auth_ok, ready = await start_session(device, self.env.agent_id, secret=self.env.password, **options)
        self.opened.append(session)
        return session, auth_ok, ready

    async def no_clipboard_push(self, session, text, seconds=1.6):
        """Two clipboard ticks go by without the agent sending `text`."""
        await asyncio.sleep(seconds)
        pushed = [m["d"]["text"] for m in session.control.items if m.get("t") == "clipboard.push"]
        self.assertNotIn(text, pushed)

    @async_case
    async def test_input_batches_become_the_recorded_send_input_calls(self):
        session, _, ready = await self.session()
        displays = {m["id"]: m for m in ready["monitors"]}
        first, second = displays["sintetico_0"], displays["sintetico_1"]
        self.assertNotEqual((second["x"], second["y"]), (0, 0), "the second display lies away from the origin")
        mark = self.log.mark()

        session.send_input([move(0.5, 0.5)], monitor="sintetico_0", t0=1)
        session.send_input([move(0.25, 0.75), button("left", True), button("left", False)], monitor="sintetico_1")
        session.send_input([move(1.7, -0.2)], monitor="ninguna")  # clamped, on the first display
        session.send_input([{"k": "mouse_scroll", "dx": 2, "dy": -1}, {"k": "mouse_scroll"},
                            button("right", True), button({"back": None}, True), ["mouse_button", 7, "back", False],
                            button("right", False)], t0=-5)
        session.send_input([press("KeyA"), press("KeyA", False), press("AltRight"), press("AltRight", False),
                            press("F13"), press("keya"), {"k": "text", "text": "é😀"}])
        # Out of every range a float has: clamped like any other position.
        send_input_text(session, '{"monitor":"sintetico_1","events":[{"x":1e400,"k":"mouse_move","y":-1e400}]}')
        # One unreadable event spoils its whole batch.
        session.send_input([move(0.1, 0.1), {"k": "Mouse_move", "x": 0, "y": 0}])
        send_input_text(session, '{"events":[]} x')
        session.send_input([press("Escape"), press("Escape", False)])

        calls = await self.log.wait_input_calls(16, after=mark)
        screen = calls[0].screen
        self.assertTrue(all(c.screen == screen and c.accepted == len(c.records) for c in calls), calls)
        expected = [
            (pointer_move(0.5, 0.5, first, screen),),
            (pointer_move(0.25, 0.75, second, screen),), (mouse(0, 0, 0, LEFT_DOWN),), (mouse(0, 0, 0, LEFT_UP),),
            (pointer_move(1.0, 0.0, first, screen),),
            (mouse(0, 0, -120, WHEEL), mouse(0, 0, 240, HWHEEL)),
            (mouse(0, 0, 0, RIGHT_DOWN),), (mouse(0, 0, 1, X_DOWN),), (mouse(0, 0, 1, X_UP),),
            (mouse(0, 0, 0, RIGHT_UP),),
            (key(0x1E, KEY_SCANCODE),), (key(0x1E, KEY_SCANCODE | KEY_UP),),
            (key(0x38, KEY_SCANCODE | KEY_EXTENDED),), (key(0x38, KEY_SCANCODE | KEY_EXTENDED | KEY_UP),),
            (key(0xE9, KEY_UNICODE), key(0xE9, KEY_UNICODE | KEY_UP), key(0xD83D, KEY_UNICODE),
             key(0xD83D, KEY_UNICODE | KEY_UP), key(0xDE00, KEY_UNICODE), key(0xDE00, KEY_UNICODE | KEY_UP)),
            (pointer_move(1.0, 0.0, second, screen),),
        ]
        self.assertEqual([c.records for c in calls], expected)
        escape = await self.log.wait_input_calls(18, after=mark)
        self.assertEqual([c.records for c in escape[16:]],
                         [(key(0x01, KEY_SCANCODE),), (key(0x01, KEY_SCANCODE | KEY_UP),)],
                         "the unreadable batches inject nothing")
        await self.log.wait(r"tecla sin equivalente en Windows code=F13$", after=mark)
        await self.log.wait(r"tecla sin equivalente en Windows code=keya$", after=mark)
        await self.end_cleanly(session)
        self.assertEqual(session.errors, [])

    @async_case
    async def test_whatever_ends_the_session_lets_go_of_keys_and_buttons_and_lifts_the_block(self):
        for ending in ("session.end", "transporte", "session_close", "frame inválido"):
            with self.subTest(ending=ending):
                session, _, _ = await self.session(capabilities=ALL_CAPABILITIES)
                mark = self.log.mark()
                session.send_input([press("ShiftLeft"), press("ControlRight"), press("KeyB"), press("KeyB", False),
                                    button("left", True), button("forward", True), {"k": "text", "text": "z"}])
                session.send_control("input.state", {"local_input_blocked": True})
                await self.log.wait_input_calls(7, after=mark)
                await self.log.wait(r"input local bloqueado=true", after=mark)
                self.assertEqual(self.log.session_calls(mark), ["block_input(true)"])

                ended = self.log.mark()
                if ending == "session.end":
                    session.end_by_message()
                elif ending == "transporte":
                    await session.drop_transport()
                elif ending == "frame inválido":
                    session.send_raw(CONTROL, bytes([1]) + bytes(40))
                else:
                    await session.end_by_signal()
                await self.log.wait(r"bloqueo del input local levantado al terminar la sesión", after=ended)
                await self.env.wait_idle()
                await session.close()
                releases = self.log.input_calls(ended)
                self.assertEqual([c.records for c in releases],
                                 [(key(0x2A, KEY_SCANCODE | KEY_UP), key(0x1D, KEY_SCANCODE | KEY_EXTENDED | KEY_UP),
                                   mouse(0, 0, 0, LEFT_UP), mouse(0, 0, 2, X_UP))])
                self.assertEqual(self.log.session_calls(ended), ["block_input(false)"])
                self.assertTrue(self.log.has("teclas y botones del visor soltados", ended))

    @async_case
    async def test_special_actions_and_their_failure(self):
        session, _, _ = await self.session(capabilities=ALL_CAPABILITIES)
        cases = [
            ("lock_workstation", "LockWorkstation", ["lock_workstation"]),
            ("logoff", "Logoff", ["exit_windows(0, 0x80000000)"]),
            ({"restart": None}, "Restart", ["enable_shutdown_privilege", "exit_windows(2, 0x80000000)"]),
            ("shutdown", "Shutdown", ["enable_shutdown_privilege", "exit_windows(1, 0x80000000)"]),
        ]
        for action, name, calls in cases:
            mark = self.log.mark()
            session.send_control("input.special", {"action": action})
            await self.log.wait(rf"acción especial session=\S+ accion={name}$", after=mark)
            self.assertEqual(self.log.session_calls(mark), calls, name)

        # This machine plays a Windows edition without sas.dll.
        mark = self.log.mark()
        session.send_control("input.special", {"action": "ctrl_alt_del"})
        error = await session.next_control("session.error")
        self.assertEqual(error["d"], {"code": "SPECIAL_FAILED", "fatal": False, "message": SAS_MISSING})
        self.assertEqual(list(error["d"]), ["code", "fatal", "message"], "keys in ascending order")
        # The agent logs the failure after the call, and the reply may reach the viewer first.
        await self.log.wait(r"no se pudo ejecutar error=no se pudo cargar sas\.dll.* accion=CtrlAltDel$", after=mark)
        self.assertEqual(self.log.session_calls(mark), ["find_send_sas"])

        # Unknown actions are no actions; the session goes on.
        mark = self.log.mark()
        session.send_control("input.special", {"action": "Restart"})
        session.send_control("latency.ping", {"t_viewer": 5})
        await session.next_control("latency.pong", where=lambda m: m["d"]["t_viewer"] == 5)
        await self.env.control_served(session)
        self.assertEqual(self.log.session_calls(mark), [])
        await self.end_cleanly(session)

    @async_case
    async def test_clipboard_text_crosses_both_ways_as_the_policy_allows(self):
        clipboard = self.clipboard
        clipboard.copy("copiado antes de la política")
        session, _, _ = await self.session(capabilities=ALL_CAPABILITIES)

        # Until the viewer chooses a direction nothing crosses.
        session.send_control("clipboard.push", {"text": "del visor, sin política"})
        await self.no_clipboard_push(session, "copiado antes de la política")
        self.assertEqual(clipboard.text(), "copiado antes de la política")

        session.send_control("clipboard.policy", {"direction": "both"})
        pushed = await session.next_control("clipboard.push", timeout=3)
        self.assertEqual(pushed["d"], {"text": "copiado antes de la política"})

        session.send_control("clipboard.push", {"text": "del visor: ñandú 😀"})
        await clipboard.wait_text("del visor: ñandú 😀")
        await self.no_clipboard_push(session, "del visor: ñandú 😀")  # no echo

        clipboard.copy("copiado aquí\u0000y lo que sigue al NUL")
        pushed = await session.next_control("clipboard.push", timeout=3)
        self.assertEqual(pushed["d"], {"text": "copiado aquí"})
        clipboard.copy("copiado aquí")
        await self.no_clipboard_push(session, "copiado aquí")  # the same text again

        # A write that fails is tried again when the same text comes back.
        clipboard.path.unlink()
        clipboard.path.mkdir()
        mark = self.log.mark()
        session.send_control("clipboard.push", {"text": "segundo intento"})
        await self.log.wait(r"no se pudo escribir el portapapeles error=Unknown error while interacting with the "
                            r"clipboard: Could not place the specified text to the clipboard", after=mark)
        clipboard.path.rmdir()
        session.send_control("clipboard.push", {"text": "segundo intento"})
        await clipboard.wait_text("segundo intento")

        # A limit below the text's UTF-8 size keeps it out; "to_remote" sends nothing back.
        session.send_control("clipboard.policy", {"direction": "to_remote", "max_bytes": 5})
        mark = self.log.mark()
        session.send_control("clipboard.push", {"text": "ñandú"})
        await self.log.wait(r"portapapeles entrante descartado por tamaño bytes=7 tope=5", after=mark)
        session.send_control("clipboard.push", {"text": "ñu"})
        await clipboard.wait_text("ñu")
        clipboard.copy("local, no sale")
        await self.no_clipboard_push(session, "local, no sale")

        session.send_control("clipboard.policy", {"direction": {"manual": None}})
        mark = self.log.mark()
        session.send_control("clipboard.push", {"text": "no entra"})
        await self.log.wait(r"portapapeles entrante descartado: la dirección no lo permite", after=mark)
        self.assertEqual(clipboard.text(), "local, no sale")
        await self.end_cleanly(session)

    @async_case
    async def test_latency_probes_both_ways_and_the_statistics_report_every_second(self):
        session, _, _ = await self.session()
        before = int(time.time() * 1000)
        session.send_control("latency.ping", {"t_viewer": 123})
        pong = await session.next_control("latency.pong", where=lambda m: m["d"]["t_viewer"] == 123)
        self.assertEqual(list(pong["d"]), ["t_host", "t_viewer"])
        self.assertLessEqual(before - 1000, pong["d"]["t_host"])
        self.assertLessEqual(pong["d"]["t_host"], int(time.time() * 1000) + 1000)

        # Each of the agent's probes is answered 150 ms late: the round trips show in the reports.
        stamps, reports = [], []
        for _ in range(6):
            ping = await session.next_control("latency.ping", timeout=3)
            stamps.append(ping["d"]["t_viewer"])
            await asyncio.sleep(0.15)
            session.send_control("latency.pong", {"t_viewer": ping["d"]["t_viewer"], "t_host": 0})
        while True:
            report = (await session.next_control("stats.report", timeout=3))["d"]
            reports.append(report)
            if report["rtt_ms"] and len(reports) >= 4:
                break
        # Once a second on a fixed beat (a beat the loop served late is followed by a shorter gap).
        gaps = [b - a for a, b in zip(stamps, stamps[1:])]
        self.assertTrue(all(0 < gap < 2000 for gap in gaps), gaps)
        self.assertLess(abs((stamps[-1] - stamps[0]) / len(gaps) - 1000), 250, gaps)
        for report in reports:
            self.assertEqual(set(report), STATS_KEYS)
            self.assertEqual((report["route"], report["codec"], report["packet_loss"], report["hardware"]),
                             ("unknown", "h264", 0.0, False))
        last = reports[-1]
        self.assertGreaterEqual(last["rtt_ms"], 150)
        self.assertLess(last["rtt_ms"], 1000)
        self.assertGreater(last["fps"], 0)
        self.assertGreater(last["bitrate_kbps"], 0)
        self.assertIn((last["width"], last["height"]), ((1280, 720), (1024, 640)))
        await self.end_cleanly(session)

    @async_case
    async def test_messages_that_only_inform_are_logged_and_the_rest_ignored(self):
        session, _, _ = await self.session(capabilities=ALL_CAPABILITIES)
        viewer = session.device.device_id
        mark = self.log.mark()
        session.send_control("display.select", {"mode": "single", "monitor": "sintetico_1"})
        session.send_control("annot.begin", None)
        session.send_control("annot.stroke", {"points": [[0, 0], [1, 1]]})
        session.send_control("annot.end", {})
        session.send_control("Latency.ping", {"t_viewer": 1})
        session.send_sealed(CONTROL, ["latency.ping", {"t_viewer": 2}])  # the array form
        session.send_raw(CONTROL, session._ciphers[CONTROL].send.seal(1, b"esto no es JSON"))
        pong = await session.next_control("latency.pong")
        self.assertEqual(pong["d"]["t_viewer"], 2, "the capitalised type is no latency.ping")
        for line in (r"el visor eligió qué ver session=\S+ modo=single$", rf"empezó a anotar session=\S+ visor={viewer}$",
                     r"mensaje de control ignorado session=\S+ tipo=annot.stroke$",
                     rf"dejó de anotar session=\S+ visor={viewer}$",
                     r"mensaje de control ignorado session=\S+ tipo=Latency.ping$"):
            await self.log.wait(line, after=mark)
        await self.env.control_served(session)
        self.assertFalse(self.log.has("frame de control inválido", mark), "a frame that opens is no invalid frame")
        await self.end_cleanly(session)


class ViewOnlySession(ShowsAgentLogOnFailure, SessionCase):
    """A one-time code for viewing only: nothing the viewer sends acts on the machine."""

    @classmethod
    def make_agent(cls):
        agent = SessionAgent(env={"SPDLOG_LEVEL": LOG_LEVELS})
        cls.clipboard = ClipboardFile(agent.root / "portapapeles.txt")
        agent.extra_env["QUELTO_PRUEBAS_PORTAPAPELES"] = str(cls.clipboard.path)
        return agent

    @async_case
    async def test_input_special_actions_block_and_clipboard_are_refused(self):
        log = AgentLog(self.env.agent)
        device = await self.env.viewer()
        code = self.env.one_time_code(view_only=True)
        session, auth_ok, _ = await start_session(device, self.env.agent_id, secret=code, mode="one_time",
                                                  one_time_code=code, capabilities=ALL_CAPABILITIES)
        self.assertFalse(any(auth_ok["permissions"].values()))
        mark = log.mark()
        session.send_input([press("KeyA")])
        session.send_control("input.special", {"action": "shutdown"})
        session.send_control("input.state", {"local_input_blocked": True})
        session.send_control("clipboard.policy", {"direction": "both"})
        session.send_control("clipboard.push", {"text": "no debería entrar"})
        await log.wait(r"input descartado: la sesión no tiene permiso de control", after=mark)
        await log.wait(r"acción especial descartada: sin permiso de control session=", after=mark)
        session.send_control("latency.ping", {"t_viewer": 9})
        await session.next_control("latency.pong", where=lambda m: m["d"]["t_viewer"] == 9)
        await asyncio.sleep(0.8)  # a clipboard tick
        await self.env.control_served(session)
        self.assertEqual((log.input_calls(mark), log.session_calls(mark)), ([], []))
        self.assertIsNone(self.clipboard.text())
        self.assertFalse(log.has("portapapeles", mark))
        self.assertEqual([m for m in session.control.items if m.get("t") in ("session.error", "clipboard.push")], [])
        session.end_by_message()
        await session.wait_closed()
        await session.close()
        await self.env.wait_idle()  # and the log up to the session's end
        self.assertEqual(log.session_calls(mark), [], "nothing to lift at the end either")


if __name__ == "__main__":
    unittest.main()
