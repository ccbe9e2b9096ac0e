"""C/C++ build logs and binutils listings through the module: the records a reader gets back."""
import json
import pathlib
import re
import time

import pytest

import quenchlet
import limits
from build_paths import with_paths_written_out

SRC = "/home/u/proj/src"
COMPILE = (f"g++ -std=c++20 -O2 -Wall -Wextra -I/home/u/proj/include -I/home/u/proj/build/generated "
           f"-c {SRC}/main.cpp -o CMakeFiles/app.dir/main.cpp.o")


def restore(text):
    return quenchlet.decompress(quenchlet.compress(text))


def restored_lines(text):
    return restore(text).split("\n")


def in_order(lines, wanted):
    """Each wanted line appears, in the given order."""
    at = 0
    for want in wanted:
        assert want in lines[at:], (want, lines)
        at = lines.index(want, at) + 1


def test_diagnostic_with_excerpt_and_make_line():
    text = (COMPILE + "\n"
            f"{SRC}/main.cpp:12:5: error: 'foo' was not declared in this scope\n"
            "   12 |     foo(configuration_value, another_argument_for_the_call);\n"
            "      |     ^~~\n"
            "make[2]: Leaving directory '/home/u/proj/build'\n")
    in_order(restored_lines(text), [
        f"$GCC {SRC}/main.cpp:12:5 error 'foo' was not declared in this scope",
        "[DIAG] 2 context lines omitted",
        "make[2] $MAKE 2 Leaving /home/u/proj/build",
        "[SUMMARY] 1 errors",
    ])


def test_six_warnings_fold_after_three():
    text = COMPILE + "\n" + "".join(
        f"{SRC}/unit_{i}.cpp:{10 + i}:9: warning: unused variable 'x' [-Wunused-variable]\n"
        f"   {10 + i} |     int x = compute_the_value_{i}();\n"
        "      |         ^\n" for i in range(6))
    lines = restored_lines(text)
    gcc = [line for line in lines if line.startswith("$GCC ")]
    assert gcc == [f"$GCC {SRC}/unit_{i}.cpp:{10 + i}:9 warning unused variable 'x' [-Wunused-variable]"
                   for i in range(3)]
    assert ("[WARNING] Same warning [-Wunused-variable] unused variable 'x' repeated 6 times "
            "(first 3 shown, 3 suppressed)") in lines
    assert "[SUMMARY] 6 warnings" in lines


# (input lines, a record the reader gets back)
TOOL_CASES = {
    "cmake compiler": (["-- The C compiler identification is GNU 12.2.0",
                        "-- The CXX compiler identification is GNU 12.2.0",
                        "-- Detecting CXX compiler ABI info - done",
                        "-- Configuring done", "-- Generating done",
                        "-- Build files have been written to: /home/u/proj/build"],
                       ["$CMAKE CXX=GNU 12.2.0", "$CMAKE detect:ok CXX compiler ABI info", "$CMAKE configured",
                        "$CMAKE generated", "$CMAKE build_dir /home/u/proj/build"]),
    "ninja": ([f"[{i}/10] Building CXX object src/CMakeFiles/app.dir/{name}.cpp.o"
               for i, name in [(3, "main"), (4, "parser"), (5, "lexer")]] +
              ["[10/10] Linking CXX executable bin/application_main"],
              # A "$NINJA" record reads no less than the line it stands for: the lines stay as written.
              ["[3/10] Building CXX object src/CMakeFiles/app.dir/main.cpp.o",
               "[10/10] Linking CXX executable bin/application_main"]),
    "ctest": (["    Start 3: parser_test",
               "3/5 Test #3: parser_test ......................***Failed    0.02 sec",
               "The following tests FAILED:", "\t  3 - parser_test (Failed)", "Errors while running CTest"],
              ["$CTEST start Start_3:_parser_test", "$CTEST fail #3 parser_test", "$CTEST failed:",
               "$CTEST fail 3 parser_test", "$CTEST error"]),
    "ld": (["/usr/bin/ld: CMakeFiles/app.dir/main.c.o: in function 'main': undefined reference to 'foo'",
            "main.c:(.text+0x9): undefined reference to `foo'",
            "collect2: error: ld returned 1 exit status"],
           ["$LD CMakeFiles/app.dir/main.c.o:main undefined reference to 'foo'", "$LD main.c .text+0x9 undef foo",
            "[SUMMARY] 3 errors"]),
}


