#!/usr/bin/python3
"""The viewer side of the transport tests: an aiortc peer that answers the agent's offers.

Started by the test with the port of its control socket on 127.0.0.1. One JSON object a
line in both directions; the test drives, the viewer acts and reports.

Test -> viewer:
  offer {sdp, max_message_size}      answer it (advertising max_message_size)
  candidate {candidate, sdp_mid, sdp_mline_index}
  send {label, sizes}                one binary message per size: pattern(i, size)
  send_small {label, count}          "v-<i>", text for even i, binary for odd i
  send_bulk {label, total, chunk}    total bytes in chunk-sized binary messages, paced
  count {label, messages}            stop reporting messages on label; report when counted
  pli {track_id}                     ask for a key frame on that track
  video_report                       what each video track decoded
  open_own {label}                   open a channel of the viewer's own; report when it opens and closes
  close                              close the peer connection
Viewer -> test:
  answer {sdp}, open {label}, message {label, size, binary, sha256}, channel_closed {label}, own_open {label},
  counting {label}, counted {label, messages, bytes, seconds}, bulk_sent {label, seconds}, pli_sent {track_id,
  ssrc}, video {tracks: [{track_id, own_id, frames, width, height, keyframes}]}, closed, error {text}
"""
import asyncio
import hashlib
import json
import sys
import time

import aioice.ice
from aiortc import RTCPeerConnection, RTCSessionDescription
from aiortc.sdp import candidate_from_sdp

# aioice leaves 127.0.0.1 out when gathering; these tests use nothing else.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"] if use_ipv4 else []


