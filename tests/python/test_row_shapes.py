"""Rows and words that plugins tell by their bytes, through the full registry: rows whose fields are parted by
tabs, form feeds or a no-break space, names split by quotes, statement verbs in either case, are still
claimed; texts whose plugin keeps every line come back whole."""
import json

import pytest

import quenchlet


def written(text):
    doc = json.loads(quenchlet.compress(text))
    return "".join(token.get("Text", "") for token in doc["tokens"] if isinstance(token, dict))


def listing(sep):
    return "Listing of /srv\n" + "".join(
        f"2024-03-0{i % 9 + 1} 10:00:0{i}{sep}{1000 + i}   src/file_{i}.c\n" for i in range(8))


def symbols(sep):
    return "$ objdump -t a.out\n\na.out:     file format elf64-x86-64\n\nSYMBOL TABLE:\n" + "".join(
        f"00000000000011{i:02x}{sep}g     F .text\t000000000000000b              func_{i}\n" for i in range(8))


PODS = "NAME                           READY   STATUS    RESTARTS   AGE\n" + "".join(
    f"shop/cart-api-7f8d9c6b5-x2x{i}z   1/1     Running   0          3d\n" for i in range(6))
CSV = '"Ti""me",mes"sa"ge,level\n' + "".join(f"2024-01-01T00:00:0{i}Z,request {i} handled,INFO\n" for i in range(8))
STRACE = "".join(
    f'12{i:03d} openat(AT_FDCWD, "/usr/lib/x86_64-linux-gnu/lib{i}.so", O_RDONLY|O_CLOEXEC) = 3\n'
    f"12{i:03d} newfstatat(3, \"\", {{st_mode=S_IFREG|0644, st_size={i * 100}, ...}}, AT_EMPTY_PATH) = 0\n"
    for i in range(40))


def session(verb_line):
    return ("ledger=> " + verb_line + "\n id | name\n----+------\n 42 | Ann\n(1 row)\n\n") * 3


@pytest.mark.parametrize("text, marker", [
    (session("SELECT id, name FROM users WHERE email = 'a@example.com';"), "email = '?'"),
    (session("select id, name from users where email = 'a@example.com';"), "email = '?'"),
    (listing(" "), "[LS] 8 entries"),
    (listing("\t\f"), "[LS] 8 entries"),
    (listing("\u00a0"), "[LS] 8 entries"),
    (symbols(" "), "$OBJ F func_7"),
    (symbols("\t"), "$OBJ F func_7"),
    (symbols("\u00a0"), "$OBJ F func_7"),
])
def test_rows_parted_by_any_white_space_are_claimed(text, marker):
    assert marker in written(text)


@pytest.mark.parametrize("text", [PODS, CSV, STRACE, listing(" status "), symbols(" gg ")])
def test_texts_kept_line_for_line_come_back_whole(text):
    assert quenchlet.decompress(quenchlet.compress(text)) == text
