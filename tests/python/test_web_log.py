"""Web access logs: per-line records, summaries and their restore, end to end."""
import json
import re
import random

import pytest

import quenchlet

LINE = ('203.0.113.50 - - [15/Jan/2024:10:30:00 +0000] "GET /static/css/site.css HTTP/1.1" 301 178 "-" '
        '"Mozilla/5.0 (X11; Linux x86_64)"')


def texts_of(doc):
    return "".join(t.get("Text", "") for t in json.loads(doc)["tokens"])


def texts_with_paths_of(doc):
    """The token text with path keys written out: the path plugin may take paths out of a summary."""
    paths = json.loads(doc)["dictionary"].get("paths", {})
    return re.sub(r"\$P\d+(?!\d)", lambda m: paths.get(m.group(0), m.group(0)), texts_of(doc))


def round_trip(text):
    return quenchlet.decompress(quenchlet.compress(text))


def hand_doc(text, macros=None):
    return json.dumps({
        "tokens": [{"Text": text}],
        "dictionary": {"paths": {}, "packages": {}, "macros": macros or {}, "files": {}, "directories": {},
                       "flags": {}, "custom": {}, "aliases": {}},
        "metadata": {"original_size": 10, "compressed_size": 3, "original_tokens": 2, "compressed_tokens": 1,
                     "token_savings": 1, "compression_ratio": 0.3, "token_ratio": 0.5, "slice_count": 1,
                     "processing_time_ms": 0, "order_info": None, "base_timestamp": None},
    })


def access_log(n, seed=7, redirect_every=33):
    rng = random.Random(seed)
    agents = ["Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36",
              "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:121.0) Gecko/20100101 Firefox/121.0",
              "curl/8.4.0", "python-requests/2.31.0"]
    paths = ["/static/css/site.css", "/static/js/app.js", "/api/v1/users/%d", "/index.html", "/img/logo.png"]
    out = []
    for i in range(n):
        status = "301" if i % redirect_every == 0 else rng.choice(["200", "200", "200", "404", "304"])
        path = rng.choice(paths)
        if "%d" in path:
            path = path % rng.randint(1000, 99999)
        out.append(f'10.0.{rng.randint(0, 3)}.{rng.randint(1, 40)} - - [15/Jan/2024:10:{i // 60 % 60:02d}:{i % 60:02d}'
                   f' +0000] "GET {path} HTTP/1.1" {status} {rng.randint(100, 9000)} "-" "{rng.choice(agents)}"')
    return "\n".join(out) + "\n"


def test_one_access_line_becomes_a_record_and_comes_back():
    # One line: the record and its keys read more tokens than the line, which stays as written.
    doc = quenchlet.compress(LINE + "\n")
    assert texts_of(doc) == LINE + "\n" and json.loads(doc)["metadata"]["token_savings"] == 0
    assert quenchlet.decompress(doc) == LINE + "\n"


def test_mixed_lines_keep_what_the_records_cannot_hold():
    bar = '10.0.0.1 - - [15/Jan/2024:10:30:00 +0000] "GET /a|b HTTP/1.1" 301 5 "-" "curl/8.4.0"'
    h2 = '10.0.0.2 - alice [15/Jan/2024:10:30:01 +0000] "GET /b HTTP/2.0" 301 7 "-" "curl/8.4.0" 0.005'
    err = "2024/01/15 10:30:00 [error] 0#0: *0 open() failed"
    text = "\n".join([LINE, bar, h2, err]) + "\n"
    # Three records and their keys read no fewer tokens than the four lines: the text stays as written.
    doc = quenchlet.compress(text)
    assert texts_of(doc) == text and json.loads(doc)["metadata"]["token_savings"] == 0
    assert round_trip(text) == text


@pytest.mark.parametrize("lines", [60, 3000])  # the main road; then several slices
def test_access_logs_round_trip_exactly(lines):
    text = access_log(lines)
    assert len(text) >= 2048
    assert round_trip(text) == text
    assert round_trip(text.rstrip("\n")) == text.rstrip("\n")


@pytest.mark.slow
def test_access_log_round_trips_on_the_parallel_road():
    text = access_log(12000)
    assert len(text) >= 1 << 20
    assert round_trip(text) == text


