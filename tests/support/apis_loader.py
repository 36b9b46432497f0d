"""Imports `apis` for its tests.

Until every prompt builder `apis` imports exists in `components`, the missing ones are bound to stand-ins that
refuse to run, so that the operations whose builders exist can be tested. No stand-in is bound for a name
that `components` defines.
"""

import importlib

from kesmo_agent_backend.optimizer import components

_PENDING_BUILDERS = (
    "_build_memory_compaction_prompt",
    "_build_optimization_report_prompt",
    "_build_regression_target_selection_prompt",
    "_build_review_anchor_prompt",
    "_build_review_regression_prompt",
)


def _stand_in(name):
    def builder(*args, **kwargs):
        raise NotImplementedError(f"{name} is not built yet")

    builder.__name__ = name
    return builder


def load_apis():
    for name in _PENDING_BUILDERS:
        if not hasattr(components, name):
            setattr(components, name, _stand_in(name))
    return importlib.import_module("kesmo_agent_backend.optimizer.apis")