def pattern(seed, size):
    """Bytes whose period (251) does not divide any power of two, so a shifted or cut
    message never matches; the C++ side builds the same."""
    block = bytes((seed + k) % 251 for k in range(251))
    return (block * (size // 251 + 1))[:size]


def sections(sdp):
    """(mid, msid track id, primary ssrc) of each media section of an SDP text."""
    out = []
    for section in sdp.split("\r\nm=")[1:]:
        lines = section.split("\r\n")
        mid = next((l[6:] for l in lines if l.startswith("a=mid:")), None)
        msid = next((l[7:].split() for l in lines if l.startswith("a=msid:")), None)
        fid = next((l.split()[1] for l in lines if l.startswith("a=ssrc-group:FID ")), None)
        first = next((l[7:].split()[0] for l in lines if l.startswith("a=ssrc:")), None)
        ssrc = fid or first
        out.append((mid, msid[1] if msid and len(msid) > 1 else None, int(ssrc) if ssrc else None))
    return out


def with_max_message_size(sdp, limit):
    lines = sdp.split("\r\n")
    lines = [f"a=max-message-size:{limit}" if l.startswith("a=max-message-size:") else l for l in lines]
    return "\r\n".join(lines)


class Viewer:
    def __init__(self, reader, writer):
        self.reader, self.writer = reader, writer
        self.pc = RTCPeerConnection()
        self.channels = {}
        self.counting = {}  # label -> {"want", "messages", "bytes", "start"}
        self.video = {}  # track id -> stats
        self.offer_sdp = ""
        self.tasks = []
        self.pc.on("datachannel", self.on_datachannel)
        self.pc.on("track", self.on_track)

    def report(self, kind, **fields):
        self.writer.write((json.dumps({"t": kind, **fields}) + "\n").encode())

    # ------------------------------------------------------------ channels
    def on_datachannel(self, channel):
        label = channel.label
        self.channels[label] = channel
        self.report("open", label=label, ordered=channel.ordered, protocol=channel.protocol)

        @channel.on("message")
        def on_message(message):
            data = message.encode() if isinstance(message, str) else message
            counter = self.counting.get(label)
            if counter is None:
                self.report("message", label=label, size=len(data), binary=not isinstance(message, str),
                            sha256=hashlib.sha256(data).hexdigest())
                return
            counter["messages"] += 1
            counter["bytes"] += len(data)
            if counter["messages"] == counter["want"]:
                self.report("counted", label=label, messages=counter["messages"], bytes=counter["bytes"],
                            seconds=time.monotonic() - counter["start"])
                del self.counting[label]

        @channel.on("close")
        def on_close():
            self.report("channel_closed", label=label)

    async def send_bulk(self, label, total, chunk):
        channel = self.channels[label]
        start = time.monotonic()
        payload = bytearray(pattern(0, chunk))
        low = asyncio.Event()
        channel.bufferedAmountLowThreshold = 1 << 20
        channel.on("bufferedamountlow", low.set)
        for i in range(total // chunk):
            while channel.bufferedAmount > (4 << 20):
                low.clear()
                await low.wait()
            payload[:8] = i.to_bytes(8, "little")
            channel.send(bytes(payload))
        channel.remove_listener("bufferedamountlow", low.set)
        self.report("bulk_sent", label=label, seconds=time.monotonic() - start)

    # ------------------------------------------------------------ video
    def on_track(self, track):
        mid = next((t.mid for t in self.pc.getTransceivers() if t.receiver.track is track), None)
        track_id = next((tid for m, tid, _ in sections(self.offer_sdp) if m == mid), mid)
        # own_id: the id aiortc itself gave the track, from the offer's msid and msid-semantic.
        stats = self.video[track_id] = {"track_id": track_id, "own_id": track.id, "frames": 0, "width": 0, "height": 0,
                                        "keyframes": 0}
        self.tasks.append(asyncio.ensure_future(self.decode(track, stats)))

    async def decode(self, track, stats):
        while True:
            try:
                frame = await track.recv()
            except Exception:  # the track ended
                return
            stats["frames"] += 1
            stats["width"], stats["height"] = frame.width, frame.height
            stats["keyframes"] += 1 if frame.key_frame else 0

    async def send_pli(self, track_id):
        for mid, tid, ssrc in sections(self.offer_sdp):
            if tid != track_id:
                continue
            receiver = next(t.receiver for t in self.pc.getTransceivers() if t.mid == mid)
            # aiortc asks for key frames only after loss; this asks outright.
            await receiver._send_rtcp_pli(ssrc)
            self.report("pli_sent", track_id=track_id, ssrc=ssrc)
            return
        self.report("error", text=f"no track {track_id}")

    # ------------------------------------------------------------ commands
    async def handle(self, command):
        kind = command["t"]
        if kind == "offer":
            self.offer_sdp = command["sdp"]
            await self.pc.setRemoteDescription(RTCSessionDescription(sdp=command["sdp"], type="offer"))
            await self.pc.setLocalDescription(await self.pc.createAnswer())
            answer = with_max_message_size(self.pc.localDescription.sdp, command["max_message_size"])
            self.report("answer", sdp=answer)
        elif kind == "candidate":
            line = command["candidate"]
            candidate = candidate_from_sdp(line.split(":", 1)[1] if line.startswith("candidate:") else line)
            candidate.sdpMid, candidate.sdpMLineIndex = command.get("sdp_mid"), command.get("sdp_mline_index")
            await self.pc.addIceCandidate(candidate)
        elif kind == "send":
            channel = self.channels[command["label"]]
            for i, size in enumerate(command["sizes"]):
                channel.send(pattern(i, size))
        elif kind == "send_small":
            channel = self.channels[command["label"]]
            for i in range(command["count"]):
                text = f"v-{i}"
                channel.send(text if i % 2 == 0 else text.encode())
        elif kind == "send_bulk":
            self.tasks.append(asyncio.ensure_future(
                self.send_bulk(command["label"], command["total"], command["chunk"])))
        elif kind == "count":
            self.counting[command["label"]] = {"want": command["messages"], "messages": 0, "bytes": 0,
                                               "start": time.monotonic()}
            self.report("counting", label=command["label"])
        elif kind == "pli":
            await self.send_pli(command["track_id"])
        elif kind == "open_own":
            label = command["label"]
            channel = self.pc.createDataChannel(label)
            channel.on("open", lambda: self.report("own_open", label=label))
            channel.on("close", lambda: self.report("channel_closed", label=label))
        elif kind == "video_report":
            self.report("video", tracks=list(self.video.values()))
        elif kind == "close":
            await self.pc.close()
            self.report("closed")
        else:
            self.report("error", text=f"unknown command {kind}")

    async def run(self):
        while True:
            line = await self.reader.readline()
            if not line:
                break
            try:
                await self.handle(json.loads(line))
            except Exception as error:  # reported, so the test fails with a reason
                self.report("error", text=f"{type(error).__name__}: {error}")
            await self.writer.drain()
        for task in self.tasks:
            task.cancel()
        await self.pc.close()


async def main(port):
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    await Viewer(reader, writer).run()
    writer.close()
    return 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main(int(sys.argv[1]))))
