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

Usage: QUELTO_AGENT_BIN=build/src/quelto-agent bench/ice_flood.py [N ...]   (default 1000 10000)
"""

import asyncio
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


async def main(counts):
    random.seed(1)
    env = SessionAgent(pruebas="loopback")
    await env.start()
    try:
        for count in counts:
            await flood(env, count)
    finally:
        await env.stop()


if __name__ == "__main__":
    asyncio.run(main([int(n) for n in sys.argv[1:]] or [1000, 10000]))
