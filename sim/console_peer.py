#!/usr/bin/python3
"""The operator's console for the virtual lane and the tests: an independent WebRTC peer
(aiortc) that calls the lane, sends a tone and measures what it hears.

It sends one non-trickle offer (host candidates only, no STUN or TURN server: nothing
leaves the test network). With --url the offer goes to the lane's signalling route;
otherwise it is printed as {"offer": BASE64} and the answer is read from standard input as
{"answer": BASE64}. Afterwards it reads commands, one per line, and answers each with one
JSON line:
  stats SECONDS   level and frequency of the last SECONDS of received audio, with the
                  counts of SRTP datagrams, decrypted RTP packets and Opus packets received
  tone HZ PEAK    change the tone sent (0 0: silence)
  hangup          close the connection gracefully (DTLS close) and exit
Events are printed as {"event": ...} lines. The received RTP payloads are decoded with
libopus here: aiortc 1.4 cannot decode 10 ms Opus frames itself.
"""
import argparse
import asyncio
import base64
import ctypes
import fractions
import json
import math
import sys
import time
import urllib.request

import aioice
import av
from aiortc import MediaStreamTrack, RTCConfiguration, RTCPeerConnection, RTCSessionDescription
from aiortc.rtcdtlstransport import RTCDtlsTransport
from aiortc.rtcrtpreceiver import RTCRtpReceiver

RATE = 48000
FRAME = 960  # 20 ms


