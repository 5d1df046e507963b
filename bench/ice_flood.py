#!/usr/bin/python3
"""Measures what a flood of ICE candidates costs the agent.

A viewer asks for a session, answers the offer (an answer without candidates, so the
transport never comes up and the session stays in its set-up), then sends N `ice_candidate`
messages back to back through the signaling stand-in. The script prints, in seconds:

  flood    time to send the N messages
  drained  from the end of the flood until a probe request sent behind it on the same
           connection is answered (the agent has read every candidate)
  idle     from `session_close` until a probe sees no session any more
  connect  from then until a second viewer's real `connect_request` is answered (a new peer
           connection: it waits behind whatever the WebRTC threads still have queued)

With --answer the N candidates travel inside the first answer instead: a real aiortc viewer
answers with its own candidate followed by N `a=candidate` lines to addresses nobody answers
(N = 1150 fills one 64 KiB envelope), R rounds per N (--rounds, default 3). Per round, in
seconds:

  apply    from sending the answer until a probe request sent right behind it is answered
           (how long the service loop is held by applying the answer)
  open     from sending the answer until the three data channels are open at the viewer
  cpu      the agent's processor time over the round divided by its length (1.0 = one core);
           the session is kept --hold seconds (default 5) after its channels open, while the
           agent still checks the candidates it took, then closed

and per N the mean of each and the agent's "demasiados candidatos ICE" warnings.

Usage: QUELTO_AGENT_BIN=build/src/quelto-agent bench/ice_flood.py [N ...]   (default 1000 10000)
       QUELTO_AGENT_BIN=build/src/quelto-agent bench/ice_flood.py --answer [--rounds R] [--hold S] [N ...]
                                                                          (default 0 500 1150)
"""

import asyncio
import json
import os
import random
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))

from aiortc import RTCPeerConnection, RTCSessionDescription  # noqa: E402

from session_harness import SessionAgent  # noqa: E402

PROBE_TIMEOUT = 900


async def answer_without_candidates(offer_sdp):
    pc = RTCPeerConnection()
    await pc.setRemoteDescription(RTCSessionDescription(offer_sdp, "offer"))
    await pc.setLocalDescription(await pc.createAnswer())
    sdp = pc.localDescription.sdp
    await pc.close()
    return "".join(line + "\r\n" for line in sdp.splitlines()
                   if line and not line.startswith(("a=candidate:", "a=end-of-candidates")))


async def probe(env, device):
    """Seconds until a request with an unknown mode is answered, and the refusal's reason."""
    start = time.monotonic()
    _, response = await device.request(env.agent_id, mode="sondeo", timeout=PROBE_TIMEOUT)
    return time.monotonic() - start, response.get("reason")


async def flood(env, count):
    viewer = await env.viewer(name=f"inundador-{count}")
    session_id, response = await viewer.request(env.agent_id)
    assert response.get("accepted"), response
    offer = await viewer.next_signal("offer", timeout=15)
    answer = await answer_without_candidates(offer["d"]["sdp"])
    await viewer.send("answer", {"session_id": session_id, "sdp": answer}, to=env.agent_id)

    start = time.monotonic()
    for i in range(count):
        address = f"10.{(i >> 16) & 255}.{(i >> 8) & 255}.{i & 255}"
        candidate = f"candidate:{i} 1 udp {2122260223 - i} {address} {10000 + i % 50000} typ host"
        await viewer.send("ice_candidate", {"session_id": session_id, "candidate": candidate, "sdp_mid": "0",
                                            "sdp_mline_index": 0}, to=env.agent_id)
    flooded = time.monotonic() - start

    # The probes go out on the flooding viewer's own connection, so they queue behind the flood.
    prober = viewer
    drained, busy = await probe(env, prober)
    await viewer.send("session_close", {"session_id": session_id}, to=env.agent_id)
    start = time.monotonic()
    while True:
        _, reason = await probe(env, prober)
        if reason == "BAD_REQUEST":
            break
        await asyncio.sleep(0.05)
    idle = time.monotonic() - start

    second = await env.viewer(name=f"segundo-{count}")
    start = time.monotonic()
    other_session, accepted = await second.request(env.agent_id, timeout=PROBE_TIMEOUT)
    connect = time.monotonic() - start
    await second.send("session_close", {"session_id": other_session}, to=env.agent_id)
    await env.wait_idle(timeout=PROBE_TIMEOUT)
    warned = sum("demasiados candidatos ICE" in line for line in env.agent.lines)
    print(f"N={count:6d}  flood {flooded:7.2f}  drained {drained:7.2f} ({busy})  idle {idle:7.2f}  "
          f"connect {connect:7.2f} ({'aceptado' if accepted.get('accepted') else accepted})  "
          f"avisos de tope {warned}", flush=True)


