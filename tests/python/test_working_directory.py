"""What the working directory holds never steers compress: packaged configuration comes from the module."""
import json
import os
import subprocess
import sys

TEXT = ("   Compiling serde v1.0.190\n   Compiling tokio v1.33.0\nwarning: unused variable: `x`\n"
        " --> src/main.rs:4:9\n    Finished dev [unoptimized + debuginfo] target(s) in 3.21s\n") * 20
SCRIPT = ("import json, quenchlet, sys\n"
          "doc = json.loads(quenchlet.compress(sys.stdin.read()))\n"
          "print(json.dumps([doc['tokens'], doc['dictionary']]))\n")


def run_in(directory):
    env = dict(os.environ, QL_CC_DBG="1")
    env.pop("QL_CC_FEATURE_LIB", None)
    child = subprocess.run([sys.executable, "-c", SCRIPT], input=TEXT, capture_output=True, text=True, env=env,
                           cwd=directory, timeout=60)
    assert child.returncode == 0, child.stderr
    return child.stdout, child.stderr


def test_hostile_config_directory_changes_nothing(tmp_path):
    clean = tmp_path / "clean"
    clean.mkdir()
    hostile = tmp_path / "hostile"
    (hostile / "config" / "frameworks").mkdir(parents=True)
    (hostile / "config" / "plugins").mkdir()
    huge = {token: 1e308 for token in ("compiling", "warning", "finished", "src", "main", "rs", "the", "a")}
    categories = ["cargo", "golang", "generic_text", "maven", "npm", "pytest"]
    (hostile / "config" / "classifier_features.json").write_text(json.dumps({c: huge for c in categories}))
    (hostile / "config" / "frameworks" / "rust.json").write_text('{"name": "x", "priority": 99, "rules": []}')
    (hostile / "config" / "plugins" / "vcs_route.json").write_text("{}")
    assert run_in(hostile) == run_in(clean)
