#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "core/utils/token_estimate.hpp"
#include "core/dictionary_engine/dictionary_engine.hpp"
#include "core/dictionary_manager/dictionary_manager.hpp"
#include "core/timestamp_converter/types.hpp"
#include "core/utils/regex.hpp"
#include "core/utils/text_utils.hpp"
#include "core/utils/unicode.hpp"
#include "plugin_test_support.hpp"
#include "plugins/gcc_log_plugin/types.hpp"

using namespace ql::core;
using namespace ql::plugins::gcc_log_plugin;

namespace {

TEST(GccLogDetect, ScoresAreTheSumOfTheSignalsThatHold) {
  const GccLogPlugin plugin;
  struct Case {
    std::string text;
    bool claims;
    float confidence;
  };
  const std::vector<Case> cases = {
      {"[ 50%] done", false, 0.3f},
      {"[ 50%] done\nCMake Error at CMakeLists.txt:3", true, 0.7f},
      // The toolchain's words count on its own lines only: a compile command, a tool's "error:" line.
      {"path /opt/gcc/bin here", false, 0.0f},
      {"path /opt/gcc/bin here\nerror: x", false, 0.0f},
      {"gcc -O2 -c -o main.o main.c", true, 0.8f},
      // A compiler's diagnostic on a C-family source, in each layout clang writes, with no gutter under it.
      {"src/net/m0.c:6:10: error: use of undeclared identifier 'x'\nsrc/net/m0.c:8:3: warning: y", true, 0.5f},
      {"src/net/m0.c(6,10): error: use of undeclared identifier 'x'\nnext line", true, 0.5f},
      {"src/net/m0.c +6:10: warning: unused variable 'x'\nnext line", true, 0.5f},
      {"lib/a.rs:6:10: error: not a C source\nnext line", false, 0.0f},
      {"gcc -O2 -c -o main.o main.c\nerror: x", true, 1.0f},
      {"[2024-05-01T10:00:00.000Z] g++ -c -o a.o a.cpp", true, 0.8f},
      {"ii  gcc-12-base:amd64  12.2.0-14  amd64  GCC support library\nwarning: x", false, 0.0f},
      {"error[E0308]: mismatched types\n --> src/main.rs:8:25\nwarning: unused variable: `x`", false, 0.0f},
      {"first line\nmake[1]: Entering directory '/x'", false, 0.0f},
      {"   text\t   data\t    bss\t    dec\t    hex\tfilename\n   1 2 3 6 6 a.out", true, 0.9f},
      {"0000000000001139 T main\n0000000000001140 T other", true, 0.35f},
      {"0000000000001139 T main\n0000000000001140 T other\n\n0000000000001150 T a\n0000000000001160 T b", true, 0.35f},
      {"plain prose with nothing to see", false, 0.0f},
  };
  for (const Case& c : cases) {
    const auto d = plugin.detect_text(c.text);
    EXPECT_EQ(d.claims, c.claims) << c.text;
    EXPECT_FLOAT_EQ(d.confidence, c.confidence) << c.text;
  }
  // Three nm lines count fully; a section table and a readelf table add one weight per header line.
  EXPECT_FLOAT_EQ(plugin.detect_text("0000000000001139 T main\n0000000000001140 T b\n0000000000001150 T c").confidence, 1.0f);
  const auto nm2 = plugin.detect_text("0000000000001139 T main\n0000000000001140 T other");
  EXPECT_FLOAT_EQ(nm2.confidence, 0.35f);
}

TEST(GccLogStats, CountsFoldsAndSummaries) {
  BuildStats stats;
  const std::vector<std::string> lines = {
      "a.c:1:1: error: x warning: y",          // warning (rule 2 does not hold)
      "a.c:2:1: error: undefined reference",   // undefined reference only
      "make[1]: *** [all] Error 2",             // make failure
      "a.c:3:1: note: here",
  };
  for (size_t i = 0; i < lines.size(); ++i) stats.classify(lines[i], i);
  EXPECT_EQ(stats.errors, 1u);
  EXPECT_EQ(stats.undefined_refs, 1u);
  EXPECT_EQ(stats.notes, 1u);
  EXPECT_EQ(stats.generate_summary(), "[SUMMARY] 2 errors, 1 warnings, 1 notes");

  EXPECT_EQ(gcc_warning_signature("f.c:1:2: warning: unused 'x' [-Wunused] tail"), "[-Wunused] unused 'x'");
  EXPECT_EQ(gcc_warning_signature("f.c:1:2: warning: plain"), "[unknown] plain");
  EXPECT_EQ(gcc_warning_signature("f.c:1:2: note: plain"), std::nullopt);
  // The flag is the line's first "[-W...]"; the message runs to a second "warning:" and stops at its own
  // first "[-W", wherever the line's first one stands.
  const std::vector<std::pair<std::string_view, std::string_view>> signatures = {
      {"[-Wa] f.c:1:2: warning: msg [-Wb] tail", "[-Wa] msg"},
      {"[-Wa] f.c:1:2: warning: msg", "[-Wa] msg"},
      {"f.c:1:2: warning:   msg   [-Wx]  ", "[-Wx] msg"},
      {"f.c: warning: x [-Wa] then warning: y [-Wb]", "[-Wa] x"},
      {"f.c: warning: x then warning: y [-Wb]", "[-Wb] x then"},
      {"f.c: warning: [-Wonly]", "[-Wonly] "},
      {"f.c: warning: x [-W", "[unknown] x"},
      {"f.c: warning:[-Wa] warning: [-Wb] y", "[-Wa] "},
  };
  for (const auto& [line, signature] : signatures) EXPECT_EQ(gcc_warning_signature(line), signature) << line;

  BuildStats five;
  for (uint64_t n = 0; n < 5; ++n) five.classify("x.c:1:1: warning: w [-Wall]", n * 10);
  const std::string sig = "[-Wall] w";
  for (uint64_t n = 0; n < 5; ++n) EXPECT_EQ(five.should_fold_warning(n * 10, sig), n >= 3) << n;
  EXPECT_FALSE(five.should_fold_warning(7, sig));
  EXPECT_EQ(five.generate_fold_summary(sig), "[WARNING] Same warning [-Wall] w repeated 5 times (first 3 shown, 2 suppressed)");

  BuildStats notes_only;
  notes_only.classify("note: a", 0);
  EXPECT_EQ(notes_only.generate_summary(), std::nullopt);
  BuildStats one;
  one.classify("x.c:1:1: error: e", 0);
  EXPECT_EQ(one.generate_summary(), "[SUMMARY] 1 errors");
}

TEST(GccLogListings, DisassemblyAndRelocationRows) {
  EXPECT_EQ(parse_objdump_disasm_instruction("    1139:\t55                   \tpush   %rbp"), "push %rbp");
  EXPECT_EQ(parse_objdump_disasm_instruction("    113a:\t48 89 e5             \tmov    %rsp,%rbp"), "mov %rsp,%rbp");
  EXPECT_EQ(parse_objdump_disasm_instruction("    1140:\t48 8d 05 c0"), std::nullopt);  // bytes only
  EXPECT_EQ(parse_objdump_disasm_instruction("    1144:\td8 fadd %st(1)"), "%st(1)");    // "fadd" reads as bytes
  EXPECT_EQ(parse_objdump_disasm_instruction("\t\t\t3: R_X86_64_PLT32\tputs-0x4"), "R_X86_64_PLT32 puts-0x4");

  EXPECT_FALSE(has_objdump_disasm_block("0000000000001139 <main>:\n    1139:\t55 \tpush %rbp\n    113a:\t5d \tpop %rbp"));
  EXPECT_TRUE(has_objdump_disasm_block("0000000000001139 <main>:\n0000000000001149 <f>:"));
  EXPECT_TRUE(has_objdump_disasm_block("Disassembly of section .text:"));
  EXPECT_FALSE(has_objdump_disasm_block("0000000000001139 <f(int, char)>:\n0000000000001149 <g(int, char)>:"));
  // Rows without a header or labels count in objdump's own layout only: a tab before the mnemonic.
  const std::pair<std::string, bool> rows[] = {
      {"   0:\t0f af ff             \timul   %edi,%edi\n   3:\t89 f8                \tmov    %edi,%eax\n"
       "   5:\tc3                   \tret\n", true},
      {"       0: 0f af ff                     \timull\t%edi, %edi\n       3: 89 f8                        \tmovl\t%edi, %eax\n"
       "       5: c3                           \tretq\n", true},  // llvm-objdump
      {"   0:\te92d4800 \tpush\t{fp, lr}\n   4:\te28db004 \tadd\tfp, sp, #4\n   8:\te3a00000 \tmov\tr0, #0\n", true},
      {" 24:          0          0  IO-APIC   5-edge      ACPI:Ged\n 25:          0          0  IO-APIC   6-edge      ACPI:Ged\n"
       " 26:          0          0  IO-APIC   4-edge      ttyS0\n 28:         49        446 PCI-MSIX-0000:00:01.0   0-edge\n", false},
      {"  1:\t0\tx\n  2:\t0\ty\n  3:\t0\tz\n", false},
      {"   0: 0f af ff imul %edi,%edi\n   3: 89 f8 mov %edi,%eax\n   5: c3 ret\n", false},
  };
  for (const auto& [text, disasm] : rows) EXPECT_EQ(has_objdump_disasm_block(text), disasm) << text;
  // objdump -dC: demangled labels name their functions; readelf -s rows beside the listing stay as written.
  const auto disasm = compact_objdump_disasm(
      "Disassembly of section .text:\n\n0000000000000000 <compute(int, int)>:\n   0:\t0f af fe \timul   %esi,%edi\n"
      "   3:\tc3                   \tret\n     3: 0000000000000000     7 FUNC    GLOBAL DEFAULT    1 _Z7computeii\n"
      "    12: 00000000     10 OBJECT  LOCAL  DEFAULT    4 table\n");
  EXPECT_EQ(disasm.text,
            "$FUNC compute(int, int)\n$ASM imul %esi,%edi\n$ASM ret\n"
            "     3: 0000000000000000     7 FUNC    GLOBAL DEFAULT    1 _Z7computeii\n"
            "    12: 00000000     10 OBJECT  LOCAL  DEFAULT    4 table\n");
  EXPECT_EQ(disasm.records, 3u);

  using Row = std::pair<std::string, std::string>;
  EXPECT_EQ(parse_objdump_reloc_row("0000000000000011 R_X86_64_PLT32    puts-0x0000000000000004"),
            (Row{"R_X86_64_PLT32", "puts"}));
  EXPECT_EQ(parse_objdump_reloc_row("000000000011  000500000004 R_X86_64_PLT32    0000000000000000 puts - 4"),
            (Row{"R_X86_64_PLT32", "puts"}));
  EXPECT_EQ(parse_objdump_reloc_row("000000000011  000500000004 R_X86_64_64 0000000000000000 cafe + 4"),
            (Row{"R_X86_64_64", "+"}));
  EXPECT_EQ(parse_objdump_reloc_row("R_X86_64_PLT32 puts"), std::nullopt);
  EXPECT_EQ(parse_objdump_reloc_row("0000011 R_X86_64_PLT32 puts"), std::nullopt);            // 7 digits
  EXPECT_EQ(parse_objdump_reloc_row("00000000000000011 R_X86_64_PLT32 puts"), std::nullopt);  // 17 digits
  EXPECT_FALSE(has_objdump_reloc_block("0000000000000011 R_X86_64_PLT32    puts-0x4"));
  EXPECT_TRUE(has_objdump_reloc_block("RELOCATION RECORDS FOR [.text]:\n0000000000000011 R_X86_64_PLT32    puts-0x4"));
}

TEST(GccLogListings, SymbolTables) {
  const auto row = parse_objdump_symbol_row("0000000000001139 g     F .text\t000000000000000b              main");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->kind, "F");
  EXPECT_EQ(row->name, "main");
  EXPECT_FALSE(parse_objdump_symbol_row("0000000000000000       F *UND*\t0000000000000000              puts"));
  EXPECT_FALSE(parse_objdump_symbol_row("0000000000001139 g     F .text\t000000000000000b .hidden main"));
  EXPECT_EQ(parse_objdump_symbol_row("0000000000001139 g .text 0b main")->kind, "");
  // The scope after any white space the row splitter reads: tabs, a form feed, a no-break space.
  for (const std::string& line : {std::string("0000000000001139\tg     F .text\t000000000000000b main"),
                                  std::string("0000000000001139 \f w    F .text\t000000000000000b main"),
                                  std::string("0000000000001139\xC2\xA0l     F .text\t000000000000000b main")}) {
    EXPECT_TRUE(parse_objdump_symbol_row(line)) << line;
  }
  EXPECT_FALSE(parse_objdump_symbol_row("12345 openat(AT_FDCWD, \"/usr/lib\", O_RDONLY) = 3 g F x 0b main"));
  EXPECT_FALSE(parse_objdump_symbol_row("0000000000001139 gg    F .text\t000000000000000b main"));

