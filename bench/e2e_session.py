#!/usr/bin/python3
"""How long a viewer waits for a session with the real agent on 127.0.0.1: from sending the
connect_request to the open data channels, the end of the key exchange, auth.ok,
session.ready and the first decoded video frame (two synthetic displays).

Each round is measured twice: proving the session password with its Argon2id derivation
(m=64 MiB, t=3, in the viewer, as a person typing the password costs), and with the key
derived once beforehand, which leaves what the agent and the transport cost.

    QUELTO_AGENT_BIN=build/src/quelto-agent /usr/bin/python3 bench/e2e_session.py [rounds]

Not a test: it prints figures and asserts nothing about them.
"""

import asyncio
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from session_harness import SessionAgent  # noqa: E402
from agent_process import AGENT_BIN  # noqa: E402

STEPS = ("canales", "handshake", "auth.ok", "session.ready", "primer cuadro")


async def one_session(env, device, key):
    """Milliseconds from the connect_request to each step; the Argon2id key when derived here."""
    start = time.monotonic()
    marks = []
    session = await device.open_session(env.agent_id)
    marks.append(time.monotonic())
    await session.key_exchange()
    marks.append(time.monotonic())
    await session.read_challenge()
    if key is None:
        key = session.credential_key(env.password)
    answer = await session.send_proof(key=key)
    assert answer["t"] == "auth.ok", answer
    marks.append(time.monotonic())
    await session.wait_ready()
    marks.append(time.monotonic())
    frames = await session.wait_frames(1, tracks=2)
    marks.append(min(track["first_at"] for track in frames.values()))
    session.end_by_message()
    await session.wait_closed()
    await session.close()
    await env.wait_idle()
    return [(mark - start) * 1000 for mark in marks], key


def report(title, rows):
    print(f"\n{title} ({len(rows)} sesiones), ms desde el connect_request:")
    print(f"  {'paso':<15}{'mediana':>10}{'p90':>10}{'mín':>10}{'máx':>10}")
    for index, step in enumerate(STEPS):
        values = sorted(row[index] for row in rows)
        p90 = values[min(len(values) - 1, int(round(0.9 * (len(values) - 1))))]
        print(f"  {step:<15}{statistics.median(values):>10.1f}{p90:>10.1f}{values[0]:>10.1f}{values[-1]:>10.1f}")


async def main(rounds):
    env = await SessionAgent(pruebas="loopback").start()
    try:
        device = await env.viewer(name="banco")
        await one_session(env, device, None)  # warm-up: first peer connection, encoder, decoder
        derived, cached, key = [], [], None
        for _ in range(rounds):
            row, key = await one_session(env, device, None)
            derived.append(row)
            row, _ = await one_session(env, device, key)
            cached.append(row)
        report("Con la derivación Argon2id en el visor", derived)
        report("Sin derivación (clave ya derivada)", cached)
    finally:
        await env.stop()


if __name__ == "__main__":
    if not AGENT_BIN:
        sys.exit("QUELTO_AGENT_BIN no está definido")
    asyncio.run(main(int(sys.argv[1]) if len(sys.argv) > 1 else 10))
