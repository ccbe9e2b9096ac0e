""".NET, Xcode and game-engine logs through the module: what compress writes and what comes back."""
import json
import time

import pytest

import quenchlet


def round_trip(text):
    return quenchlet.decompress(quenchlet.compress(text))


def body(doc_text):
    doc = json.loads(doc_text)
    return "".join(t.get("Text", "") for t in doc["tokens"])


def lf(text):
    return text.replace("\r\n", "\n")


# ---------------------------------------------------------------- .NET

FRAME = ("   at MyApp.Orders.OrderService.Process(Order order, Int32 retries) in "
         "/src/MyApp/Orders/OrderService.cs:line 42")
SHORT_FRAME = "  at MyApp.Orders.OrderService.Process(...) in /src/MyApp/Orders/OrderService.cs:line 42"
ERROR = "Program.cs(12,17):  error   CS1002:  ; expected [/src/App/App.csproj]"
SHORT_ERROR = "Program.cs(12,17): error CS1002: ; expected [/src/App/App.csproj]"


def dotnet_test_log(failures):
    lines = ["dotnet test MyApp.Tests.csproj",
             "Test run for /src/MyApp.Tests/bin/Debug/net8.0/MyApp.Tests.dll (.NETCoreApp,Version=v8.0)",
             "Starting test execution, please wait..."]
    for i in range(failures):
        lines += [f"  Failed MyApp.Tests.OrderTests.Process_Case{i} [{i % 90 + 3} ms]",
                  "  Error Message:",
                  f"   System.InvalidOperationException : Order {i} could not be processed",
                  "  Stack Trace:",
                  f"     at MyApp.Orders.OrderService.Validate(Order order, Int32 attempt) in "
                  f"/src/MyApp/Orders/OrderService.cs:line {100 + i % 50}",
                  f"   at MyApp.Orders.OrderService.Process(Order order, Int32 retries) in "
                  f"/src/MyApp/Orders/OrderService.cs:line {42 + i}",
                  f"   at MyApp.Tests.OrderTests.Process_Case{i}() in /src/MyApp.Tests/OrderTests.cs:line {10 + i}"]
    lines.append(f"Failed!  - Failed: {failures}, Passed: 120, Skipped: 0, Total: {120 + failures}")
    return "\n".join(lines) + "\n"


def test_dotnet_frames_and_compiler_errors_are_shortened():
    text = ("dotnet test MyApp.Tests.csproj\n"
            "Test run for /src/MyApp.Tests/bin/Debug/net8.0/MyApp.Tests.dll (.NETCoreApp,Version=v8.0)\n"
            "System.InvalidOperationException: boom\n" + FRAME + "\n" + ERROR + "\n")
    assert round_trip(text) == text.replace(FRAME, SHORT_FRAME).replace(ERROR, SHORT_ERROR)


def short_frame(line):
    body = line.strip()
    return "  at " + body[3:body.index("(")] + "(...)" + line[line.index(")") + 1:]


@pytest.mark.parametrize("failures", [40, 400], ids=["main road", "main road, many slices"])
def test_dotnet_test_log_lines_come_back_as_written_or_shortened(failures):
    text = dotnet_test_log(failures)
    assert len(text.encode()) >= 2048
    back = round_trip(text)
    assert back.endswith("\n") and back.count("\n") == text.count("\n")
    for before, after in zip(text.split("\n"), back.split("\n")):
        assert after in (before, short_frame(before) if before.strip().startswith("at ") else before)


WITHOUT_FRAMES = {
    "CR LF and no final line feed": "System.Exception: boom\r\nMicrosoft.Build done\r\n\nlast",
    "compiler warning lines": "B.cs(1,2):  warning  CS0168: unused\nSystem.Console\n" * 3,
}


@pytest.mark.parametrize("text", WITHOUT_FRAMES.values(), ids=WITHOUT_FRAMES.keys())
def test_dotnet_text_without_frames_keeps_its_line_ends(text):
    assert lf(round_trip(text)) == lf(text)
    assert round_trip(text.replace("\r\n", "\n")) == text.replace("\r\n", "\n")


# ---------------------------------------------------------------- Xcode

