#!/usr/bin/env python3
"""A relay that breaks the WebSocket rules on purpose, for tests.

The development relay is built on Beast, which cannot be made to send a
malformed frame. This one completes the TLS and WebSocket opening handshakes
honestly, and then writes whatever raw bytes the command line gives it for
that connection: oversized length fields, reserved bits, unknown opcodes,
masked frames, bad close codes, floods. It never closes a connection itself;
it reads what the client sends until the client goes.

usage: hostile_relay.py --cert PEM --key PEM [--port N] [--case KEY=ITEMS]... [--stall-upgrade ROLE]...

--stall-upgrade ROLE: connections of that role ("agent", "adb-agent",
"adb-client") get their TLS handshake and their opening request read, and
then no answer at all; the relay reads on until the client goes.

KEY picks the connections a case applies to: the "deviceId" of an agent
connection or the "port" (or "grant") of an adb-client connection. adb-agent connections
and connections without a case get nothing after the handshake.

ITEMS, comma-separated, played in order:
  HEX          these bytes
  HEX*N        these bytes N times
  zeros:N      N zero bytes (a large payload without a large command line)
  wait         until the client has sent one text or binary message
  pause:MS     MS milliseconds
  mute         stop reading for good: the client's close frame and TLS
               close_notify go unanswered, and the connection stays open

One JSON event per line on stdout:
  {"event":"listening","port":N}
  {"event":"open","id":N,"role":"...","key":"..."}
  {"event":"frame","id":N,"opcode":N,"size":N[,"code":N]}   (code: of a close frame)
  {"event":"sent","id":N} / {"event":"send-failed","id":N,"detail":"..."}
  {"event":"muted","id":N}
  {"event":"stalled","id":N,"role":"..."}
  {"event":"closed","id":N,"how":"eof"|"error","detail":"..."}
  {"event":"tls-failed","detail":"..."}
"""

import argparse
import asyncio
import base64
import hashlib
import itertools
import json
import ssl
import struct
import sys
import urllib.parse

WEBSOCKET_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
HEAD_LIMIT = 16 * 1024
CHUNK = 1 << 20


def emit(**event):
    sys.stdout.write(json.dumps(event, separators=(",", ":")) + "\n")
    sys.stdout.flush()


def parse_items(text):
    items = []
    for word in text.split(","):
        if word in ("wait", "mute"):
            items.append((word, None))
        elif word.startswith("pause:"):
            items.append(("pause", int(word[6:]) / 1000.0))
        elif word.startswith("zeros:"):
            items.append(("zeros", int(word[6:])))
        else:
            hex_part, _, times = word.partition("*")
            items.append(("bytes", (bytes.fromhex(hex_part), int(times) if times else 1)))
    return items


def parse_cases(pairs):
    cases = {}
    for pair in pairs:
        key, sep, items = pair.partition("=")
        if not sep:
            raise SystemExit("--case wants KEY=ITEMS, got " + pair)
        cases[key] = parse_items(items)
    return cases


async def read_head(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    if len(head) > HEAD_LIMIT:
        raise ValueError("request head too long")
    lines = head.decode("latin-1").split("\r\n")
    method, target, _ = lines[0].split(" ", 2)
    headers = {}
    for line in lines[1:]:
        if ":" in line:
            name, value = line.split(":", 1)
            headers[name.strip().lower()] = value.strip()
    return method, target, headers


def accept_key(client_key):
    digest = hashlib.sha1(client_key.encode("ascii") + WEBSOCKET_GUID).digest()
    return base64.b64encode(digest).decode("ascii")


async def read_frames(reader, conn_id, got_message):
    """Reads the client's frames until it goes; returns how it went."""
    try:
        while True:
            first, second = await reader.readexactly(2)
            opcode = first & 0x0F
            size = second & 0x7F
            if size == 126:
                (size,) = struct.unpack("!H", await reader.readexactly(2))
            elif size == 127:
                (size,) = struct.unpack("!Q", await reader.readexactly(8))
            mask = await reader.readexactly(4) if second & 0x80 else b"\0\0\0\0"
            payload = await reader.readexactly(size)
            event = {"id": conn_id, "opcode": opcode, "size": size}
            if opcode == 0x8 and size >= 2:
                unmasked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload[:2]))
                event["code"] = struct.unpack("!H", unmasked)[0]
            emit(event="frame", **event)
            if opcode in (0x1, 0x2):
                got_message.set()
    except asyncio.IncompleteReadError:
        return {"how": "eof", "detail": ""}
    except (ConnectionError, ssl.SSLError, OSError) as error:
        return {"how": "error", "detail": str(error)}


