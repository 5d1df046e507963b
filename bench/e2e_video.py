#!/usr/bin/python3
"""What one synthetic 720p display costs the real agent on 127.0.0.1, and what a flood of video
settings costs it: the agent's processor time per frame the viewer decodes (with the share of
each of its threads), its resident size and thread count idle, while streaming and after the
session; then, in a session each, 1000 `display.select` and 1000 `quality.set` sent in a row,
with the round trip of a latency ping sent after them (also counted from the moment the
viewer's own send buffer emptied, which leaves out the viewer's slowness) and the resident
size before, right after and once the session has ended.

    QUELTO_AGENT_BIN=build/src/quelto-agent /usr/bin/python3 bench/e2e_video.py [seconds]

Not a test: it prints figures and asserts nothing about them.
"""

import asyncio
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from agent_process import AGENT_BIN  # noqa: E402
from session_harness import SessionAgent  # noqa: E402
from viewer.peer import CONTROL, start_session  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")


def thread_times(pid):
    """(thread id, name) -> processor seconds so far."""
    times = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                text = f.read()
        except OSError:
            continue  # the thread ended meanwhile
        fields = text.rsplit(")", 1)[1].split()
        times[(tid, text[text.index("(") + 1:text.rindex(")")])] = (int(fields[11]) + int(fields[12])) / TICK
    return times


def resident_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) / 1024 for line in f if line.startswith("VmRSS:"))


def thread_count(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


async def pong_after(session, sent_at=None):
    """Sends a latency ping; returns (ms until its pong, ms from the emptied send buffer)."""
    stamp = int(time.time() * 1000)
    start = time.monotonic()
    session.send_control("latency.ping", {"t_viewer": stamp})
    while session.channels[CONTROL].bufferedAmount > 0:
        await asyncio.sleep(0.001)
    flushed = time.monotonic()
    await session.next_control("latency.pong", 120, where=lambda m: m["d"]["t_viewer"] == stamp)
    done = time.monotonic()
    return 1000 * (done - (sent_at or start)), 1000 * (done - flushed)


async def streaming(env, device, pid, seconds):
    session, _, _ = await start_session(device, env.agent_id, secret=env.password)
    await session.wait_frames(30, tracks=1)
    stats = next(iter(session.video.values()))
    frames0, times0, start = stats["frames"], thread_times(pid), time.monotonic()
    await asyncio.sleep(seconds)
    frames, times, wall = stats["frames"] - frames0, thread_times(pid), time.monotonic() - start
    spent = {}
    for key, value in times.items():
        spent[key[1]] = spent.get(key[1], 0.0) + value - times0.get(key, 0.0)
    total = sum(spent.values())
    print(f"\nTransmitiendo {seconds:.0f} s: {frames / wall:.1f} cuadros/s decodificados, {100 * total / wall:.1f} % de un "
          f"núcleo, {1000 * total / max(frames, 1):.2f} ms de procesador por cuadro; residente {resident_mb(pid):.1f} MB, "
          f"{thread_count(pid)} hilos")
    for name, value in sorted(spent.items(), key=lambda kv: -kv[1]):
        if value > 0:
            print(f"  {name:<18}{1000 * value / max(frames, 1):>8.2f} ms por cuadro")
    await end(env, session)


async def flood(env, device, pid, kind):
    session, _, _ = await start_session(device, env.agent_id, secret=env.password)
    await session.wait_frames(5, tracks=1)
    before = resident_mb(pid)
    quiet, _ = await pong_after(session)
    start = time.monotonic()
    for i in range(1000):
        if kind == "display.select":
            session.send_control(kind, {"mode": "single", "monitor": "sintetico_0"})
        else:
            session.send_control(kind, {"bitrate_kbps": 2000 + (i % 2) * 2000, "fps": 30})
    total, after_flush = await pong_after(session, sent_at=start)
    right_after = resident_mb(pid)
    await end(env, session)
    print(f"\n1000 {kind}: ping sin carga {quiet:.1f} ms; tras la ráfaga {total:.1f} ms desde su comienzo, "
          f"{after_flush:.1f} ms desde que el visor vació su búfer; residente {before:.1f} MB antes, "
          f"{right_after:.1f} MB justo después, {resident_mb(pid):.1f} MB con la sesión terminada")


async def end(env, session):
    session.end_by_message()
    await session.wait_closed()
    await session.close()
    await env.wait_idle()
    await asyncio.sleep(2)


async def main(seconds):
    env = await SessionAgent(env={"QUELTO_CAPTURA": "sintetica", "SPDLOG_LEVEL": "quelto_agent=info"}).start()
    pid = env.agent._process.pid
    try:
        device = await env.viewer(name="banco")
        print(f"En reposo: residente {resident_mb(pid):.1f} MB, {thread_count(pid)} hilos")
        await streaming(env, device, pid, seconds)
        print(f"Sesión terminada: residente {resident_mb(pid):.1f} MB, {thread_count(pid)} hilos")
        await flood(env, device, pid, "display.select")
        await flood(env, device, pid, "quality.set")
    finally:
        await env.stop()


if __name__ == "__main__":
    if not AGENT_BIN:
        sys.exit("QUELTO_AGENT_BIN no está definido")
    asyncio.run(main(float(sys.argv[1]) if len(sys.argv) > 1 else 10))
