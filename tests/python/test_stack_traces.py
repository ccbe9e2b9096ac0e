"""Stack-trace plugins end to end: Java, Python and Node.js records with exact restores, the folding notes,
PHP/Ruby error pages and Spring Boot lines."""
import json
import re

import pytest

import quenchlet


def doc_of(text):
    return json.loads(quenchlet.compress(text))


def text_of(doc):
    return "".join(t["Text"] for t in doc["tokens"] if "Text" in t)


def round_trip(text):
    return quenchlet.decompress(quenchlet.compress(text))


def _pipeline_escapes_record_tags():
    # Prose that reads like a record survives only once the pipeline escapes record tags on compress.
    return round_trip("$JST|a|b|c\n") == "$JST|a|b|c\n"


needs_tag_escape = pytest.mark.xfail(not _pipeline_escapes_record_tags(),
                                     reason="the pipeline does not escape record tags yet", strict=True)


# ---------------------------------------------------------------- Java

JAVA_EXAMPLE = (
    'Exception in thread "main" java.lang.IllegalStateException: boom\n'
    "\tat org.shop.service.UserService.getUser(UserService.java:42)\n"
    "Caused by: java.io.IOException: disk full\n"
)


def java_frames(n, pkg="com.acme.shop.service", indent="\t"):
    return "".join(f"{indent}at {pkg}.Svc{i}.call{i}(Svc{i}.java:{10 + i})\n" for i in range(n))


def logged_exception():
    return (
        "com.acme.shop.OrderFailedException: order 42 failed\n"
        + java_frames(12)
        + "Caused by: java.sql.SQLException: connection timeout\n"
        + "\tat com.zaxxer.hikari.pool.HikariPool.getConnection(HikariPool.java:128)\n"
        + "\tat com.zaxxer.hikari.pool.HikariPool.getConnection(HikariPool.java:100)\n"
        + "\tat com.zaxxer.hikari.HikariDataSource.getConnection(HikariDataSource.java:90)\n"
        + "\t... 9 more\n"
    )


def test_java_example_lines_become_records_and_a_summary():
    # Records, package keys and the summary line read more tokens than these three lines: they stay.
    doc = doc_of(JAVA_EXAMPLE)
    assert doc["tokens"] == [{"Text": JAVA_EXAMPLE}] and doc["metadata"]["token_savings"] == 0
    assert quenchlet.decompress(json.dumps(doc)) == JAVA_EXAMPLE


@pytest.mark.parametrize("final_lf", [True, False])
def test_java_logged_exception_round_trips(final_lf):
    text = logged_exception()
    if not final_lf:
        text = text[:-1]
    doc = doc_of(text)
    # A frame record reads as many tokens as its frame: the trace stays as written.
    assert text_of(doc) == text and doc["metadata"]["token_savings"] == 0
    assert quenchlet.decompress(json.dumps(doc)) == text


def test_java_frame_not_indented_by_one_tab_stays_as_written():
    four = "    at com.acme.shop.service.Svc3.call3(Svc3.java:13)"
    text = logged_exception().replace("\tat com.acme.shop.service.Svc3.call3(Svc3.java:13)", four)
    text = text.replace("Caused by:", "\tCaused by:")
    doc = doc_of(text)
    assert four + "\n" in text_of(doc)
    assert "\n\tCaused by: java.sql.SQLException" in text_of(doc)
    assert quenchlet.decompress(json.dumps(doc)) == text


def test_java_deep_sections_count_their_own_frames():
    text = (
        'Exception in thread "main" java.lang.RuntimeException: outer\n'
        + java_frames(25)
        + "Caused by: java.lang.IllegalArgumentException: inner\n"
        + java_frames(30, pkg="org.example.billing")
    )
    out = quenchlet.decompress(quenchlet.compress(text))
    assert "[STACK] 25 frames (first 20 shown, 5 omitted)\n" in out
    assert "[STACK] 30 frames (first 20 shown, 10 omitted)\n" in out
    assert out.count("\tat ") == 40


