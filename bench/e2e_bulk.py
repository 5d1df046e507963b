#!/usr/bin/python3
"""File throughput end to end, between the real agent and the Python viewer on 127.0.0.1,
against the raw throughput of the same bulk channel measured in the same session.

Raw: a tunnel stream carries bytes as fast as the channel takes them, with no protocol
window of its own: from a loopback server through the agent to the viewer (down), and
from the viewer through the agent to a loopback server (up). Files: the viewer pulls a
file of the same size from the host (digest, 16-chunk window, an ack every 8 chunks) and
pushes one to it (partial file, acks, digest check, rename). The goal is file throughput
of at least 70 % of the raw figure in each direction.

    QUELTO_AGENT_BIN=build/src/quelto-agent /usr/bin/python3 bench/e2e_bulk.py [MiB] [rounds]

Not a test: it prints figures and asserts nothing about them.
"""

import asyncio
import hashlib
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from agent_process import AGENT_BIN  # noqa: E402
from bulk_viewer import CHUNK, digest, pull_file, push_file  # noqa: E402
from session_harness import SessionAgent  # noqa: E402
from viewer import ALL_CAPABILITIES, start_session  # noqa: E402


class Source:
    """A loopback server that sends `size` bytes to whoever connects, then closes."""

    def __init__(self, payload):
        self.payload = payload
        self.port = None

    async def start(self):
        self.server = await asyncio.start_server(self._serve, "127.0.0.1", 0)
        self.port = self.server.sockets[0].getsockname()[1]

    async def _serve(self, reader, writer):
        writer.write(self.payload)
        await writer.drain()
        writer.close()


class Sink:
    """A loopback server that counts what it reads; `done` is set once `size` bytes came."""

    def __init__(self, size):
        self.size = size
        self.port = None
        self.count = 0
        self.done = asyncio.Event()

    async def start(self):
        self.server = await asyncio.start_server(self._serve, "127.0.0.1", 0)
        self.port = self.server.sockets[0].getsockname()[1]

    async def _serve(self, reader, writer):
        while data := await reader.read(1 << 20):
            self.count += len(data)
            if self.count >= self.size:
                self.done.set()
        writer.close()


async def open_tunnel(session, tunnel_id, port):
    session.send_bulk("tunnel.open", {"tunnel_id": tunnel_id, "remote_port": port})
    opened = await session.next_bulk("tunnel.opened", where=lambda m: m["d"]["tunnel_id"] == tunnel_id)
    assert opened["d"]["ok"], opened


async def raw_down(session, source, size, round_):
    """Seconds for `size` bytes from the source server to reach the viewer through a tunnel."""
    tunnel_id = f"bajada-{round_}"
    await open_tunnel(session, tunnel_id, source.port)
    received = 0
    start = time.monotonic()
    session.send_bulk_binary("tunnel.data", {"tunnel_id": tunnel_id, "stream_id": 1}, b"?")
    while True:
        message = await session.next_bulk("tunnel.data", 60, where=lambda m: m["d"]["tunnel_id"] == tunnel_id)
        if not message["_data"]:
            break
        received += len(message["_data"])
    elapsed = time.monotonic() - start
    assert received == size, (received, size)
    session.send_bulk("tunnel.close", {"tunnel_id": tunnel_id})
    return elapsed


async def raw_up(session, size, round_):
    """Seconds for `size` bytes from the viewer to reach a sink server through a tunnel."""
    sink = Sink(size)
    await sink.start()
    tunnel_id = f"subida-{round_}"
    await open_tunnel(session, tunnel_id, sink.port)
    block = os.urandom(CHUNK)
    start = time.monotonic()
    for _ in range(size // CHUNK):
        session.send_bulk_binary("tunnel.data", {"tunnel_id": tunnel_id, "stream_id": 1}, block)
        await asyncio.sleep(0)
    await asyncio.wait_for(sink.done.wait(), 120)
    elapsed = time.monotonic() - start
    session.send_bulk_binary("tunnel.data", {"tunnel_id": tunnel_id, "stream_id": 1}, b"")
    session.send_bulk("tunnel.close", {"tunnel_id": tunnel_id})
    sink.server.close()
    return elapsed


async def file_down(session, path, content, round_):
    start = time.monotonic()
    pull = await pull_file(session, f"bajada-archivo-{round_}", path, timeout=60)
    elapsed = time.monotonic() - start
    assert pull.complete and pull.complete["ok"] and pull.offer["hash"] == digest(content), pull.offer
    assert hashlib.sha256(pull.data).digest() == hashlib.sha256(content).digest()
    return elapsed


async def file_up(session, content, downloads, round_):
    name = f"subida-{round_}.bin"
    start = time.monotonic()
    push = await push_file(session, f"subida-archivo-{round_}", name, content, timeout=60)
    elapsed = time.monotonic() - start
    assert push.complete and push.complete["ok"], push
    stored = downloads / "Quelto" / push.complete["saved_as"]
    assert stored.stat().st_size == len(content)
    stored.unlink()
    return elapsed


def rate(size, seconds):
    return size / seconds / (1 << 20)


async def main(mebibytes, rounds):
    size = mebibytes << 20
    env = SessionAgent(env={"SPDLOG_LEVEL": "quelto=warn"})
    downloads = env.root / "descargas"
    env.extra_env["XDG_DOWNLOAD_DIR"] = str(downloads)
    await env.start()
    try:
        content = os.urandom(size)
        path = env.home / "grande.bin"
        path.write_bytes(content)
        source = Source(content)
        await source.start()
        device = await env.viewer(name="banco")
        session, _, _ = await start_session(device, env.agent_id, secret=env.password,
                                            capabilities=ALL_CAPABILITIES)

        rows = {"raw_down": [], "file_down": [], "raw_up": [], "file_up": []}
        for round_ in range(rounds + 1):  # the first round warms up and is not counted
            figures = {"raw_down": await raw_down(session, source, size, round_),
                       "file_down": await file_down(session, path, content, round_),
                       "raw_up": await raw_up(session, size, round_),
                       "file_up": await file_up(session, content, downloads, round_)}
            session.bulk.seen.clear()
            if round_:
                for key, seconds in figures.items():
                    rows[key].append(rate(size, seconds))

        print(f"\nCanal bulk de punta a punta, {mebibytes} MiB, mediana de {rounds} rondas (MiB/s):")
        for direction, raw_key, file_key in (("agente → visor", "raw_down", "file_down"),
                                             ("visor → agente", "raw_up", "file_up")):
            raw, file = statistics.median(rows[raw_key]), statistics.median(rows[file_key])
            print(f"  {direction}:  canal crudo (túnel) {raw:8.1f}   archivo {file:8.1f}   "
                  f"archivo/crudo {100 * file / raw:5.1f} %  (meta ≥ 70 %)")
        session.end_by_message()
        await session.wait_closed()
        await session.close()
    finally:
        await env.stop()


if __name__ == "__main__":
    if not AGENT_BIN:
        sys.exit("QUELTO_AGENT_BIN no está definido")
    asyncio.run(main(int(sys.argv[1]) if len(sys.argv) > 1 else 32, int(sys.argv[2]) if len(sys.argv) > 2 else 3))
