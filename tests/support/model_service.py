"""The tests' side of the scripted model service (scripts/scripted_model_service.py): its reply builders,
re-exported, and the `model_service` fixture.

    def test_x(model_service):
        model_service.script(shell_call(["ls"]), message("done"))
        ...
"""

from __future__ import annotations

import pytest

from scripted_model_service import (  # noqa: F401 (re-exported for the tests)
    HttpError,
    ModelService,
    apply_patch_call,
    create_file,
    delete_file,
    http_error,
    message,
    sdk_environment,
    shell_call,
    update_file,
)


@pytest.fixture
def model_service(monkeypatch: pytest.MonkeyPatch):
    """A fresh scripted model service, with the environment pointing the SDK at it for the test."""
    service = ModelService()
    for name, value in sdk_environment(service).items():
        if value is None:
            monkeypatch.delenv(name, raising=False)
        else:
            monkeypatch.setenv(name, value)
    try:
        yield service
    finally:
        service.close()