@pytest.mark.parametrize("name", sorted(TOOL_CASES))
def test_tool_lines_become_records(name):
    lines, records = TOOL_CASES[name]
    text = "\n".join([COMPILE] + lines) + "\n"
    in_order(restored_lines(text), records)


def test_stamped_diagnostic_carries_the_offset():
    text = (f"[2024-05-01T10:00:00.000Z] {COMPILE}\n"
            f"[2024-05-01T10:00:00.000Z] {SRC}/main.cpp:12:5: error: 'foo' was not declared in this scope\n"
            "   12 |     foo(configuration_value, another_argument_for_the_call);\n")
    lines = restored_lines(text)
    assert f"[T+0ms] $GCC {SRC}/main.cpp:12:5 error 'foo' was not declared in this scope" in lines


NM = ("0000000000001139 T main\n"
      "                 U puts\n"
      "0000000000004010 b completed.0\n"
      "0000000000004000 d data_one\n"
      "0000000000004008 d data_two\n"
      "0000000000001000 t deregister_tm_clones\n"
      "0000000000001030 t register_tm_clones\n"
      "0000000000001070 t frame_dummy\n")
DISASM = ("\na.out:     file format elf64-x86-64\n\n\nDisassembly of section .text:\n\n"
          "0000000000001139 <main>:\n"
          "    1139:\t55                   \tpush   %rbp\n"
          "    113a:\t48 89 e5             \tmov    %rsp,%rbp\n"
          "    113d:\t48 8d 05 c0 0e 00 00 \tlea    0xec0(%rip),%rax\n")
SIZE = "   text\t   data\t    bss\t    dec\t    hex\tfilename\n   1516\t    600\t      8\t   2124\t    84c\ta.out\n"
AR_MEMBERS = "".join(f"object_{i}.o\n" for i in range(10)) + "libone.a\nlibtwo.a"
AR = "$ ar t libbundle.a\n" + AR_MEMBERS

LISTINGS = {
    "nm": (NM, ["$NM T main", "$NM U puts", "$NM local: b=1 d=2 t=3"]),
    "disassembly": (DISASM, ["$FUNC main", "$ASM push %rbp", "$ASM mov %rsp,%rbp", "$ASM lea 0xec0(%rip),%rax"]),
    "size": (SIZE, ["$SIZE", "$SIZE a.out text=1516 data=600 bss=8 dec=2124"]),
    "ar members": (AR, ["$ ar t libbundle.a", "$AR archive 12 members (a=2, o=10)"]),
}


@pytest.mark.parametrize("name", sorted(LISTINGS))
def test_listings_become_records(name):
    text, records = LISTINGS[name]
    assert restore(text).rstrip("\n").split("\n") == records


def test_archive_summary_has_no_line_feed():
    assert restore(AR) == "$ ar t libbundle.a\n$AR archive 12 members (a=2, o=10)"


def test_file_list_without_ar_stays():
    # A list of sources and objects that `ar t` did not print (`git ls-files`, `ls`) is no archive listing,
    # even right after a make log.
    assert restore(AR_MEMBERS) == AR_MEMBERS
    make = "make[1]: Entering directory '/home/u/proj'\ngcc -c -o main.o main.c\n"
    listing = "$ git ls-files\n" + "".join(f"src/unit_{i}.c\n" for i in range(13))
    assert restore(make + listing).endswith(listing)


def test_listing_keeps_its_error_line():
    text = "nm: 'missing.o': No such file\n" + NM
    lines = restored_lines(text)
    assert lines[0] == "nm: 'missing.o': No such file"
    assert "$NM T main" in lines


def test_lone_disassembly_header_keeps_the_prose():
    text = "Disassembly of section .text:\nThe linker stopped before writing any code into the output."
    assert restore(text) == text


def test_indented_prose_is_no_symbol_line():
    prose = "                    a quiet remark that only looks like a symbol line"
    text = NM + prose + "\n"
    assert prose in restored_lines(text)


