"""A viewer for end-to-end tests: registers at the signaling stand-in as a device of its own
and drives whole sessions with the real agent over WebRTC (aiortc) on 127.0.0.1.

    device = await ViewerDevice.register(standin.url)
    session = await device.open_session(agent_id, mode="attended")   # offer/answer, 3 channels
    auth_ok = await session.authenticate(secret=password)            # key exchange + proof
    ready = await session.wait_ready()                               # after the video renegotiation
    frames = await session.wait_frames(2)                            # decoded H.264, per stream id
    session.send_control("latency.ping", {"t_viewer": 1})
    pong = await session.next_control("latency.pong")
    session.end_by_message()                                         # or end_by_signal, drop_transport
    await session.wait_closed()
    await session.close(); await device.close()

Every step can also be taken one at a time (`key_exchange`, `read_challenge`, `send_proof`),
or skipped, so that tests can stop a session anywhere. Received sealed messages are kept in
mailboxes: `next_control`/`next_bulk` take the first one of a type that nobody took yet, so
the once-a-second `stats.report` and `latency.ping` never get in the way. A binary message
(`file.chunk`, `tunnel.data`) is its JSON header with the raw bytes under the key "_data".
"""

import asyncio
import base64
import hashlib
import json
import secrets
import string
import time

import aioice.ice
import websockets
from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription
from aiortc.rtcdtlstransport import RTCCertificate
from aiortc.sdp import candidate_from_sdp
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

from . import sctp_mend  # noqa: F401  (mends aiortc's SCTP reassembly on import)
from . import session_crypto as sc

# aioice leaves 127.0.0.1 out when gathering; these tests use nothing else.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"] if use_ipv4 else []

CONTROL, INPUT, BULK = 0, 1, 2
LABELS = {"quelto/control": CONTROL, "quelto/input": INPUT, "quelto/bulk": BULK}
ALL_CAPABILITIES = ["core.v1", "term.v1", "clip.v1", "file.v1", "filepull.v1", "tunnel.v1", "annot.v1",
                    "stats.v1", "multimon.v1", "novideo.v1"]
# What a viewer that wants video asks for: everything but "novideo.v1".
VIDEO_CAPABILITIES = ALL_CAPABILITIES[:-1]
REGISTER_LABEL = b"quelto/register/v1"
_ID_ALPHABET = string.ascii_lowercase + string.digits


def message_id():
    return "m_" + "".join(secrets.choice(_ID_ALPHABET) for _ in range(10))


def now_ms():
    return int(time.time() * 1000)


def data_message(t, d):
    """A data-channel message as the viewer writes it."""
    return {"v": 1, "t": t, "id": message_id(), "ts": now_ms(), "d": d}


class ConnectRefused(Exception):
    """The agent answered the connect_request with accepted false."""

    def __init__(self, response):
        super().__init__(f"conexión rechazada: {response.get('reason')}")
        self.response = response
        self.reason = response.get("reason")
        self.retry_after_ms = response.get("retry_after_ms")


class AuthFailed(Exception):
    """The agent answered the proof with auth.failed; `payload` is its `d`."""

    def __init__(self, payload):
        super().__init__(f"auth.failed: {payload}")
        self.payload = payload


class Mailbox:
    """Items in arrival order; `take` removes the first one that matches, waiting for it."""

    def __init__(self):
        self.items = []
        self.seen = []  # every item ever put, for inspection
        self._changed = asyncio.Event()

    def put(self, item):
        self.items.append(item)
        self.seen.append(item)
        self._changed.set()

    async def take(self, match, timeout, what):
        loop = asyncio.get_running_loop()
        deadline = loop.time() + timeout
        while True:
            for index, item in enumerate(self.items):
                if match(item):
                    return self.items.pop(index)
            remaining = deadline - loop.time()
            if remaining <= 0:
                raise AssertionError(f"no llegó {what} en {timeout} s")
            self._changed.clear()
            try:
                await asyncio.wait_for(self._changed.wait(), remaining)
            except asyncio.TimeoutError:
                pass


