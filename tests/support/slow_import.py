"""`slow_import(name, first)`: the next import of module `name` calls `first()` as the module begins to execute
(the import system's own lock is not held then, only the module's), then runs the module as usual."""

import importlib.abc
import importlib.util
import sys


def slow_import(name, first):
    class Finder(importlib.abc.MetaPathFinder):
        def find_spec(self, fullname, path=None, target=None):
            if fullname != name:
                return None
            sys.meta_path.remove(self)
            spec = importlib.util.find_spec(fullname)
            real = spec.loader

            class Loader(importlib.abc.Loader):
                def create_module(self, spec):
                    return real.create_module(spec)

                def exec_module(self, module):
                    first()
                    real.exec_module(module)

            spec.loader = Loader()
            return spec

    sys.meta_path.insert(0, Finder())