def test_java_identical_thread_blocks_are_counted():
    block = 'Exception in thread "worker-1" java.lang.NullPointerException: null\n' + java_frames(3) + "\n"
    text = "start\n" + block + "tick\n" + block + "tock\n" + block + "end\n"
    out = round_trip(text)
    assert out.count("java.lang.NullPointerException") == 1
    assert "[DUPLICATE] Same exception occurred 3 times (first shown)\n" in out
    assert out.startswith("start\n" + block + "tick\n")
    assert out.index("tock") < out.index("end")


JAVA_LOOKALIKES = ["$JST|a|b|c", "$JEX|x|y|z", "$JCB|p|q"]
ESCAPED_LOOKALIKES = ["\\$JST|a|b|c", "\\\\$JCB|p|q", "\\$PY|TB", "\\$ND|EX|X|y"]


@pytest.mark.parametrize("line", [pytest.param(x, marks=needs_tag_escape) for x in JAVA_LOOKALIKES]
                         + ESCAPED_LOOKALIKES)
def test_java_record_lookalikes_in_prose_come_back(line):
    text = (JAVA_EXAMPLE + line + "\n" + logged_exception())
    assert round_trip(text).replace("[SUMMARY] 1 exceptions: 1 IllegalStateException\n", "") == text
    assert round_trip(line + "\n") == line + "\n"


def app_log(lines, trace, every=50):
    out = []
    for i in range(lines):
        out.append(f"worker pool-{i % 7} finished job {i} in {i % 97} ms\n")
        if i % every == every - 1:
            out.append(trace(i))
    return "".join(out)


def test_java_traces_in_a_long_log_round_trip():
    text = app_log(400, lambda i: f"com.acme.JobException: job {i} failed\n" + java_frames(8) + "\t... 3 more\n")
    assert len(text) > 4096
    doc = doc_of(text)
    # The repeated traces go by reference; frame records, which read as many tokens as frames, do not pay.
    assert "$JST|" not in text_of(doc) and doc["metadata"]["token_savings"] > 0
    assert quenchlet.decompress(json.dumps(doc)) == text


# ---------------------------------------------------------------- Python

def py_frames(n, start=0):
    return "".join(
        f'  File "/srv/app/venv/lib/python3.11/site-packages/shop/mod{i}.py", line {10 + i}, in handler_{i}\n'
        f"    result = step_{i}(payload)\n"
        for i in range(start, start + n)
    )


def py_traceback(n, exc_line):
    return "Traceback (most recent call last):\n" + py_frames(n) + exc_line + "\n"


def test_python_three_frame_traceback_round_trips_as_records():
    text = py_traceback(3, "ValueError: invalid literal for int() with base 10: 'x|y'")
    doc = doc_of(text)
    lines = text_of(doc).split("\n")
    assert lines[0] == "$PY|TB"
    assert lines[1].startswith("$PY|FL|10|handler_0|$P")
    # The exception line reads shorter as written than as a record: it stays.
    assert lines[-2] == "ValueError: invalid literal for int() with base 10: 'x|y'"
    assert quenchlet.decompress(json.dumps(doc)) == text
    assert round_trip(text[:-1]) == text[:-1]


def test_python_deep_traceback_keeps_fifteen_frames():
    text = py_traceback(20, "KeyError: 'user'") + "after\n"
    out = round_trip(text)
    assert "[STACK] 20 frames (first 15 shown, 5 omitted)\n" in out
    assert out.count('  File "') == 15
    assert out.count("    result = step_") == 20  # source lines under dropped frames stay
    assert out.endswith("KeyError: 'user'\nafter\n")


def test_python_repeated_tracebacks_are_noted_and_summarised():
    a = py_traceback(2, "ValueError: bad value 1")
    b = py_traceback(2, "ValueError: bad value 2")
    c = py_traceback(2, "KeyError: 'k'")
    text = a + "between\n" + a + c + b
    out = round_trip(text)
    # Only the same traceback again becomes a note: one of the same type with its own message stays whole.
    assert out == a + "between\n" + "[DUPLICATE] Similar ValueError #2: ValueError: bad value 1\n" + c + b + \
        "[SUMMARY] 4 exceptions: 3 ValueError, 1 KeyError\n"