def _typed(t, where):
    return lambda m: (t is None or m.get("t") == t) and (where is None or where(m))


def _with_max_message_size(sdp, limit):
    lines = sdp.split("\r\n")
    return "\r\n".join(f"a=max-message-size:{limit}" if line.startswith("a=max-message-size:") else line
                       for line in lines)


def _certificate_der(certificate):
    return certificate._cert.to_cryptography().public_bytes(serialization.Encoding.DER)


def _fingerprint_of(der, hash_name):
    """The RFC 8122 fingerprint value of a DER certificate under "sha-256", "sha-384"..."""
    digest = hashlib.new(hash_name.replace("-", ""), der).digest()
    return ":".join(f"{byte:02X}" for byte in digest)


def _with_more_fingerprints(sdp, extra):
    """The SDP with the `extra` values ("<hash> <value>") as a=fingerprint lines after each
    sha-256 one, as newer viewers list their certificate under several hash functions."""
    out = []
    for line in sdp.split("\r\n"):
        out.append(line)
        if line.startswith("a=fingerprint:sha-256 "):
            out.extend("a=fingerprint:" + value for value in extra)
    return "\r\n".join(out)


def _split_candidates(sdp):
    """The SDP without its candidate lines, and those candidates as ice_candidate payloads."""
    head, *sections = sdp.split("\r\nm=")
    kept, candidates = [head], []
    for index, section in enumerate(sections):
        lines = section.split("\r\n")
        mid = next((line[6:] for line in lines if line.startswith("a=mid:")), None)
        for line in lines:
            if line.startswith("a=candidate:"):
                candidates.append({"candidate": line[2:], "sdp_mid": mid, "sdp_mline_index": index})
        kept.append("\r\n".join(line for line in lines
                                  if not line.startswith(("a=candidate:", "a=end-of-candidates"))))
    return "\r\nm=".join(kept), candidates


def _media_streams(sdp):
    """mid -> (stream id, track id) of each media section that names one in a=msid."""
    out = {}
    for section in sdp.split("\r\nm=")[1:]:
        lines = section.split("\r\n")
        mid = next((line[6:] for line in lines if line.startswith("a=mid:")), None)
        msid = next((line[7:].split() for line in lines if line.startswith("a=msid:")), None)
        if mid is not None and msid:
            out[mid] = (msid[0], msid[1] if len(msid) > 1 else None)
    return out


