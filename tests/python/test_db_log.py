"""Database-log records through the module, and lines that look like records but are the user's own."""
import json
import re
from pathlib import Path

import pytest

import quenchlet

EXAMPLES = [
    ("2024-01-15 10:23:45.123 UTC [12345] LOG:  duration: 152.334 ms  statement: SELECT *   FROM users WHERE id = 1",
     "PG|2024-01-15 10:23:45.123 UTC|pid=12345|SLOW|152.334ms|SELECT * FROM users WHERE id = 1",
     "[PG] 2024-01-15 10:23:45.123 UTC pid=12345 SLOW: 152.334ms|SELECT * FROM users WHERE id = 1"),
    # The same day and zone: the record names its clock alone.
    ("2024-01-15 10:23:45.987 UTC [12345] ERROR:  deadlock   detected",
     "!PG|10:23:45.987|pid=12345|ERROR|deadlock   detected",
     "[!PG] 2024-01-15 10:23:45.987 UTC pid=12345 ERROR: deadlock   detected"),
    # A record with its whole stamp that reads no fewer tokens than its line: the line stays as written,
    # and its stamp frames the clocks of the records after it.
    ("2024-01-15T10:23:45.123456Z 8 [Warning] Aborted connection",
     "2024-01-15T10:23:45.123456Z 8 [Warning] Aborted connection",
     "2024-01-15T10:23:45.123456Z 8 [Warning] Aborted connection"),
    ("2024-01-15T10:23:46.500000Z 8 [Note] Aborted connection",
     "MY|10:23:46.500000|tid=8|Note|Aborted connection",
     "[MY] 2024-01-15T10:23:46.500000Z tid=8 Note: Aborted connection"),
    ("1234:M 15 Jan 2024 10:23:45.123 * Ready to accept   connections",
     "1234:M 15 Jan 2024 10:23:45.123 * Ready to accept   connections",
     "1234:M 15 Jan 2024 10:23:45.123 * Ready to accept   connections"),
    ("1234:M 15 Jan 2024 10:23:46.001 # Background saving   error",
     "!REDIS|10:23:46.001|1234:M|WRN|Background saving error",
     "!REDIS|15 Jan 2024 10:23:46.001|1234:M|WRN|Background saving error"),
    ('{"t":{"$date":"2024-01-15T10:23:45.123+00:00"},"s":"I","c":"NETWORK","id":22943,"ctx":"listener",'
     '"msg":"Connection accepted","attr":{"remote":"127.0.0.1:52314","connectionId":12}}',
     "MONGO|2024-01-15T10:23:45.123+00:00|ctx=listener|NETWORK|I|Connection accepted",
     "MONGO|2024-01-15T10:23:45.123+00:00|ctx=listener|NETWORK|I|Connection accepted"),
]


def text_of(doc):
    return "".join(t["Text"] for t in doc["tokens"])


def test_one_slice_of_each_kind_gives_its_records():
    # The MySQL 8 line's ISO stamp ends in "Z": it reaches the database plugin whole, as every other line.
    text = "\n".join(line for line, _, _ in EXAMPLES) + "\n"
    out = quenchlet.compress(text)
    assert text_of(json.loads(out)) == "\n".join(record for _, record, _ in EXAMPLES) + "\n"
    assert quenchlet.decompress(out) == "\n".join(r for _, _, r in EXAMPLES) + "\n"


def pg_log(count):
    lines, readable = [], []
    for i in range(count):
        if i % 4 == 3:
            line = f"note {i}: replica lag is fine"
            lines.append(line)
            readable.append(line)
            continue
        level = "ERROR" if i % 4 == 2 else "LOG"
        message = f"connection {i} from host=10.0.{i % 9}.{i % 250} port={40000 + i} | ok"
        t = i * 10  # seconds: a long log runs over the next day
        stamp = f"2024-01-{15 + t // 86400:02d} {t // 3600 % 24:02d}:{t // 60 % 60:02d}:{t % 60:02d}.{i % 1000:03d} UTC"
        lines.append(f"{stamp} [{3000 + i % 7}] {level}:  {message}")
        readable.append(f"[{'!PG' if level == 'ERROR' else 'PG'}] {stamp} pid={3000 + i % 7} {level}: {message}")
    return lines, readable


