#!/usr/bin/env python3
"""Writes the committed seed corpus of every fuzz target (fuzz/corpus/<target>/) and the
dictionary (fuzz/quelto.dict). Seeds are small valid messages of the protocol plus a few
edge cases; inputs that found a fault are added beside them by hand (crash-* files) and
are never rewritten here. The auth target's seed-valid-proof (the one proof the agent
accepts) comes from the target itself: QUELTO_FUZZ_SEED_OUT=<file> build-fuzz/fuzz_auth -runs=0."""
import base64, hashlib, json, os, struct, sys

ROOT = os.path.dirname(os.path.abspath(__file__))
B64 = lambda b: base64.b64encode(b).decode()
J = lambda o: json.dumps(o, separators=(",", ":"), ensure_ascii=False)

def env(t, d, **extra):
    e = {"v": 1, "t": t, "id": "m_abcdefghij", "ts": 1700000000000}
    e.update(extra)
    e["d"] = d
    return J(e)

SDP = ("v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n"
       "a=msid-semantic: WMS s0\r\n"
       "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=ice-ufrag:abcd\r\n"
       "a=ice-pwd:aaaaaaaaaaaaaaaaaaaaaaaa\r\n"
       "a=fingerprint:sha-256 AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89\r\n"
       "a=setup:actpass\r\na=mid:0\r\na=sctp-port:5000\r\na=max-message-size:262144\r\n"
       "m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\nc=IN IP4 0.0.0.0\r\na=mid:1\r\na=sendonly\r\na=msid:s0 t0\r\n"
       "a=rtpmap:96 H264/90000\r\na=fmtp:96 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
       "a=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=96\r\n"
       "a=ssrc-group:FID 1111 2222\r\na=ssrc:1111 cname:abc\r\na=ssrc:1111 msid:s0 t0\r\n"
       "a=ssrc:2222 cname:abc\r\na=ssrc:2222 msid:s0 t0\r\n")
# The agent's offer with a second display, whose stream the library leaves out of msid-semantic.
TWO_DISPLAYS = SDP + ("m=video 9 UDP/TLS/RTP/SAVPF 102\r\nc=IN IP4 0.0.0.0\r\na=mid:2\r\n"
                      "a=msid:quelto-sintetico_1 video-sintetico_1\r\na=rtpmap:102 H264/90000\r\n")
# A viewer's answer naming its certificate under three hash functions, session level too.
_SHA256 = "a=fingerprint:sha-256 AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89\r\n"
_MORE = ("a=fingerprint:SHA-384 " + ":".join(["0a"] * 48) + "\r\na=fingerprint:sha-512 " + ":".join(["FF"] * 64) + "\r\n")
SEVERAL_HASHES = SDP.replace(_SHA256, _SHA256 + _MORE).replace("a=group:BUNDLE 0 1\r\n", "a=group:BUNDLE 0 1\r\n" + _MORE + _SHA256)
# A viewer's answer with its candidates, one of them of another form ("a=candidate " with a blank).
WITH_CANDIDATES = SDP.replace("a=setup:actpass\r\n", "a=setup:active\r\n"
                              "a=candidate:1 1 udp 2130706431 127.0.0.1 50000 typ host\r\n"
                              "a=candidate:2 1 udp 2130706430 10.0.0.2 50001 typ host\r\n"
                              "a=candidate 3 1 udp 2130706429 10.0.0.3 50002 typ host\r\n"
                              "a=candidates:no\r\na=end-of-candidates\r\n")
# The same candidates written again in the video section, as viewers repeat them in every section of a bundle.
REPEATED_CANDIDATES = WITH_CANDIDATES.replace("a=mid:1\r\n", "a=mid:1\r\n"
                                              "a=candidate:2 1 udp 2130706430 10.0.0.2 50001 typ host\n"
                                              "a=candidate:1 1 udp 2130706431 127.0.0.1 50000 typ host\r\n"
                                              "a=candidate:4 1 udp 2130706428 10.0.0.4 50003 typ host\r\n")
VIEWER_SDP = SDP.replace("a=setup:actpass", "a=setup:active").replace("a=max-message-size:262144", "a=max-message-size:65536")