async def play(items, writer, got_message, conn_id):
    for kind, value in items:
        if kind == "wait":
            await got_message.wait()
        elif kind == "mute":
            writer.transport.pause_reading()
            emit(event="muted", id=conn_id)
        elif kind == "pause":
            await asyncio.sleep(value)
        elif kind == "zeros":
            left = value
            while left > 0:
                writer.write(bytes(min(left, CHUNK)))
                left -= min(left, CHUNK)
                await writer.drain()
        else:
            data, times = value
            for _ in range(times):
                writer.write(data)
                if writer.transport.get_write_buffer_size() > CHUNK:
                    await writer.drain()
        await writer.drain()


async def read_until_gone(reader):
    try:
        while await reader.read(65536):
            pass
        return {"how": "eof", "detail": ""}
    except (ConnectionError, ssl.SSLError, OSError) as error:
        return {"how": "error", "detail": str(error)}


class Relay:
    def __init__(self, cases, stalled_roles):
        self.cases = cases
        self.stalled_roles = stalled_roles
        self.ids = itertools.count(1)

    async def serve(self, reader, writer):
        conn_id = next(self.ids)
        try:
            method, target, headers = await read_head(reader)
        except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, ValueError, ConnectionError,
                ssl.SSLError) as error:
            emit(event="closed", id=conn_id, how="error", detail="no opening request: " + str(error))
            writer.close()
            return
        query = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(target).query))
        role = query.get("role", "")
        key = (query.get("deviceId") if role == "agent"
               else (query.get("port") or query.get("grant")) if role == "adb-client" else None)
        if role in self.stalled_roles:
            emit(event="stalled", id=conn_id, role=role)
            ended = await read_until_gone(reader)
            emit(event="closed", id=conn_id, **ended)
            writer.close()
            return
        emit(event="open", id=conn_id, role=role, key=key or "")

        writer.write(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Accept: " + accept_key(headers.get("sec-websocket-key", "")) +
                      "\r\n\r\n").encode("ascii"))
        got_message = asyncio.Event()
        reading = asyncio.create_task(read_frames(reader, conn_id, got_message))
        try:
            await writer.drain()
            if key is not None and key in self.cases:
                await play(self.cases[key], writer, got_message, conn_id)
                emit(event="sent", id=conn_id)
        except (ConnectionError, ssl.SSLError, OSError) as error:
            emit(event="send-failed", id=conn_id, detail=str(error))
        ended = await reading
        emit(event="closed", id=conn_id, **ended)
        writer.close()


async def main():
    parser = argparse.ArgumentParser(description="A relay that sends malformed WebSocket frames.")
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--case", action="append", default=[], metavar="KEY=ITEMS")
    parser.add_argument("--stall-upgrade", action="append", default=[], metavar="ROLE")
    args = parser.parse_args()

    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(args.cert, args.key)
    relay = Relay(parse_cases(args.case), set(args.stall_upgrade))

    def on_error(loop, context):
        error = context.get("exception")
        if isinstance(error, (ssl.SSLError, ConnectionError)):
            emit(event="tls-failed", detail=str(error))
        else:
            loop.default_exception_handler(context)

    asyncio.get_running_loop().set_exception_handler(on_error)
    server = await asyncio.start_server(relay.serve, "127.0.0.1", args.port, ssl=tls, limit=HEAD_LIMIT * 2)
    emit(event="listening", port=server.sockets[0].getsockname()[1])
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