  const std::string objdump =
      "SYMBOL TABLE:\n"
      "0000000000000000 l    df *ABS*\t0000000000000000              a.c\n"
      "0000000000000000 l    df *ABS*\t0000000000000000              b.c\n"
      "0000000000000000 l    df *ABS*\t0000000000000000              c.c\n"
      "0000000000004010 l     d  .bss\t0000000000000000              .bss\n"
      "0000000000004020 l     d  .data\t0000000000000000              data\n"
      "0000000000001139 g     F .text\t000000000000000b              main\n"
      "0000000000001200 g .text 0b other\n";
  // A section symbol (name ".bss") is no row: it stays where it was.
  EXPECT_EQ(compact_objdump_symbols(objdump).text,
            "0000000000004010 l     d  .bss\t0000000000000000              .bss\n$OBJ F main\n$OBJ ? other\n"
            "$OBJ local: d=1 df=3\n");

  EXPECT_TRUE(is_nm_type_token("?"));
  EXPECT_FALSE(is_nm_type_token("TT"));
  EXPECT_EQ(count_consecutive_nm_symbol_lines("0000000000001139 T main"), std::nullopt);
  EXPECT_EQ(count_consecutive_nm_symbol_lines("0000000000001139 T a\n\n0000000000001139 T b"), std::nullopt);
  EXPECT_EQ(count_consecutive_nm_symbol_lines("0000000000001139 T a\n0000000000001139 T b\nx\n0000000000001139 T c"), 2u);
  // nm -S lines (address, size, type, name) are no nm lines.
  EXPECT_EQ(count_consecutive_nm_symbol_lines("0000000000001139 000000000000000b T a\n0000000000001149 0000000000000002 T b"),
            std::nullopt);
  EXPECT_EQ(compact_nm_symbols("0000000000001139 T main\n0000000000001140 ? odd\n0000000000001150 T operator new(unsigned long)\n").text,
            "$NM T main\n$NM ? odd\n0000000000001150 T operator new(unsigned long)\n");
  // Local symbols are summed by type in the order of the letters; blank lines go, other lines stay.
  const Listing nm = compact_nm_symbols(
      "0000000000001139 t a\n   \n0000000000001140 d b\n                 U puts\n000000000000114a t c\nlib.o:\n"
      "0000000000001150 b d\r\n0000000000001160 W _weak\n0000000000001170 d e");
  EXPECT_EQ(nm.text, "$NM U puts\nlib.o:\n$NM W _weak\n$NM local: b=1 d=2 t=2\n");
  EXPECT_EQ(nm.records, 3u);
}

TEST(GccLogListings, SizeSectionsAndArchives) {
  EXPECT_EQ(compact_size_table("   text    data     bss     dec     hex filename\n").text, "$SIZE\n");
  EXPECT_EQ(compact_size_table("text data bss dec hex filename\n1 2 3 6 6 my file.o\n4 5 6 15 f (TOTALS)\n").text,
            "$SIZE\n$SIZE my file.o text=1 data=2 bss=3 dec=6\n$SIZE (TOTALS) text=4 data=5 bss=6 dec=15\n");

  const std::string objdump_h =
      "Sections:\nIdx Name          Size      VMA               LMA               File off  Algn\n"
      "  0 .text         00000016  0000000000000000  0000000000000000  00000040  2**0\n"
      "                  CONTENTS, ALLOC, LOAD, READONLY, CODE\n";
  EXPECT_EQ(compact_binutils_sections(objdump_h).text, "$SECTION .text size=00000016\n");
  const std::string readelf_one =
      "Section Headers:\n  [Nr] Name Type Address Off Size ES Flg Lk Inf Al\n"
      "  [ 0]                   NULL            0000000000000000 000000 000000 00      0   0  0\n"
      "  [ 1] .interp PROGBITS 0000000000000318 000318 00001c 00 A 0 0 1\n";
  EXPECT_EQ(compact_binutils_sections(readelf_one).text, "$SECTION .interp size=00001c\n");
  // Two lines per section: the size opens the second line; never "size=WA".
  const std::string readelf_two =
      "Section Headers:\n  [Nr] Name              Type             Address           Offset\n"
      "       Size              EntSize          Flags  Link  Info  Align\n"
      "  [ 0]                   NULL             0000000000000000  00000000\n"
      "       0000000000000000  0000000000000000           0     0     0\n"
      "  [22] .got              PROGBITS         0000000000003fe8  00002fe8\n"
      "       0000000000000018  0000000000000008  WA       0     0     8\n"
      "Key to Flags:\n  W (write), A (alloc), X (execute), M (merge), S (strings), I (info),\n";
  EXPECT_EQ(compact_binutils_sections(readelf_two).text, "$SECTION .got size=0000000000000018\n");
  EXPECT_EQ(compact_binutils_sections("7: x 1a\n+7 .a 0b\n007 .b 0c\n-7 .c 0d\n+ .d 0e\n99999999999999999999 .e 0f\n").text,
            "7: x 1a\n$SECTION .a size=0b\n$SECTION .b size=0c\n-7 .c 0d\n+ .d 0e\n99999999999999999999 .e 0f\n");

  EXPECT_EQ(compact_ar_members("foo.o\nbar.o\nlibx.a\n").text, "$AR archive 3 members (a=1, o=2)");
  EXPECT_EQ(compact_ar_members("dir/.o\nbar.o\nbaz.o\n").text, "$AR archive 3 members (=1, o=2)");
  EXPECT_EQ(find_ar_member_block("foo.o\nbar.o"), std::nullopt);
  EXPECT_EQ(find_ar_member_block("$ ar t lib.a\na.o\nb.o\nc.o\nd.o\nx y"), 4u);
  EXPECT_EQ(find_ar_member_block("ar tv lib.a\na.o\nb.o\nc.o\nd.o\nx y"), 4u);
  EXPECT_EQ(find_ar_member_block("$ ar t lib.a\na.o\nb.o\nc.o\nd.o\nx y\nz w"), std::nullopt);
  // A list that `ar t` did not print (`git ls-files`, `ls`) is no archive's.
  EXPECT_EQ(find_ar_member_block("a.o\nb.o\nc.o\nd.o\nx y"), std::nullopt);
  EXPECT_EQ(find_ar_member_block("$ git ls-files\na.c\nb.c\nc.c\nd.c"), std::nullopt);

  EXPECT_EQ(has_ar_create_block("ar rcsv libfoo.a foo.o bar.o\na - foo.o\na - bar.o"), 2u);
  EXPECT_EQ(compact_ar_create("ar rcsv libfoo.a foo.o bar.o\na - foo.o\na - bar.o").text, "$AR_CREATE foo.o\n$AR_CREATE bar.o\n");
  EXPECT_EQ(compact_ar_create("ar: creating libfoo.a\n  a - foo.o\n").text, "$AR_CREATE archive libfoo.a\n$AR_CREATE foo.o\n");
  EXPECT_EQ(has_ar_create_block("a - foo.o\na - bar.o"), std::nullopt);
  EXPECT_EQ(has_ar_create_block("ar crs libfoo.a foo.o\na - foo.o"), std::nullopt);
  EXPECT_EQ(has_ar_create_block("ar q libsrcs.a foo.o\na - foo.o"), 1u);
}

TEST(GccLogListings, EmptyRewritesAreNoListing) {
  EXPECT_EQ(compress_binutils_block(""), std::nullopt);
  EXPECT_EQ(compress_binutils_block("Disassembly of section .text:\n"), std::nullopt);
  EXPECT_EQ(compress_binutils_block("Symbol table '.dynsym' contains 7 entries:\n     1: 0000000000000000 0 FUNC GLOBAL"),
            std::nullopt);
  // A disassembly wins over an nm listing in the same text; the nm lines stay as written.
  EXPECT_EQ(compress_binutils_block("Disassembly of section .text:\n0000000000001139 T main\n0000000000001140 T b\n"
                                    "    1139:\t55 \tpush %rbp\n"),
            "0000000000001139 T main\n0000000000001140 T b\n$ASM push %rbp\n");
}

TEST(GccLogLines, RecordsOfEachFamily) {
  const GccLogPlugin plugin;
  const dictionary_engine::DictionaryEngine engine;  // no manager: paths stay as written
  struct Case {
    std::string line;
    std::string record;
  };
  const std::vector<Case> cases = {
      {"   \t ", ""},
      // A model reads "$NINJA" as four tokens, as much as the brackets and words a record drops: no
      // record reads less than the line.
      {"[1/2] Building CXX object x.o", "[1/2] Building CXX object x.o"},
      {"[10/10] Linking CXX executable bin/app", "[10/10] Linking CXX executable bin/app"},
      {"[1/2] Generating docs", "[1/2] Generating docs"},
      {"2 - net_test (Not Run)", "2 - net_test (Not Run)"},
      {"3/5 Test #3: parser test ......   Passed    0.02 sec", "$CTEST pass #3 parser_test"},
      // Each word a CTest line is read by, and lines that hold its first letter only.
      {"The following tests FAILED:", "$CTEST failed:"},
      {"Errors while running CTest", "$CTEST error"},
      {"4 - io test (Failed)", "$CTEST fail 4 io_test"},
      {"5 - slow test (Timeout)", "$CTEST timeout 5 slow_test"},
      {"Start 2: net", "$CTEST start Start_2:_net"},
      {"1/1 Test #1: unit .............***Timeout   1.50 sec", "$CTEST timeout #1 unit"},
      {"Found TOML and Fortran: 2 - ok", "Found TOML and Fortran: 2 - ok"},
      {"-- The C compiler identification is GNU 12.2.0", "$CMAKE C=GNU 12.2.0"},
      {"-- Detecting C compile features - skipped", "$CMAKE detect:skip C compile features"},
      {"-- Found Threads: TRUE", "-- Found Threads: TRUE"},
      {"/usr/bin/ld: a.o: in function `main': undefined reference to f",
       "$LD a.o in function `main': undefined reference to f"},
      {"/usr/bin/ld: a.o: in function 'main': undefined reference to 'f'", "$LD a.o:main undefined reference to 'f'"},
      {"/usr/bin/ld: no colon after this undefined reference", "/usr/bin/ld: no colon after this undefined reference"},
      {"make[2]: Entering directory '/src/b'", "make[2] $MAKE 2 Entering /src/b"},
      {"skipping /tmp/x", " $SKIP /tmp/x"},
      {"[T+5ms] /a/b.c:1:2: fatal error: x.h: No such file", "[T+5ms] $GCC /a/b.c:1:2 fatal error x.h: No such file"},
  };
  PathKeys keys(engine);
  for (const Case& c : cases) EXPECT_EQ(plugin.compress_line_standardized(c.line, keys), c.record) << c.line;

  EXPECT_TRUE(is_gcc_diagnostic_header_line("a.c:1:2: warning: x"));
  EXPECT_TRUE(is_gcc_diagnostic_header_line("  --> src/main.rs:1:1"));
  EXPECT_TRUE(is_gcc_diagnostic_context_line("   12 |     foo();"));
  EXPECT_TRUE(is_gcc_diagnostic_context_line("      |     ^~~"));
  EXPECT_FALSE(is_gcc_diagnostic_context_line("a | b"));
}