PHC = "$argon2id$v=19$m=65536,t=3,p=1,k=2$" + B64(bytes(range(16))) + "$" + B64(bytes(range(32)))
CODE_PHC = "$argon2id$v=19$m=8,t=1,p=1,k=3$" + B64(bytes(range(16))) + "$" + B64(bytes(range(32, 64)))
TOKEN_PHC = "$argon2id$v=19$m=8,t=1,p=1,k=1$" + B64(bytes(range(16))) + "$" + B64(bytes(range(32)))

def seeds():
    s = {}
    ice = [{"urls": ["stun:127.0.0.1:3478"]}, {"urls": ["turn:127.0.0.1:3478"], "username": "u", "credential": "p", "expires_at": 1700000600}]
    s["signaling"] = [
        env("server_hello", {"server_version": "1.0.0", "protocol_versions": [1], "nonce": B64(bytes(32)), "keepalive_secs": 25, "ice_servers": ice, "server_time": 1700000000000}),
        env("register_ok", {"device_id": "123456789", "assigned": True, "session_ttl_secs": 3600}, re="m_0000000001"),
        env("error", {"code": "BAD_SIGNATURE", "message": "firma inválida", "ref_id": "m_0000000001"}),
        env("pong", {}),
        env("connect_request", {"session_id": "s_1", "viewer_public_key": B64(bytes(32)), "viewer_name": "Ana", "mode": "attended", "one_time_code": None, "capabilities": ["core.v1", "term.v1", "file.v1"]}, **{"from": "555000111"}),
        env("connect_request", {"session_id": "s_1", "viewer_public_key": B64(bytes(32)), "viewer_name": "Ana", "mode": "one_time", "one_time_code": "ABC-DEF", "capabilities": []}, **{"from": "555 000 111"}),
        env("answer", {"session_id": "s_1", "sdp": VIEWER_SDP}, **{"from": "555000111"}),
        env("ice_candidate", {"session_id": "s_1", "candidate": "candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host", "sdp_mid": "0", "sdp_mline_index": 0}),
        env("peer_gone", {"session_id": "s_1"}),
        env("session_close", {"session_id": "s_1", "reason": "viewer"}),
        J([1, "register_ok", "m_x", 1, None, None, None, {"device_id": "123456789"}]),
        J({"v": 1, "t": "x", "id": "a", "ts": 1, "d": {"a": [[[[[[[[1.5e300, -0.0, 18446744073709551615]]]]]]]]}}),
        '{"v":1,"t":"x","t":"y","id":"a","ts":1,"d":{}}',
        '{"v":1,"t":"\\ud83d\\ude00","id":"a","ts":-9223372036854775808,"d":{"k":"\\u0000"}}',
    ]
    h_init = J({"v": 1, "viewer_static_key": B64(bytes(range(32))), "viewer_ephemeral_key": B64(bytes(range(1, 33))), "viewer_nonce": B64(bytes(16))})
    h_conf = J({"v": 1, "viewer_signature": B64(bytes(64)), "viewer_confirmation": B64(bytes(32))})
    s["handshake"] = [b"\x00" + h_init.encode(), b"\x01" + h_conf.encode(), b"\x02" + h_conf.encode(), b"\x00" + J([1, B64(bytes(32)), B64(bytes(32)), B64(bytes(16))]).encode(),
                      b"\x01" + b'{"v":2}', b"\x00" + J({"v": 1, "viewer_static_key": B64(bytes(31)), "viewer_ephemeral_key": "*", "viewer_nonce": ""}).encode()]
    frame = b"\x01" + struct.pack(">IQ", 0, 0) + bytes(17)
    hdr = env("file.chunk", {"transfer_id": "t1", "seq": 0}).encode()
    s["frame"] = [b"\x00" + frame, b"\x00" + b"\x01" + struct.pack(">IQ", 3, 0) + bytes(40), b"\x00\x02", b"\x01\x00\x00\x00\x00\x05\x00" + b'{"t":"x"}',
                  b"\x01\x01\x00\x00\x01\x00\x41" + bytes(100), b"\x02\x00\x00\x00\x10" + hdr + b"raw bytes",
                  b"\x03" + struct.pack(">H", len(hdr)) + hdr + b"raw", b"\x03\xff\xff{}"]
    ctl = [("display.select", {"mode": "single", "monitor": "m0", "encode_visible_only": True}),
           ("quality.set", {"bitrate_kbps": 4000, "fps": 30, "adaptive": True, "monitor": "m0", "priority": "quality"}),
           ("latency.ping", {"t_viewer": 1700000000000}), ("latency.pong", {"t_viewer": 1, "t_host": 2}), ("session.end", {}),
           ("term.open", {"term_id": "t1", "shell": "cmd", "cols": 120, "rows": 40, "elevated": False}),
           ("term.input", {"term_id": "t1", "data": B64(b"dir\r\n")}), ("term.resize", {"term_id": "t1", "cols": 80, "rows": 24}),
           ("term.close", {"term_id": "t1"}), ("annot.begin", {}), ("annot.end", {}), ("input.special", {"action": "ctrl_alt_del"}),
           ("input.special", {"action": {"LockWorkstation": None}}), ("input.state", {"local_input_blocked": True}),
           ("clipboard.policy", {"direction": "both", "max_bytes": 1048576}), ("clipboard.push", {"text": "hola ñ"})]
    s["control"] = [env(t, d) for t, d in ctl] + ['["x"]', '{"t":"latency.ping","d":[5]}', '{"t":"quality.set","d":{"fps":1e2}}']
    ev = [{"k": "mouse_move", "t_off": 0, "x": 0.5, "y": 0.25}, {"k": "mouse_button", "t_off": 1, "button": "left", "pressed": True},
          {"k": "mouse_scroll", "t_off": 2, "dx": 0, "dy": -120}, {"k": "key", "t_off": 3, "code": "KeyA", "pressed": False},
          {"k": "text", "t_off": 4, "text": "ñ€😀"}]
    s["input"] = [J({"monitor": "m0", "t0": 1700000000000, "events": ev}), J(["m0", 0, [["mouse_move", 0, 1.0, 1.0]]]),
                  J({"t0": 0, "events": []}), J({"monitor": "m0", "t0": 0, "events": [{"t_off": 0, "k": "key", "code": "Enter", "pressed": True, "k": "text"}]})]
    chal = {"method": "argon2id-hmac-v1", "kind": "session_password", "salt": B64(bytes(16)), "params": {"m_cost": 65536, "t_cost": 3, "p_cost": 1}, "nonce": B64(bytes(16))}
    ok = {"permissions": {"control": True, "clipboard": True, "file_transfer": True, "audio": False, "terminal": True, "tunnels": True, "print": False, "record": False}, "trust_token": "abc", "trust_token_expires_at": 0}
    s["auth"] = [b"\x00" + env("auth.challenge", chal).encode(), b"\x00" + env("auth.proof", {"proof": B64(bytes(32))}).encode(),
                 b"\x00" + env("auth.ok", ok).encode(), b"\x00" + env("auth.failed", {"attempts_left": 2, "locked_until": 1700000300000}).encode(),
                 b"\x00" + J(["auth.proof", 1, "m_a", 1, [B64(bytes(32))]]).encode(),
                 b"\x01" + env("auth.proof", {"proof": B64(bytes(32))}).encode(), b"\x01" + env("auth.proof", {"proof": B64(bytes(32)), "kind": "trust_token"}).encode(),
                 b"\x01" + env("session.end", {}).encode(), b"\x01" + b"no json"]
    offer = {"transfer_id": "t1", "name": "C:\\Users\\ana\\foto.jpg", "size": "1048576", "hash": B64(hashlib.sha256(b"x").digest()), "chunk_size": 16384, "purpose": "transfer", "dest_path": None}
    s["bulk"] = [b"\x01" + env("file.offer", offer).encode(), b"\x01" + env("file.offer", dict(offer, name="../../datos/..", size="+18446744073709551616")).encode(),
                 b"\x01" + env("file.complete", {"transfer_id": "t1"}).encode(), b"\x01" + env("file.cancel", {"transfer_id": "t1", "reason": "x"}).encode(),
                 b"\x01" + env("file.request", {"transfer_id": "t2", "path": "C:\\a.txt"}).encode(), b"\x01" + env("file.accept", {"transfer_id": "t2", "accepted": True}).encode(),
                 b"\x01" + env("file.ack", {"transfer_id": "t2", "received_bytes": "131072"}).encode(), b"\x01" + env("file.list", {"path": "C:\\Users"}).encode(),
                 b"\x01" + env("tunnel.open", {"tunnel_id": "u1", "remote_host": "127.0.0.1", "remote_port": 3389}).encode(),
                 b"\x01" + env("tunnel.open", {"tunnel_id": "u1", "remote_host": "", "remote_port": 70000}).encode(), b"\x01" + env("tunnel.close", {"tunnel_id": "u1"}).encode(),
                 b"\x02" + struct.pack(">H", len(hdr)) + hdr + b"datos", b"\x02" + struct.pack(">H", 9) + env("tunnel.data", {"tunnel_id": "u1", "stream_id": 1}).encode()]
    s["stored"] = [b"\x00" + PHC.encode() + b"\n", b"\x00" + PHC.replace("k=2", "k=9").encode(), b"\x00 \t" + PHC[:-3].encode(),
                   b"\x01" + J([{"phc": CODE_PHC, "expira_ms": 1700000300000, "control_allowed": True}, {"phc": CODE_PHC, "expira_ms": 1, "control_allowed": False}]).encode(),
                   b"\x01" + J([["x", 1, True], {"phc": PHC, "expira_ms": 1800000000000, "control_allowed": True}]).encode(),
                   b"\x02" + J({"555000111": {"fallos": 2, "last_failure_ms": 1699999990000}, "444": {"fallos": 4294967295, "last_failure_ms": -1}}).encode(),
                   b"\x03" + J({"555000111": {"phc": TOKEN_PHC, "expira_ms": 0}, "666": {"phc": "x", "expira_ms": 1}}).encode(),
                   b"\x04123 456 789\n", b"\x04\xef\xbb\xbf12-34.56789\x00", b"\x05" + bytes(range(32)), b"\x05" + bytes(31),
                   b"\x06" + J({"version": "0.3.0", "url": "https://127.0.0.1/quelto-agent.exe", "bytes": 1048576, "firma": B64(bytes(64))}).encode(),
                   b"\x06" + J(["1.2.3.+4", "u", 18446744073709551615, ""]).encode(),
                   b"\x02" + J({"555000111": {"fallos": 3, "ultimo_ms": 1699999900000}, "555000112": {"fallos": 3, "ultimo_ms": 1699999700000},
                                "555000113": [2, 1600000000000], "fuzz": {"fallos": 1, "ultimo_ms": 1}, "": {"fallos": 7, "ultimo_ms": 1700000000000}}).encode(),
                   b"\x02" + J({"123456789": [1, 1699999990000], " 123-456-789": {"fallos": 3, "ultimo_ms": 1699999900000}, "\t123.456.789": [2, 5],
                                "12345678": [3, 1700000000000]}).encode(),
                   b"\x03" + J({"123-456-789": {"phc": TOKEN_PHC, "expira_ms": 0}, "123456789": ["x", 0], " 123456789": ["y", 0], "": ["z", 0]}).encode(),
                   b"\x02" + J({"123456789": {"fallos": 3, "ultimo_ms": 1699999700000}, "123 456 789": [1, 1699999999000],
                                "987-654-321": [4, 1699999800000], "987654321": [2, 1699999999000], "987.654.321": [3, 1699999900000]}).encode()]
    s["sdp"] = [b"\x00" + struct.pack(">I", 262144) + SDP.encode(), b"\x00\x00\x00\x00\x00" + VIEWER_SDP.replace("\r\n", "\n").encode(),
                b"\x01" + struct.pack(">I", 3333) + SDP.encode(), b"\x01" + struct.pack(">I", 1111) + SDP.encode(),
                b"\x01" + struct.pack(">I", 3333) + SDP.replace("a=ssrc-group:FID 1111 2222\r\n", "").encode(),
                b"\x00\x00\x00\x00\x01a=max-message-size:abc\na=fingerprint:sha-256\n",
                b"\x02\x00\x00\x00\x00" + TWO_DISPLAYS.encode(),
                b"\x02\x00\x00\x00\x00" + TWO_DISPLAYS.replace("a=msid-semantic: WMS s0\r\n", "").encode(),
                b"\x03\x00\x00\x00\x00" + SEVERAL_HASHES.encode(),
                b"\x04\x00\x00\x00\x02" + WITH_CANDIDATES.encode(), b"\x04\x00\x00\x00\x02" + REPEATED_CANDIDATES.encode()]
    s["names"] = [b"\x00foto.jpg", b"\x00C:\\Users\\ana\\LEAME", b"\x00../../../etc/passwd", b"\x00..", b"\x00 con.txt", b"\x00COM1",
                  b"\x00\xc2\xa0..\xe3\x80\x80", b"\x00" + ("\u00e9" * 150).encode(), b"\x00.bashrc", b"\x00archivo.tar.gz", b"\x00a:b|c?.txt. . ",
                  b"\x01informe 2024.pdf", b"\x01\xff\xfe\xc0\xaf", b"\x01\xe2\x82", b"\x02C:\\Users", b"\x02/home/ana", b"\x02"]
    return s

