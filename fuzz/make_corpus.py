#!/usr/bin/env python3
"""Writes the seed corpora of fuzz/corpus/<target>/ from the samples below.

Run from the repository root with the module on the path, after a change to the document format:
    PYTHONPATH=build/dev python3 fuzz/make_corpus.py
Text seeds are short real-looking outputs of the tools the plugins handle, plus hostile shapes; the
document seeds are what `compress` writes for them, plus broken and hostile documents.
"""
import hashlib
import json
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CORPUS = os.path.join(ROOT, "fuzz", "corpus")

TEXTS = {
    "git_status": "On branch main\nYour branch is up to date with 'origin/main'.\n\nChanges not staged for commit:\n"
    "  (use \"git add <file>...\" to update what will be committed)\n\tmodified:   src/api.cpp\n\tmodified:   README.md\n\n"
    "Untracked files:\n\tfuzz/\n\nno changes added to commit (use \"git add\" and/or \"git commit -a\")\n",
    "git_log": "".join(f"commit {hashlib.sha1(str(i).encode()).hexdigest()}\nAuthor: Dev One <dev@example.com>\n"
                       f"Date:   Mon Dec 14 11:{i:02d}:00 2026 +0000\n\n    Fix parser bound number {i}\n\n" for i in range(6)),
    "git_diff": "diff --git a/src/a.cpp b/src/a.cpp\nindex 3b18e51..a9c2f7d 100644\n--- a/src/a.cpp\n+++ b/src/a.cpp\n"
    "@@ -10,7 +10,8 @@ int main() {\n   int x = 1;\n-  return x;\n+  int y = x + 1;\n+  return y;\n }\n"
    "\\ No newline at end of file\n",
    "gcc_errors": "In file included from /usr/src/app/include/a.hpp:3,\n                 from /usr/src/app/src/main.cpp:1:\n"
    "/usr/src/app/src/main.cpp:12:5: error: 'foo' was not declared in this scope\n   12 |     foo(1);\n      |     ^~~\n"
    "/usr/src/app/src/main.cpp:20:10: warning: unused variable 'tmp' [-Wunused-variable]\n"
    "make[2]: *** [CMakeFiles/app.dir/build.make:76: CMakeFiles/app.dir/src/main.cpp.o] Error 1\n"
    "make[1]: *** [CMakeFiles/Makefile2:83: CMakeFiles/app.dir/all] Error 2\n",
    "ninja_progress": "".join(f"[{i}/40] Building CXX object CMakeFiles/core.dir/src/core/unit_{i}.cpp.o\n" for i in range(1, 41)),
    "compile_commands": "/usr/bin/c++ -DNDEBUG -I/usr/src/app/include -O2 -std=c++20 -fPIC -o CMakeFiles/a.dir/a.cpp.o -c /usr/src/app/a.cpp\n" * 4,
    "pytest": "============================= test session starts ==============================\nplatform linux -- Python 3.11.2, pytest-7.2.1\n"
    "collected 12 items\n\ntests/test_a.py ....F.......                                          [100%]\n\n"
    "=================================== FAILURES ===================================\n___________________________ test_round_trip ____________________________\n\n"
    "    def test_round_trip():\n>       assert decompress(compress(x)) == x\nE       AssertionError: assert 'a\\n' == 'a'\n\n"
    "tests/test_a.py:14: AssertionError\n=========================== short test summary info ============================\n"
    "FAILED tests/test_a.py::test_round_trip - AssertionError\n========================= 1 failed, 11 passed in 0.42s =========================\n",
    "python_traceback": "Traceback (most recent call last):\n  File \"/app/main.py\", line 42, in <module>\n    main()\n"
    "  File \"/app/main.py\", line 30, in main\n    run(config)\n  File \"/usr/lib/python3/dist-packages/x/core.py\", line 118, in run\n"
    "    raise ValueError(f\"bad value: {v!r}\")\nValueError: bad value: 'x'\n",
    "java_stack": "Exception in thread \"main\" java.lang.IllegalStateException: boom\n\tat org.example.core.Service.run(Service.java:42)\n"
    "\tat org.example.core.Main.main(Main.java:10)\nCaused by: java.io.IOException: closed\n\tat java.base/java.io.FileInputStream.read(FileInputStream.java:90)\n"
    "\t... 2 more\n",
    "node_error": "/app/server.js:17\n    throw new TypeError('x is undefined');\n    ^\n\nTypeError: x is undefined\n"
    "    at Object.<anonymous> (/app/server.js:17:11)\n    at Module._compile (node:internal/modules/cjs/loader:1256:14)\n\nNode.js v18.19.0\n",
    "rust_go_panic": "thread 'main' panicked at 'index out of bounds: the len is 3 but the index is 7', src/main.rs:9:5\n"
    "note: run with `RUST_BACKTRACE=1` environment variable to display a backtrace\n"
    "panic: runtime error: invalid memory address or nil pointer dereference\n[signal SIGSEGV: segmentation violation code=0x1 addr=0x0 pc=0x47c2d1]\n\n"
    "goroutine 1 [running]:\nmain.main()\n\t/home/dev/main.go:12 +0x1d\nexit status 2\n",
    "maven": "[INFO] Scanning for projects...\n[INFO] \n[INFO] --------------------< org.example:core >--------------------\n"
    "[INFO] Building core 1.0-SNAPSHOT\n[INFO] --- maven-compiler-plugin:3.11.0:compile (default-compile) @ core ---\n"
    "[ERROR] /app/src/main/java/org/example/A.java:[12,8] cannot find symbol\n[INFO] BUILD FAILURE\n",
    "npm_install": "npm WARN deprecated inflight@1.0.6: This module is not supported\nnpm ERR! code ERESOLVE\n"
    "npm ERR! ERESOLVE unable to resolve dependency tree\n\nadded 312 packages, and audited 313 packages in 4s\n",
    "docker_build": "#5 [2/6] RUN apt-get update\n#5 0.512 Get:1 http://deb.example.org bookworm InRelease [151 kB]\n#5 DONE 4.1s\n"
    "#6 [3/6] COPY . /app\n#6 DONE 0.1s\nERROR: failed to solve: process \"/bin/sh -c make\" did not complete successfully: exit code: 2\n",
    "kubectl": "NAME                      READY   STATUS             RESTARTS   AGE\napi-7d9f8b6c5d-x2x9z      1/1     Running            0          3d\n"
    "worker-5c4b7f9d8-abcde    0/1     CrashLoopBackOff   12         40m\n",
    "terraform_plan": "Terraform will perform the following actions:\n\n  # aws_instance.web will be created\n  + resource \"aws_instance\" \"web\" {\n"
    "      + ami           = \"ami-0abcdef1234567890\"\n      + instance_type = \"t3.micro\"\n    }\n\nPlan: 1 to add, 0 to change, 0 to destroy.\n",
    "syslog": "".join(f"Dec 14 11:0{i}:12 host sshd[12{i}4]: Accepted publickey for dev from 10.0.0.{i} port 5{i}022 ssh2\n" for i in range(8)),
    "nginx_access": "".join(f"203.0.113.{i} - - [14/Dec/2026:11:0{i}:00 +0000] \"GET /api/v1/items?page={i} HTTP/1.1\" 200 {512 + i} \"-\" \"curl/7.88.1\"\n" for i in range(8)),
    "iso_log": "".join(f"2026-12-14T11:00:0{i}.123Z INFO  [worker-{i % 3}] processed batch {i} in {i * 7} ms\n" for i in range(10)),
    "postgres_log": "2026-12-14 11:00:00.001 UTC [123] LOG:  duration: 12.345 ms  statement: SELECT * FROM users WHERE id = 42\n"
    "2026-12-14 11:00:01.002 UTC [124] ERROR:  relation \"orders\" does not exist at character 15\n",
    "json": json.dumps({"name": "app", "version": "1.2.3", "deps": {"a": "^1.0", "b": "~2.1"}, "list": [1, 2.5, None, True, "x\u00e9"]}, indent=2) + "\n",
    "ndjson": "".join(json.dumps({"ts": f"2026-12-14T11:00:0{i}Z", "level": "info", "msg": f"request {i}", "ms": i * 3}) + "\n" for i in range(8)),
    "yaml": "apiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: api\n  labels: {app: api}\nspec:\n  replicas: 3\n  template:\n"
    "    spec:\n      containers:\n        - name: api\n          image: registry.example.com/api:1.4.2\n          args: [\"--port\", \"8080\"]\n",
    "toml_ini": "[package]\nname = \"app\"\nversion = \"0.1.0\"\n\n[dependencies]\nserde = { version = \"1\", features = [\"derive\"] }\n\n; ini comment\n[section]\nkey=value\n",
    "xml_html": "<?xml version=\"1.0\"?>\n<!DOCTYPE r [<!ENTITY e \"&e;&e;\">]>\n<testsuite name=\"a\" tests=\"2\"><testcase name=\"t1\"/>"
    "<testcase name=\"t2\"><failure message=\"x &lt; y\">trace</failure></testcase></testsuite>\n<html><body><div class=\"a\">hi</div></body></html>\n",
    "markdown": "# Title\n\nSome *text* with `code`.\n\n```cpp\nint main() { return 0; }\n```\n\n- item one\n- item two\n\n| a | b |\n|---|---|\n| 1 | 2 |\n",
    "ls_listing": "total 24\ndrwxr-xr-x  5 dev dev 4096 Dec 14 11:05 .\ndrwxr-xr-x 10 dev dev 4096 Dec 14 11:05 ..\n"
    "-rw-r--r--  1 dev dev 3429 Dec 14 11:05 CMakeLists.txt\nlrwxrwxrwx  1 dev dev   11 Dec 14 11:05 link -> target\n",
    "shell_session": "$ ls -la\ntotal 0\n$ echo $HOME\n/home/dev\n$ cd /tmp && make -j4 2>&1 | tee build.log\nmake: Nothing to be done for 'all'.\n",
    "ansi_colors": "\x1b[1;32m   Compiling\x1b[0m core v0.1.0 (/app)\n\x1b[31merror[E0425]\x1b[0m: cannot find value `x`\n\x1b[2K\x1b[1G50%\r\x1b[2K\x1b[1G100%\n",
    "progress_cr": "Downloading  10%\rDownloading  50%\rDownloading 100%\n" + "\r" * 3 + "done\r\n",
    "crlf": "line one\r\nline two\r\n\r\nlast line without end",
    "secrets": "export AWS_ACCESS_KEY_ID=AKIAIOSFODNN7EXAMPLE\nAWS_SECRET_ACCESS_KEY=wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY\n"
    "token: ghp_aBcDeFgHiJkLmNoPqRsTuVwXyZ0123456789\nAuthorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig_abcdef123\n"
    "postgres://admin:hunter2@db.example.com:5432/app\n--password=s3cr3t --api-key sk-abcdefghijklmnopqrstuvwxyz012345\n"
    "-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEA7bq0\n-----END RSA PRIVATE KEY-----\n",
    "dictionary_lookalikes": "cost $P1 and $M12 then $PK3$D4 $C9 $PL $PL1 \\$M1 $ $$ $M $M01 $M18446744073709551616\n$M1\n",
    "record_tag_lookalikes": "\\$W|A|x\n$W|A|1\n\\\\$W|A|\n[legend] [PK]=private-key-redaction (irreversible)\n[UR] [SEC] [AWSID]\n",
    "repeated_long_lines": ("a long repeated line that is well above the deduplication threshold of the engine, number one\n" * 5
                            + "another line\n") * 3,
    "blank_lines": "\n\n\n  \n\t\n\n",
    "no_final_newline": "first\nsecond\nthird",
    "unicode": "héllo wörld ✓ 日本語のログ 🚀 ﬁ İstanbul ß ǅ \u200b\u202e reversed\n",
    "control_bytes": "nul\x00inside\x01\x02\x03\x04ab\x7f\x1b[\x1b]0;title\x07\n",
    "long_line": "x" * 3000 + "\n",
    "escapes_backslashes": "\\\\\\n \\t \\u0000 \\\\\n\\\n\\",
}