def with_unroutable_candidates(count):
    """Adds `count` host candidates after the first section's own candidates, written short so
    that 1150 of them still fit one 64 KiB envelope. Their addresses, 127.x.y.1 (x > 0), are
    ones that nobody answers but that the test agent, which sends from 127.0.0.1 only, can
    send to: it refuses at once to send to any other address. (Candidates to port 9 cost
    the stack nothing measurable: ports from 10000 up.)"""
    def rewrite(sdp):
        lines = sdp.split("\r\n")
        sections = [i for i, line in enumerate(lines) if line.startswith("m=")]
        end = sections[1] if len(sections) > 1 else len(lines)
        own = [i for i in range(sections[0], end) if lines[i].startswith("a=candidate:")]
        at = (own[-1] if own else sections[0]) + 1
        extra = [f"a=candidate:{i} 1 udp {i + 1} 127.{(i >> 8) + 1}.{i & 255}.1 {10000 + i} typ host"
                 for i in range(count)]
        rewritten = "\r\n".join(lines[:at] + extra + lines[at:])
        rewrite.sizes.append(len(json.dumps({"sdp": rewritten}, separators=(",", ":"))))
        return rewritten
    rewrite.sizes = []
    return rewrite


def cpu_seconds(pid):
    """utime + stime of a process, in seconds."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


async def answer_round(env, device, count, hold):
    pid = env.agent._process.pid
    cpu_start, wall_start = cpu_seconds(pid), time.monotonic()
    applied = asyncio.get_running_loop().create_future()

    async def probe_behind_the_answer(session):
        while not session.answer_sent_at:
            await asyncio.sleep(0.001)
        sent_at = session.answer_sent_at[0]
        await device.request(env.agent_id, mode="sondeo", timeout=PROBE_TIMEOUT)
        applied.set_result(time.monotonic() - sent_at)

    session_id = f"s_inundado_{count}_{time.monotonic_ns()}"
    rewrite = with_unroutable_candidates(count)
    opening = asyncio.ensure_future(device.open_session(env.agent_id, session_id=session_id, timeout=PROBE_TIMEOUT,
                                                        first_answer=rewrite))
    while session_id not in device.sessions:
        await asyncio.sleep(0.001)
    prober = asyncio.ensure_future(probe_behind_the_answer(device.sessions[session_id]))
    session = await opening
    opened = time.monotonic() - session.answer_sent_at[0]
    await prober
    await asyncio.sleep(hold)
    await session.end_by_signal()
    await session.close()
    await env.wait_idle(timeout=PROBE_TIMEOUT)
    cpu = (cpu_seconds(pid) - cpu_start) / (time.monotonic() - wall_start)
    return applied.result(), opened, cpu, rewrite.sizes[0]


async def answers(env, count, rounds, hold):
    device = await env.viewer(name=f"respuesta-{count}")
    mark = len(env.agent.lines)
    results = []
    for r in range(rounds):
        applied, opened, cpu, size = await answer_round(env, device, count, hold)
        results.append((applied, opened, cpu))
        print(f"N={count:5d} round {r + 1}  apply {applied:7.3f}  open {opened:7.3f}  cpu {cpu:5.2f}  "
              f"(payload {size} bytes in JSON)", flush=True)
    warned = sum("demasiados candidatos ICE" in line for line in env.agent.lines[mark:])
    mean = [sum(column) / len(column) for column in zip(*results)]
    print(f"N={count:5d} mean     apply {mean[0]:7.3f}  open {mean[1]:7.3f}  cpu {mean[2]:5.2f}  "
          f"avisos de tope {warned}", flush=True)


async def main(argv):
    random.seed(1)
    in_answer = "--answer" in argv
    options = {"--rounds": 3, "--hold": 5.0}
    for name in options:
        if name in argv:
            options[name] = type(options[name])(argv[argv.index(name) + 1])
            del argv[argv.index(name):argv.index(name) + 2]
    rounds, hold = options["--rounds"], options["--hold"]
    counts = [int(n) for n in argv if n != "--answer"] or ([0, 500, 1150] if in_answer else [1000, 10000])
    env = SessionAgent(pruebas="loopback")
    await env.start()
    try:
        for count in counts:
            if in_answer:
                await answers(env, count, rounds, hold)
            else:
                await flood(env, count)
    finally:
        await env.stop()


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1:]))