// Lines of up to four chunks: blanks of every kind, file names, line and column numbers (a non-ASCII
// digit too), colons, the level words with and without their colon, and the arrow. The hand reading of a
// diagnostic header answers as the header pattern does.
TEST(GccLogLines, DiagnosticHeaderReadingAgreesWithThePattern) {
  ql::test::expect_reading_agrees({"", " ", "\t", "\v", "\u00a0", "a.c", "12", "\u0662", ":", ":3:", "error:",
                                   "warning:", "note", "fatal error:", "fatal ", "-->", "x y"},
                                  diagnostic_header_pattern(),
                                  [](const std::string& line) { return is_gcc_diagnostic_header_line(line, true); },
                                  2000);
}

// Lines of up to four chunks: blanks of every kind, digits (a non-ASCII one too), bars, carets and other
// bytes, a line feed, a byte that is no UTF-8. The hand reading of a source excerpt or caret line answers
// as the context pattern does.
TEST(GccLogLines, ContextLineReadingAgreesWithThePattern) {
  ql::test::expect_reading_agrees({"", " ", "\t", "\v", "\r", "\u00a0", "12", "\u0662", "|", "x", "~^", "\n", "\xff"},
                                  context_line_pattern(),
                                  [](const std::string& line) { return is_gcc_diagnostic_context_line(line); }, 1000);
}

// The same with the markers read off the line itself: a line without one is a header only through its
// arrow, which dashes and '>' apart do not make.
TEST(GccLogLines, DiagnosticHeaderWithItsOwnMarkersAgreesWithThePattern) {
  ql::test::expect_reading_agrees({"", " ", "-", ">", "->", "-->", "a.c", ":3:", "warning:", "note", "x"},
                                  diagnostic_header_pattern(),
                                  [](const std::string& line) { return is_gcc_diagnostic_header_line(line); }, 500);
}

// Texts of up to four chunks: line feeds, brackets, a drive, file names, numbers with their colons,
// blanks and the level words with their messages. Whether a text holds a diagnostic is answered as the
// diagnostic pattern's search answers it, a text ending with a line feed included.
TEST(GccLogLines, HoldingADiagnosticAgreesWithThePattern) {
  const GccLogPlugin plugin;
  ql::test::expect_reading_agrees({"", " ", "\n", "]", "[", "C:", "\\", "a.c", ":1:2:", ":7", "error: x",
                                   "warning: ", "fatal error: y", "note:", "x y", "\t", "\u00e9"},
                                  diagnostic_pattern(),
                                  [&](const std::string& text) { return plugin.holds_diagnostic(text); }, 500);
}

// A Ninja step becomes a record exactly when the record reads no more than the line it stands for, whatever
// the path it ends in (short or long, digits, capitals, a '$', a contraction, other scripts, blanks).
TEST(GccLogLines, ANinjaRecordIsWrittenExactlyWhenItReadsNoMoreThanItsLine) {
  const GccLogPlugin plugin;
  const dictionary_engine::DictionaryEngine engine;  // no manager: paths stay as written
  PathKeys keys(engine);
  const std::pair<std::string, std::string> kinds[] = {
      {"Building CXX object ", "CXX"}, {"Building C object ", "CC"}, {"Linking CXX executable ", "LINK"},
      {"Running custom command ", "CUSTOM"}};
  const std::string paths[] = {"x.o", "a", "7", "12345/x.o", "CMakeFiles/app.dir/src/main.cpp.o",
                               "src/very/deep/tree/of/directories/with/many/parts/unit_test_main.cpp.o",
                               "$P3/a.cpp.o", "$NINJA", "'s/x.o", "ABC", "Zeta/Beta.o", "\xc3\xa9t\xc3\xa9/caf\xc3\xa9.o",
                               "\xe6\x97\xa5\xe6\x9c\xac/x.o", "a b c d e f", "  spaced", "docs"};
  for (const auto& [head, kind] : kinds) {
    for (const std::string& path : paths) {
      // Steps of every width up to eight digits a side, after one blank (whose records are weighed once
      // for each kind) and after others.
      for (const std::string step : {"1/2", "100/2000", "0/0", "7/12345678", "12345678/9", "1234/5678", "99999/100000"}) {
        for (const std::string gap : {" ", "  ", "\t", " \t"}) {
          const std::string line = "[" + step + "]" + gap + head + path;
          const std::string record = "$NINJA " + step + " " + kind + " " + path;
          const bool reads_less = ql::core::utils::reads_no_more(line, record);
          EXPECT_EQ(plugin.compress_line_standardized(line, keys), reads_less ? record : line) << line;
        }
      }
    }
  }
}

TEST(GccLogPaths, ReplacementKeepsThePrefixAndMissesBareWords) {
  auto engine = dictionary_engine::DictionaryEngine::with_manager(dictionary_manager::DictionaryManager::create());
  PathKeys keys(engine);
  EXPECT_EQ(replace_paths_in_text("no path characters here", keys), "no path characters here");
  const std::string out = replace_paths_in_text("cc -I/opt/include_directory/generated \"/home/user/project/a.c\" .hidden", keys);
  EXPECT_TRUE(out.starts_with("cc -I$P")) << out;
  EXPECT_NE(out.find(" \"$P"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("a.c\" .hidden")) << out;
  EXPECT_EQ(replace_paths_in_text("/home/user/project/at_start", keys), "/home/user/project/at_start");
}

TEST(GccLogText, WithoutManagerAndWithConverter) {
  const GccLogPlugin plugin;
  const dictionary_engine::DictionaryEngine engine;
  EXPECT_EQ(plugin.compress_text("", engine, nullptr), "");
  const std::string text =
      "/home/user/project/src/module/file_name.cpp:3:1: error: expected ';' before '}' token in this declaration\n"
      "    3 | int main() { return 0 }\n"
      "      |                       ^\n"
      "      |                       ;\n";
  EXPECT_EQ(plugin.compress_text(text, engine, nullptr),
            "$GCC /home/user/project/src/module/file_name.cpp:3:1 error expected ';' before '}' token in this "
            "declaration\n[DIAG] 3 context lines omitted\n[SUMMARY] 1 errors\n");
  timestamp_converter::TimestampConverter converter;
  const std::string stamped =
      "[2024-05-01T10:00:00.000Z] /home/user/project/src/file_name.cpp:3:1: error: expected ';' before '}'\n"
      "[2024-05-01T10:00:00.250Z] compilation terminated.";
  const std::string out = plugin.compress_text(stamped, engine, &converter);
  EXPECT_EQ(out, "[T+0ms] $GCC /home/user/project/src/file_name.cpp:3:1 error expected ';' before '}'\n"
                 "[T+250ms] compilation terminated.\n[SUMMARY] 1 errors");
  EXPECT_FALSE(out.ends_with('\n'));
  EXPECT_EQ(GccLogPlugin::normalize_crlf("a\r\nb\rc\r"), "a\nb\rc\r");
}

// The keys of a text are its own: a text keyed after others on the same thread (after a text of many
// directories too) gives what it gives on a thread of its own, and keys given while another text's keys
// are alive on the thread neither show nor change those.
TEST(GccLogPaths, KeysOfOneTextAreNotSeenByTheNext) {
  const GccLogPlugin plugin;
  auto keyed = [&](const std::string& text) {
    const auto engine = dictionary_engine::DictionaryEngine::with_manager(dictionary_manager::DictionaryManager::create());
    return plugin.compress_text(text, engine, nullptr);
  };
  auto build_lines = [](std::string_view root, int dirs, int files) {
    std::string text;
    for (int f = 0; f < files; ++f) {
      const std::string dir = std::string(root) + "/module_" + std::to_string(f % dirs) + "/generated_sources";
      text += "g++ -O2 -c " + dir + "/unit_" + std::to_string(f) + ".cpp -o " + dir + "/unit_" + std::to_string(f) + ".o\n";
    }
    return text;
  };
  const std::string few = build_lines("/home/builder/project_one/src", 3, 9);
  const std::string many = build_lines("/srv/ci/workspace/project_two", 90, 180);
  const std::string other = build_lines("/home/builder/project_one/src", 2, 6) + build_lines("/opt/toolchain/lib", 2, 4);
  for (const std::string* text : {&few, &other}) {
    std::string alone;
    std::thread([&] { alone = keyed(*text); }).join();
    ASSERT_NE(alone, *text);  // its paths were keyed
    for (const std::string* before : {&few, &many, &other}) {
      (void)keyed(*before);
      EXPECT_EQ(keyed(*text), alone) << before->substr(0, 40);
    }
  }

  const auto outer_engine = dictionary_engine::DictionaryEngine::with_manager(dictionary_manager::DictionaryManager::create());
  const auto inner_engine = dictionary_engine::DictionaryEngine::with_manager(dictionary_manager::DictionaryManager::create());
  PathKeys outer(outer_engine);
  const std::string outer_key = outer.key("/home/builder/project_one/src/a.cpp");
  {
    PathKeys inner(inner_engine);
    EXPECT_TRUE(inner.entries().empty());
    (void)inner.key("/opt/toolchain/lib/include/b.h");
    (void)inner.key("/srv/ci/workspace/project_two/c.cpp");
    ASSERT_EQ(inner.entries().size(), 2u);
    EXPECT_EQ(inner.entries()[0].value, "/opt/toolchain/lib/include");
  }
  ASSERT_EQ(outer.entries().size(), 1u);
  EXPECT_EQ(outer.entries()[0].value, "/home/builder/project_one/src");
  EXPECT_EQ(outer.key("/home/builder/project_one/src/d.cpp"), outer.entries()[0].key + "/d.cpp");
  EXPECT_EQ(outer_key, outer.entries()[0].key + "/a.cpp");
}

}  // namespace

