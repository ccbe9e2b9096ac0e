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


# A file listing whose names read like pod references ("test/gmock-function-mocker_test.cc").
FIND = "".join(
    f"/usr/src/googletest/googlemock/{d}/gmock-{name}_test.cc\n"
    for d in ("test", "src", "include/gmock")
    for name in ("function-mocker", "matchers-containers", "internal-utils", "actions", "spec-builders"))


# kubectl's events over CRLF lines, two pod references on most, the last line without its end.
EVENTS = "$ kubectl get events -A\r\n" + "".join(
    f"{i}m  Normal  Started  shop/cart-api-7f8d9c6b5-x2x{i}z  Started container; was shop/cart-api-7f8d9c6b5-x2x{i + 1}z\r\n"
    for i in range(6)) + "kube-system/coredns-5d78c9869d-7xk2p ready"


# objdump -d rows, the instruction's mnemonic and operands parted by `sep`.
def disassembly(sep):
    rows = [("4000", "48 83 ec 08", "sub    $0x8,%rsp"), ("4004", "48 8b 05 ad ff 01 00", "mov    0x1ffad(%rip),%rax"),
            ("400b", "48 85 c0", "test   %rax,%rax"), ("400e", "74 02", "je     4012 <_init+0x12>"),
            ("4010", "ff d0", "call   *%rax"), ("4012", "48 83 c4 08", "add    $0x8,%rsp"), ("4016", "c3", "ret")]
    return "\n/usr/bin/ls:     file format elf64-x86-64\n\n\nDisassembly of section .init:\n\n" + \
        "0000000000004000 <_init>:\n" + "".join(
            f"    {offset}:\t{machine}\t{instruction.replace('    ', sep, 1)}\n"
            for offset, machine, instruction in rows)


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
    (disassembly("    "), "sub $0x8,%rsp"),
    (disassembly("\u00a0"), "sub $0x8,%rsp"),
    (disassembly("\u2003 "), "sub $0x8,%rsp"),
])
def test_rows_parted_by_any_white_space_are_claimed(text, marker):
    assert marker in written(text)


@pytest.mark.parametrize("text", [PODS, CSV, STRACE, FIND, listing(" status "), symbols(" gg ")])
def test_texts_kept_line_for_line_come_back_whole(text):
    assert quenchlet.decompress(quenchlet.compress(text)) == text


def test_pod_references_on_every_line_are_keyed_and_come_back():
    assert written(EVENTS).count("$P") >= 6
    assert quenchlet.decompress(quenchlet.compress(EVENTS)) == EVENTS