# Bytes that are not UTF-8: the C++ entry points must survive them even though Python never passes them.
RAW = {
    "invalid_utf8": b"bad \xff\xfe bytes \xc3\x28 and \xed\xa0\x80 surrogate \xf4\x90\x80\x80\n",
    "truncated_utf8": b"ends mid character \xe6\x97",
}

ROUTES = {
    "minimal": {"name": "x", "route": {}},
    "full": {"name": "vcs", "enabled": True, "priority": 30,
             "route": {"command_keywords": ["git", "hg"], "command_regex": "^(git|hg)\\b",
                       "command_arg_prefixes": [{"command": "git", "args": ["-C", "--git-dir"]}], "route_group": "vcs"},
             "skills": ["diff", "log"], "workspace_commands": {"status": ["git", "status"]},
             "run_parse_hints": {"git": {"options_with_value": ["-C", "-c"], "inline_value_prefixes": ["--git-dir="]}},
             "run_tool_aliases": {"g": "git"}, "run_intents": {"status": {"git": "status"}}, "is_fallback": False},
    "fallback": {"name": "generic_text", "priority": 0, "route": {"command_regex": None}, "is_fallback": True},
}
ROUTE_RAW = {
    "repeated_key": '{"name":"x","name":"y","route":{}}',
    "deep": '{"name":"x","route":{"command_arg_prefixes":' + "[" * 200 + "]" * 200 + "}}",
    "numbers": '{"name":"x","route":{},"priority":4294967296}',
    "trailing": '{"name":"x","route":{}} x',
    "escapes": '{"name":"\\u0000\\ud800\\udc00\\ud800","route":{"route_group":"\\/"}}',
    "bad_regex": '{"name":"x","route":{"command_regex":"(a{1000}){1000}"}}',
}