DICT = sorted(set("""v t id ts re to from d server_hello register_ok error pong connect_request answer ice_candidate peer_gone
session_close server_version protocol_versions nonce keepalive_secs ice_servers server_time urls username credential expires_at
device_id assigned session_ttl_secs code message ref_id session_id sdp candidate sdp_mid sdp_mline_index viewer_public_key
viewer_name mode one_time_code capabilities attended unattended one_time core.v1 term.v1 clip.v1 file.v1 filepull.v1 tunnel.v1
annot.v1 stats.v1 multimon.v1 novideo.v1 viewer_static_key viewer_ephemeral_key viewer_nonce viewer_signature viewer_confirmation
auth.challenge auth.proof auth.ok auth.failed method argon2id-hmac-v1 kind session_password one_time_code trust_token salt params
m_cost t_cost p_cost proof permissions control clipboard file_transfer audio terminal tunnels print record trust_token_expires_at
attempts_left locked_until display.select quality.set latency.ping latency.pong session.end term.open term.input term.resize
term.close annot.begin annot.end input.special input.state clipboard.policy clipboard.push monitor encode_visible_only bitrate_kbps
fps adaptive priority t_viewer t_host term_id shell cols rows elevated data action ctrl_alt_del lock_workstation logoff restart
shutdown CtrlAltDel LockWorkstation Logoff Restart Shutdown local_input_blocked direction manual to_remote both max_bytes text
events t0 t_off mouse_move mouse_button mouse_scroll key x y dx dy button pressed file.offer file.chunk file.ack file.complete
file.cancel file.request file.accept file.list file.listing tunnel.open tunnel.opened tunnel.data tunnel.close transfer_id name size
hash chunk_size purpose dest_path tunnel_id stream_id remote_host remote_port path accepted received_bytes phc expira_ms
control_allowed fallos last_failure_ms version url bytes firma""".split()))
EXTRA = ['$argon2id$v=19$', 'm=', ',t=', ',p=', ',k=', 'a=max-message-size:', 'a=fingerprint:', 'sha-256 ', 'a=ssrc:', 'a=ssrc-group:FID ',
         'a=msid:', 'a=msid-semantic: WMS', 'm=video ', 'm=application ', '\r\n', 'null', 'true', 'false', '\\u0000', '\\ud83d', 'descargas', 'parcial',
         'CON', 'PRN', 'AUX', 'NUL', 'COM1', 'LPT9', '..', '\\', '18446744073709551616', '-9223372036854775809', '1e400']

def escape(word):
    out = ""
    for b in word.encode():
        c = chr(b)
        out += "\\\\" if c == "\\" else '\\"' if c == '"' else c if 32 <= b < 127 else f"\\x{b:02X}"
    return out

def main():
    for target, items in seeds().items():
        d = os.path.join(ROOT, "corpus", target)
        os.makedirs(d, exist_ok=True)
        for i, item in enumerate(items):
            data = item if isinstance(item, bytes) else item.encode()
            with open(os.path.join(d, f"seed-{i:02d}"), "wb") as f:
                f.write(data)
    with open(os.path.join(ROOT, "quelto.dict"), "w") as f:
        f.write("# Keys, types and texts of the protocol, for every fuzz target.\n")
        for w in DICT + EXTRA:
            f.write('"' + escape(w) + '"\n')

if __name__ == "__main__":
    main()
