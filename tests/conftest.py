import os
import sys

# The package under test: the development build (src/) or the sanitizer build's own tree.
_root = os.environ.get("KESMO_PKG_ROOT") or os.path.join(os.path.dirname(os.path.dirname(__file__)), "src")
sys.path.insert(0, os.path.abspath(_root))
sys.path.insert(0, os.path.dirname(__file__))
# The scripted model service, shared with the main job's offline demo.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "scripts"))

# Shared fixtures (the scripted model service, the canaries of the sandbox tests, the kernel emulator).
pytest_plugins = ["support.model_service", "support.canaries", "support.emulation"]