REDACTION = {
    "simple": b"internal-[a-z]+-id\nACME-\\d{6}\0ACME-000000\0ticket ACME-123456 and internal-foo-id and ACME-000000\n",
    "bad_patterns": b"(unclosed\n[z-a]\n\\\n(?P<n>x)\n\0\0text (unclosed\n",
    "huge_repeat": b"(a{100}){100}\n((a|b)*)*c\n\0\0" + b"ab" * 200 + b"\n",
    "growth": b"a\n\\[UR\\]\nR\0\0aaaa\naaaa\n",
    "empty_matches": b"x*\n^\n$\n\\b\n\0\0some words here\n",
    "allowlist_only": b"\0exact\nvalue\n\0exact value\n",
    "crlf_rules": b"foo\r\nbar\r\n\0foo\r\n\0foo bar\r\n",
}


def write(target, name, data):
    d = os.path.join(CORPUS, target)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("utf-8", "surrogatepass")
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def hostile_documents(sample_doc):
    doc = json.loads(sample_doc)
    out = {}
    deep = "[" * 3000 + "]" * 3000
    out["deep_array"] = deep
    out["deep_tokens"] = '{"tokens":' + deep + '}'
    bad = json.loads(sample_doc)
    bad.setdefault("dictionary", {})
    for key in list(bad["dictionary"].keys()) or ["macros"]:
        bad["dictionary"][key] = {"$M1": "$M2$M2$M2$M2", "$M2": "$M1$M1$M1$M1"}
    out["dict_cycle"] = json.dumps(bad)
    out["lone_surrogates"] = sample_doc.replace('"', '"\\ud800', 1) if False else json.dumps(doc).replace("}", ',"x":"\\udc00\\ud800"}', 1)
    out["truncated"] = sample_doc[: len(sample_doc) // 2]
    out["huge_numbers"] = sample_doc.replace("0", "340282366920938463463374607431768211456", 3)
    # Expansion in decoders and work in resolution, each within the length of one case.
    def with_text(tokens, **maps):
        d = json.loads(sample_doc)
        d["tokens"] = tokens
        for kind, entries in maps.items():
            d.setdefault("dictionary", {})[kind] = entries
        return json.dumps(d)
    nested = {f"$M{i}": f"$M{i + 1}" * 16 for i in range(1, 6)}
    nested["$M6"] = "$XC|CD|4096|x\n"
    out["xcode_widths"] = with_text([{"DictRef": "$M1"}], macros=nested)
    out["code_block_packages"] = with_text([{"Text": "$CODE|1\n" + "$PK1 " * 1000 + "\n"}], packages={"$PK1": "v" * 2000})
    out["wide_references"] = with_text([{"DictRef": "$M1"}] * 40, macros={"$M1": "$M2" * 600, "$M2": "$M3" * 600, "$M3": ""})
    out["empty_object"] = "{}"
    out["null"] = "null"
    out["nan"] = sample_doc.replace("0", "NaN", 1)
    return out


def main():
    try:
        import quenchlet
    except ImportError:
        sys.exit("make_corpus: put the built module on PYTHONPATH (PYTHONPATH=build/dev)")
    for name, text in TEXTS.items():
        for target in ("fuzz_compress", "fuzz_plugins"):
            write(target, name, text)
    for name, data in RAW.items():
        for target in ("fuzz_compress", "fuzz_plugins", "fuzz_decompress"):
            write(target, name, data)
    docs = {}
    for name, text in TEXTS.items():
        doc = quenchlet.compress(text)
        docs[name] = doc
        assert isinstance(quenchlet.decompress(doc), str)
        for target in ("fuzz_decompress", "fuzz_document_reader"):
            write(target, name, doc)
        # The restored records a decoder reads: the token text of every document.
        tokens = [t for t in json.loads(doc).get("tokens", []) if isinstance(t, (str, dict))]
        token_text = "".join(t if isinstance(t, str) else str(next(iter(t.values()), "")) for t in tokens)
        if token_text and token_text != text:
            write("fuzz_plugins", name + ".tokens", token_text)
    for name, doc in hostile_documents(docs["gcc_errors"]).items():
        for target in ("fuzz_decompress", "fuzz_document_reader"):
            write(target, "hostile_" + name, doc)
    for name, route in ROUTES.items():
        write("fuzz_route_file", name, json.dumps(route))
    for name, text in ROUTE_RAW.items():
        write("fuzz_route_file", name, text)
    for name, data in REDACTION.items():
        write("fuzz_redaction_rules", name, data)
    write("fuzz_redaction_rules", "secrets", b"\0\0" + TEXTS["secrets"].encode())


if __name__ == "__main__":
    main()