def build_paragraph(unit):
    return "\n".join([
        f"make[2]: Entering directory '/home/u/proj/build/module_{unit}'",
        f"[ {unit * 10 % 100:2d}%] Building CXX object src/CMakeFiles/app.dir/unit_{unit}.cpp.o",
        f"g++ -std=c++20 -O2 -Wall -c {SRC}/module_{unit}/unit_{unit}.cpp -o unit_{unit}.o",
        f"{SRC}/module_{unit}/unit_{unit}.cpp:{unit + 3}:7: warning: comparison of integer expressions of "
        f"different signedness [-Wsign-compare]",
        f"   {unit + 3} |   for (int i = 0; i < items_{unit}.size(); ++i) {{",
        "      |                   ~~^~~~~~~~~~~~~~~~~~~",
        f"make[2]: Leaving directory '/home/u/proj/build/module_{unit}'",
    ])


@pytest.mark.parametrize("ending", ["", "\n"])
def test_paragraphs_keep_one_blank_line_between_them(ending):
    text = "\n\n".join(build_paragraph(u) for u in range(12)) + ending
    assert len(text) >= 2048
    out = restore(text)
    assert "\n\n\n" not in out
    assert out.count("\n\n") == 11
    assert out.endswith(ending) and not out.endswith(ending + "\n")
    assert "make[2] $MAKE 2 Entering /home/u/proj/build/module_3" in with_paths_written_out(out).split("\n")


def test_no_path_the_input_did_not_hold():
    # A text that already holds "$P1"-like words next to many shared paths.
    text = "see $P1 and $P2 in the notes\n" + "\n".join(build_paragraph(u) for u in range(4)) + "\n"
    out = restore(text)
    assert out.split("\n")[0] == "see $P1 and $P2 in the notes"
    for line in out.split("\n"):
        for word in line.replace("'", " ").split():
            if word.startswith("/home/"):
                assert word.rstrip(":,") .split(":")[0] in text, line


@pytest.mark.parametrize("line", [
    "x" * (1 << 20),
    "warning: " * (1 << 17),
    "/a" * (1 << 19),
    " -I./" + "a/" * (1 << 19),
    "[" + "1" * (1 << 20),
    "main.c:(" + "." * (1 << 20),
    "]" * (1 << 20) + "a.c:1:2: error: late",
    "x] :" * (1 << 18) + " error: colons",
], ids=["letters", "warnings", "slashes", "include", "bracket", "linker", "brackets", "bracket-colons"])
def test_megabyte_lines_compress_in_bounded_time(line):
    text = COMPILE + "\n" + line + "\n" + f"{SRC}/a.cpp:1:1: error: stop\n"
    start = time.monotonic()
    doc = quenchlet.compress(text)
    assert time.monotonic() - start < limits.seconds(10)
    json.loads(doc)


def test_many_identical_warnings_cost_linear_time():
    text = COMPILE + "\n" + "".join(f"{SRC}/a.cpp:{i}:1: warning: unused variable 'x' [-Wunused-variable]\n"
                                     for i in range(60000))
    start = time.monotonic()
    out = restore(text)
    assert time.monotonic() - start < limits.seconds(10)
    # Slices fold on their own: each shows its first three copies and one fold line.
    folds = [line for line in out.split("\n") if line.startswith("[WARNING] Same warning [-Wunused-variable]")]
    assert folds and len([line for line in out.split("\n") if line.startswith("$GCC ")]) == 3 * len(folds)


def test_a_line_of_the_log_that_reads_like_a_path_block_stays():
    text = "\n".join([COMPILE, "paths: /usr/lib; /opt/lib", build_paragraph(1), build_paragraph(2)]) + "\n"
    assert "paths: /usr/lib; /opt/lib" in restored_lines(text)