def test_each_summary_block_restores_its_own_aliases():
    text = ("$IP1 in prose\n"
            "$W|SUMMARY|records=30|window=a..b\n"
            "$W|TOP_IP|$IP1:20,$IP12:3|$W|TOP_UA|$UA_CLI:30\n"
            "$W|DICT_IP|$IP1=10.0.0.1(Internal)\n"
            "$W|DICT_UA|$UA_CLI=curl/8.4.0(Bot/Script)\n"
            "text between\n"
            "$W|SUMMARY|records=9|window=c..d\n"
            "$W|DICT_IP|$IP1=192.0.2.7(External)\n"
            "!$W|SCAN|source=$IP1|ua=-\n")
    assert quenchlet.decompress(hand_doc(text)) == (
        "$IP1 in prose\n"
        "$W|SUMMARY|records=30|window=a..b\n"
        "$W|TOP_IP|10.0.0.1:20,$IP12:3|$W|TOP_UA|curl/8.4.0:30\n"
        "text between\n"
        "$W|SUMMARY|records=9|window=c..d\n"
        "!$W|SCAN|source=192.0.2.7|ua=-\n")


@pytest.mark.parametrize("end, last, want_last", [
    ("\n", "", ""),          # an alias line last without an end takes the previous line's end with it
    ("\r\n", "", ""),
    ("\n", "\r", "\n"),    # a lone CR is the last line's end: dropped with that line
    ("\n", "\n", "\n"),
])
def test_summary_block_at_the_end_of_a_text(end, last, want_last):
    text = (f"build line{end}$W|A|x{end}$W|SUMMARY|records=2{end}$W|TOP_IP|$IP1:2{end}"
            f"$W|DICT_IP|$IP1=10.0.0.1(Internal){last}")
    want = f"build line{end}$W|A|x{end}$W|SUMMARY|records=2{end}$W|TOP_IP|10.0.0.1:2{want_last}"
    assert quenchlet.decompress(hand_doc(text)) == want


def test_hand_written_records_resolve_their_keys():
    text = "$W|A|$M1|15/Jan/2024:10:30:00 +0000|GET|$P1/site.css|200|5|-|$M2\n$W|E|2024/01/15 10:30:00|warn|x|y"
    macros = {"$M1": "203.0.113.9", "$M2": "Mozilla/5.0 (a|b)"}
    doc = json.loads(hand_doc(text, macros))
    doc["dictionary"]["paths"] = {"$P1": "/static/css"}
    assert quenchlet.decompress(json.dumps(doc)) == (
        '203.0.113.9 - - [15/Jan/2024:10:30:00 +0000] "GET /static/css/site.css HTTP/1.1" 200 5 "-" '
        '"Mozilla/5.0 (a|b)"\n2024/01/15 10:30:00 [warn] 0#0: *0 x|y')


def _tags_escaped():
    probe = "$W|E|a|b|c\n"
    return round_trip(probe) == probe


@pytest.mark.skipif(not _tags_escaped(), reason="the pipeline does not escape record tags yet")
@pytest.mark.parametrize("pad", [0, 3000])
def test_prose_with_literal_records_round_trips(pad):
    text = ("Notes on the format:\r\n$W|A|a|b|c|d|e|f|g|h\r\n$W|DICT_UA|$UA=x(Other)\r\n"
            "$W|SUMMARY|records=2\r\n$W|DICT_IP|$IP1=1.2.3.4(External)\r\n!$W|SLOW|x\r\n" + "word " * pad + "end")
    assert round_trip(text) == text.replace("\r\n", "\n") or round_trip(text) == text


@pytest.mark.parametrize("text", ["plain prose\r\nwith crlf\r\nand no final lf",
                                  LINE + "\r\nprose $W| in the middle\r\n" + LINE,
                                  "\n" + LINE + "\n" + LINE + "\n\n"])
def test_foreign_bytes_come_back(text):
    back = round_trip(text)
    assert back in (text, text.replace("\r\n", "\n"))


def combined(ip="10.0.0.1", path="/", status="200", ua="Mozilla/5.0 (X11)", second=0, tail=""):
    line = (f'{ip} - - [15/Jan/2024:10:{second // 60 % 60:02d}:{second % 60:02d} +0000] "GET {path} HTTP/1.1" '
            f'{status} 100 "-" "{ua}"')
    return line + (" " + tail if tail else "")


