// Throughput of the Maven and Gradle/Android plugins, alone and through compress, on generated build logs.
//
//   bench_maven [repeats]     the figures below
//   bench_maven --write DIR   writes the samples for token counts: DIR/maven_multi_module.log (2 MiB, nine
//                             modules, cold dependency cache) and DIR/android_ci.log (about 100 KiB)
//
// Figures: the Maven rewrite of a 4 MiB multi-module build on one core; sequential compress of that text;
// the Gradle passes and sequential compress of the Android CI log.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "api.hpp"
#include "bench_compress.hpp"
#include "core/compression_pipeline/types.hpp"
#include "core/dictionary_engine/dictionary_engine.hpp"
#include "core/output/json.hpp"
#include "plugins/android_gradle_plugin/types.hpp"
#include "plugins/maven_plugin/types.hpp"
#include "registry.hpp"

namespace {

using namespace ql;
using Clock = std::chrono::steady_clock;

// Groups and artifacts are drawn apart, so a coordinate may pair a group with an artifact that
// isn't its own. The `% 9` and `% 11` in `download_run` must match the lengths of these two
// arrays, or entries are left out or read past the end.
const char* kGroups[] = {"org/apache/commons", "com/fasterxml/jackson/core", "org/springframework", "io/netty",
                         "org/slf4j", "com/google/guava", "org/junit/jupiter", "org/mockito", "org/ow2/asm"};
const char* kArtifacts[] = {"commons-lang3", "jackson-databind", "spring-core", "netty-handler", "slf4j-api",
                            "guava", "junit-jupiter-api", "mockito-core", "asm", "plexus-utils", "maven-core"};

// A multi-module Maven build of at least `size` bytes with a cold dependency cache: download runs, javac
// warnings, surefire sections (one failing test), the reactor summary and the build result.
std::string maven_build(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  const int modules = 9;
  // Rounded down: 4 MiB over nine modules gives 466033 bytes each. The few bytes lost are made up
  // by the header and summary.
  const size_t per_module = size / modules;
  std::string s;
  // The margin covers the modules that run past their share and the closing summary.
  s.reserve(size + 65536);
  s += "[INFO] Scanning for projects...\n[INFO] ------------------------------------------------------------------------\n"
       "[INFO] Reactor Build Order:\n[INFO] \n";
  for (int m = 0; m < modules; ++m) s += "[INFO] acme-mod" + std::to_string(m) + "                                      [jar]\n";
  // Works on the `s` and `rng` of the enclosing function, so each call moves the random sequence
  // on for all that follows.
  auto download_run = [&](size_t count) {
    for (size_t k = 0; k < count; ++k) {
      const std::string g = kGroups[rng() % 9];
      const std::string a = kArtifacts[rng() % 11];
      // Major runs from 1 to 5, minor from 0 to 19 and patch from 0 to 9.
      const std::string v = std::to_string(1 + rng() % 5) + "." + std::to_string(rng() % 20) + "." + std::to_string(rng() % 10);
      const std::string ext = rng() % 2 ? ".pom" : ".jar";
      // Follows the Maven repository layout, where artifact and version appear both as directories
      // and in the file name, such as org/slf4j/asm/2.7.1/asm-2.7.1.jar. Both lines of a pair
      // carry the same URL.
      const std::string url = "https://repo.maven.apache.org/maven2/" + g + "/" + a + "/" + v + "/" + a + "-" + v + ext;
      s += "[INFO] Downloading from central: " + url + "\n";
      s += "[INFO] Downloaded from central: " + url + " (" + std::to_string(1 + rng() % 900) + " kB at " +
           std::to_string(1 + rng() % 9) + "." + std::to_string(rng() % 10) + " MB/s)\n";
    }
  };
  for (int m = 0; m < modules; ++m) {
    const std::string mod = "acme-mod" + std::to_string(m);
    // Measured from where the text stands now, so a module that ran long does not shorten the next
    // one.
    const size_t module_end = s.size() + per_module;
    s += "[INFO] \n[INFO] ----------------------< com.acme:" + mod + " >----------------------\n";
    s += "[INFO] Building " + mod + " 1.0.0-SNAPSHOT                                  [" + std::to_string(m + 1) + "/9]\n";
    s += "[INFO] --------------------------------[ jar ]---------------------------------\n";
    // Downloads take about 70% of the module's share. The multiplication comes first to keep
    // precision: 466033 * 7 / 10 is 326223.
    const size_t downloads_end = s.size() + per_module * 7 / 10;
    while (s.size() < downloads_end) {
      // A run holds 20 to 59 artifacts, two lines each. The size is checked only between runs, so
      // this phase can pass its mark by up to one run and the plugin lines after it.
      download_run(20 + rng() % 40);
      s += "[INFO] \n[INFO] --- maven-resources-plugin:3.3.1:resources (default-resources) @ " + mod + " ---\n";
      s += "[INFO] Copying " + std::to_string(rng() % 9) + " resources from src/main/resources to target/classes\n";
    }
    s += "[INFO] \n[INFO] --- maven-compiler-plugin:3.11.0:compile (default-compile) @ " + mod + " ---\n";
    s += "[INFO] Changes detected - recompiling the module! :source\n";
    const int sources = 20 + static_cast<int>(rng() % 80);
    s += "[INFO] Compiling " + std::to_string(sources) + " source files with javac [debug target 17] to target/classes\n";
    // Between 5 and 34 warnings, whatever the size asked for, so they weigh more in a small log.
    const int warnings = 5 + static_cast<int>(rng() % 30);
    for (int w = 0; w < warnings; ++w) {
      static const char* messages[] = {
          "[unchecked] unchecked call to add(E) as a member of the raw type java.util.List",
          "[deprecation] getInteger(java.lang.String) in java.lang.Integer has been deprecated",
          "[rawtypes] found raw type: java.util.Map", "non-varargs call of varargs method with inexact argument type"};
      // With 40 file names and four messages, the same file and the same message come back within
      // a module at other positions.
      s += "[WARNING] /home/ci/ws/" + mod + "/src/main/java/com/acme/" + std::to_string(m) + "/Service" +
           std::to_string(rng() % 40) + ".java:[" + std::to_string(10 + rng() % 400) + "," + std::to_string(1 + rng() % 60) +
           "] " + messages[rng() % 4] + "\n";
    }
    s += "[INFO] \n[INFO] --- maven-surefire-plugin:3.1.2:test (default-test) @ " + mod + " ---\n";
    s += "[INFO] Using auto detected provider org.apache.maven.surefire.junitplatform.JUnitPlatformProvider\n";
    s += "[INFO] \n[INFO] -------------------------------------------------------\n[INFO]  T E S T S\n"
         "[INFO] -------------------------------------------------------\n";
    int run_total = 0;
    // Test classes fill what is left of the module's share. If the earlier phases have used it up,
    // as can happen for a small `size`, no class is written here and `run_total` stays 0.
    while (s.size() < module_end) {
      const std::string cls = "com.acme.m" + std::to_string(m) + ".Service" + std::to_string(rng() % 200) + "Test";
      const int run = 1 + static_cast<int>(rng() % 12);
      // Summed so that the total in the results section agrees with the class lines above it.
      run_total += run;
      s += "[INFO] Running " + cls + "\n";
      s += "[INFO] Tests run: " + std::to_string(run) + ", Failures: 0, Errors: 0, Skipped: 0, Time elapsed: 0." +
           std::to_string(rng() % 1000) + " s - in " + cls + "\n";
    }
    // The number 6 is repeated in the text of the failing test, in the reactor summary and in the
    // final error line, so all of them have to change together.
    const bool failing = m == 6;
    if (failing) {
      s += "[INFO] Running com.acme.m6.CheckoutTest\n";
      s += "[ERROR] Tests run: 4, Failures: 1, Errors: 0, Skipped: 0, Time elapsed: 0.31 s <<< FAILURE! - in com.acme.m6.CheckoutTest\n";
      s += "[ERROR] com.acme.m6.CheckoutTest.totalIncludesTax  Time elapsed: 0.02 s  <<< FAILURE!\n";
      s += "org.opentest4j.AssertionFailedError: expected: <107.00> but was: <100.00>\n";
      s += "\tat org.junit.jupiter.api.AssertionFailureBuilder.build(AssertionFailureBuilder.java:151)\n";
      s += "\tat com.acme.m6.CheckoutTest.totalIncludesTax(CheckoutTest.java:42)\n\n";
      // Adds the four tests of the failing class, which the loop above didn't count.
      run_total += 4;
    }
    s += "[INFO] \n[INFO] Results:\n[INFO] \n";
    // The failing module ends with its failure list and has no jar step. The other modules go on
    // to package.
    if (failing) {
      s += "[ERROR] Failures: \n[ERROR]   CheckoutTest.totalIncludesTax:42 expected: <107.00> but was: <100.00>\n[INFO] \n";
      s += "[ERROR] Tests run: " + std::to_string(run_total) + ", Failures: 1, Errors: 0, Skipped: 0\n[INFO] \n";
    } else {
      s += "[INFO] Tests run: " + std::to_string(run_total) + ", Failures: 0, Errors: 0, Skipped: 0\n[INFO] \n";
      s += "[INFO] --- maven-jar-plugin:3.3.0:jar (default-jar) @ " + mod + " ---\n";
      s += "[INFO] Building jar: /home/ci/ws/" + mod + "/target/" + mod + "-1.0.0-SNAPSHOT.jar\n";
    }
  }
  s += "[INFO] ------------------------------------------------------------------------\n[INFO] Reactor Summary for acme 1.0.0-SNAPSHOT:\n[INFO] \n";
  for (int m = 0; m < modules; ++m) {
    // Modules 0 to 5 succeed, 6 fails, and 7 and 8 are shown as skipped.
    s += "[INFO] acme-mod" + std::to_string(m) + " ........................................ " +
         (m < 6 ? "SUCCESS [ 12.345 s]" : m == 6 ? "FAILURE [  8.120 s]" : "SKIPPED") + "\n";
  }
  // The times are constants, not read from the clock, so the text stays the same for a given size
  // and seed.
  s += "[INFO] ------------------------------------------------------------------------\n[INFO] BUILD FAILURE\n"
       "[INFO] ------------------------------------------------------------------------\n[INFO] Total time:  01:42 min\n"
       "[INFO] Finished at: 2026-12-14T10:00:00Z\n[INFO] ------------------------------------------------------------------------\n"
       "[ERROR] Failed to execute goal org.apache.maven.plugins:maven-surefire-plugin:3.1.2:test (default-test) on project "
       "acme-mod6: There are test failures.\n";
  return s;
}

// An Android CI build of about `size` bytes: the CI environment dump, dependency downloads, task lines,
// Kotlin and resource warnings, a failed task and the result.
std::string android_build(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s = "Started by an SCM change\nRunning as SYSTEM\nBuilding in workspace /var/jenkins/workspace/acme-android\n";
  const char* env[] = {"JOB_NAME=acme-android", "BUILD_NUMBER=1842", "BUILD_ID=1842", "NODE_NAME=android-agent-3",
                       "EXECUTOR_NUMBER=1", "WORKSPACE=/var/jenkins/workspace/acme-android", "GIT_BRANCH=origin/main",
                       "GIT_COMMIT=4f9c2d1e8b7a6f5e4d3c2b1a0f9e8d7c6b5a4f3e", "ANDROID_HOME=/opt/android-sdk",
                       "ANDROID_SDK_ROOT=/opt/android-sdk", "JAVA_HOME=/usr/lib/jvm/java-17-openjdk-amd64",
                       "GRADLE_USER_HOME=/var/jenkins/.gradle", "BUILD_TIMESTAMP=2026-12-14_10-00-00", "CI=true",
                       "HOME=/var/jenkins", "LANG=C.UTF-8", "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin",
                       "JENKINS_URL=https://ci.acme.example/", "BUILD_URL=https://ci.acme.example/job/acme-android/1842/",
                       "JOB_URL=https://ci.acme.example/job/acme-android/", "HUDSON_HOME=/var/jenkins_home",
                       "NODE_LABELS=android linux", "RUN_DISPLAY_URL=https://ci.acme.example/job/acme-android/1842/display",
                       "TERM=dumb", "SHLVL=1", "USER=jenkins", "HOSTNAME=android-agent-3"};
  for (const char* e : env) s += std::string(e) + "\n";
  s += "+ ./gradlew clean assembleDebug testDebugUnitTest --no-daemon\n";
  s += "Downloading https://services.gradle.org/distributions/gradle-8.5-bin.zip\n";
  s += "Welcome to Gradle 8.5!\n\nStarting a Gradle Daemon (subsequent builds will be faster)\n";
  // These 400 lines are written whatever `size` is, so a small request still gives a log of tens
  // of kilobytes.
  for (int i = 0; i < 400; ++i) {
    s += "Download https://dl.google.com/dl/android/maven2/androidx/core/core" + std::to_string(i) + "/1." +
         std::to_string(rng() % 12) + ".0/core-1." + std::to_string(rng() % 12) + ".0.aar\n";
  }
  const char* kinds[] = {"preBuild", "compileDebugKotlin", "mergeDebugResources", "processDebugManifest",
                         "compileDebugJavaWithJavac", "mergeDebugAssets", "dexBuilderDebug", "packageDebug",
                         "generateDebugBuildConfig", "checkDebugAarMetadata", "bundleDebugAar", "lintVitalAnalyzeDebug"};
  // The empty outcome is listed twice, so two tasks in six on average print no suffix.
  const char* outcomes[] = {"", " UP-TO-DATE", " NO-SOURCE", " FROM-CACHE", "", " SKIPPED"};
  int tasks = 0;
  // Tasks stop at 85% of `size`, which is 87040 bytes for 100 KiB, and the failure text comes on
  // top. The limit of 1000 tasks also bounds the log, so a much larger `size` is not reached.
  while (s.size() < size * 85 / 100 && tasks < 1000) {
    // Each task runs once: module by module, the same kinds of task in each.
    const std::string module = "feature" + std::to_string(tasks / 12);
    // Twelve kinds per module and a new module name every twelve tasks keep the task paths unique:
    // task 13 is `feature1` with `compileDebugKotlin`.
    s += "> Task :" + module + ":" + kinds[tasks % 12] + outcomes[rng() % 6] + "\n";
    ++tasks;
    // Tested after the increment, so warnings follow the 10th, 20th and later tenth tasks. They
    // name the module of the task just printed.
    if (tasks % 10 == 0) {
      for (int w = 0; w < 3; ++w) {
        s += "w: file:///var/jenkins/workspace/acme-android/" + module + "/src/main/java/com/acme/View" +
             std::to_string(rng() % 50) + ".kt:" + std::to_string(rng() % 300) + ":" + std::to_string(rng() % 40) +
             " Parameter 'savedInstanceState' is never used\n";
      }
    }
    // One block of 40 resource warnings that differ only in their number. It appears only if the
    // size lets the loop reach 500 tasks.
    if (tasks == 500) {
      for (int r = 0; r < 40; ++r) {
        s += "warn: removing resource com.acme.app:string/onboarding_title_" + std::to_string(r) + " without default value.\n";
      }
    }
  }
  // The failing task belongs to `app`, which the loop never uses, so it doesn't repeat an earlier
  // task line.
  s += "> Task :app:compileDebugJavaWithJavac FAILED\n";
  s += "/var/jenkins/workspace/acme-android/app/src/main/java/com/acme/app/CheckoutActivity.java:88: error: cannot find symbol\n";
  s += "        PaymentSheet sheet = new PaymentSheet(this);\n        ^\n  symbol:   class PaymentSheet\n"
       "  location: class CheckoutActivity\n1 error\n\n";
  // The totals add up to `tasks + 1`, where the extra one is the failed task. For 565 tasks they
  // read 282 executed and 284 up-to-date, 566 in all. The split is a plain half and is not counted
  // from the outcomes drawn above.
  s += "FAILURE: Build failed with an exception.\n\n* What went wrong:\nExecution failed for task ':app:compileDebugJavaWithJavac'.\n"
       "> Compilation failed; see the compiler error output for details.\n\n* Try:\n"
       "> Run with --stacktrace option to get the stack trace.\n> Run with --info or --debug option to get more log output.\n"
       "> Run with --scan to get full insights.\n> Get more help at https://help.gradle.org.\n\n"
       "BUILD FAILED in 4m 12s\n" + std::to_string(tasks + 1) + " actionable tasks: " + std::to_string(tasks / 2) +
       " executed, " + std::to_string(tasks - tasks / 2 + 1) + " up-to-date\nBuild step 'Invoke Gradle script' marked build as failure\n"
       "Finished: FAILURE\n";
  return s;
}

using bench::best_seconds;

}  // namespace