class ViewerDevice:
    """A viewer's signaling connection: one registered device, any number of sessions in turn.

    Keeps its Ed25519 key, so a device registered again with the same key (`key=old.key`)
    gets the same device ID from the stand-in, which is what trust tokens are kept under.
    """

    def __init__(self, url, name, key):
        self.url = url
        self.name = name
        self.key = key
        self.device_id = None
        self.inbox = Mailbox()  # envelopes that belong to no open session
        self.sessions = {}  # session id -> ViewerSession
        self._ws = None
        self._reader = None

    @classmethod
    async def register(cls, url, name="visor-e2e", key=None, timeout=10):
        """Connects to the stand-in, answers its server_hello and returns the registered device."""
        device = cls(url, name, key or Ed25519PrivateKey.generate())
        device._ws = await websockets.connect(url, compression=None, ping_interval=None, max_size=2**24)
        hello = json.loads(await asyncio.wait_for(device._ws.recv(), timeout))
        nonce = base64.b64decode(hello["d"]["nonce"])
        register = {"role": "viewer", "protocol_version": 1, "public_key": sc.b64(sc.raw_public(device.key)),
                    "signature": sc.b64(device.key.sign(REGISTER_LABEL + nonce)), "name": name,
                    "platform": "linux", "app_version": "e2e", "capabilities": ALL_CAPABILITIES}
        await device._ws.send(json.dumps({"v": 1, "t": "register", "id": message_id(), "ts": now_ms(), "d": register}))
        ok = json.loads(await asyncio.wait_for(device._ws.recv(), timeout))
        if ok.get("t") != "register_ok":
            raise AssertionError(f"registro rechazado: {ok}")
        device.device_id = ok["d"]["device_id"]
        device._reader = asyncio.ensure_future(device._read())
        return device

    async def send(self, t, d, to=None, **extra):
        """Sends one envelope (relayed to `to` by the stand-in); returns it."""
        envelope = {"v": 1, "t": t, "id": message_id(), "ts": now_ms()}
        if to is not None:
            envelope["to"] = to
        envelope.update(extra)
        envelope["d"] = d
        await self._ws.send(json.dumps(envelope, separators=(",", ":")))
        return envelope

    async def next_signal(self, t=None, timeout=10, where=None):
        """The next envelope of type `t` that no open session took (connect_response, error...)."""
        return await self.inbox.take(_typed(t, where), timeout, f"el mensaje de signaling {t}")

    async def request(self, agent_id, mode="attended", capabilities=None, one_time_code=None, session_id=None,
                      viewer_name=None, timeout=15):
        """Sends a connect_request and returns (session id, the connect_response's `d`).

        Nothing is set up for an accepted session; use `open_session` for that."""
        session_id = session_id or "s_" + secrets.token_hex(6)
        sent = await self.send("connect_request", self._request_payload(session_id, mode, capabilities,
                                                                         one_time_code, viewer_name), to=agent_id)
        response = await self.next_signal("connect_response", timeout, where=lambda e: e.get("re") == sent["id"])
        return session_id, response["d"]

    async def open_session(self, agent_id, mode="attended", capabilities=None, one_time_code=None,
                           session_id=None, viewer_name=None, answer_offer=True, early_hs_init=True,
                           max_message_size=None, trickle=None, fingerprints=None, first_answer=None,
                           timeout=15):
        """Asks the agent for a session and sets up its transport.

        Returns the `ViewerSession` once the three data channels are open (or, with
        `answer_offer` false, as soon as the request is accepted: the first offer is then kept
        unanswered). With `early_hs_init` the hs_init goes out the moment the control channel
        opens, as a quick viewer would send it. `max_message_size` rewrites the limit the
        answer advertises. `trickle` ("before" or "after") takes the candidates out of the
        first answer and sends them as ice_candidate messages before or after it, as a
        browser would. `fingerprints` lists the certificate under more hash functions in every
        answer, after the sha-256 line that the viewer binds: "own" adds sha-384 and sha-512
        of its own certificate, "foreign_sha512" sha-384 of its own and sha-512 of another
        certificate (as a relay would slip in). `first_answer`, a function of an SDP text,
        rewrites the first answer last, just before it goes out. Raises `ConnectRefused` when
        the agent refuses."""
        session_id = session_id or "s_" + secrets.token_hex(6)
        capabilities = VIDEO_CAPABILITIES if capabilities is None else capabilities
        session = ViewerSession(self, agent_id, session_id, mode, viewer_name or self.name, answer_offer,
                                early_hs_init, max_message_size, trickle, fingerprints, first_answer)
        self.sessions[session_id] = session
        payload = self._request_payload(session_id, mode, capabilities, one_time_code, viewer_name)
        sent = await self.send("connect_request", payload, to=agent_id)
        response = await self.next_signal("connect_response", timeout, where=lambda e: e.get("re") == sent["id"])
        if not response["d"].get("accepted"):
            await session.close()
            raise ConnectRefused(response["d"])
        session.response = response["d"]
        session.capabilities = response["d"].get("capabilities", [])
        if answer_offer:
            await session.wait_channels(timeout)
        return session

    async def close(self):
        for session in list(self.sessions.values()):
            await session.close()
        if self._ws is not None:
            await self._ws.close()
        if self._reader is not None:
            await asyncio.gather(self._reader, return_exceptions=True)

    def _request_payload(self, session_id, mode, capabilities, one_time_code, viewer_name):
        return {"session_id": session_id, "viewer_public_key": sc.b64(sc.raw_public(self.key)),
                "viewer_name": viewer_name if viewer_name is not None else self.name, "mode": mode,
                "one_time_code": one_time_code,
                "capabilities": VIDEO_CAPABILITIES if capabilities is None else capabilities}

    async def _read(self):
        try:
            async for text in self._ws:
                envelope = json.loads(text)
                d = envelope.get("d")
                session = self.sessions.get(d.get("session_id")) if isinstance(d, dict) else None
                if session is not None and envelope.get("t") in ("offer", "ice_candidate"):
                    session._signals.put_nowait(envelope)
                else:
                    self.inbox.put(envelope)
        except websockets.ConnectionClosed:
            pass