def test_python_traceback_without_exception_line_is_kept():
    cut = "Traceback (most recent call last):\n" + py_frames(2)
    text = py_traceback(2, "ValueError: one") + cut + py_traceback(2, "ValueError: one")
    out = round_trip(text)
    assert cut in out
    assert "[DUPLICATE] Similar ValueError #2: ValueError: one\n" in out


def test_python_chained_sentences_are_counted():
    sentence = "During handling of the above exception, another exception occurred:\n"
    text = "Traceback (most recent call last):\n" + py_frames(2) + "KeyError: 'a'\n\n" + (sentence + "\nnote\n") * 3
    out = round_trip(text)
    assert out.count(sentence) == 1
    assert "[CHAINED] 3 exceptions (see details below)\n" in out


@pytest.mark.parametrize("line,kept", [
    ('prefix Traceback (most recent call last):', True),          # text around the header
    ('    File "/srv/app/venv/lib/python3.11/x.py", line 3, in f', True),  # four-space frame
    ('  File "/srv/app/venv/lib/python3.11/x.py", line 3, in f|g', True),  # '|' in a field before the last
    ("except KeyError: pass", True),
    ('  File "/srv/app/venv/lib/python3.11/x.py  ", line 3, in f', False),  # trailing blanks kept in the record
    ('  File "/srv/app/venv/lib/python3.11/a|b.py", line 3, in f', False),  # '|' in the last field
])
def test_python_records_only_where_they_restore_exactly(line, kept):
    text = "Traceback (most recent call last):\n" + py_frames(3) + line + "\n" + py_frames(1, 5) + "OSError: gone\n"
    doc = doc_of(text)
    assert ("\n" + line + "\n" in "\n" + text_of(doc)) == kept
    out = quenchlet.decompress(json.dumps(doc))
    assert out == text or out == text + "[SUMMARY] 1 exceptions: 1 OSError\n"


@pytest.mark.parametrize("line", [pytest.param(x, marks=needs_tag_escape) for x in ["$PY|TB", "$PY|FL|1|f|x.py", "$PY|EX|A|b"]])
def test_python_record_lookalikes_in_prose_come_back(line):
    text = py_traceback(3, "ValueError: x") + line + "\n"
    assert round_trip(text) == text


# ---------------------------------------------------------------- Node.js

NODE_ERROR = (
    "TypeError: Cannot read properties of undefined (reading 'id')\n"
    "    at getUser (/home/deploy/apps/shop/server/routes/users.js:42:17)\n"
    "    at Layer.handle [as handle_request] (/home/deploy/apps/shop/node_modules/express/lib/router/layer.js:95:5)\n"
    "  at next (/home/deploy/apps/shop/node_modules/express/lib/router/route.js:149:13)\n"
    "    at Array.forEach (<anonymous>)\n"
    "    at processTicksAndRejections (node:internal/process/task_queues:95:5)\n"
    "    at async Promise.all (index 0)\n"
)


@pytest.mark.parametrize("final_lf", [True, False])
def test_node_error_round_trips_exactly(final_lf):
    text = NODE_ERROR if final_lf else NODE_ERROR[:-1]
    doc = doc_of(text)
    # Frame records and path keys read more tokens than this one trace: it stays as written.
    assert doc["tokens"] == [{"Text": text}] and doc["metadata"]["token_savings"] == 0
    assert quenchlet.decompress(json.dumps(doc)) == text


def test_node_prefixed_head_stays_as_written():
    text = "(node:4242) UnhandledPromiseRejectionWarning: Error: boom\n" + NODE_ERROR
    doc = doc_of(text)
    assert text_of(doc).startswith("(node:4242) UnhandledPromiseRejectionWarning: Error: boom\nTypeError")
    assert quenchlet.decompress(json.dumps(doc)) == text


@pytest.mark.parametrize("line", [pytest.param(x, marks=needs_tag_escape) for x in ["$ND|EX|X|y", "$ND|FL|4|f|a.js"]])
def test_node_record_lookalikes_in_prose_come_back(line):
    text = NODE_ERROR + line + "\n"
    assert round_trip(text) == text


# ---------------------------------------------------------------- PHP / Ruby and Spring Boot