int main(int argc, char** argv) {
  // `argc > 2` makes sure that the directory in `argv[2]` exists as an argument before it is read.
  if (argc > 2 && std::string(argv[1]) == "--write") {
    const std::string dir = argv[2];
    // The stream is a temporary, so the file is flushed and closed at the end of the statement.
    // The directory must exist already, because `ofstream` creates files but no directories.
    // Binary mode keeps the line ends as generated.
    std::ofstream(dir + "/maven_multi_module.log", std::ios::binary) << maven_build(size_t{2} << 20, 7);
    // Same size and seed as the Android text timed below, so token counts on this file and the
    // speeds refer to the same log. The Maven sample is half the size of the timed one.
    std::ofstream(dir + "/android_ci.log", std::ios::binary) << android_build(size_t{100} << 10, 5);
    return 0;
  }
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::string maven = maven_build(size_t{4} << 20, 7);
  const double mb = static_cast<double>(maven.size()) / 1e6;
  // One engine serves all the repeats of the rewrite, so it isn't rebuilt inside the timed call.
  core::dictionary_engine::DictionaryEngine bare;
  size_t out_size = 0;
  const double rewrite = best_seconds(repeats, [&] {
    // Storing the size gives the printed ratio and also keeps the result of the rewrite in use.
    out_size = plugins::maven_plugin::compress_maven_text(plugins::maven_plugin::MavenOptions{}, maven, bare).size();
  });
  std::printf("maven build %.1f MB: plugin rewrite %.1f MB/s (output %.2f%% of the input)\n", mb, mb / rewrite,
              100.0 * static_cast<double>(out_size) / static_cast<double>(maven.size()));
  std::printf("maven build %.1f MB: sequential compress %.1f MB/s\n", mb, mb / bench::sequential_compress_seconds(maven, repeats, {}));

  const std::string android = android_build(size_t{100} << 10, 5);
  const double amb = static_cast<double>(android.size()) / 1e6;
  // This text is about 41 times smaller than the Maven one, so ten times as many repeats give the
  // minimum a better chance to settle. The lambda overwrites `out_size`, so the Maven ratio has to
  // be printed before this point.
  const double passes = best_seconds(repeats * 10, [&] {
    out_size = plugins::android_gradle_plugin::condense_gradle_text(android).size();
  });
  // The size is printed with two decimals because 100 KiB is only about 0.10 MB.
  std::printf("android build %.2f MB: plugin passes %.1f MB/s (output %.1f%% of the input)\n", amb, amb / passes,
              100.0 * static_cast<double>(out_size) / static_cast<double>(android.size()));
  std::printf("android build %.2f MB: sequential compress %.1f MB/s\n", amb, amb / bench::sequential_compress_seconds(android, repeats, {}));
  return 0;
}
