"""Sample cargo/go/bazel logs for the rust_go and bazel token figures and tests.

    python3 bench/make_rust_go_samples.py OUT_DIR     # writes cargo_workspace.log (about 1 MiB)

The generator is seeded: the same file on every run.
"""
import pathlib
import random
import sys

CRATES = ["serde", "tokio", "hyper", "rand", "regex", "syn", "quote", "proc-macro2", "libc", "memchr",
          "bytes", "futures", "mio", "log", "itertools", "anyhow", "thiserror", "clap", "tracing", "smallvec"]
WARNINGS = [
    ("unused variable: `{v}`", "let {v} = compute();", "^^^^ help: if this is intentional, prefix it with an "
     "underscore: `_{v}`", "`#[warn(unused_variables)]` on by default"),
    ("unused import: `std::collections::{v}`", "use std::collections::{v};", "^^^^^^^^^^^^^^^^^^^^^^^^",
     "`#[warn(unused_imports)]` on by default"),
    ("variable does not need to be mutable", "let mut {v} = Vec::new();", "----^^^^^^^\n  |         |\n  |"
     "         help: remove this `mut`", "`#[warn(unused_mut)]` on by default"),
]
ERRORS = [
    ("E0308", "mismatched types", "^^^^^^^^^^^^ expected `u32`, found `usize`"),
    ("E0425", "cannot find value `{v}` in this scope", "^^^^ not found in this scope"),
    ("E0599", "no method named `frobnicate` found for struct `{V}` in the current scope", "^^^^^^^^^^ method not found"),
    ("E0382", "borrow of moved value: `{v}`", "^^^^ value borrowed here after move"),
]


def word(rng):
    return rng.choice(["config", "buffer", "handle", "state", "entry", "value", "index", "parser", "reader", "cache"])


def src_path(rng, member):
    return f"crates/{member}/src/{rng.choice(['lib', 'main', 'parser', 'io', 'net/client', 'util/mod'])}.rs"


def diag_block(rng, member, head, snippet, label, note=None):
    line_no = rng.randint(3, 400)
    col = rng.randint(1, 40)
    gutter = " " * len(str(line_no))
    out = [head, f"{gutter}--> {src_path(rng, member)}:{line_no}:{col}", f"{gutter} |",
           f"{line_no} |     {snippet}", f"{gutter} |     {label}"]
    if note:
        out += [f"{gutter} |", f"{gutter} = note: {note}"]
    out.append("")
    return out


def build(rng, members):
    lines = []
    n = rng.randint(150, 400)
    for i in range(n):
        crate = rng.choice(CRATES) + ("" if i < len(CRATES) else f"-{i}")
        lines.append(f"   Compiling {crate} v{rng.randint(0, 3)}.{rng.randint(0, 30)}.{rng.randint(0, 9)}")
    for member in members:
        lines.append(f"   Compiling {member} v0.1.0 (/home/dev/workspace/crates/{member})")
    for _ in range(rng.randint(20, 60)):
        msg, snippet, label, note = rng.choice(WARNINGS)
        v = word(rng)
        lines += diag_block(rng, rng.choice(members), "warning: " + msg.format(v=v), snippet.format(v=v),
                            label.format(v=v), note)
    if rng.random() < 0.5:
        errs = []
        for _ in range(rng.randint(3, 12)):
            code, msg, label = rng.choice(ERRORS[: rng.randint(1, len(ERRORS))])
            v = word(rng)
            errs += diag_block(rng, rng.choice(members), f"error[{code}]: " + msg.format(v=v, V=v.title()),
                               f"let x = {v}.len();", label)
        lines += errs
        lines += [f"error: could not compile `{rng.choice(members)}` due to previous errors",
                  "For more information about an error, try `rustc --explain E0308`.", ""]
    else:
        lines.append(f"warning: `{rng.choice(members)}` (lib) generated {rng.randint(2, 40)} warnings")
        lines.append(f"    Finished dev [unoptimized + debuginfo] target(s) in {rng.randint(5, 200)}.{rng.randint(0, 99)}s")
    return lines


def test_run(rng, members):
    member = rng.choice(members)
    n = rng.randint(30, 120)
    lines = [f"     Running unittests src/lib.rs (target/debug/deps/{member}-{rng.getrandbits(64):016x})", "",
             f"running {n} tests"]
    failed = []
    for i in range(n):
        name = f"{word(rng)}::tests::{word(rng)}_{i}"
        verdict = "ok" if rng.random() > 0.03 else "FAILED"
        if verdict == "FAILED":
            failed.append(name)
        lines.append(f"test {name} ... {verdict}")
    lines.append("")
    if failed:
        lines.append("failures:")
        lines.append("")
        for name in failed:
            lines += [f"---- {name} stdout ----",
                      f"thread '{name}' panicked at crates/{member}/src/lib.rs:{rng.randint(1, 300)}:5:",
                      "assertion `left == right` failed", "  left: 1", " right: 2", ""]
        lines.append("failures:")
        lines += [f"    {name}" for name in failed]
        lines.append("")
    lines.append(f"test result: {'FAILED' if failed else 'ok'}. {n - len(failed)} passed; {len(failed)} failed; "
                 f"0 ignored; 0 measured; 0 filtered out; finished in {rng.randint(0, 9)}.{rng.randint(10, 99)}s")
    lines.append("")
    return lines


def cargo_workspace_log(target_bytes=1 << 20, seed=24):
    rng = random.Random(seed)
    members = ["core", "server", "client", "storage", "proto", "cli"]
    out = []
    size = 0
    while size < target_bytes:
        block = build(rng, members) if rng.random() < 0.5 else test_run(rng, members)
        text = "\n".join(block) + "\n"
        out.append(text)
        size += len(text)
    return "".join(out)


def main():
    out_dir = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".")
    out_dir.mkdir(parents=True, exist_ok=True)
    (out_dir / "cargo_workspace.log").write_text(cargo_workspace_log())


if __name__ == "__main__":
    main()
