#!/usr/bin/python3
"""What the real agent costs over time, with one synthetic 720p display on 127.0.0.1:

- idle: resident size and thread count once registered;
- streaming: resident size, thread count, the agent's CPU share of one core and its CPU time
  per frame the viewer decodes, over 10 s of video, with the frame rate the viewer decodes;
- soak: the resident size after each of 50 sessions in a row (authenticate, one second of
  video, session.end), and the thread count once idle again;
- with --comandos: 1000 quality.set and 1000 display.select sent at once in one video session,
  with the latency.ping round trips meanwhile and the resident size before, at the peak and
  after the session.

    QUELTO_AGENT_BIN=build/src/quelto-agent /usr/bin/python3 bench/e2e_soak.py [--sesiones N] [--comandos]

Not a test: it prints figures and asserts nothing about them.
"""

import argparse
import asyncio
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from session_harness import SessionAgent  # noqa: E402
from agent_process import AGENT_BIN  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")
# The agent hands an ended session's memory back to the system within 2 s of the end.
AFTER_END = 2.5
PAGE = os.sysconf("SC_PAGE_SIZE")


class Process:
    """Readings of one process from /proc."""

    def __init__(self, pid):
        self.pid = pid

    def rss_mb(self):
        with open(f"/proc/{self.pid}/statm") as f:
            return int(f.read().split()[1]) * PAGE / 2**20

    def threads(self):
        return len(os.listdir(f"/proc/{self.pid}/task"))

    def thread_names(self):
        names = {}
        for task in os.listdir(f"/proc/{self.pid}/task"):
            try:
                with open(f"/proc/{self.pid}/task/{task}/comm") as f:
                    name = f.read().strip()
            except OSError:
                continue
            names[name] = names.get(name, 0) + 1
        return ", ".join(f"{name}×{count}" if count > 1 else name for name, count in sorted(names.items()))

    def cpu_seconds(self):
        with open(f"/proc/{self.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICKS  # utime + stime


def decoded(session):
    return sum(stats["frames"] for stats in session.video.values())


async def open_video_session(env, device, key):
    """A session up to its first decoded frame; returns it and the credential key."""
    session = await device.open_session(env.agent_id)
    await session.key_exchange()
    await session.read_challenge()
    if key is None:
        key = session.credential_key(env.password)
    answer = await session.send_proof(key=key)
    assert answer["t"] == "auth.ok", answer
    await session.wait_ready()
    await session.wait_frames(1, tracks=1)
    return session, key


async def end(env, session):
    session.end_by_message()
    await session.wait_closed()
    await session.close()
    await env.wait_idle()


async def settle(seconds=1.0):
    await asyncio.sleep(seconds)


async def idle_figures(proc):
    await settle(2.0)
    print(f"\nReposo: residente {proc.rss_mb():.1f} MB, {proc.threads()} hilos")
    print(f"  hilos: {proc.thread_names()}")


async def streaming_figures(env, device, proc, key, seconds=10.0):
    session, key = await open_video_session(env, device, key)
    await settle(1.0)  # past the first keyframe and the encoder's warm-up
    frames0, cpu0, t0 = decoded(session), proc.cpu_seconds(), time.monotonic()
    rss = []
    while time.monotonic() - t0 < seconds:
        await asyncio.sleep(0.25)
        rss.append(proc.rss_mb())
    frames1, cpu1, t1 = decoded(session), proc.cpu_seconds(), time.monotonic()
    threads = proc.threads()
    names = proc.thread_names()
    await end(env, session)
    elapsed, frames, cpu = t1 - t0, frames1 - frames0, cpu1 - cpu0
    print(f"\nVideo {seconds:.0f} s, una pantalla de 1280×720:")
    print(f"  residente: media {statistics.mean(rss):.1f} MB, máx {max(rss):.1f} MB; {threads} hilos")
    print(f"  hilos: {names}")
    print(f"  cuadros decodificados por el visor: {frames / elapsed:.1f}/s")
    print(f"  CPU del agente: {100 * cpu / elapsed:.1f} % de un núcleo, "
          f"{1000 * cpu / frames if frames else float('nan'):.2f} ms por cuadro decodificado")
    await settle(AFTER_END)
    print(f"  residente {AFTER_END:.1f} s tras el fin de la sesión: {proc.rss_mb():.1f} MB")
    return key


async def soak_figures(env, device, proc, key, sessions):
    print(f"\n{sessions} sesiones seguidas (autenticar, 1 s de video, session.end), "
          f"residente {AFTER_END:.1f} s tras el fin de cada una (MB):")
    sizes = []
    for n in range(sessions):
        session, key = await open_video_session(env, device, key)
        await settle(1.0)
        await end(env, session)
        await settle(AFTER_END)
        sizes.append(proc.rss_mb())
        if n % 10 == 9 or n == sessions - 1:
            print("  " + " ".join(f"{size:.0f}" for size in sizes[n - n % 10:n + 1]))
    print(f"  tras la primera {sizes[0]:.1f} MB, tras la última {sizes[-1]:.1f} MB, máx {max(sizes):.1f} MB, "
          f"crecimiento {sizes[-1] - sizes[0]:+.1f} MB")
    await settle(6.0)
    print(f"  en reposo 6 s después: residente {proc.rss_mb():.1f} MB, {proc.threads()} hilos")
    return key


async def ping(session, stamp, timeout=120):
    """Round trip of one latency.ping in ms."""
    sent = time.monotonic()
    session.send_control("latency.ping", {"t_viewer": stamp})
    await session.next_control("latency.pong", timeout, where=lambda m: m["d"].get("t_viewer") == stamp)
    return (time.monotonic() - sent) * 1000


async def command_figures(env, device, proc, key, kind, count=1000):
    await settle(1.0)
    before = proc.rss_mb()
    session, key = await open_video_session(env, device, key)
    quiet = [await ping(session, 1_000_000 + i) for i in range(5)]
    start_rss = proc.rss_mb()
    peak = start_rss
    rtts = []
    stop = asyncio.Event()

    async def pinger():
        stamp = 2_000_000
        while not stop.is_set():
            stamp += 1
            rtts.append(await ping(session, stamp))
            await asyncio.sleep(0.05)

    async def watcher():
        nonlocal peak
        while not stop.is_set():
            peak = max(peak, proc.rss_mb())
            await asyncio.sleep(0.1)

    tasks = [asyncio.ensure_future(pinger()), asyncio.ensure_future(watcher())]
    started = time.monotonic()
    for i in range(count):
        if kind == "quality.set":
            session.send_control("quality.set", {"bitrate_kbps": 800 + 100 * (i % 20), "fps": 10 + i % 20})
        else:
            session.send_control("display.select", {"mode": "single", "monitor": "sintetico_0"})
    # Control messages are served in order: this pong comes once the whole burst is served.
    drained = await ping(session, 3_000_000)
    served_after = time.monotonic() - started
    await settle(2.0)
    frames0 = decoded(session)
    await settle(2.0)
    fps_after = (decoded(session) - frames0) / 2.0
    stop.set()
    await asyncio.gather(*tasks, return_exceptions=True)
    peak = max(peak, proc.rss_mb())
    await end(env, session)
    await settle(AFTER_END)
    after = proc.rss_mb()
    print(f"\n{count} {kind} de golpe en una sesión con video:")
    print(f"  ping en calma: mediana {statistics.median(quiet):.1f} ms")
    print(f"  la ráfaga quedó servida en {served_after * 1000:.0f} ms (ping tras la ráfaga: {drained:.0f} ms)")
    if rtts:
        print(f"  pings durante: {len(rtts)}, mediana {statistics.median(rtts):.1f} ms, máx {max(rtts):.1f} ms")
    print(f"  video después: {fps_after:.1f} cuadros/s decodificados")
    print(f"  residente: antes de la sesión {before:.1f} MB, al empezar {start_rss:.1f} MB, pico {peak:.1f} MB, "
          f"{AFTER_END:.1f} s tras el fin {after:.1f} MB ({after - before:+.1f} MB)")
    return key


async def main(args):
    env = SessionAgent(pruebas="loopback", env={"QUELTO_CAPTURA": "sintetica", "SPDLOG_LEVEL": None})
    await env.start()
    try:
        proc = Process(env.agent._process.pid)
        print(f"agente: {AGENT_BIN} (pid {proc.pid})")
        await idle_figures(proc)
        device = await env.viewer(name="banco")
        key = await streaming_figures(env, device, proc, None)
        if args.comandos:
            key = await command_figures(env, device, proc, key, "quality.set")
            key = await command_figures(env, device, proc, key, "display.select")
        if args.sesiones:
            await soak_figures(env, device, proc, key, args.sesiones)
    finally:
        await env.stop()


if __name__ == "__main__":
    if not AGENT_BIN:
        sys.exit("QUELTO_AGENT_BIN no está definido")
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sesiones", type=int, default=50, help="sesiones seguidas del remojo (0: ninguna)")
    parser.add_argument("--comandos", action="store_true", help="mide también 1000 quality.set y 1000 display.select")
    asyncio.run(main(parser.parse_args()))