# Every line keeps its whole stamp, across days and on every road (the parallel one cuts the text apart):
# it comes back readable from its record, or as written where its record would not read shorter (a first
# line, whose record carries the whole stamp).
@pytest.mark.parametrize("count", [8, 400, 16000], ids=["short road", "main road", "parallel road"])
def test_postgres_records_read_back_and_other_lines_stay(count):
    lines, readable = pg_log(count)
    text = "\n".join(lines)  # no final line feed
    assert (len(text) >= 1 << 20) == (count == 16000)
    back = quenchlet.decompress(quenchlet.compress(text)).split("\n")
    assert len(back) == len(lines) and all(b in (line, want) for b, line, want in zip(back, lines, readable))
    assert sum(b == want != line for b, line, want in zip(back, lines, readable)) > count // 2


FOREIGN = ("A city table, written by hand.\r\n"
           "$SYS|a|b|c|d|e\r\n"
           "PG|pid=1|LOG|x\r\n"
           "MY|Kuala Lumpur|Malaysia|8.6M\r\n"
           "!PG|bang\r\n"
           "\\MY|already escaped\r\n"
           "The end, with no final line feed")


def lf(text):
    return text.replace("\r\n", "\n")


@pytest.mark.parametrize("text", [FOREIGN, "\n".join([FOREIGN] * 40) + "\n"], ids=["short road", "main road"])
def test_user_lines_that_look_like_records_come_back(text):
    assert lf(quenchlet.decompress(quenchlet.compress(text))) == lf(text)


def test_deeply_nested_mongo_line_takes_the_loose_record():
    deep = '{"s":"F","ctx":"c","msg":"m","attr":' + "[" * 100000 + "]" * 100000 + "}"
    text = deep + "\n" + EXAMPLES[0][0] + "\n"
    doc = json.loads(quenchlet.compress(text))
    assert text_of(doc) == "!MONGO|ctx=c|F|m\n" + EXAMPLES[0][1] + "\n"


FIXTURES = Path(__file__).resolve().parent / "fixtures"
STATEMENT = re.compile(r"^(?P<stamp>\S+ \S+ [A-Z]+) \[(?P<pid>\d+)\].*? (?P<who>[^\s@]+@[^\s@]+ |user=\w*,db=\w* )?(?P<level>LOG|STATEMENT):  (?:statement: )?"
                       r"(?P<sql>(?:CREATE|INSERT|SELECT|UPDATE|DELETE)\b.*)$")


@pytest.mark.parametrize("name,only", [
    ("postgresql_user_db.log", ""), ("postgresql_plain_prefix.log", ""), ("postgresql_line_numbers.log", ""),
    # One session's lines alone: no server line without a session stands among them.
    ("postgresql_user_db.log", " app@ledger "), ("postgresql_line_numbers.log", " user=app,db=ledger "),
])
def test_a_statement_logging_server_keeps_every_value(name, only):
    # Every statement the server logged comes back whole beside its pid and session: no literal is masked.
    text = "".join(line for line in (FIXTURES / "reach" / name).read_text().splitlines(keepends=True)
                   if only in line)
    restored = quenchlet.decompress(quenchlet.compress(text))
    assert restored.count("\n") == text.count("\n")
    assert restored.count("?") == text.count("?")
    statements = [m for m in map(STATEMENT.match, text.splitlines()) if m]
    assert len(statements) >= 12
    for m in statements:
        who = m["who"] or ""
        if who.startswith("user="):
            who = who[5:].replace(",db=", "@")
        marker = "statement: " if m["level"] == "LOG" else ""
        assert f"] {m['stamp']} pid={m['pid']} {who}{m['level']}: {marker}{m['sql']}\n" in restored


def test_statements_typed_in_a_session_lose_their_literals_and_nothing_else():
    # The SQL text itself is rewritten: its statements' literals go, psql's answers (rows, errors and the
    # statement quoted in an error's context) stay as printed.
    text = (FIXTURES / "sql" / "psql_echoed_session.txt").read_text()
    out = quenchlet.decompress(quenchlet.compress(text))
    assert "SELECT * FROM accounts WHERE id = ?;\n" in out
    assert "INSERT INTO accounts VALUES (?, '?', ?), (?, '?', ?);\n" in out
    answers = [line for line in text.splitlines()
               if not re.match(r"(?:CREATE TABLE|INSERT INTO|SELECT|UPDATE \w+ SET|DELETE FROM) ", line)]
    assert all(line in out.splitlines() for line in answers)
    assert "LINE 1: SELECT * FROM missing_table WHERE id = 7;" in out


def test_a_log_beside_sql_text_keeps_its_statements():
    log = (FIXTURES / "reach" / "postgresql_user_db.log").read_text().splitlines()[16:19]
    text = "\n".join(log) + "\nSELECT owner FROM accounts WHERE id = 42 AND owner = 'Bo';\n"
    out = quenchlet.decompress(quenchlet.compress(text))
    assert "statement: SELECT * FROM accounts WHERE id = 42;\n" in out
    assert out.count("?") <= 2  # the typed statement's two literals at most