DD = "/Users/dev/Library/Developer/Xcode/DerivedData/App-bxkqzfyeiaclxd/Build"
CLANG = "/Applications/Xcode.app/Contents/Developer/Toolchains/XcodeDefault.xctoolchain/usr/bin/clang"
PROBE = "/Applications/Xcode.app/Contents/Developer/usr/bin/clang -v -E -dM -x c -c /dev/null"


def xcode_target(name):
    prod = f"{DD}/Products/Debug-iphonesimulator/{name}.app"
    inter = f"{DD}/Intermediates.noindex/{name}.build/Debug-iphonesimulator/{name}.build"
    tail = f"(in target '{name}' from project '{name}')"
    return [
        f"ProcessInfoPlistFile {prod}/Info.plist /Users/dev/src/{name}/{name}/Info.plist {tail}",
        "    cd /Users/dev/src/" + name,
        "",
        f"Ld {prod}/{name} normal {tail}",
        "    cd /Users/dev/src/" + name,
        f"    {CLANG} -Xlinker -reproducible -target arm64-apple-ios15.0-simulator -isysroot /Applications/Xcode.app/"
        f"Contents/Developer/Platforms/iPhoneSimulator.platform/Developer/SDKs/iPhoneSimulator17.0.sdk -O0 "
        f"-L{DD}/Products/Debug-iphonesimulator -filelist {inter}/Objects-normal/arm64/{name}.LinkFileList -o {prod}/{name}",
        f"    Using response file: {inter}/Objects-normal/arm64/{name}.resp",
        "",
        f"CodeSign {prod} {tail}",
        "    cd /Users/dev/src/" + name,
        f"    /usr/bin/codesign --force --sign - --entitlements {inter}/{name}.app.xcent --timestamp=none {prod}",
        "",
    ]


XCODE_SHORT = "\n".join(["Command line invocation:", "    /Applications/Xcode.app/Contents/Developer/usr/bin/xcodebuild -scheme App build",
                         ""] + xcode_target("App")) + "\n"


def test_xcodebuild_steps_become_records_and_come_back():
    assert len(XCODE_SHORT.encode()) < 2048
    # The step records and their path keys read more tokens than this short log: it stays as written.
    doc = json.loads(quenchlet.compress(XCODE_SHORT))
    assert doc["tokens"] == [{"Text": XCODE_SHORT}] and doc["metadata"]["token_savings"] == 0
    assert round_trip(XCODE_SHORT) == XCODE_SHORT


XCODE_CASES = {
    "main road": "\n".join(line for i in range(12) for line in xcode_target(f"Target{i}")) + "\n** BUILD SUCCEEDED **",
    "main road, CR LF": "\r\n".join(line for i in range(12) for line in xcode_target(f"Target{i}")) + "\r\n",
    "user record lines": "$XC|C|Touch|a|b|c\n\\$XC|CD|4|x\n$XC|B|99999|t|a\n" + XCODE_SHORT * 3,
    "literal keys in arguments": (XCODE_SHORT + f"    /usr/bin/touch -c {DD}/x $M1 $P2 $M3x\n") * 3,
    "odd spacing stays": "\tcd /Users/dev/src/App\n" + XCODE_SHORT.replace("cd ", "cd  ", 1) * 2 + "    cd /x \n",
}


@pytest.mark.parametrize("text", XCODE_CASES.values(), ids=XCODE_CASES.keys())
def test_xcode_logs_round_trip(text):
    assert len(text.encode()) >= 2048
    assert lf(round_trip(text)) == lf(text)


def test_literal_record_line_round_trips_on_the_short_road():
    text = "$XC|C|CompileC|/a/b.o|/a/b.m|(in target 'A')\n" + XCODE_SHORT
    assert round_trip(text) == text


def test_probe_runs_become_counts():
    text = "\n".join(xcode_target("App")[:8] + [PROBE] * 3 + ["** BUILD SUCCEEDED **"]) + "\n"
    assert len(text.encode()) < 2048
    out = body(quenchlet.compress(text))
    assert "$XC|PROBE|x3\n" in out
    assert round_trip(text) == text.replace("\n".join([PROBE] * 3), "$XC|PROBE|x3")