class ViewerSession:
    """One session with the agent, as the viewer sees it."""

    def __init__(self, device, agent_id, session_id, mode, viewer_name, answer_offer, early_hs_init,
                 max_message_size, trickle=None, fingerprints=None, first_answer=None):
        self.device = device
        self.agent_id = agent_id
        self.session_id = session_id
        self.mode = mode
        self.viewer_name = viewer_name
        self.response = None  # the connect_response's `d`
        self.capabilities = []  # negotiated, from the connect_response
        self.offers = []  # every offer SDP the agent sent, in order
        self.answers = []  # every answer SDP sent back
        self.errors = []  # what went wrong in callbacks (frames that did not open, ...)
        self.sas = None
        self.challenge = None  # the `d` of auth.challenge
        self.control = Mailbox()  # opened control messages
        self.bulk = Mailbox()  # opened bulk messages
        self.video = {}  # media stream id -> {"track_id", "frames", "width", "height"}
        self.channels = {}  # CONTROL/INPUT/BULK -> RTCDataChannel
        self.channels_open = asyncio.Event()
        self.transport_closed = asyncio.Event()
        self.renegotiated = asyncio.Event()
        self._answer_offer = answer_offer
        self._early_hs_init = early_hs_init
        self._max_message_size = max_message_size
        self._trickle = trickle
        self._fingerprints = fingerprints
        self._first_answer = first_answer
        self.answer_sent_at = []  # time.monotonic() of each answer sent
        self._host_dtls = self._viewer_dtls = None
        self._handshake = None
        self._hs_sent = False
        self._plain = Mailbox()  # the agent's unsealed key-exchange replies
        self._ciphers = None  # CONTROL/INPUT/BULK -> sc.ViewerChannel once the exchange is done
        self._seal_after_next_plain = None  # the root key while the hs_done is awaited
        self._early_candidates = []
        self._tasks = []
        self._signals = asyncio.Queue()
        self.pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
        self.pc.on("datachannel", self._on_datachannel)
        self.pc.on("track", self._on_track)
        self.pc.on("connectionstatechange", self._on_connection_state)
        self._tasks.append(asyncio.ensure_future(self._serve_signals()))

    # ------------------------------------------------------------ transport

    async def wait_channels(self, timeout=15):
        """Waits until the agent's three data channels are open on this side."""
        try:
            await asyncio.wait_for(self.channels_open.wait(), timeout)
        except asyncio.TimeoutError:
            raise AssertionError(f"los tres canales no se abrieron en {timeout} s; errores: {self.errors}") from None

    async def wait_closed(self, timeout=10):
        """Waits until the transport is gone: a data channel closed or the connection closed or failed."""
        try:
            await asyncio.wait_for(self.transport_closed.wait(), timeout)
        except asyncio.TimeoutError:
            raise AssertionError(f"el agente no cerró el transporte en {timeout} s") from None

    async def _serve_signals(self):
        while True:
            envelope = await self._signals.get()
            try:
                if envelope["t"] == "offer":
                    await self._on_offer(envelope["d"]["sdp"])
                else:
                    await self._on_candidate(envelope["d"])
            except Exception as error:  # kept, so the test fails with a reason
                self.errors.append(f"{envelope['t']}: {type(error).__name__}: {error}")

    async def _on_offer(self, sdp):
        self.offers.append(sdp)
        if not self._answer_offer:
            return
        first = self.pc.remoteDescription is None
        await self.pc.setRemoteDescription(RTCSessionDescription(sdp=sdp, type="offer"))
        if first:
            for candidate in self._early_candidates:
                await self._add_candidate(candidate)
            self._early_candidates.clear()
        await self.pc.setLocalDescription(await self.pc.createAnswer())
        answer = self.pc.localDescription.sdp
        if self._max_message_size is not None:
            answer = _with_max_message_size(answer, self._max_message_size)
        if self._fingerprints is not None:
            answer = _with_more_fingerprints(answer, self._extra_fingerprints())
        if first:
            self._host_dtls = sc.dtls_fingerprint_from_sdp(sdp)
            self._viewer_dtls = sc.dtls_fingerprint_from_sdp(answer)
        self.answers.append(answer)
        candidates = []
        if first and self._trickle:
            answer, candidates = _split_candidates(answer)
        if first and self._first_answer is not None:
            answer = self._first_answer(answer)
        if self._trickle == "before":
            await self._send_candidates(candidates)
        self.answer_sent_at.append(time.monotonic())
        await self.device.send("answer", {"session_id": self.session_id, "sdp": answer}, to=self.agent_id)
        if self._trickle == "after":
            await self._send_candidates(candidates)
        if not first:
            self.renegotiated.set()

    def _extra_fingerprints(self):
        own = _certificate_der(self.pc._RTCPeerConnection__certificates[0])
        # What aiortc itself writes, computed here from the same certificate.
        assert f"a=fingerprint:sha-256 {_fingerprint_of(own, 'sha-256')}" in self.pc.localDescription.sdp
        sha512 = own if self._fingerprints == "own" else _certificate_der(RTCCertificate.generateCertificate())
        return [f"sha-384 {_fingerprint_of(own, 'sha-384')}", f"sha-512 {_fingerprint_of(sha512, 'sha-512')}"]

    async def _send_candidates(self, candidates):
        for candidate in candidates:
            await self.device.send("ice_candidate", dict(candidate, session_id=self.session_id), to=self.agent_id)

    async def _on_candidate(self, d):
        if self.pc.remoteDescription is None:
            self._early_candidates.append(d)
        else:
            await self._add_candidate(d)

    async def _add_candidate(self, d):
        line = d["candidate"]
        candidate = candidate_from_sdp(line.split(":", 1)[1] if line.startswith("candidate:") else line)
        candidate.sdpMid, candidate.sdpMLineIndex = d.get("sdp_mid"), d.get("sdp_mline_index")
        await self.pc.addIceCandidate(candidate)

    def _on_connection_state(self):
        if self.pc.connectionState in ("closed", "failed"):
            self.transport_closed.set()

    def _on_datachannel(self, channel):
        kind = LABELS.get(channel.label)
        if kind is None:
            self.errors.append(f"canal inesperado {channel.label}")
            return
        self.channels[kind] = channel
        channel.on("message", lambda message: self._on_message(kind, message))
        channel.on("close", self.transport_closed.set)
        if kind == CONTROL and self._early_hs_init:
            self._send_hs_init()
        if len(self.channels) == 3:
            self.channels_open.set()

    def _on_message(self, kind, message):
        data = message.encode() if isinstance(message, str) else bytes(message)
        if kind == CONTROL and self._ciphers is None:
            try:
                self._plain.put(json.loads(data))
            except ValueError:
                self.errors.append(f"mensaje del handshake que no es JSON: {data[:60]!r}")
            if self._seal_after_next_plain is not None:
                root, self._seal_after_next_plain = self._seal_after_next_plain, None
                self._ciphers = {k: sc.ViewerChannel(root, k) for k in (CONTROL, INPUT, BULK)}
            return
        if self._ciphers is None or kind == INPUT:
            self.errors.append(f"mensaje inesperado en el canal {kind}")
            return
        try:
            kind_byte, opened = self._ciphers[kind].open(data)
        except Exception as error:
            self.errors.append(f"frame del canal {kind} que no abre: {error}")
            return
        if kind_byte == sc.KIND_BINARY:
            header, raw = opened
            opened = dict(header, _data=raw)
        (self.control if kind == CONTROL else self.bulk).put(opened)

    # ------------------------------------------------------------ key exchange and credential

    def _send_hs_init(self, text=False):
        if self._hs_sent:
            return
        self._hs_sent = True
        self._handshake = sc.ViewerHandshake(self.session_id, self.device.device_id, self.agent_id,
                                             self._viewer_dtls, self._host_dtls, self.capabilities,
                                             static_key=self.device.key)
        self._send_plain(self._handshake.init_message(), text)

    def _send_plain(self, message, text):
        data = json.dumps(message)
        self.send_raw(CONTROL, data if text else data.encode())

    async def key_exchange(self, timeout=10, text=False):
        """Runs the viewer's side of the key exchange (its two messages as text data-channel
        messages with `text`, else binary); returns the SAS. From here on every message is
        sealed."""
        self._send_hs_init(text)
        reply = await self._plain.take(lambda m: True, timeout, "el hs_reply")
        confirm = self._handshake.confirm_message(reply)
        # The hs_done is the last plain message: the auth.challenge right behind it is sealed.
        self._seal_after_next_plain = self._handshake.root_key
        self._send_plain(confirm, text)
        done = await self._plain.take(lambda m: True, timeout, "el hs_done")
        self._handshake.check_done(done)
        self.sas = self._handshake.sas
        return self.sas

    async def read_challenge(self, timeout=10):
        """The `d` of the agent's auth.challenge."""
        message = await self.next_control("auth.challenge", timeout)
        self.challenge = message["d"]
        return self.challenge

    async def send_proof(self, secret=None, token=None, key=None, timeout=15):
        """Proves `secret` (the challenged credential), `token` (a trust token) or `key` (the
        challenged credential's Argon2id key, derived earlier with `credential_key`) and
        returns the agent's answer: the whole auth.ok or auth.failed message."""
        root = self._handshake.root_key
        if token is not None:
            d = {"proof": sc.b64(sc.trust_token_proof(self.challenge, root, token)), "kind": "trust_token"}
        elif key is not None:
            kind = sc.CREDENTIAL_KINDS.index(self.challenge["kind"])
            proof = sc.compute_proof(key, sc.auth_binding(root), sc.unb64(self.challenge["nonce"], 16), kind)
            d = {"proof": sc.b64(proof)}
        else:
            # Argon2id takes seconds on a loaded machine: off the event loop, so that the
            # viewer's ICE keeps answering meanwhile and the agent does not see the pair fail.
            proof = await asyncio.to_thread(sc.credential_proof, self.challenge, root, secret)
            d = {"proof": sc.b64(proof)}
        self.send_sealed(CONTROL, {"t": "auth.proof", "v": 1, "id": message_id(), "ts": now_ms(), "d": d})
        return await self.next_control(None, timeout, where=lambda m: m.get("t") in ("auth.ok", "auth.failed"))

    def credential_key(self, secret):
        """The Argon2id key of `secret` under the challenge's salt and costs (the expensive
        part of a proof, the same for every challenge of an unchanged credential)."""
        p = self.challenge["params"]
        return sc.argon2id(secret.encode(), sc.unb64(self.challenge["salt"], 16), p["m_cost"], p["t_cost"], p["p_cost"])

    async def authenticate(self, secret=None, token=None, timeout=15):
        """Key exchange, challenge and proof; returns the `d` of auth.ok or raises AuthFailed."""
        if self.sas is None:
            await self.key_exchange(timeout)
        if self.challenge is None:
            await self.read_challenge(timeout)
        answer = await self.send_proof(secret=secret, token=token, timeout=timeout)
        if answer["t"] != "auth.ok":
            raise AuthFailed(answer["d"])
        return answer["d"]

    async def wait_ready(self, timeout=15):
        """The `d` of session.ready (the video renegotiation is answered on the way)."""
        return (await self.next_control("session.ready", timeout))["d"]

    # ------------------------------------------------------------ video

    def _on_track(self, track):
        mid = next((t.mid for t in self.pc.getTransceivers() if t.receiver.track is track), None)
        stream_id, track_id = _media_streams(self.offers[-1]).get(mid, (mid, None))
        # own_id: the id aiortc itself gave the track (from the offer's msid and msid-semantic).
        stats = self.video[stream_id] = {"track_id": track_id, "own_id": track.id, "frames": 0, "width": 0,
                                         "height": 0, "first_at": None}
        self._tasks.append(asyncio.ensure_future(self._decode(track, stats)))

    async def _decode(self, track, stats):
        while True:
            try:
                frame = await track.recv()
            except Exception:  # the track ended
                return
            stats["frames"] += 1
            stats["width"], stats["height"] = frame.width, frame.height
            if stats["first_at"] is None:
                stats["first_at"] = time.monotonic()

    async def wait_frames(self, count=2, tracks=None, timeout=20):
        """Waits until each of the `tracks` video tracks (all announced ones when None) decoded
        `count` frames; returns media stream id -> {"track_id", "own_id", "frames", "width", "height",
        "first_at"} (the `time.monotonic()` of its first decoded frame)."""
        loop = asyncio.get_running_loop()
        deadline = loop.time() + timeout
        while True:
            enough = [s for s in self.video.values() if s["frames"] >= count]
            if self.video and len(enough) == (tracks or len(self.video)):
                return {k: dict(v) for k, v in self.video.items()}
            if loop.time() > deadline:
                raise AssertionError(f"no se decodificaron {count} cuadros por track: {self.video}; {self.errors}")
            await asyncio.sleep(0.05)

    # ------------------------------------------------------------ messages

    def send_raw(self, kind, data):
        """One message on a channel exactly as given (bytes go binary, str as text)."""
        self.channels[kind].send(data)

    def send_sealed(self, kind, message):
        """A JSON value sealed on a channel as it is (no envelope added)."""
        self.send_raw(kind, self._ciphers[kind].seal_json(message))

    def send_control(self, t, d):
        """A sealed data-channel message on the control channel; returns it."""
        message = data_message(t, d)
        self.send_sealed(CONTROL, message)
        return message

    def send_bulk(self, t, d):
        message = data_message(t, d)
        self.send_sealed(BULK, message)
        return message

    def send_bulk_binary(self, t, d, data):
        """A binary message on the bulk channel: the data-channel message as header, then `data`."""
        header = data_message(t, d)
        self.send_raw(BULK, self._ciphers[BULK].seal_binary(header, data))
        return header

    def send_input(self, events, monitor=None, t0=None):
        """One sealed input batch."""
        batch = {"events": events}
        if monitor is not None:
            batch["monitor"] = monitor
        if t0 is not None:
            batch["t0"] = t0
        self.send_sealed(INPUT, batch)

    async def next_control(self, t=None, timeout=10, where=None):
        """The first control message of type `t` (any type when None) not taken yet."""
        return await self.control.take(_typed(t, where), timeout, f"el mensaje de control {t}")

    async def next_bulk(self, t=None, timeout=10, where=None):
        return await self.bulk.take(_typed(t, where), timeout, f"el mensaje de bulk {t}")

    async def send_signal(self, t, d=None):
        """A signaling message to the agent about this session (`d` defaults to the session id)."""
        return await self.device.send(t, {"session_id": self.session_id} if d is None else d, to=self.agent_id)

    # ------------------------------------------------------------ ending

    def end_by_message(self):
        """Ends the session with the control message session.end."""
        return self.send_control("session.end", {})

    async def end_by_signal(self):
        """Ends the session with the signaling message session_close."""
        return await self.send_signal("session_close")

    async def drop_transport(self):
        """Closes the viewer's peer connection: the agent sees the transport fail."""
        await self.pc.close()

    async def close(self):
        """Forgets the session and releases its transport."""
        self.device.sessions.pop(self.session_id, None)
        for task in self._tasks:
            task.cancel()
        await asyncio.gather(*self._tasks, return_exceptions=True)
        await self.pc.close()


async def start_session(device, agent_id, secret=None, token=None, mode="attended", **options):
    """A session up to session.ready: returns (session, auth.ok's `d`, session.ready's `d`)."""
    session = await device.open_session(agent_id, mode=mode, **options)
    auth_ok = await session.authenticate(secret=secret, token=token)
    ready = await session.wait_ready()
    return session, auth_ok, ready
