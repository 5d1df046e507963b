#!/usr/bin/python3
"""The bulk channel's services against the real agent: files pushed into the user's
download folder and pulled from the host with their digests checked, the agent's own
files refused, a folder listed in the viewer's order, a TCP tunnel to a loopback echo
server (data both ways, half-close, refusals) and a terminal on /bin/sh with its
transcript."""

import asyncio
import hashlib
import os
import re
import time
import unittest

from bulk_viewer import (CHUNK, EchoServer, LoopbackServer, Terminal, Tunnel, digest, list_folder, pull_file,
                         push_file)
from platform_calls import AgentLog, ShowsAgentLogOnFailure
from session_harness import SessionAgent, SessionCase, async_case
from viewer import ALL_CAPABILITIES, start_session


def content_of(size, seed):
    """`size` bytes that differ from one file to the next."""
    out = bytearray()
    block = seed.encode()
    while len(out) < size:
        block = hashlib.sha256(block).digest()
        out += block
    return bytes(out[:size])


class BulkServices(ShowsAgentLogOnFailure, SessionCase):
    @classmethod
    def make_agent(cls):
        agent = SessionAgent()
        cls.downloads = agent.root / "descargas-del-usuario"
        agent.extra_env["XDG_DOWNLOAD_DIR"] = str(cls.downloads)
        return agent

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls._session = None

    async def live_session(self):
        """The session the cases share, opened by the first case that needs one (viewers
        that want no video: "novideo.v1")."""
        cls = type(self)
        if cls._session is None:
            device = await self.env.viewer(name="Ana con archivos")
            cls._session, auth_ok, _ = await start_session(device, self.env.agent_id, secret=self.env.password,
                                                           capabilities=ALL_CAPABILITIES)
            assert auth_ok["permissions"]["file_transfer"] and auth_ok["permissions"]["tunnels"], auth_ok
        return cls._session

    def setUp(self):
        self.log = AgentLog(self.env.agent)

    def tearDown(self):
        if self._session is not None:
            self.assertEqual(self._session.errors, [])

    @async_case
    async def test_pushed_files_land_in_the_downloads_under_clean_free_names(self):
        session = await self.live_session()
        content = content_of(19 * CHUNK + 123, "empujado")
        push = await push_file(session, "p1", "../../carpeta\\informe: final?.bin", content)
        self.assertEqual(push.accept, {"accepted": True, "resume_from": 0, "transfer_id": "p1"})
        self.assertEqual(push.acks, [{"received_bytes": str(8 * CHUNK), "transfer_id": "p1", "window": 16},
                                     {"received_bytes": str(16 * CHUNK), "transfer_id": "p1", "window": 16}])
        self.assertEqual(push.complete, {"ok": True, "saved_as": "informe final.bin", "transfer_id": "p1"})
        folder = self.downloads / "Quelto"
        self.assertEqual(hashlib.sha256((folder / "informe final.bin").read_bytes()).digest(),
                         hashlib.sha256(content).digest())

        again = await push_file(session, "p2", "informe final.bin", b"otra cosa")
        self.assertEqual(again.complete["saved_as"], "informe final (1).bin")
        self.assertEqual((folder / "informe final (1).bin").read_bytes(), b"otra cosa")

        # Content that is not what was announced is not kept.
        session.send_bulk("file.offer", {"transfer_id": "p3", "name": "roto.bin", "size": "4", "hash": digest(b"abcd"),
                                         "chunk_size": 4})
        await session.next_bulk("file.accept", where=lambda m: m["d"]["transfer_id"] == "p3")
        session.send_bulk_binary("file.chunk", {"transfer_id": "p3", "seq": 0, "offset": "0"}, b"abce")
        session.send_bulk("file.complete", {"transfer_id": "p3"})
        done = await session.next_bulk("file.complete", where=lambda m: m["d"]["transfer_id"] == "p3")
        self.assertEqual(done["d"], {"ok": False, "reason": "el contenido no coincide con lo que se anunció",
                                     "transfer_id": "p3"})
        self.assertEqual(sorted(p.name for p in folder.iterdir()), ["informe final (1).bin", "informe final.bin"])

        # More bytes than announced cut the transfer; so does the viewer's cancel. Neither
        # leaves a partial file behind.
        for transfer_id, extra in (("p4", b"!"), ("p5", b"")):
            session.send_bulk("file.offer", {"transfer_id": transfer_id, "name": "cortado.bin", "size": "4",
                                             "hash": digest(b"abcd"), "chunk_size": 4})
            await session.next_bulk("file.accept", where=lambda m, t=transfer_id: m["d"]["transfer_id"] == t)
            session.send_bulk_binary("file.chunk", {"transfer_id": transfer_id}, b"abc")
            self.assertTrue((folder / "cortado.bin.parcial").exists())
            if extra:
                session.send_bulk_binary("file.chunk", {"transfer_id": transfer_id}, b"d" + extra)
                cancel = await session.next_bulk("file.cancel", where=lambda m: m["d"]["transfer_id"] == "p4")
                self.assertEqual(cancel["d"]["reason"], "el archivo p4 mandó más bytes de los que prometió")
            else:
                session.send_bulk("file.cancel", {"transfer_id": transfer_id, "reason": "ya no"})
                await list_folder(session, folder)  # the cancel has been served once the listing comes
            self.assertEqual(sorted(p.name for p in folder.iterdir()), ["informe final (1).bin", "informe final.bin"])

        # Two offers of one name at once: neither writes into the other's file.
        contents = {"d1": content_of(3 * CHUNK, "uno"), "d2": content_of(2 * CHUNK + 5, "dos")}
        for transfer_id, data in contents.items():
            session.send_bulk("file.offer", {"transfer_id": transfer_id, "name": "doble.txt", "size": str(len(data)),
                                             "hash": digest(data), "chunk_size": CHUNK})
            accepted = await session.next_bulk("file.accept", where=lambda m, t=transfer_id: m["d"]["transfer_id"] == t)
            self.assertTrue(accepted["d"]["accepted"])
        for at in range(0, 3 * CHUNK, CHUNK):
            for transfer_id, data in contents.items():
                if at < len(data):
                    session.send_bulk_binary("file.chunk", {"transfer_id": transfer_id}, data[at:at + CHUNK])
        saved = {}
        for transfer_id in contents:
            session.send_bulk("file.complete", {"transfer_id": transfer_id})
            done = await session.next_bulk("file.complete", where=lambda m, t=transfer_id: m["d"]["transfer_id"] == t)
            self.assertTrue(done["d"]["ok"], done)
            saved[transfer_id] = done["d"]["saved_as"]
        self.assertEqual(sorted(saved.values()), ["doble (1).txt", "doble.txt"])
        for transfer_id, name in saved.items():
            self.assertEqual((folder / name).read_bytes(), contents[transfer_id], name)

        # A file stored under a partial file's name keeps it: pushing the bare name takes
        # the next free name instead of deleting it.
        first = await push_file(session, "q1", "informe.pdf.parcial", b"primero")
        self.assertEqual(first.complete["saved_as"], "informe.pdf.parcial")
        second = await push_file(session, "q2", "informe.pdf", b"segundo")
        self.assertEqual(second.complete["saved_as"], "informe (1).pdf")
        self.assertEqual((folder / "informe.pdf.parcial").read_bytes(), b"primero")
        # Direction controls never reach a stored name.
        flipped = await push_file(session, "q3", "\u202etxt.exe", b"x")
        self.assertEqual(flipped.complete["saved_as"], "txt.exe")

    @async_case
    async def test_pulled_files_arrive_whole_with_the_digest_announced(self):
        folder = self.env.home / "para-llevar"
        folder.mkdir(exist_ok=True)
        for name, size in (("grande.bin", 40 * CHUNK + 7), ("vacío.txt", 0), ("justo.bin", 16 * CHUNK)):
            with self.subTest(name=name):
                content = content_of(size, name)
                (folder / name).write_bytes(content)
                pull = await pull_file(await self.live_session(), "r-" + name, folder / name)
                self.assertEqual(pull.offer, {"chunk_size": 16384, "hash": digest(content), "name": name,
                                              "purpose": "transfer", "size": str(size), "transfer_id": "r-" + name})
                self.assertEqual(pull.data, content)
                self.assertEqual([c["seq"] for c in pull.chunks], list(range(len(pull.chunks))))
                self.assertEqual([c["offset"] for c in pull.chunks], [str(at) for at in range(0, size, CHUNK)])
                self.assertTrue(all(c["bytes"] == min(CHUNK, size - int(c["offset"])) for c in pull.chunks))
                self.assertEqual(pull.complete, {"ok": True, "saved_as": name, "transfer_id": "r-" + name})

    @async_case
    async def test_the_agents_own_files_and_what_is_no_regular_file_are_not_sent(self):
        data = self.env.data.resolve()
        self.assertTrue((data / "device.key").exists())
        (self.env.home / "enlace-a-la-clave").unlink(missing_ok=True)
        (self.env.home / "enlace-a-la-clave").symlink_to(data / "device.key")
        fifo = self.env.home / "tubería"
        if not fifo.exists():
            os.mkfifo(fifo)
        for index, path in enumerate((data / "device.key", data / "device_id", self.env.home / "enlace-a-la-clave",
                                      self.env.home, fifo, self.env.home / "no-existe")):
            with self.subTest(path=path):
                mark = self.log.mark()
                pull = await pull_file(await self.live_session(), f"x{index}", path)
                self.assertIsNone(pull.offer)
                self.assertEqual(pull.cancel["transfer_id"], f"x{index}")
                self.assertEqual(pull.cancel["reason"], f"no se pudo abrir {path}")
                await self.log.wait(r"WARN .*no se pudo ofrecer el archivo ruta=", after=mark)

    @async_case
    async def test_a_folder_is_listed_folders_first_in_byte_order(self):
        folder = self.env.home / "listado"
        for sub in ("Zeta", "alpha"):
            (folder / sub).mkdir(parents=True, exist_ok=True)
        (folder / "b.txt").write_bytes(b"12345")
        (folder / "a.txt").write_bytes(b"")
        os.utime(folder / "b.txt", ns=(0, 1_700_000_000_123_456_789))
        listing = await list_folder(await self.live_session(), folder)
        self.assertEqual(listing["path"], str(folder))
        self.assertEqual([(e["name"], e["is_dir"], e["size"]) for e in listing["entries"]],
                         [("Zeta", True, "0"), ("alpha", True, "0"), ("a.txt", False, "0"), ("b.txt", False, "5")])
        self.assertEqual(listing["entries"][3]["modified"], 1_700_000_000_123)
        self.assertEqual(list(listing["entries"][0]), ["is_dir", "modified", "name", "size"])
        missing = await list_folder(await self.live_session(), folder / "no-existe")
        self.assertEqual(missing, {"entries": [], "path": str(folder / "no-existe")})

        # A listing larger than the viewer takes in one message is never sent as it is.
        crowded = self.env.home / "abarrotada"
        crowded.mkdir(exist_ok=True)
        for index in range(700):
            (crowded / f"{index:04d}-{'n' * 120}.txt").touch()
        mark = self.log.mark()
        self.assertEqual(await list_folder(await self.live_session(), crowded), {"entries": [], "path": str(crowded)})
        await self.log.wait(r"WARN .*el listado no cabe en un mensaje del visor", after=mark)
        self.assertEqual(len((await list_folder(await self.live_session(), folder))["entries"]), 4)

    @async_case
    async def test_a_tunnel_carries_streams_to_a_loopback_server_and_back(self):
        session = await self.live_session()
        async with EchoServer() as echo:
            tunnel = Tunnel(session, "tun-eco")
            self.assertEqual(await tunnel.open("127.0.0.1", echo.port), {"ok": True, "tunnel_id": "tun-eco"})
            tunnel.send(1, b"hola, eco")
            self.assertEqual(await tunnel.read(1, 9), b"hola, eco")

            big = content_of(50_000, "túnel")
            tunnel.send(2, big[:30_000])
            tunnel.send(2, big[30_000:])
            self.assertEqual(await tunnel.read(2, len(big)), big)
            self.assertTrue(all(size <= 16384 for stream, size in tunnel.blocks if stream == 2), tunnel.blocks)

            # Half-close: the server sees the end, finishes, and its end comes back.
            tunnel.send(1, b"")
            self.assertEqual(await tunnel.wait_end(1), b"")
            self.assertEqual(echo.ends, 1)

            tunnel.close()
            mark = self.log.mark()
            tunnel.send(3, b"ya no hay tunel")
            self.assertEqual(await tunnel.wait_end(3), b"")
            await self.log.wait(r"el túnel no pudo entregar tunnel=tun-eco error=no hay ningún túnel con el id "
                                r"tun-eco", after=mark)
            # The open stream of a closed tunnel ends once the server has answered its end.
            self.assertEqual(await tunnel.wait_end(2), b"")
            self.assertEqual(echo.connections, 2)

        # Nobody listens on the port any more: the stream ends at once.
        refused = Tunnel(session, "tun-cerrado")
        self.assertEqual((await refused.open(None, echo.port))["ok"], True)
        mark = self.log.mark()
        refused.send(7, b"hola?")
        self.assertEqual(await refused.wait_end(7), b"")
        await self.log.wait(rf"el túnel no pudo entregar tunnel=tun-cerrado error=el túnel no pudo llegar a "
                            rf"127\.0\.0\.1:{echo.port}: ", after=mark)
        # A port beyond 16 bits and an empty host are refused when the tunnel opens.
        for name, host, port in (("tun-grande", "127.0.0.1", 65536 + 22), ("tun-vacío", "", 22)):
            opened = await Tunnel(session, name).open(host, port)
            self.assertEqual((opened["ok"], opened["tunnel_id"]), (False, name), opened)
            self.assertIsInstance(opened.get("reason"), str)

    @async_case
    async def test_a_terminal_runs_the_shell_and_keeps_its_transcript(self):
        session = await self.live_session()
        terminal = Terminal(session, "term\n1")
        opened = await terminal.open(shell="", cols=80, rows=24, elevated=True)
        self.assertEqual((opened["ok"], opened["term_id"]), (True, "term\n1"))
        self.assertGreater(opened["pid"], 0)
        opened_at = int(time.time() * 1000)

        terminal.type("echo hola-$((40+2))\r")
        await terminal.wait_output(rb"hola-42")
        terminal.type('echo "[$TERM:$(pwd)]"\n')
        await terminal.wait_output(rb"\[xterm-256color:" + re.escape(bytes(self.env.home)) + rb"\]")
        terminal.type("stty size\n")
        await terminal.wait_output(rb"24 80")
        terminal.resize(1001, 50)
        terminal.type("stty size\r")
        await terminal.wait_output(rb"50 1000")
        terminal.type("sleep 31\r")
        # Ctrl-C interrupts the program in the foreground once it runs.
        await wait_until(lambda: processes_running(b"sleep\0" + b"31\0", opened["pid"]), "sleep no arrancó")
        terminal.type("\x03")
        terminal.type("echo $((6*7))-tras-el-corte\r")
        await terminal.wait_output(rb"42-tras-el-corte")
        terminal.type("exit 3\r")
        self.assertEqual(await terminal.wait_closed(), {"exit_code": 3, "term_id": "term\n1"})

        day = opened_at // 86_400_000
        transcript = (self.env.data / "auditoria" / f"terminal-{day}.log").read_text(encoding="utf-8")
        lines = [re.sub(r"^\[\d+\] ", "", line) for line in transcript.splitlines()]
        header = f"=== sesión term\\n1 abierta por {session.device.device_id} (con privilegios del servicio) ==="
        start = lines.index(header)
        self.assertEqual(lines[start:start + 9], [header, "echo hola-$((40+2))", 'echo "[$TERM:$(pwd)]"', "stty size", "stty size", "sleep 31",
                                                  "^C", "echo $((6*7))-tras-el-corte", "exit 3"])
        self.assertTrue(all(re.match(r"^\[\d+\] ", line) for line in transcript.splitlines()), transcript)

        # A second terminal under an id in use replaces the first; the first's end does not
        # close the new one.
        twice = Terminal(session, "doble")
        self.assertTrue((await twice.open())["ok"])
        self.assertTrue((await twice.open())["ok"])
        twice.type("echo segunda-$((1+1))\r")
        await twice.wait_output(rb"segunda-2")
        twice.type("exit 4\r")
        self.assertEqual(await twice.wait_closed(), {"exit_code": 4, "term_id": "doble"})

        # A closed terminal ends its shell, and the viewer hears of it.
        other = Terminal(session, "term2")
        self.assertTrue((await other.open(shell="cmd"))["ok"])
        other.close()
        closed = await other.wait_closed()
        self.assertEqual(closed["term_id"], "term2")
        refused = await Terminal(session, "term3").open(shell="/no/existe/shell")
        self.assertEqual(refused, {"ok": False, "reason": "INTERNAL", "term_id": "term3"})

    @async_case
    async def test_typing_into_a_busy_shell_holds_up_nothing_else(self):
        session = await self.live_session()
        terminal = Terminal(session, "ocupada")
        self.assertTrue((await terminal.open())["ok"])
        terminal.type("sleep 4; echo $((3+4))-despierta\r")
        line = b"# " + b"x" * 1000 + b"\r"
        for _ in range(256):  # far more than the terminal's input buffers hold while nobody reads
            terminal.type(line)
        session.send_control("latency.ping", {"t_viewer": 77})
        await session.next_control("latency.pong", timeout=3, where=lambda m: m["d"]["t_viewer"] == 77)
        self.assertEqual(len((await list_folder(session, self.env.home, timeout=3))["entries"]) > 0, True)
        await terminal.wait_output(rb"7-despierta", timeout=30)
        terminal.type("echo fin-$((1+1))\r")
        await terminal.wait_output(rb"fin-2", timeout=30)
        terminal.type("exit\r")
        self.assertEqual((await terminal.wait_closed(timeout=30))["exit_code"], 0)

    @async_case
    async def test_what_the_viewer_cannot_take_in_one_message_is_not_sent(self):
        if type(self)._session is not None:
            type(self)._session.end_by_message()
            await type(self)._session.wait_closed()
            type(self)._session = None
            await self.env.wait_idle()
        device = await self.env.viewer()
        session, _, _ = await start_session(device, self.env.agent_id, secret=self.env.password,
                                            capabilities=ALL_CAPABILITIES, max_message_size=8192)
        try:
            path = self.env.home / "no-cabe.bin"
            path.write_bytes(content_of(3 * CHUNK, "no cabe"))
            mark = self.log.mark()
            pull = await pull_file(session, "grande", path)
            self.assertIsNone(pull.complete)
            self.assertEqual(pull.chunks, [], "no chunk fits")
            self.assertRegex(pull.cancel["reason"],
                             r"^el mensaje supera el tamaño que acepta el visor \(\d+ bytes, el límite es 8192\)$")
            await self.log.wait(r"WARN .*transferencia cortada transfer=grande", after=mark)
            # The session goes on.
            self.assertEqual(len((await list_folder(session, self.env.home))["entries"]) > 0, True)
        finally:
            session.end_by_message()
            await session.wait_closed()
            await self.env.wait_idle()

    @async_case
    async def test_ending_a_busy_session_stops_its_shell_and_streams(self):
        session = await self.live_session()
        terminal = Terminal(session, "inunda")
        opened = await terminal.open()
        terminal.type("yes inundando\r")
        await terminal.wait_output(rb"inundando\r?\ninundando")
        async with FloodServer() as flood:
            tunnel = Tunnel(session, "tun-inunda")
            await tunnel.open("127.0.0.1", flood.port)
            tunnel.send(1, b"?")
            await tunnel.read(1, 1)
            type(self)._session = None  # the next case opens a session of its own
            session.end_by_message()
            # What matters is the agent's side: the viewer, busy with the flood, may lose the
            # closing datagram and only notice later.
            await self.env.wait_idle(timeout=10)
            await asyncio.wait_for(flood.closed.wait(), 10)
        await session.close()
        await wait_until(lambda: not os.path.exists(f"/proc/{opened['pid']}"), "la shell sigue viva")
        await wait_until(lambda: not processes_running(b"yes\0inundando", opened["pid"]), "yes sigue vivo")


