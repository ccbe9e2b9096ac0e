"""Database-log records through the module, and lines that look like records but are the user's own."""
import json
import re
from pathlib import Path

import pytest

import quenchlet

EXAMPLES = [
    ("2024-01-15 10:23:45.123 UTC [12345] LOG:  duration: 152.334 ms  statement: SELECT *   FROM users WHERE id = 1",
     "PG|pid=12345|SLOW|152.334ms|SELECT * FROM users WHERE id = 1",
     "[PG] pid=12345 SLOW: 152.334ms|SELECT * FROM users WHERE id = 1"),
    ("2024-01-15 10:23:45.123 UTC [12345] ERROR:  deadlock   detected",
     "!PG|pid=12345|ERROR|deadlock   detected",
     "[!PG] pid=12345 ERROR: deadlock   detected"),
    ("2024-01-15T10:23:45.123456Z 8 [Warning] Aborted connection",
     "!MY|tid=8|Warning|Aborted connection",
     "[!MY] tid=8 Warning: Aborted connection"),
    ("1234:M 15 Jan 2024 10:23:45.123 * Ready to accept   connections",
     "REDIS|role=M|INF|Ready to accept connections",
     "REDIS|role=M|INF|Ready to accept connections"),
    ('{"t":{"$date":"2024-01-15T10:23:45.123+00:00"},"s":"I","c":"NETWORK","id":22943,"ctx":"listener",'
     '"msg":"Connection accepted","attr":{"remote":"127.0.0.1:52314","connectionId":12}}',
     "MONGO|ctx=listener|NETWORK|I|Connection accepted",
     "MONGO|ctx=listener|NETWORK|I|Connection accepted"),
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
        lines.append(f"2024-01-15 10:{i // 60 % 60:02d}:{i % 60:02d}.{i % 1000:03d} UTC [{3000 + i % 7}] {level}:  {message}")
        readable.append(f"[{'!PG' if level == 'ERROR' else 'PG'}] pid={3000 + i % 7} {level}: {message}")
    return lines, readable


@pytest.mark.parametrize("count", [8, 400], ids=["short road", "main road"])
def test_postgres_records_read_back_and_other_lines_stay(count):
    lines, readable = pg_log(count)
    text = "\n".join(lines)  # no final line feed
    assert quenchlet.decompress(quenchlet.compress(text)) == "\n".join(readable)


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
STATEMENT = re.compile(r"^.*?\[(?P<pid>\d+)\].*? (?P<who>[^\s@]+@[^\s@]+ |user=\w*,db=\w* )?(?P<level>LOG|STATEMENT):  (?:statement: )?"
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
        assert f"] pid={m['pid']} {who}{m['level']}: {marker}{m['sql']}\n" in restored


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