namespace {

// The scanner finds what the pattern finds, match after match.
TEST(GccLogPaths, ScannerFindsWhatThePatternFinds) {
  const ql::core::utils::Regex re(
      "(-[IL]|[ \\t(\"'])((?:[a-zA-Z]:\\\\|[/.])[\\w\\.\\-\\+_~=@#]+(?:[/\\\\][\\w\\.\\-\\+_~=@#]+)*)");
  const std::vector<std::string> texts = {
      "", "/at/start", " /a", "-I./inc -L/usr/lib", "-Ix -I/", " C:\\Users\\me\\x.c", " c:/no",
      "(./a/b//c) \"../x\" 'y/z'", " /a/b/ end", " /dir\\sub/файл.c next", " .hidden", "a -I -I/x", " /é/ü",
      " /a+b=c@d#e~f/g", "\t/tab", " //double", " /a/\xff/b", "-L-L/x", "- I/x", " /a\\"};
  for (const std::string& text : texts) {
    size_t from = 0;
    while (true) {
      const auto want = re.captures(text, from);
      const auto got = find_path_match(text, from);
      ASSERT_EQ(want.has_value(), got.has_value()) << text << " from " << from;
      if (!want) break;
      EXPECT_EQ(want->start(0), got->start) << text;
      EXPECT_EQ(want->start(2), got->path_start) << text;
      EXPECT_EQ(want->end(0), got->end) << text;
      from = got->end;
    }
  }
}

}  // namespace

namespace {

// The hand reading of diagnostics gives the pattern's groups.
TEST(GccLogLines, DiagnosticReaderAgreesWithThePattern) {
  const GccLogPlugin plugin;
  const std::vector<std::string> lines = {
      "a.c:1:2: error: x", "/p/a.c:12:5: warning: unused [-Wunused]", "C:\\src\\a.c:3:4: note: here",
      "C:12:5: error: drive-like file", "c:src/a.c:1:1: fatal error: x.h: No such file",
      "[T+5ms] /a/b.c:1:2: error: stamped", "[x] [y]  f.c:1:2: note: second bracket", "] :1:2: error: blank file",
      "a.c:1:2:error: no blank", "a.c:1:2:   warning: blanks", "a.c:x:2: error: bad line", "a.c:1:2: info: no level",
      "a[1].c:1:2: error: bracket in file", "x] a.c:1:2: warning: after bracket", "a.c:1:2: error:", "a.c:1:2: error: ",
      "a.c:1:2: error: tail: with: colons", "a.c::1:2: error: empty", "ünï.c:1:2: error: non-ascii",
      "a.c:1:2: errors: plural", "a.c:1:2: error:x", "]]a.c:1:2: note: n", "a.c:12:5: warning:  spaced"};
  for (const std::string& line : lines) {
    const auto want = plugin.match_diagnostic_pattern(line);
    const auto got = plugin.match_diagnostic(line);
    ASSERT_EQ(want.has_value(), got.has_value()) << line;
    if (!want) continue;
    EXPECT_EQ(want->file, got->file) << line;
    EXPECT_EQ(want->line, got->line) << line;
    EXPECT_EQ(want->col, got->col) << line;
    EXPECT_EQ(want->level, got->level) << line;
    EXPECT_EQ(want->message, got->message) << line;
  }
}

}  // namespace

namespace {

TEST(GccLogDedup, OnlyExcerptAndMarkerLinesMustBeSeenEveryTime) {
  const GccLogPlugin plugin;
  // The blanks are the space, \t to \r and the spaces of other scripts, the digits those of any script;
  // code after the bar may hold any character, a marker only blanks, '+', '-' and at least one '~' or '^'.
  for (std::string_view line :
       {"   12 |     foo();\n", "      |     ^~~", "      |   ~~~^~~~~~~\n", "  | ^", "7\t|x",
        "\f 42  |\tint \xc3\xa9 = 0;", "\t|~", "  | ^\r", "  |+^-", "  9 |", " |\v^", "\v12 | x",
        "\xc2\xa0 12 | x", "  | ^\xc2\xa0~", "\xd9\xa3 | x", "12\xe2\x80\x83| x"}) {
    EXPECT_TRUE(plugin.must_see_every_copy(line)) << line;
  }
  for (std::string_view line : {"| file | status |\n", "|---|---|", "   |", "a | b", "12 |\n13 |", "plain", "12|x",
                                "  | ^ x", "x 12 | y", "  12 ", "  | \xc3\xa9^", "  |+-", "\xc3\xa9 12 | x",
                                "\xd9\xa3| x"}) {
    EXPECT_FALSE(plugin.must_see_every_copy(line)) << line;
  }
}

}  // namespace

namespace {

// The pair scan finds a hint exactly when its literal occurs: texts pieced together from parts of the
// literals, cut at every place, in other cases, and runs longer than any literal between them, against a
// plain search for each literal.
TEST(GccLogDetect, HintsAreExactlyTheLiteralsPresent) {
  const auto literals = hint_literals();
  std::vector<std::string> parts = {" ", "x", "\n", "]", "e", ":", "s", "a",
                                    std::string(37, 'y'), std::string(64, ' ')};
  for (const auto& [literal, hint] : literals) {
    parts.emplace_back(literal);
    parts.emplace_back(literal.substr(0, literal.size() / 2));
    parts.emplace_back(literal.substr(literal.size() / 2));
    for (const std::string& variant : ql::test::ascii_case_variants(literal)) parts.push_back(variant);
  }
  uint64_t state = 12345;
  auto next = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<size_t>(state >> 33);
  };
  for (int round = 0; round < 8000; ++round) {
    std::string text;
    const size_t pieces = next() % (round < 3000 ? 6 : 14);
    for (size_t i = 0; i < pieces; ++i) text += parts[next() % parts.size()];
    uint32_t want = 0;
    for (const auto& [literal, hint] : literals) {
      if (text.find(literal) != std::string::npos) want |= hint;
    }
    // The listing scan of a text nothing has read yet finds the listing hints on its own.
    const ListingScan alone = scan_listing(text);
    ASSERT_EQ(text_hints(text), want) << text;
    // The compiler literal's own search agrees with the scan.
    ASSERT_EQ(holds_compiler_literal(text), (want & kHintGcc) != 0) << text;
    ASSERT_EQ(holds_ninja_words(text), (want & kHintNinjaWord) != 0) << text;
    // The listing scan finds the listing families' hints on its own, before and after the detection
    // read the text, as a scan read anew does.
    const ListingScan given = scan_listing_anew(text, want);
    for (const ListingScan& own : {alone, scan_listing(text), scan_listing(text, want)}) {
      EXPECT_EQ(own.disasm, given.disasm) << text;
      EXPECT_EQ(own.reloc, given.reloc) << text;
      EXPECT_EQ(own.objdump_symbol_run, given.objdump_symbol_run) << text;
      EXPECT_EQ(own.nm_run, given.nm_run) << text;
      EXPECT_EQ(own.ar_create, given.ar_create) << text;
      EXPECT_EQ(own.ar_members, given.ar_members) << text;
      EXPECT_EQ(own.table_headers, given.table_headers) << text;
      EXPECT_EQ(own.size_header, given.size_header) << text;
      EXPECT_EQ(own.section_header, given.section_header) << text;
    }
  }
}

}  // namespace

namespace {

// Lines pieced together from parts of Ninja progress and make directory lines, every sequence of up to
// four parts: the readers by hand must give what the patterns give.
std::vector<std::string> pieced_lines(const std::vector<std::string>& parts) {
  std::vector<std::string> out = {""};
  size_t level_start = 0;
  for (int depth = 0; depth < 4; ++depth) {
    const size_t level_end = out.size();
    for (size_t i = level_start; i < level_end; ++i) {
      for (const std::string& part : parts) out.push_back(out[i] + part);
    }
    level_start = level_end;
  }
  return out;
}

TEST(GccLogLines, NinjaReaderAgreesWithThePattern) {
  std::vector<std::string> lines = pieced_lines({"[12/34]", "[1/", "2]", " ", "\t", "\v", "x", "\n", "é", "٣", "]"});
  for (const char* line : {"[12/34] Building CXX object src/a.cpp.o", "[1/2]   ", "[1/2] ", "[1/2]  ", "[1/2]\r\f",
                           "[1/2] Linking CXX executable bin/t", "[12/34]x", "[12/34 ] x", "[/4] x", "[3/] x",
                           "[1/2] a\nb", "[1/2]\u00a0x", "[1/2] \u00a0", "x[1/2] y", "[99999999999999999999/1] z"}) {
    lines.emplace_back(line);
  }
  size_t matched = 0;
  for (const std::string& line : lines) {
    const auto want = match_ninja_progress_pattern(line);
    const auto got = match_ninja_progress(line);
    ASSERT_EQ(want.has_value(), got.has_value()) << line;
    if (!want) continue;
    ++matched;
    EXPECT_EQ(want->step, got->step) << line;
    EXPECT_EQ(want->msg, got->msg) << line;
    EXPECT_EQ(want->msg.data(), got->msg.data()) << line;
  }
  EXPECT_GT(matched, 300u);
}

TEST(GccLogLines, NmRowReaderAgreesWithThePattern) {
  // Addresses of every length around the bounds, blanks of every kind (another script's too), type
  // letters and names.
  std::vector<std::string> lines;
  for (const char* address : {"0000000000401a20", "00401a20", "00401a2", "0000000000000000a", "                ",
                              "                 ", "               ", "0040A1b2", "", "0000000000401A20", "00401a2g0040",
                              "00000000004\u00b01a20", "0000\u00b0"}) {
    for (const char* blank : {" ", "\t", "\v \r", "\u00a0", "\u2003 ", ""}) {
      for (const char* type : {"T", "?", "w", "x", "\u00e9", " "}) {
        for (const char* name : {" _Z3foov", "\tmain@@GLIBC", " $a", " 9x", " ", "\u00a0name", "", " \u00e9"}) {
          lines.push_back(std::string(address) + blank + type + name);
        }
      }
    }
  }
  for (const char* line : {"0000000000000000 A CXXABI_1.3", "                 U memcpy@GLIBC_2.14",
                           "00000000004011a0 t deregister_tm_clones", "0000000000401a20\tT\tmain", "00401a20 W _x",
                           "00000000000000000 T too_long", "0040 T short", "0000000000401a20 T 9digit",
                           "0000000000401a20 \u2003T main", "0000000000401a20 T\u3000main", "0000000000401a20 X main",
                           "               U fifteen_blanks", "                    T many_blanks"}) {
    lines.emplace_back(line);
  }
  size_t rows = 0;
  size_t by_pattern = 0;
  for (const std::string& line : lines) {
    const std::optional<bool> by_hand = nm_line_by_hand(line);
    if (!by_hand) {
      ++by_pattern;
      continue;
    }
    ASSERT_EQ(*by_hand, nm_line_by_pattern(line)) << line;
    rows += *by_hand ? 1 : 0;
  }
  EXPECT_GT(rows, 100u);
  EXPECT_GT(by_pattern, 0u);
}

TEST(GccLogLines, FunctionLabelReaderAgreesWithThePattern) {
  // Addresses around the bounds of their length, blanks of every kind (another script's too), names with
  // and without blanks, and label ends cut short.
  size_t labels = 0;
  for (const char* address : {"0000000000401a20", "401a", "401", "00000000000401a20", "401A20", "g401a20", ""}) {
    for (const char* blank : {" ", "\t", " \v ", "", "\u00a0", "\u2003 "}) {
      for (const char* name : {"<main>:", "<_ZN3foo3barEv@plt>:", "<>:", "<a b>:", "<a\u00a0b>:", "<a>>:", "<<a>:",
                               "<main>", "main>:", "<main>: ", "<\u00e9>:", "<a:>:"}) {
        const std::string line = std::string(address) + blank + name;
        const auto want = func_label_name_by_pattern(line);
        const auto got = func_label_name(line);
        ASSERT_EQ(want.has_value(), got.has_value()) << line;
        if (!want) continue;
        ++labels;
        EXPECT_EQ(*want, *got) << line;
        EXPECT_EQ(want->data(), got->data()) << line;
      }
    }
  }
  EXPECT_GT(labels, 20u);
}

TEST(GccLogLines, ListingScanPassesOverNoLineThatCouldBeARow) {
  // Texts of lines made of a lead (blanks of every kind), a body (a row of each listing family, a command,
  // a member, prose) and an end: the scan that passes over lines no row can be reads what the scan of
  // every line reads.
  const std::vector<std::string> leads = {"", "  ", "\t", " \t", "                ", "\v", "\u00a0", "\u2003 "};
  const std::vector<std::string> bodies = {
      "0000000000401a20 T main", " U memcpy@GLIBC_2.14", "U memcpy", "00401a20 W _x",
      "0000000000401a20 g     F .text\t0000000000000010 main", "0000000000401a20 <main>:", "<main>:",
      "401a20:\t48 89 e5 \tmov %rsp,%rbp", "401a20: 48 89", "foo.o", "libx.a", "a.cpp", "$ ar t libx.a", "ar t libx.a",
      "[3/40] Building CXX object src/a.cpp.o", "$ ar -t x.a", "Main.o", "\x1f" "ab.o",
      "ar tv x", "src/a.cpp | 3 ++-", "Some words", "Merge branch", "\u00e9t\u00e9", "x", "-", "$", "@a.o", ".o",
      "a - b.o", "Disassembly of section .text:", "bss", "text data bss dec hex filename", "Sections:",
      "2025-06-24 14:36:25 status installed", "fstat(3, {st_mode=S_IFREG}) = 0", "14463 access(\"/etc\") = 0",
      "deadbeef", "dead:", "beef <x>:", "cafe.o", "ad - c", "ar", "abcd\u00a0T main", "0123 l x y z w",
      "f bss text", "12345678 access(x) = 0", "0123 g x y z w", "4567\tw a b c d", "0123  \u00a0g x y z w",
      "401a20 l     O .bss\t0008 counter", "0401a20 g     F .text\t0010 main"};
  const std::vector<std::string> ends = {"", " ", "\t", "x", "\r", "\u00a0", ".o"};
  uint64_t state = 99;
  auto next = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<size_t>(state >> 33);
  };
  size_t prose_only = 0;
  size_t rows = 0;
  for (int round = 0; round < 40000; ++round) {
    std::string text;
    const size_t lines = 1 + next() % 6;
    for (size_t l = 0; l < lines; ++l) {
      text += leads[next() % leads.size()];
      text += bodies[next() % bodies.size()];
      text += ends[next() % ends.size()];
      text += '\n';
    }
    const uint32_t hints = text_hints(text);
    prose_only += (hints & (kHintReloc | kHintSize | kHintSection | kHintAr | kHintDisasmHeader)) == 0 ? 1 : 0;
    const ListingScan quick = scan_listing_anew(text, hints);
    const ListingScan whole = scan_listing_every_line(text, hints);
    rows += whole.disasm || whole.objdump_symbol_run || whole.nm_run || whole.ar_members ? 1 : 0;
    const auto fields = [](const ListingScan& s) {
      return std::make_tuple(s.disasm, s.reloc, s.objdump_symbol_run, s.nm_run, s.ar_create, s.ar_members,
                             s.table_headers, s.size_header, s.section_header);
    };
    ASSERT_TRUE(fields(quick) == fields(whole)) << text;
  }
  EXPECT_GT(prose_only, 10000u);
  EXPECT_GT(rows, 1000u);
}

