"""The plugins and the user files they read are built once per process and rebuilt only when a file changed."""
import os
import threading
import time

import pytest

import quenchlet
import limits

LOG = "".join(f"worker {i} handled request id=ACME-{i:04d} in {i * 3} ms\n" for i in range(40))


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.delenv("QUENCHLET_VCS_CONFIG", raising=False)
    return tmp_path


def per_call_seconds(text, calls=20):
    start = time.monotonic()
    for _ in range(calls):
        quenchlet.decompress(quenchlet.compress(text))
    return (time.monotonic() - start) / calls


def test_many_user_patterns_are_compiled_once(workdir):
    patterns = [f"ACME-{i:04d}-never" for i in range(255)] + ["ACME-0007"]
    (workdir / ".quenchlet-redact.toml").write_text("\n".join(patterns) + "\n")
    assert "ACME-0007" not in quenchlet.compress(LOG)  # the first call builds the plugins
    baseline_dir = workdir / "plain"
    baseline_dir.mkdir()
    cached = per_call_seconds(LOG)
    os.chdir(baseline_dir)
    quenchlet.compress(LOG)
    plain = per_call_seconds(LOG)
    # 256 patterns cost their matching, not a rebuild on every call.
    assert cached < plain + limits.seconds(0.01), (cached, plain)


def test_a_changed_rule_file_is_read_again(workdir):
    rules = workdir / ".quenchlet-redact.toml"
    rules.write_text("ACME-0003\n")
    doc = quenchlet.compress(LOG)
    assert "ACME-0003" not in doc and "ACME-0004" in doc
    rules.write_text("ACME-0004\n")
    doc = quenchlet.compress(LOG)
    assert "ACME-0004" not in doc and "ACME-0003" in doc
    rules.unlink()
    assert quenchlet.decompress(quenchlet.compress(LOG)) == LOG


def test_another_working_directory_has_its_own_files(workdir):
    (workdir / "a").mkdir()
    (workdir / "b").mkdir()
    (workdir / "a" / ".quenchlet-redact.toml").write_text("ACME-0001\n")
    os.chdir(workdir / "a")
    assert "ACME-0001" not in quenchlet.compress(LOG)
    os.chdir(workdir / "b")
    assert quenchlet.decompress(quenchlet.compress(LOG)) == LOG


def test_threads_share_the_plugins_while_the_files_change(workdir):
    rules = workdir / ".quenchlet-redact.toml"
    failures = []

    def worker():
        try:
            for _ in range(30):
                doc = quenchlet.compress(LOG)
                out = quenchlet.decompress(doc)
                assert out == LOG or "[UR]" in out
        except BaseException as e:  # noqa: BLE001 - reported below
            failures.append(e)

    threads = [threading.Thread(target=worker) for _ in range(4)]
    for t in threads:
        t.start()
    for i in range(20):
        rules.write_text(f"ACME-{i:04d}\n")
        time.sleep(0.002)
    for t in threads:
        t.join()
    assert not failures, failures