class ViewerReassembly(unittest.TestCase):
    """The test viewer's SCTP reassembly (mended in viewer/sctp_mend.py): a complete message that is
    next in sequence is handed over at once, even when the retransmitted end of the message
    before it arrives last and another stream's chunk lies between the two."""

    def test_a_message_waiting_behind_a_retransmission_is_delivered(self):
        from aiortc.rtcsctptransport import SCTP_DATA_FIRST_FRAG, SCTP_DATA_LAST_FRAG, DataChunk, InboundStream

        def chunk(tsn, seq, flags, data):
            c = DataChunk(flags=flags)
            c.tsn, c.stream_id, c.stream_seq, c.protocol, c.user_data = tsn, 2, seq, 53, data
            return c

        stream = InboundStream()
        delivered = []
        # Message 0 in TSNs 10 and 11, another stream's chunk in 12, message 1 in 13 and 14;
        # 11 is lost and retransmitted last.
        for c in (chunk(10, 0, SCTP_DATA_FIRST_FRAG, b"a"), chunk(13, 1, SCTP_DATA_FIRST_FRAG, b"c"),
                  chunk(14, 1, SCTP_DATA_LAST_FRAG, b"d"), chunk(11, 0, SCTP_DATA_LAST_FRAG, b"b")):
            stream.add_chunk(c)
            delivered += [m[2] for m in stream.pop_messages()]
        self.assertEqual(delivered, [b"ab", b"cd"])
        self.assertEqual((stream.reassembly, stream.sequence_number), ([], 2))


class FloodServer(LoopbackServer):
    """Writes to whoever connects until the connection breaks."""

    def __init__(self):
        super().__init__()
        self.closed = asyncio.Event()

    async def _serve(self, reader, writer):
        block = bytes(65536)
        try:
            while True:
                writer.write(block)
                await writer.drain()
        except (ConnectionError, OSError):
            pass
        finally:
            self.closed.set()
            writer.close()


def processes_running(cmdline_start, shell_pid):
    """The processes of the terminal whose shell is `shell_pid` (the shell leads a session
    of its own) whose command line starts so; other runs of these tests may be busy alike."""
    found = []
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                if not f.read().startswith(cmdline_start):
                    continue
            with open(f"/proc/{entry}/stat", "rb") as f:
                fields = f.read().rsplit(b")", 1)[1].split()
            if int(fields[3]) == shell_pid:  # the session id
                found.append(entry)
        except (OSError, IndexError, ValueError):
            pass
    return found


async def wait_until(condition, message, timeout=10):
    loop = asyncio.get_running_loop()
    deadline = loop.time() + timeout
    while not condition():
        if loop.time() > deadline:
            raise AssertionError(message)
        await asyncio.sleep(0.05)


if __name__ == "__main__":
    unittest.main()