TEST(GccLogDetection, ToolchainSignQuickTestAgreesWithThePattern) {
  // Texts of up to four chunks of the signs, and whole lines: the quick test turns away only texts the
  // pattern finds no sign in.
  const std::vector<std::string> chunks = {"",      "gcc",     "clang", " -c",     " -",                      "-o",
                                           ": ",    "error",   "note",  "a.c:3:5", "In file included from ", "make[2]",
                                           "x",     "\n",      " ",     "collect2", ":",
                                           "[1/2]", "]",       "\r",    ": Entering", "\t",                    "-c",
                                           "[",     "\xC2\xA0", "\xE2\x80\xA8"};
  size_t signed_texts = 0;
  auto check = [&](const std::string& text) {
    const bool want = toolchain_sign_by_pattern(text);
    ASSERT_EQ(has_toolchain_sign(text), want) << text;
    signed_texts += want ? 1 : 0;
  };
  ql::test::for_each_combination({chunks, chunks, chunks, chunks}, check);
  for (const char* text : {"gcc -c a.c -o a.o", "cc1plus: warning: x", "a.c:3:5: error: y", "make[1]: Entering dir",
                           "In file included from a.h:1", "f.c: In function 'main':", "[1/2] clang++ -O2 -c x.cc",
                           "$ g++ -Wall a.cpp", "/usr/include/aix64-gcc-as/asm", "ld: error: z",
                           "[12:00:01]\n\rgcc -c a.c", "  [t] \r\f\n\t\ngcc -O2 x.c", "[a]\n[b]\nmake: *** x",
                           "Author: Nick\nDate: Mon\n", "x.c: In function 'f':", "a -b -c d",
                           "[x]\xC2\xA0\n\rgcc -c a.c", "[x] \xE2\x80\xA8\n\fmake: *** y"}) {
    check(text);
  }
  EXPECT_GT(signed_texts, 1000u);
}

TEST(GccLogLines, ProgressMarkReaderAgreesWithThePattern) {
  std::vector<std::string> texts = pieced_lines({"[", "[ ", "7", "42%", "%", "]", " ]", " ", "\t", "\n", "x", "é", "٣"});
  for (const char* text : {"[ 42%] Building CXX object a.o", "[100%] Built target t", "x [ 5%] y", "] \t[ 5 % ]",
                           "[\n3%\n]", "a]\n\n[3%]", "[%]", "[ %]", "[3%", "3%]", "[3%] [4%]", "[[3%]", "][][3%]",
                           "[3%]\u00a0", "[\u00a03%]", "[ 1%]\n[ 2%] Linking",
                           // Texts outside ASCII: a mark of ASCII bytes in one, and marks only the pattern reads.
                           "\u00e9 ] \v[ 5%\f] x", "[\u0663%] and [7 %]", "x [\u00a0\u0663%\u00a0]"}) {
    texts.emplace_back(text);
  }
  size_t marked = 0;
  for (const std::string& text : texts) {
    ASSERT_EQ(has_progress_mark(text), has_progress_mark_pattern(text)) << text;
    marked += has_progress_mark(text) ? 1 : 0;
  }
  EXPECT_GT(marked, 100u);
}

// One line alone opens no listing family unless it holds a header word: texts of one line pieced from
// listing rows, headers and archive lines.
TEST(GccLogLines, OneLineOpensNoListingWithoutAHeaderWord) {
  const std::vector<std::string> lines = pieced_lines(
      {"0000000000001139 <main>:", "  401000:\t55 \tpush %rbp", "a - x.o", "ar rcs lib.a", "ar: creating ",
       "0000000000000000 T foo", " U bar", "main.o", "bss", "Sections:", "Disassembly of section .text:", " ",
       "\t", "\n"});
  size_t opened = 0;
  for (const std::string& text : lines) {
    const size_t line_end = text.find_first_of("\r\n");
    if (line_end != std::string::npos && line_end + 1 != text.size()) continue;
    const ListingScan scan = scan_listing(text);
    const bool any = scan.disasm || scan.reloc || scan.objdump_symbol_run || scan.nm_run || scan.ar_create ||
                     scan.ar_members || scan.table_headers > 0;
    opened += any ? 1 : 0;
    if ((text_hints(text) & (kHintDisasmHeader | kHintSize | kHintSection)) == 0) {
      EXPECT_FALSE(any) << text;
      EXPECT_FALSE(compress_binutils_block(text)) << text;
    }
  }
  EXPECT_GT(opened, 0u);
}

// The Ninja step pattern never matches a text its quick test turns away.
TEST(GccLogLines, NinjaStepTestKeepsEveryStep) {
  for (const std::string& line : pieced_lines({"[12/34]", "[1/", "2]", " ", "x", "\n", "[", "٣", "é"})) {
    if (match_ninja_progress_pattern(line)) EXPECT_TRUE(may_open_ninja_step(line)) << line;
  }
}

TEST(GccLogLines, MakeDirectoryReaderAgreesWithThePattern) {
  std::vector<std::string> lines =
      pieced_lines({"make[2]: Entering directory '", "make[", "1", "] ", "'", "/a b", "]: Leaving directory '", "\t", "é"});
  for (const char* line : {"make[2]: Entering directory '/home/ci/src'", "make[1]: Leaving directory '/x/y'",
                           "[ 50%] make[3]: Entering directory '/q r/s'", "]  \t make[1]: Leaving directory 'a' b'",
                           "make[]: Entering directory '/x'", "make[1]: Entering directory '", "make[1]: Entering directory ''",
                           "x make[1]: Entering directory '/a'", "]make[1]: Entering directory '/a'\n'",
                           "make[1]:  Entering directory '/a'", "make[٣]: Entering directory '/a'",
                           "] make[1]: Entering directory 'a' ] make[2]: Leaving directory 'b'",
                           "] make[x] ] make[4]: Leaving directory '/d'", "make[1]: Entering directory '/a\u00a0b'"}) {
    lines.emplace_back(line);
  }
  size_t matched = 0;
  for (const std::string& line : lines) {
    const auto want = match_make_dir_pattern(line);
    const auto got = match_make_dir(line);
    ASSERT_EQ(want.has_value(), got.has_value()) << line;
    if (!want) continue;
    ++matched;
    EXPECT_EQ(want->level, got->level) << line;
    EXPECT_EQ(want->level.data(), got->level.data()) << line;
    EXPECT_EQ(want->dir, got->dir) << line;
    EXPECT_EQ(want->dir.data(), got->dir.data()) << line;
  }
  EXPECT_GT(matched, 100u);
}

}  // namespace

namespace {

// The phrase search gives what the detection pattern of the phrases gave, on texts pieced from parts of
// the phrases.
TEST(GccLogDetect, CmakePhrasesAsThePatternFindsThem) {
  const ql::core::utils::Regex re(
      "Configuring done|Generating done|Build files have been written to:|CMake Error|Configuring incomplete|"
      "CMake Generate step failed|The following tests FAILED:|Errors while running CTest|Test #");
  const std::vector<std::string> texts = pieced_lines(
      {"Configuring", " done", " incomplete", "CMake", " Error", " Generate step failed", "Test", " #", "\n", "é",
       "Build files have been written to", ":", "The following tests FAILED", "Errors while running CT", "est"});
  size_t matched = 0;
  for (const std::string& text : texts) {
    ASSERT_EQ(re.is_match(text), has_cmake_ctest_phrase(text)) << text;
    matched += re.is_match(text) ? 1 : 0;
  }
  EXPECT_GT(matched, 1000u);
  // Each phrase in other cases too (found by a search that ignores case, the phrase's own case decides),
  // after runs that put it across the blocks the text is read in.
  for (std::string_view phrase : {"Configuring done", "Build files have been written to:", "CMake Error", "Test #",
                                  "The following tests FAILED:", "Errors while running CTest"}) {
    for (const std::string& variant : ql::test::ascii_case_variants(phrase)) {
      for (size_t before : {0, 31, 63}) {
        const std::string text = std::string(before, '-') + variant + " x";
        ASSERT_EQ(re.is_match(text), has_cmake_ctest_phrase(text)) << text;
      }
    }
  }
}

}  // namespace