def say(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


class Opus:
    def __init__(self):
        self.lib = ctypes.CDLL("libopus.so.0")
        self.lib.opus_decoder_create.restype = ctypes.c_void_p
        err = ctypes.c_int(0)
        self.dec = self.lib.opus_decoder_create(RATE, 1, ctypes.byref(err))
        self.buf = (ctypes.c_int16 * 5760)()

    def decode(self, payload):
        n = self.lib.opus_decode(ctypes.c_void_p(self.dec), payload, len(payload), self.buf, 5760, 0)
        return list(self.buf[:n]) if n > 0 else []


class Received:
    """Decoded audio of the incoming Opus stream, stamped with arrival time."""

    def __init__(self):
        self.opus = Opus()
        self.chunks = []  # (monotonic time, samples)
        self.packets = 0  # Opus packets that reached the receiver
        # Where packets that never reach it are lost: SRTP datagrams off the wire, RTP
        # packets once decrypted, and the payload type and SSRC of the last of those.
        self.srtp = 0
        self.rtp = 0
        self.last_rtp = None

    def add(self, payload):
        self.packets += 1
        pcm = self.opus.decode(payload)
        if pcm:
            self.chunks.append((time.monotonic(), pcm))
            cutoff = time.monotonic() - 10
            while self.chunks and self.chunks[0][0] < cutoff:
                self.chunks.pop(0)

    def stats(self, seconds):
        cutoff = time.monotonic() - seconds
        samples = [s for t, c in self.chunks if t >= cutoff for s in c]
        return measure(samples) | {"packets": self.packets, "srtp": self.srtp, "rtp": self.rtp,
                                   "last_rtp": self.last_rtp}


def measure(samples):
    if not samples:
        return {"rms": 0.0, "hz": 0.0, "peak": 0}
    peak = max(abs(s) for s in samples)
    rms = math.sqrt(sum(s * s for s in samples) / len(samples))
    band = max(50, peak // 10)
    crossings, low, first, last = 0, samples[0] < -band, 0, 0
    for i, s in enumerate(samples):
        if s < -band:
            low = True
        elif low and s > band:
            low = False
            if crossings == 0:
                first = i
            last = i
            crossings += 1
    hz = (crossings - 1) * RATE / (last - first) if crossings >= 2 and last > first else 0.0
    return {"rms": rms, "hz": hz, "peak": peak}


class Tone(MediaStreamTrack):
    kind = "audio"

    def __init__(self, hz, peak):
        super().__init__()
        self.hz, self.peak = hz, peak
        self.phase = 0.0
        self.pts = 0
        self.start = None

    async def recv(self):
        if self.start is None:
            self.start = time.monotonic()
        wait = self.start + self.pts / RATE - time.monotonic()
        if wait > 0:
            await asyncio.sleep(wait)
        step = 2 * math.pi * self.hz / RATE
        data = bytearray()
        for _ in range(FRAME):
            v = int(self.peak * math.sin(self.phase))
            self.phase = (self.phase + step) % (2 * math.pi)
            data += v.to_bytes(2, "little", signed=True)
        frame = av.AudioFrame(format="s16", layout="mono", samples=FRAME)
        frame.planes[0].update(bytes(data))
        frame.sample_rate = RATE
        frame.pts = self.pts
        frame.time_base = fractions.Fraction(1, RATE)
        self.pts += FRAME
        return frame


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--url", help="signalling route of the lane (http://host:port/api/v1/intercom/signaling)")
    ap.add_argument("--token", default="", help="command token of the lane, when it asks for one")
    ap.add_argument("--tone", type=float, default=440.0)
    ap.add_argument("--peak", type=int, default=600)
    args = ap.parse_args()

    received = Received()
    original = RTCRtpReceiver._handle_rtp_packet

    async def handle(self, packet, arrival_time_ms):
        if self._RTCRtpReceiver__codecs.get(packet.payload_type) is not None and \
                self._RTCRtpReceiver__codecs[packet.payload_type].mimeType.lower() == "audio/opus":
            received.add(packet.payload)
            return
        await original(self, packet, arrival_time_ms)

    RTCRtpReceiver._handle_rtp_packet = handle

    original_recv = aioice.Connection.recv

    async def recv(self):
        data = await original_recv(self)
        # RTP (not RTCP: packet types 192..223 in the second byte) off the wire.
        if data and 127 < data[0] < 192 and not 192 <= data[1] <= 223:
            received.srtp += 1
        return data

    aioice.Connection.recv = recv
    original_rtp = RTCDtlsTransport._handle_rtp_data

    async def rtp_data(self, data, arrival_time_ms):
        received.rtp += 1
        if len(data) >= 12:
            received.last_rtp = {"pt": data[1] & 0x7F, "ssrc": int.from_bytes(data[8:12], "big")}
        await original_rtp(self, data, arrival_time_ms)

    RTCDtlsTransport._handle_rtp_data = rtp_data

    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    tone = Tone(args.tone, args.peak)
    pc.addTrack(tone)

    @pc.on("connectionstatechange")
    async def on_state():
        say({"event": "connection", "state": pc.connectionState})

    await pc.setLocalDescription(await pc.createOffer())
    offer = base64.b64encode(pc.localDescription.sdp.encode()).decode()
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)

    if args.url:
        headers = {"Content-Type": "application/json"}
        if args.token:
            headers["Authorization"] = "Bearer " + args.token
        req = urllib.request.Request(args.url, data=json.dumps({"sdp": offer}).encode(), headers=headers)
        reply = await loop.run_in_executor(None, lambda: json.loads(urllib.request.urlopen(req, timeout=20).read()))
        say({"event": "reply", "code": reply.get("code"), "message": reply.get("message")})
        if not reply.get("sdp"):
            await pc.close()
            return
        answer = reply["sdp"]
    else:
        say({"offer": offer})
        line = await reader.readline()
        msg = json.loads(line or b"{}")
        if not msg.get("answer"):
            await pc.close()
            return
        answer = msg["answer"]
    await pc.setRemoteDescription(RTCSessionDescription(base64.b64decode(answer).decode(), "answer"))

    while True:
        line = await reader.readline()
        if not line:
            break
        cmd = line.decode().split()
        if not cmd:
            continue
        if cmd[0] == "stats":
            say(received.stats(float(cmd[1]) if len(cmd) > 1 else 1.0))
        elif cmd[0] == "tone":
            tone.hz, tone.peak = float(cmd[1]), int(cmd[2])
            say({"tone": tone.hz})
        elif cmd[0] == "hangup":
            break
    await pc.close()
    say({"closed": True})


if __name__ == "__main__":
    asyncio.run(main())
