"""The viewer's side of the bulk services, over a `ViewerSession` of viewer/peer.py: file
transfers both ways with the protocol's window and acknowledgements, folder listings, TCP
tunnels (with a loopback echo server to reach through them) and terminals.

    done = await push_file(session, "t1", "informe.pdf", content)
    pulled = await pull_file(session, "t2", "/home/ana/foto.jpg")
    async with EchoServer() as echo:
        tunnel = Tunnel(session, "tun1"); await tunnel.open("127.0.0.1", echo.port)
        tunnel.send(1, b"hola"); reply = await tunnel.read(1, 4)
    terminal = Terminal(session, "term1"); await terminal.open(); terminal.type("exit\\n")
"""

import asyncio
import base64
import hashlib
import re
from dataclasses import dataclass, field

CHUNK = 16384
WINDOW = 16
CHUNKS_PER_ACK = 8


def digest(data):
    """The standard Base64 of the SHA-256 digest, as `file.offer` carries it."""
    return base64.b64encode(hashlib.sha256(data).digest()).decode()


def _about(transfer_id, *types):
    return lambda m: m.get("t") in types and isinstance(m.get("d"), dict) and m["d"].get("transfer_id") == transfer_id


@dataclass
class Push:
    accept: dict  # the `d` of file.accept
    acks: list = field(default_factory=list)  # the `d` of every file.ack, in order
    complete: dict = None  # the `d` of the agent's file.complete (None when refused)


async def push_file(session, transfer_id, name, content, chunk_size=CHUNK, timeout=20):
    """Offers `content` under `name` and sends it as the protocol has it: at most 16 chunks
    beyond the acknowledged ones, each `file.ack` counting for 8."""
    offer = {"transfer_id": transfer_id, "name": name, "size": str(len(content)), "hash": digest(content),
             "chunk_size": chunk_size}
    session.send_bulk("file.offer", offer)
    push = Push((await session.next_bulk("file.accept", timeout, where=_about(transfer_id, "file.accept")))["d"])
    if not push.accept.get("accepted"):
        return push
    sent = 0
    for at in range(0, len(content), chunk_size):
        while sent - CHUNKS_PER_ACK * len(push.acks) >= WINDOW:
            push.acks.append((await session.next_bulk("file.ack", timeout, where=_about(transfer_id, "file.ack")))["d"])
        session.send_bulk_binary("file.chunk", {"transfer_id": transfer_id, "seq": sent, "offset": str(at)},
                                 content[at:at + chunk_size])
        sent += 1
    session.send_bulk("file.complete", {"transfer_id": transfer_id})
    push.complete = (await session.next_bulk("file.complete", timeout,
                                             where=_about(transfer_id, "file.complete")))["d"]
    while len(push.acks) < sent // CHUNKS_PER_ACK:
        push.acks.append((await session.next_bulk("file.ack", timeout, where=_about(transfer_id, "file.ack")))["d"])
    return push


@dataclass
class Pull:
    offer: dict = None  # the `d` of file.offer
    cancel: dict = None  # the `d` of the agent's file.cancel, when it could not offer or send the file
    chunks: list = field(default_factory=list)  # the header `d` of every file.chunk, with "bytes" (its length)
    data: bytes = b""
    complete: dict = None


async def pull_file(session, transfer_id, path, timeout=20):
    """Requests the file at `path`, accepts its offer and receives it, acknowledging every
    eighth chunk as the agent expects."""
    session.send_bulk("file.request", {"transfer_id": transfer_id, "path": str(path)})
    first = await session.next_bulk(None, timeout, where=_about(transfer_id, "file.offer", "file.cancel"))
    pull = Pull()
    if first["t"] == "file.cancel":
        pull.cancel = first["d"]
        return pull
    pull.offer = first["d"]
    session.send_bulk("file.accept", {"transfer_id": transfer_id, "accepted": True})
    data = bytearray()
    while True:
        message = await session.next_bulk(None, timeout,
                                          where=_about(transfer_id, "file.chunk", "file.complete", "file.cancel"))
        if message["t"] == "file.complete":
            pull.complete = message["d"]
            break
        if message["t"] == "file.cancel":
            pull.cancel = message["d"]
            break
        pull.chunks.append(dict(message["d"], bytes=len(message["_data"])))
        data += message["_data"]
        if len(pull.chunks) % CHUNKS_PER_ACK == 0:
            session.send_bulk("file.ack", {"transfer_id": transfer_id, "received_bytes": str(len(data)), "window": 16})
    pull.data = bytes(data)
    return pull


async def list_folder(session, path, timeout=10):
    """The `d` of the agent's file.listing for `path`."""
    session.send_bulk("file.list", {"path": str(path)})
    return (await session.next_bulk("file.listing", timeout, where=lambda m: m["d"].get("path") == str(path)))["d"]


