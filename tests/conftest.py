import os
import sys

# The package under test: the development build (src/) or the sanitizer build's own tree.
_root = os.environ.get("KESMO_PKG_ROOT") or os.path.join(os.path.dirname(os.path.dirname(__file__)), "src")
sys.path.insert(0, os.path.abspath(_root))
sys.path.insert(0, os.path.dirname(__file__))
# The scripted model service, shared with the main job's offline demo.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "scripts"))

# The suite's SysV objects live in an IPC namespace of its own where it may make one (as root; the main thread,
# which starts the children that the sandbox tests watch): objects that other jobs of the machine make or remove
# are then out of its view.
if os.geteuid() == 0:
    try:
        os.unshare(os.CLONE_NEWIPC)
    except OSError:
        pass

# Shared fixtures (the scripted model service, the canaries of the sandbox tests, the kernel emulator).
pytest_plugins = ["support.model_service", "support.canaries", "support.emulation"]