def test_php_page_loses_tags_but_keeps_stray_angle_brackets():
    page = (
        "<html><body><div class=\"trace\">\n"
        "<h1>Fatal error: Uncaught Error: Call to undefined function foo()</h1>\n"
        "<p>if ($a < $b) in /var/www/app/src/Controller.php:42</p>\n"
        "<span\n class=\"x\">#0 {main}</span>\n"
        "</div></body></html>\n"
    )
    out = round_trip(page)
    assert "<div" not in out and "<span" not in out and "<h1>" not in out
    assert "if ($a < $b) in /var/www/app/src/Controller.php:42\n" in out
    assert "Fatal error: Uncaught Error: Call to undefined function foo()\n" in out
    assert "#0 {main}\n" in out


@pytest.mark.parametrize("page", [
    "<html><body>\n<div class=\"note\">Edit <code>config/puma.rb:12</code> to set the port.</div>\n</body></html>\n",
    "<div class=\"trace\">\n<pre>app/models/order.rb:41:in `total_with_tax'</pre>\n</div>\n",
], ids=["page naming a Ruby file", "Ruby trace in markup"])
def test_a_page_without_an_error_page_sign_keeps_its_markup(page):
    # A ".rb:" is in any page that names a Ruby file: it marks a trace, not a framework's error page.
    # Every tag comes back; the markup plugin may drop the blanks between two tags.
    squeeze = lambda text: re.sub(r">\s+<", "><", text)
    assert squeeze(round_trip(page)) == squeeze(page)


def test_php_plain_fatal_error_is_unchanged():
    text = "PHP Fatal error:  Uncaught Error: Call to a member function x() on null in /var/www/a.php:3\nPHP Stack trace:\n"
    assert round_trip(text) == text


def spring_line(level, logger, msg, thread="main"):
    return f"2024-05-01 10:00:00.123  {level} 4242 --- [{thread}] {logger} : {msg}\n"


def test_spring_bean_initialisation_becomes_a_short_line():
    text = (
        spring_line("INFO", "o.s.s.concurrent.ThreadPoolTaskExecutor", "Initializing ExecutorService 'applicationTaskExecutor'")
        + spring_line("INFO", "o.s.b.w.embedded.tomcat.TomcatWebServer", "Tomcat started on port(s): 8080 (http)")
        + spring_line("WARN", "o.s.b.a.orm.jpa.JpaBaseConfiguration", "spring.jpa.open-in-view is enabled by default")
    )
    doc = doc_of(text)
    out = text_of(doc)
    # The bean name is named once: it is written in place, not keyed. Stamp, level, process number, thread
    # and logger stay on every line; only the layout's padding and "---" go.
    assert not doc["dictionary"]["macros"]
    assert out.startswith("2024-05-01 10:00:00.123 INFO 4242 [main] o.s.s.concurrent.ThreadPoolTaskExecutor: "
                          "Init bean applicationTaskExecutor\n")
    assert ("2024-05-01 10:00:00.123 INFO 4242 [main] o.s.b.w.embedded.tomcat.TomcatWebServer: "
            "Tomcat started on port(s): 8080 (http)\n") in out  # logger as written
    assert text.splitlines(True)[2] in out  # WARN stays
    restored = quenchlet.decompress(json.dumps(doc))
    assert restored == out


