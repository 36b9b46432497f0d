"""A scripted model service: speaks the Responses API on 127.0.0.1.

A test (or the offline demo of the main job) scripts the replies that the model gives, one per model request,
in order; the real Agents SDK then talks to this service instead of the network and runs our tools for real.
Every request body is recorded so that a test can assert what the SDK sent.

    def test_x(model_service):
        model_service.script(
            shell_call(["ls", "cat a.txt"], timeout_ms=5000),
            message("done"),
        )
        result = asyncio.run(Runner.run(agent, input="go"))
        (output,) = model_service.input_items("shell_call_output")
        assert output["output"][0]["stdout"] == ...

Each argument of `script` is one reply: one output item, a list of items (several calls in one turn) or an
`http_error(...)`. `sdk_environment(service)` gives the environment that points the SDK at the service
(`OPENAI_BASE_URL`, a dummy `OPENAI_API_KEY`, tracing off, no proxies); the tests' `model_service` fixture
sets it for one test and restores it afterwards.
"""

from __future__ import annotations

import itertools
import json
import threading
from dataclasses import dataclass
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any

_ids = itertools.count(1)


def _next_id(prefix: str) -> str:
    return f"{prefix}_{next(_ids):06d}"


# ---- reply items ------------------------------------------------------------------------------------------


def message(text: str) -> dict[str, Any]:
    """An assistant message; the last one of a run becomes `result.final_output`."""
    return {
        "type": "message",
        "id": _next_id("msg"),
        "role": "assistant",
        "status": "completed",
        "content": [{"type": "output_text", "text": text, "annotations": []}],
    }


def shell_call(
    commands: list[str] | str, timeout_ms: int | None = None, *, call_id: str | None = None
) -> dict[str, Any]:
    """A call of the shell tool with the given command texts (run in order by the executor)."""
    if isinstance(commands, str):
        commands = [commands]
    return {
        "type": "shell_call",
        "id": _next_id("sh"),
        "call_id": call_id or _next_id("call"),
        "status": "completed",
        "action": {"commands": list(commands), "timeout_ms": timeout_ms, "max_output_length": None},
    }


def apply_patch_call(kind: str, path: str, diff: str | None = None, *, call_id: str | None = None) -> dict:
    """A call of the apply-patch tool; `kind` is "create_file", "update_file" or "delete_file"."""
    if kind not in ("create_file", "update_file", "delete_file"):
        raise ValueError(f"unknown patch operation {kind!r}")
    operation: dict[str, Any] = {"type": kind, "path": path}
    if kind != "delete_file" or diff is not None:
        operation["diff"] = diff
    return {
        "type": "apply_patch_call",
        "id": _next_id("ap"),
        "call_id": call_id or _next_id("call"),
        "status": "completed",
        "operation": operation,
    }


def create_file(path: str, diff: str) -> dict:
    return apply_patch_call("create_file", path, diff)


def update_file(path: str, diff: str) -> dict:
    return apply_patch_call("update_file", path, diff)


def delete_file(path: str) -> dict:
    return apply_patch_call("delete_file", path)


@dataclass(frozen=True)
class HttpError:
    status: int
    message: str


def http_error(status: int = 400, message: str = "scripted error") -> HttpError:
    """An error reply. Use a 4xx status: the client retries 429 and 5xx with back-off."""
    if not 400 <= status < 500 or status == 429:
        raise ValueError("script a 4xx status other than 429 (the client retries the others)")
    return HttpError(status, message)


# ---- the service ------------------------------------------------------------------------------------------


