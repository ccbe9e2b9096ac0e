"""Database-log records through the module, and lines that look like records but are the user's own."""
import json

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