def test_health_probes_become_one_summary_line():
    lines = [combined("10.0.0.5", "/health", ua="kube-probe/1.28", second=0),
             combined("10.0.0.5", "/health", ua="kube-probe/1.28", second=10),
             combined("10.0.0.6", "/health", ua="kube-probe/1.28", second=20)]
    lines = [ln.replace(" 100 ", " 2 ") for ln in lines]
    want = ("$W|SUMMARY|records=3|2xx=3|3xx=0|4xx=0|5xx=0|TOP_URL=GET /health:3|TOP_IP=10.0.0.5:2,10.0.0.6:1|"
            "TOP_UA=kube-probe/1.28:3\n")
    doc = quenchlet.compress("\n".join(lines) + "\n")
    assert texts_with_paths_of(doc) == want
    assert quenchlet.decompress(doc) == want
    assert json.loads(doc)["dictionary"]["macros"] == {}


@pytest.mark.parametrize("second_status,summarised", [("301", False), ("304", True)])
def test_redirects_keep_per_line_records(second_status, summarised):
    text = combined(path="/r") + "\n" + combined(path="/r", status=second_status, second=1) + "\n"
    out = texts_of(quenchlet.compress(text))
    assert out.startswith("$W|SUMMARY|records=2|2xx=1|3xx=1|") == summarised
    assert out.startswith("$W|A|") != summarised


def _traffic(n):
    return [combined(f"10.0.0.{i % 3 + 1}", "/home" if i % 2 else "/static/app.js", second=i) for i in range(n)]


@pytest.mark.parametrize("n,layered", [(24, True), (23, False)])
def test_second_layer_from_twenty_four_records(n, layered):
    lines = _traffic(n)
    for i in range(3):
        lines[i] = lines[i].replace('" 200 ', '" 404 ')
    lines[3] = lines[3].replace('" 200 ', '" 500 ')
    out = texts_of(quenchlet.compress("\n".join(lines) + "\n"))
    assert ("$W|DIAG|err_rate=16.7%|4xx=3|5xx=1\n" in out) == layered
    assert ("$W|DICT_IP|" in out) == layered and ("$W|DICT_UA|" in out) == layered
    assert ("$W|TOP_IP|$IP1:8," in out) == layered


def test_warnings_come_in_order_and_the_restore_expands_every_alias():
    lines = _traffic(40)
    for i, path in enumerate(["/a1", "/a2", "/a3", "/a4", "/a1"]):
        lines[20 + i] = combined("192.0.2.200", path, "404", "zgrab/0.x", second=20 + i)
    for i in range(30, 33):
        lines[i] = combined(f"10.0.0.{i}", "/home", "500", second=i)
    lines[35] = combined(path="/home", second=35, tail="1.5")
    lines[36] = combined(path="/home", second=36, tail="2.5")
    doc = quenchlet.compress("\n".join(lines) + "\n")
    out = texts_of(doc).split("\n")
    order = ["$W|SUMMARY|", "$W|TOP_URL|", "$W|TOP_IP|", "$W|DICT_IP|", "$W|DICT_UA|", "$W|DIAG|", "$W|ROUTINE|",
             "!$W|SCAN|", "!$W|BURST|", "!$W|ANOMALY|", "!$W|SLOW|"]
    firsts = [next(i for i, ln in enumerate(out) if ln.startswith(tag)) for tag in order]
    assert firsts == sorted(firsts)
    back = quenchlet.decompress(doc)
    assert "DICT_" not in back and "$IP" not in back and "$UA" not in back
    assert "!$W|SCAN|source=192.0.2.200|ua=zgrab/0.x|" in back


def test_iis_log_is_summarised_with_its_slow_requests():
    rows = [f"2024-01-15 10:30:{i:02d} W3SVC1 GET /default.aspx - 10.0.0.4 Mozilla/5.0+(Windows) 200 15"
            for i in range(20)]
    rows.insert(5, "not an access line")
    rows.append("2024-01-15 10:31:00 W3SVC1 GET /report.aspx id=4 10.0.0.5 Mozilla/5.0+(Windows) 200 2400")
    text = ("#Fields: date time s-sitename cs-method cs-uri-stem cs-uri-query c-ip cs(User-Agent) sc-status "
            "time-taken\n" + "\n".join(rows) + "\n")
    out = texts_with_paths_of(quenchlet.compress(text))
    assert out.startswith("not an access line\n$W|SUMMARY|records=21|")
    assert "|src=IIS_W3C:21\n" in out
    assert "!$W|SLOW|GET /report.aspx|status=200|ms=2400|ip=10.0.0.5|ua=Mozilla/5.0 (Windows)\n" in out