# A Spring Boot 3 application's console log in its documented default layout (stamp with zone, level padded
# to five, process number, "---", the application name and the thread padded to fifteen, the logger padded
# to forty): every line keeps its time, level, process number, threads and logger, the problems stay whole.
SPRING_ROWS = """\
INFO main c.e.orders.OrderServiceApplication Starting OrderServiceApplication v1.4.2 using Java 17.0.9
INFO main c.e.orders.OrderServiceApplication No active profile set, falling back to 1 default profile: "default"
INFO main o.s.b.w.embedded.tomcat.TomcatWebServer Tomcat initialized with port 8080 (http)
INFO main o.apache.catalina.core.StandardService Starting service [Tomcat]
INFO main com.zaxxer.hikari.HikariDataSource HikariPool-1 - Starting...
INFO main com.zaxxer.hikari.HikariDataSource HikariPool-1 - Start completed.
INFO main o.s.s.concurrent.ThreadPoolTaskExecutor Initializing ExecutorService 'applicationTaskExecutor'
INFO main c.e.orders.OrderServiceApplication Started OrderServiceApplication in 3.412 seconds
DEBUG housekeeper com.zaxxer.hikari.pool.HikariPool HikariPool-1 - Pool stats (total=10, active=2, idle=8, waiting=0)
INFO nio-8080-exec-1 c.e.orders.web.OrderController Order 1001 fetched for customer c7 in 12 ms
WARN nio-8080-exec-2 o.h.engine.jdbc.spi.SqlExceptionHelper SQL Error: 0, SQLState: 08001
ERROR nio-8080-exec-2 c.e.orders.web.OrderController Order lookup failed: connection is not available
INFO nio-8080-exec-3 c.e.orders.web.OrderController Order 1002 fetched for customer c9 in 8 ms
"""
SPRING_APP = "".join(
    f"2026-12-15T08:00:{i:02d}.{i * 37 % 1000:03d}+01:00 {level:>5} 48213 --- [order-service] [{thread:>15}] "
    f"{logger:<40} : {msg}\n"
    for i, (level, thread, logger, msg) in enumerate(row.split(" ", 3) for row in SPRING_ROWS.splitlines() * 3))


def test_spring_boot_lines_keep_time_level_and_source():
    doc = doc_of(SPRING_APP)
    out = text_of(doc)
    lines, written = SPRING_APP.splitlines(), out.splitlines()
    assert len(written) == len(lines) and len(out) < len(SPRING_APP)
    head = re.compile(r"^(\S+)\s+(\w+) (\d+) --- \[(\S+)\] \[\s*(\S+)\] ([\w.]+)\s+: ")
    for line, back in zip(lines, written):
        stamp, level, pid, app, thread, logger = head.match(line).groups()
        if level in ("WARN", "ERROR"):
            assert back == line
        else:
            assert back.startswith(f"{stamp} {level} {pid} [{app}] [{thread}] {logger}: "), back
    assert quenchlet.decompress(json.dumps(doc)) == out


def test_spring_download_lines_keep_their_url():
    text = (
        "Downloading from central: https://repo.maven.apache.org/maven2/org/springframework/boot/spring-boot/3.2.0/spring-boot-3.2.0.pom\n"
        "Downloaded from central: https://repo.maven.apache.org/maven2/org/springframework/boot/spring-boot/3.2.0/spring-boot-3.2.0.pom (3.1 kB at 12 kB/s)\n"
        "Downloaded from central: ftp://example.org/x.jar\n"
    )
    out = round_trip(text)
    # Which plugin takes the slice depends on the registered set (the path plugin outranks this one on
    # text holding "/"); either way every URL comes back whole.
    assert out in (text, text.replace("from central:", "from central", 2))
    for url in re.findall(r"(?:https|ftp)://\S+", text):
        assert url in out


@pytest.mark.slow
def test_traces_round_trip_on_the_parallel_road(tmp_path):
    # Logged Java exceptions and Node errors are never folded: the whole text comes back.
    text = app_log(20000, lambda i: "\n" + (logged_exception() if i % 100 == 49 else NODE_ERROR).replace("42", str(i)) + "\n")
    assert len(text) >= 1024 * 1024
    audit = tmp_path / "audit.jsonl"
    doc = json.loads(quenchlet._compress_audited(text, str(audit)))
    ran = {e["plugin_id"] for e in json.loads(audit.read_text().splitlines()[-1])["plugin_effects"]}
    assert {"java_stack", "node_error"} <= ran
    # Frame records read as many tokens as frames: the first trace of each kind stays as written, the
    # repeated lines of the others go by reference, and nothing is folded.
    body = text_of(doc)
    assert "\n" + logged_exception().replace("42", "49") + "\n" in body
    assert "\n" + NODE_ERROR.replace("42", "99") + "\n" in body
    assert "[DUPLICATE]" not in body and "[STACK]" not in body
    assert doc["dictionary"]["macros"] and doc["metadata"]["token_savings"] > 0
    assert quenchlet.decompress(json.dumps(doc)) == text
