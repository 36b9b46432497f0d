"""Optimizer of the agent back end.

The modules `schemas`, `components`, `apis` and `utils` of this package are compiled extension modules.
"""
