"""Validation throughput of the read-only shell grammar on a mix of typical agent commands, as a ratio against
`shlex.split` of the same texts in the same process. Validation does more than splitting (operators, the
allow-list, option and path checks with the file system): the aim is to be at least 5x faster anyway.

Run: .venv/bin/python bench/bench_shell_validation.py   (prints only)
"""

import os
import pathlib
import shlex
import tempfile

from _common import best_of  # noqa: E402  (puts the package on the path)

from kesmo_agent_backend.optimizer import components as c  # noqa: E402

COMMANDS = [
    "ls -la",
    "rg -n 'def main' src",
    "cat src/app.py | head -n 50",
    "grep -rn 'TODO' src",
    "find . -name '*.py' -not -path './.git/*'",
    "sed -n '1,80p' src/app.py",
    "cd src && ls",
    "wc -l src/app.py src/util.py",
    'for f in src/app.py src/util.py; do wc -l "$f"; done',
    "ls src | xargs -I{} wc -l src/{}",
    "head -n 20 README.md && tail -n 5 README.md",
    "rg --files | sort | head -n 100",
    "grep -n 'import' src/app.py | sort | uniq",
    "cat /etc/passwd",
]


def main():
    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp).resolve()
        (root / "src").mkdir()
        for name in ("src/app.py", "src/util.py", "README.md"):
            (root / name).write_text("x\n")

        tokenize = c._tokenize_shell_command
        validate = c._validate_tokenized_read_only_command
        loop = c._validate_simple_for_loop

        def ours():
            for cmd in COMMANDS:
                if cmd.startswith("for "):
                    loop(cmd, workspace_root=root)
                else:
                    validate(tokenize(cmd), current_dir=root, workspace_root=root, allow_and=True)

        def baseline():
            for cmd in COMMANDS:
                shlex.split(cmd)

        def tokens_only():
            for cmd in COMMANDS:
                tokenize(cmd)

        t_ours, _ = best_of(ours, repeat=5, loops=2000)
        t_base, _ = best_of(baseline, repeat=5, loops=2000)
        t_tok, _ = best_of(tokens_only, repeat=5, loops=2000)
        probe = str(root / "src" / "app.py")
        t_lstat, _ = best_of(lambda: os.lstat(probe), repeat=5, loops=20000)
        per = len(COMMANDS) * 2000
        print(f"commands per round: {len(COMMANDS)}")
        print(f"validation (tokenize + validate): {t_ours / per * 1e6:8.2f} us/command")
        print(f"shlex.split:                      {t_base / per * 1e6:8.2f} us/command")
        print(f"tokenizing alone:                 {t_tok / per * 1e6:8.2f} us/command")
        print(f"ratio (shlex.split / validation): {t_base / t_ours:8.2f}x")
        print(f"ratio (shlex.split / tokenizing): {t_base / t_tok:8.2f}x")
        print(f"os.lstat, for scale:              {t_lstat / 20000 * 1e6:8.2f} us/call")
        print("(validation resolves every word that can name a path, relative ones too: one lstat per path")
        print(" component not yet seen in the same call, about 1.5 per command of this mix; the system call")
        print(" bounds the ratio, not the tokenizer)")


if __name__ == "__main__":
    main()