# Server logs as written, what a model reads of them, and what decompress gives back: every line keeps its
# time, level and source (PostgreSQL pid and session, MySQL thread, Redis pid and role, MongoDB context).
# After a whole stamp, a record of the same day and zone names its clock alone; decompress gives the whole
# stamp back. A record is written only where a model reads fewer tokens of it than of its line: most first
# lines, whose records would carry the whole stamp, stay as written and frame the clocks after them.
TIMED_LOGS = {
    "postgresql": (
        "2026-12-15 08:45:02.342 UTC [8824] LOG:  connection received: host=127.0.0.1 port=34776\n"
        "2026-12-15 08:45:02.347 UTC [8824] LOG:  statement: CREATE DATABASE bench;\n"
        "2026-12-15 08:45:02.381 UTC [8826] ERROR:  relation \"pgbench_accounts\" does not exist at character 15\n"
        "2026-12-15 08:45:02.391 UTC [8826] LOG:  duration: 152.334 ms  statement: SELECT abalance FROM "
        "pgbench_accounts WHERE aid = 55447;\n",
        "2026-12-15 08:45:02.342 UTC [8824] LOG:  connection received: host=127.0.0.1 port=34776\n"
        "PG|08:45:02.347|pid=8824|LOG|statement: CREATE DATABASE bench;\n"
        "!PG|08:45:02.381|pid=8826|ERROR|relation \"pgbench_accounts\" does not exist at character 15\n"
        "PG|08:45:02.391|pid=8826|SLOW|152.334ms|SELECT abalance FROM pgbench_accounts WHERE aid = 55447;\n",
        "2026-12-15 08:45:02.342 UTC [8824] LOG:  connection received: host=127.0.0.1 port=34776\n"
        "[PG] 2026-12-15 08:45:02.347 UTC pid=8824 LOG: statement: CREATE DATABASE bench;\n"
        "[!PG] 2026-12-15 08:45:02.381 UTC pid=8826 ERROR: relation \"pgbench_accounts\" does not exist at character 15\n"
        "[PG] 2026-12-15 08:45:02.391 UTC pid=8826 SLOW: 152.334ms|SELECT abalance FROM pgbench_accounts WHERE aid = 55447;\n"),
    # A new day is a new whole stamp.
    "postgresql sessions over midnight": (
        "2026-12-14 23:59:59 UTC [14290]: [14-1] user=app,db=ledger LOG:  statement: DELETE FROM t WHERE id = 43;\n"
        "2026-12-15 00:00:00 UTC [14290]: [15-1] user=app,db=ledger LOG:  statement: SELECT 1;\n"
        "2026-12-15 00:00:01 UTC [14112]: [4-1] user=,db= LOG:  checkpoint starting: time\n",
        "PG|2026-12-14 23:59:59 UTC|pid=14290 app@ledger|LOG|statement: DELETE FROM t WHERE id = 43;\n"
        "PG|2026-12-15 00:00:00 UTC|pid=14290 app@ledger|LOG|statement: SELECT 1;\n"
        "PG|00:00:01|pid=14112|LOG|checkpoint starting: time\n",
        "[PG] 2026-12-14 23:59:59 UTC pid=14290 app@ledger LOG: statement: DELETE FROM t WHERE id = 43;\n"
        "[PG] 2026-12-15 00:00:00 UTC pid=14290 app@ledger LOG: statement: SELECT 1;\n"
        "[PG] 2026-12-15 00:00:01 UTC pid=14112 LOG: checkpoint starting: time\n"),
    "redis": (
        "8842:C 15 Dec 2026 08:45:04.806 # Configuration loaded\n"
        "8842:M 15 Dec 2026 08:45:04.808 * Ready to accept connections\n"
        "8842:M 15 Dec 2026 08:45:05.818 - Accepted 127.0.0.1:33814\n"
        "8842:M 15 Dec 2026 08:50:05.003 # Failed opening the RDB file dump.rdb (in server root dir /var/lib/redis) "
        "for saving: Permission denied\n",
        "8842:C 15 Dec 2026 08:45:04.806 # Configuration loaded\n"
        "REDIS|08:45:04.808|8842:M|INF|Ready to accept connections\n"
        "REDIS|08:45:05.818|8842:M|DBG|Accepted 127.0.0.1:33814\n"
        "!REDIS|08:50:05.003|8842:M|WRN|Failed opening the RDB file dump.rdb (in server root dir /var/lib/redis) "
        "for saving: Permission denied\n",
        "8842:C 15 Dec 2026 08:45:04.806 # Configuration loaded\n"
        "REDIS|15 Dec 2026 08:45:04.808|8842:M|INF|Ready to accept connections\n"
        "REDIS|15 Dec 2026 08:45:05.818|8842:M|DBG|Accepted 127.0.0.1:33814\n"
        "!REDIS|15 Dec 2026 08:50:05.003|8842:M|WRN|Failed opening the RDB file dump.rdb (in server root dir "
        "/var/lib/redis) for saving: Permission denied\n"),
    "mysql": (
        "2026-12-15T08:45:01.123456Z 0 [System] [MY-010116] [Server] /usr/sbin/mysqld (mysqld 8.0.36) starting as process 8801\n"
        "2026-12-15T08:45:02.654321Z 0 [Warning] [MY-010068] [Server] CA certificate ca.pem is self signed.\n"
        "2026-12-15T08:45:03.000001Z 8 [Note] [MY-010051] [Server] Event Scheduler: scheduler thread started with id 8\n",
        "2026-12-15T08:45:01.123456Z 0 [System] [MY-010116] [Server] /usr/sbin/mysqld (mysqld 8.0.36) starting as process 8801\n"
        "!MY|08:45:02.654321|tid=0|Warning|[MY-010068] [Server] CA certificate ca.pem is self signed.\n"
        "MY|08:45:03.000001|tid=8|Note|[MY-010051] [Server] Event Scheduler: scheduler thread started with id 8\n",
        "2026-12-15T08:45:01.123456Z 0 [System] [MY-010116] [Server] /usr/sbin/mysqld (mysqld 8.0.36) starting as process 8801\n"
        "[!MY] 2026-12-15T08:45:02.654321Z tid=0 Warning: [MY-010068] [Server] CA certificate ca.pem is self signed.\n"
        "[MY] 2026-12-15T08:45:03.000001Z tid=8 Note: [MY-010051] [Server] Event Scheduler: scheduler thread started with id 8\n"),
    "mongodb": (
        '{"t":{"$date":"2026-12-15T08:45:02.253+00:00"},"s":"I","c":"NETWORK","id":22943,"ctx":"listener",'
        '"msg":"Connection accepted","attr":{"remote":"127.0.0.1:52314","connectionId":12}}\n'
        '{"t":{"$date":"2026-12-15T08:45:02.431+00:00"},"s":"W","c":"COMMAND","id":51803,"ctx":"conn12",'
        '"msg":"Slow query","attr":{"ns":"shop.orders","command":{"find":"orders"},"durationMillis":152}}\n',
        "MONGO|2026-12-15T08:45:02.253+00:00|ctx=listener|NETWORK|I|Connection accepted\n"
        "!MONGO|2026-12-15T08:45:02.431+00:00|ctx=conn12|COMMAND|W|Slow query|ns=shop.orders|find=orders|dur=152ms\n",
        "MONGO|2026-12-15T08:45:02.253+00:00|ctx=listener|NETWORK|I|Connection accepted\n"
        "!MONGO|2026-12-15T08:45:02.431+00:00|ctx=conn12|COMMAND|W|Slow query|ns=shop.orders|find=orders|dur=152ms\n"),
}


