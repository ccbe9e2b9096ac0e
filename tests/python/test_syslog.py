"""Syslog records through the module: what compress writes, and exact round trips on every road."""
import json

import pytest

import quenchlet

HOST = "ip-172-31-5-17"
SSH = f"Jan 15 10:30:00 {HOST} sshd[1234]: Accepted publickey for deploy from 10.0.0.5 port 52314 ssh2"
SYSTEMD = f"Jan 15 10:30:01 {HOST} systemd[1]: Started Session 7 of User deploy."
KERNEL = f"Jan 15 10:30:02 {HOST} kernel: [ 12.345678] EXT4-fs (nvme0n1p1): mounted filesystem"


def round_trip(text):
    return quenchlet.decompress(quenchlet.compress(text))


def syslog_lines(count, host=HOST):
    procs = ["sshd[812]", "systemd[1]", "kernel", "CRON[2231]", "systemd-logind[996]", "amazon-ssm-agent[402]"]
    return [f"Jan {1 + i // 5000:2d} {i // 3600 % 24:02d}:{i // 60 % 60:02d}:{i % 60:02d} {host} "
            f"{procs[i % len(procs)]}: event {i} for session {i % 97} | status={'ok' if i % 7 else 'failed'}"
            for i in range(count)]


def test_records_use_the_host_macro_and_come_back():
    text = "\n".join([SSH, SYSTEMD, KERNEL]) + "\n"
    doc = json.loads(quenchlet.compress(text))
    body = "".join(t["Text"] for t in doc["tokens"])
    assert body == (
        "$SYS|Jan 15 10:30:00|$M1|sshd|1234|Accepted publickey for deploy from 10.0.0.5 port 52314 ssh2\n"
        "$SYS|Jan 15 10:30:01|$M1|systemd|1|Started Session 7 of User deploy.\n"
        "$SYS|Jan 15 10:30:02|$M1|kernel||[ 12.345678] EXT4-fs (nvme0n1p1): mounted filesystem\n")
    assert doc["dictionary"]["macros"] == {"$M1": HOST}
    assert round_trip(text) == text


SHORT_CASES = {
    "syslog then two other lines": "\n".join([SSH, SYSTEMD, KERNEL, "other line one", "other line two"]) + "\n",
    "banner, syslog, two other lines, no final line feed":
        "\n".join(["=== node boot ===", SSH, SYSTEMD, "other line one", "other line two"]),
    "interleaved": "\n".join([SSH, "between", SYSTEMD, "again between", KERNEL, "after"]) + "\n",
    "odd separators are kept": f"Jan 15 10:30:00  {HOST}  sshd[1]:   spaced\n{SSH}\n{SSH}\tx\n{SSH}\n",
    "message holding bars and keys": f"{SSH} | $M1 | $SYS|a|b|c|d|e\n{SYSTEMD}\n{KERNEL}",
    "RFC 5424 lines": "".join(f"<34>1 2024-01-15T10:30:0{i}.003Z {HOST} su - ID47 - 'su root' failed on /dev/pts/{i}\n"
                              for i in range(3)),
}


@pytest.mark.parametrize("text", SHORT_CASES.values(), ids=SHORT_CASES.keys())
def test_short_texts_come_back_exactly_and_in_order(text):
    assert len(text.encode()) < 2048
    assert round_trip(text) == text


def lf(text):
    return text.replace("\r\n", "\n")


# The stream reader may turn CR LF into LF; nothing else may change.
CRLF_CASES = {
    "syslog then one other line": "\r\n".join([SSH, SYSTEMD, "tail"]) + "\r\n",
    "syslog only": "\r\n".join([SSH, SYSTEMD, KERNEL]) + "\r\n",
    "interleaved, no final line end": "\r\n".join([SSH, "between", SYSTEMD, "after"]),
}


@pytest.mark.parametrize("text", CRLF_CASES.values(), ids=CRLF_CASES.keys())
def test_crlf_texts_come_back(text):
    assert lf(round_trip(text)) == lf(text)


@pytest.mark.parametrize("count", [60, 3000], ids=["main road", "main road, many slices"])
def test_long_syslog_round_trips(count):
    text = "\n".join(syslog_lines(count)) + "\nlast line without end"
    assert len(text.encode()) >= 2048
    out = quenchlet.compress(text)
    assert "$SYS|" in out
    assert quenchlet.decompress(out) == text


@pytest.mark.slow
def test_parallel_road_syslog_round_trips():
    text = "\r\n".join(syslog_lines(14000)) + "\r\n"
    assert len(text.encode()) >= 1 << 20
    out = quenchlet.compress(text)
    assert out.count("$SYS|") == 14000
    assert lf(quenchlet.decompress(out)) == lf(text)