namespace {

// Where a path's directory ends: the later of its last '/' and last '\', never at its first byte, none for
// a key or a path ending in a separator.
TEST(GccLogPaths, LayeredCutOfPaths) {
  const struct {
    std::string_view path;
    size_t cut;
  } cases[] = {{"", std::string_view::npos},     {"a", std::string_view::npos},      {"/", std::string_view::npos},
               {"/a", std::string_view::npos},   {"a/b", 1},                         {"a\\b", 1},
               {"a/b\\c", 3},                    {"a\\b/c", 3},                      {"$x/y", std::string_view::npos},
               {"a/", std::string_view::npos},   {"a\\", std::string_view::npos},    {"//x", 1},
               {"x//y", 2},                      {"/usr/include/stdio.h", 12},       {"\\a", std::string_view::npos}};
  for (const auto& c : cases) EXPECT_EQ(DictionaryEngine::layered_cut(c.path), c.cut) << c.path;
}

}  // namespace

namespace {

size_t count_of(std::string_view text, std::string_view part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A warning's fourth and later copies fold into one line, whether the lines reach the pass as counted or
// rewritten by the timestamp converter; errors never fold.
TEST(GccLogText, WarningsFoldWithAndWithoutConverter) {
  const GccLogPlugin plugin;
  const dictionary_engine::DictionaryEngine engine;
  std::string plain, stamped;
  for (int i = 0; i < 5; ++i) {
    const std::string warning = "src/a.c:" + std::to_string(i + 1) +
                                ":2: warning: unused variable 'x' [-Wunused-variable]\n    3 |     int x = compute_the_value();\n"
                                "      |         ^\n";
    const std::string mixed = "src/b.c:1:1: error: gone wrong\n";
    plain += warning + mixed;
    stamped += "[2024-05-01T10:00:0" + std::to_string(i) + ".000Z] " + warning + mixed;
  }
  timestamp_converter::TimestampConverter converter;
  for (const std::string& out : {plugin.compress_text(plain, engine, nullptr), plugin.compress_text(stamped, engine, &converter)}) {
    EXPECT_EQ(count_of(out, "warning unused variable 'x'"), 3u) << out;
    EXPECT_EQ(count_of(out, "[WARNING] Same warning [-Wunused-variable] unused variable 'x' repeated 5 times (first 3 shown, 2 suppressed)"), 1u) << out;
    EXPECT_EQ(count_of(out, "error gone wrong"), 5u) << out;
  }
}

}  // namespace

namespace {

// A search of " " + word through the word gives what a plain search gives.
TEST(GccLogLines, BlankLedSearchAgreesWithPlainSearch) {
  const std::vector<std::string> texts = pieced_lines({" ", "Error ", "Error", "- ", "-", "Test ", "x", "  "});
  for (const std::string& text : texts) {
    for (const std::string word : {"Error ", "- ", "Test ", "Passed "}) {
      ASSERT_EQ(find_blank_led(text, word), text.find(" " + word)) << text << " / " << word;
    }
  }
}

// The counts of a build's lines, as the plain searches of each marker gave them.
// Lines of up to four chunks around the level words, their colons and look-alikes: the markers read off
// the colons are where plain searches find them.
TEST(GccLogLines, MarkersAreWherePlainSearchesFindThem) {
  for (const std::string& line :
       pieced_lines({"error", "warning", "note", ":", "fatal ", "warn", "ing:", "x", " "})) {
    const Markers m = read_markers(line);
    const size_t first = line.find("warning:");
    EXPECT_EQ(m.colon, line.find(':') != std::string::npos) << line;
    EXPECT_EQ(m.error, line.find("error:") != std::string::npos) << line;
    EXPECT_EQ(m.warning, first != std::string::npos) << line;
    EXPECT_EQ(m.note, line.find("note:") != std::string::npos) << line;
    EXPECT_EQ(m.first_warning, first) << line;
    EXPECT_EQ(m.second_warning, first == std::string::npos ? first : line.find("warning:", first + 8)) << line;
  }
}

// Instruction rows of up to four chunks after an offset: machine bytes, mnemonics that read as bytes,
// long operands, blanks of every kind (a no-break space among them) and objdump's long padding, control
// bytes within a run, a byte past ASCII. The instruction is the line's runs between White_Space after the offset and the machine
// bytes, joined by one blank.
TEST(GccLogListings, InstructionsAreTheRunsAfterTheMachineBytes) {
  size_t read = 0;
  for (const std::string& tail :
       pieced_lines({"48", " ", "\t", "\v\f\r", "8b05", "fadd", "mov", "0x1ffad(%rip),%rax", "a\x01\x02b",
                     "\u00a0", "\u00e9", "         ", "48 8b 05 c0 "})) {
    const std::string line = "    4004:\t" + tail;
    const std::vector<std::string_view> runs = ql::core::utils::split_white_space(line);
    size_t at = 1;
    while (at < runs.size() && is_machine_byte_token(runs[at])) ++at;
    std::optional<std::string> want;
    if (at < runs.size()) {
      want.emplace(runs[at]);
      for (++at; at < runs.size(); ++at) want->append(" ").append(runs[at]);
      ++read;
    }
    ASSERT_EQ(parse_objdump_disasm_instruction(line), want) << line;
  }
  EXPECT_GT(read, 5000u);
}

// The rows of objdump's own layout are written in one pass; every line reads as the compactor's general
// reading of it, alone and within a text: offsets of every width, blanks of every kind after them, bytes,
// mnemonics that read as bytes, bytes past ASCII, label and "$(END)" closings, file-format lines.
TEST(GccLogListings, DisassemblyRowsReadAsTheGeneralReading) {
  const std::vector<std::string> heads = {"    4004:\t", "\t4004:\t", "  12345678:\t", "  123456789:\t", " 4:\t",
                                          "  4004: ", "  4004:", "  D004:\t", "4004:\t", " \u00a04:\t", "  4:\t\t"};
  const std::vector<std::string> tails = pieced_lines(
      {"48", " ", "\t", "8b05", "fadd", "0x1ffad(%rip),%rax", "\u00a0", "\u00e9", "$(END)", "<f>:", "\r", "file format"});
  size_t rows = 0;
  for (const std::string& head : heads) {
    std::string whole;
    for (const std::string& tail : tails) {
      const std::string line = head + tail;
      const Listing want = compact_objdump_disasm_by_line(line);
      const Listing got = compact_objdump_disasm(line);
      ASSERT_EQ(got.text, want.text) << line;
      ASSERT_EQ(got.records, want.records) << line;
      rows += want.records;
      whole.append(line).append(whole.size() % 3 == 0 ? "\n" : "\r\n");
    }
    const Listing want = compact_objdump_disasm_by_line(whole);
    const Listing got = compact_objdump_disasm(whole);
    EXPECT_EQ(got.text, want.text) << head;
    EXPECT_EQ(got.records, want.records) << head;
  }
  EXPECT_GT(rows, 20000u);
  for (const std::string text :
       {"a.o:     file format elf64-x86-64\n\nDisassembly of section .text:\n\n0000000000000000 <main>:\n"
        "   0:\t55                   \tpush   %rbp\n   1:\t48 89 e5 \tmov    %rsp,%rbp\n   4:\t00 00\n        ...\n"
        "   6:\tc3                   \tret    # file format\n     3: 0000000000000000     7 FUNC    GLOBAL DEFAULT    1 f\n"
        "0000000000000010 <compute(int, int)>:\n  10:\t0f af fe \timul   %esi,%edi\n  13:\tc3",
        "   0:\t55\tpush %rbp\n   1:\tc3\tret\t\n   2:\t90 \tnop \u00a0\n   3:\t90\tnop\v\n"}) {
    EXPECT_EQ(compact_objdump_disasm(text).text, compact_objdump_disasm_by_line(text).text) << text;
  }
}

// Lines naming the file format go wherever they stand, the rest of a disassembly reads as before.
TEST(GccLogListings, FileFormatLinesGoWhereverTheyStand) {
  const std::string text =
      "a.o:     file format elf64-x86-64\n\nDisassembly of section .text:\n\n0000000000000000 <main>:\n"
      "   0:\t55                   \tpush   %rbp\n   1:\tc3                   \tret\n"
      "b.o: file format elf32\nfile forma\nt kept\n  the file format\n   2:\t90 \tnop  # file format\n";
  EXPECT_EQ(compact_objdump_disasm(text).text, "$FUNC main\n$ASM push %rbp\n$ASM ret\nfile forma\nt kept\n");
}

TEST(GccLogStats, CountsAgreeWithPlainSearches) {
  struct Reference {
    uint64_t errors = 0, notes = 0, undefined = 0;
    std::map<std::string, std::vector<uint64_t>> warnings;
    void classify(const std::string& line, uint64_t n) {
      auto has = [&](std::string_view part) { return line.find(part) != std::string::npos; };
      const bool ends_make_error = line.size() >= 8 && (line.ends_with(" Error 1") || line.ends_with(" Error 2"));
      if (has("undefined reference")) {
        ++undefined;
      } else if (!has(":")) {
        if (has(" Error ") || ends_make_error) ++errors;
      } else if (has("error:") && !has("warning:")) {
        ++errors;
      } else if (has(" Error ") || ends_make_error) {
        ++errors;
      } else if (has("warning:")) {
        warnings[*gcc_warning_signature(line)].push_back(n);
      } else if (has("note:")) {
        ++notes;
      }
    }
  };
  const std::vector<std::string> lines =
      pieced_lines({"a.c:1:2: ", "error", "warning", "note", ":", " Error ", " Error 2", "undefined reference", "x"});
  BuildStats stats;
  Reference want;
  for (size_t n = 0; n < lines.size(); ++n) {
    stats.classify(lines[n], n);
    want.classify(lines[n], n);
  }
  EXPECT_EQ(stats.errors, want.errors);
  EXPECT_EQ(stats.notes, want.notes);
  EXPECT_EQ(stats.undefined_refs, want.undefined);
  ASSERT_EQ(stats.warning_occurrences.size(), want.warnings.size());
  for (const auto& [signature, numbers] : want.warnings) {
    const auto it = stats.warning_occurrences.find(signature);
    ASSERT_NE(it, stats.warning_occurrences.end()) << signature;
    EXPECT_EQ(it->second, numbers) << signature;
  }
  EXPECT_GT(want.errors, 100u);
  EXPECT_GT(want.warnings.size(), 3u);
  EXPECT_GT(want.notes, 10u);
}

}  // namespace

namespace {

// A line pass's text with one key used once gives what its expansion gives, whether it expands back to
// the input or not: around the key, the text, the line feeds and a second '$' vary.
TEST(GccLogPaths, OneKeyUsedOnceGivesItsExpansion) {
  auto engine = dictionary_engine::DictionaryEngine::with_manager(dictionary_manager::DictionaryManager::create());
  PathKeys keys(engine);
  std::string keyed;
  keys.append_key(keyed, "src/core/CMakeFiles/core.dir/a.cpp.o");
  ASSERT_EQ(keys.entries().size(), 1u);
  const std::string key = keys.entries()[0].key;
  const std::string dir = keys.entries()[0].value;
  ASSERT_EQ(keyed, key + "/a.cpp.o");
  struct Case {
    std::string joined;  // the key written as "@"
    std::string input;   // the directory written as "@"
  };
  const std::vector<Case> cases = {
      {"[ 4%] Building CXX object @/a.cpp.o\n", "[ 4%] Building CXX object @/a.cpp.o\n"},
      {"[ 4%] Building CXX object @/a.cpp.o\n", "[ 4%] Building CXX object @/a.cpp.o"},
      {"[ 4%] Building CXX object @/a.cpp.o\n", "[ 4%] Building CXX object @/a.cpp.O\n"},
      {"[ 4%] Building CXX object @/a.cpp.o\n", "[ 4%] Building CXX object @/a.cpp.o \n"},
      {"[ 4%] Building CXX object @/a.cpp.o\n", "[ 4%]  Building CXX object @/a.cpp.o\n"},
      {"[ 4%] Building CXX object @/a.cpp.o\n", "[ 4%] Building CXX object @/a.cpp.o\n\n"},
      {"@/a.cpp.o\n", "@/a.cpp.o\n"},
      {"dir @\n", "dir @"},
      {"dir @x\n", "dir @x\n"},
      {"dir @_a\n", "dir @_a\n"},
      {"dir @9\n", "dir @9\n"},
      {"cost $5 @/a.o\n", "cost $5 @/a.o\n"},
      {"line one\nobject @/a.o\n", "line one\nobject @/a.o\n"},
      {"object @/a.o\n/usr/include/stdio.h\n", "object @/a.o\n/usr/include/stdio.h\n"},
      {"[ 4%] Building CXX object @/a.cpp.o", "[ 4%] Building CXX object @/a.cpp.o"},
  };
  const auto with = [](std::string text, const std::string& at) {
    for (size_t p = text.find('@'); p != std::string::npos; p = text.find('@', p + at.size())) text.replace(p, 1, at);
    return text;
  };
  size_t same = 0;
  for (const Case& c : cases) {
    const std::string joined = with(c.joined, key);
    const std::string input = with(c.input, dir);
    const std::string want = utils::roi::prefer_non_expanding(
        input, with_ending_of(expand_gcc_path_tokens(joined, keys.entries()), input));
    for (const bool block_like : {false, true}) {
      EXPECT_EQ(finalize_gcc_compaction(input, joined, keys, block_like), want) << joined << " | " << input;
    }
    same += want == input ? 1 : 0;
  }
  EXPECT_GE(same, 6u);
}

// Each directory gets one key, the same on every later path in it, however many directories there are;
// the keys are listed in the order their directories first came.
TEST(GccLogPaths, OneKeyPerDirectoryInFirstSeenOrder) {
  auto engine = dictionary_engine::DictionaryEngine::with_manager(dictionary_manager::DictionaryManager::create());
  PathKeys keys(engine);
  std::map<std::string, std::string> key_of;
  std::vector<std::string> first_seen;
  for (int round = 0; round < 3; ++round) {
    for (int d = 0; d < 30; ++d) {
      const int dir_number = (d * 7 + round) % 30;
      const std::string dir = "/home/builder/dir_" + std::to_string(dir_number);
      const std::string out = keys.key(dir + "/file.c");
      ASSERT_TRUE(out.starts_with("$P") && out.ends_with("/file.c")) << out;
      const std::string key = out.substr(0, out.size() - 7);
      if (const auto it = key_of.find(dir); it != key_of.end()) {
        EXPECT_EQ(it->second, key) << dir;
      } else {
        key_of.emplace(dir, key);
        first_seen.push_back(dir);
      }
    }
  }
  ASSERT_EQ(keys.entries().size(), 30u);
  std::set<std::string> distinct;
  for (size_t i = 0; i < first_seen.size(); ++i) {
    EXPECT_EQ(keys.entries()[i].value, first_seen[i]);
    EXPECT_EQ(keys.entries()[i].key, key_of[first_seen[i]]);
    distinct.insert(keys.entries()[i].key);
  }
  EXPECT_EQ(distinct.size(), 30u);
  EXPECT_EQ(keys.key("short/a.c"), "short/a.c");
}

}  // namespace

namespace {

// A line counts toward an nm listing exactly when the nm row pattern matches it.
TEST(GccLogListings, NmLinesAsThePatternFindsThem) {
  const ql::core::utils::Regex re(
      R"(^(?:[0-9a-f]{8,16}| {16})\s+[AaBbCcDdGgIiNnRrSsTtUuVvWw?]\s+[A-Za-z_$][\w.$@]*)");
  const std::vector<std::string> lines =
      pieced_lines({"0123abcd ", "deadbee", "f ", "abc", " ", "                 ", "T ", "t\t", "U ", "main", "_x", "é", "0", "G"});
  size_t matched = 0;
  for (const std::string& line : lines) {
    if (line.find('\n') != std::string::npos) continue;
    const std::string text = line + "\n" + line + "\n" + line;
    const bool want = re.is_match(line);
    ASSERT_EQ(count_consecutive_nm_symbol_lines(text).has_value(), want) << line;
    matched += want ? 1 : 0;
  }
  EXPECT_GT(matched, 200u);
}

}  // namespace

namespace {

// The text with the keys its last "paths: " line defines written out, that line left out.
std::string with_paths_written_out(const std::string& out) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::string text;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(pos, end - pos);
    if (line.starts_with("paths: ")) {
      pairs.clear();
      for (size_t at = 7; at < line.size();) {
        size_t sep = line.find("; ", at);
        if (sep == std::string::npos) sep = line.size();
        const std::string entry = line.substr(at, sep - at);
        pairs.emplace_back(entry.substr(0, entry.find('=')), entry.substr(entry.find('=') + 1));
        at = sep + 2;
      }
    } else {
      text += line + "\n";
    }
    pos = end + 1;
  }
  std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  for (const auto& [key, value] : pairs) {
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
      const char next = at + key.size() < text.size() ? text[at + key.size()] : '\n';
      if (next >= '0' && next <= '9') {
        at += key.size() - value.size();
        continue;
      }
      text.replace(at, key.size(), value);
    }
  }
  return text;
}