class ModelService:
    """The service on 127.0.0.1 (ephemeral port, own thread). Use it through the `model_service` fixture."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._replies: list[Any] = []
        self.requests: list[dict[str, Any]] = []  # JSON bodies of the POSTs to /v1/responses, in order
        self.unexpected: list[str] = []  # requests the script did not foresee (wrong path, script exhausted)
        self._server = ThreadingHTTPServer(("127.0.0.1", 0), _handler_for(self))
        self._server.daemon_threads = True
        self._thread = threading.Thread(
            target=self._server.serve_forever,
            kwargs={"poll_interval": 0.05},
            name="model-service",
            daemon=True,
        )
        self._thread.start()

    @property
    def base_url(self) -> str:
        host, port = self._server.server_address[:2]
        return f"http://{host}:{port}/v1"

    def script(self, *replies: Any) -> ModelService:
        """Appends replies, one per model request: an item, a list of items, or `http_error(...)`."""
        for reply in replies:
            if not isinstance(reply, (dict, list, HttpError)):
                raise TypeError(f"not a reply: {reply!r}")
        with self._lock:
            self._replies.extend(replies)
        return self

    @property
    def remaining(self) -> int:
        """Scripted replies not yet consumed."""
        with self._lock:
            return len(self._replies)

    def input_items(self, item_type: str, request: int = -1) -> list[dict[str, Any]]:
        """The input items of one recorded request (the last by default) that have the given `type`, e.g.
        "shell_call_output" or "apply_patch_call_output": what the SDK sent back from our tools."""
        items = self.requests[request]["input"]
        return [item for item in items if isinstance(item, dict) and item.get("type") == item_type]

    def close(self) -> None:
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(timeout=5)

    # Called on the server thread.
    def _answer(self, path: str, body: bytes) -> tuple[int, dict[str, Any]]:
        if path.rstrip("/") != "/v1/responses":
            with self._lock:
                self.unexpected.append(f"POST {path}")
            return 404, _error_body(f"no such endpoint: {path}")
        try:
            request = json.loads(body)
        except ValueError:
            return 400, _error_body("request body is not JSON")
        with self._lock:
            self.requests.append(request)
            if not self._replies:
                self.unexpected.append("request after the script ran out")
                return 400, _error_body("the scripted model service has no reply left")
            reply = self._replies.pop(0)
        if isinstance(reply, HttpError):
            return reply.status, _error_body(reply.message)
        items = reply if isinstance(reply, list) else [reply]
        return 200, {
            "id": _next_id("resp"),
            "object": "response",
            "created_at": 1700000000,
            "model": request.get("model", ""),
            "status": "completed",
            "output": items,
            "parallel_tool_calls": True,
            "tool_choice": "auto",
            "tools": [],
            "usage": None,
        }


def _error_body(message: str) -> dict[str, Any]:
    return {"error": {"message": message, "type": "invalid_request_error", "param": None, "code": None}}


def _handler_for(service: ModelService) -> type[BaseHTTPRequestHandler]:
    class Handler(BaseHTTPRequestHandler):
        # HTTP/1.0: one request per connection, so no pooled connection outlives a test's event loop.
        protocol_version = "HTTP/1.0"

        def do_POST(self) -> None:  # noqa: N802 (the handler protocol's name)
            length = int(self.headers.get("Content-Length") or 0)
            status, payload = service._answer(self.path, self.rfile.read(length))
            data = json.dumps(payload).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self) -> None:  # noqa: N802
            with service._lock:
                service.unexpected.append(f"GET {self.path}")
            self.send_error(404)

        def log_message(self, format: str, *args: Any) -> None:  # noqa: A002 (silence the access log)
            pass

    return Handler


_PROXY_VARIABLES = ("http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY")


def sdk_environment(service: ModelService) -> dict[str, str | None]:
    """The environment variables that point the Agents SDK at `service` (None: unset the variable)."""
    env: dict[str, str | None] = {
        "OPENAI_BASE_URL": service.base_url,
        "OPENAI_API_KEY": "sk-test-not-a-real-key",
        "OPENAI_AGENTS_DISABLE_TRACING": "1",
        "NO_PROXY": "127.0.0.1",
    }
    env.update(dict.fromkeys(_PROXY_VARIABLES))
    return env
