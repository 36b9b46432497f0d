"""The offline demo of the main job: one explore turn on examples/explore.json with scripted model answers.

A stand-in model service on 127.0.0.1 replays the canned answers below, in the order the agents ask: the
structure analyst reads the code with the real read-only shell, the failure analyst and the planner answer
from the evidence (the planner after a search with the shell), and the editing agent reads the faulty file
and fixes it with the real patch editor. Everything but the model's answers is the real operation.
"""

from __future__ import annotations

import json
from pathlib import Path
from typing import Any

from scripted_model_service import ModelService, message, shell_call, update_file

INPUT = Path(__file__).resolve().parent.parent / "examples" / "explore.json"

BANNER = (
    "demo: one explore turn on examples/explore.json, offline and without a key.\n"
    "demo: the model's answers are SCRIPTED: a stand-in service on 127.0.0.1 replays canned answers;\n"
    "demo: the agents' shell commands and the patch editor run for real in a temporary workspace."
)

_STRUCTURE = {
    "summary": "Checkout assistant whose quote_order tool computes every total in agent/pricing.py.",
    "agent_identity": "checkout assistant",
    "active_runtime_path": "agent/main.py:handle -> quote_order -> agent/pricing.py:order_total",
    "active_path_basis": [
        "handle() is the harness entry point and calls quote_order()",
        "quote_order() takes its total from order_total()",
    ],
    "in_path_files_or_areas": ["agent/main.py", "agent/pricing.py"],
    "agent_core_paths": ["agent/pricing.py"],
    "runtime_boundary_paths": ["envs/checkout/"],
    "capability_bypass_risks": ["hard-coding the totals of the evaluation orders"],
    "allowed_solution_classes": ["correct the discount arithmetic"],
    "disallowed_solution_classes": ["special-casing evaluation orders"],
}

_FAILURE = {
    "diagnosed_issue_summary": (
        "order_total subtracts discount_percent from the subtotal as a dollar amount instead of taking that "
        "percentage off."
    ),
    "mechanism_class": "wrong_computation",
    "evidence_highlights": [
        "discounted_order: $250.00 with 10% off should be $225.00; the assistant answered $240.00 (250 - 10)",
        "loyalty_discount: $80.00 with 25% off should be $60.00; the assistant answered $55.00 (80 - 25)",
        "full_price_order passes: without a discount the arithmetic is right",
    ],
    "recommended_constraints": ["Fix the formula in the pricing code; do not special-case evaluation orders."],
}

_DIAGNOSIS = {
    "diagnosed_issue_summary": _FAILURE["diagnosed_issue_summary"],
    "intended_capability_or_user_expectation": "A discount of p takes p percent off the order's subtotal.",
    "capability_authenticity": "authentic_improvement",
    "authenticity_rationale": "The fix corrects the assistant's own pricing code on its real runtime path.",
    "chosen_plan": {
        "name": "percentage_discount",
        "change_scope": "code",
        "plan_summary": "Apply discount_percent in order_total as a percentage of the subtotal.",
        "rationale": "Both failing runs are off by exactly subtotal * p / 100 - p; the full-price run passes.",
        "targeted_environment_paths": ["envs/checkout/discounted_order", "envs/checkout/loyalty_discount"],
        "deferred_environment_paths": ["envs/checkout/full_price_order"],
        "target_selection_rationale": "The two discounted orders fail with the same arithmetic error.",
        "defer_rationale": "The full-price order already passes; it guards undiscounted totals.",
        "affected_files_or_areas": ["agent/pricing.py"],
        "requires_simulator_updates": False,
        "simulator_contract_change_kind": "none",
    },
    "anti_overfitting_rationale": "The general formula changes; no order or environment is special-cased.",
}

_PATCH = """@@ def order_total(items: list[LineItem], discount_percent: float = 0.0) -> float:
     subtotal = sum(item.unit_price * item.quantity for item in items)
-    return round(subtotal - discount_percent, 2)
+    return round(subtotal * (1 - discount_percent / 100), 2)
"""


def _answer(record: dict[str, Any]) -> dict[str, Any]:
    return message("```json\n" + json.dumps(record, indent=2) + "\n```")


def scripted_service() -> ModelService:
    """A running stand-in service holding the canned answers of one explore turn, in request order."""
    return ModelService().script(
        # structure analyst
        shell_call(["ls agent", "cat agent/main.py agent/pricing.py"]),
        _answer(_STRUCTURE),
        # failure analyst (web search only, which the script does not use)
        _answer(_FAILURE),
        # explore planner
        shell_call(["rg -n discount agent"]),
        _answer(_DIAGNOSIS),
        # editing agent
        shell_call(["cat agent/pricing.py"]),
        update_file("agent/pricing.py", _PATCH),
        message("order_total now takes discount_percent off the subtotal as a percentage instead of dollars."),
    )