TEST(GccLogText, RepeatedDirectoriesOfRelativeObjectsAreKeyedWhenThatReadsLess) {
  const GccLogPlugin plugin;
  auto engine = dictionary_engine::DictionaryEngine::with_manager(dictionary_manager::DictionaryManager::create());
  std::string text;
  for (int k = 1; k <= 30; ++k) {
    text += "[" + std::to_string(k) + "/40] Building CXX object src/net/CMakeFiles/net.dir/unit_" + std::to_string(k) +
            ".cpp.o\n";
  }
  for (int k = 1; k <= 6; ++k) {
    text += "/home/user/project/src/net/unit_" + std::to_string(k) + ".cpp: In function 'int f" + std::to_string(k) + "()':\n";
  }
  text += "FAILED: [code=1] src/net/CMakeFiles/net.dir/unit_7.cpp.o \n"
          "/usr/bin/c++ -MD -MT src/net/CMakeFiles/net.dir/unit_7.cpp.o -o src/net/CMakeFiles/net.dir/unit_7.cpp.o "
          "-c /home/user/project/src/net/unit_7.cpp\n"
          "[31/40] Linking CXX static library src/net/libnet_once.a\n";
  const std::string out = plugin.compress_text(text, engine, nullptr);
  // One block line names the object directory; the build's lines read its key.
  const size_t block = out.find("\npaths: ");
  ASSERT_NE(block, std::string::npos) << out;
  const std::string key = out.substr(block + 8, out.find('=', block) - block - 8);
  EXPECT_NE(out.find("=src/net/CMakeFiles/net.dir"), std::string::npos) << out;
  EXPECT_NE(out.find("[1/40] Building CXX object " + key + "/unit_1.cpp.o\n"), std::string::npos) << out;
  EXPECT_NE(out.find("FAILED: [code=1] " + key + "/unit_7.cpp.o \n"), std::string::npos) << out;
  EXPECT_NE(out.find("-MT " + key + "/unit_7.cpp.o -o " + key + "/unit_7.cpp.o"), std::string::npos) << out;
  // A compiler's context head opens on its file: the file's directory is keyed too.
  EXPECT_NE(out.find("=/home/user/project/src/net"), std::string::npos) << out;
  EXPECT_EQ(out.find("/home/user/project/src/net/unit_1.cpp: In function"), std::string::npos) << out;
  // A directory named once stays written out.
  EXPECT_NE(out.find("Linking CXX static library src/net/libnet_once.a"), std::string::npos) << out;
  // The keys written out give the build's lines back.
  EXPECT_EQ(with_paths_written_out(out), text);
  EXPECT_LT(out.size(), text.size());
}

TEST(GccLogText, EveryRepeatedDirectoryIsKeyedHoweverManyTheSliceNames) {
  // A few directories and more than a dozen: each named often is keyed, the one named once stays written out.
  for (const int dirs : {2, 13}) {
    const GccLogPlugin plugin;
    auto engine = dictionary_engine::DictionaryEngine::with_manager(dictionary_manager::DictionaryManager::create());
    std::string text;
    int step = 0;
    for (int d = 0; d < dirs; ++d) {
      for (int k = 0; k < 6; ++k) {
        text += "[" + std::to_string(++step) + "/200] Building CXX object src/mod" + std::to_string(d) +
                "/CMakeFiles/mod" + std::to_string(d) + ".dir/unit_" + std::to_string(k) + ".cpp.o\n";
      }
    }
    text += "[" + std::to_string(++step) + "/200] Linking CXX static library src/lone/CMakeFiles/lone.dir/liblone.a\n";
    const std::string out = plugin.compress_text(text, engine, nullptr);
    for (int d = 0; d < dirs; ++d) {
      const std::string dir = "src/mod" + std::to_string(d) + "/CMakeFiles/mod" + std::to_string(d) + ".dir";
      EXPECT_NE(out.find("=" + dir), std::string::npos) << dirs << "\n" << out;
      EXPECT_EQ(out.find("object " + dir), std::string::npos) << dirs << "\n" << out;
    }
    EXPECT_NE(out.find("library src/lone/CMakeFiles/lone.dir/liblone.a\n"), std::string::npos) << dirs << "\n" << out;
    EXPECT_EQ(with_paths_written_out(out), text) << dirs;
    EXPECT_LT(out.size(), text.size()) << dirs;
  }
}

// A line of the build's own that opens as the block line does would be read as one: wherever it stands,
// the text keeps every path as written.
TEST(GccLogText, ALineReadingAsTheBlockLineKeepsThePathsWrittenOut) {
  const GccLogPlugin plugin;
  std::string steps;
  for (int i = 1; i <= 6; ++i) {
    steps += "[" + std::to_string(i) + "/6] Building CXX object src/core/CMakeFiles/core.dir/unit_" + std::to_string(i) +
             ".cpp.o\n";
  }
  const std::string own = "paths: src/core/CMakeFiles/core.dir\n";
  for (const std::string& text : {steps, own + steps, steps.substr(0, steps.size() / 2) + own + steps.substr(steps.size() / 2),
                                  steps + own}) {
    auto engine = dictionary_engine::DictionaryEngine::with_manager(dictionary_manager::DictionaryManager::create());
    const std::string out = plugin.compress_text(text, engine, nullptr);
    if (text.find(own) == std::string::npos) {
      EXPECT_NE(out.find("$P"), std::string::npos) << out;
      EXPECT_EQ(with_paths_written_out(out), text);
    } else {
      EXPECT_EQ(out, text);
    }
  }
}