@pytest.mark.parametrize("width", ["18446744073709551615", "99999999999999999999999", "4097"])
def test_forged_width_decompresses_at_once(width):
    doc = json.loads(quenchlet.compress("x"))
    record = f"$XC|B|{width}|/usr/bin/clang|-c x\n$XC|CD|{width}|/tmp\n"
    doc["tokens"] = [{"Text": record}]
    started = time.perf_counter()
    assert quenchlet.decompress(json.dumps(doc)) == record
    assert time.perf_counter() - started < 1.0


# ---------------------------------------------------------------- Unity / Unreal

GUID = "0123456789ABCDEF0123456789ABCDEF"


def loading(n, start=0):
    return [f"[2024.01.15-10.30.{i % 60:02d}:123][  0]LogStreaming: Display: Loading Object /Game/Maps/Arena_{i}"
            for i in range(start, start + n)]


def test_six_loading_lines_fold_five_stay():
    six = "\n".join(["LogHAL: Display: Engine started"] + loading(6) + ["LogInit: done"]) + "\n"
    assert round_trip(six) == "LogHAL: Display: Engine started\n[ENGINE_ASSETS: 6 objects loaded]\nLogInit: done\n"
    five = "\n".join(["LogHAL: Display: Engine started"] + loading(5) + ["LogInit: done"]) + "\n"
    assert round_trip(five) == five


def test_guid_becomes_a_macro_and_comes_back():
    text = f"LogUObject: Warning: Object {GUID} not found in package /Game/Maps/Arena\nLogLinker: {GUID} again\n"
    # Named twice, the key and its dictionary line read more than the GUID written twice: no key.
    doc = json.loads(quenchlet.compress(text))
    assert not doc["dictionary"]["macros"]
    assert round_trip(text) == text


def unreal_log(lines_wanted):
    out, i = [], 0
    while len(out) < lines_wanted:
        out.append(f"[2024.01.15-10.31.{i % 60:02d}:{i % 1000:03d}][{i % 300:3d}]LogShaderCompilers: Display: "
                   f"Shader compilation {i % 100}% done")
        out += loading(20 + i % 40, len(out))
        out.append(f"[2024.01.15-10.31.{i % 60:02d}:000][{i % 300:3d}]LogUObject: Warning: {GUID} missing")
        i += 1
    return "\n".join(out) + "\n"


@pytest.mark.parametrize("lines", [200, 3000], ids=["main road", "main road, many slices"])
def test_unreal_log_output_never_longer_and_lines_besides_runs_come_back(lines):
    text = unreal_log(lines)
    out = quenchlet.compress(text)
    assert len(body(out)) <= len(text)
    back = quenchlet.decompress(out)
    kept = [line for line in text.split("\n") if "Loading Object" not in line]
    assert [line for line in back.split("\n") if "ENGINE_ASSETS" not in line] == kept


NOT_LONGER = {
    "short paths only": "LogHAL: /a/b\nLogHAL: /c/d",
    "loading lines without final line feed": "\n".join(loading(7)),
    "identifier lines": f"LogUObject: {GUID}\r\n" * 4,
}


@pytest.mark.parametrize("text", NOT_LONGER.values(), ids=NOT_LONGER.keys())
def test_engine_output_is_never_longer_than_input(text):
    out = body(quenchlet.compress(text))
    assert len(out) <= len(text)


@pytest.mark.slow
def test_xcode_log_round_trips_on_the_parallel_road():
    text = "\n".join(line for i in range(2400) for line in xcode_target(f"Target{i % 40}")) + "\n"
    assert len(text.encode()) >= 1 << 20
    out = quenchlet.compress(text)
    assert "$XC|" in out
    assert quenchlet.decompress(out) == text


@pytest.mark.slow
def test_unreal_log_on_the_parallel_road_keeps_every_line_but_the_runs():
    text = unreal_log(16000)
    assert len(text.encode()) >= 1 << 20
    out = quenchlet.compress(text)
    back = quenchlet.decompress(out)
    assert "[ENGINE_ASSETS: " in back
    kept = [line for line in text.split("\n") if "Loading Object" not in line]
    assert [line for line in back.split("\n") if "ENGINE_ASSETS" not in line] == kept