def diagnostics_build_log(target_bytes):
    """A CMake build of many sources in a few directories, with a warning on every third one."""
    dirs = ["src/util", "src/storage", "lib/json", "src/core", "src/net", "lib/xml", "tools/cli", "src/ui"]
    names = ["connection", "config", "cache", "parser", "session", "buffer", "socket", "widget"]
    out, size, i = [], 0, 0
    while size < target_bytes:
        d, n = dirs[i % len(dirs)], names[(i * 3) % len(names)]
        src = f"/home/builder/project/{d}/{n}_{i}.cpp"
        lines = [f"[{i * 100 // 20000:3d}%] Building CXX object {d}/CMakeFiles/{n}.dir/{n}_{i}.cpp.o",
                 f"/usr/bin/c++ -DNDEBUG -I/home/builder/project/include -O2 -Wall -std=c++20 "
                 f"-o CMakeFiles/{n}.dir/{n}.cpp.o -c {src}"]
        if i % 3 == 0:
            lines += [f"{src}: In member function 'void {n.title()}::run()':",
                      f"{src}:{20 + i % 200}:7: warning: unused parameter 'context' [-Wunused-parameter]",
                      f"  {20 + i % 200} | void {n.title()}::handle(Context& context) {{",
                      "      |           ^~~~~~"]
        if i % 50 == 0:
            lines.insert(0, f"make[2]: Entering directory '/home/builder/project/{d}'")
        chunk = "\n".join(lines) + "\n"
        out.append(chunk)
        size += len(chunk)
        i += 1
    return "".join(out)


def test_parallel_road_gives_one_document():
    # The path blocks written inside the text draw their key numbers while the workers run: the document
    # numbers them again as one reader drawing them in text order does (the sequential road's numbers, a
    # number spent on every key drawn, kept or not), like the dictionary's keys, so every run writes the
    # same one and none of the workers' provisional numbers shows.
    text = diagnostics_build_log(1_300_000)
    docs = {re.sub(r'"processing_time_ms":\d+', "", quenchlet.compress(text)) for _ in range(4)}
    assert len(docs) == 1
    doc = json.loads(quenchlet.compress(text))
    body = "".join(t.get("Text", "") for t in doc["tokens"])
    stored = set(doc["dictionary"]["paths"])
    inline = set(re.findall(r"\$P\d+", body)) - stored
    assert inline, "the log should carry inline path blocks"
    numbers = sorted(int(k[2:]) for k in stored | inline)
    assert numbers[0] >= 1 and numbers[-1] < 100_000
    assert numbers[-1] < 4 * len(numbers)


@pytest.mark.parametrize("count", [24, 200], ids=["short", "long"])
@pytest.mark.parametrize("ends", [["\n", "\r"], ["\r\n", "\r"]], ids=["LF", "CRLF"])
def test_a_lone_carriage_return_never_runs_two_lines_into_one(count, ends):
    # A line the terminal drew over ("a" CR "b") keeps its carriage return: "ab" would be a line no tool wrote.
    path = pathlib.Path(__file__).parent / "fixtures" / "reach" / "gcc_no_caret.txt"
    lines = path.read_text(encoding="utf-8").split("\n")[:count]
    text = "".join(line + ends[i % 2] for i, line in enumerate(lines))
    restored = restore(text)
    after_cr = {lines[i] for i in range(2, count, 2)}
    assert not [line for line in after_cr
                if re.search(r"[^\r\n]" + re.escape(line), restored)]
    if count == 24:
        assert restored == text


@pytest.mark.parametrize("dirs", [2, 13])
def test_every_repeated_build_directory_is_written_once(dirs):
    # A build's object directories, each named by six steps: the document spells each one once, a target
    # named once stays as written, and the keys written out give the log back.
    lines = [f"[{d * 6 + k + 1}/200] Building CXX object src/mod{d}/CMakeFiles/mod{d}.dir/unit_{k}.cpp.o"
             for d in range(dirs) for k in range(6)]
    lines.append(f"[{dirs * 6 + 1}/200] Linking CXX static library src/lone/CMakeFiles/lone.dir/liblone.a")
    text = "\n".join(lines) + "\n"
    doc = quenchlet.compress(text)
    assert with_paths_written_out(quenchlet.decompress(doc)) == text
    for d in range(dirs):
        assert doc.count(f"src/mod{d}/CMakeFiles/mod{d}.dir") == 1, doc
    assert "src/lone/CMakeFiles/lone.dir/liblone.a" in doc
    assert len(doc) < len(text) + 200