@pytest.mark.parametrize("text,written,restored", TIMED_LOGS.values(), ids=TIMED_LOGS.keys())
def test_server_log_records_keep_time_level_and_source(text, written, restored):
    out = quenchlet.compress(text)
    assert text_of(json.loads(out)) == written
    assert quenchlet.decompress(out) == restored
    # Records decompress leaves as records are the user's own lines when compressed again: they come back.
    if restored.startswith(("REDIS|", "MONGO|")):
        assert quenchlet.decompress(quenchlet.compress(restored)) == restored


def test_records_written_before_times_were_kept_read_back_as_before():
    doc = json.loads(quenchlet.compress(TIMED_LOGS["postgresql"][0]))
    doc["tokens"] = [{"Text": "PG|pid=8824|LOG|statement: CREATE DATABASE bench;\n"
                              "!PG|pid=8826|ERROR|relation \"t\" does not exist\n"
                              "MY|tid=8|Note|ready\n"
                              "REDIS|role=M|INF|Ready to accept connections\n"
                              "MONGO|ctx=listener|NETWORK|I|Connection accepted\n"}]
    assert quenchlet.decompress(json.dumps(doc)) == ("[PG] pid=8824 LOG: statement: CREATE DATABASE bench;\n"
                                                     "[!PG] pid=8826 ERROR: relation \"t\" does not exist\n"
                                                     "[MY] tid=8 Note: ready\n"
                                                     "REDIS|role=M|INF|Ready to accept connections\n"
                                                     "MONGO|ctx=listener|NETWORK|I|Connection accepted\n")

