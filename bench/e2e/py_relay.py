#!/usr/bin/python3
"""A job relay written as a peer agent in Python would write it, as a reference for the
end-to-end benchmark: one asyncio loop, the websockets client to the coordinator, asyncio
streams to the backend.

    /usr/bin/python3 bench/e2e/py_relay.py COORDINATOR_PORT BACKEND_PORT

It connects to ws://127.0.0.1:COORDINATOR_PORT/node/ws (no hello or registration: the
benchmark's coordinator sends jobs to any connection). For every inference_request it POSTs
request_json to http://127.0.0.1:BACKEND_PORT/v1/chat/completions, and sends each "data:"
payload of the event stream as an inference_chunk, then inference_done after "[DONE]"
(inference_error if the stream ends without it).
"""
import asyncio
import json
import sys

import websockets


def data_value(line):
    """The value of a "data:" line, without the one space that may follow the colon."""
    value = line[5:]
    return value[1:] if value.startswith(b" ") else value


async def stream_job(ws, port, job_id, body):
    writer = None
    try:
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        data = body.encode()
        writer.write(f"POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                     f"Content-Type: application/json\r\nAccept: text/event-stream\r\n"
                     f"Content-Length: {len(data)}\r\n\r\n".encode() + data)
        await writer.drain()
        head = await reader.readuntil(b"\r\n\r\n")
        if not head.startswith(b"HTTP/1.1 200"):
            raise RuntimeError(f"backend answered {head[:40]!r}")
        pending = b""
        while True:
            size = int((await reader.readline()).split(b";")[0], 16)
            if size == 0:
                break
            pending += (await reader.readexactly(size + 2))[:-2]
            while (cut := pending.find(b"\n\n")) >= 0:
                event, pending = pending[:cut], pending[cut + 2:]
                payload = b"\n".join(data_value(line) for line in event.split(b"\n") if line.startswith(b"data:")).decode()
                if payload == "[DONE]":
                    await ws.send(json.dumps({"type": "inference_done", "job_id": job_id}))
                    return
                await ws.send(json.dumps({"type": "inference_chunk", "job_id": job_id, "data": payload}))
        raise RuntimeError("backend stream ended before [DONE]")
    except (OSError, ValueError, RuntimeError, asyncio.IncompleteReadError) as e:
        await ws.send(json.dumps({"type": "inference_error", "job_id": job_id, "message": str(e)}))
    finally:
        if writer is not None:
            writer.close()


async def relay(coordinator_port, backend_port):
    tasks = set()
    async with websockets.connect(f"ws://127.0.0.1:{coordinator_port}/node/ws", compression=None,
                                  max_size=None, ping_interval=None) as ws:
        async for message in ws:
            msg = json.loads(message)
            if msg.get("type") == "inference_request":
                task = asyncio.create_task(stream_job(ws, backend_port, msg["job_id"], msg["request_json"]))
                tasks.add(task)
                task.add_done_callback(tasks.discard)


def main():
    if len(sys.argv) != 3:
        print("usage: py_relay.py COORDINATOR_PORT BACKEND_PORT", file=sys.stderr)
        return 2
    try:
        asyncio.run(relay(int(sys.argv[1]), int(sys.argv[2])))
    except websockets.ConnectionClosed:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