TEST(GccLogText, ADirectoryNamedTooFewTimesStaysWrittenOut) {
  const GccLogPlugin plugin;
  auto engine = dictionary_engine::DictionaryEngine::with_manager(dictionary_manager::DictionaryManager::create());
  const std::string text =
      "[1/3] Building CXX object src/net/CMakeFiles/net.dir/unit_1.cpp.o\n"
      "[2/3] Building CXX object src/net/CMakeFiles/net.dir/unit_2.cpp.o\n"
      "/home/user/project/src/net/unit_2.cpp: In function 'int f()':\n"
      "/home/user/project/src/net/unit_2.cpp:3:7: error: 'y' was not declared in this scope\n"
      "[3/3] Linking CXX executable app\n";
  const std::string out = plugin.compress_text(text, engine, nullptr);
  EXPECT_EQ(out.find("paths: "), std::string::npos) << out;
  EXPECT_NE(out.find("[1/3] Building CXX object src/net/CMakeFiles/net.dir/unit_1.cpp.o\n"), std::string::npos) << out;
  EXPECT_NE(out.find("/home/user/project/src/net/unit_2.cpp: In function"), std::string::npos) << out;
}

}  // namespace

namespace {

// Detection reads no listing in a single line without a disassembly's or a table's header words: every
// other listing sign takes two lines or more. Single lines of every family's rows and commands read as no
// listing sign in the full scan; the header lines, which are read, do. Two rows make a sign.
TEST(GccListingScan, ASingleLineWithoutHeaderWordsHoldsNoListingSign) {
  const std::string rows[] = {
      "0000000000001139 T main",
      "                 U puts",
      "0000000000001139 g     F .text\t000000000000000b              main",
      "    1139:\t55                   \tpush   %rbp",
      "0000000000001139 <main>:",
      "0000000000000004 R_X86_64_PLT32    puts-0x0000000000000004",
      "RELOCATION RECORDS FOR [.text]:",
      "a - foo.o",
      "ar rcs libx.a a.o b.o",
      "foo.o",
      "$ ar t libx.a",
      "SYMBOL TABLE:",
      "     Running `rustc --crate-name units --edition=2021 src/main.rs -C metadata=a38edc27e778dd0e`",
  };
  for (const std::string& row : rows) {
    const uint32_t hints = text_hints(row);
    ASSERT_EQ(hints & kOneLineListingHints, 0u) << row;
    const ListingScan scan = scan_listing_anew(row, hints);
    EXPECT_FALSE(scan.disasm || scan.reloc || scan.objdump_symbol_run || scan.nm_run || scan.ar_create ||
                 scan.ar_members || scan.table_headers != 0)
        << row;
  }
  EXPECT_TRUE(scan_listing_anew(rows[0] + "\n" + rows[0], text_hints(rows[0])).nm_run.has_value());
  for (const std::string header : {"Disassembly of section .text:", "   text\t   data\t    bss\t    dec\t    hex\tfilename",
                                   "Sections:", "Idx Name          Size      VMA               LMA               File off  Algn"}) {
    const uint32_t hints = text_hints(header);
    EXPECT_NE(hints & kOneLineListingHints, 0u) << header;
  }
}


TEST(GccLogDetect, ThresholdAnswersAgreeWithDetectAndLeaveCompressionAsItWas) {
  // The sticky check stops reading once the signs it has read are past the threshold (a listing's
  // first rows, a build's progress): it must answer as the whole score does, and compression after it
  // must read the text as it reads it anew.
  const GccLogPlugin plugin;
  const std::string nm = "0000000000001139 T main\n0000000000001140 W weak_one\n00000000000011a0 t local\n"
                         "                 U puts@GLIBC_2.2.5\n0000000000001150 T std::vector<int>::size() const\n";
  const std::string objdump_t = "SYMBOL TABLE:\n0000000000000000 l    df *ABS*\t0000000000000000 crt.c\n"
                                "0000000000001139 g     F .text\t000000000000000b main\n"
                                "0000000000001150 g     F .text\t0000000000000010 other\n";
  const std::string disasm = "Disassembly of section .text:\n\n0000000000001139 <main>:\n"
                             "    1139:\t55                   \tpush   %rbp\n    113a:\t48 89 e5             \tmov    %rsp,%rbp\n";
  const std::string reloc = "RELOCATION RECORDS FOR [.text]:\nOFFSET           TYPE              VALUE\n"
                            "0000000000000004 R_X86_64_PLT32    puts-0x0000000000000004\n";
  const std::string size = "   text\t   data\t    bss\t    dec\t    hex\tfilename\n   1 2 3 6 6 a.out\n";
  const std::string ar = "$ ar t libx.a\na.o\nb.o\nc.o\n";
  const std::string build = "[ 10%] Building CXX object src/CMakeFiles/m.dir/a.cpp.o\n"
                            "/src/a.cpp:3:5: warning: unused variable 'x' [-Wunused-variable]\n"
                            "    3 |   int x;\n      |       ^\n";
  const std::vector<std::string> texts = {
      nm,
      "0000000000001139 T main\n0000000000001140 T other\n",  // a run of two rows only
      "0000000000001139 T main\n0000000000001140 T other\na.c:1:2: error: x",
      nm + disasm,
      disasm + nm,
      "x.c:1:2: warning: y\n" + nm,
      objdump_t,
      disasm,
      reloc,
      size,
      size + size,
      ar,
      "ar rcs libx.a a.o\na - a.o\n",
      build,
      build + nm,
      "[ 50%] done\n0000000000001139 T main\n0000000000001140 T other\n",
      "SYMBOL TABLE:",
      "SYMBOL TABLE:\nno rows",
      "plain prose\nwith nothing to see\n",
  };
  for (const std::string& text : texts) {
    const auto slice = ql::test::slice_of(text);
    const auto d = plugin.detect(slice);
    // Read from scratch: another text's reading stands in the thread's memo first.
    (void)scan_listing(std::string("another\ntext\n"));
    const std::string fresh = plugin.compress_text(text, DictionaryEngine(), nullptr);
    for (float threshold : {0.1f, 0.3f, 0.35f, 0.5f, 0.7f, 0.75f, 0.8f, 0.9f, 0.95f, 1.0f}) {
      const bool above = d.claims && d.confidence > threshold;
      (void)scan_listing(std::string("another\ntext\n"));
      const auto below = plugin.detect_unless_above(slice, threshold);
      ASSERT_EQ(below.has_value(), !above) << threshold << ":\n" << text;
      if (below) {
        EXPECT_EQ(below->claims, d.claims) << threshold << ":\n" << text;
        EXPECT_EQ(below->confidence, d.confidence) << threshold << ":\n" << text;
      }
      EXPECT_EQ(plugin.compress_text(text, DictionaryEngine(), nullptr), fresh) << threshold << ":\n" << text;
      EXPECT_EQ(plugin.claims_above(slice, threshold), above) << threshold << ":\n" << text;
    }
  }
}

TEST(GccLogListings, SectionRowsSplitOnlyWhereTheirIndexMayStand) {
  // A line is split into runs only when its first run may be a number; read by its runs, every line of the
  // table gives what the compactor gives: a row (a number, a name, a hexadecimal size) or the line kept.
  const auto by_runs = [](std::string_view line) -> std::string {
    const auto runs = utils::split_white_space(utils::trim(line));
    std::string_view first = runs.empty() ? std::string_view{} : runs[0];
    if (first.starts_with('+')) first.remove_prefix(1);
    const auto all_of = [](std::string_view t, auto pred) { return !t.empty() && std::all_of(t.begin(), t.end(), pred); };
    const bool number = all_of(first, [](char c) { return c >= '0' && c <= '9'; });
    if (runs.size() >= 3 && number && all_of(runs[2], [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; })) {
      return "$SECTION " + std::string(runs[1]) + " size=" + std::string(runs[2]) + "\n";
    }
    return std::string(line) + "\n";
  };
  size_t rows = 0;
  for (const char* index : {"1", "12", "+3", "1:", "12a", "x", "+", "++4", "1.5", "7\u00a0", "4\u2003x", "0"}) {
    for (const char* blank : {" ", "\t", "  ", "\u00a0", ""}) {
      for (const char* rest : {".text 0040", ".data 1f 00 2", "NOTYPE 0", ".bss", ".rodata zz"}) {
        const std::string line = std::string(index) + blank + rest;
        const std::string expected = by_runs(line);
        rows += expected.starts_with("$SECTION") ? 1 : 0;
        EXPECT_EQ(compact_binutils_sections(line).text, expected) << line;
      }
    }
  }
  EXPECT_GT(rows, 10u);
}

TEST(GccLogListings, NmRowsReadByHandAgreeWithTheirRuns) {
  // The compactor reads a row's type and name where the hand reading of its opening found them; split at
  // white space, the row must give the same fields: an address of 8 to 16 digits, a type and a name, or
  // (no address) 17 blanks before the type, the 17th a space or a tab, and a name; nothing after the name.
  const auto by_runs = [](std::string_view line) -> std::optional<std::pair<std::string, std::string>> {
    if (!nm_line_by_pattern(line)) return std::nullopt;
    const auto runs = utils::split_white_space(line);
    const auto hex = [](std::string_view t) {
      return std::all_of(t.begin(), t.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
    };
    if (runs.size() == 3 && runs[0].data() == line.data() && runs[0].size() >= 8 && runs[0].size() <= 16 &&
        hex(runs[0]) && is_nm_type_token(runs[1])) {
      return std::pair{std::string(runs[1]), std::string(runs[2])};
    }
    if (runs.size() == 2 && line.size() > 17 && (line[16] == ' ' || line[16] == '\t') &&
        runs[0].data() == line.data() + 17 && is_nm_type_token(runs[0])) {
      return std::pair{std::string(runs[0]), std::string(runs[1])};
    }
    return std::nullopt;
  };
  size_t rows = 0;
  // Addresses around the bounds of their digit count, and with an upper-case digit where a lower-case one
  // stands in a row.
  for (const char* address : {"0000000000401a20", "00401a20", "                ", "0000000000401a20a", "0000000000401A20",
                              "00401a2", "000000000401a20", "00401A20", "0000000000401a2F", "f0000000000401a20"}) {
    for (const char* blank : {" ", "\t", " \t", "\v", "\u2003", ""}) {
      for (const char* type : {"T", "t", "?", "w"}) {
        for (const char* name : {" main", "\tmain@@GLIBC_2.2.5", " std::vector<int>::size() const", " _Z3foov ",
                                 " a\u00a0b", " name \u00e9", " x\t", " $a "}) {
          const std::string line = std::string(address) + blank + type + name;
          const auto expected = by_runs(line);
          const Listing listing = compact_nm_symbols(line);
          if (!expected) {
            EXPECT_EQ(listing.records, 0u) << line;
            EXPECT_EQ(listing.text, line + "\n") << line;
            continue;
          }
          ++rows;
          const char t = expected->first[0];
          const bool global = (t >= 'A' && t <= 'Z') || t == '?';
          EXPECT_EQ(listing.text, global ? "$NM " + expected->first + " " + expected->second + "\n"
                                         : "$NM local: " + expected->first + "=1\n")
              << line;
        }
      }
    }
  }
  EXPECT_GT(rows, 40u);
}

}  // namespace