class LoopbackServer:
    """A TCP server on a free port of 127.0.0.1 for `async with`; subclasses serve each
    connection in `_serve(reader, writer)`."""

    def __init__(self):
        self.port = None
        self._server = None

    async def __aenter__(self):
        self._server = await asyncio.start_server(self._serve, "127.0.0.1", 0)
        self.port = self._server.sockets[0].getsockname()[1]
        return self

    async def __aexit__(self, *exc):
        self._server.close()
        await self._server.wait_closed()

    async def _serve(self, reader, writer):
        raise NotImplementedError


class EchoServer(LoopbackServer):
    """Sends back what it reads and closes once its peer has finished sending; `ends`
    counts the connections that ended that way."""

    def __init__(self):
        super().__init__()
        self.connections = 0
        self.ends = 0

    async def _serve(self, reader, writer):
        self.connections += 1
        try:
            while data := await reader.read(65536):
                writer.write(data)
                await writer.drain()
            self.ends += 1
        finally:
            writer.close()


class Tunnel:
    """One tunnel of a session, its streams' bytes as the agent sends them back."""

    def __init__(self, session, tunnel_id):
        self.session = session
        self.tunnel_id = tunnel_id
        self.received = {}  # stream id -> bytes received and not read yet
        self.ended = set()  # stream ids whose end (an empty tunnel.data) arrived
        self.blocks = []  # (stream id, payload length) of every tunnel.data, in arrival order

    async def open(self, host, port, timeout=10):
        """Registers the tunnel; returns the `d` of tunnel.opened."""
        d = {"tunnel_id": self.tunnel_id, "remote_port": port}
        if host is not None:
            d["remote_host"] = host
        self.session.send_bulk("tunnel.open", d)
        return (await self.session.next_bulk("tunnel.opened", timeout,
                                             where=lambda m: m["d"].get("tunnel_id") == self.tunnel_id))["d"]

    def send(self, stream_id, data):
        """Stream bytes to the agent; empty bytes end the stream's direction toward it."""
        self.session.send_bulk_binary("tunnel.data", {"tunnel_id": self.tunnel_id, "stream_id": stream_id}, data)

    def close(self):
        self.session.send_bulk("tunnel.close", {"tunnel_id": self.tunnel_id})

    async def _next(self, timeout):
        message = await self.session.next_bulk("tunnel.data", timeout,
                                               where=lambda m: m["d"].get("tunnel_id") == self.tunnel_id)
        stream, data = message["d"]["stream_id"], message["_data"]
        self.blocks.append((stream, len(data)))
        if data:
            self.received.setdefault(stream, bytearray()).extend(data)
        else:
            self.ended.add(stream)

    async def read(self, stream_id, count, timeout=10):
        """Waits until `count` bytes of the stream have come back; returns them (and keeps
        anything beyond for the next read)."""
        async with asyncio.timeout(timeout):
            while len(self.received.get(stream_id, b"")) < count:
                await self._next(timeout)
        buffer = self.received[stream_id]
        data = bytes(buffer[:count])
        del buffer[:count]
        return data

    async def wait_end(self, stream_id, timeout=10):
        """Waits for the stream's end marker; returns the bytes still unread."""
        async with asyncio.timeout(timeout):
            while stream_id not in self.ended:
                await self._next(timeout)
        return bytes(self.received.pop(stream_id, b""))


class Terminal:
    """A terminal of the session: opened, typed into and read over the control channel."""

    def __init__(self, session, term_id):
        self.session = session
        self.term_id = term_id
        self.output = b""  # everything the shell printed so far
        self._read = 0  # how much of `output` earlier waits consumed

    def _ours(self, t):
        return lambda m: m.get("t") == t and m["d"].get("term_id") == self.term_id

    async def open(self, shell="", cols=80, rows=24, elevated=False, timeout=10):
        """Sends term.open; returns the `d` of term.opened."""
        self.session.send_control("term.open", {"term_id": self.term_id, "shell": shell, "cols": cols, "rows": rows,
                                                "elevated": elevated})
        return (await self.session.next_control("term.opened", timeout, where=self._ours("term.opened")))["d"]

    def type(self, data):
        raw = data.encode() if isinstance(data, str) else data
        self.session.send_control("term.input", {"term_id": self.term_id, "data": base64.b64encode(raw).decode()})

    def resize(self, cols, rows):
        self.session.send_control("term.resize", {"term_id": self.term_id, "cols": cols, "rows": rows})

    def close(self):
        self.session.send_control("term.close", {"term_id": self.term_id})

    async def wait_output(self, pattern, timeout=10):
        """The match of `pattern` (bytes) in the output not consumed yet; consumes up to its end."""
        regex = re.compile(pattern)
        try:
            async with asyncio.timeout(timeout):
                while True:
                    match = regex.search(self.output, self._read)
                    if match:
                        self._read = match.end()
                        return match
                    message = await self.session.next_control("term.data", timeout, where=self._ours("term.data"))
                    self.output += base64.b64decode(message["d"]["data"], validate=True)
        except TimeoutError:
            raise AssertionError(f"la terminal no mostró {pattern!r}; salida: {self.output!r}") from None

    async def wait_closed(self, timeout=10):
        """The `d` of the term.close the agent sends once the shell has ended."""
        return (await self.session.next_control("term.close", timeout, where=self._ours("term.close")))["d"]
